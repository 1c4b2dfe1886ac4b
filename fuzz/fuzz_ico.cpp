// Outside input as an .ico file given to `korvo pack --icon`: a file the reader accepts has
// images inside it, in order, and groups into a directory of its images; the first byte, when the
// file is refused, also tries the bytes as the version text of --version-info.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "pack/pe_identity.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<IcoImage> images;
  const Status rc = ParseIcoFile(ByteReader(data, size), &images);
  if (rc) {
    Check(rc == kErrorInvalidData && images.size() <= kMaxIconImages);
    const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    uint32_t high = 0, low = 0;
    const Status version = ParseFixedVersion(text, &high, &low);
    Check(version == 0 || version == kErrorInvalidParameter);
    std::vector<uint8_t> info;
    if (VersionInfoResource({{"FileVersion", text}, {"ProductName", text}}, &info).ok()) {
      Check(info.size() >= 92 && info[0] + (info[1] << 8) == static_cast<int>(info.size()));
    }
    return 0;
  }
  Check(!images.empty() && images.size() <= kMaxIconImages);
  for (const IcoImage& image : images) {
    Check(image.data >= data && image.data + image.size <= data + size && image.size >= 8);
  }
  const std::vector<uint8_t> group = IconGroupResource(images, 1);
  Check(group.size() == 6 + 14 * images.size());
  return 0;
}
