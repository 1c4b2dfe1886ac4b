#include <cstring>

#include "base/error.h"
#include "base/files.h"
#include "image/ciso_reader.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"
#include "image/raw_reader.h"

namespace {

// Constant-initialised, so it is valid before any static constructor runs.
IsoReaderRegistry g_registry = {nullptr, 0};

IsoReaderRegistration g_cisoRegistration;
IsoReaderRegistration g_ddRegistration;

// The built-in kinds register here rather than in their own files: a static library drops object
// files nobody refers to, and with them their static constructors. Whoever opens an image pulls in
// this file, and this file pulls in both readers.
struct BuiltinReaders {
  BuiltinReaders() {
    RegisterReader(&g_cisoRegistration, 0, kCisoReaderHeaderBytes, &CisoReaderProbe);
    RegisterReader(&g_ddRegistration, 0, kIsoDdHeaderBytes, &IsoDdProbe);
  }
};
BuiltinReaders g_builtinReaders;

}  // namespace

void RegisterReaderIn(IsoReaderRegistry* registry, IsoReaderRegistration* record, int32_t priority,
                      size_t headerBytes, IsoReaderProbe probe) {
  record->priority = priority;
  record->probe = probe;
  if (headerBytes > registry->headerSize) registry->headerSize = headerBytes;
  IsoReaderRegistration** link = &registry->head;
  while (*link != nullptr && (*link)->priority < priority) link = &(*link)->next;
  record->next = *link;
  *link = record;
}

uint32_t OpenImageReaderIn(const IsoReaderRegistry* registry, IsoReader** reader,
                           const char16_t* path, FileHandle file, const uint8_t* header,
                           size_t headerLength) {
  *reader = nullptr;
  FileHandle opened = kInvalidFile;
  if (file == kInvalidFile) {
    const uint32_t rc = OpenFileByPath(path, kOpenProbe, &opened);
    if (rc != kErrorSuccess) return rc;
    file = opened;
  }

  HeapPtr<uint8_t[]> buffer;
  uint32_t rc = kErrorSuccess;
  if (header == nullptr || headerLength < registry->headerSize) {
    buffer.reset(static_cast<uint8_t*>(MediaAlloc(registry->headerSize)));
    size_t got = 0;
    if (buffer == nullptr) {
      rc = kErrorOutOfMemory;
    } else if ((rc = SetFilePosition(file, 0, nullptr)) == kErrorSuccess) {
      rc = ReadFileBytes(file, buffer.get(), registry->headerSize, &got);
    }
    header = buffer.get();
    headerLength = got;
  }

  if (rc == kErrorSuccess) {
    rc = kErrorBadFormat;
    for (const IsoReaderRegistration* r = registry->head; r != nullptr; r = r->next) {
      IsoReader* candidate = nullptr;
      if (r->probe(&candidate, path, file, header, headerLength) == kErrorSuccess &&
          candidate != nullptr) {
        *reader = candidate;
        rc = kErrorSuccess;
        break;
      }
    }
  }

  CloseFileHandle(opened);
  return rc;
}

IsoReaderRegistry* DefaultReaderRegistry() {
  return &g_registry;
}

void RegisterReader(IsoReaderRegistration* record, int32_t priority, size_t headerBytes,
                    IsoReaderProbe probe) {
  RegisterReaderIn(&g_registry, record, priority, headerBytes, probe);
}

uint32_t OpenImageReader(IsoReader** reader, const char16_t* path, FileHandle file,
                         const uint8_t* header, size_t headerLength) {
  return OpenImageReaderIn(&g_registry, reader, path, file, header, headerLength);
}
