// The file services on Linux system calls. Paths are turned into native ones at the boundary
// (ToPosixPath); every errno becomes a failure right after the call that set it, its number from
// the one errno table (ErrorFromErrno) and its words saying what was done, on which path, and
// errno's own words.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/posix_support.h"
#include "base/text_codec.h"
#include "base/text_util.h"

namespace {

// renameat2's flag that refuses to replace a name (linux/fs.h).
constexpr unsigned kRenameNoReplace = 1;

// FILETIME of the Unix epoch.
constexpr int64_t kUnixEpochFileTime = 116444736000000000;

bool ToFd(FileHandle handle, int* fd) {
  if (handle < 0 || handle > INT_MAX) return false;
  *fd = static_cast<int>(handle);
  return true;
}

// The value 0 is "no handle" for closing, positioning and time setting, as on Windows.
bool IsNoHandle(FileHandle handle) {
  return handle == 0 || handle == kInvalidFile;
}

// Descriptors handed out by this layer are never 0 to 2: those would read as "no handle" or be
// taken for a standard stream later, when the process started with a standard stream closed.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

uint64_t ToFileTime(const struct timespec& ts) {
  const int64_t t = int64_t{ts.tv_sec} * 10000000 + ts.tv_nsec / 100 + kUnixEpochFileTime;
  return t > 0 ? static_cast<uint64_t>(t) : 0;
}

// 0 and -1 leave a time as it is.
struct timespec FromFileTime(uint64_t time) {
  struct timespec ts = {};
  if (time == 0 || time == UINT64_MAX) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const int64_t unix100 = static_cast<int64_t>(time) - kUnixEpochFileTime;
  int64_t sec = unix100 / 10000000;
  int64_t rem = unix100 % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

void InfoFromStat(const struct stat& st, file_info_t* info) {
  *info = file_info_t{};
  const bool link = S_ISLNK(st.st_mode);
  const bool dir = S_ISDIR(st.st_mode);
  uint32_t a = dir ? kFileAttributeDirectory : kFileAttributeNormal;
  if (link) a = kFileAttributeReparsePoint;
  if ((st.st_mode & 0222) == 0 && !link) a |= kFileAttributeReadOnly;
  info->attributes = a;
  info->reparse_tag = link ? uint32_t{kReparseTagSymlink} : 0u;
  info->access_time = ToFileTime(st.st_atim);
  info->write_time = ToFileTime(st.st_mtim);
  info->change_time = ToFileTime(st.st_ctim);
  info->size = (dir || link) ? 0 : static_cast<uint64_t>(st.st_size);
  info->is_link = link;
  info->is_directory = dir;
}

// The native form of a path argument: 14 for none, 123 for an empty one or one with no native form.
Status NativePath(zr_mp_c* pool, const char16_t* path, char** native) {
  *native = nullptr;
  if (path == nullptr) return kErrorOutOfMemory;
  if (path[0] == 0) return kErrorInvalidName;
  return ToPosixPath(pool, path, native);
}

// The number for a call on `native` that failed with `err`. A missing entry is 2 when its
// directory exists and 3 when the directory is missing too, as Windows tells the two apart.
uint32_t PathErrorCode(int err, const char* native) {
  if (err == ENOENT && native != nullptr) {
    size_t end = std::strlen(native);
    while (end > 1 && native[end - 1] == '/') --end;
    while (end > 0 && native[end - 1] != '/') --end;
    while (end > 1 && native[end - 1] == '/') --end;
    if (end > 0) {
      char stack[512];
      char* parent = end < sizeof(stack) ? stack : static_cast<char*>(std::malloc(end + 1));
      if (parent != nullptr) {
        std::memcpy(parent, native, end);
        parent[end] = 0;
        struct stat st;
        const bool missing = stat(parent, &st) != 0 || !S_ISDIR(st.st_mode);
        if (parent != stack) std::free(parent);
        if (missing) return kErrorPathNotFound;
      }
    }
  }
  return ErrorFromErrno(err);
}

// The failure of a call on `native` with `err`.
Status PathError(int err, const char* native) {
  return PathErrnoStatus(PathErrorCode(err, native), err);
}

Status SysRead(FileHandle handle, void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  int fd;
  if (!ToFd(handle, &fd)) return kErrorInvalidHandle;
  ssize_t r;
  do {
    r = read(fd, buffer, length);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ErrnoStatus(errno);
  *done = static_cast<uint32_t>(r);
  return Status::Ok();
}

Status SysReadAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t length,
                 uint32_t* done) {
  *done = 0;
  int fd;
  if (!ToFd(handle, &fd)) return kErrorInvalidHandle;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return kErrorInvalidParameter;
  ssize_t r;
  do {
    r = pread(fd, buffer, length, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ErrnoStatus(errno);
  *done = static_cast<uint32_t>(r);
  return Status::Ok();
}

Status SysWrite(FileHandle handle, const void* data, uint32_t length, uint32_t* done) {
  *done = 0;
  int fd;
  if (!ToFd(handle, &fd)) return kErrorInvalidHandle;
  ssize_t r;
  do {
    r = write(fd, data, length);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ErrnoStatus(errno);
  *done = static_cast<uint32_t>(r);
  return Status::Ok();
}

}  // namespace

file_io_t g_file_io = {&SysRead, &SysWrite, &SysReadAt, nullptr};

Status OpenFileByPath(const char16_t* path, uint32_t flags, FileHandle* handle) {
  *handle = kInvalidFile;
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, path, &native)) return e;

  // Write access comes with writing, creating and truncating, as the Windows side grants
  // FILE_WRITE_DATA for them. Sharing, attribute, execute, unbuffered and asynchronous flags have
  // no counterpart here.
  const bool writes = (flags & (kOpenWriteData | kOpenCreate | kOpenTruncate)) != 0;
  const bool reads = (flags & kOpenReadData) != 0;
  int oflags = O_CLOEXEC | O_NOCTTY;
  if (writes) {
    oflags |= reads ? O_RDWR : O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenCreateNew) {
    oflags = (oflags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW;
    if (!writes) oflags = (oflags & ~O_RDONLY) | O_WRONLY;
  }
  int fd;
  do {
    fd = open(native, oflags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) fd = AboveStandard(fd);
  if (fd < 0) return PathError(errno, native);
  *handle = fd;
  return Status::Ok();
}

Status CloseFileHandle(FileHandle handle) {
  if (IsNoHandle(handle)) return Status::Ok();
  int fd;
  if (!ToFd(handle, &fd)) return kErrorInvalidHandle;
  // Linux releases the descriptor even when close is interrupted.
  if (close(fd) != 0 && errno != EINTR) return ErrnoStatus(errno);
  return Status::Ok();
}

Status SetFilePosition(FileHandle handle, uint64_t offset, uint64_t* position) {
  int fd;
  if (IsNoHandle(handle) || !ToFd(handle, &fd)) return kErrorInvalidHandle;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return kErrorInvalidParameter;
  const off_t r = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (r < 0) return ErrnoStatus(errno);
  if (position != nullptr) *position = static_cast<uint64_t>(r);
  return Status::Ok();
}

Status GetFileLength(FileHandle handle, uint64_t* length) {
  int fd;
  if (IsNoHandle(handle) || !ToFd(handle, &fd)) return kErrorInvalidHandle;
  const off_t r = lseek(fd, 0, SEEK_END);
  if (r < 0) return ErrnoStatus(errno);
  *length = static_cast<uint64_t>(r);
  return Status::Ok();
}

Status FlushFileToDisk(FileHandle handle) {
  int fd;
  if (IsNoHandle(handle) || !ToFd(handle, &fd)) return kErrorInvalidHandle;
  int r;
  do {
    r = fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return ErrnoStatus(errno);
  return Status::Ok();
}

Status DuplicateFileHandle(FileHandle handle, FileHandle* duplicate) {
  *duplicate = kInvalidFile;
  int fd;
  if (!ToFd(handle, &fd)) return kErrorInvalidHandle;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return ErrnoStatus(errno);
  *duplicate = copy;
  return Status::Ok();
}

Status OpenNullDevice(FileHandle* handle) {
  *handle = kInvalidFile;
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) fd = AboveStandard(fd);
  if (fd < 0) return ErrnoStatus(errno);
  *handle = fd;
  return Status::Ok();
}

Status GetStandardHandle(uint32_t which, FileHandle* handle) {
  *handle = kInvalidFile;
  if (which > kStandardError) return kErrorInvalidParameter;
  const int fd = static_cast<int>(which);
  if (fcntl(fd, F_GETFD) != -1) *handle = fd;
  return Status::Ok();
}

Status QueryPathExists(const char16_t* path, bool* is_directory) {
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, path, &native)) return e;
  struct stat st;
  if (stat(native, &st) != 0) return PathError(errno, native);
  if (is_directory != nullptr) *is_directory = S_ISDIR(st.st_mode);
  return Status::Ok();
}

namespace {

// stat (or lstat: the link itself) of `path`.
Status StatOf(const char16_t* path, bool follow_links, struct stat* st) {
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, path, &native)) return e;
  const int r = follow_links ? stat(native, st) : lstat(native, st);
  if (r != 0) return PathError(errno, native);
  return Status::Ok();
}

}  // namespace

