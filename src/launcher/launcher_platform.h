// What the launcher needs of the system beyond the base library: its own module's resources, the
// message box, the administrator test, the restriction of DLL loading, the closing message to a
// progress window and random numbers.
//
// Windows: the resources of the executable's own module (FindResourceW and its three companions),
// MessageBoxW owned by the desktop window, the shell's administrator test (shell32 export 680,
// loaded from the system folder by its full path) and the DLL search limited to the system folder.
//
// POSIX stand-in, for the native build and its tests:
//   - an ELF file has no resources: the lookup finds none, so the native program runs with every
//     default (tests give the flow resources through the seams of launcher/launcher_main.h);
//   - the message box writes its caption and text to standard error as one line, "caption: text",
//     and returns at once;
//   - the administrator test answers yes when the effective user id is 0;
//   - restricting the DLL search and posting window messages do nothing;
//   - random numbers come from getrandom.
#pragma once

#include <cstdint>

namespace launcher_os {

// The data of resource `name` of type `type` in the own module and its size; null with size 0
// when there is none. Type and name compare without regard to ASCII case. The data belongs to
// the module and is never freed.
const void* FindOwnResource(const char16_t* type, const char16_t* name, uint32_t* size);

// Shows `text` under `caption` with an OK button and an exclamation icon, owned by the desktop,
// and returns when the user closed it.
void ShowMessageBox(const char16_t* caption, const char16_t* text);

// Whether the current user is a member of the Administrators group. False when the test cannot
// be made at all, so that a package that requires an administrator never runs unchecked.
bool UserIsAdministrator();

// Limits where DLLs are loaded from to the system folder, before anything else loads one.
void RestrictDllSearch();

// Posts message `message` to `window` (a window handle); nothing for a null window.
void PostWindowMessage(void* window, uint32_t message);

// A number from the system's random source (Windows: RtlGenRandom of advapi32, loaded from the
// system folder); false when the source cannot answer.
bool SystemRandom(uint32_t* number);

}  // namespace launcher_os
