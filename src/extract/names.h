// The name rule of extraction. Names come from the image, which is outside input: before a name
// becomes part of a path it must pass `IsSafeEntryName`, on every platform, so that no entry can
// reach outside the folder or onto a device and a tree extracts the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Extract {

// True when `name` (`length` UTF-16 units) may become the last part of a path on any platform,
// that is when Windows can hold it: not empty, not "." or "..", no control character (U+0000 to
// U+001F, U+007F), none of < > : " / \ | ? *, not ending in a dot or a space, and not a Windows
// device name (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, the last two also with the digits
// ¹ ² ³, CONIN$, CONOUT$), in any case, alone or before an extension ("nul.txt", "Con .tar.gz").
bool IsSafeEntryName(const char16_t* name, size_t length);

// Which names an extraction writes.
enum NameRule : uint8_t {
  kNamesWindows,  // IsSafeEntryName: the same tree on every platform (the launcher and pack)
  // Every name the host's file system can hold: on POSIX any name but "", ".", ".." and names
  // with '/', '\' (a separator to the path layer) or NUL, so that no name leaves the folder; on
  // Windows the same as kNamesWindows.
  kNamesHost,
};

// The rule kNamesHost stands for on this platform: kNamesHost on POSIX, kNamesWindows on Windows.
NameRule HostNameRule();

// True when `name` (`length` UTF-16 units) may become the last part of a path under `rule`
// (kNamesHost as HostNameRule() gives it).
bool IsEntryNameAllowed(const char16_t* name, size_t length, NameRule rule);

}  // namespace Extract
