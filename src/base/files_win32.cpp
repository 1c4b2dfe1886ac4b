// The file services on the native system calls. Every NTSTATUS becomes a Windows error number
// through RtlNtStatusToDosError right after the call; Win32 calls report GetLastError. A failure
// here carries the system's number alone: the system's own text for it says what went wrong.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_util.h"
#include "base/win32_support.h"

namespace {

// An open that leaves one of these bits out is refused with a sharing violation when somebody
// already holds the file with that access, so the opens that inspect, delete or list pass all
// three.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Rights every handle of this layer asks for.
constexpr ACCESS_MASK kAlwaysGranted =
    SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_READ_EA;
// 61440 bytes. The allocation in OpenDirectoryEnum and both the length and the clamp in Refill
// rely on this one value.
constexpr size_t kListBufferSize = 0xF000;

// H and F change the type of a handle and nothing else; ownership stays where it was.
HANDLE H(FileHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}
FileHandle F(HANDLE handle) {
  return reinterpret_cast<FileHandle>(handle);
}

// CloseFileHandle answers success for these two values, while positioning, length and time setting
// refuse them as invalid.
bool IsNoHandle(FileHandle handle) {
  return handle == 0 || handle == kInvalidFile;
}

Status FromStatus(NTSTATUS status) {
  if (NT_SUCCESS(status)) return Status::Ok();
  return Status(static_cast<uint32_t>(RtlNtStatusToDosError(status)), std::string());
}

// The calling thread's last Win32 error as a failure.
Status LastError() {
  return Status(GetLastError(), std::string());
}

// Native times already count 100 ns steps in the FILETIME way, so the value passes through without
// conversion.
uint64_t Time(const LARGE_INTEGER& t) {
  return static_cast<uint64_t>(t.QuadPart);
}

// No dialog for missing media or unreadable drives, once per process, before the first open.
void SetQuietErrorMode() {
  static LONG done = 0;
  // The exchange returns the old value, so just the one thread that turns 0 into 1 sets the mode.
  if (InterlockedCompareExchange(&done, 1, 0) == 0) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  }
}

