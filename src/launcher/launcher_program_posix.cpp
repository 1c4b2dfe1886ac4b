// korvo-launcher, native build: the same flow over the POSIX layer (an ELF file carries no
// resources, so every option keeps its default).
#include <cstring>
#include <new>

#include "base/pool.h"
#include "base/text_codec.h"
#include "launcher/launcher_main.h"

int main(int argc, char** argv) {
  zr_mp_c pool;
  const size_t slots = static_cast<size_t>(argc) + 1;
  auto** wide = static_cast<const char16_t**>(
      pool.alloc(static_cast<uint32_t>(slots * sizeof(const char16_t*))));
  if (wide == nullptr) return static_cast<int>(kLauncherFailureExitCode);
  for (int i = 0; i < argc; ++i) {
    wide[i] = utf8_to_utf16_alloc(&pool, argv[i], std::strlen(argv[i]));
    if (wide[i] == nullptr) return static_cast<int>(kLauncherFailureExitCode);
  }
  wide[argc] = nullptr;
  // What runs before and after the flow's own guard may run out of memory too.
  try {
    return static_cast<int>(LauncherMain(argc, wide));
  } catch (const std::bad_alloc&) {
    return static_cast<int>(kLauncherFailureExitCode);
  }
}
