// The portable part of the file services: native path forms, the piecewise transfers, creating a
// directory path and deleting a tree. What meets the system is in files_win32.cpp and
// files_posix.cpp.
#include "base/files.h"

#include <cstdlib>
#include <utility>

#include "base/error.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "base/text_util.h"

namespace {

constexpr size_t kPieceSize = 16u * 1024 * 1024;

// The full path of `path` in `pool`, or the error that the file services report for a path that
// cannot be made full: 14 when the pool ran out of memory, else `otherwise`.
Status MakeFull(zr_mp_c* pool, const char16_t* path, uint32_t otherwise, char16_t** full) {
  *full = FullPath(pool, nullptr, path);
  if (*full == nullptr) return pool->failures != 0 ? kErrorOutOfMemory : otherwise;
  if ((*full)[0] == 0) return otherwise;
  return Status::Ok();
}

// A terminated text of `prefix` followed by the first `count` units of `rest`, taken from `pool`.
char16_t* Concat(malloc_i* pool, const char16_t* prefix, const char16_t* rest, size_t count) {
  const size_t n = wtext_len(prefix);
  const uint64_t units = uint64_t{n} + count + 1;
  if (units * sizeof(char16_t) > 0xFFFFFFFFu) return nullptr;
  auto* out = static_cast<char16_t*>(pool->alloc(static_cast<uint32_t>(units * sizeof(char16_t))));
  if (out == nullptr) return nullptr;
  wtext_move(out, prefix, n);
  wtext_move(out + n, rest, count);
  out[n + count] = 0;
  return out;
}

// Errors that end a transfer without being an error of the transfer: end of file and a full disk,
// and the closing of a pipe or a network connection.
bool IsEndOfFile(uint32_t e) {
  return e == kErrorHandleEof || e == kErrorHandleDiskFull || e == kErrorDiskFull;
}
bool IsClosure(uint32_t e) {
  return e == kErrorUnexpectedNetworkError || e == kErrorNetnameDeleted || e == kErrorBrokenPipe ||
         e == kErrorNoData || e == kErrorConnectionAborted;
}

template <typename Buffer, typename Call>
Status Transfer(bool writing, Buffer* buffer, size_t length, size_t* moved, Call call) {
  size_t total = 0;
  Status result;
  for (;;) {
    const size_t remaining = length - total;
    const uint32_t piece = static_cast<uint32_t>(remaining < kPieceSize ? remaining : kPieceSize);
    uint32_t done = 0;
    Status e = call(buffer + total, piece, &done);
    if (done > piece) done = piece;
    total += done;
    if (e && !IsEndOfFile(e.code()) && !IsClosure(e.code())) {
      result = std::move(e);
      break;
    }
    if (e || done == 0) {
      // The end of what can be moved: a write that moved nothing at all reports why.
      if (writing && total == 0) {
        // A closure keeps the system's words as the system's, for the caller to put its own
        // description in front of them.
        if (!IsClosure(e.code())) {
          result = std::move(e);
        } else if (e.hasOnlySystemWords()) {
          result = Status::FromSystem(kErrorBrokenPipe, e.words());
        } else {
          result = Status(kErrorBrokenPipe, e.words());
        }
      }
      break;
    }
    if (done < piece || total == length) break;
  }
  if (moved != nullptr) *moved = total;
  return result;
}

bool IsVanished(uint32_t e) {
  return e == kErrorFileNotFound || e == kErrorPathNotFound || e == kErrorNotFound;
}

}  // namespace

Status ToNtPath(malloc_i* pool, const char16_t* path, char16_t** nt_path) {
  *nt_path = nullptr;
  zr_mp_c scratch;
  char16_t* full = nullptr;
  if (Status e = MakeFull(&scratch, path, kErrorInvalidName, &full)) return e;

  const char16_t* prefix = nullptr;
  const char16_t* rest = full;
  if (is_ascii_alpha(full[0]) && full[1] == u':' && (full[2] == 0 || full[2] == u'\\')) {
    prefix = u"\\??\\";
  } else if (full[0] == u'\\' && full[1] == u'\\') {
    const char16_t c = full[2];
    if ((c == u'.' || c == u'?') && full[3] == u'\\') {
      prefix = u"\\??\\";
      rest = full + 4;
    } else if (c == u'=' && full[3] == u'\\') {
      prefix = u"\\";
      rest = full + 4;
    } else {
      prefix = u"\\??\\UNC\\";
      rest = full + 2;
    }
  } else {
    return kErrorInvalidName;
  }
  const size_t count = wtext_len(rest);
  // The native name's length is counted in bytes in a 16-bit field.
  if ((wtext_len(prefix) + count) * sizeof(char16_t) > 0xFFFF) return kErrorInvalidName;
  *nt_path = Concat(pool, prefix, rest, count);
  return *nt_path != nullptr ? Status::Ok() : Status(kErrorOutOfMemory);
}

