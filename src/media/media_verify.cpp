// The verification pass: every byte of the image read once without destination, so that the
// reader checks each stored block (its hash, or that it decodes) on the way.
#include "media/media.h"

#include "base/error.h"

namespace IsoFs {

Status Media::Verify(SeVerifyProgress* progress) {
  // An image shorter than its volumes declare lost its end: nothing read can make it sound.
  if (reader->Size() < declaredBytes) return NoteTruncation(kErrorHandleEof);
  uint64_t total = reader->Size();
  uint64_t position = 0;
  Status result;
  while (!result && position < total) {
    bool stop = progress != nullptr && progress->Progress(position, total);
    // The last chunk stops at the image's end: a plain image's reader refuses to read past it.
    const uint64_t left = total - position;
    const uint32_t chunk = left < kVerifyChunkSize ? static_cast<uint32_t>(left) : kVerifyChunkSize;
    result = ReadImage(position, nullptr, chunk);
    position += chunk;
    if (stop) break;
  }
  return result;
}

}  // namespace IsoFs
