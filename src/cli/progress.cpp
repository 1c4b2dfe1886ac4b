#include "cli/progress.h"

#include <utility>

#include "base/error.h"
#include "cli/console.h"

namespace cli {

namespace {

constexpr int kBarWidth = 30;

class VerifyProgress final : public IsoFs::SeVerifyProgress {
 public:
  explicit VerifyProgress(ProgressBar* bar) : bar_(bar) {}
  bool Progress(uint64_t done, uint64_t total) override {
    bar_->Update(done, total);
    return false;
  }
  void Finished() override { bar_->Finish(); }

 private:
  ProgressBar* bar_;
};

}  // namespace

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), enabled_(IsTerminal(Stream::kErr)) {}

ProgressBar::~ProgressBar() {
  Finish();
}

void ProgressBar::Update(uint64_t done, uint64_t total) {
  if (!enabled_) return;
  const int permille =
      total == 0 ? 1000 : static_cast<int>((done >= total ? total : done) * 1000 / total);
  if (permille == last_) return;
  last_ = permille;
  shown_ = true;
  const int filled = permille * kBarWidth / 1000;
  std::string line = "\r" + label_ + " [" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] " +
                     std::to_string(permille / 10) + "." + std::to_string(permille % 10) + "%";
  Write(Stream::kErr, line);
}

void ProgressBar::Finish() {
  if (!shown_) return;
  Write(Stream::kErr, "\n");
  shown_ = false;
}

Status VerifyWithProgress(IsoFs::Media* media, const char* label) {
  if (label == nullptr) return media->Verify(nullptr);
  ProgressBar bar(label);
  VerifyProgress progress(&bar);
  Status verified = media->Verify(&progress);
  if (verified.ok()) bar.Update(1, 1);
  progress.Finished();
  return verified;
}

}  // namespace cli
