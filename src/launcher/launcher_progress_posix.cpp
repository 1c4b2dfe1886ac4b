#include "launcher/launcher_progress.h"

namespace {

// No desktop here: the steps run without a window.
class NoWindow final : public ProgressReport {
 public:
  void Begin(const ProgressTexts&, uint64_t) override {}
  void Advance(uint64_t) override {}
  bool SkipRequested() override { return false; }
  void End() override {}
};

}  // namespace

ProgressReport* launcher_os::SystemProgressWindow() {
  static NoWindow window;
  return &window;
}
