#include "launcher/extract.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/error_detail.h"
#include "base/owned.h"
#include "base/path.h"
#include "base/text_codec.h"
#include "base/text_util.h"

namespace Extract {

FreeSpaceQuery g_free_space = QueryFreeSpace;

namespace {

using IsoFs::DataPlace;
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

// The names of the first `count` components joined with "/", from `pool`; null without memory.
char* JoinedPath(malloc_i* pool, const PathComponent* components, size_t count) {
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += components[i].length + 1;
  char* path = static_cast<char*>(pool->alloc(static_cast<uint32_t>(length + 1)));
  if (path == nullptr) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) path[at++] = '/';
    memcpy(path + at, components[i].name, components[i].length);
    at += components[i].length;
  }
  path[at] = 0;
  return path;
}

// ---- The plan ----------------------------------------------------------------------------------

// One listed entry of the directory being planned.
struct PlanEntry {
  const char* name;
  uint32_t length;
  NodeEntry entry;
};

// Takes a whole listing in one call, names copied into `pool`.
class PlanListing final : public IsoFs::SeListResult {
 public:
  explicit PlanListing(zr_mp_c* pool) : pool_(pool) {}
  PlanListing(const PlanListing&) = delete;
  PlanListing& operator=(const PlanListing&) = delete;
  ~PlanListing() { free(entries); }

  bool AddEntry(const NodeEntry* entry, const char* name, uint8_t* more) override {
    *more = 1;
    if (count == capacity) {
      const size_t grown = capacity == 0 ? 16 : capacity * 2;
      void* bigger = realloc(entries, grown * sizeof(PlanEntry));
      if (bigger == nullptr) return Refuse(more);
      entries = static_cast<PlanEntry*>(bigger);
      capacity = grown;
    }
    const size_t length = text_len(name);
    char* copy = text_dup_alloc(pool_, name, length);
    if (copy == nullptr) return Refuse(more);
    entries[count++] = {copy, static_cast<uint32_t>(length), *entry};
    return true;
  }
  void EndOfList() override { ended = true; }

  PlanEntry* entries = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  bool ended = false;
  bool outOfMemory = false;

 private:
  bool Refuse(uint8_t* more) {
    *more = 0;
    outOfMemory = true;
    return false;
  }
  zr_mp_c* pool_;
};

struct PlanWalk {
  IsoFs::SeVolume* media;
  ExtractionPlan* plan;
  PathComponent components[kMaxDepth + 1];
  uint64_t counter;
  uint64_t* seen;  // data starts of the directories reached so far, ascending
  size_t seenCount;
  size_t seenCapacity;
  bool outOfMemory;
};

uint32_t ErrorOfKind(ProblemKind kind, uint32_t mediaError) {
  switch (kind) {
    case kProblemUnsafeName: return kErrorInvalidName;
    case kProblemSameName: return kErrorAlreadyExists;
    case kProblemTooDeep: return kErrorFilenameExcedRange;
    case kProblemReachedTwice: return kErrorReachedTwice;
    case kProblemOutsideImage: return kErrorOutsideImage;
    case kProblemTruncated: return kErrorHandleEof;
    case kProblemMedia: break;
  }
  return mediaError;
}

// Lists a problem at the entry named by the first `count` components.
PlanProblem* AddProblem(PlanWalk* walk, size_t count, ProblemKind kind, uint32_t mediaError = 0) {
  ExtractionPlan* plan = walk->plan;
  auto* problem = static_cast<PlanProblem*>(plan->pool.alloc(sizeof(PlanProblem)));
  const char* path = JoinedPath(&plan->pool, walk->components, count);
  if (problem == nullptr || path == nullptr) {
    walk->outOfMemory = true;
    return nullptr;
  }
  *problem = PlanProblem{};
  problem->next = nullptr;
  problem->path = path;
  problem->detail = "";
  if (kind == kProblemMedia) {
    const std::string detail = TakeErrorDetail();
    const char* copy = text_dup_alloc(&plan->pool, detail.c_str(), detail.size());
    if (copy != nullptr) problem->detail = copy;
  }
  problem->error = ErrorOfKind(kind, mediaError);
  problem->kind = kind;
  *plan->tail = problem;
  plan->tail = &problem->next;
  ++plan->problemCount;
  return problem;
}

