// Files and directories: opening with a compact set of open flags, reading and writing in large
// pieces, positioning, deleting (read-only files too), creating a directory with its missing
// ancestors, file times, information records, directory enumeration and the deletion of a whole
// tree without recursion.
//
// Common rules:
//   - Paths are UTF-16 Windows paths; they may be relative and may use slashes. Every operation
//     makes them absolute and canonical first (`FullPath`, base/path.h).
//   - Every operation returns a Status (base/status.h) carrying a Windows error number
//     (base/error.h); on POSIX its words say what was being done, on which path, and errno's own
//     words.
//   - A handle is the system's handle value (a file descriptor on POSIX); `kInvalidFile` (-1) is
//     the absence of a handle, and close, positioning and time setting treat 0 the same way.
//
// POSIX builds keep the same contract on Linux system calls, with these differences:
//   - A path is turned into a native one at this layer's boundary: UTF-8, slashes for
//     backslashes; a rooted path without a drive ("\tmp\x") is an absolute path ("/tmp/x"); a
//     drive letter or a UNC root has no meaning there and fails with 123.
//   - A handle is a file descriptor. Descriptors this layer opens are never 0 to 2, so that 0
//     always reads as no handle; the standard input (descriptor 0) therefore cannot be positioned
//     or closed through this layer, only read.
//   - Sharing modes (open flags 0x020 and 0x040) have no POSIX meaning and are ignored, as are
//     0x004 and 0x800 (attribute and execute rights come with the file's own permissions), 0x200
//     (bypassing the page cache needs aligned buffers and some file systems refuse it) and 0x400.
//     Write access comes with 0x008, 0x080 and 0x100. The hidden/system retry of opening does not
//     exist.
//   - `SetFileCreationTime` succeeds without effect: Linux cannot set a creation time, and the
//     information records carry a creation time of 0 (no time). A write time that was set is
//     changed again by later writes through any descriptor.
//   - Information records are made from lstat/stat: a symbolic link is a link (reparse point
//     0x400 with tag 0xA000000C); attributes are 0x10 for a directory, 0x80 for any other file,
//     plus 0x1 when the entry has no write permission bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

struct malloc_i;

// ---- Handles ----------------------------------------------------------------------------------

using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

// ---- Open flags -------------------------------------------------------------------------------

enum : uint32_t {
  kOpenNoEffect = 0x001,  // set by callers together with kOpenReadData
  kOpenReadData = 0x002,
  kOpenWriteAttributes = 0x004,  // write attributes and extended attributes
  kOpenWriteData = 0x008,
  kOpenDenyWrite = 0x020,   // others may not write while this handle is open
  kOpenShareWrite = 0x040,  // others may write even though this handle writes
  kOpenCreate = 0x080,      // create the file when it does not exist
  kOpenTruncate = 0x100,    // truncate an existing file
  kOpenUnbuffered = 0x200,
  kOpenAsync = 0x400,  // asynchronous handle (no synchronous I/O)
  kOpenExecute = 0x800,
  // Create a new file: anything at the path, a link included, fails the open with 80, and a
  // link there is never followed.
  kOpenCreateNew = 0x1000,

  // The sets in use.
  // Read; others may read, write and delete (probing, part search).
  kOpenProbe = kOpenReadData | kOpenNoEffect,
  // Read; others may read and delete but not write (image reads).
  kOpenImage = kOpenReadData | kOpenNoEffect | kOpenDenyWrite,
  // Write data and attributes, create or truncate.
  kOpenExtract = kOpenWriteAttributes | kOpenWriteData | kOpenCreate | kOpenTruncate,
  // Write data and attributes, a new file only (extracted files).
  kOpenExtractNew = kOpenWriteAttributes | kOpenWriteData | kOpenCreateNew,
  // Read with execute access, existing file only.
  kOpenReadBack = kOpenReadData | kOpenNoEffect | kOpenExecute,
};
// The sets keep the Windows values the contracts give them.
static_assert(kOpenProbe == 3, "kOpenProbe");
static_assert(kOpenImage == 35, "kOpenImage");
static_assert(kOpenExtract == 396, "kOpenExtract");
static_assert(kOpenExtractNew == 4108, "kOpenExtractNew");
static_assert(kOpenReadBack == 2051, "kOpenReadBack");

// ---- File attributes and reparse tags ---------------------------------------------------------

enum : uint32_t {
  kFileAttributeReadOnly = 0x1,
  kFileAttributeHidden = 0x2,
  kFileAttributeSystem = 0x4,
  kFileAttributeDirectory = 0x10,
  kFileAttributeArchive = 0x20,
  kFileAttributeNormal = 0x80,
  kFileAttributeReparsePoint = 0x400,

