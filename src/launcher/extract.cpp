#include "launcher/extract.h"

#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/owned.h"
#include "base/path.h"
#include "base/text_codec.h"
#include "base/text_util.h"

namespace Extract {

namespace {

using IsoFs::NodeEntry;
using IsoFs::NodeInfo;
using IsoFs::PathComponent;

constexpr uint64_t kCloseCompletely = ~uint64_t{0};
const char kMediaFolderName[] = ".$media";

// ---- Names -------------------------------------------------------------------------------------

bool IsNameDigit(char16_t c) {
  // Windows takes the superscript digits one to three for device numbers too.
  return (c >= u'1' && c <= u'9') || c == u'\u00B9' || c == u'\u00B2' || c == u'\u00B3';
}

// The stem (the name up to its first dot, trailing spaces dropped) is a device name.
bool IsDeviceName(const char16_t* name, size_t length) {
  size_t stem = 0;
  while (stem < length && name[stem] != u'.') ++stem;
  while (stem > 0 && name[stem - 1] == u' ') --stem;
  static const char16_t* const kPlain[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  if (stem == 3) {
    for (const char16_t* device : kPlain) {
      if (wtext_cmp_ascii_i_n(name, 3, device, 3) == 0) return true;
    }
    return false;
  }
  if (stem == 4 && IsNameDigit(name[3])) {
    return wtext_cmp_ascii_i_n(name, 3, u"COM", 3) == 0 ||
           wtext_cmp_ascii_i_n(name, 3, u"LPT", 3) == 0;
  }
  return false;
}

// ---- The walk ----------------------------------------------------------------------------------

size_t Depth(const ExtractionContext* ctx, const File* item) {
  return static_cast<size_t>(item->component - ctx->components);
}

// Tells the observer where the first error happened. Errors travel up through every level, so
// the deepest level, where the error arose, reports first.
uint32_t Note(ExtractionContext* ctx, size_t count, uint32_t error) {
  if (error != kErrorSuccess && !ctx->failed) {
    ctx->failed = true;
    if (ctx->observer != nullptr) ctx->observer->Failed(ctx->components, count, error);
  }
  return error;
}

void ClearComponent(PathComponent* component) {
  component->wideName = nullptr;
  component->wideLength = 0;
  component->name = nullptr;
  component->length = 0;
}

uint32_t OpenChild(ExtractionContext* ctx, File* item) {
  ++ctx->counter;
  NodeInfo info{};
  char16_t* name = nullptr;
  const uint32_t error =
      ctx->media->OpenPath(ctx->components, Depth(ctx, item), ctx->counter, &info, &name);
  ctx->media->FreeName(name);
  if (error == kErrorSuccess) {
    item->id = info.id;
    item->entry = info.entry;
  }
  return error;
}

// Copies the node's data into the open target file in pieces, then sets its times.
uint32_t WriteData(ExtractionContext* ctx, File* item, FileHandle handle, uint8_t* buffer) {
  uint32_t error = kErrorSuccess;
  const uint64_t size = item->entry.size;
  for (uint64_t position = 0; position < size && error == kErrorSuccess;) {
    const uint64_t left = size - position;
    const uint32_t n = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    uint32_t got = 0;
    error = ctx->media->ReadData(item->id, position, buffer, n, &got);
    if (error != kErrorSuccess) return error;
    // Whatever the media could not deliver is written as zeros: the file always gets the
    // entry's size.
    if (got < n) memset(buffer + got, 0, n - got);
    size_t written = 0;
    error = WriteFileBytes(handle, buffer, n, &written);
    // A short write without error is a full disk; the file would be silently cut short.
    if (error == kErrorSuccess && written != n) error = kErrorDiskFull;
    if (error == kErrorSuccess && ctx->observer != nullptr) ctx->observer->Written(n);
    position += n;
  }
  if (error != kErrorSuccess) return error;
  // Each call also stops the file system from moving its time later through this handle, so
  // the close on the worker keeps both.
  if (item->entry.creationTime != 0) SetFileCreationTime(handle, item->entry.creationTime);
  if (item->entry.modificationTime != 0) SetFileWriteTime(handle, item->entry.modificationTime);
  return kErrorSuccess;
}

uint32_t ExtractFile(ExtractionContext* ctx, const char16_t* path, File* item) {
  uint32_t error = kErrorOutOfMemory;
  HeapPtr<uint8_t> buffer(static_cast<uint8_t*>(malloc(kPieceSize)));
  if (buffer != nullptr) {
    FileHandle handle = kInvalidFile;
    error = OpenFileByPath(path, kOpenExtract, &handle);
    if (error == kErrorSuccess) error = WriteData(ctx, item, handle, buffer.get());
    // Queued even when it could not be created: the read-back then tries the path like any other.
    EnqueueFinish(&ctx->finishQueue, path, handle);
  }
  ctx->media->Close(item->id, kCloseCompletely);
  return error;
}

uint32_t ExtractDirectory(ExtractionContext* ctx, const char16_t* path, File* directory) {
  const size_t depth = Depth(ctx, directory);
  uint32_t error = Note(ctx, depth, CreateDirectoryPath(path));
  if (error == kErrorSuccess && depth < kMaxDepth) {
    directory->cursor = ++ctx->counter;
    while (error == kErrorSuccess) {
      PathComponent* component = directory->component;
      ClearComponent(component);
      File child(component);
      error = ctx->media->List(directory->id, directory->cursor, &child);
      if (error == kErrorSuccess) error = child.error;
      if (error != kErrorSuccess) {
        Note(ctx, depth, error);
        break;
      }
      if (component->wideName == nullptr) {
        error = kErrorNoMoreFiles;
        break;
      }
      // The name becomes part of a path only once it is known to stay inside the folder. At the
      // top level a name that reads as the hidden folder would open that folder instead.
      if (!IsSafeEntryName(component->wideName, component->wideLength) ||
          (depth == 0 && text_cmp_ascii_i_n(component->name, component->length, kMediaFolderName,
                                            kUntilNul) == 0)) {
        error = Note(ctx, depth + 1, kErrorInvalidName);
        break;
      }
      const char16_t* childPath = JoinPath(&child.pool, path, component->wideName);
      if (childPath == nullptr) {
        error = Note(ctx, depth + 1, kErrorOutOfMemory);
        break;
      }
      child.component = component + 1;
      error = Note(ctx, depth + 1, OpenChild(ctx, &child));
      if (error == kErrorSuccess) {
        if (child.entry.type == IsoFs::kNodeFile) {
          error = Note(ctx, depth + 1, ExtractFile(ctx, childPath, &child));
        } else if (child.entry.type == IsoFs::kNodeDirectory) {
          error = ExtractDirectory(ctx, childPath, &child);
        } else {
          // Passed over; its id is not needed any more.
          ctx->media->Close(child.id, kCloseCompletely);
        }
      }
    }
    ClearComponent(directory->component);
    if (error == kErrorNoMoreFiles) error = kErrorSuccess;
  }
  ctx->media->Close(directory->id, kCloseCompletely);
  return error;
}

}  // namespace

// ---- File --------------------------------------------------------------------------------------

bool File::AddEntry(const NodeEntry* newEntry, const char* name, uint8_t* more) {
  *more = 0;
  if (component->wideName != nullptr) return false;
  const size_t length = text_len(name);
  char16_t* wide = utf8_to_utf16_alloc(&pool, name, length);
  char* narrow = text_dup_alloc(&pool, name, length);
  if (wide == nullptr || narrow == nullptr) {
    error = kErrorOutOfMemory;
    return false;
  }
  component->wideName = wide;
  component->wideLength = static_cast<uint32_t>(wtext_len(wide));
  component->name = narrow;
  component->length = static_cast<uint32_t>(length);
  entry = *newEntry;
  return true;
}

// ---- Names -------------------------------------------------------------------------------------

bool IsSafeEntryName(const char16_t* name, size_t length) {
  if (name == nullptr || length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const char16_t c = name[i];
    if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/' || c == u':') return false;
  }
  // Also refuses "." and "..": Windows drops trailing dots and spaces, so "x." and "x " would
  // land on "x".
  const char16_t last = name[length - 1];
  if (last == u'.' || last == u' ') return false;
  return !IsDeviceName(name, length);
}

// ---- The finish queue --------------------------------------------------------------------------

void EnqueueFinish(FinishQueue* queue, const char16_t* path, FileHandle handle) {
  HeapPtr<FinishWork> owned(static_cast<FinishWork*>(malloc(sizeof(FinishWork))));
  char16_t* copy = owned != nullptr ? wtext_dup_heap(path) : nullptr;
  if (copy == nullptr) {
    CloseFileHandle(handle);
    return;
  }
  // From here the queue owns the item; the worker that takes it releases it.
  FinishWork* work = owned.release();
  work->next = nullptr;
  work->path = copy;
  work->handle = handle;
  bool start = false;
  zrsync_lock(&queue->lock);
  if (queue->tail != nullptr) {
    queue->tail->next = work;
  } else {
    queue->head = work;
  }
  queue->tail = work;
  if (queue->active < kMaxActive) {
    ++queue->active;
    start = true;
  }
  zrsync_unlock(&queue->lock);
  if (start && !zr_worker_run(FinishWorker, queue)) {
    // The item stays queued for the next worker or for the drain.
    zrsync_lock(&queue->lock);
    --queue->active;
    zrsync_unlock(&queue->lock);
  }
}

void FinishWorker(void* arg) {
  auto* queue = static_cast<FinishQueue*>(arg);
  for (;;) {
    zrsync_lock(&queue->lock);
    HeapPtr<FinishWork> work(queue->head);
    if (work == nullptr) {
      const int32_t active = --queue->active;
      zrsync_unlock(&queue->lock);
      // The queue may be gone as soon as `done` is set: nothing of it is touched afterwards.
      if (active == 0) queue->done.set();
      return;
    }
    queue->head = work->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    zrsync_unlock(&queue->lock);

    HeapPtr<char16_t> path(work->path);
    CloseFileHandle(work->handle);
    FileHandle handle = kInvalidFile;
    if (OpenFileByPath(path.get(), kOpenReadBack, &handle) == kErrorSuccess) {
      uint8_t bytes[kReadBackSize];
      ReadFileBytes(handle, bytes, sizeof bytes, nullptr);
      CloseFileHandle(handle);
    }
  }
}

void DrainFinishQueue(FinishQueue* queue) {
  FinishWorker(queue);
  zrsync_wait_pin(&queue->done, nullptr, kZrsyncInfinite);
}

}  // namespace Extract

uint32_t ExtractMedia(const char16_t* folder, IsoFs::SeVolume* media,
                      Extract::ExtractionObserver* observer) {
  Extract::ExtractionContext ctx{};
  ctx.media = media;
  ctx.observer = observer;
  uint32_t error;
  {
    Extract::File root(&ctx.components[0]);
    error = Extract::Note(&ctx, 0, Extract::OpenChild(&ctx, &root));
    if (error == kErrorSuccess) error = Extract::ExtractDirectory(&ctx, folder, &root);
  }
  Extract::DrainFinishQueue(&ctx.finishQueue);
  return error;
}