// NtCreateFile on `path` with the given parameters (case-insensitive name lookup, no root, no
// security descriptor, no allocation size, no extended attributes).
Status NativeOpen(const char16_t* path, ACCESS_MASK access, ULONG attributes, ULONG share,
                  ULONG disposition, ULONG options, HANDLE* out) {
  *out = INVALID_HANDLE_VALUE;
  zr_mp_c scratch;
  char16_t* nt_path = nullptr;
  if (Status e = ToNtPath(&scratch, path, &nt_path)) return e;
  SetQuietErrorMode();
  UNICODE_STRING name;
  name.Buffer = W(nt_path);
  name.Length = static_cast<USHORT>(wtext_len(nt_path) * sizeof(char16_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb = {};
  HANDLE h = nullptr;
  const NTSTATUS status = NtCreateFile(&h, access, &oa, &iosb, nullptr, attributes, share,
                                       disposition, options, nullptr, 0);
  if (!NT_SUCCESS(status)) return FromStatus(status);
  *out = h;
  return Status::Ok();
}

// Opens any kind of object for reading its attributes only.
Status OpenForQuery(const char16_t* path, bool follow_links, HANDLE* out) {
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
  if (!follow_links) options |= FILE_OPEN_REPARSE_POINT;
  return NativeOpen(path, SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, kShareAll, FILE_OPEN, options,
                    out);
}

// Junctions and symbolic links count as links. A reparse point with another tag is treated as the
// plain file or directory its attributes describe.
bool IsLinkTag(uint32_t tag) {
  return tag == kReparseTagMountPoint || tag == kReparseTagSymlink;
}

// Reads attributes and reparse_tag, so both must be filled in first. A junction with attributes
// 0x410 (directory 0x10, reparse point 0x400) becomes a link and not a directory, so a caller
// descending by is_directory does not walk through it.
void Classify(file_info_t* info) {
  info->is_link =
      (info->attributes & kFileAttributeReparsePoint) != 0 && IsLinkTag(info->reparse_tag);
  info->is_directory = (info->attributes & kFileAttributeDirectory) != 0 && !info->is_link;
  if (info->is_directory || info->is_link) info->size = 0;
}

// Fills a record from an open handle.
Status InfoFromHandle(HANDLE h, file_info_t* info) {
  *info = file_info_t{};
  // Room for the record and a short name; the name part is not needed, and an answer that could
  // not hold it still carries everything else.
  union {
    FILE_ALL_INFORMATION all;
    unsigned char bytes[sizeof(FILE_ALL_INFORMATION) + 512];
  } buffer;
  IO_STATUS_BLOCK iosb = {};
  NTSTATUS status = NtQueryInformationFile(h, &iosb, &buffer, sizeof(buffer), FileAllInformation);
  if (!NT_SUCCESS(status) && status != nt::kStatusBufferOverflow) return FromStatus(status);
  const FILE_BASIC_INFORMATION& basic = buffer.all.BasicInformation;
  info->attributes = basic.FileAttributes;
  info->creation_time = Time(basic.CreationTime);
  info->access_time = Time(basic.LastAccessTime);
  info->write_time = Time(basic.LastWriteTime);
  info->change_time = Time(basic.ChangeTime);
  info->size = static_cast<uint64_t>(buffer.all.StandardInformation.EndOfFile.QuadPart);
  if (info->attributes & kFileAttributeReparsePoint) {
    FILE_ATTRIBUTE_TAG_INFORMATION tag = {};
    status = NtQueryInformationFile(h, &iosb, &tag, sizeof(tag), FileAttributeTagInformation);
    if (!NT_SUCCESS(status)) return FromStatus(status);
    info->reparse_tag = tag.ReparseTag;
  }
  Classify(info);
  return Status::Ok();
}

Status SetBasic(HANDLE h, const FILE_BASIC_INFORMATION& basic) {
  IO_STATUS_BLOCK iosb = {};
  FILE_BASIC_INFORMATION copy = basic;
  return FromStatus(NtSetInformationFile(h, &iosb, &copy, sizeof(copy), FileBasicInformation));
}

Status MarkForDeletion(HANDLE h) {
  IO_STATUS_BLOCK iosb = {};
  // (The field's name collides with the DeleteFile macro of the Windows headers.)
  FILE_DISPOSITION_INFORMATION disposition = {TRUE};
  return FromStatus(NtSetInformationFile(h, &iosb, &disposition, sizeof(disposition),
                                         FileDispositionInformation));
}

Status SysRead(FileHandle handle, void* buffer, uint32_t length, uint32_t* done) {
  DWORD n = 0;
  const BOOL ok = ReadFile(H(handle), buffer, length, &n, nullptr);
  *done = n;
  return ok ? Status::Ok() : LastError();
}

// The offset goes in the OVERLAPPED record; on a synchronous handle the call waits for the
// transfer. The end of the file is ERROR_HANDLE_EOF here, which ends the transfer as a read of
// nothing does.
Status SysReadAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t length,
                 uint32_t* done) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const BOOL ok = ReadFile(H(handle), buffer, length, &n, &at);
  *done = n;
  return ok ? Status::Ok() : LastError();
}

Status SysWrite(FileHandle handle, const void* data, uint32_t length, uint32_t* done) {
  DWORD n = 0;
  const BOOL ok = WriteFile(H(handle), data, length, &n, nullptr);
  *done = n;
  return ok ? Status::Ok() : LastError();
}

Status SysListDirectory(FileHandle directory, void* buffer, uint32_t length, uint32_t info_class,
                        uint32_t* filled) {
  IO_STATUS_BLOCK iosb = {};
  const NTSTATUS status =
      NtQueryDirectoryFile(H(directory), nullptr, nullptr, nullptr, &iosb, buffer, length,
                           static_cast<FILE_INFORMATION_CLASS>(info_class), FALSE, nullptr, FALSE);
  *filled = NT_SUCCESS(status) ? static_cast<uint32_t>(iosb.Information) : 0;
  return FromStatus(status);
}

}  // namespace

file_io_t g_file_io = {&SysRead, &SysWrite, &SysReadAt, &SysListDirectory};