// Remembers a directory's data start; false when it was reached before.
bool FirstVisit(PlanWalk* walk, uint64_t start) {
  if (start == 0) return true;  // no data, so nothing below it either
  // Kept sorted: a binary search finds the place.
  size_t low = 0, high = walk->seenCount;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (walk->seen[mid] < start) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < walk->seenCount && walk->seen[low] == start) return false;
  if (walk->seenCount == walk->seenCapacity) {
    const size_t grown = walk->seenCapacity == 0 ? 64 : walk->seenCapacity * 2;
    void* bigger = realloc(walk->seen, grown * sizeof(uint64_t));
    if (bigger == nullptr) {
      walk->outOfMemory = true;
      return true;
    }
    walk->seen = static_cast<uint64_t*>(bigger);
    walk->seenCapacity = grown;
  }
  memmove(walk->seen + low + 1, walk->seen + low, (walk->seenCount - low) * sizeof(uint64_t));
  walk->seen[low] = start;
  ++walk->seenCount;
  return true;
}

int CompareFolded(const void* a, const void* b) {
  const PlanEntry* x = *static_cast<const PlanEntry* const*>(a);
  const PlanEntry* y = *static_cast<const PlanEntry* const*>(b);
  const int c = text_cmp_fold_n(x->name, x->length, y->name, y->length);
  if (c != 0) return c;
  // Equal names keep their listing order, so the later one is the one reported.
  return x < y ? -1 : x > y ? 1 : 0;
}

// Marks (in `refused`) every entry whose name equals an earlier one without regard to case.
void FindSameNames(PlanWalk* walk, const PlanListing& listing, size_t depth, bool* refused) {
  if (listing.count < 2) return;
  HeapPtr<const PlanEntry*> order(
      static_cast<const PlanEntry**>(malloc(listing.count * sizeof(const PlanEntry*))));
  if (order == nullptr) {
    walk->outOfMemory = true;
    return;
  }
  for (size_t i = 0; i < listing.count; ++i) order.get()[i] = &listing.entries[i];
  qsort(order.get(), listing.count, sizeof(const PlanEntry*), CompareFolded);
  for (size_t i = 1; i < listing.count; ++i) {
    const PlanEntry* before = order.get()[i - 1];
    const PlanEntry* entry = order.get()[i];
    if (text_cmp_fold_n(before->name, before->length, entry->name, entry->length) != 0) continue;
    const size_t index = static_cast<size_t>(entry - listing.entries);
    if (refused[index]) continue;
    refused[index] = true;
    walk->components[depth] = {nullptr, 0, entry->name, entry->length};
    AddProblem(walk, depth + 1, kProblemSameName);
  }
}

bool NameIsSafe(const PlanEntry& entry, size_t depth) {
  zr_mp_c scratch;
  const char16_t* wide = utf8_to_utf16_alloc(&scratch, entry.name, entry.length);
  if (wide == nullptr) return false;
  if (!IsSafeEntryName(wide, wtext_len(wide))) return false;
  return depth != 0 ||
         text_cmp_ascii_i_n(entry.name, entry.length, kMediaFolderName, kUntilNul) != 0;
}

// Where the open node `id` keeps its data; a media that cannot tell counts as sound.
DataPlace PlaceOf(PlanWalk* walk, uint64_t id) {
  DataPlace place{};
  if (walk->media->QueryDataPlace(id, &place) != kErrorSuccess) place = DataPlace{};
  return place;
}