Status QueryFileInfo(const char16_t* path, bool follow_links, file_info_t* info) {
  *info = file_info_t{};
  struct stat st;
  if (Status e = StatOf(path, follow_links, &st)) return e;
  InfoFromStat(st, info);
  return Status::Ok();
}

Status QueryFileIdentity(const char16_t* path, bool follow_links, file_identity_t* identity) {
  *identity = file_identity_t{};
  struct stat st;
  if (Status e = StatOf(path, follow_links, &st)) return e;
  identity->volume = static_cast<uint64_t>(st.st_dev);
  identity->index = static_cast<uint64_t>(st.st_ino);
  return Status::Ok();
}

Status QueryPathSeekable(const char16_t* path, bool* seekable) {
  *seekable = false;
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, path, &native)) return e;
  struct stat st;
  if (stat(native, &st) != 0) return PathError(errno, native);
  *seekable = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode);
  return Status::Ok();
}

Status DeleteFileByPath(const char16_t* path) {
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, path, &native)) return e;
  // A link is removed itself, never its target; the permissions of a file do not stop its
  // removal, as the read-only attribute does not on Windows.
  struct stat st;
  if (lstat(native, &st) != 0) return PathError(errno, native);
  const int r = S_ISDIR(st.st_mode) ? rmdir(native) : unlink(native);
  if (r != 0) return ErrnoStatus(errno);
  return Status::Ok();
}

