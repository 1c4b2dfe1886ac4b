// The image reader interface and the reader registry.
//
// A disc image may be a plain file of 2048-byte sectors (IsoDd, image/raw_reader.h) or a compact
// image container (CisoReader, image/ciso_reader.h). The media and the volume parsers read an
// image only through IsoReader. The registry opens a file, reads its first bytes once and lets
// every registered reader kind probe them, in probing order, until one accepts.
//
// Failures are Status values (base/status.h) with the Windows error numbers of base/error.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/files.h"
#include "base/status.h"

struct ImageContainerInfo;  // image/ciso_reader.h

// Supplies passwords to a reader of a protected image. Protocol: Next, try the password,
// WipePassword, and again while the password is wrong; the first error of Next ends the attempts.
// The declaration order of the methods is the contract's slot order.
class IsoPasswordIterator {
 public:
  // The next candidate password, owned by the iterator until WipePassword or the next Next.
  virtual Status Next(const char16_t** password) = 0;
  // Overwrites the current password with zeros and frees it.
  virtual void WipePassword() = 0;

 protected:
  ~IsoPasswordIterator() = default;
};

// One opened image. Created by a probe, opened once with Open, read any number of times; the
// files it holds may be closed with CloseFiles at any time (the next Read reopens them). Used by
// one thread at a time; not locked. The declaration order of the methods is the contract's slot
// order; methods after CloseFiles are this system's own, with defaults for a plain image.
class IsoReader {
 public:
  // Closes what the reader holds and deletes the object.
  virtual ~IsoReader() = default;
  // Makes the image ready for reading; called once, after the probe and before any other
  // operation. `passwords` may be null (no reader of this system consults it).
  virtual Status Open(IsoPasswordIterator* passwords) = 0;
  // The sector size in bytes (2048).
  virtual uint32_t BlockSize() = 0;
  // The image's length in bytes.
  virtual uint64_t Size() = 0;
  // Recording sessions; 0 means one session starting at byte 0.
  virtual uint32_t SessionCount() = 0;
  // Byte offset at which a session starts.
  virtual uint64_t SessionStart(uint32_t session) = 0;
  // Reads `length` image bytes at `offset` into `buffer`. With a null buffer the reader
  // does the work of the read without delivering bytes (a container checks its blocks).
  virtual Status Read(uint64_t offset, void* buffer, uint32_t length) = 0;
  // Closes every file handle the reader holds; the next Read opens them again.
  virtual void CloseFiles() = 0;

  // What holds the image, for tools that show it: true with *info filled for a container (its
  // host, parts, geometry, method, hash and patches; after a failed Open, what was gathered so
  // far); false for a plain image, which has no parts, the default.
  virtual bool DescribeContainer(ImageContainerInfo* info) const {
    (void)info;
    return false;
  }
  // Workers that read ahead for forward reads (see CisoReader::SetReadAheadThreads); a reader
  // that does not read ahead, the default, ignores it.
  virtual void SetReadAheadThreads(uint32_t threads) { (void)threads; }
};

// A reader kind's probe. `header` holds the first `headerLength` bytes of the file (fewer than
// requested for a short file); `file` is open on it. Both belong to the registry and are valid
// during the call only: a reader that reads later opens the file again by its path. Succeeds and
// sets *reader when the kind accepts the file; otherwise fails, with *reader null: with a refusal
// (IsProbeRefusal) when the file is not of its kind, with any other error when the probe itself
// failed (out of memory, say).
using IsoReaderProbe = Status (*)(IsoReader** reader, const char16_t* path, FileHandle file,
                                  const uint8_t* header, size_t headerLength);

// Whether a probe's failure is its refusal of the file, the numbers a probe gives for a file not
// of its kind: 11 (its bytes are not of the format), 38 (too few of them, or a part that is not
// the first) and 1305 (a revision of the format the reader does not know). The registry then asks
// the next kind; any other failure ends the probing.
bool IsProbeRefusal(const Status& probed);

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
// reader that accepts. Errors: the file's open or read error; 14 for the header buffer; a probe's
// own failure as it gave it; 11 when every kind refuses, with the words of the first refusal
// that gave any. *reader is null on failure.
Status OpenImageReaderIn(const IsoReaderRegistry* registry, IsoReader** reader,
                         const char16_t* path, FileHandle file, const uint8_t* header,
                         size_t headerLength);

// The process's registry, holding CisoReader (priority 0, 65536 bytes) and IsoDd (priority 0,
// 139264 bytes), registered in that order before main: IsoDd is probed first and H is 139264.
IsoReaderRegistry* DefaultReaderRegistry();

// RegisterReaderIn / OpenImageReaderIn on the default registry.
void RegisterReader(IsoReaderRegistration* record, int32_t priority, size_t headerBytes,
                    IsoReaderProbe probe);
Status OpenImageReader(IsoReader** reader, const char16_t* path, FileHandle file,
                       const uint8_t* header, size_t headerLength);