Status ToPosixPath(malloc_i* pool, const char16_t* path, char** native) {
  *native = nullptr;
  zr_mp_c scratch;
  char16_t* full = nullptr;
  if (Status e = MakeFull(&scratch, path, kErrorInvalidName, &full)) return e;
  // Only a path rooted on "the current drive" has a meaning here: drives and shares do not exist.
  if (full[0] != u'\\' || full[1] == u'\\') return kErrorInvalidName;
  const size_t n = wtext_len(full);
  const size_t bytes = utf16_to_utf8(nullptr, 0, full, n);
  if (bytes >= 0xFFFFFFFFu) return kErrorOutOfMemory;
  char* out = static_cast<char*>(pool->alloc(static_cast<uint32_t>(bytes + 1)));
  if (out == nullptr) return kErrorOutOfMemory;
  utf16_to_utf8(out, bytes + 1, full, n);
  for (size_t i = 0; i < bytes; ++i) {
    if (out[i] == '\\') out[i] = '/';
  }
  *native = out;
  return Status::Ok();
}

char16_t* FromPosixPath(malloc_i* pool, const char* native) {
  char16_t* out = utf8_to_utf16_alloc(pool, native, kUntilNul);
  if (out == nullptr) return nullptr;
  for (char16_t* p = out; *p != 0; ++p) {
    if (*p == u'/') *p = u'\\';
  }
  return out;
}

Status ReadFileBytes(FileHandle handle, void* buffer, size_t length, size_t* read) {
  return Transfer(false, static_cast<unsigned char*>(buffer), length, read,
                  [handle](unsigned char* p, uint32_t n, uint32_t* done) {
                    return g_file_io.read(handle, p, n, done);
                  });
}

Status ReadFileBytesAt(FileHandle handle, uint64_t offset, void* buffer, size_t length,
                       size_t* read) {
  unsigned char* const start = static_cast<unsigned char*>(buffer);
  return Transfer(false, start, length, read,
                  [handle, offset, start](unsigned char* p, uint32_t n, uint32_t* done) {
                    return g_file_io.read_at(handle, offset + static_cast<uint64_t>(p - start), p,
                                             n, done);
                  });
}

Status WriteFileBytes(FileHandle handle, const void* data, size_t length, size_t* written) {
  return Transfer(true, static_cast<const unsigned char*>(data), length, written,
                  [handle](const unsigned char* p, uint32_t n, uint32_t* done) {
                    return g_file_io.write(handle, p, n, done);
                  });
}

namespace {

// The full path of a folder to make, in `scratch`, without a final separator ("C:\a\b\" names
// the directory "C:\a\b": creating both would fail on the second); *root is the length of its
// root and *n its length.
Status FolderToMake(zr_mp_c* scratch, const char16_t* path, char16_t** full, size_t* root,
                    size_t* n) {
  if (Status e = MakeFull(scratch, path, kErrorInvalidParameter, full)) return e;
  *root = 0;
  if (ParsePath(*full, root, nullptr, nullptr, nullptr)) return kErrorInvalidParameter;
  *n = wtext_len(*full);
  if (*n > *root + 1 && (*full)[*n - 1] == u'\\') (*full)[--*n] = 0;
  return Status::Ok();
}

}  // namespace

Status CreateDirectoryPath(const char16_t* path) {
  zr_mp_c scratch;
  char16_t* full = nullptr;
  size_t root = 0, n = 0;
  if (Status e = FolderToMake(&scratch, path, &full, &root, &n)) return e;

  bool is_directory = false;
  if (QueryPathExists(full, &is_directory).ok()) {
    return is_directory ? Status::Ok() : Status(kErrorFileExists);
  }

  // The deepest ancestor that exists; the root itself is never asked for.
  size_t start = root;
  for (size_t i = n; i-- > root + 1;) {
    if (full[i] != u'\\') continue;
    full[i] = 0;
    const bool exists = QueryPathExists(full, nullptr).ok();
    full[i] = u'\\';
    if (exists) {
      start = i;
      break;
    }
  }
  for (size_t i = start + 1; i < n; ++i) {
    if (full[i] != u'\\') continue;
    full[i] = 0;
    Status e = files_detail::CreateOneDirectory(full);
    full[i] = u'\\';
    if (e) return e;
  }
  return files_detail::CreateOneDirectory(full);
}

