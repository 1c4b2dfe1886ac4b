// The media: an opened disc image presented as one tree of directories and files.
//
// A `Media` owns the image reader, a hidden folder ".$media" (the raw image as "image.iso" and
// one root directory per volume found in the image), the main root that plain paths resolve in,
// the volume objects, a queue of deferred metadata work ordered by image offset, the ids of
// opened nodes and the running directory listings. The tree is filled lazily: opening creates the
// hidden folder, "image.iso" and the volume roots; a directory's children are made by its volume
// the first time somebody looks into it.
//
// Callers (the launcher, the extraction, the tool) use the media through `SeVolume`. The volumes
// (media/volume.h) fill the tree through the public fields and the operations marked "for the
// volumes" below.
//
// Failures are `Status` values (base/status.h) carrying the Windows error numbers of
// base/error.h, their words and where they happened. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/files.h"
#include "base/rbtree.h"
#include "base/status.h"
#include "base/sync.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"

namespace IsoFs {

class Volume;
class Media;

struct MediaFreeDeleter {
  void operator()(void* block) const { MediaFree(block); }
};
// A block of MediaAlloc, released with MediaFree.
template <class T>
using MediaBlock = std::unique_ptr<T, MediaFreeDeleter>;

// ---------------------------------------------------------------------------------------------
// Records exchanged with callers

// What a listing or an open reports about one node; receivers copy it whole.
struct NodeEntry {
  uint8_t type;           // 1 file, 2 directory, 3 symbolic link
  uint8_t attributes;     // Windows attribute bits: 1 read-only, 2 hidden, 4 system, 0x20 archive
  uint64_t key;           // stable identity of the node within the image
  uint64_t size;          // data bytes; in list entries 0 for directories
  uint64_t creationTime;  // FILETIME, 0 = unknown
  uint64_t reserved1;     // always 0
  uint64_t modificationTime;  // FILETIME, 0 = unknown
  uint64_t reserved2;         // always 0
};

// What OpenPath and GetInfo report: the node's id, its open count and its entry (size always set).
struct NodeInfo {
  uint64_t id;
  uint64_t openCount;
  NodeEntry entry;
};

// Where a node's data lies in the image, as QueryDataPlace reports it.
struct DataPlace {
  // 1 + the image byte offset of the data's first byte: two directories with the same start are
  // one directory reached twice. 0 when the node has no recorded data.
  uint64_t start;
  // The data reaches past the end of the image or of its partition, or its size is more than
  // its extents cover.
  bool outsideImage;
};

// What file system a volume root holds, as QueryVolumeKind reports it.
enum VolumeFormat : uint8_t {
  kVolumeIso9660 = 1,           // an ISO 9660 primary volume
  kVolumeJoliet = 2,            // a supplementary volume with UCS-2 names
  kVolumeIsoSupplementary = 3,  // a supplementary volume with names in another encoding
  kVolumeIsoEnhanced = 4,       // an enhanced (version 2) volume
  kVolumeUdf = 5,
};
struct VolumeKind {
  uint8_t format;        // a VolumeFormat
  uint16_t udfRevision;  // UDF: the revision its domain identifier names (0x0201 for 2.01); 0
                         // when none is recorded or the volume is not UDF
  uint32_t blockSize;    // bytes of the volume's logical blocks
  uint8_t rockRidge;     // 1: an ISO 9660 volume whose names, times and links come from its Rock
                         // Ridge entries
};

// One element of a path given to OpenPath. The media uses only the UTF-8 name and its length.
struct PathComponent {
  const char16_t* wideName;
  uint32_t wideLength;
  const char* name;  // UTF-8, NUL-terminated
  uint32_t length;   // bytes of `name`
};

// The receiver of List. The declaration order is the contract's slot order.
class SeListResult {
 public:
  // One entry. `name` is UTF-8, NUL-terminated and owned by the media; `*more` is 0 on
  // entry and set by the receiver when it wants the next entry in the same call. Returns true
  // when the entry was taken; a refused entry is offered again by the next List.
  virtual bool AddEntry(const NodeEntry* entry, const char* name, uint8_t* more) = 0;
  // The listing has no further entries.
  virtual void EndOfList() = 0;

