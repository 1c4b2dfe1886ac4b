#include "extract/write.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/owned.h"
#include "base/path.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "extract/names.h"
#include "extract/tree_path.h"

namespace Extract {

namespace {

Status SystemFreeSpace(const char16_t* path, uint64_t* bytes, uint32_t* unit) {
  return QueryFreeSpace(path, bytes, unit);
}

// Whether the file system under `folder` (or under its nearest existing parent, whose file system
// a folder made there shares) holds two names that differ only in case: a probe file is made
// there, looked up in the other case and removed. A probe that cannot be made counts as no.
bool KeepsCaseApart(const char16_t* folder) {
  size_t length = wtext_len(folder);
  HeapPtr<char16_t> copy(static_cast<char16_t*>(malloc((length + 2) * sizeof(char16_t))));
  if (copy == nullptr) return false;
  char16_t* dir = copy.get();
  memcpy(dir, folder, length * sizeof(char16_t));
  dir[length] = 0;
  const auto separator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  for (;;) {
    bool isDirectory = false;
    if (length != 0 && !QueryPathExists(dir, &isDirectory) && isDirectory) break;
    while (length > 0 && separator(dir[length - 1])) --length;
    size_t slash = length;
    while (slash > 0 && !separator(dir[slash - 1])) --slash;
    if (slash == 0) {
      // A relative path with no folder left: the current one.
      dir[0] = u'.';
      dir[1] = 0;
      break;
    }
    length = slash == 1 ? 1 : slash - 1;  // the root stays itself
    dir[length] = 0;
  }
  uint64_t seed = static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(dir);
  for (int attempt = 0; attempt < 16; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    char16_t lower[] = u".korvo-case-xxxxxxxx";
    char16_t upper[] = u".KORVO-CASE-XXXXXXXX";
    for (size_t i = 0; i < 8; ++i) {
      const uint64_t letter = (seed >> (i * 5 + 20)) % 26;
      lower[12 + i] = static_cast<char16_t>(u'a' + letter);
      upper[12 + i] = static_cast<char16_t>(u'A' + letter);
    }
    zr_mp_c pool;
    const char16_t* probe = JoinPath(&pool, dir, lower);
    const char16_t* other = JoinPath(&pool, dir, upper);
    if (probe == nullptr || other == nullptr) return false;
    FileHandle handle{};
    const Status made = OpenFileByPath(probe, kOpenExtractNew, &handle);
    if (made == kErrorFileExists) continue;
    if (made) return false;
    (void)CloseFileHandle(handle);
    const bool folds = !QueryPathExists(other, nullptr);
    (void)DeleteFileByPath(probe);
    return !folds;
  }
  return false;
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

// The space the plan's tree takes does not fit in the free space of the folder's volume.
Status TooLittleSpace(const ExtractionPlan& plan, uint64_t available) {
  try {
    return Status(kErrorDiskFull, std::to_string(plan.totalBytes) + " bytes to write, " +
                                      std::to_string(plan.spaceBytes) +
                                      " on the disk in whole allocation units with the folder "
                                      "records, " +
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

// Whether the extraction is to stop: the observer is asked between entries and pieces; once it
// says so, the extraction stops.
bool Stopping(ExtractionContext* ctx) {
  if (!ctx->stopped && ctx->observer != nullptr && ctx->observer->Stopped()) ctx->stopped = true;
  return ctx->stopped;
}

// Copies the node's data into the open target file in pieces, then sets its times. On failure
// `origin` tells whether the media's read or the file's write failed.
Status WriteData(ExtractionContext* ctx, const PendingFile* item, FileHandle handle,
                 uint8_t* buffer, FailureOrigin* origin) {
  const uint64_t size = item->entry.size;
  for (uint64_t position = 0; position < size;) {
    if (position != 0 && Stopping(ctx)) return kErrorCancelled;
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
Status HandOver(ExtractionContext* ctx, const PendingFile* item, const char16_t* path,
                FileHandle handle, uint8_t* data, uint32_t span, const FinalName* final,
                FailureOrigin* origin) {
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
                      item->entry.modificationTime, item->entryPath, final);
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

// Refuses the place of a file that holds one of the files the extraction reads.
Status RefuseKeptFile(const ExtractionContext* ctx, const char16_t* path) {
  file_identity_t identity{};
  if (ctx->keptCount != 0 && QueryFileIdentity(path, false, &identity).ok()) {
    for (size_t i = 0; i < ctx->keptCount; ++i) {
      if (SameFile(identity, ctx->kept[i].identity)) {
        return Status(kErrorAccessDenied, std::string("it is '") + ctx->kept[i].name +
                                              "', which is being extracted: it is never replaced");
      }
    }
  }
  return Status::Ok();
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
  if (Status s = RefuseKeptFile(ctx, path)) return s;
  // What cannot be deleted makes the creation fail, which is told.
  (void)DeleteFileByPath(path);
  return Status::Ok();
}

// The place of a file written under a temporary name when the caller replaces files, looked at
// before a byte is written: only a plain file that the extraction does not read may be there
// (the rename then replaces it); a link or a folder is in the way (80). Without replacing, the
// rename alone refuses a name that is taken, so the walk does not look.
Status CheckPlaceOfFile(const ExtractionContext* ctx, const char16_t* path) {
  if ((ctx->flags & kExtractReplaceFiles) == 0) return Status::Ok();
  file_info_t info{};
  if (Status s = QueryFileInfo(path, false, &info)) return Status::Ok();
  if (info.is_link || info.is_directory || (info.attributes & kFileAttributeReparsePoint) != 0) {
    return kErrorFileExists;
  }
  return RefuseKeptFile(ctx, path);
}

// Names of the temporary files keep the file's own name when it is at most this long, so that
// they still fit in a folder entry.
constexpr size_t kTemporaryNameKeep = 128;
// Tries at a temporary name before the extraction gives up.
constexpr int kTemporaryNameTries = 100;

// Creates the temporary file of the file at `path`, new, in the same folder:
// ".NAME.korvo-XXXXXX" (".korvo-XXXXXX" for a long name); its name is taken from `pool`.
Status CreateTemporary(ExtractionContext* ctx, zr_mp_c* pool, const char16_t* path,
                       const char16_t** temporary, FileHandle* handle) {
  size_t folder = 0;
  for (size_t i = 0; path[i] != 0; ++i) {
    if (path[i] == u'\\' || path[i] == u'/') folder = i + 1;
  }
  const char16_t* name = path + folder;
  const bool keep = wtext_len(name) <= kTemporaryNameKeep;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  Status s;
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    ctx->nameSeed = ctx->nameSeed * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t bits = ctx->nameSeed >> 16;
    char16_t suffix[7];
    for (size_t k = 0; k < 6; ++k, bits /= 36)
      suffix[k] = static_cast<char16_t>(kLetters[bits % 36]);
    suffix[6] = 0;
    const char16_t* made =
        keep ? wtext_format_alloc(pool, u"%.*s.%s.korvo-%s", static_cast<int>(folder), path, name,
                                  suffix)
             : wtext_format_alloc(pool, u"%.*s.korvo-%s", static_cast<int>(folder), path, suffix);
    if (made == nullptr) return kErrorOutOfMemory;
    s = OpenFileByPath(made, kOpenExtractNew, handle);
    if (!s) {
      *temporary = made;
      return s;
    }
    if (s != kErrorFileExists) break;
  }
  return s;
}

Status ExtractFile(ExtractionContext* ctx, const PendingFile* item, FailureOrigin* origin) {
  const char16_t* path = item->path;
  *origin = kFailedInFolder;
  Status result = kErrorOutOfMemory;
  // One buffer serves every file of the extraction.
  if (ctx->piece == nullptr) ctx->piece.reset(static_cast<uint8_t*>(malloc(kPieceSize)));
  if (ctx->piece != nullptr) {
    FileHandle handle = kInvalidFile;
    const bool temporary = (ctx->flags & kExtractThroughTemporaryNames) != 0;
    zr_mp_c names;
    // Where the data goes: the file's own name, or a temporary one that takes it at the end.
    const char16_t* written = path;
    if (temporary) {
      result = CheckPlaceOfFile(ctx, path);
      if (result.ok()) result = CreateTemporary(ctx, &names, path, &written, &handle);
    } else {
      result = ClearPlaceOfFile(ctx, path);
      // Always a new file: whatever is in its place, a link above all, is left alone.
      if (result.ok()) result = OpenFileByPath(path, kOpenExtractNew, &handle);
    }
    const FinalName finalName{path, (ctx->flags & kExtractReplaceFiles) != 0, item->entryPath};
    const FinalName* final = temporary ? &finalName : nullptr;
    const uint64_t size = item->entry.size;
    uint32_t span = 0;
    // Without the ring the walk writes the file itself; so it does when every failure is to be
    // told where it arose and the walk goes on past it.
    const bool behind = (ctx->flags & kExtractKeepGoing) == 0;
    uint8_t* data = behind && result.ok() && size != 0 && size <= kWriteBehindLimit
                        ? TakeWriteBuffer(&ctx->finishQueue, size, &span)
                        : nullptr;
    if (data != nullptr) {
      result = HandOver(ctx, item, written, handle, data, span, final, origin);
    } else {
      if (result.ok()) result = WriteData(ctx, item, handle, ctx->piece.get(), origin);
      if (result.ok() && behind) {
        result = EnqueueFinish(&ctx->finishQueue, written, handle, final);
      } else if (result.ok()) {
        // Going on past failures, each is told where it arose: the walk finishes the file.
        result = FinishFile(written, handle, final);
        if (result.ok()) ++ctx->finished;
      } else if (handle != kInvalidFile) {
        // A file cut short must not pass for a whole one.
        (void)CloseFileHandle(handle);
        (void)DeleteFileByPath(written);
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
    if (Stopping(ctx)) break;
    result = WriteBehindError(ctx);
    if (result) break;
    FailureOrigin origin = kFailedInFolder;
    Status written = ExtractFile(ctx, &files[i], &origin);
    if (ctx->stopped) {
      ++i;
      break;
    }
    result = NoteAt(ctx, files[i].entryPath, std::move(written), origin);
    if (result.ok() && ctx->observer != nullptr) {
      ctx->observer->Extracted(files[i].entryPath, files[i].entry);
    }
  }
  for (; i < ctx->fileCount; ++i) (void)ctx->media->Close(files[i].id, kCloseCompletely);
  if (ctx->stopped) return kErrorCancelled;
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

// Whether the entry named by the first `count` components is one the plan's problems concern.
bool IsSkipped(const ExtractionContext* ctx, size_t count) {
  if (ctx->skippedCount == 0) return false;
  zr_mp_c scratch;
  const char* joined = JoinedPath(&scratch, ctx->components, count);
  if (joined == nullptr) return false;
  return std::binary_search(ctx->skipped, ctx->skipped + ctx->skippedCount, joined,
                            [](const char* a, const char* b) { return strcmp(a, b) < 0; });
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
      if (Stopping(ctx)) {
        result = kErrorCancelled;
        break;
      }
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
      // Not taken: neither written nor looked at (the plan did not look at it either).
      if (ctx->filter != nullptr && !ctx->filter->Wanted(ctx->components, depth + 1)) continue;
      // The plan refused such names already; checked again because a path is made of it.
      if (!IsEntryNameAllowed(component->wideName, component->wideLength, ctx->names) ||
          (depth == 0 && text_cmp_ascii_i_n(component->name, component->length, kMediaFolderName,
                                            kUntilNul) == 0)) {
        // Going on, the entry is left out with all below it: the plan listed it already.
        if (keepGoing) continue;
        result = Note(ctx, depth + 1, kErrorInvalidName, kFailedInImage);
        break;
      }
      // Going on, an entry a problem of the plan concerns is left out with all below it.
      if (keepGoing && IsSkipped(ctx, depth + 1)) continue;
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
      if (keepGoing && !ctx->stopped) result = Status::Ok();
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
                    const Extract::KeptFile* kept, size_t keptCount,
                    const Extract::EntryFilter* filter) {
  Status skipped;  // the plan's first problem, when the entries they concern are left out
  const Extract::NameRule names =
      (flags & Extract::kExtractHostNames) != 0 ? Extract::HostNameRule() : Extract::kNamesWindows;
  // Kept for the whole pass: the paths of the entries to leave out are the plan's.
  Extract::ExtractionPlan plan;
  HeapPtr<const char*> skippedPaths;
  size_t skippedCount = 0;
  {
    uint64_t available = 0;
    uint32_t unit = 0;
    // A volume that cannot tell its free space is written to; a full disk still stops it.
    const Status queried = Extract::g_free_space(folder, &available, &unit);
    plan.allocationUnit = queried ? 0 : unit;
    const bool caseApart = names == Extract::kNamesHost && Extract::KeepsCaseApart(folder);
    skipped = Extract::PlanExtraction(
        media, &plan, filter, (flags & Extract::kExtractLinks) != 0 && SymbolicLinksWritable(),
        names, caseApart);
    if (observer != nullptr) observer->Planned(&plan);
    // Going on past failures, the entries the plan's problems concern are left out and the rest
    // is written; otherwise any problem stops the extraction before it writes.
    const bool keepGoing = (flags & Extract::kExtractKeepGoing) != 0;
    if (skipped && !(keepGoing && Extract::PlanCanBeSalvaged(plan))) return skipped;
    if (skipped) {
      skippedPaths.reset(static_cast<const char**>(malloc(plan.problemCount * sizeof(char*))));
      if (skippedPaths == nullptr) return kErrorOutOfMemory;
      for (const Extract::PlanProblem* p = plan.problems; p != nullptr; p = p->next) {
        if (p->path[0] != 0) skippedPaths.get()[skippedCount++] = p->path;
      }
      std::sort(skippedPaths.get(), skippedPaths.get() + skippedCount,
                [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    }
    if (!queried && plan.spaceBytes > available) {
      const Status full = Extract::TooLittleSpace(plan, available);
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
  ctx.filter = filter;
  ctx.names = names;
  ctx.skipped = skippedPaths.get();
  ctx.skippedCount = skippedCount;
  // Temporary names differ from run to run, so that a killed run's leftovers are not met again.
  ctx.nameSeed = static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(&ctx);
  Status result;
  {
    Extract::File root(&ctx.components[0]);
    result = Extract::Note(&ctx, 0, Extract::OpenChild(&ctx, &root), Extract::kFailedInImage);
    if (result.ok()) result = Extract::ExtractDirectory(&ctx, folder, &root);
  }
  if (!ctx.stopped && (result.ok() || (flags & Extract::kExtractKeepGoing) != 0)) {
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
  if (!ctx.stopped && (result.ok() || (flags & Extract::kExtractKeepGoing) != 0)) {
    for (size_t i = 0; i < ctx.folderCount; ++i) {
      const Extract::MadeFolder& f = ctx.folders[i];
      (void)SetPathTimes(f.path, f.creationTime, f.modificationTime);
    }
  }
  free(ctx.files);
  free(ctx.folders);
  // An interrupt that came after the last question still ends the run as one.
  (void)Extract::Stopping(&ctx);
  if (observer != nullptr) {
    zrsync_lock(&ctx.finishQueue.lock);
    const uint64_t finished = ctx.finishQueue.placed;
    zrsync_unlock(&ctx.finishQueue.lock);
    observer->Ended(finished + ctx.finished);
  }
  if (ctx.stopped) return kErrorCancelled;
  if (result.ok()) result = Extract::WriteBehindError(&ctx);
  if (result) return result;
  return skipped ? std::move(skipped) : std::move(ctx.firstError);
}