Status RenameFileReplacing(const char16_t* from, const char16_t* to) {
  zr_mp_c scratch;
  char* source = nullptr;
  char* target = nullptr;
  if (Status e = NativePath(&scratch, from, &source)) return e;
  if (Status e = NativePath(&scratch, to, &target)) return e;
  if (rename(source, target) != 0) return PathError(errno, target);
  // The new name lasts once the folder that holds it is on the disk.
  char* slash = std::strrchr(target, '/');
  if (slash == nullptr) return Status::Ok();
  const std::string folder(target, slash == target ? 1 : static_cast<size_t>(slash - target));
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError(errno, folder.c_str());
  int r;
  do {
    r = fsync(fd);
  } while (r != 0 && errno == EINTR);
  const int saved = errno;
  close(fd);
  // Some file systems cannot sync a folder (EINVAL): their renames are as lasting as they get.
  if (r != 0 && saved != EINVAL) return PathError(saved, folder.c_str());
  return Status::Ok();
}

Status RenameFileTo(const char16_t* from, const char16_t* to, bool replace) {
  zr_mp_c scratch;
  char* source = nullptr;
  char* target = nullptr;
  if (Status e = NativePath(&scratch, from, &source)) return e;
  if (Status e = NativePath(&scratch, to, &target)) return e;
  if (replace) {
    if (rename(source, target) != 0) return PathError(errno, target);
    return Status::Ok();
  }
  if (syscall(SYS_renameat2, AT_FDCWD, source, AT_FDCWD, target, kRenameNoReplace) == 0) {
    return Status::Ok();
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return PathError(errno, target);
  // No renameat2 on this file system: a second name that cannot replace anything, then the first
  // goes. A file system without hard links either gets a rename after a look at the place, the
  // nearest it has.
  if (link(source, target) == 0) {
    (void)unlink(source);
    return Status::Ok();
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return PathError(errno, target);
  struct stat st;
  if (lstat(target, &st) == 0) return PathError(EEXIST, target);
  if (rename(source, target) != 0) return PathError(errno, target);
  return Status::Ok();
}

Status files_detail::CreateOneDirectory(const char16_t* full_path) {
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, full_path, &native)) return e;
  if (mkdir(native, 0777) != 0) return PathError(errno, native);
  return Status::Ok();
}

