#include <cstring>
#include <string>
#include <utility>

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

// The first descriptor of a plain image ends here: fewer leading bytes cannot be a disc image.
constexpr size_t kPlainImageMinimum = 16 * 2048 + 7;

// Says why a file could not be opened or read (`reading`: it opened): a folder is named as one;
// other failures say what was being done in front of the system's words.
Status Unreadable(Status failure, const char16_t* path, bool reading) {
  bool isDirectory = false;
  if (QueryPathExists(path, &isDirectory) == kErrorSuccess && isDirectory) {
    return Status(failure.code(), "is a folder, not a container or disc image");
  }
  return std::move(failure).Context(reading ? "cannot read the file" : "cannot open the file");
}

// Asks every kind in turn, until one accepts or one fails for a reason of its own.
Status Probe(const IsoReaderRegistry* registry, IsoReader** reader, const char16_t* path,
             FileHandle file, const uint8_t* header, size_t headerLength) {
  // The first refusal that recognised something of its format, and said so.
  Status refusal;
  for (const IsoReaderRegistration* r = registry->head; r != nullptr; r = r->next) {
    IsoReader* candidate = nullptr;
    Status probed = r->probe(&candidate, path, file, header, headerLength);
    if (!probed && candidate != nullptr) {
      *reader = candidate;
      return Status::Ok();
    }
    // Out of memory, a file that cannot be read: no other kind would do better, and the user
    // must hear of it rather than of a file of no known format.
    if (probed && !IsProbeRefusal(probed)) return probed;
    if (probed.hasWords() && !refusal) refusal = std::move(probed);
  }
  if (refusal) return Status(kErrorBadFormat, refusal.words());
  return Status(kErrorBadFormat,
                headerLength < kPlainImageMinimum
                    ? "not a container or disc image: its " + std::to_string(headerLength) +
                          " bytes hold no container part header and are too few for a disc "
                          "image's volume descriptors"
                    : std::string("not a container or disc image: no container part header at "
                                  "its start and no volume descriptor at byte 32768"));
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

bool IsProbeRefusal(const Status& probed) {
  return probed == kErrorBadFormat || probed == kErrorHandleEof || probed == kErrorUnknownRevision;
}

Status OpenImageReaderIn(const IsoReaderRegistry* registry, IsoReader** reader,
                         const char16_t* path, FileHandle file, const uint8_t* header,
                         size_t headerLength) {
  *reader = nullptr;
  FileHandle opened = kInvalidFile;
  if (file == kInvalidFile) {
    if (Status s = OpenFileByPath(path, kOpenProbe, &opened)) {
      return Unreadable(std::move(s), path, false);
    }
    file = opened;
  }

  HeapPtr<uint8_t[]> buffer;
  Status read;
  if (header == nullptr || headerLength < registry->headerSize) {
    buffer.reset(static_cast<uint8_t*>(MediaAlloc(registry->headerSize)));
    size_t got = 0;
    if (buffer == nullptr) {
      read = Status(kErrorOutOfMemory);
    } else if (!(read = SetFilePosition(file, 0, nullptr))) {
      read = ReadFileBytes(file, buffer.get(), registry->headerSize, &got);
    }
    if (read && read != kErrorOutOfMemory) read = Unreadable(std::move(read), path, true);
    header = buffer.get();
    headerLength = got;
  }
  Status s = read ? std::move(read) : Probe(registry, reader, path, file, header, headerLength);
  CloseFileHandle(opened).Ignore();  // only read
  return s;
}

IsoReaderRegistry* DefaultReaderRegistry() {
  return &g_registry;
}

void RegisterReader(IsoReaderRegistration* record, int32_t priority, size_t headerBytes,
                    IsoReaderProbe probe) {
  RegisterReaderIn(&g_registry, record, priority, headerBytes, probe);
}

Status OpenImageReader(IsoReader** reader, const char16_t* path, FileHandle file,
                       const uint8_t* header, size_t headerLength) {
  return OpenImageReaderIn(&g_registry, reader, path, file, header, headerLength);
}