  kReparseTagMountPoint = 0xA0000003,
  kReparseTagSymlink = 0xA000000C,
};

// One file or directory, as a query or an enumeration describes it. Times are FILETIME values
// (100 ns units since 1601-01-01 UTC; 0 = no time).
struct file_info_t {
  uint32_t attributes;
  uint32_t reparse_tag;  // valid when attributes has kFileAttributeReparsePoint
  uint64_t creation_time;
  uint64_t access_time;
  uint64_t write_time;
  uint64_t change_time;
  uint64_t size;      // 0 for directories and links
  bool is_link;       // a reparse point tagged as a mount point or a symbolic link
  bool is_directory;  // the directory attribute is set and the entry is not a link
};

// ---- Paths ------------------------------------------------------------------------------------

// The native path name of a path (Windows object manager syntax), taken from `pool`:
//   - drive path "C:\x" -> "\??\C:\x";
//   - "\\.\x" or "\\?\x" -> "\??\x";
//   - "\\=\x" -> "\x" (a native name given directly, such as a device path);
//   - UNC "\\srv\share\x" -> "\??\UNC\srv\share\x".
// 123 for a path that cannot be made full, has another form or needs more than 65,535 bytes; 14
// when memory runs out. Text work only (apart from reading the current directory for a relative
// path), the same on every platform.
Status ToNtPath(malloc_i* pool, const char16_t* path, char16_t** nt_path);

// The native path of a path on POSIX systems, taken from `pool`: the full path (against the
// current directory) in UTF-8 with slashes, a rooted path without a drive being absolute
// ("\tmp\x" -> "/tmp/x"). 123 for a drive letter or a UNC root, which have no meaning there, and
// for a path that cannot be made full; 14 when memory runs out. Text work only, like ToNtPath.
Status ToPosixPath(malloc_i* pool, const char16_t* path, char** native);

// A native POSIX path as a path of this system (UTF-16, backslashes), taken from `pool`; null when
// memory runs out. A broken UTF-8 sequence becomes U+FFFF.
char16_t* FromPosixPath(malloc_i* pool, const char* native);

// ---- Files ------------------------------------------------------------------------------------

// Opens or creates a file (or opens a directory for reading) with the given open flags. No path
// gives 14, an empty one 123. On failure *handle is kInvalidFile.
Status OpenFileByPath(const char16_t* path, uint32_t flags, FileHandle* handle);

// Closes a handle; none (0 or -1) does nothing. A standard handle of the process that is not a
// console stays open on Windows.
Status CloseFileHandle(FileHandle handle);

// Synchronous transfers in pieces of at most 16 MiB. A shorter piece ends the call. End of file,
// a full disk (38, 39, 112), the closure of a pipe or network connection (59, 64, 109, 232, 1236)
// or a piece that moves nothing end the call: a read returns 0 with the bytes so far; a write
// returns 0 when at least one byte was written, else the piece's error (closures as 109). Any other
// error of a piece is returned. The count (optional) is stored in every case.
Status ReadFileBytes(FileHandle handle, void* buffer, size_t length, size_t* read);
Status WriteFileBytes(FileHandle handle, const void* data, size_t length, size_t* written);

// A read as ReadFileBytes, from `offset` bytes from the start of the file, whatever the handle's
// position: pread on POSIX (the position stays), ReadFile with the offset in an OVERLAPPED record
// on Windows (the position moves past what was read; a handle opened for synchronous transfers,
// as OpenFileByPath opens them, waits for each). Several threads may read one handle this way at
// once, as long as nobody moves its position meanwhile.
Status ReadFileBytesAt(FileHandle handle, uint64_t offset, void* buffer, size_t length,
                       size_t* read);

// Moves the position to `offset` bytes from the start; the new position (optional) is stored.
// No handle gives 6.
Status SetFilePosition(FileHandle handle, uint64_t offset, uint64_t* position);

// The file's length. Moves the position to the end of the file and leaves it there.
Status GetFileLength(FileHandle handle, uint64_t* length);

// Writes the file's data and its record through to the disk (fsync; FlushFileBuffers), so that
// what was written survives a crash of the system. No handle gives 6.
Status FlushFileToDisk(FileHandle handle);

// A new handle to the same open file, same access, not inheritable. -1 gives 6 and -1.
Status DuplicateFileHandle(FileHandle handle, FileHandle* duplicate);

// A handle to the null device (reading gives end of file, writing discards), readable and
// writable.
Status OpenNullDevice(FileHandle* handle);

enum : uint32_t {
  kStandardInput = 0,
  kStandardOutput = 1,
  kStandardError = 2,
};