// Plans the open directory `id` at `depth` (its name in components[depth - 1]).
void PlanDirectory(PlanWalk* walk, uint64_t id, size_t depth) {
  ++walk->plan->directoryCount;
  zr_mp_c names;
  PlanListing listing(&names);
  const uint64_t cursor = ++walk->counter;
  uint32_t error = kErrorSuccess;
  while (error == kErrorSuccess && !listing.ended && !listing.outOfMemory) {
    const size_t before = listing.count;
    error = walk->media->List(id, cursor, &listing);
    // A listing that neither ends nor moves would never end.
    if (error == kErrorSuccess && !listing.ended && listing.count == before)
      error = kErrorGenFailure;
  }
  walk->media->EndList(id, cursor);
  if (listing.outOfMemory) {
    walk->outOfMemory = true;
    return;
  }
  if (error != kErrorSuccess) {
    AddProblem(walk, depth, kProblemMedia, error);
    return;
  }
  if (listing.count == 0) return;
  if (depth >= kMaxDepth) {
    walk->components[depth] = {nullptr, 0, listing.entries[0].name, listing.entries[0].length};
    AddProblem(walk, depth + 1, kProblemTooDeep);
    return;
  }
  HeapPtr<bool> refused(static_cast<bool*>(calloc(listing.count, sizeof(bool))));
  if (refused == nullptr) {
    walk->outOfMemory = true;
    return;
  }
  for (size_t i = 0; i < listing.count; ++i) {
    const PlanEntry& entry = listing.entries[i];
    walk->components[depth] = {nullptr, 0, entry.name, entry.length};
    if (!NameIsSafe(entry, depth)) {
      refused.get()[i] = true;
      AddProblem(walk, depth + 1, kProblemUnsafeName);
    }
  }
  FindSameNames(walk, listing, depth, refused.get());
  for (size_t i = 0; i < listing.count && !walk->outOfMemory; ++i) {
    if (refused.get()[i]) continue;
    const PlanEntry& entry = listing.entries[i];
    if (entry.entry.type != IsoFs::kNodeFile && entry.entry.type != IsoFs::kNodeDirectory) continue;
    walk->components[depth] = {nullptr, 0, entry.name, entry.length};
    NodeInfo info{};
    error = walk->media->OpenPath(walk->components, depth + 1, ++walk->counter, &info, nullptr);
    if (error != kErrorSuccess) {
      AddProblem(walk, depth + 1, kProblemMedia, error);
      continue;
    }
    const DataPlace place = PlaceOf(walk, info.id);
    if (place.outsideImage) {
      AddProblem(walk, depth + 1, kProblemOutsideImage);
    } else if (info.entry.type == IsoFs::kNodeFile) {
      ++walk->plan->fileCount;
      walk->plan->totalBytes += info.entry.size;
    } else if (info.entry.type == IsoFs::kNodeDirectory) {
      if (!FirstVisit(walk, place.start)) {
        AddProblem(walk, depth + 1, kProblemReachedTwice);
      } else {
        PlanDirectory(walk, info.id, depth + 1);
      }
    }
    walk->media->Close(info.id, kCloseCompletely);
    walk->components[depth] = {nullptr, 0, entry.name, entry.length};
  }
}

// ---- The walk ----------------------------------------------------------------------------------

size_t Depth(const ExtractionContext* ctx, const File* item) {
  return static_cast<size_t>(item->component - ctx->components);
}

// Tells the observer where the first error happened. Errors travel up through every level, so
// the deepest level, where the error arose, reports first.
// With kExtractKeepGoing every error is told, each once, where it arose.
uint32_t Note(ExtractionContext* ctx, size_t count, uint32_t error) {
  if (error != kErrorSuccess && (!ctx->failed || (ctx->flags & kExtractKeepGoing) != 0)) {
    if (!ctx->failed) ctx->firstError = error;
    ctx->failed = true;
    if (ctx->observer != nullptr) {
      zr_mp_c scratch;
      const char* path = JoinedPath(&scratch, ctx->components, count);
      ctx->observer->Failed(path != nullptr ? path : "", error);
    }
  }
  return error;
}