Status OpenFileByPath(const char16_t* path, uint32_t flags, FileHandle* handle) {
  *handle = kInvalidFile;
  if (path == nullptr) return kErrorOutOfMemory;
  if (path[0] == 0) return kErrorInvalidName;

  const bool writes = (flags & (kOpenWriteData | kOpenCreate | kOpenTruncate)) != 0;
  ACCESS_MASK access = kAlwaysGranted;
  if (flags & kOpenReadData) access |= FILE_READ_DATA;
  if (flags & kOpenExecute) access |= FILE_EXECUTE;
  if (flags & (kOpenWriteAttributes | kOpenCreate)) access |= FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;
  if (writes) access |= FILE_WRITE_DATA;
  if (flags & kOpenAsync) access &= ~static_cast<ACCESS_MASK>(SYNCHRONIZE);

  ULONG share = kShareAll;
  if (writes && (flags & kOpenShareWrite) == 0) share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  if (flags & kOpenDenyWrite) share &= ~static_cast<ULONG>(FILE_SHARE_WRITE);

  const bool createNew = (flags & kOpenCreateNew) != 0;
  const bool create = (flags & kOpenCreate) != 0 || createNew;
  const bool truncate = (flags & kOpenTruncate) != 0;
  ULONG disposition = createNew            ? FILE_CREATE
                      : create && truncate ? FILE_OVERWRITE_IF
                      : create             ? FILE_OPEN_IF
                      : truncate           ? FILE_OVERWRITE
                                           : FILE_OPEN;
  ULONG attributes =
      create ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
  if (flags & kOpenUnbuffered) options |= FILE_NO_INTERMEDIATE_BUFFERING;
  if (flags & kOpenAsync) options &= ~static_cast<ULONG>(FILE_SYNCHRONOUS_IO_NONALERT);
  // A new file is never made through a link; a file is what is made, not a directory.
  if (createNew) options |= FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE;

  HANDLE h;
  Status e = NativeOpen(path, access, attributes, share, disposition, options, &h);
  if (e == kErrorAccessDenied && create && !createNew) {
    // Overwriting an existing hidden or system file is refused unless the new attributes keep
    // those bits; ask once more for exactly that.
    disposition = truncate ? FILE_OVERWRITE : FILE_OPEN;
    attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    e = NativeOpen(path, access, attributes, share, disposition, options, &h);
  }
  // The same answer as POSIX gives for a name that is taken.
  if (createNew && e == kErrorAlreadyExists) e = Status(kErrorFileExists, std::string());
  if (e.ok()) *handle = F(h);
  return e;
}

Status CloseFileHandle(FileHandle handle) {
  if (IsNoHandle(handle)) return Status::Ok();
  if ((handle & 3) != 3) return FromStatus(NtClose(H(handle)));
  // A console handle of older systems: a standard handle that is not a console stays open.
  static const DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD which : kStandard) {
    if (GetStdHandle(which) == H(handle)) {
      DWORD mode;
      if (!GetConsoleMode(H(handle), &mode)) return Status::Ok();
      break;
    }
  }
  return CloseHandle(H(handle)) ? Status::Ok() : LastError();
}

Status SetFilePosition(FileHandle handle, uint64_t offset, uint64_t* position) {
  if (IsNoHandle(handle)) return kErrorInvalidHandle;
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(NO_ERROR);
  const DWORD low =
      SetFilePointer(H(handle), static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER) {
    const DWORD e = GetLastError();
    if (e != NO_ERROR) return Status(e, std::string());
  }
  if (position != nullptr) *position = (uint64_t{static_cast<DWORD>(high)} << 32) | low;
  return Status::Ok();
}

Status GetFileLength(FileHandle handle, uint64_t* length) {
  if (IsNoHandle(handle)) return kErrorInvalidHandle;
  LONG high = 0;
  SetLastError(NO_ERROR);
  const DWORD low = SetFilePointer(H(handle), 0, &high, FILE_END);
  if (low == INVALID_SET_FILE_POINTER) {
    const DWORD e = GetLastError();
    if (e != NO_ERROR) return Status(e, std::string());
  }
  *length = (uint64_t{static_cast<DWORD>(high)} << 32) | low;
  return Status::Ok();
}

Status FlushFileToDisk(FileHandle handle) {
  if (IsNoHandle(handle)) return kErrorInvalidHandle;
  if (!FlushFileBuffers(H(handle))) return LastError();
  return Status::Ok();
}

Status DuplicateFileHandle(FileHandle handle, FileHandle* duplicate) {
  *duplicate = kInvalidFile;
  if (handle == kInvalidFile) return kErrorInvalidHandle;
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), H(handle), GetCurrentProcess(), &out, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return LastError();
  }
  *duplicate = F(out);
  return Status::Ok();
}

