// The launcher programs that the korvo tool carries (korvo-launcher.exe for Windows x86 and x64,
// and korvo-launcher-gui.exe, the same program for the Windows subsystem), from which
// `korvo pack --launcher` builds a packaged program. A build without the cross compilers carries
// none: size 0.
#pragma once

#include <cstddef>

struct LauncherStub {
  const unsigned char* data;
  size_t size;
};

extern const LauncherStub kLauncherStub_x86;
extern const LauncherStub kLauncherStub_x64;
extern const LauncherStub kLauncherStub_x86_gui;
extern const LauncherStub kLauncherStub_x64_gui;
