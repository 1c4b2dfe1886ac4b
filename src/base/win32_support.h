// The one place that includes <windows.h> (the version macros, WIN32_LEAN_AND_MEAN and NOMINMAX
// are set for every file by the build), plus the native declarations MinGW-w64 lacks and small
// handle wrappers. Included only by *_win32.cpp files.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>

// UTF-16 texts are char16_t in portable code and wchar_t (16 bits) in the Windows API.
inline wchar_t* W(char16_t* s) {
  return reinterpret_cast<wchar_t*>(s);
}
inline const wchar_t* W(const char16_t* s) {
  return reinterpret_cast<const wchar_t*>(s);
}
inline char16_t* U(wchar_t* s) {
  return reinterpret_cast<char16_t*>(s);
}
inline const char16_t* U(const wchar_t* s) {
  return reinterpret_cast<const char16_t*>(s);
}

// Loads a library of the system folder by its full path, so that a file of that name beside the
// program or in the current folder is never taken instead. Null when it cannot be loaded.
inline HMODULE LoadSystemLibrary(const wchar_t* name) {
  wchar_t path[MAX_PATH + 32];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  UINT at = length;
  path[at++] = L'\\';
  for (; *name != 0 && at < MAX_PATH + 31; ++name) path[at++] = *name;
  path[at] = 0;
  return LoadLibraryW(path);
}

// A kernel32/ntdll handle that closes itself.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// ---- Native file-system declarations MinGW-w64 lacks (files, known folders) -------------------
// From the public documentation of the native API; in a namespace of their own so that a later
// MinGW-w64 header that declares the same structures cannot collide with them.
namespace nt {

// NTSTATUS values this code tests for by number.
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);

// FileIdExtdDirectoryInformation and FileIdFullDirectoryInformation.
constexpr ULONG kFileIdExtdDirectoryInformation = 60;
constexpr ULONG kFileIdFullDirectoryInformation = 38;

// One entry of a FileIdExtdDirectoryInformation listing (a 128-bit file id and the reparse tag).
struct FileIdExtdDirInformation {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;
  ULONG ReparsePointTag;
  BYTE FileId[16];
  WCHAR FileName[1];
};

}  // namespace nt

extern "C" {
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                    PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                    PVOID FileInformation, ULONG Length,
                                    FILE_INFORMATION_CLASS FileInformationClass,
                                    BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                    BOOLEAN RestartScan);
// shell32; declared here so that the shell's COM headers stay out of the build.
BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
}

// ---- Native event, wait, delay and page-memory declarations MinGW-w64 lacks (threads, locks) ---
// From the public documentation of the native API. The event type is passed as its number
// (NotificationEvent = 0, a manual-reset event) because MinGW-w64 keeps EVENT_TYPE in a header
// of the driver kit.
namespace nt {
constexpr ULONG kNotificationEvent = 0;

// Wait outcomes this code tests for by number.
constexpr NTSTATUS kStatusWait0 = 0x00000000;
constexpr NTSTATUS kStatusAlerted = 0x00000101;
constexpr NTSTATUS kStatusTimeout = 0x00000102;
constexpr NTSTATUS kStatusUserApc = 0x000000C0;

// A relative native timeout: negative, in 100 ns units.
inline LARGE_INTEGER RelativeTimeout(uint32_t ms) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  return timeout;
}
}  // namespace nt

extern "C" {
NTSTATUS NTAPI NtCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                             POBJECT_ATTRIBUTES ObjectAttributes, ULONG EventType,
                             BOOLEAN InitialState);
NTSTATUS NTAPI NtSetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS NTAPI NtClearEvent(HANDLE EventHandle);
NTSTATUS NTAPI NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER DelayInterval);
NTSTATUS NTAPI NtAllocateVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                                       PSIZE_T RegionSize, ULONG AllocationType, ULONG Protect);
NTSTATUS NTAPI NtFreeVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize,
                                   ULONG FreeType);
}
