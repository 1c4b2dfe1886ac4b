// korvo-launcher: the Windows program that carries a disc image and runs a program from it; linked
// as a console program (korvo-launcher.exe) and for the Windows subsystem (korvo-launcher-gui.exe).
#include <new>

#include "launcher/launcher_main.h"

// Arguments reach the child exactly as typed: the C run-time must not expand wildcards in them.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv) {
  // What runs before and after the flow's own guard may run out of memory too.
  try {
    return static_cast<int>(LauncherMain(argc, reinterpret_cast<const char16_t* const*>(argv)));
  } catch (const std::bad_alloc&) {
    return static_cast<int>(kLauncherFailureExitCode);
  }
}
