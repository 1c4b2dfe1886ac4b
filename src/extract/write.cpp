#include "extract/write.h"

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
#include "extract/names.h"
#include "extract/tree_path.h"

namespace Extract {

FreeSpaceQuery g_free_space = QueryFreeSpace;

namespace {

using IsoFs::DataPlace;
using IsoFs::NodeEntry;
using IsoFs::NodeInfo;
using IsoFs::PathComponent;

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

}  // namespace Extract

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
