#include <cstring>
#include <string>

#include "base/error.h"
#include "base/error_detail.h"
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

// The first descriptor of a plain image ends here: fewer leading bytes cannot be a disc image.
constexpr size_t kPlainImageMinimum = 16 * 2048 + 7;

// Records why a file could not be opened or read (`reading`: it opened): a folder is named
// as one, other failures are left to the system's words for their error.
void NoteUnreadable(const char16_t* path, bool reading) {
  bool isDirectory = false;
  if (QueryPathExists(path, &isDirectory) == kErrorSuccess && isDirectory) {
    SetErrorDetail("is a folder, not a container or disc image");
  } else {
    SetErrorDetail(reading ? "cannot read the file" : "cannot open the file");
  }
}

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
    if (rc != kErrorSuccess) {
      NoteUnreadable(path, false);
      return rc;
    }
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
    // The words of the first refusal that recognised something of its format.
    std::string refusal;
    for (const IsoReaderRegistration* r = registry->head; r != nullptr; r = r->next) {
      IsoReader* candidate = nullptr;
      ClearErrorDetail();
      const uint32_t probed = r->probe(&candidate, path, file, header, headerLength);
      if (probed == kErrorSuccess && candidate != nullptr) {
        *reader = candidate;
        rc = kErrorSuccess;
        break;
      }
      if (refusal.empty()) refusal = TakeErrorDetail();
    }
    if (rc == kErrorSuccess) {
      ClearErrorDetail();
    } else if (!refusal.empty()) {
      SetErrorDetail(refusal);
    } else {
      SetErrorDetail(headerLength < kPlainImageMinimum
                         ? "not a container or disc image: its " + std::to_string(headerLength) +
                               " bytes hold no container part header and are too few for a "
                               "disc image's volume descriptors"
                         : std::string("not a container or disc image: no container part header "
                                       "at its start and no volume descriptor at byte 32768"));
    }
  } else {
    if (rc != kErrorOutOfMemory) NoteUnreadable(path, true);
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