 protected:
  ~SeListResult() = default;
};

// The receiver of the verification pass's progress. The declaration order is the contract's slot
// order.
class SeVerifyProgress {
 public:
  // Called before each chunk with its start offset; true asks the pass to stop after
  // this chunk.
  virtual bool Progress(uint64_t done, uint64_t total) = 0;
  // The verification is over. Called by the pass's caller, never by the pass.
  virtual void Finished() = 0;

 protected:
  ~SeVerifyProgress() = default;
};

// Bytes of one verification read.
constexpr uint32_t kVerifyChunkSize = 262144;

// The media's interface. The declaration order is the contract's slot order.
class SeVolume {
 public:
  // Drops one reference; the media is destroyed when none is left.
  virtual void Release() = 0;
  // Reads the whole image in 256 KiB chunks without destination, so the reader checks
  // every stored block; `progress` may be null. The first read error is the result; 38 before
  // any read when the image is shorter than its volumes declare.
  virtual Status Verify(SeVerifyProgress* progress) = 0;
  // Frees a name returned by OpenPath; null does nothing.
  virtual void FreeName(char16_t* name) = 0;
  // Resolves a path (count 0: the main root; a first component ".$media", in any ASCII
  // case: the hidden folder), gives the node `id` unless it is open already, raises its open
  // count and fills *info. With `name` non-null and count >= 1, *name receives the node's name
  // in UTF-16 (free with FreeName); otherwise *name is null. Errors: 3 when a component before
  // the last cannot be resolved, 2 when the last cannot (also when there is no main root).
  virtual Status OpenPath(const PathComponent* components, size_t count, uint64_t id,
                          NodeInfo* info, char16_t** name) = 0;
  // With `openCount` all bits set, takes the id away; otherwise, unless the node was
  // opened more than `openCount` times, only drops the id's listings. 87 for an unknown id.
  virtual Status Close(uint64_t id, uint64_t openCount) = 0;
  // Continues (or starts) the listing (id, cursor) into `receiver`; a cursor of 0
  // continues any listing of the id. 87 for an unknown id.
  virtual Status List(uint64_t id, uint64_t cursor, SeListResult* receiver) = 0;
  // Ends the listing (id, cursor); 87 when there is none.
  virtual Status EndList(uint64_t id, uint64_t cursor) = 0;
  // Reads up to `length` bytes of the node's data at `offset`. Past the end: 0 bytes and
  // success. Data that the node's extents do not cover ends the read with 38; a reader error
  // is passed on; *bytesRead always tells what was delivered.
  virtual Status ReadData(uint64_t id, uint64_t offset, void* buffer, uint32_t length,
                          uint32_t* bytesRead) = 0;
  // The image's size in bytes, a last block shorter than 2048 bytes included. Always succeeds.
  virtual Status GetImageSize(uint64_t* bytes) = 0;
  // Closes the reader's files (they reopen on the next read). Always succeeds.
  virtual Status CloseImageFiles() = 0;
  // The volume's creation time and label of the node `id` (0: the main root). The label
  // is a MediaAlloc block (release with MediaFree). A node without volume: 0, outputs untouched.
  virtual Status QueryVolumeInfo(uint64_t id, uint64_t* creationTime, char16_t** label) = 0;
  // The info of node `id` (0: the main root; 2 when there is none), raising its open
  // count. 87 for an unknown id.
  virtual Status GetInfo(uint64_t id, NodeInfo* info) = 0;
  // Where the data of node `id` lies, for checks before its data is used (87 for an
  // unknown id; 50 from a media that cannot tell).
  virtual Status QueryDataPlace(uint64_t id, DataPlace* place) {
    (void)id;
    (void)place;
    return kErrorNotSupported;
  }
  // The bytes the image holds and the bytes its volumes declare they span (0 when none
  // tells); an image shorter than declared is truncated. 50 from a media that cannot tell.
  virtual Status QueryImageExtent(uint64_t* imageBytes, uint64_t* declaredBytes) {
    (void)imageBytes;
    (void)declaredBytes;
    return kErrorNotSupported;
  }
  // What file system the volume root `id` (0: the main root) belongs to. 87 for an
  // unknown id or a node without volume; 50 from a media that cannot tell.
  virtual Status QueryVolumeKind(uint64_t id, VolumeKind* kind) {
    (void)id;
    (void)kind;
    return kErrorNotSupported;
  }
  // Why the listing of the open directory `id` may be incomplete: the failure that ended the read
  // of its records (the entries read before it are listed); success when it was read whole or is
  // no directory, and from a media that cannot tell.
  virtual Status QueryDirectoryFailure(uint64_t id) {
    (void)id;
    return Status::Ok();
  }
  // The target of the open symbolic link `id` (UTF-8, NUL-terminated, owned by the media and kept
  // until it is destroyed). 87 for an unknown id, 1 for a node that is not a link; 50 from a media
  // that has no links.
  virtual Status QueryLinkTarget(uint64_t id, const char** target) {
    (void)id;
    *target = nullptr;
    return kErrorNotSupported;
  }