// Tells the observer that the entry named by the first `count` components is written.
void Done(ExtractionContext* ctx, size_t count, const NodeEntry& entry) {
  if (ctx->observer == nullptr) return;
  zr_mp_c scratch;
  const char* path = JoinedPath(&scratch, ctx->components, count);
  if (path != nullptr) ctx->observer->Extracted(path, entry);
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
    // Only the media's own failures come with words; the folder's come with the system's.
    ClearErrorDetail();
    error = ctx->media->ReadData(item->id, position, buffer, n, &got);
    if (error != kErrorSuccess) return error;
    ClearErrorDetail();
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

// Reads a small file's data into `data` (span `span` of the ring) and hands it with the created
// file to the finish workers, which write it while the walk goes on. Owns `handle` and the span:
// on failure the file is closed and deleted.
uint32_t HandOver(ExtractionContext* ctx, File* item, const char16_t* path, FileHandle handle,
                  uint8_t* data, uint32_t span) {
  FinishQueue* queue = &ctx->finishQueue;
  const uint64_t size = item->entry.size;
  uint32_t error = kErrorSuccess;
  for (uint64_t position = 0; position < size && error == kErrorSuccess;) {
    const uint64_t left = size - position;
    const uint32_t n = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    uint32_t got = 0;
    error = ctx->media->ReadData(item->id, position, data + position, n, &got);
    if (error != kErrorSuccess) break;
    if (got < n) memset(data + position + got, 0, n - got);
    if (ctx->observer != nullptr) ctx->observer->Written(n);
    position += n;
  }
  if (error == kErrorSuccess) {
    zr_mp_c scratch;
    const char* entryPath = JoinedPath(&scratch, ctx->components, Depth(ctx, item));
    return EnqueueWrite(queue, path, handle, data, span, size, item->entry.creationTime,
                        item->entry.modificationTime, entryPath != nullptr ? entryPath : "");
  }
  ReleaseWriteBuffer(queue, span);
  CloseFileHandle(handle);
  DeleteFileByPath(path);
  return error;
}

// The first failed write behind the walk, reported like an error of the walk when it is the
// first error; 0 while there is none.
uint32_t WriteBehindError(ExtractionContext* ctx) {
  FinishQueue* queue = &ctx->finishQueue;
  zrsync_lock(&queue->lock);
  const uint32_t error = queue->error;
  zrsync_unlock(&queue->lock);
  if (error == kErrorSuccess) return error;
  // The worker is done with the report once the error is set.
  SetErrorDetail(queue->errorDetail);
  if (!ctx->failed) {
    ctx->failed = true;
    if (ctx->observer != nullptr) {
      ctx->observer->Failed(queue->errorPath != nullptr ? queue->errorPath : "", error);
    }
  }
  return error;
}

// Makes way for a new file when the caller asked to replace files: only a regular file goes.
void ClearPlaceOfFile(ExtractionContext* ctx, const char16_t* path) {
  if ((ctx->flags & kExtractReplaceFiles) == 0) return;
  file_info_t info{};
  if (QueryFileInfo(path, false, &info) != kErrorSuccess) return;
  if (!info.is_link && !info.is_directory && (info.attributes & kFileAttributeReparsePoint) == 0) {
    DeleteFileByPath(path);
  }
}

uint32_t ExtractFile(ExtractionContext* ctx, const char16_t* path, File* item) {
  uint32_t error = kErrorOutOfMemory;
  // One buffer serves every file of the extraction.
  if (ctx->piece == nullptr) ctx->piece.reset(static_cast<uint8_t*>(malloc(kPieceSize)));
  if (ctx->piece != nullptr) {
    ClearPlaceOfFile(ctx, path);
    ClearErrorDetail();
    FileHandle handle = kInvalidFile;
    // Always a new file: whatever is in its place, a link above all, is left alone.
    error = OpenFileByPath(path, kOpenExtractNew, &handle);
    const uint64_t size = item->entry.size;
    uint32_t span = 0;
    // Without the ring the walk writes the file itself; so it does when every failure is to be
    // told where it arose and the walk goes on past it.
    const bool behind = (ctx->flags & kExtractKeepGoing) == 0;
    uint8_t* data = behind && error == kErrorSuccess && size != 0 && size <= kWriteBehindLimit
                        ? TakeWriteBuffer(&ctx->finishQueue, size, &span)
                        : nullptr;
    if (data != nullptr) {
      error = HandOver(ctx, item, path, handle, data, span);
    } else {
      if (error == kErrorSuccess) error = WriteData(ctx, item, handle, ctx->piece.get());
      if (error == kErrorSuccess) {
        EnqueueFinish(&ctx->finishQueue, path, handle);
      } else if (handle != kInvalidFile) {
        // A file cut short must not pass for a whole one.
        CloseFileHandle(handle);
        DeleteFileByPath(path);
      }
    }
  }
  ctx->media->Close(item->id, kCloseCompletely);
  return error;
}

// Makes the folder of a directory below the main root, or accepts a real directory in its place
// (never a link, which would lead the writing elsewhere).
uint32_t MakeFolder(const char16_t* path, bool top) {
  uint32_t error = CreateDirectoryPath(path);
  if (error != kErrorSuccess || top) return error;
  file_info_t info{};
  error = QueryFileInfo(path, false, &info);
  if (error != kErrorSuccess) return error;
  if (info.is_link || !info.is_directory || (info.attributes & kFileAttributeReparsePoint) != 0) {
    return kErrorFileExists;
  }
  return kErrorSuccess;
}

uint32_t ExtractDirectory(ExtractionContext* ctx, const char16_t* path, File* directory) {
  const size_t depth = Depth(ctx, directory);
  ClearErrorDetail();
  uint32_t error = Note(ctx, depth, MakeFolder(path, depth == 0));
  if (error == kErrorSuccess && depth != 0) Done(ctx, depth, directory->entry);
  const bool keepGoing = (ctx->flags & kExtractKeepGoing) != 0;
  if (error == kErrorSuccess && depth < kMaxDepth) {
    directory->cursor = ++ctx->counter;
    while (error == kErrorSuccess) {
      error = WriteBehindError(ctx);
      if (error != kErrorSuccess) break;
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
      // The plan refused such names already; checked again because a path is made of it.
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
          if (error == kErrorSuccess) Done(ctx, depth + 1, child.entry);
        } else if (child.entry.type == IsoFs::kNodeDirectory) {
          error = ExtractDirectory(ctx, childPath, &child);
        } else {
          // Passed over; its id is not needed any more.
          ctx->media->Close(child.id, kCloseCompletely);
        }
      }
      // The entry's error was told where it arose; its siblings are still worth writing.
      if (keepGoing) error = kErrorSuccess;
    }
    ClearComponent(directory->component);
    if (error == kErrorNoMoreFiles) error = kErrorSuccess;
    // Last, since making its entries changed the folder's write time. Errors are ignored, as
    // for files.
    if (error == kErrorSuccess) {
      SetPathTimes(path, directory->entry.creationTime, directory->entry.modificationTime);
    }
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

namespace {

// Wakes a worker once enough waits that the wake-up pays: a batch of files, or a file with a
// piece or more of data to write. Under the lock, after an append; true: start one.
bool WantWorkerLocked(FinishQueue* queue) {
  const bool enough = queue->queued >= kFinishBatch || queue->spanCount >= kFinishBatch ||
                      queue->tail->size >= kPieceSize;
  if (!enough || queue->active >= kMaxActive) return false;
  ++queue->active;
  return true;
}

void StartWorker(FinishQueue* queue) {
  if (!zr_worker_run(FinishWorker, queue)) {
    // The items stay queued for the next worker or for the drain.
    zrsync_lock(&queue->lock);
    --queue->active;
    zrsync_unlock(&queue->lock);
  }
}

// Appends an item and starts a worker when one is due.
void Append(FinishQueue* queue, FinishWork* work) {
  zrsync_lock(&queue->lock);
  if (queue->tail != nullptr) {
    queue->tail->next = work;
  } else {
    queue->head = work;
  }
  queue->tail = work;
  ++queue->queued;
  const bool start = WantWorkerLocked(queue);
  zrsync_unlock(&queue->lock);
  if (start) StartWorker(queue);
}

// The first item, taken off the list; null when there is none. Under the lock.
FinishWork* TakeLocked(FinishQueue* queue) {
  FinishWork* work = queue->head;
  if (work == nullptr) return nullptr;
  queue->head = work->next;
  if (queue->head == nullptr) queue->tail = nullptr;
  --queue->queued;
  return work;
}

// Writes an item's data in pieces, then its times.
uint32_t WriteBehind(const FinishWork* work) {
  for (uint64_t position = 0; position < work->size;) {
    const uint64_t left = work->size - position;
    const uint32_t n = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    size_t written = 0;
    uint32_t error = WriteFileBytes(work->handle, work->data + position, n, &written);
    // A short write without error is a full disk; the file would be silently cut short.
    if (error == kErrorSuccess && written != n) error = kErrorDiskFull;
    if (error != kErrorSuccess) return error;
    position += n;
  }
  if (work->creationTime != 0) SetFileCreationTime(work->handle, work->creationTime);
  if (work->modificationTime != 0) SetFileWriteTime(work->handle, work->modificationTime);
  return kErrorSuccess;
}

// Writes (when it carries data), closes and reads back one item, and releases it.
void FinishItem(FinishQueue* queue, FinishWork* taken) {
  HeapPtr<FinishWork> work(taken);
  HeapPtr<char16_t> path(work->path);
  HeapPtr<char> entryPath(work->entryPath);
  bool readBack = true;
  if (work->data != nullptr) {
    const uint32_t error = WriteBehind(work.get());
    ReleaseWriteBuffer(queue, work->span);
    if (error != kErrorSuccess) {
      std::string detail = TakeErrorDetail();
      // A file cut short must not pass for a whole one.
      CloseFileHandle(work->handle);
      work->handle = kInvalidFile;
      DeleteFileByPath(path.get());
      readBack = false;
      zrsync_lock(&queue->lock);
      if (queue->error == kErrorSuccess) {
        queue->errorDetail = std::move(detail);
        queue->errorPath = entryPath.release();
        queue->error = error;
      }
      zrsync_unlock(&queue->lock);
    }
  }
  CloseFileHandle(work->handle);
  FileHandle handle = kInvalidFile;
  if (readBack && OpenFileByPath(path.get(), kOpenReadBack, &handle) == kErrorSuccess) {
    uint8_t bytes[kReadBackSize];
    ReadFileBytes(handle, bytes, sizeof bytes, nullptr);
    CloseFileHandle(handle);
  }
}

}  // namespace

FinishQueue::~FinishQueue() {
  free(ring);
  free(errorPath);
}

uint8_t* TakeWriteBuffer(FinishQueue* queue, uint64_t size, uint32_t* span) {
  if (queue->ring == nullptr) {
    queue->ring = static_cast<uint8_t*>(malloc(kWriteBehindBuffer));
    if (queue->ring == nullptr) return nullptr;
  }
  const uint32_t need =
      static_cast<uint32_t>((size + kWriteBehindUnit - 1) / kWriteBehindUnit * kWriteBehindUnit);
  for (;;) {
    zrsync_lock(&queue->lock);
    // The free room runs from the head to the oldest live span, around the end of the ring.
    uint32_t start = UINT32_MAX;
    if (queue->spanCount == 0) {
      start = 0;
    } else if (queue->spanCount < kWriteBehindSpans) {
      const uint32_t oldest = queue->spans[queue->oldestSpan].start;
      if (queue->ringHead > oldest) {
        if (kWriteBehindBuffer - queue->ringHead >= need) {
          start = queue->ringHead;
        } else if (need <= oldest) {
          start = 0;
        }
      } else if (queue->ringHead < oldest && oldest - queue->ringHead >= need) {
        start = queue->ringHead;
      }
    }
    if (start != UINT32_MAX) {
      const uint32_t index = (queue->oldestSpan + queue->spanCount) % kWriteBehindSpans;
      queue->spans[index] = {start, start + need, false};
      ++queue->spanCount;
      queue->ringHead = start + need;
      zrsync_unlock(&queue->lock);
      *span = index;
      return queue->ring + start;
    }
    // Full: do queued work here, or wait for a worker to finish some.
    FinishWork* work = TakeLocked(queue);
    if (work != nullptr) {
      zrsync_unlock(&queue->lock);
      FinishItem(queue, work);
      continue;
    }
    queue->ownerWaits = true;
    zrsync_unlock(&queue->lock);
    zrsync_sem_wait(&queue->freed, nullptr, kZrsyncInfinite);
  }
}

void ReleaseWriteBuffer(FinishQueue* queue, uint32_t span) {
  zrsync_lock(&queue->lock);
  queue->spans[span].done = true;
  while (queue->spanCount != 0 && queue->spans[queue->oldestSpan].done) {
    queue->oldestSpan = (queue->oldestSpan + 1) % kWriteBehindSpans;
    --queue->spanCount;
  }
  if (queue->spanCount == 0) queue->ringHead = 0;
  const bool wake = queue->ownerWaits;
  queue->ownerWaits = false;
  zrsync_unlock(&queue->lock);
  if (wake) zrsync_sem_post(&queue->freed);
}

void EnqueueFinish(FinishQueue* queue, const char16_t* path, FileHandle handle) {
  HeapPtr<FinishWork> owned(static_cast<FinishWork*>(calloc(1, sizeof(FinishWork))));
  char16_t* copy = owned != nullptr ? wtext_dup_heap(path) : nullptr;
  if (copy == nullptr) {
    CloseFileHandle(handle);
    return;
  }
  // From here the queue owns the item; the worker that takes it releases it.
  FinishWork* work = owned.release();
  work->path = copy;
  work->handle = handle;
  Append(queue, work);
}

uint32_t EnqueueWrite(FinishQueue* queue, const char16_t* path, FileHandle handle, uint8_t* data,
                      uint32_t span, uint64_t size, uint64_t creationTime,
                      uint64_t modificationTime, const char* entryPath) {
  HeapPtr<FinishWork> owned(static_cast<FinishWork*>(calloc(1, sizeof(FinishWork))));
  HeapPtr<char16_t> copy(owned != nullptr ? wtext_dup_heap(path) : nullptr);
  const size_t entryLength = strlen(entryPath);
  HeapPtr<char> entryCopy(copy != nullptr ? static_cast<char*>(malloc(entryLength + 1)) : nullptr);
  if (entryCopy == nullptr) {
    ReleaseWriteBuffer(queue, span);
    CloseFileHandle(handle);
    DeleteFileByPath(path);
    return kErrorOutOfMemory;
  }
  memcpy(entryCopy.get(), entryPath, entryLength + 1);
  FinishWork* work = owned.release();
  work->path = copy.release();
  work->handle = handle;
  work->data = data;
  work->size = size;
  work->span = span;
  work->creationTime = creationTime;
  work->modificationTime = modificationTime;
  work->entryPath = entryCopy.release();
  Append(queue, work);
  return kErrorSuccess;
}

void FinishWorker(void* arg) {
  auto* queue = static_cast<FinishQueue*>(arg);
  for (;;) {
    zrsync_lock(&queue->lock);
    FinishWork* work = TakeLocked(queue);
    if (work == nullptr) {
      const int32_t active = --queue->active;
      zrsync_unlock(&queue->lock);
      // The queue may be gone as soon as `done` is set: nothing of it is touched afterwards.
      if (active == 0) queue->done.set();
      return;
    }
    zrsync_unlock(&queue->lock);
    FinishItem(queue, work);
  }
}

void DrainFinishQueue(FinishQueue* queue) {
  FinishWorker(queue);
  zrsync_wait_pin(&queue->done, nullptr, kZrsyncInfinite);
}

}  // namespace Extract