Status CreateNewDirectory(const char16_t* path) {
  if (path == nullptr) return kErrorOutOfMemory;
  zr_mp_c scratch;
  char16_t* full = nullptr;
  size_t root = 0, n = 0;
  if (Status e = FolderToMake(&scratch, path, &full, &root, &n)) return e;
  // The root always exists.
  if (n <= root + 1) return kErrorFileExists;
  Status made = files_detail::CreateOneDirectory(full);
  // Windows says 183 where POSIX says EEXIST (80): one answer for "something is there".
  if (made == kErrorAlreadyExists) return kErrorFileExists;
  return made;
}

namespace {

// Deletes the entries of a listing in turn until it meets a subdirectory to descend into, whose
// path it returns as a heap copy; null at the end of the listing or after an error (*error then
// set; nothing is done when it is set already). Without `may_descend` a subdirectory is deleted
// like a file.
char16_t* DeleteUntilSubdirectory(dir_enum_t* listing, bool may_descend, Status* error) {
  while (error->ok()) {
    const char16_t* entry = nullptr;
    const file_info_t* info = nullptr;
    Status r = NextDirectoryEntry(listing, &entry, nullptr, &info);
    if (r == kErrorNoMoreFiles) return nullptr;
    if (r) {
      *error = std::move(r);
      return nullptr;
    }
    if (info == nullptr || !info->is_directory || !may_descend) {
      Status d = DeleteFileByPath(entry);
      if (d && !IsVanished(d.code())) *error = std::move(d);
      continue;
    }
    char16_t* copy = wtext_dup_heap(entry);
    if (copy == nullptr) *error = kErrorOutOfMemory;
    return copy;
  }
  return nullptr;
}

}  // namespace

Status DeleteTree(const char16_t* path) {
  zr_mp_c scratch;
  char16_t* full = nullptr;
  if (Status e = MakeFull(&scratch, path, kErrorInvalidName, &full)) return e;

  // A suspended level: a directory whose enumeration waits while one of its subdirectories is
  // being deleted. Paths below the top are heap copies, released when their level is finished.
  struct Level {
    char16_t* path;
    dir_enum_t* e;
    bool allowed;
  };
  constexpr size_t kMaxLevels = 100;
  Level stack[kMaxLevels];
  size_t depth = 0;

  Level cur{full, nullptr, true};
  Status error;
  for (;;) {
    if (cur.e != nullptr) {
      char16_t* child = DeleteUntilSubdirectory(cur.e, depth < kMaxLevels, &error);
      if (child != nullptr) {
        stack[depth++] = cur;
        cur = Level{child, nullptr, true};
        continue;
      }
      ReleaseDirectoryEnum(cur.e);
      cur.e = nullptr;
    }
    if (error.ok()) {
      error = DeleteFileByPath(cur.path);
      if (error == kErrorDirNotEmpty && cur.allowed) {
        cur.allowed = false;
        error = OpenDirectoryEnum(cur.path, kEnumSkipLinkInfo | kEnumLinkItself, &cur.e);
        if (error.ok()) continue;
      }
    }
    // The current path is finished.
    if (error && IsVanished(QueryPathExists(cur.path, nullptr).code())) error = Status::Ok();
    if (cur.path != full) std::free(cur.path);
    if (depth == 0) break;
    const bool child_ok = error.ok();
    cur = stack[--depth];
    cur.allowed = child_ok || cur.allowed;
  }
  return error;
}

char16_t* files_detail::StartListingPath(const char16_t* full, size_t* dir_length,
                                         size_t* capacity) {
  const size_t n = wtext_len(full);
  const bool has_sep = n != 0 && (full[n - 1] == u'\\' || full[n - 1] == u'/');
  *dir_length = n + (has_sep ? 0 : 1);
  *capacity = *dir_length + *dir_length / 4 + 50;
  auto* path = static_cast<char16_t*>(std::malloc(*capacity * sizeof(char16_t)));
  if (path == nullptr) return nullptr;
  wtext_move(path, full, n);
  if (!has_sep) path[n] = u'\\';
  path[*dir_length] = 0;
  return path;
}

bool files_detail::ReserveListingName(char16_t** path, size_t* capacity, size_t dir_length,
                                      size_t name_units) {
  const size_t needed = dir_length + name_units + 1;
  if (needed <= *capacity) return true;
  const size_t grown_capacity = needed + needed / 4 + 50;
  auto* grown = static_cast<char16_t*>(std::realloc(*path, grown_capacity * sizeof(char16_t)));
  if (grown == nullptr) return false;
  *path = grown;
  *capacity = grown_capacity;
  return true;
}

Status files_detail::HandOutEntry(const char16_t* path, size_t dir_length,
                                  const file_info_t* record, const char16_t** full_path,
                                  size_t* name_pos, const file_info_t** info) {
  if (full_path != nullptr) *full_path = path;
  if (name_pos != nullptr) *name_pos = dir_length;
  if (info != nullptr) *info = record;
  return Status::Ok();
}