 protected:
  ~SeVolume() = default;
};

// ---------------------------------------------------------------------------------------------
// The tree

// One piece of a node's data: blockCount blocks (of Media::BlockSizeOf the node) from `block`. In
// a node that has a volume, block 0 is not recorded on the image and reads as zeros.
struct Extent {
  Extent* next;  // null at the end of the chain
  uint32_t block;
  uint32_t blockCount;
};

// Node types.
constexpr uint8_t kNodeFile = 1;
constexpr uint8_t kNodeDirectory = 2;
// A symbolic link: no data, a target path (MediaNode::linkTarget).
constexpr uint8_t kNodeLink = 3;

// How far a node's children are known. A node's memory starts zeroed, so it starts unread.
enum class DirectoryState : uint8_t {
  kUnread = 0,        // nobody has looked into it yet
  kRead = 1,          // its children are all there
  kNotDirectory = 2,  // a file: it has no children to read
  kFailed = 3,        // the read failed; the children made before the failure stay, and the
                      // media keeps the failure (Media::DirectoryFailure)
};

// One directory or file. Allocated from the media's node memory with room for its name; never
// freed before the media is destroyed.
struct MediaNode {
  rblink_t idLink;       // in the media's openNodes
  rblink_t siblingLink;  // in the parent's children
  rblink_t* children;    // children of a directory, in name order
  Volume* volume;        // the volume that made the node; null for ".$media" and "image.iso"
  Extent firstExtent;    // first piece of the data
  uint64_t key;        // 1 ".$media", 2 "image.iso", else an image byte offset chosen by the volume
  uint64_t id;         // given by the first open; 0 while not open
  uint64_t openCount;  // opens since the id was given
  uint64_t creationTime;          // FILETIME, 0 = unknown
  uint64_t modificationTime;      // FILETIME, 0 = unknown
  uint64_t size;                  // data bytes
  uint16_t firstBlockOffset;      // data start inside the first block (embedded data)
  uint8_t type;                   // kNodeFile or kNodeDirectory
  DirectoryState directoryState;  // how far its children are known
  uint8_t attributes;             // Windows file attribute bits
  uint8_t isVolumeRoot;           // 1 on a volume's root directory
  uint8_t outsidePartition;       // 1 when the volume found data of it past its partition's end
  uint8_t extentsShort;           // 1 when the volume found its extents to hold less than its size
  // zisofs: the data is stored compressed; `size` is the uncompressed size and `storedSize` the
  // bytes the extents hold. 0 for data stored as it is.
  uint8_t zisofsBlockShift;   // log2 of the uncompressed bytes per compressed block (15 to 17)
  uint8_t zisofsHeaderWords;  // 4-byte words of the header before the block pointers
  uint64_t storedSize;
  const char* linkTarget;  // kNodeLink: UTF-8, NUL-terminated, in node memory
  char name[1];            // UTF-8, NUL-terminated; the node is allocated with its length + 1
};

// Bytes of a node whose name is `nameLength` bytes long (NUL included).
constexpr size_t MediaNodeSize(size_t nameLength) {
  return offsetof(MediaNode, name) + nameLength + 1;
}

// A running listing of one node.
struct ListCursor {
  rblink_t link;       // in the media's listCursors, ordered by (node id, cursor)
  MediaNode* node;     // the listed node
  MediaNode* current;  // the next child to report; null at the end
  uint64_t cursor;     // the caller's cursor value
};

// A deferred piece of a volume's work for one node, run in ascending image order by
// RunQueuedWork through the node's volume (Volume::ExpandWork, which owns it from then on).
// Volumes derive their items from it and create them with new (std::nothrow).
class ExpandWorkState : public MediaHeapObject {
 public:
  virtual ~ExpandWorkState() = default;

