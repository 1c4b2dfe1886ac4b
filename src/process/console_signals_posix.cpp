// The system side of the console control handling.
#include "process/console_signals.h"

namespace console_signals_detail {
void InstallHandler() {}
void RemoveHandler() {}
void CreateSignalWindowIfNoConsole() {}
void CloseSignalWindow() {}
void PostCloseToWindow() {}
void ForgetWindowThread() {}
bool WindowExists() {
  return false;
}
}  // namespace console_signals_detail
