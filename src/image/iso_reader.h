// The image reader interface and the reader registry.
//
// A disc image may be a plain file of 2048-byte sectors (IsoDd, image/raw_reader.h) or a compact
// image container (CisoReader, image/ciso_reader.h). The media and the volume parsers read an
// image only through IsoReader. The registry opens a file, reads its first bytes once and lets
// every registered reader kind probe them, in probing order, until one accepts.
//
// Errors are Windows error numbers (base/error.h), 0 for success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/files.h"

// Supplies passwords to a reader of a protected image. Protocol: Next, try the password,
// WipePassword, and again while the password is wrong; the first error of Next ends the attempts.
class IsoPasswordIterator {
 public:
  // Slot 0: the next candidate password, owned by the iterator until WipePassword or the next
  // Next.
  [[nodiscard]] virtual uint32_t Next(const char16_t** password) = 0;
  // Slot 1: overwrites the current password with zeros and frees it.
  virtual void WipePassword() = 0;

 protected:
  ~IsoPasswordIterator() = default;
};

// One opened image. Created by a probe, opened once with Open, read any number of times; the
// files it holds may be closed with CloseFiles at any time (the next Read reopens them). Used by
// one thread at a time; not locked.
class IsoReader {
 public:
  // Slot 0: closes what the reader holds and deletes the object.
  virtual ~IsoReader() = default;
  // Slot 1: makes the image ready for reading; called once, after the probe and before any other
  // operation. `passwords` may be null (no reader of this system consults it).
  [[nodiscard]] virtual uint32_t Open(IsoPasswordIterator* passwords) = 0;
  // Slot 2: the sector size in bytes (2048).
  virtual uint32_t BlockSize() = 0;
  // Slot 3: the image's length in bytes.
  virtual uint64_t Size() = 0;
  // Slot 4: recording sessions; 0 means one session starting at byte 0.
  virtual uint32_t SessionCount() = 0;
  // Slot 5: byte offset at which a session starts.
  virtual uint64_t SessionStart(uint32_t session) = 0;
  // Slot 6: reads `length` image bytes at `offset` into `buffer`. With a null buffer the reader
  // does the work of the read without delivering bytes (a container checks its blocks).
  [[nodiscard]] virtual uint32_t Read(uint64_t offset, void* buffer, uint32_t length) = 0;
  // Slot 7: closes every file handle the reader holds; the next Read opens them again.
  virtual void CloseFiles() = 0;
};

// A reader kind's probe. `header` holds the first `headerLength` bytes of the file (fewer than
// requested for a short file); `file` is open on it. Both belong to the registry and are valid
// during the call only: a reader that reads later opens the file again by its path. Returns 0 and
// sets *reader when the kind accepts the file; otherwise an error, with *reader null.
using IsoReaderProbe = uint32_t (*)(IsoReader** reader, const char16_t* path, FileHandle file,
                                    const uint8_t* header, size_t headerLength);

// One static record per reader kind.
struct IsoReaderRegistration {
  int32_t priority;             // probing order: lower first
  IsoReaderRegistration* next;  // next registration in probing order
  IsoReaderProbe probe;
};

// A registry: the registrations in probing order and H, the most leading bytes any kind asked
// for. The process has one (the default registry, which holds IsoDd and CisoReader); separate
// ones serve tests.
struct IsoReaderRegistry {
  IsoReaderRegistration* head;
  size_t headerSize;
};

// Fills `record` and links it into `registry` before the first registration of greater or equal
// priority (so among equal priorities the newest is probed first); raises H to `headerBytes`.
// Runs during start-up, single-threaded.
void RegisterReaderIn(IsoReaderRegistry* registry, IsoReaderRegistration* record, int32_t priority,
                      size_t headerBytes, IsoReaderProbe probe);

// Opens an image: opens the file when `file` is kInvalidFile (open flags 3), reads H leading bytes
// unless the caller gave at least that many, calls the probes in order and returns the first
// reader that accepts. Errors: the file's open or read error; 14 for the header buffer; 11 when no
// kind accepts. *reader is null on failure.
[[nodiscard]] uint32_t OpenImageReaderIn(const IsoReaderRegistry* registry, IsoReader** reader,
                                         const char16_t* path, FileHandle file,
                                         const uint8_t* header, size_t headerLength);

// The process's registry, holding CisoReader (priority 0, 65536 bytes) and IsoDd (priority 0,
// 139264 bytes), registered in that order before main: IsoDd is probed first and H is 139264.
IsoReaderRegistry* DefaultReaderRegistry();

// RegisterReaderIn / OpenImageReaderIn on the default registry.
void RegisterReader(IsoReaderRegistration* record, int32_t priority, size_t headerBytes,
                    IsoReaderProbe probe);
[[nodiscard]] uint32_t OpenImageReader(IsoReader** reader, const char16_t* path, FileHandle file,
                                       const uint8_t* header, size_t headerLength);