  rblink_t link{};            // in the media's workQueue
  MediaNode* node = nullptr;  // the node the work is for
  uint64_t offset = 0;        // image byte offset; set by QueueWork
};
// One work item, owned by whoever holds it; the queue owns the items queued in it.
using WorkPtr = std::unique_ptr<ExpandWorkState>;

// A byte stream over one node's data, with which the volumes read directories. Set up by
// OpenStream (or OpenMemoryStream), read by ReadStream.
struct DirectoryStream {
  Media* media;
  uint8_t* buffer;  // one block, given by the volume
  uint32_t blockSize;
  uint32_t available;         // bytes left in the buffer
  uint32_t firstBlockOffset;  // from the node
  uint64_t position;          // image byte offset of the next byte
  uint64_t remaining;         // bytes of the node's size not yet delivered
  // The node's data has ended: ReadStream's 38 says so, not a failed read of the image (which
  // can be 38 too, for an image shorter than its volumes declare).
  bool ended;
  struct {
    const Extent* next;
    uint32_t block;
    uint32_t blocksLeft;
  } extent;  // the current extent (a copy)
};

// The passwords a reader may ask for while the media opens: Next writes the prompt "password:"
// to the output handle and reads one line from the input handle (6 when either is kInvalidFile,
// 38 at the end of the input). No reader of this system asks for a password.
class PasswordIterator final : public IsoPasswordIterator {
 public:
  PasswordIterator(FileHandle input, FileHandle output) : input_(input), output_(output) {}
  ~PasswordIterator();
  PasswordIterator(const PasswordIterator&) = delete;
  PasswordIterator& operator=(const PasswordIterator&) = delete;

  Status Next(const char16_t** password) override;
  void WipePassword() override;

 private:
  FileHandle input_;
  FileHandle output_;
  char16_t* password_ = nullptr;  // heap, or null
};

// Bytes of one node-memory slab.
constexpr uint32_t kNodeSlabBytes = 250000;

// ---------------------------------------------------------------------------------------------
// The media

class Media final : public SeVolume, public MediaHeapObject {
 public:
  // Opens the image file at `path` through the default reader registry and presents it. On
  // failure *media is null and the error is returned: the registry's or reader's error, or 14
  // when memory runs out. Volumes that cannot be read do not fail the open: the raw image and
  // Verify need none, and the main root's absence (2, or the volumes' failure: the UDF parser's
  // when it was the last hope, else the descriptor scan's) tells why there is no tree.
  // `passwordIn` / `passwordOut` may be kInvalidFile.
  static Status OpenMedia(Media** media, const char16_t* path, FileHandle passwordIn,
                          FileHandle passwordOut);
  // As OpenMedia on a reader that has been probed but not opened; the media takes ownership of
  // `imageReader` in every case (it is destroyed on failure).
  static Status OpenMediaOnReader(Media** media, IsoReader* imageReader, FileHandle passwordIn,
                                  FileHandle passwordOut);