// The process's standard input, output or error handle (not duplicated: do not close it). The
// handle may be 0 or kInvalidFile when the process has none.
Status GetStandardHandle(uint32_t which, FileHandle* handle);

// ---- Queries and changes by path --------------------------------------------------------------

// 0 when the path names an existing object (links followed); with is_directory given, whether it
// is a directory. Otherwise the error of opening it: 2, 3 and 1168 mean that it is not there.
Status QueryPathExists(const char16_t* path, bool* is_directory);

// Describes the object at path; with follow_links false a link itself is described.
Status QueryFileInfo(const char16_t* path, bool follow_links, file_info_t* info);

// What tells one file from every other while it exists: its volume and its number there (POSIX
// st_dev and st_ino; Windows the volume serial number and the file index). Every name of one
// file, a hard link or a symbolic link followed to it, gives the same identity.
struct file_identity_t {
  uint64_t volume;
  uint64_t index;
};
inline bool SameFile(const file_identity_t& a, const file_identity_t& b) {
  return a.volume == b.volume && a.index == b.index;
}

// The identity of the object at path; with follow_links false a link's own.
Status QueryFileIdentity(const char16_t* path, bool follow_links, file_identity_t* identity);

// Whether the object at path (links followed) can be read at any offset: a file, a directory
// and a block device (a disc drive) can; a pipe, a FIFO, a socket and a character device (a
// terminal, /dev/zero, NUL) give their bytes once, in order, and cannot. POSIX finds it without
// opening the object (opening a FIFO waits for a writer); Windows asks the type of a handle that
// may only read attributes.
Status QueryPathSeekable(const char16_t* path, bool* seekable);

// Deletes a file, an empty directory or a link (never the link's target); a read-only file too.
// A directory with entries gives 145. No path 14, an empty one 123.
Status DeleteFileByPath(const char16_t* path);

// Gives the file at `from` the name `to` in one step, replacing what is at `to` (a link itself,
// never its target), and makes the change last before returning: POSIX rename, then fsync of the
// folder of `to`; Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
// Anyone who opens `to` sees the old file or the new one, never a part of either. Both names must
// be on one volume (17 otherwise).
Status RenameFileReplacing(const char16_t* from, const char16_t* to);

// Gives the file at `from` the name `to` in one step, like RenameFileReplacing but without
// making the change last on the disk: with `replace` false only when nothing is at `to` (80 when
// anything is, a link or a folder included, never followed); with `replace` a file at `to` (a
// link itself, never its target) is replaced. POSIX: rename(2), or renameat2 with
// RENAME_NOREPLACE, where the file system lacks it a new hard link and the removal of `from`;
// Windows: MoveFileExW, with MOVEFILE_REPLACE_EXISTING only for `replace`. Both names must be
// on one volume (17 otherwise).
Status RenameFileTo(const char16_t* from, const char16_t* to, bool replace);

// Creates a directory and every missing ancestor. 0 when it exists as a directory already, 80
// when a file of that name exists; 87 when the path cannot be made full (14 for memory).
Status CreateDirectoryPath(const char16_t* path);

// Creates the one directory at `path`, whose parent must exist, only when nothing of that name
// exists yet: 80 when something does, a directory included, so that a caller that gets 0 knows the
// directory is its own and no one else's. No path 14; 87 when the path cannot be made full.
Status CreateNewDirectory(const char16_t* path);

// Makes a symbolic link at `path`, whose parent must exist, pointing at `target` (UTF-8, written as
// it is), only when nothing of that name exists yet (80 when something does). Windows: 50, since
// its links need rights an extraction does not ask for; SymbolicLinksWritable says so beforehand.
Status MakeSymbolicLink(const char16_t* path, const char* target);
bool SymbolicLinksWritable();

// Bytes free to the caller on the volume that holds `path`, or its nearest existing ancestor
// when the path does not exist yet, and (optional) the volume's allocation unit: the bytes a file
// takes at least and the step its space grows in (POSIX statvfs f_frsize; Windows the bytes per
// cluster), 0 when the volume does not tell.
Status QueryFreeSpace(const char16_t* path, uint64_t* bytes, uint32_t* allocation_unit = nullptr);
// Sets the creation and write times (0: left alone) of the object at `path`, a directory too,
// never through a link at the path. POSIX: the creation time cannot be set.
Status SetPathTimes(const char16_t* path, uint64_t creation_time, uint64_t write_time);
// Set one time of an open file; the file system then stops updating that time through this
// handle, so later writes keep it. No handle gives 6. POSIX: the creation time cannot be set and
// the call succeeds without effect.
Status SetFileCreationTime(FileHandle handle, uint64_t time);
Status SetFileWriteTime(FileHandle handle, uint64_t time);