uint32_t Extract::PlanExtraction(IsoFs::SeVolume* media, ExtractionPlan* plan) {
  PlanWalk walk{};
  walk.media = media;
  walk.plan = plan;
  ClearErrorDetail();
  uint64_t imageBytes = 0, declaredBytes = 0;
  if (media->QueryImageExtent(&imageBytes, &declaredBytes) == kErrorSuccess &&
      imageBytes < declaredBytes) {
    PlanProblem* truncated = AddProblem(&walk, 0, kProblemTruncated);
    if (truncated != nullptr) {
      truncated->imageBytes = imageBytes;
      truncated->declaredBytes = declaredBytes;
    }
  }
  NodeInfo root{};
  const uint32_t error = media->OpenPath(walk.components, 0, ++walk.counter, &root, nullptr);
  if (error != kErrorSuccess) {
    AddProblem(&walk, 0, kProblemMedia, error);
  } else {
    FirstVisit(&walk, PlaceOf(&walk, root.id).start);
    PlanDirectory(&walk, root.id, 0);
    media->Close(root.id, kCloseCompletely);
  }
  free(walk.seen);
  if (walk.outOfMemory) return kErrorOutOfMemory;
  return plan->problems != nullptr ? plan->problems->error : kErrorSuccess;
}

uint32_t ExtractMedia(const char16_t* folder, IsoFs::SeVolume* media,
                      Extract::ExtractionObserver* observer, uint32_t flags) {
  {
    Extract::ExtractionPlan plan;
    const uint32_t planned = Extract::PlanExtraction(media, &plan);
    if (observer != nullptr) observer->Planned(&plan);
    if (planned != kErrorSuccess) return planned;
    uint64_t available = 0;
    // A volume that cannot tell its free space is written to; a full disk still stops it.
    if (Extract::g_free_space(folder, &available) == kErrorSuccess && plan.totalBytes > available) {
      if (observer != nullptr) observer->Failed("", kErrorDiskFull);
      return kErrorDiskFull;
    }
  }
  Extract::ExtractionContext ctx{};
  ctx.media = media;
  ctx.observer = observer;
  ctx.flags = flags;
  uint32_t error;
  {
    Extract::File root(&ctx.components[0]);
    error = Extract::Note(&ctx, 0, Extract::OpenChild(&ctx, &root));
    if (error == kErrorSuccess) error = Extract::ExtractDirectory(&ctx, folder, &root);
  }
  Extract::DrainFinishQueue(&ctx.finishQueue);
  if (error == kErrorSuccess) error = Extract::WriteBehindError(&ctx);
  return error != kErrorSuccess ? error : ctx.firstError;
}
