// The system side of the process launcher.
#include "base/error.h"
#include "process/process_launcher.h"

namespace detail = process_launcher_detail;

uint32_t detail::Start(ProcessLauncher* self, const char16_t* const* args) {
  (void)args;
  DropStandardHandles(self);
  return self->firstError != 0 ? self->firstError : kErrorNotSupported;
}
bool detail::Wait(ProcessLauncher*, pin_i*, uint32_t) {
  return true;
}
void detail::Terminate(ProcessLauncher*) {}
void detail::CloseProcess(ProcessLauncher*) {}
bool detail::IsOwnStandardHandle(FileHandle, uint32_t) {
  return false;
}
