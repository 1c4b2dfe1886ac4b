// The verification pass: every byte of the image read once without destination, so that the
// reader checks each stored block (its hash, or that it decodes) on the way.
#include "media/media.h"

#include "base/error.h"

namespace IsoFs {

uint32_t Media::Verify(SeVerifyProgress* progress) {
  uint64_t total = imageBytes;
  uint64_t position = 0;
  uint32_t result = kErrorSuccess;
  while (result == kErrorSuccess && position < total) {
    bool stop = progress != nullptr && progress->Progress(position, total);
    // The last chunk may reach past the image's end; readers deliver zeros there.
    result = reader->Read(position, nullptr, kVerifyChunkSize);
    position += kVerifyChunkSize;
    if (stop) break;
  }
  return result;
}

}  // namespace IsoFs
