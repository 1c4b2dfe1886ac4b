#include "base/win32_support.h"
#include "launcher/launcher_platform.h"

namespace launcher_os {

namespace {

// Not in the headers of the oldest systems we build for.
constexpr DWORD kLoadLibrarySearchSystem32 = 0x00000800;
// The shell's administrator test, exported by ordinal only on older systems.
constexpr WORD kShellIsUserAnAdminOrdinal = 680;

template <typename Fn>
Fn ProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

const void* FindOwnResource(const char16_t* type, const char16_t* name, uint32_t* size) {
  *size = 0;
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(self, W(name), W(type));
  if (info == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(self, info);
  if (loaded == nullptr) return nullptr;
  const void* data = LockResource(loaded);
  const DWORD bytes = SizeofResource(self, info);
  if (data == nullptr || bytes == 0) return nullptr;
  *size = bytes;
  return data;
}

void ShowMessageBox(const char16_t* caption, const char16_t* text) {
  MessageBoxW(GetDesktopWindow(), W(text), W(caption), MB_OK | MB_ICONEXCLAMATION);
}

bool UserIsAdministrator() {
  // The shell library must come from the system folder, never from beside us.
  HMODULE shell = LoadSystemLibrary(L"shell32.dll");
  if (shell == nullptr) return false;
  using IsUserAnAdminFn = BOOL(WINAPI*)();
  auto isAdmin = ProcAddress<IsUserAnAdminFn>(shell, MAKEINTRESOURCEA(kShellIsUserAnAdminOrdinal));
  const bool admin = isAdmin != nullptr && isAdmin() != FALSE;
  FreeLibrary(shell);
  return admin;
}

void RestrictDllSearch() {
  // Systems with the modern loader take the default search list; older ones at least lose the
  // current directory.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  auto setDefault = ProcAddress<SetDefaultDllDirectoriesFn>(GetModuleHandleW(L"kernel32.dll"),
                                                            "SetDefaultDllDirectories");
  if (setDefault != nullptr && setDefault(kLoadLibrarySearchSystem32) != FALSE) return;
  SetDllDirectoryW(L"");
}

void PostWindowMessage(void* window, uint32_t message) {
  if (window != nullptr) PostMessageW(static_cast<HWND>(window), message, 0, 0);
}

bool SystemRandom(uint32_t* number) {
  // RtlGenRandom is exported under this name only; advapi32 comes from the system folder.
  HMODULE advapi = LoadSystemLibrary(L"advapi32.dll");
  if (advapi == nullptr) return false;
  using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);
  auto generate = ProcAddress<RtlGenRandomFn>(advapi, "SystemFunction036");
  const bool ok = generate != nullptr && generate(number, sizeof *number) != FALSE;
  FreeLibrary(advapi);
  return ok;
}

}  // namespace launcher_os