Status QueryFreeSpace(const char16_t* path, uint64_t* bytes, uint32_t* allocation_unit) {
  *bytes = 0;
  if (allocation_unit != nullptr) *allocation_unit = 0;
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, path, &native)) return e;
  for (;;) {
    struct statvfs vfs;
    if (statvfs(native, &vfs) == 0) {
      *bytes = uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
      if (allocation_unit != nullptr) {
        *allocation_unit = vfs.f_frsize <= UINT32_MAX ? static_cast<uint32_t>(vfs.f_frsize) : 0;
      }
      return Status::Ok();
    }
    if (errno != ENOENT) return ErrnoStatus(errno);
    // Not there yet: ask for the folder it will be made in.
    char* slash = strrchr(native, '/');
    if (slash == nullptr) return kErrorPathNotFound;
    if (slash == native) {
      native[1] = 0;
    } else {
      *slash = 0;
    }
  }
}

Status MakeSymbolicLink(const char16_t* path, const char* target) {
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, path, &native)) return e;
  if (symlink(target, native) != 0) return PathError(errno, native);
  return Status::Ok();
}

bool SymbolicLinksWritable() {
  return true;
}

Status SetPathTimes(const char16_t* path, uint64_t, uint64_t write_time) {
  zr_mp_c scratch;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, path, &native)) return e;
  if (write_time == 0) return Status::Ok();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = FromFileTime(write_time);
  if (utimensat(AT_FDCWD, native, times, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError(errno, native);
  }
  return Status::Ok();
}

namespace {

Status SetTimes(FileHandle handle, uint64_t write_time) {
  int fd;
  if (IsNoHandle(handle) || !ToFd(handle, &fd)) return kErrorInvalidHandle;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = FromFileTime(write_time);
  if (futimens(fd, times) != 0) return ErrnoStatus(errno);
  return Status::Ok();
}

}  // namespace

Status SetFileCreationTime(FileHandle handle, uint64_t) {
  // Linux keeps a birth time but offers no way to set it; only the handle is checked.
  int fd;
  if (IsNoHandle(handle) || !ToFd(handle, &fd)) return kErrorInvalidHandle;
  if (fcntl(fd, F_GETFD) == -1) return ErrnoStatus(errno);
  return Status::Ok();
}

Status SetFileWriteTime(FileHandle handle, uint64_t time) {
  return SetTimes(handle, time);
}

// ---- Directory enumeration --------------------------------------------------------------------

struct dir_enum_t {
  DIR* dir;
  uint32_t flags;
  file_info_t self;
  char16_t* path;        // the directory's full path with a trailing backslash, then the entry name
  size_t path_capacity;  // in units
  size_t dir_length;     // units of the directory part
  file_info_t info;
};

