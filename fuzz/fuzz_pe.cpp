// Outside input as the start of a host file: the executable and cabinet-stub locator examines the
// bytes at hand (no file behind them, so a structure reaching beyond them ends the examination),
// and the executable layout parser it shares with the writer reads the same bytes.
// Besides the sanitizers, checks the promises the container reader builds on: a region found in
// an executable starts within 32 bits and its certificate-table end lies after nothing it cannot
// see; a stub's region is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/byte_reader.h"
#include "base/error.h"
#include "image/ciso_format.h"
#include "image/ciso_reader.h"
#include "image/pe_format.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A layout lies within the bytes it came from; "more" asks for more than there were.
void CheckLayout(const uint8_t* data, size_t size) {
  PeLayout layout;
  uint64_t need = 0;
  switch (ParsePeLayout(ByteReader(data, size), &layout, &need)) {
    case PeParse::kOk:
      Check(layout.sectionCount != 0 && layout.headersEnd <= size);
      Check(layout.sectionsEnd <= 0xFFFFFFFFu);
      break;
    case PeParse::kNeedMore: Check(need > size); break;
    case PeParse::kNotPe: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  CheckLayout(data, size);
  CisoHostRegion r;
  const Status rc = LocateHostRegion(kInvalidFile, data, size, &r);
  Check(rc.ok() || rc == kErrorBadFormat || rc == kErrorHandleEof);
  if (rc) {
    Check(r.kind == kCisoHostNone && r.start == 0 && r.end == 0 && r.secondary == 0);
    return 0;
  }
  if (r.kind == kCisoHostExecutable) {
    Check(r.start <= 0xFFFFFFFFu);
    // Every certificate entry header walked was among the bytes at hand.
    Check(r.end == 0 || r.end + kPeCertHeaderSize <= size);
  } else {
    Check(r.kind == kCisoHostCabinet);
    Check(size >= kCisoCabStubSize && r.start == kCisoCabStubSize);
    Check(r.end == 0 || r.end >= kCisoCabStubSize);
    Check(r.secondary == 0 || (r.end != 0 && r.secondary >= r.end));
  }
  return 0;
}
