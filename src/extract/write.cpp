#include "extract/write.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/owned.h"
#include "base/path.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "extract/names.h"
#include "extract/tree_path.h"

namespace Extract {

namespace {

Status SystemFreeSpace(const char16_t* path, uint64_t* bytes) {
  return QueryFreeSpace(path, bytes);
}

}  // namespace

FreeSpaceQuery g_free_space = SystemFreeSpace;

struct PendingFile {
  const char16_t* path;   // where it goes
  const char* entryPath;  // UTF-8, from the main root, for the observer and failures
  uint64_t id;            // open in the media until it is written
  IsoFs::NodeEntry entry;
  uint64_t place;  // IsoFs::DataPlace::start: 0 when the file has no recorded data
  uint64_t order;  // in the walk, which breaks ties of place
};

struct MadeFolder {
  const char16_t* path;
  uint64_t creationTime;
  uint64_t modificationTime;
};

namespace {

using IsoFs::DataPlace;
using IsoFs::NodeEntry;
using IsoFs::NodeInfo;
using IsoFs::PathComponent;

// The plan's total does not fit in the free space of the folder's volume.
Status TooLittleSpace(uint64_t total, uint64_t available) {
  try {
    return Status(kErrorDiskFull, std::to_string(total) + " bytes to write, " +
                                      std::to_string(available) + " free");
  } catch (const std::bad_alloc&) {
    return kErrorDiskFull;
  }
}

size_t Depth(const ExtractionContext* ctx, const File* item) {
  return static_cast<size_t>(item->component - ctx->components);
}

// Tells the observer where the first failure happened and returns it with the entry's path as
// context. Failures travel up through every level, so the deepest level, where the failure
// arose, tells it first; the levels above pass it on as it is. With kExtractKeepGoing every
// failure is told, each once, where it arose.
Status NoteAt(ExtractionContext* ctx, const char* path, Status failure, FailureOrigin origin) {
  if (failure.ok()) return failure;
  if (!ctx->failed || (ctx->flags & kExtractKeepGoing) != 0) {
    if (ctx->observer != nullptr) ctx->observer->Failed(path, failure, origin);
    failure.Context(EntryContext(path));
    if (!ctx->failed) ctx->firstError = failure;
    ctx->failed = true;
    return failure;
  }
  return std::move(failure).Context(EntryContext(path));
}

// NoteAt for the entry named by the first `count` components.
Status Note(ExtractionContext* ctx, size_t count, Status failure, FailureOrigin origin) {
  if (failure.ok()) return failure;
  zr_mp_c scratch;
  const char* joined = JoinedPath(&scratch, ctx->components, count);
  return NoteAt(ctx, joined != nullptr ? joined : "", std::move(failure), origin);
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

Status OpenChild(ExtractionContext* ctx, File* item) {
  ++ctx->counter;
  NodeInfo info{};
  char16_t* name = nullptr;
  Status opened =
      ctx->media->OpenPath(ctx->components, Depth(ctx, item), ctx->counter, &info, &name);
  ctx->media->FreeName(name);
  if (opened) return opened;
  item->id = info.id;
  item->entry = info.entry;
  return Status::Ok();
}

// Copies the node's data into the open target file in pieces, then sets its times. On failure
// `origin` tells whether the media's read or the file's write failed.
Status WriteData(ExtractionContext* ctx, const PendingFile* item, FileHandle handle,
                 uint8_t* buffer, FailureOrigin* origin) {
  const uint64_t size = item->entry.size;
  for (uint64_t position = 0; position < size;) {
    const uint64_t left = size - position;
    const uint32_t n = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    uint32_t got = 0;
    if (Status s = ctx->media->ReadData(item->id, position, buffer, n, &got)) {
      *origin = kFailedInImage;
      return s;
    }
    // Whatever the media could not deliver is written as zeros: the file always gets the
    // entry's size.
    if (got < n) memset(buffer + got, 0, n - got);
    size_t written = 0;
    Status s = WriteFileBytes(handle, buffer, n, &written);
    if (!s && written != n) s = ShortWrite(written, n);
    if (s) {
      *origin = kFailedInFolder;
      return s;
    }
    if (ctx->observer != nullptr) ctx->observer->Written(n);
    position += n;
  }
  // Each call also stops the file system from moving its time later through this handle, so
  // the close on the worker keeps both. Times that cannot be set leave the system's.
  if (item->entry.creationTime != 0) (void)SetFileCreationTime(handle, item->entry.creationTime);
  if (item->entry.modificationTime != 0) {
    (void)SetFileWriteTime(handle, item->entry.modificationTime);
  }
  return Status::Ok();
}

// Reads a small file's data into `data` (span `span` of the ring) and hands it with the created
// file to the finish workers, which write it while the walk goes on. Owns `handle` and the span:
// on failure the file is closed and deleted. Only the media's reads fail here; a failed write
// comes back from the queue (WriteBehindError).
Status HandOver(ExtractionContext* ctx, const PendingFile* item, FileHandle handle, uint8_t* data,
                uint32_t span, FailureOrigin* origin) {
  const char16_t* path = item->path;
  FinishQueue* queue = &ctx->finishQueue;
  const uint64_t size = item->entry.size;
  for (uint64_t position = 0; position < size;) {
    const uint64_t left = size - position;
    const uint32_t n = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    uint32_t got = 0;
    if (Status s = ctx->media->ReadData(item->id, position, data + position, n, &got)) {
      ReleaseWriteBuffer(queue, span);
      (void)CloseFileHandle(handle);
      (void)DeleteFileByPath(path);
      *origin = kFailedInImage;
      return s;
    }
    if (got < n) memset(data + position + got, 0, n - got);
    if (ctx->observer != nullptr) ctx->observer->Written(n);
    position += n;
  }
  *origin = kFailedInFolder;
  return EnqueueWrite(queue, path, handle, data, span, size, item->entry.creationTime,
                      item->entry.modificationTime, item->entryPath);
}

// The first failed write behind the walk, told like a failure of the walk when it is the first
// one, with its entry's path as context; success while there is none.
Status WriteBehindError(ExtractionContext* ctx) {
  FinishQueue* queue = &ctx->finishQueue;
  zrsync_lock(&queue->lock);
  const bool failed = !queue->error.ok();
  zrsync_unlock(&queue->lock);
  if (!failed) return Status::Ok();
  // The worker is done with the failure and its path once the failure is set.
  const char* path = queue->errorPath != nullptr ? queue->errorPath : "";
  Status failure = queue->error;
  if (!ctx->failed && ctx->observer != nullptr) {
    ctx->observer->Failed(path, failure, kFailedInFolder);
  }
  failure.Context(EntryContext(path));
  if (!ctx->failed) ctx->firstError = failure;
  ctx->failed = true;
  return failure;
}

// Makes way for a new file when the caller asked to replace files: only a regular file goes, and
// never one the extraction reads.
Status ClearPlaceOfFile(ExtractionContext* ctx, const char16_t* path) {
  if ((ctx->flags & kExtractReplaceFiles) == 0) return Status::Ok();
  file_info_t info{};
  // Nothing that can be seen there: the creation tells what is in the way.
  if (Status s = QueryFileInfo(path, false, &info)) return Status::Ok();
  if (info.is_link || info.is_directory || (info.attributes & kFileAttributeReparsePoint) != 0) {
    return Status::Ok();
  }
  file_identity_t identity{};
  if (ctx->keptCount != 0 && QueryFileIdentity(path, false, &identity).ok()) {
    for (size_t i = 0; i < ctx->keptCount; ++i) {
      if (SameFile(identity, ctx->kept[i].identity)) {
        return Status(kErrorAccessDenied, std::string("it is '") + ctx->kept[i].name +
                                              "', which is being extracted: it is never replaced");
      }
    }
  }
  // What cannot be deleted makes the creation fail, which is told.
  (void)DeleteFileByPath(path);
  return Status::Ok();
}

Status ExtractFile(ExtractionContext* ctx, const PendingFile* item, FailureOrigin* origin) {
  const char16_t* path = item->path;
  *origin = kFailedInFolder;
  Status result = kErrorOutOfMemory;
  // One buffer serves every file of the extraction.
  if (ctx->piece == nullptr) ctx->piece.reset(static_cast<uint8_t*>(malloc(kPieceSize)));
  if (ctx->piece != nullptr) {
    FileHandle handle = kInvalidFile;
    result = ClearPlaceOfFile(ctx, path);
    // Always a new file: whatever is in its place, a link above all, is left alone.
    if (result.ok()) result = OpenFileByPath(path, kOpenExtractNew, &handle);
    const uint64_t size = item->entry.size;
    uint32_t span = 0;
    // Without the ring the walk writes the file itself; so it does when every failure is to be
    // told where it arose and the walk goes on past it.
    const bool behind = (ctx->flags & kExtractKeepGoing) == 0;
    uint8_t* data = behind && result.ok() && size != 0 && size <= kWriteBehindLimit
                        ? TakeWriteBuffer(&ctx->finishQueue, size, &span)
                        : nullptr;
    if (data != nullptr) {
      result = HandOver(ctx, item, handle, data, span, origin);
    } else {
      if (result.ok()) result = WriteData(ctx, item, handle, ctx->piece.get(), origin);
      if (result.ok()) {
        EnqueueFinish(&ctx->finishQueue, path, handle);
      } else if (handle != kInvalidFile) {
        // A file cut short must not pass for a whole one.
        (void)CloseFileHandle(handle);
        (void)DeleteFileByPath(path);
      }
    }
  }
  (void)ctx->media->Close(item->id, kCloseCompletely);
  return result;
}

// Grows `*array` of `*capacity` items of `size` bytes to hold one more; false without memory.
bool Grow(void** array, size_t count, size_t* capacity, size_t size) {
  if (count < *capacity) return true;
  const size_t more = *capacity == 0 ? 256 : *capacity * 2;
  void* grown = realloc(*array, more * size);
  if (grown == nullptr) return false;
  *array = grown;
  *capacity = more;
  return true;
}

const char16_t* KeepPath(ExtractionContext* ctx, const char16_t* path) {
  const size_t bytes = (wtext_len(path) + 1) * sizeof(char16_t);
  if (bytes > UINT32_MAX) return nullptr;
  auto* copy = static_cast<char16_t*>(ctx->pathPool.alloc(static_cast<uint32_t>(bytes)));
  if (copy != nullptr) memcpy(copy, path, bytes);
  return copy;
}

// Keeps the open file `item` for the file pass; on failure (14) it is closed.
Status KeepFile(ExtractionContext* ctx, const char16_t* path, File* item) {
  void* files = ctx->files;
  const bool grown = Grow(&files, ctx->fileCount, &ctx->fileCapacity, sizeof(PendingFile));
  ctx->files = static_cast<PendingFile*>(files);
  const char16_t* kept = grown ? KeepPath(ctx, path) : nullptr;
  const char* entryPath =
      kept != nullptr ? JoinedPath(&ctx->pathPool, ctx->components, Depth(ctx, item)) : nullptr;
  if (entryPath == nullptr) {
    (void)ctx->media->Close(item->id, kCloseCompletely);
    return kErrorOutOfMemory;
  }
  IsoFs::DataPlace place{};
  // A media that cannot tell keeps the walk's order.
  if (ctx->media->QueryDataPlace(item->id, &place)) place.start = 0;
  ctx->files[ctx->fileCount] = {kept,        entryPath,   item->id,
                                item->entry, place.start, ctx->fileCount};
  ++ctx->fileCount;
  return Status::Ok();
}

// Keeps a folder whose contents the walk has found, for its times.
Status KeepFolder(ExtractionContext* ctx, const char16_t* path, const File* directory) {
  void* folders = ctx->folders;
  const bool grown = Grow(&folders, ctx->folderCount, &ctx->folderCapacity, sizeof(MadeFolder));
  ctx->folders = static_cast<MadeFolder*>(folders);
  const char16_t* kept = grown ? KeepPath(ctx, path) : nullptr;
  if (kept == nullptr) return kErrorOutOfMemory;
  ctx->folders[ctx->folderCount++] = {kept, directory->entry.creationTime,
                                      directory->entry.modificationTime};
  return Status::Ok();
}

// Writes the files the walk kept, in the order of their data in the image: a compressed image's
// blocks then come one after the other, each decoded once, whatever order the names list them
// in. Every kept file is closed in the media at the end.
Status WritePendingFiles(ExtractionContext* ctx) {
  PendingFile* files = ctx->files;
  std::sort(files, files + ctx->fileCount, [](const PendingFile& a, const PendingFile& b) {
    return a.place != b.place ? a.place < b.place : a.order < b.order;
  });
  const bool keepGoing = (ctx->flags & kExtractKeepGoing) != 0;
  Status result;
  size_t i = 0;
  for (; i < ctx->fileCount && (result.ok() || keepGoing); ++i) {
    result = WriteBehindError(ctx);
    if (result) break;
    FailureOrigin origin = kFailedInFolder;
    Status written = ExtractFile(ctx, &files[i], &origin);
    result = NoteAt(ctx, files[i].entryPath, std::move(written), origin);
    if (result.ok() && ctx->observer != nullptr) {
      ctx->observer->Extracted(files[i].entryPath, files[i].entry);
    }
  }
  for (; i < ctx->fileCount; ++i) (void)ctx->media->Close(files[i].id, kCloseCompletely);
  return keepGoing ? Status::Ok() : result;
}

// Makes the folder of a directory below the main root, or accepts a real directory in its place
// (never a link, which would lead the writing elsewhere).
Status MakeFolder(const char16_t* path, bool top) {
  Status made = CreateDirectoryPath(path);
  if (made || top) return made;
  file_info_t info{};
  if (Status s = QueryFileInfo(path, false, &info)) return s;
  if (info.is_link || !info.is_directory || (info.attributes & kFileAttributeReparsePoint) != 0) {
    return kErrorFileExists;
  }
  return Status::Ok();
}

Status ExtractDirectory(ExtractionContext* ctx, const char16_t* path, File* directory) {
  const size_t depth = Depth(ctx, directory);
  Status result = Note(ctx, depth, MakeFolder(path, depth == 0), kFailedInFolder);
  if (result.ok() && depth != 0) Done(ctx, depth, directory->entry);
  const bool keepGoing = (ctx->flags & kExtractKeepGoing) != 0;
  if (result.ok() && depth < kMaxDepth) {
    directory->cursor = ++ctx->counter;
    // Ends at the first failure (unless the pass goes on past them) or at the end of the listing.
    while (result.ok()) {
      PathComponent* component = directory->component;
      ClearComponent(component);
      File child(component);
      if (Status s = ctx->media->List(directory->id, directory->cursor, &child)) {
        result = Note(ctx, depth, std::move(s), kFailedInImage);
        break;
      }
      if (child.error) {
        result = Note(ctx, depth, std::move(child.error), kFailedInFolder);
        break;
      }
      if (component->wideName == nullptr) break;
      // The plan refused such names already; checked again because a path is made of it.
      if (!IsSafeEntryName(component->wideName, component->wideLength) ||
          (depth == 0 && text_cmp_ascii_i_n(component->name, component->length, kMediaFolderName,
                                            kUntilNul) == 0)) {
        // Going on, the entry is left out with all below it: the plan listed it already.
        if (keepGoing) continue;
        result = Note(ctx, depth + 1, kErrorInvalidName, kFailedInImage);
        break;
      }
      const char16_t* childPath = JoinPath(&child.pool, path, component->wideName);
      if (childPath == nullptr) {
        result = Note(ctx, depth + 1, kErrorOutOfMemory, kFailedInFolder);
        break;
      }
      child.component = component + 1;
      result = Note(ctx, depth + 1, OpenChild(ctx, &child), kFailedInImage);
      if (result.ok()) {
        if (child.entry.type == IsoFs::kNodeFile) {
          result = Note(ctx, depth + 1, KeepFile(ctx, childPath, &child), kFailedInFolder);
        } else if (child.entry.type == IsoFs::kNodeDirectory) {
          result = ExtractDirectory(ctx, childPath, &child);
        } else if (child.entry.type == IsoFs::kNodeLink && (ctx->flags & kExtractLinks) != 0) {
          zr_mp_c scratch;
          const char* entryPath = JoinedPath(&scratch, ctx->components, depth + 1);
          result = Note(ctx, depth + 1,
                        entryPath == nullptr ? Status(kErrorOutOfMemory)
                                             : KeepLink(&ctx->links, ctx->media, child.id,
                                                        childPath, entryPath, child.entry),
                        kFailedInImage);
        } else {
          // Passed over; its id is not needed any more.
          (void)ctx->media->Close(child.id, kCloseCompletely);
        }
      }
      // The entry's failure was told where it arose; its siblings are still worth writing.
      if (keepGoing) result = Status::Ok();
    }
    ClearComponent(directory->component);
    if (result.ok()) result = Note(ctx, depth, KeepFolder(ctx, path, directory), kFailedInFolder);
  }
  (void)ctx->media->Close(directory->id, kCloseCompletely);
  return result;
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

}  // namespace Extract

Status ExtractMedia(const char16_t* folder, IsoFs::SeVolume* media,
                    Extract::ExtractionObserver* observer, uint32_t flags,
                    const Extract::KeptFile* kept, size_t keptCount) {
  Status skipped;  // the plan's first refused name, when those are left out
  {
    Extract::ExtractionPlan plan;
    skipped = Extract::PlanExtraction(
        media, &plan, (flags & Extract::kExtractLinks) != 0 && SymbolicLinksWritable());
    if (observer != nullptr) observer->Planned(&plan);
    // Going on past failures, entries whose names alone are refused are left out and the rest
    // is written; any other problem stops the extraction before it writes.
    if (skipped &&
        !((flags & Extract::kExtractKeepGoing) != 0 && Extract::OnlyNamesRefused(plan))) {
      return skipped;
    }
    uint64_t available = 0;
    // A volume that cannot tell its free space is written to; a full disk still stops it.
    const Status queried = Extract::g_free_space(folder, &available);
    if (!queried && plan.totalBytes > available) {
      const Status full = Extract::TooLittleSpace(plan.totalBytes, available);
      if (observer != nullptr) observer->Failed("", full, Extract::kFailedInFolder);
      return full;
    }
  }
  Extract::ExtractionContext ctx{};
  ctx.media = media;
  ctx.observer = observer;
  ctx.flags = flags;
  ctx.kept = kept;
  ctx.keptCount = keptCount;
  Status result;
  {
    Extract::File root(&ctx.components[0]);
    result = Extract::Note(&ctx, 0, Extract::OpenChild(&ctx, &root), Extract::kFailedInImage);
    if (result.ok()) result = Extract::ExtractDirectory(&ctx, folder, &root);
  }
  if (result.ok() || (flags & Extract::kExtractKeepGoing) != 0) {
    result = Extract::WritePendingFiles(&ctx);
  } else {
    for (size_t i = 0; i < ctx.fileCount; ++i) {
      (void)media->Close(ctx.files[i].id, Extract::kCloseCompletely);
    }
  }
  Extract::DrainFinishQueue(&ctx.finishQueue);
  // The links, once the files they may name are there.
  for (size_t i = 0;
       i < ctx.links.count && (result.ok() || (flags & Extract::kExtractKeepGoing) != 0); ++i) {
    const Extract::PendingLink& link = ctx.links.links[i];
    Status made =
        Extract::NoteAt(&ctx, link.entryPath, Extract::MakeLink(link), Extract::kFailedInFolder);
    if (made.ok() && observer != nullptr) observer->Extracted(link.entryPath, link.entry);
    if (result.ok() && (flags & Extract::kExtractKeepGoing) == 0) result = std::move(made);
  }
  // Last, deepest first, since making their entries changed the folders' write times. Times that
  // cannot be set leave the system's, as for files.
  if (result.ok() || (flags & Extract::kExtractKeepGoing) != 0) {
    for (size_t i = 0; i < ctx.folderCount; ++i) {
      const Extract::MadeFolder& f = ctx.folders[i];
      (void)SetPathTimes(f.path, f.creationTime, f.modificationTime);
    }
  }
  free(ctx.files);
  free(ctx.folders);
  if (result.ok()) result = Extract::WriteBehindError(&ctx);
  if (result) return result;
  return skipped ? std::move(skipped) : std::move(ctx.firstError);
}
