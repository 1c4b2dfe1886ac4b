// Finding the known folders on Windows: each folder has up to four ways, tried in order; the first
// that gives a path wins, with the way's sub-path appended.
#include "base/known_folders.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_util.h"
#include "base/win32_support.h"

namespace {

constexpr DWORD kBufferUnits = 300;

enum class Way : uint8_t { kNone, kFolder, kShell, kRegistry, kEnvironment };
enum class Root : uint8_t { kMachine, kUser };

struct Method {
  Way way;
  int folder;           // kFolder: the other folder's index; kShell: the CSIDL
  Root root;            // kRegistry
  const wchar_t* key;   // kRegistry
  const wchar_t* name;  // kRegistry: the value; kEnvironment: the variable
  const char16_t* sub_path;
};

constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr wchar_t kCurrentVersion[] = L"Software\\Microsoft\\Windows\\CurrentVersion";

constexpr Method Folder(int index, const char16_t* sub) {
  return {Way::kFolder, index, Root::kMachine, nullptr, nullptr, sub};
}
constexpr Method Shell(int csidl) {
  return {Way::kShell, csidl, Root::kMachine, nullptr, nullptr, nullptr};
}
constexpr Method Registry(Root root, const wchar_t* key, const wchar_t* value) {
  return {Way::kRegistry, 0, root, key, value, nullptr};
}
constexpr Method Env(const wchar_t* name) {
  return {Way::kEnvironment, 0, Root::kMachine, nullptr, name, nullptr};
}

struct Recipe {
  Method methods[4];
};

// Folders 1 and 5 come from the Windows folder itself; 0 and 20 have no way at all.
const Recipe kRecipes[kKnownFolderCount] = {
    /* 0 */ {},
    /* 1 */ {},
    /* 2 */ {{Shell(37), Folder(1, u"System32")}},
    /* 3 */ {{Shell(41), Folder(1, u"SysWow64")}},
    /* 4 */ {{Folder(2, u"Drivers")}},
    /* 5 */ {},
    /* 6 */ {{Env(L"TEMP"), Folder(12, u"Local Settings\\Temp")}},
    /* 7 */
    {{Registry(Root::kMachine, kCurrentVersion, L"ProgramW6432Dir"), Shell(38),
      Registry(Root::kMachine, kCurrentVersion, L"ProgramFilesDir"), Env(L"ProgramFiles")}},
    /* 8 */ {{Shell(35), Env(L"ALLUSERSPROFILE")}},
    /* 9 */
    {{Shell(25), Registry(Root::kMachine, kShellFolders, L"Common Desktop"),
      Folder(8, u"Desktop")}},
    /* 10 */
    {{Shell(23), Registry(Root::kMachine, kShellFolders, L"Common Programs"),
      Folder(8, u"Start Menu\\Programs")}},
    /* 11 */
    {{Shell(24), Registry(Root::kMachine, kShellFolders, L"Common Startup"),
      Folder(8, u"Start Menu\\Programs\\Startup")}},
    /* 12 */ {{Shell(40), Env(L"USERPROFILE")}},
    /* 13 */ {{Shell(28), Folder(12, u"Local Settings\\Application Data")}},
    /* 14 */ {{Shell(26), Folder(12, u"Application Data")}},
    /* 15 */
    {{Shell(16), Registry(Root::kUser, kShellFolders, L"Desktop"), Folder(12, u"Desktop")}},
    /* 16 */
    {{Shell(2), Registry(Root::kUser, kShellFolders, L"Programs"),
      Folder(12, u"Start Menu\\Programs")}},
    /* 17 */
    {{Shell(7), Registry(Root::kUser, kShellFolders, L"Startup"),
      Folder(12, u"Start Menu\\Programs\\Startup")}},
    /* 18 */ {{Folder(13, u"bin")}},
    /* 19 */ {{Folder(1, u"Temp")}},
    /* 20 */ {},
};

// Reads a string value into buf (kBufferUnits units), cut to fit and terminated. A value stored
// with environment references (REG_EXPAND_SZ) is expanded: as stored it would be a relative path
// such as "%USERPROFILE%\AppData\Local\Temp" and name a wrong place. False when the key, the
// value or its expansion is missing, of another type or does not fit.
bool ReadRegistryString(Root root, const wchar_t* key, const wchar_t* value, wchar_t* buf) {
  buf[0] = 0;
  HKEY hk;
  if (RegOpenKeyExW(root == Root::kMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key, 0,
                    KEY_READ, &hk) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD bytes = 0;
  bool ok = false;
  if (RegQueryValueExW(hk, value, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    zr_mp_c scratch;
    auto* raw = static_cast<wchar_t*>(scratch.alloc(bytes + sizeof(wchar_t)));
    DWORD got = bytes;
    if (raw != nullptr &&
        RegQueryValueExW(hk, value, nullptr, &type, reinterpret_cast<BYTE*>(raw), &got) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      raw[got / sizeof(wchar_t)] = 0;
      if (type == REG_SZ) {
        wtext_copy(U(buf), kBufferUnits, U(raw));
        ok = true;
      } else {
        const DWORD n = ExpandEnvironmentStringsW(raw, buf, kBufferUnits);
        ok = n != 0 && n <= kBufferUnits;
        if (!ok) buf[0] = 0;
      }
    }
  }
  RegCloseKey(hk);
  return ok && buf[0] != 0;
}

bool WindowsFolder(wchar_t* buf) {
  const UINT n = GetWindowsDirectoryW(buf, kBufferUnits);
  buf[kBufferUnits - 1] = 0;
  if (n == 0 || n >= kBufferUnits) {
    buf[0] = 0;
    return false;
  }
  return true;
}

bool TryMethod(const Method& m, wchar_t* buf) {
  buf[0] = 0;
  switch (m.way) {
    case Way::kNone: return false;
    case Way::kFolder: {
      // A folder that could not be found is no answer for the folders built on it either.
      const char16_t* other = KnownFolderPath(m.folder);
      if (other == kInvalidFolderPath || wtext_len(other) >= kBufferUnits) return false;
      wtext_copy(U(buf), kBufferUnits, other);
      return buf[0] != 0;
    }
    case Way::kShell: return SHGetSpecialFolderPathW(nullptr, buf, m.folder, TRUE) && buf[0] != 0;
    case Way::kRegistry: return ReadRegistryString(m.root, m.key, m.name, buf);
    case Way::kEnvironment: {
      const DWORD n = GetEnvironmentVariableW(m.name, buf, kBufferUnits);
      if (n != 0 && n < kBufferUnits) return true;
      buf[0] = 0;
      // The user's stored environment, for a process started without it.
      return ReadRegistryString(Root::kUser, L"Environment", m.name, buf);
    }
  }
  return false;
}

}  // namespace

char16_t* ResolveKnownFolder(malloc_i* pool, int index) {
  if (index < 0 || index >= kKnownFolderCount) return nullptr;
  wchar_t buf[kBufferUnits];
  if (index == 1) return WindowsFolder(buf) ? wtext_dup_alloc(pool, U(buf)) : nullptr;
  if (index == 5) {
    if (!WindowsFolder(buf) || buf[1] != L':' || buf[2] != L'\\') return nullptr;
    return wtext_dup_alloc(pool, U(buf), 3);
  }
  for (const Method& m : kRecipes[index].methods) {
    if (!TryMethod(m, buf)) continue;
    if (m.sub_path == nullptr) return wtext_dup_alloc(pool, U(buf));
    zr_mp_c scratch;
    char16_t* joined = JoinPath(&scratch, U(buf), m.sub_path);
    return joined != nullptr ? wtext_dup_alloc(pool, joined) : nullptr;
  }
  return nullptr;
}