// ---- Directory enumeration --------------------------------------------------------------------

// What an enumeration gives for entries that are links.
enum : uint32_t {
  // 0: the record of the link's target (the link's own when the target cannot be queried).
  kEnumSkipLinkInfo = 0x1,  // (without kEnumLinkItself) no record for links
  kEnumLinkItself = 0x2,    // the link's own record; the target is not visited
};

// An open enumeration of one directory's entries ("." and ".." left out). Owned by its opener and
// released with ReleaseDirectoryEnum; used by one thread at a time.
struct dir_enum_t;

// Opens an enumeration of the directory at path. On failure *out is null.
Status OpenDirectoryEnum(const char16_t* path, uint32_t flags, dir_enum_t** out);

// The next entry: its full path (valid until the next call), the position where its name starts
// in it, and its record (null for a link under kEnumSkipLinkInfo). Each output is optional. 18 at
// the end; after the end (or any failure of the system's listing call) the enumeration holds no
// handle any more and further calls give 6.
Status NextDirectoryEntry(dir_enum_t* e, const char16_t** full_path, size_t* name_pos,
                          const file_info_t** info);

// The directory's own record, filled when it was opened.
const file_info_t* DirectoryEnumInfo(const dir_enum_t* e);

// Closes the enumeration's handle and frees it; null does nothing.
void ReleaseDirectoryEnum(dir_enum_t* e);

// Deletes a file, a link or a directory with everything below it, never following a link. At most
// 100 directory levels are entered; a non-empty directory further down fails the deletion with
// 145. Stops at the first error other than an entry that vanished and leaves the rest in place.
// A path that does not exist succeeds. 123 when the path cannot be made full.
Status DeleteTree(const char16_t* path);

// ---- Test seam --------------------------------------------------------------------------------

// The single system calls behind the transfers and the directory listing, so that a test can
// reach answers the system rarely gives (a full disk, a closed pipe, a refused listing class).
// Each returns its call's failure (a success, or the Windows error number and words). `g_file_io`
// starts with the system's calls; a test that replaces one restores it.
struct file_io_t {
  // Move at most `length` bytes in one call; *done is the count moved.
  Status (*read)(FileHandle handle, void* buffer, uint32_t length, uint32_t* done);
  Status (*write)(FileHandle handle, const void* data, uint32_t length, uint32_t* done);
  // Read at most `length` bytes at `offset` in one positional call.
  Status (*read_at)(FileHandle handle, uint64_t offset, void* buffer, uint32_t length,
                    uint32_t* done);
  // Windows only (null elsewhere): fill `buffer` with the next raw entries of an open directory in
  // the native information class `info_class` (60 first, 38 when 60 is refused); *filled is the
  // count of bytes written.
  Status (*list_directory)(FileHandle directory, void* buffer, uint32_t length, uint32_t info_class,
                           uint32_t* filled);
};
extern file_io_t g_file_io;

// ---- Between the portable part and the platform part (not for callers) -----------------------

namespace files_detail {
// Creates one directory whose parent exists; `full_path` is full and canonical.
Status CreateOneDirectory(const char16_t* full_path);
// The path buffer of a directory listing (a heap block): the directory's full path and a
// backslash, with room for names after it. *dir_length gets the units of that directory part,
// *capacity the buffer's size in units. Null without memory.
[[nodiscard]] char16_t* StartListingPath(const char16_t* full, size_t* dir_length,
                                         size_t* capacity);
// Makes room in a listing's path buffer for a name of `name_units` units and its terminator after
// the directory part. False without memory; the buffer is then as it was.
[[nodiscard]] bool ReserveListingName(char16_t** path, size_t* capacity, size_t dir_length,
                                      size_t name_units);
// The record a listing gives for an entry whose own record is `own`: for a link (unless
// kEnumLinkItself) none under kEnumSkipLinkInfo, else its target's from `query_target` (a
// callable giving the target's record or null), or its own when the target cannot be queried.
template <typename QueryTarget>
const file_info_t* ListingRecord(uint32_t flags, const file_info_t* own, QueryTarget query_target) {
  if (!own->is_link || (flags & kEnumLinkItself) != 0) return own;
  if (flags & kEnumSkipLinkInfo) return nullptr;
  const file_info_t* target = query_target();
  return target != nullptr ? target : own;
}
// Hands a listed entry (its full path in `path`, its name from `dir_length`) to the caller of
// NextDirectoryEntry through its optional outputs; returns 0.
Status HandOutEntry(const char16_t* path, size_t dir_length, const file_info_t* record,
                    const char16_t** full_path, size_t* name_pos, const file_info_t** info);
}  // namespace files_detail
