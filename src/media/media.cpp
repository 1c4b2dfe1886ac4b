/*
 * Presents an optical image as a tree of nodes: opening makes a hidden folder that holds the raw
 * image, then has the volume scanners add their roots to it. OpenPath walks names to a node and
 * registers it under an id, and the listing and data calls reach the node by that id. A directory
 * is filled by its volume when first looked into; the volume may queue work, which RunQueuedWork
 * performs in image order. Nodes, names and extents live in slabs that are freed with the Media,
 * so plain pointers between them hold until then. The other collections are trees whose links sit
 * inside the items.
 */
#include "media/media.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <zlib.h>

#include "base/error.h"
#include "base/files.h"
#include "base/owned.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "media/volume.h"

namespace IsoFs {

namespace {

// The count that makes Close take the node out of the open nodes whatever its own count is.
constexpr uint64_t kCloseCompletely = ~uint64_t{0};
// Every slab and large block starts with the link to the one allocated before it.
constexpr size_t kSlabHeader = 8;
constexpr uint64_t kKeyMediaFolder = 1;
constexpr uint64_t kKeyImageFile = 2;
constexpr char kMediaFolderName[] = ".$media";
constexpr char kImageFileName[] = "image.iso";

// The reference lets the same helper read the link and set it; it covers the first bytes of a
// block, which is why the memory handed out starts kSlabHeader bytes in.
void*& SlabLink(void* slab) {
  return *static_cast<void**>(slab);
}

// The tree hands back the address of a member inside the node, and subtracting that member's
// offset gives the node. The const is cast away because comparison functions receive const links
// while the other callers need a node they can change.
MediaNode* NodeOfSibling(const rblink_t* link) {
  return reinterpret_cast<MediaNode*>(reinterpret_cast<char*>(const_cast<rblink_t*>(link)) -
                                      offsetof(MediaNode, siblingLink));
}
MediaNode* NodeOfId(const rblink_t* link) {
  return reinterpret_cast<MediaNode*>(reinterpret_cast<char*>(const_cast<rblink_t*>(link)) -
                                      offsetof(MediaNode, idLink));
}
ListCursor* CursorOf(const rblink_t* link) {
  return reinterpret_cast<ListCursor*>(reinterpret_cast<char*>(const_cast<rblink_t*>(link)) -
                                       offsetof(ListCursor, link));
}
ExpandWorkState* WorkOf(rblink_t* link) {
  // ExpandWorkState is polymorphic, so offsetof does not apply; the link's place is the same in
  // every item, so one probe object tells it.
  static const size_t offset = [] {
    // The static initialiser runs once, on the first call, so later calls only subtract.
    ExpandWorkState probe;
    return static_cast<size_t>(reinterpret_cast<char*>(&probe.link) -
                               reinterpret_cast<char*>(&probe));
  }();
  return reinterpret_cast<ExpandWorkState*>(reinterpret_cast<char*>(link) - offset);
}

struct NameKey {
  const char* name;
  size_t length;
};

// The key is a counted piece of a longer string, such as one path component, while the node's name
// ends at its NUL. Both are folded, so this order also decides the order of a listing.
int CompareName(const void* key, const rblink_t* link) {
  const NameKey* k = static_cast<const NameKey*>(key);
  return text_cmp_fold_n(k->name, k->length, NodeOfSibling(link)->name, kUntilNul);
}

// Names that differ only in case compare equal, and a lookup finds the first of them. A path that
// spells one of them exactly reaches that one, so that "readme" beside "README" (or "dir" beside
// "Dir") stays reachable; without an exact match the first one is taken.
MediaNode* PreferExactName(rblink_t* children, rblink_t* first, const NameKey& key) {
  // Equal names stand next to each other in the tree, so the walk can stop at the first name that
  // differs.
  for (rblink_t* l = first; l != nullptr && CompareName(&key, l) == 0; l = rb_next(children, l)) {
    const MediaNode* n = NodeOfSibling(l);
    // Counting one unit past the key's length is enough to reject a longer name: for a key of 6
    // bytes, a name of 9 counts as 7. The bytes are compared only when both lengths agree, so
    // memcmp stays within the name.
    if (text_nlen(n->name, key.length + 1) == key.length &&
        std::memcmp(n->name, key.name, key.length) == 0) {
      return NodeOfSibling(l);
    }
  }
  return NodeOfSibling(first);
}

// Two comparisons instead of a subtraction, because the difference of two 64-bit ids does not fit
// an int.
int CompareId(const void* key, const rblink_t* link) {
  uint64_t id = *static_cast<const uint64_t*>(key);
  uint64_t other = NodeOfId(link)->id;
  return id < other ? -1 : id > other ? 1 : 0;
}

struct CursorKey {
  uint64_t id;
  uint64_t cursor;  // 0 matches every cursor of the id
};

// Orders by node id first and cursor second, so the cursors of one id are neighbours. The id is
// read from the node each time: it must not change while a cursor of that node is in the tree.
int CompareCursor(const void* key, const rblink_t* link) {
  const CursorKey* k = static_cast<const CursorKey*>(key);
  const ListCursor* c = CursorOf(link);
  uint64_t id = c->node->id;
  if (k->id != id) return k->id < id ? -1 : 1;
  if (k->cursor == 0 || k->cursor == c->cursor) return 0;
  return k->cursor < c->cursor ? -1 : 1;
}

int CompareOffset(const void* key, const rblink_t* link) {
  uint64_t offset = *static_cast<const uint64_t*>(key);
  uint64_t other = WorkOf(const_cast<rblink_t*>(link))->offset;
  return offset < other ? -1 : offset > other ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PasswordIterator

PasswordIterator::~PasswordIterator() {
  WipePassword();
}

// Prompts and reads one line as the next password. The pointer handed out belongs to the iterator
// and ends with the next call, WipePassword or the destructor. A handle that is missing on either
// side fails before anything is written.
Status PasswordIterator::Next(const char16_t** password) {
  *password = nullptr;
  WipePassword();
  if (input_ == kInvalidFile || output_ == kInvalidFile) return kErrorInvalidHandle;
  static const char kPrompt[] = "password:";
  size_t written = 0;
  if (Status s = WriteFileBytes(output_, kPrompt, sizeof kPrompt - 1, &written)) return s;
  char line[256];
  size_t length = 0;
  // One byte at a time, so that nothing behind the line end is taken from the handle and the next
  // call finds the next line there.
  for (;;) {
    char byte = 0;
    size_t got = 0;
    Status s = ReadFileBytes(input_, &byte, 1, &got);
    // The end of input is an error only when no byte came before it: a last line without a line
    // end still counts as a password, and so does an empty line.
    if (!s && got == 0 && length == 0) s = kErrorHandleEof;
    if (s) {
      std::memset(line, 0, sizeof line);
      return s;
    }
    if (got == 0 || byte == '\n') break;
    // Bytes past the 256th are read but not kept, so the rest of a long line is not taken for the
    // next password.
    if (length < sizeof line) line[length++] = byte;
  }
  // Lines that end in CR LF leave the CR behind, which is no part of the password.
  if (length > 0 && line[length - 1] == '\r') --length;
  zr_heap_ma_c heap;
  password_ = ansi_to_utf16_alloc(&heap, line, length);
  std::memset(line, 0, sizeof line);
  if (password_ == nullptr) return kErrorOutOfMemory;
  *password = password_;
  return kErrorSuccess;
}

// Overwrites the units up to the terminator before the memory goes back to the heap. The pointer
// is cleared afterwards, so a second call returns at once.
void PasswordIterator::WipePassword() {
  if (password_ == nullptr) return;
  for (char16_t* p = password_; *p != 0; ++p) *p = 0;
  std::free(password_);
  password_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Opening and destruction

Status Media::OpenMedia(Media** media, const char16_t* path, FileHandle passwordIn,
                        FileHandle passwordOut) {
  *media = nullptr;
  IsoReader* opened = nullptr;
  if (Status s = OpenImageReader(&opened, path, kInvalidFile, nullptr, 0)) return s;
  return OpenMediaOnReader(media, opened, passwordIn, passwordOut);
}

Status Media::OpenMediaOnReader(Media** media, IsoReader* imageReader, FileHandle passwordIn,
                                FileHandle passwordOut) {
  *media = nullptr;
  // Takes the reader over before anything can fail, so the reader is freed with this call on every
  // error path and the caller must not free it again.
  std::unique_ptr<IsoReader> owned(imageReader);
  RefPtr<Media> m(new (std::nothrow) Media);
  if (m == nullptr) return kErrorOutOfMemory;
  // When opening fails, the RefPtr drops the half-built media, so the destructor has to cope with
  // any member still being null.
  if (Status s = m->Open(std::move(owned), passwordIn, passwordOut)) return s;
  *media = m.release();
  return Status::Ok();
}

// The steps build on each other: the reader must be open before its size is known, and the hidden
// folder must exist before the scanners can put volume roots into it.
Status Media::Open(std::unique_ptr<IsoReader> imageReader, FileHandle passwordIn,
                   FileHandle passwordOut) {
  readerOwner_ = std::move(imageReader);
  reader = readerOwner_.get();
  {
    // The inner scope ends the iterator as soon as the reader has opened; nothing after this point
    // asks for a password.
    PasswordIterator passwords(passwordIn, passwordOut);
    Status s = reader->Open(&passwords);
    passwords.WipePassword();
    if (s) return s;
  }
  blockSize = 2048;
  // Counts whole blocks only: an image of 5000 bytes has 2 here, while its raw image node gets 3
  // blocks and a size of 5000. Larger counts are held at 0xFFFFFFFF because block numbers have 32
  // bits.
  uint64_t blocks = reader->Size() / blockSize;
  blockCount = blocks >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
  // The raw image is the reader's every byte, a tail shorter than a block too.
  imageBytes = reader->Size();

  MediaBlock<uint8_t> scratch(static_cast<uint8_t*>(MediaAlloc(blockSize)));
  if (scratch == nullptr) return kErrorOutOfMemory;
  if (Status s =
          AddChild(&mediaFolder, nullptr, nullptr, kMediaFolderName, sizeof kMediaFolderName - 1,
                   sizeof kMediaFolderName - 1, kKeyMediaFolder, kNodeDirectory)) {
    return s;
  }
  // The volumes add their roots to the hidden folder themselves: it is never read.
  mediaFolder->directoryState = DirectoryState::kRead;
  MediaNode* image = nullptr;
  if (Status s = AddChild(&image, nullptr, mediaFolder, kImageFileName, sizeof kImageFileName - 1,
                          sizeof kImageFileName - 1, kKeyImageFile, kNodeFile)) {
    return s;
  }
  // The raw image needs no volume: it is one run of blocks from block 0 (which in a node without
  // volume is read), as far as block numbers reach.
  const uint64_t imageBlocks = (imageBytes + blockSize - 1) / blockSize;
  image->firstExtent.block = 0;
  image->firstExtent.blockCount =
      imageBlocks >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(imageBlocks);
  // When the block count was cut, the size is cut with it; otherwise reads near the end would ask
  // for bytes no extent covers.
  image->size = imageBlocks >= 0xFFFFFFFFu ? uint64_t{0xFFFFFFFFu} * blockSize : imageBytes;
  // Volumes that cannot be read leave the media without a main root, whose absence then tells
  // why; the raw image and its verification stand without them.
  bool udfPresent = false;
  Status scanned = ScanVolumeDescriptors(this, scratch.get(), &udfPresent);
  // Running out of memory fails the opening; other scan failures are only noted, since the raw
  // image can still be used.
  if (scanned.code() == kErrorOutOfMemory) return scanned;
  NoteUnreadStructure(std::move(scanned));
  // The second probe is tried only when the descriptor scan itself saw no sign of UDF.
  if (!udfPresent) udfPresent = UdfRecognizedInLargeBlocks(this, scratch.get());
  if (!udfPresent) return Status::Ok();
  Status udf = OpenUdfVolume(this, scratch.get());
  // Runs before the result is looked at, so work queued by a volume that then failed is also done
  // and the queue is empty afterwards.
  RunQueuedWork();
  if (udf.code() == kErrorOutOfMemory) return udf;
  // The UDF failure only counts when no ISO 9660 view stands in for it.
  if (mainRoot == nullptr && udf) unread_ = std::move(udf);
  return Status::Ok();
}

// Why one directory in state kFailed could not be read in full. The media's list owns the record;
// `node` only points at it.
struct Media::FailedDirectory : MediaHeapObject {
  FailedDirectory* next;
  const MediaNode* node;
  Status failure;
};

// Takes things apart in the order of their pointers: records, cursors, queued items and volumes go
// first, the slabs with the nodes last. No destructor runs for a node or extent, so neither may
// own anything outside the slabs.
Media::~Media() {
  while (failedDirectories_ != nullptr) {
    std::unique_ptr<FailedDirectory> failed(failedDirectories_);
    // The list moves on before `failed` leaves the scope and deletes the entry its link was read
    // from.
    failedDirectories_ = failed->next;
  }
  readerOwner_.reset();
  reader = nullptr;
  while (listCursors_ != nullptr) {
    rblink_t* link = listCursors_;
    rb_erase(&listCursors_, link);
    MediaFree(CursorOf(link));
  }
  while (workQueue_ != nullptr) {
    rblink_t* link = workQueue_;
    rb_erase(&workQueue_, link);
    // The item is destroyed without being run, because there is no longer a reader to run it with.
    WorkPtr dropped(WorkOf(link));
  }
  while (volumes_ != nullptr) {
    std::unique_ptr<Volume> volume(volumes_);
    volumes_ = volume->ownedNext;
  }
  while (slabs_ != nullptr) {
    // The link lies inside the block, so it is read before the block is freed.
    void* previous = SlabLink(slabs_);
    MediaFree(slabs_);
    slabs_ = previous;
  }
}

void Media::Release() {
  zrsync_lock(&lock_);
  // The count is copied while the lock is held and the object deleted only after unlocking,
  // because the lock is a member and would otherwise be destroyed while held.
  uint32_t left = --refCount_;
  zrsync_unlock(&lock_);
  if (left == 0) delete this;
}

// The media owns the volume from here until its own destruction; the returned pointer is for use
// only. Nodes keep such pointers, so a volume is not removed earlier.
Volume* Media::AdoptVolume(std::unique_ptr<Volume> volume) {
  Volume* adopted = volume.release();
  adopted->ownedNext = volumes_;
  volumes_ = adopted;
  return adopted;
}

// ---------------------------------------------------------------------------------------------
// Node memory and the tree

void* Media::AllocateNodeMemory(size_t size) {
  // A request larger than a slab gets a block of its own. Nothing allocated here can be given back
  // singly. Callers leave fields such as `next` and `children` unset, so they rely on MediaAlloc's
  // memory being zeroed.
  if (size > kNodeSlabBytes) {
    void* block = MediaAlloc(size + kSlabHeader);
    if (block == nullptr) return nullptr;
    if (slabs_ == nullptr) {
      SlabLink(block) = nullptr;
      slabs_ = block;
      // Marks the block as full, so that the next small request starts a slab of its own instead
      // of writing behind this block.
      slabUsed_ = kNodeSlabBytes;
    } else {
      // Behind the newest slab, so that the room left in it is still used.
      SlabLink(block) = SlabLink(slabs_);
      SlabLink(slabs_) = block;
    }
    return static_cast<char*>(block) + kSlabHeader;
  }
  // Rounds up to a multiple of 8 so that the next piece is aligned too: 13 bytes take 16.
  uint32_t rounded = static_cast<uint32_t>((size + 7) & ~size_t{7});
  // The test uses the unrounded size, since the padding after the last piece needs no room.
  if (slabs_ != nullptr && slabUsed_ + size <= kNodeSlabBytes) {
    void* memory = static_cast<char*>(slabs_) + kSlabHeader + slabUsed_;
    slabUsed_ += rounded;
    return memory;
  }
  // Room left at the end of the previous slab is given up, because only the newest slab is ever
  // filled.
  void* slab = MediaAlloc(kSlabHeader + kNodeSlabBytes);
  if (slab == nullptr) return nullptr;
  SlabLink(slab) = slabs_;
  slabs_ = slab;
  slabUsed_ = rounded;
  return static_cast<char*>(slab) + kSlabHeader;
}

// Both lengths count from the start of the same `name`: for "README.TXT;1" the short one is 10 and
// the full one 12. The short form is used unless a sibling already has it. A name whose full form
// is taken as well is still added, so duplicates are possible and lookups must expect them.
Status Media::AddChild(MediaNode** node, Volume* volume, MediaNode* parent, const char* name,
                       size_t shortLength, size_t fullLength, uint64_t key, uint8_t type) {
  *node = nullptr;
  size_t length = shortLength;
  rblink_t* position = nullptr;
  if (parent != nullptr) {
    NameKey shortKey{name, shortLength};
    rblink_t* existing = rb_find_pos(parent->children, CompareName, &shortKey, &position);
    if (existing != nullptr) {
      // The new node goes directly behind the equal one that was found, which keeps equal names
      // together, as PreferExactName needs.
      position = existing;
      if (fullLength > shortLength) {
        length = fullLength;
        NameKey fullKey{name, fullLength};
        rblink_t* full = rb_find_pos(parent->children, CompareName, &fullKey, &position);
        if (full != nullptr) position = full;
      }
    }
  }
  MediaNode* n = static_cast<MediaNode*>(AllocateNodeMemory(MediaNodeSize(length)));
  if (n == nullptr) return kErrorOutOfMemory;
  std::memcpy(n->name, name, length);
  n->name[length] = 0;
  n->volume = volume;
  n->key = key;
  n->type = type;
  // Without a parent the node is linked into no tree, and the caller has to keep its pointer.
  if (parent != nullptr) rb_insert_after(&parent->children, position, &n->siblingLink);
  *node = n;
  return kErrorSuccess;
}

// Grows the node by `length` bytes and chains an extent that holds them. A caller that appends
// many extents passes `tail`, so that the search for the end starts at the last one added and not
// at the first. On failure the node is unchanged.
Status Media::AppendExtent(MediaNode* node, uint32_t block, uint64_t length, Extent** tail) {
  Extent* extent = static_cast<Extent*>(AllocateNodeMemory(sizeof(Extent)));
  if (extent == nullptr) return kErrorOutOfMemory;
  node->size += length;
  extent->block = block;
  const uint32_t size = BlockSizeOf(node);
  // A started block counts as a whole one: 5000 bytes in blocks of 2048 need 3.
  extent->blockCount = static_cast<uint32_t>((length + size - 1) / size);
  Extent* last = tail != nullptr && *tail != nullptr ? *tail : &node->firstExtent;
  while (last->next != nullptr) last = last->next;
  last->next = extent;
  if (tail != nullptr) *tail = extent;
  return kErrorSuccess;
}

void Media::ExpandNode(MediaNode* node) {
  if (node->directoryState != DirectoryState::kUnread) return;
  if (node->type != kNodeDirectory) {
    node->directoryState = DirectoryState::kNotDirectory;
    return;
  }
  // Set before the volume is called, so a directory is read at most once and a call for the same
  // node during the read returns at once.
  node->directoryState = DirectoryState::kRead;
  if (node->volume == nullptr) return;
  uint8_t runWork = 0;
  if (Status s = node->volume->ReadDirectory(node, &runWork)) {
    // The children read before the failure are shown; the failure stays for whoever asks why
    // the directory may be incomplete.
    node->directoryState = DirectoryState::kFailed;
    // If this allocation fails the state still says kFailed, and DirectoryFailure answers for the
    // lost record.
    std::unique_ptr<FailedDirectory> failed(new (std::nothrow) FailedDirectory{});
    if (failed != nullptr) {
      failed->node = node;
      failed->failure = std::move(s).Context(std::string("the directory '") + node->name + "'");
      failed->next = failedDirectories_;
      failedDirectories_ = failed.release();
    }
  }
  // Also after a failure, because the children that were read may have work waiting.
  if (runWork) RunQueuedWork();
}

Status Media::DirectoryFailure(const MediaNode* node) const {
  if (node->directoryState != DirectoryState::kFailed) return Status::Ok();
  for (const FailedDirectory* f = failedDirectories_; f != nullptr; f = f->next) {
    if (f->node == node) return f->failure;
  }
  // The state says failed but no record exists, which happens only when memory for the record ran
  // out.
  return kErrorOutOfMemory;
}

// ---------------------------------------------------------------------------------------------
// Deferred work

void Media::QueueWork(WorkPtr item, uint64_t offset) {
  // The tree holds the item from here on; RunQueuedWork or the destructor wraps it in a WorkPtr
  // again. Items of equal offset run in reverse order of queueing.
  ExpandWorkState* queued = item.release();
  queued->offset = offset;
  // rb_lower gives the last item ordered before the offset, so the new one goes in front of
  // items of equal offset.
  rb_insert_after(&workQueue_, rb_lower(workQueue_, CompareOffset, &offset), &queued->link);
}

void Media::RunQueuedWork() {
  if (workQueue_ == nullptr) return;
  const uint32_t scratchSize = 4 * blockSize;
  // Without scratch memory the loop still empties the queue, but the items are dropped unrun and
  // their nodes keep what they have.
  MediaBlock<uint8_t> scratch(static_cast<uint8_t*>(MediaAlloc(scratchSize)));
  while (workQueue_ != nullptr) {
    // The first item is looked up afresh each time round, so items that a volume queues while it
    // runs are reached in this loop too.
    rblink_t* first = rb_next(workQueue_, nullptr);
    rb_erase(&workQueue_, first);
    WorkPtr item(WorkOf(first));
    Volume* volume = item->node != nullptr ? item->node->volume : nullptr;
    if (scratch != nullptr && volume != nullptr) {
      volume->ExpandWork(std::move(item), scratch.get(), scratchSize);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Directory stream

void Media::OpenStream(DirectoryStream* stream, MediaNode* node, uint8_t* buffer) {
  // Nothing is read yet; the first ReadStream loads a block. The buffer stays the caller's and
  // must hold one block of the node's volume. The extent is copied into the stream, so reading
  // leaves the node as it is.
  stream->media = this;
  stream->buffer = buffer;
  stream->blockSize = BlockSizeOf(node);
  stream->available = 0;
  stream->firstBlockOffset = node->firstBlockOffset;
  stream->position = 0;
  stream->remaining = node->size;
  stream->ended = false;
  stream->extent.next = node->firstExtent.next;
  stream->extent.block = node->firstExtent.block;
  stream->extent.blocksLeft = node->firstExtent.blockCount;
}

// Gives bytes already in memory the form of a stream: all of them count as available and there is
// no extent, so reading ends after `length` bytes. ReadStream indexes the buffer by position
// modulo block size, so `start` must lie inside the block and the bytes must not run past its end.
void Media::OpenMemoryStream(DirectoryStream* stream, uint8_t* block, uint32_t start,
                             uint32_t length, uint32_t blockBytes) {
  stream->media = this;
  stream->buffer = block;
  stream->blockSize = blockBytes != 0 ? blockBytes : blockSize;
  stream->available = length;
  stream->firstBlockOffset = 0;
  stream->position = start;
  stream->remaining = length;
  stream->ended = false;
  stream->extent.next = nullptr;
  stream->extent.block = 0;
  stream->extent.blocksLeft = 0;
}

// Each turn does one thing: copies from the buffered block, loads the next block, or moves to the
// next extent, so a record may cross either boundary. A null `dest` skips the bytes. `position`
// receives the image offset of the first byte delivered. When the end comes early, the bytes
// before it have already been copied.
Status Media::ReadStream(DirectoryStream* stream, void* dest, uint32_t length, uint64_t* position) {
  uint8_t* out = static_cast<uint8_t*>(dest);
  bool positionGiven = position == nullptr;
  while (length > 0) {
    if (stream->available > 0) {
      if (!positionGiven) {
        *position = stream->position;
        positionGiven = true;
      }
      uint32_t n = stream->available < length ? stream->available : length;
      if (out != nullptr) {
        // Blocks start at multiples of the block size in the image, so the remainder of the image
        // offset is the index into the buffer.
        std::memcpy(out, stream->buffer + stream->position % stream->blockSize, n);
        out += n;
      }
      stream->position += n;
      stream->remaining -= n;
      stream->available -= n;
      length -= n;
    } else if (stream->remaining == 0) {
      // The size is used up: blocks still left in the extents hold nothing to deliver.
      stream->ended = true;
      return kErrorHandleEof;
    } else if (stream->extent.blocksLeft > 0) {
      stream->position = uint64_t{stream->extent.block} * stream->blockSize;
      if (stream->position == 0) {
        // Block 0 stands for an extent that is not recorded and reads as zeros. The block number
        // is not advanced in this case, so the rest of the extent reads as zeros too.
        std::memset(stream->buffer, 0, stream->blockSize);
      } else {
        if (Status s =
                stream->media->ReadImage(stream->position, stream->buffer, stream->blockSize)) {
          // The block number and the blocks left are still unchanged here, so a further call tries
          // the same block again.
          return s;
        }
        ++stream->extent.block;
      }
      stream->position += stream->firstBlockOffset;
      --stream->extent.blocksLeft;
      uint64_t room = stream->blockSize - stream->firstBlockOffset;
      stream->available =
          static_cast<uint32_t>(room < stream->remaining ? room : stream->remaining);
    } else if (stream->extent.next != nullptr) {
      // An extent without blocks is passed over by the next turn of the loop.
      const Extent* next = stream->extent.next;
      stream->extent.next = next->next;
      stream->extent.block = next->block;
      stream->extent.blocksLeft = next->blockCount;
    } else {
      // The extents ended before the size did. The result is the same as at the normal end, but
      // `remaining` is not zero.
      stream->ended = true;
      return kErrorHandleEof;
    }
  }
  return kErrorSuccess;
}

// `alignment` must be a power of two. Distances count from where the data starts in its block:
// with a first offset of 0, position 40998 and alignment 4 give the boundary 41000, so 2 bytes are
// skipped. On a boundary nothing is read, so the end of the stream is not reported there.
Status Media::SkipToBoundary(DirectoryStream* stream, uint32_t alignment) {
  uint64_t d = stream->position - stream->firstBlockOffset;
  uint64_t boundary = (d + alignment - 1) & ~uint64_t{alignment - 1};
  uint64_t skip = boundary - d;
  if (skip == 0) return Status::Ok();
  return ReadStream(stream, nullptr, static_cast<uint32_t>(skip), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Opened nodes and listings

MediaNode* Media::FindOpenNode(uint64_t id) {
  rblink_t* link = rb_find(openNodes_, CompareId, &id);
  return link != nullptr ? NodeOfId(link) : nullptr;
}

// Id 0 means the main root, which needs no opening. If there is none, the answer says why the
// image has no tree.
Status Media::NodeOfCall(uint64_t id, MediaNode** node) {
  *node = id == 0 ? mainRoot : FindOpenNode(id);
  if (*node != nullptr) return kErrorSuccess;
  if (id == 0) return NoTree();
  return kErrorInvalidParameter;
}

void Media::NoteUnreadStructure(Status failure) {
  // The first failure is kept; successes and later failures change nothing.
  if (unread_ || !failure) return;
  unread_ = std::move(failure);
}

Status Media::NoTree() const {
  if (unread_ && unread_.code() != kErrorHandleEof) {
    // The volumes could not be read: that, not a missing tree, is what went wrong.
    return Status(unread_).Context("no volume could be read");
  }
  // A short image is no damage: it just ends before any volume.
  const std::string why = unread_.hasWords() ? unread_.words() : "no ISO 9660 or UDF volume found";
  return Status(kErrorFileNotFound, "holds no file tree: " + why);
}

void Media::FillInfo(MediaNode* node, NodeInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->id = node->id;
  info->openCount = node->openCount;
  info->entry.type = node->type;
  info->entry.attributes = node->attributes;
  info->entry.key = node->key;
  // The node's own size whatever its type, while List reports 0 for anything but a file.
  info->entry.size = node->size;
  info->entry.creationTime = node->creationTime;
  info->entry.modificationTime = node->modificationTime;
}

void Media::DropCursors(uint64_t id) {
  // A cursor of 0 in the key matches any cursor of the id, so the search is repeated until none is
  // left.
  CursorKey key{id, 0};
  for (;;) {
    rblink_t* link = rb_find(listCursors_, CompareCursor, &key);
    if (link == nullptr) return;
    rb_erase(&listCursors_, link);
    MediaFree(CursorOf(link));
  }
}

void Media::FreeName(char16_t* name) {
  std::free(name);
}

// Starts at the main root, or at the hidden folder when the first component names it in any ASCII
// case, and reads each directory on the way. No components at all open the main root. Success
// raises the node's open count, and a non-null `name` is the caller's to release with FreeName.
Status Media::OpenPath(const PathComponent* components, size_t count, uint64_t id, NodeInfo* info,
                       char16_t** name) {
  if (name != nullptr) *name = nullptr;
  MediaNode* node = mainRoot;
  size_t i = 0;
  if (count >= 1 && text_cmp_ascii_i_n(components[0].name, components[0].length, kMediaFolderName,
                                       kUntilNul) == 0) {
    node = mediaFolder;
    i = 1;
  }
  if (node == nullptr && count == 0) return NoTree();
  for (; i < count; ++i) {
    // A missing main root ends here too when a path was given, so that case is reported as a name
    // not found.
    if (node == nullptr || node->type != kNodeDirectory) break;
    ExpandNode(node);
    NameKey key{components[i].name, components[i].length};
    rblink_t* child = rb_find(node->children, CompareName, &key);
    if (child == nullptr) break;
    node = PreferExactName(node->children, child, key);
  }
  // For a/b/c, a missing b stops at i = 1 and gives "path not found", a missing c stops at i = 2
  // and gives "file not found".
  if (i < count) return i + 1 < count ? kErrorPathNotFound : kErrorFileNotFound;
  // Deferred details of the node, such as its times, must be in place before FillInfo copies them.
  RunQueuedWork();
  // The name is made before the node changes, so that a failure leaves it as it was.
  char16_t* wide = nullptr;
  if (name != nullptr && count >= 1) {
    zr_heap_ma_c heap;
    wide = utf8_to_utf16_alloc(&heap, node->name, kUntilNul);
    if (wide == nullptr) return kErrorOutOfMemory;
  }
  // GetInfo may raise the count of a node that has no id; such a node still gets the id here.
  if (node->openCount == 0 || FindOpenNode(node->id) != node) {
    // A node that is already open keeps its first id, and the `id` passed in is then not used; the
    // caller learns the valid one from info->id.
    node->id = id;
    rb_insert_after(&openNodes_, rb_lower(openNodes_, CompareId, &id), &node->idLink);
  }
  ++node->openCount;
  FillInfo(node, info);
  if (name != nullptr) *name = wide;
  return kErrorSuccess;
}

Status Media::GetInfo(uint64_t id, NodeInfo* info) {
  MediaNode* node = nullptr;
  if (Status s = NodeOfCall(id, &node)) return s;
  // Asking for information counts as an opening, so the count returned is the one to pass to
  // Close.
  ++node->openCount;
  FillInfo(node, info);
  return kErrorSuccess;
}

// `openCount` is the count the caller last saw. With a node count of 3, passing 2 changes nothing
// because the node was opened again since; passing 3 drops its listings but leaves the id valid.
// Only kCloseCompletely ends the id.
Status Media::Close(uint64_t id, uint64_t openCount) {
  MediaNode* node = FindOpenNode(id);
  if (node == nullptr) return kErrorInvalidParameter;
  // Tested separately because as a signed number the value is -1, which would make every count
  // look newer.
  if (openCount != kCloseCompletely &&
      static_cast<int64_t>(node->openCount) > static_cast<int64_t>(openCount)) {
    return kErrorSuccess;
  }
  // Must come before the id is cleared, since the cursors are found by the id of their node.
  DropCursors(id);
  if (openCount == kCloseCompletely) {
    rb_erase(&openNodes_, &node->idLink);
    node->openCount = 0;
    node->id = 0;
  }
  return kErrorSuccess;
}

// Continues the listing known by the pair of id and cursor, or begins one. The cursor outlives the
// end of the list: further calls report the end again until EndList or Close removes it.
Status Media::List(uint64_t id, uint64_t cursor, SeListResult* receiver) {
  CursorKey key{id, cursor};
  rblink_t* link = rb_find(listCursors_, CompareCursor, &key);
  ListCursor* c = nullptr;
  if (link != nullptr) {
    c = CursorOf(link);
  } else {
    MediaNode* node = FindOpenNode(id);
    if (node == nullptr) return kErrorInvalidParameter;
    c = static_cast<ListCursor*>(MediaAlloc(sizeof(ListCursor)));
    if (c == nullptr) return kErrorOutOfMemory;
    c->node = node;
    c->cursor = cursor;
    rb_insert_after(&listCursors_, rb_lower(listCursors_, CompareCursor, &key), &c->link);
    // A directory that failed part way still lists the children it has; QueryDirectoryFailure
    // tells about the failure.
    ExpandNode(node);
    RunQueuedWork();
    rblink_t* first = rb_next(node->children, nullptr);
    c->current = first != nullptr ? NodeOfSibling(first) : nullptr;
  }
  for (;;) {
    MediaNode* current = c->current;
    if (current == nullptr) {
      receiver->EndOfList();
      return kErrorSuccess;
    }
    NodeEntry entry{};
    entry.type = current->type;
    entry.attributes = current->attributes;
    entry.key = current->key;
    entry.size = current->type == kNodeFile ? current->size : 0;
    entry.creationTime = current->creationTime;
    entry.modificationTime = current->modificationTime;
    uint8_t more = 0;
    // An entry the receiver refuses stays current and is offered again by the next call.
    if (!receiver->AddEntry(&entry, current->name, &more)) return kErrorSuccess;
    // The entry was accepted, so the cursor moves on before `more` is looked at; otherwise the
    // next call would repeat it.
    rblink_t* next = rb_next(c->node->children, &current->siblingLink);
    c->current = next != nullptr ? NodeOfSibling(next) : nullptr;
    if (!more) return kErrorSuccess;
  }
}

Status Media::EndList(uint64_t id, uint64_t cursor) {
  CursorKey key{id, cursor};
  rblink_t* link = rb_find(listCursors_, CompareCursor, &key);
  if (link == nullptr) return kErrorInvalidParameter;
  rb_erase(&listCursors_, link);
  MediaFree(CursorOf(link));
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------------
// Data

Status Media::ReadData(uint64_t id, uint64_t offset, void* buffer, uint32_t length,
                       uint32_t* bytesRead) {
  *bytesRead = 0;
  MediaNode* node = FindOpenNode(id);
  if (node == nullptr) return kErrorInvalidParameter;
  uint64_t start = node->firstBlockOffset;
  uint64_t end = start + node->size;
  uint64_t from = start + offset;
  // Reading at or behind the end succeeds with no bytes, which is how callers see the end of the
  // data.
  if (offset >= node->size || from >= end) return kErrorSuccess;
  // Whatever part is asked for: the bytes after the extents' end would be made up, and the
  // data is not the file's whole data.
  if (node->extentsShort != 0) {
    return Status(kErrorHandleEof, "its data is incomplete: its extents hold fewer than its " +
                                       std::to_string(node->size) + " bytes");
  }
  // Cuts the request at the end of the data: with a size of 5000, a read of 4096 bytes at 4096
  // delivers 904.
  uint64_t to = from + length < end ? from + length : end;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (node->zisofsBlockShift != 0) {
    return ReadZisofs(node, offset, out, static_cast<uint32_t>(to - from), bytesRead);
  }
  return ReadStored(node, from, out, static_cast<uint32_t>(to - from), bytesRead);
}

// `offset` counts from the start of the first extent, not from the file's first byte. `p` is the
// next byte wanted and `u` the place where the current extent begins.
Status Media::ReadStored(const MediaNode* node, uint64_t offset, uint8_t* out, uint32_t length,
                         uint32_t* bytesRead) {
  const uint64_t to = offset + length;
  const uint32_t nodeBlock = BlockSizeOf(node);
  uint64_t p = offset;
  uint64_t u = 0;
  for (const Extent* e = &node->firstExtent; e != nullptr && p < to; e = e->next) {
    uint64_t extentEnd = u + uint64_t{e->blockCount} * nodeBlock;
    // Extents that end before `p` are passed over. With blocks of 2048 and extents of 2 and 3
    // blocks, offset 5000 skips the first (it ends at 4096) and reads the second from its byte
    // 904.
    if (extentEnd > p) {
      uint32_t piece = static_cast<uint32_t>((extentEnd < to ? extentEnd : to) - p);
      // Block 0 is an unrecorded extent in a volume and reads as zeros; in the raw image, which
      // has no volume, it is the real first block.
      if (e->block != 0 || node->volume == nullptr) {
        if (Status s = ReadImage(uint64_t{e->block} * nodeBlock + (p - u), out, piece)) return s;
      } else {
        std::memset(out, 0, piece);
      }
      *bytesRead += piece;
      p += piece;
      out += piece;
    }
    u = extentEnd;
  }
  // Extents that end before the size (damaged volume data) end the data there.
  if (p < to) return kErrorHandleEof;
  return Status::Ok();
}

namespace {

uint32_t Le32At(const uint8_t* p) {
  // Works at any address and byte order. Each byte is widened to unsigned first, so shifting by 24
  // cannot reach a sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

Status DamagedZisofs(const std::string& what) {
  return Status(kErrorInvalidData, "its zisofs data is damaged: " + what);
}

}  // namespace

// The stored data is a header, a table with one pointer more than there are blocks, and the
// compressed blocks. The last block decompressed is kept across calls, so small consecutive reads
// decompress it once. `offset` and `length` refer to the uncompressed data, and the caller has
// already cut them to its size.
Status Media::ReadZisofs(MediaNode* node, uint64_t offset, uint8_t* out, uint32_t length,
                         uint32_t* bytesRead) {
  const uint32_t blockBytes = uint32_t{1} << node->zisofsBlockShift;
  if (zisofsBuffer_ == nullptr) {
    // Room for the largest block and its compressed form.
    zisofsBuffer_.reset(static_cast<uint8_t*>(MediaAlloc(size_t{3} << 17)));
    if (zisofsBuffer_ == nullptr) return kErrorOutOfMemory;
  }
  uint8_t* const plain = zisofsBuffer_.get();
  uint8_t* const packed = plain + (size_t{1} << 17);
  // For 100000 bytes and a shift of 15 this gives 4 blocks. With 4 header words the table starts
  // at byte 16 and its 5 pointers end at 36, the lowest place a block may start.
  const uint64_t blocks = (node->size + blockBytes - 1) >> node->zisofsBlockShift;
  const uint64_t table = uint64_t{node->zisofsHeaderWords} * 4;
  while (length > 0) {
    const uint64_t index = offset >> node->zisofsBlockShift;
    if (zisofsNode_ != node || zisofsBlock_ != index) {
      // The buffer is about to be overwritten, so the kept block is forgotten first; a failure
      // below then cannot leave a half-filled block that matches later.
      zisofsNode_ = nullptr;
      // Two neighbouring pointers bound the block's compressed bytes.
      uint8_t pointers[8];
      uint32_t got = 0;
      const uint64_t at = table + index * 4;
      if (index >= blocks || at + 8 > node->storedSize) {
        return DamagedZisofs("its block table lies past its data");
      }
      if (Status s = ReadStored(node, at, pointers, 8, &got)) return s;
      const uint32_t from = Le32At(pointers), to = Le32At(pointers + 4);
      if (to < from || to > node->storedSize || from < table + (blocks + 1) * 4) {
        return DamagedZisofs("block " + std::to_string(index) + " lies outside its data");
      }
      const uint32_t packedBytes = to - from;
      // A block that compresses to more than it holds plus zlib's overhead is no zlib block.
      if (packedBytes > blockBytes + blockBytes / 2 + 64) {
        return DamagedZisofs("block " + std::to_string(index) + " is too long");
      }
      // The last block may be shorter: of 100000 bytes in blocks of 32768, block 3 holds 1696.
      const uint64_t expected = node->size - (index << node->zisofsBlockShift);
      const uint32_t want = static_cast<uint32_t>(expected < blockBytes ? expected : blockBytes);
      if (packedBytes == 0) {
        // A block of zeros is not stored at all.
        std::memset(plain, 0, want);
      } else {
        got = 0;
        if (Status s = ReadStored(node, from, packed, packedBytes, &got)) return s;
        // Goes in as the room available and comes back as the bytes produced, which must match the
        // expected count exactly.
        uLongf plainBytes = blockBytes;
        const int z = uncompress(plain, &plainBytes, packed, packedBytes);
        if (z != Z_OK || plainBytes != want) {
          return DamagedZisofs("block " + std::to_string(index) + " does not decompress to " +
                               std::to_string(want) + " bytes");
        }
      }
      zisofsNode_ = node;
      zisofsBlock_ = index;
      zisofsBytes_ = want;
    }
    const uint32_t inBlock = static_cast<uint32_t>(offset & (blockBytes - 1));
    // Keeps the subtraction below from wrapping when the offset lies behind the data of a short
    // last block.
    if (inBlock >= zisofsBytes_) return kErrorHandleEof;
    const uint32_t left = zisofsBytes_ - inBlock;
    const uint32_t piece = left < length ? left : length;
    std::memcpy(out, plain + inBlock, piece);
    out += piece;
    offset += piece;
    length -= piece;
    *bytesRead += piece;
  }
  return Status::Ok();
}

Status Media::QueryDirectoryFailure(uint64_t id) {
  const MediaNode* node = FindOpenNode(id);
  // An id that is not open has no failure to report, so this answers Ok where other calls give an
  // invalid parameter.
  if (node == nullptr) return Status::Ok();
  return DirectoryFailure(node);
}

Status Media::QueryLinkTarget(uint64_t id, const char** target) {
  *target = nullptr;
  MediaNode* node = FindOpenNode(id);
  if (node == nullptr) return kErrorInvalidParameter;
  if (node->type != kNodeLink || node->linkTarget == nullptr) return kErrorInvalidFunction;
  *target = node->linkTarget;
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// The rest of the interface

Status Media::QueryDataPlace(uint64_t id, DataPlace* place) {
  *place = DataPlace{};
  MediaNode* node = FindOpenNode(id);
  if (node == nullptr) return kErrorInvalidParameter;
  const uint64_t imageEnd = reader->Size();
  const uint32_t nodeBlock = BlockSizeOf(node);
  // Walks the bytes a full read would take, as ReadData does (the stored bytes of a compressed
  // file).
  uint64_t left = node->zisofsBlockShift != 0 ? node->storedSize : node->size;
  uint64_t skip = node->firstBlockOffset;
  for (const Extent* e = &node->firstExtent; e != nullptr && left != 0; e = e->next) {
    const uint64_t extentBytes = uint64_t{e->blockCount} * nodeBlock;
    // Extents that lie wholly before the data only use up the offset.
    if (extentBytes <= skip) {
      skip -= extentBytes;
      continue;
    }
    const uint64_t take = extentBytes - skip < left ? extentBytes - skip : left;
    const bool recorded = e->block != 0 || node->volume == nullptr;
    if (recorded) {
      const uint64_t from = uint64_t{e->block} * nodeBlock + skip;
      // The place is stored plus one so that 0 can mean none: block 20 of 2048 bytes gives 40961.
      // The first recorded extent decides.
      if (place->start == 0) place->start = from + 1;
      if (from + take > imageEnd) place->outsideImage = true;
    }
    left -= take;
    skip = 0;
  }
  if (left != 0 || node->outsidePartition != 0 || node->extentsShort != 0) {
    place->outsideImage = true;
  }
  // An empty file never enters the loop above, but a recorded first extent still gives it a place.
  if (place->start == 0 && node->firstExtent.blockCount != 0 &&
      (node->firstExtent.block != 0 || node->volume == nullptr)) {
    place->start = uint64_t{node->firstExtent.block} * nodeBlock + node->firstBlockOffset + 1;
  }
  return kErrorSuccess;
}

// A node's extents count in blocks of its own volume, which may differ from the media's 2048, so
// every conversion to bytes has to ask here.
uint32_t Media::BlockSizeOf(const MediaNode* node) const {
  return node->volume != nullptr ? node->volume->blockBytes : blockSize;
}

Status Media::ReadImage(uint64_t offset, void* buffer, uint32_t length) {
  return NoteTruncation(reader->Read(offset, buffer, length));
}

Status Media::NoteTruncation(Status failure) const {
  // The reader knows only its own end; the volumes tell how long the image should be.
  if (failure.code() != kErrorHandleEof || reader->Size() >= declaredBytes) return failure;
  return Status(kErrorHandleEof, "the image is truncated: " + std::to_string(reader->Size()) +
                                     " of " + std::to_string(declaredBytes) + " bytes");
}

Status Media::QueryImageExtent(uint64_t* held, uint64_t* declared) {
  *held = reader->Size();
  *declared = declaredBytes;
  return kErrorSuccess;
}

Status Media::GetImageSize(uint64_t* bytes) {
  *bytes = imageBytes;
  return kErrorSuccess;
}

Status Media::CloseImageFiles() {
  reader->CloseFiles();
  return kErrorSuccess;
}

Status Media::QueryVolumeInfo(uint64_t id, uint64_t* creationTime, char16_t** label) {
  MediaNode* node = nullptr;
  if (Status s = NodeOfCall(id, &node)) return s;
  // Succeeds without touching the outputs, so the caller has to set them beforehand.
  // QueryVolumeKind refuses such a node instead.
  if (node->volume == nullptr) return Status::Ok();
  return node->volume->GetVolumeInfo(creationTime, label);
}

Status Media::QueryVolumeKind(uint64_t id, VolumeKind* kind) {
  MediaNode* node = nullptr;
  if (Status s = NodeOfCall(id, &node)) return s;
  if (node->volume == nullptr) return kErrorInvalidParameter;
  *kind = VolumeKind{};
  // Called on a cleared structure, so fields the volume does not set keep their defaults.
  node->volume->DescribeVolume(kind);
  return kErrorSuccess;
}

}  // namespace IsoFs