Status OpenNullDevice(FileHandle* handle) {
  HANDLE h = CreateFileW(L"\\\\.\\NUL", FILE_READ_DATA | FILE_WRITE_DATA, kShareAll, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *handle = kInvalidFile;
    return LastError();
  }
  *handle = F(h);
  return Status::Ok();
}

Status GetStandardHandle(uint32_t which, FileHandle* handle) {
  *handle = kInvalidFile;
  static const DWORD kWhich[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (which > kStandardError) return kErrorInvalidParameter;
  const HANDLE h = GetStdHandle(kWhich[which]);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  *handle = F(h);
  return Status::Ok();
}

Status QueryPathExists(const char16_t* path, bool* is_directory) {
  HANDLE h;
  if (Status e = OpenForQuery(path, true, &h)) return e;
  const ScopedHandle owned(h);
  if (is_directory != nullptr) {
    FILE_STANDARD_INFORMATION standard = {};
    IO_STATUS_BLOCK iosb = {};
    Status e = FromStatus(
        NtQueryInformationFile(h, &iosb, &standard, sizeof(standard), FileStandardInformation));
    *is_directory = e.ok() && standard.Directory;
    return e;
  }
  return Status::Ok();
}

Status QueryFileInfo(const char16_t* path, bool follow_links, file_info_t* info) {
  *info = file_info_t{};
  HANDLE h;
  if (Status e = OpenForQuery(path, follow_links, &h)) return e;
  const ScopedHandle owned(h);
  return InfoFromHandle(h, info);
}

Status QueryFileIdentity(const char16_t* path, bool follow_links, file_identity_t* identity) {
  *identity = file_identity_t{};
  HANDLE h;
  if (Status e = OpenForQuery(path, follow_links, &h)) return e;
  const ScopedHandle owned(h);
  BY_HANDLE_FILE_INFORMATION record = {};
  if (!GetFileInformationByHandle(h, &record)) return LastError();
  identity->volume = record.dwVolumeSerialNumber;
  identity->index = (uint64_t{record.nFileIndexHigh} << 32) | record.nFileIndexLow;
  return Status::Ok();
}

Status QueryPathSeekable(const char16_t* path, bool* seekable) {
  *seekable = false;
  HANDLE h;
  if (Status e = OpenForQuery(path, true, &h)) return e;
  const ScopedHandle owned(h);
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return LastError();
  *seekable = type == FILE_TYPE_DISK;
  return Status::Ok();
}

Status DeleteFileByPath(const char16_t* path) {
  if (path == nullptr) return kErrorOutOfMemory;
  if (path[0] == 0) return kErrorInvalidName;
  HANDLE h;
  Status e = NativeOpen(path,
                        DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                            FILE_READ_EA | FILE_WRITE_EA,
                        0, kShareAll, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (e) return e;
  const ScopedHandle owned(h);
  e = MarkForDeletion(h);
  if (e == kErrorAccessDenied) {
    // A read-only file refuses deletion until the attribute is gone; -1 leaves the times alone.
    FILE_BASIC_INFORMATION basic = {};
    basic.CreationTime.QuadPart = -1;
    basic.LastAccessTime.QuadPart = -1;
    basic.LastWriteTime.QuadPart = -1;
    basic.ChangeTime.QuadPart = -1;
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetBasic(h, basic).ok()) e = MarkForDeletion(h);
  }
  return e;
}

namespace {

// The Win32 form of a path that takes any length: "\\?\C:\x" for the native "\??\C:\x".
Status LongWin32Path(zr_mp_c* pool, const char16_t* path, char16_t** out) {
  *out = nullptr;
  if (path == nullptr) return kErrorOutOfMemory;
  if (path[0] == 0) return kErrorInvalidName;
  char16_t* nt_path = nullptr;
  if (Status e = ToNtPath(pool, path, &nt_path)) return e;
  if (wtext_len(nt_path) < 4 || nt_path[0] != u'\\' || nt_path[1] != u'?' || nt_path[2] != u'?' ||
      nt_path[3] != u'\\') {
    return kErrorInvalidName;  // a native name given directly has no Win32 form
  }
  nt_path[1] = u'\\';
  nt_path[2] = u'?';
  *out = nt_path;
  return Status::Ok();
}

}  // namespace

namespace {

// MoveFileExW of two portable paths, each made a long Win32 path first.
Status MovePath(const char16_t* from, const char16_t* to, DWORD flags) {
  zr_mp_c scratch;
  char16_t* source = nullptr;
  char16_t* target = nullptr;
  if (Status e = LongWin32Path(&scratch, from, &source)) return e;
  if (Status e = LongWin32Path(&scratch, to, &target)) return e;
  SetQuietErrorMode();
  if (!MoveFileExW(W(source), W(target), flags)) return LastError();
  return Status::Ok();
}

}  // namespace

Status RenameFileReplacing(const char16_t* from, const char16_t* to) {
  return MovePath(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

Status RenameFileTo(const char16_t* from, const char16_t* to, bool replace) {
  Status e = MovePath(from, to, replace ? DWORD{MOVEFILE_REPLACE_EXISTING} : DWORD{0});
  // The name is taken: the same answer as a create that finds something in its place.
  if (e == kErrorAlreadyExists) return kErrorFileExists;
  return e;
}

Status files_detail::CreateOneDirectory(const char16_t* full_path) {
  HANDLE h;
  Status e =
      NativeOpen(full_path, SYNCHRONIZE | FILE_LIST_DIRECTORY, FILE_ATTRIBUTE_NORMAL, kShareAll,
                 FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (e.ok()) NtClose(h);
  return e;
}

namespace {

// The bytes per cluster of the volume that holds the existing path `full`; 0 when it cannot be
// told.
uint32_t ClusterBytes(const char16_t* full) {
  wchar_t root[MAX_PATH + 1];
  if (!GetVolumePathNameW(reinterpret_cast<LPCWSTR>(full), root, MAX_PATH)) return 0;
  DWORD sectors = 0, sectorBytes = 0, freeClusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceW(root, &sectors, &sectorBytes, &freeClusters, &clusters)) return 0;
  const uint64_t bytes = uint64_t{sectors} * sectorBytes;
  return bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}

}  // namespace

Status QueryFreeSpace(const char16_t* path, uint64_t* bytes, uint32_t* allocation_unit) {
  *bytes = 0;
  if (allocation_unit != nullptr) *allocation_unit = 0;
  if (path == nullptr) return kErrorOutOfMemory;
  zr_mp_c scratch;
  char16_t* full = FullPath(&scratch, nullptr, path);
  if (full == nullptr) return kErrorInvalidName;
  for (;;) {
    ULARGE_INTEGER available;
    if (GetDiskFreeSpaceExW(reinterpret_cast<LPCWSTR>(full), &available, nullptr, nullptr)) {
      *bytes = available.QuadPart;
      if (allocation_unit != nullptr) *allocation_unit = ClusterBytes(full);
      return Status::Ok();
    }
    const uint32_t e = GetLastError();
    if (e != kErrorFileNotFound && e != kErrorPathNotFound) return Status(e, std::string());
    // Not there yet: ask for the folder it will be made in.
    size_t length = 0;
    while (full[length] != 0) ++length;
    while (length > 0 && full[length - 1] == u'\\') --length;
    while (length > 0 && full[length - 1] != u'\\') --length;
    if (length <= 3) return Status(e, std::string());
    full[length] = 0;
  }
}

Status MakeSymbolicLink(const char16_t* path, const char* target) {
  (void)path;
  (void)target;
  return kErrorNotSupported;
}

bool SymbolicLinksWritable() {
  return false;
}

Status SetPathTimes(const char16_t* path, uint64_t creation_time, uint64_t write_time) {
  HANDLE h;
  if (Status e = NativeOpen(path, SYNCHRONIZE | FILE_WRITE_ATTRIBUTES, 0, kShareAll, FILE_OPEN,
                            FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &h)) {
    return e;
  }
  const ScopedHandle owned(h);
  FILE_BASIC_INFORMATION basic = {};
  basic.CreationTime.QuadPart = creation_time != 0 ? static_cast<LONGLONG>(creation_time) : -1;
  basic.LastAccessTime.QuadPart = -1;
  basic.LastWriteTime.QuadPart = write_time != 0 ? static_cast<LONGLONG>(write_time) : -1;
  basic.ChangeTime.QuadPart = -1;
  return SetBasic(h, basic);
}

namespace {

// -1 in every other slot leaves that time alone and stops the file system from updating it
// through this handle; attributes 0 leave the attributes alone.
Status SetOneTime(FileHandle handle, uint64_t time, bool creation) {
  if (IsNoHandle(handle)) return kErrorInvalidHandle;
  FILE_BASIC_INFORMATION basic = {};
  basic.CreationTime.QuadPart = -1;
  basic.LastAccessTime.QuadPart = -1;
  basic.LastWriteTime.QuadPart = -1;
  basic.ChangeTime.QuadPart = -1;
  (creation ? basic.CreationTime : basic.LastWriteTime).QuadPart = static_cast<LONGLONG>(time);
  return SetBasic(H(handle), basic);
}

}  // namespace

Status SetFileCreationTime(FileHandle handle, uint64_t time) {
  return SetOneTime(handle, time, true);
}

Status SetFileWriteTime(FileHandle handle, uint64_t time) {
  return SetOneTime(handle, time, false);
}

// ---- Directory enumeration --------------------------------------------------------------------

struct dir_enum_t {
  HANDLE handle;  // null once the listing has ended
  uint32_t flags;
  // Record of the directory itself, taken once at opening and not refreshed during the listing.
  file_info_t self;
  char16_t* path;         // the directory's full path and a backslash, then the current name
  size_t path_capacity;   // in units
  size_t dir_length;      // units of the directory part
  unsigned char* buffer;  // kListBufferSize bytes of raw entries
  size_t filled;          // bytes of raw entries in the buffer
  size_t next;            // offset of the next raw entry; filled when the buffer is used up
  // Tells how to parse the bytes in the buffer, so it may change only together with a refill.
  uint32_t info_class;
  // Rewritten for each entry, so a pointer to it holds its meaning until the next step.
  file_info_t info;
  // Kept apart from `info` because QueryFileInfo clears its output first: a failed look at a
  // link's target must not wipe the link's own record.
  file_info_t target;
};

namespace {

// Where the fields of the two listing classes lie; both begin alike up to the name length.
struct EntryLayout {
  // Byte offsets from the start of an entry.
  size_t name_length, name, reparse_tag;
};
constexpr EntryLayout kExtdLayout = {offsetof(nt::FileIdExtdDirInformation, FileNameLength),
                                     offsetof(nt::FileIdExtdDirInformation, FileName),
                                     offsetof(nt::FileIdExtdDirInformation, ReparsePointTag)};
// In the full-directory class the EA size field holds the reparse tag of a reparse point.
constexpr EntryLayout kFullLayout = {offsetof(FILE_ID_FULL_DIR_INFORMATION, FileNameLength),
                                     offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName),
                                     offsetof(FILE_ID_FULL_DIR_INFORMATION, EaSize)};

// Copying avoids reading a byte buffer through a pointer of another type and asks nothing of the
// alignment.
ULONG ReadUlong(const unsigned char* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

uint64_t ReadTime(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The information of one raw listing entry.
void EntryInfo(const unsigned char* entry, const EntryLayout& layout, file_info_t* rec) {
  // The leading fields are those of every listing class.
  using Full = FILE_ID_FULL_DIR_INFORMATION;
  *rec = file_info_t{};
  rec->attributes = ReadUlong(entry + offsetof(Full, FileAttributes));
  rec->creation_time = ReadTime(entry + offsetof(Full, CreationTime));
  rec->access_time = ReadTime(entry + offsetof(Full, LastAccessTime));
  rec->write_time = ReadTime(entry + offsetof(Full, LastWriteTime));
  rec->change_time = ReadTime(entry + offsetof(Full, ChangeTime));
  rec->size = ReadTime(entry + offsetof(Full, EndOfFile));
  // For other entries the field is no tag; in the full-directory class it would be the size of the
  // extended attributes.
  if (rec->attributes & kFileAttributeReparsePoint) {
    rec->reparse_tag = ReadUlong(entry + layout.reparse_tag);
  }
  Classify(rec);
}

// Owns an enumerator until it is handed out.
struct EnumRelease {
  void operator()(dir_enum_t* e) const { ReleaseDirectoryEnum(e); }
};

// Can be called repeatedly. The null handle makes later NextDirectoryEntry calls fail as invalid
// and keeps ReleaseDirectoryEnum from closing it twice.
void EndListing(dir_enum_t* e) {
  if (e->handle != nullptr) NtClose(e->handle);
  e->handle = nullptr;
}

// Refills the buffer. The first listing asks for 60; when that is refused the enumerator keeps to
// 38 from then on.
Status Refill(dir_enum_t* e) {
  uint32_t filled = 0;
  Status r =
      g_file_io.list_directory(F(e->handle), e->buffer, kListBufferSize, e->info_class, &filled);
  if (r && e->info_class == nt::kFileIdExtdDirectoryInformation) {
    e->info_class = nt::kFileIdFullDirectoryInformation;
    r = g_file_io.list_directory(F(e->handle), e->buffer, kListBufferSize, e->info_class, &filled);
  }
  if (r) return r;
  e->filled = filled < kListBufferSize ? filled : kListBufferSize;
  e->next = 0;
  return Status::Ok();
}

}  // namespace

Status OpenDirectoryEnum(const char16_t* path, uint32_t flags, dir_enum_t** out) {
  *out = nullptr;
  zr_mp_c scratch;
  char16_t* full = FullPath(&scratch, nullptr, path);
  if (full == nullptr) return scratch.failures != 0 ? kErrorOutOfMemory : kErrorInvalidName;

  std::unique_ptr<dir_enum_t, EnumRelease> en(
      static_cast<dir_enum_t*>(std::calloc(1, sizeof(dir_enum_t))));
  if (en == nullptr) return kErrorOutOfMemory;
  en->flags = flags;
  en->info_class = nt::kFileIdExtdDirectoryInformation;
  en->path = files_detail::StartListingPath(full, &en->dir_length, &en->path_capacity);
  en->buffer = static_cast<unsigned char*>(std::malloc(kListBufferSize));
  if (en->path == nullptr || en->buffer == nullptr) return kErrorOutOfMemory;

  HANDLE h;
  Status e = NativeOpen(full, kAlwaysGranted | FILE_LIST_DIRECTORY, 0, kShareAll, FILE_OPEN,
                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (e.ok()) {
    en->handle = h;
    e = InfoFromHandle(h, &en->self);
  }
  if (e) return e;
  *out = en.release();
  return Status::Ok();
}

Status NextDirectoryEntry(dir_enum_t* e, const char16_t** full_path, size_t* name_pos,
                          const file_info_t** info) {
  if (e == nullptr || e->handle == nullptr) return kErrorInvalidHandle;
  const unsigned char* entry;
  size_t name_units;
  const EntryLayout* layout;
  for (;;) {
    if (e->next >= e->filled) {
      Status r = Refill(e);
      if (r) {
        EndListing(e);
        return r;
      }
    }
    layout = e->info_class == nt::kFileIdExtdDirectoryInformation ? &kExtdLayout : &kFullLayout;
    entry = e->buffer + e->next;
    if (e->next + layout->name > e->filled) {
      EndListing(e);
      return kErrorNoMoreFiles;
    }
    const ULONG name_bytes = ReadUlong(entry + layout->name_length);
    if (e->next + layout->name + name_bytes > e->filled) {
      EndListing(e);
      return kErrorNoMoreFiles;
    }
    const ULONG next_offset = ReadUlong(entry);
    e->next = next_offset == 0 ? e->filled : e->next + next_offset;
    name_units = name_bytes / sizeof(char16_t);
    const auto* name = reinterpret_cast<const char16_t*>(entry + layout->name);
    const bool dot = name_units == 1 && name[0] == u'.';
    const bool dotdot = name_units == 2 && name[0] == u'.' && name[1] == u'.';
    if (!dot && !dotdot) break;
  }

  if (!files_detail::ReserveListingName(&e->path, &e->path_capacity, e->dir_length, name_units)) {
    return kErrorOutOfMemory;
  }
  std::memcpy(e->path + e->dir_length, entry + layout->name, name_units * sizeof(char16_t));
  e->path[e->dir_length + name_units] = 0;

  file_info_t& rec = e->info;
  EntryInfo(entry, *layout, &rec);

  const file_info_t* result =
      files_detail::ListingRecord(e->flags, &rec, [&]() -> const file_info_t* {
        return QueryFileInfo(e->path, true, &e->target).ok() ? &e->target : nullptr;
      });
  return files_detail::HandOutEntry(e->path, e->dir_length, result, full_path, name_pos, info);
}

// The pointer refers into the enumerator: it remains usable after the listing has ended, but not
// after ReleaseDirectoryEnum.
const file_info_t* DirectoryEnumInfo(const dir_enum_t* e) {
  return &e->self;
}

// Accepts null and enumerators that were only partly set up, as the early returns of
// OpenDirectoryEnum leave them.
void ReleaseDirectoryEnum(dir_enum_t* e) {
  if (e == nullptr) return;
  EndListing(e);
  std::free(e->buffer);
  std::free(e->path);
  std::free(e);
}
