// Outside input as the start of a host file: the executable and cabinet-stub locator examines the
// bytes at hand (no file behind them, so a structure reaching beyond them ends the examination).
// Besides the sanitizers, checks the promises the container reader builds on: a region found in
// an executable starts within 32 bits and its certificate-table end lies after nothing it cannot
// see; a stub's region is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/error.h"
#include "image/ciso_reader.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  CisoHostRegion r;
  const uint32_t rc = LocateHostRegion(kInvalidFile, data, size, &r);
  Check(rc == 0 || rc == kErrorBadFormat || rc == kErrorHandleEof);
  if (rc != 0) {
    Check(r.kind == kCisoHostNone && r.start == 0 && r.end == 0 && r.secondary == 0);
    return 0;
  }
  if (r.kind == kCisoHostExecutable) {
    Check(r.start <= 0xFFFFFFFFu);
    // Every certificate entry header walked was among the bytes at hand.
    Check(r.end == 0 || r.end + 8 <= size);
  } else {
    Check(r.kind == kCisoHostCabinet);
    Check(size >= 192 && r.start == 192);
    Check(r.end == 0 || r.end >= 192);
    Check(r.secondary == 0 || (r.end != 0 && r.secondary >= r.end));
  }
  return 0;
}