  // SeVolume
  void Release() override;
  Status Verify(SeVerifyProgress* progress) override;
  void FreeName(char16_t* name) override;
  Status OpenPath(const PathComponent* components, size_t count, uint64_t id, NodeInfo* info,
                  char16_t** name) override;
  Status Close(uint64_t id, uint64_t openCount) override;
  Status List(uint64_t id, uint64_t cursor, SeListResult* receiver) override;
  Status EndList(uint64_t id, uint64_t cursor) override;
  Status ReadData(uint64_t id, uint64_t offset, void* buffer, uint32_t length,
                  uint32_t* bytesRead) override;
  Status GetImageSize(uint64_t* bytes) override;
  Status CloseImageFiles() override;
  Status QueryVolumeInfo(uint64_t id, uint64_t* creationTime, char16_t** label) override;
  Status GetInfo(uint64_t id, NodeInfo* info) override;
  Status QueryDataPlace(uint64_t id, DataPlace* place) override;
  Status QueryImageExtent(uint64_t* held, uint64_t* declared) override;
  Status QueryVolumeKind(uint64_t id, VolumeKind* kind) override;
  Status QueryLinkTarget(uint64_t id, const char** target) override;
  Status QueryDirectoryFailure(uint64_t id) override;

  // ---- For the volumes ---------------------------------------------------------------------

  // Adds a child named by the first `shortLength` bytes of `name` to `parent` (null parent: a
  // node in no tree). When a child of that name exists, the node carries the first `fullLength`
  // bytes instead (if longer), and goes right after the first child of the chosen name. Only
  // name, volume, key and type are set; everything else is 0. 14 with *node null on failure.
  Status AddChild(MediaNode** node, Volume* volume, MediaNode* parent, const char* name,
                  size_t shortLength, size_t fullLength, uint64_t key, uint8_t type);
  // Appends an extent of ceil(length / BlockSizeOf(node)) blocks at `block` to the node's chain and
  // adds `length` to its size. 14 on failure. With `tail` (the node's last extent, or null to look
  // for it), the new extent is linked after it and becomes the new *tail: appending many extents in
  // turn stays linear.
  Status AppendExtent(MediaNode* node, uint32_t block, uint64_t length, Extent** tail = nullptr);
  // Queues `item` at image byte `offset`; it goes in front of queued items of equal offset.
  void QueueWork(WorkPtr item, uint64_t offset);
  // Runs the queue in ascending offset order until it is empty, including items queued
  // meanwhile. When its scratch buffer cannot be had, the items are dropped unrun.
  void RunQueuedWork();
  // A stream over the node's data, reading blocks into `buffer` (one block of BlockSizeOf(node)).
  void OpenStream(DirectoryStream* stream, MediaNode* node, uint8_t* buffer);
  // A stream over `length` bytes at `start` inside `block` of `blockBytes` (0: blockSize; start +
  // length <= the block's size), which is already in memory: no further extents; positions are
  // offsets in the block.
  void OpenMemoryStream(DirectoryStream* stream, uint8_t* block, uint32_t start, uint32_t length,
                        uint32_t blockBytes = 0);
  // Delivers `length` bytes to `dest` (null: passes over them). *position (optional) receives
  // the image byte offset of the first byte delivered. 38 when the data ends first (and
  // stream->ended is set); a reader error as it comes.
  Status ReadStream(DirectoryStream* stream, void* dest, uint32_t length, uint64_t* position);
  // Passes over bytes up to the next multiple of `alignment` (a power of two) of the offset in
  // the node's data.
  Status SkipToBoundary(DirectoryStream* stream, uint32_t alignment);
  // The reader's Read; a read that ran into the end of an image shorter than its volumes declare
  // says the image is truncated, and by how much.
  Status ReadImage(uint64_t offset, void* buffer, uint32_t length);
  // Bytes of the blocks the node's extents count: its volume's, else blockSize.
  uint32_t BlockSizeOf(const MediaNode* node) const;
  // Zero-filled node memory, freed only with the media; null on failure.
  void* AllocateNodeMemory(size_t size);
  // Notes that a volume spans `bytes` from the image's start; the largest such size is kept.
  void DeclareSize(uint64_t bytes) {
    if (bytes > declaredBytes) declaredBytes = bytes;
  }
  // Notes a read of the volume structures that failed and was passed over: when no volume sets
  // the main root, the tree's absence is told by the first such failure.
  void NoteUnreadStructure(Status failure);
  // The failure that ended the read of `node`'s directory (its state is kFailed), as the volume
  // told it with the directory named; success for any other node. 14 when there was no memory
  // to keep the failure.
  Status DirectoryFailure(const MediaNode* node) const;
  // Why no volume set the main root: the failure the main root's absence tells (success when
  // nothing failed, or a volume is there).
  Status VolumeFailure() const { return mainRoot != nullptr ? Status::Ok() : Status(unread_); }
  // Takes `volume` over until the media is destroyed, once nodes name it; returns it.
  Volume* AdoptVolume(std::unique_ptr<Volume> volume);

