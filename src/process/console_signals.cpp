// The portable part of the console control handling.
#include "process/console_signals.h"

#include "base/sync.h"

namespace {
void BlockForever() {
  zr_sleep_ms(-1);
}
}  // namespace

void (*g_console_block_forever)() = BlockForever;

void SetupConsoleSignals() {}
bool ConsoleCtrlHandler(uint32_t event) {
  return event <= 6 && event != 3 && event != 4;
}
void InterruptCallback(pin_callback_t* node) {
  node->callback.store(nullptr);
}
void TeardownConsoleSignals() {}
bool HasSignalWindow() {
  return console_signals_detail::WindowExists();
}