namespace {

// Owns an enumerator until it is handed out.
struct EnumRelease {
  void operator()(dir_enum_t* e) const { ReleaseDirectoryEnum(e); }
};

}  // namespace

Status OpenDirectoryEnum(const char16_t* path, uint32_t flags, dir_enum_t** out) {
  *out = nullptr;
  zr_mp_c scratch;
  char16_t* full = FullPath(&scratch, nullptr, path);
  if (full == nullptr) return scratch.failures != 0 ? kErrorOutOfMemory : kErrorInvalidName;
  char* native = nullptr;
  if (Status e = NativePath(&scratch, full, &native)) return e;

  std::unique_ptr<dir_enum_t, EnumRelease> en(
      static_cast<dir_enum_t*>(std::calloc(1, sizeof(dir_enum_t))));
  if (en == nullptr) return kErrorOutOfMemory;
  en->flags = flags;
  en->path = files_detail::StartListingPath(full, &en->dir_length, &en->path_capacity);
  if (en->path == nullptr) return kErrorOutOfMemory;

  int fd;
  do {
    fd = open(native, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError(errno, native);
  struct stat st;
  if (fstat(fd, &st) != 0 || (en->dir = fdopendir(fd)) == nullptr) {
    Status e = ErrnoStatus(errno);
    close(fd);
    return e;
  }
  InfoFromStat(st, &en->self);
  *out = en.release();
  return Status::Ok();
}

Status NextDirectoryEntry(dir_enum_t* e, const char16_t** full_path, size_t* name_pos,
                          const file_info_t** info) {
  if (e == nullptr || e->dir == nullptr) return kErrorInvalidHandle;
  struct dirent* de;
  for (;;) {
    errno = 0;
    de = readdir(e->dir);
    if (de == nullptr) {
      Status r = errno != 0 ? ErrnoStatus(errno) : Status(kErrorNoMoreFiles, std::string());
      closedir(e->dir);
      e->dir = nullptr;
      return r;
    }
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    break;
  }

  const size_t name_units = utf8_to_utf16(nullptr, 0, de->d_name, kUntilNul);
  if (!files_detail::ReserveListingName(&e->path, &e->path_capacity, e->dir_length, name_units)) {
    return kErrorOutOfMemory;
  }
  utf8_to_utf16(e->path + e->dir_length, e->path_capacity - e->dir_length, de->d_name, kUntilNul);

  const int dfd = dirfd(e->dir);
  struct stat st;
  const file_info_t* result;
  if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    InfoFromStat(st, &e->info);
    result = files_detail::ListingRecord(e->flags, &e->info, [&]() -> const file_info_t* {
      if (fstatat(dfd, de->d_name, &st, 0) != 0) return nullptr;
      InfoFromStat(st, &e->info);
      return &e->info;
    });
  } else {
    // The entry went away since it was listed: describe it from the listing alone.
    e->info = file_info_t{};
    e->info.is_directory = de->d_type == DT_DIR;
    e->info.is_link = de->d_type == DT_LNK;
    e->info.attributes = e->info.is_link        ? kFileAttributeReparsePoint
                         : e->info.is_directory ? kFileAttributeDirectory
                                                : kFileAttributeNormal;
    if (e->info.is_link) e->info.reparse_tag = kReparseTagSymlink;
    // The entry is gone, so a link's target cannot be queried.
    result = files_detail::ListingRecord(e->flags, &e->info,
                                         []() -> const file_info_t* { return nullptr; });
  }
  return files_detail::HandOutEntry(e->path, e->dir_length, result, full_path, name_pos, info);
}

const file_info_t* DirectoryEnumInfo(const dir_enum_t* e) {
  return &e->self;
}

void ReleaseDirectoryEnum(dir_enum_t* e) {
  if (e == nullptr) return;
  if (e->dir != nullptr) closedir(e->dir);
  std::free(e->path);
  std::free(e);
}