  // ---- Read by the volumes (mainRoot also set by them) -------------------------------------
  IsoReader* reader = nullptr;  // the image reader, owned through readerOwner_
  uint32_t blockSize = 2048;
  uint32_t blockCount = 0;
  uint64_t imageBytes = 0;     // the reader's size, whole
  uint64_t declaredBytes = 0;  // the most any volume declares it spans; 0 when none tells
  MediaNode* mediaFolder = nullptr;
  MediaNode* mainRoot = nullptr;

 private:
  Media() = default;
  ~Media();
  Status Open(std::unique_ptr<IsoReader> imageReader, FileHandle passwordIn,
              FileHandle passwordOut);
  void ExpandNode(MediaNode* node);
  MediaNode* FindOpenNode(uint64_t id);
  // The node an interface call names by `id` (0: the main root): 2 without a main root, 87 for
  // an id that is not open.
  Status NodeOfCall(uint64_t id, MediaNode** node);
  void FillInfo(MediaNode* node, NodeInfo* info);
  // The answer for the main root when no volume set it: the first failed read of the volume
  // structures, or 2, with words that say which.
  Status NoTree() const;
  // `failure`, or the image's truncation when it is 38 from a reader that holds less than the
  // volumes declare.
  Status NoteTruncation(Status failure) const;
  void DropCursors(uint64_t id);
  // Reads `length` bytes of the node's stored data at `offset` (which the caller keeps inside
  // its extents' bytes) into `out`, counting them in *bytesRead; 38 where the extents end first.
  Status ReadStored(const MediaNode* node, uint64_t offset, uint8_t* out, uint32_t length,
                    uint32_t* bytesRead);
  // ReadData for a zisofs node: decompresses the blocks that hold [offset, offset + length).
  Status ReadZisofs(MediaNode* node, uint64_t offset, uint8_t* out, uint32_t length,
                    uint32_t* bytesRead);

  zrsync_lock_t lock_;
  uint32_t refCount_ = 1;
  void* slabs_ = nullptr;  // newest slab; each starts with the link to the previous one
  uint32_t slabUsed_ = 0;  // bytes used in the newest slab
  rblink_t* workQueue_ = nullptr;
  rblink_t* openNodes_ = nullptr;
  rblink_t* listCursors_ = nullptr;
  std::unique_ptr<IsoReader> readerOwner_;
  Status unread_;  // the first failed read of the volume structures
  struct FailedDirectory;
  FailedDirectory* failedDirectories_ = nullptr;  // newest first; see DirectoryFailure
  Volume* volumes_ = nullptr;  // every adopted volume, newest first, linked by ownedNext
  // The last decompressed zisofs block, so that reads in small pieces decompress it once.
  const MediaNode* zisofsNode_ = nullptr;
  uint64_t zisofsBlock_ = 0;
  uint32_t zisofsBytes_ = 0;
  MediaBlock<uint8_t> zisofsBuffer_;
};

}  // namespace IsoFs
