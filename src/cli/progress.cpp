#include "cli/progress.h"

#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/console.h"

namespace cli {

namespace {

// The least time between two drawings of the line.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Before this many seconds a rate says little.
constexpr double kRateAfterSeconds = 0.25;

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

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Rounded down, so that 1023.9 KiB never shows as 1024 KiB.
  const int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
  double scale = decimals == 2 ? 100 : decimals == 1 ? 10 : 1;
  value = static_cast<double>(static_cast<uint64_t>(value * scale)) / scale;
  return Fixed(value, decimals) + " " + kUnits[unit];
}

std::string FormatDuration(double seconds) {
  const uint64_t whole = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  const uint64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  char text[48];
  if (h != 0) {
    std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  } else {
    std::snprintf(text, sizeof(text), "%llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  }
  return text;
}

std::string FormatElapsed(double seconds) {
  if (seconds < 10) return Fixed(seconds < 0 ? 0 : seconds, 1) + " s";
  return FormatDuration(seconds);
}

std::string ProgressText(const std::string& label, uint64_t done, uint64_t total, double seconds,
                         size_t width) {
  if (done > total) done = total;
  const uint64_t percent = total == 0 ? 100 : done * 100 / total;
  const std::string counts = FormatBytes(done) + " of " + FormatBytes(total);
  std::string rate, left;
  if (seconds >= kRateAfterSeconds && done != 0) {
    const double perSecond = static_cast<double>(done) / seconds;
    rate = FormatBytes(static_cast<uint64_t>(perSecond)) + "/s";
    left = FormatDuration(static_cast<double>(total - done) / perSecond) + " left";
  }
  // The fields, the least needed last: each is dropped in turn while the line is too long.
  std::vector<std::string> optional = {counts, rate, left};
  for (;;) {
    std::string text = label;
    if (!optional.empty()) text += "  " + optional[0];
    text += "  " + std::to_string(percent) + "%";
    for (size_t i = 1; i < optional.size(); ++i) {
      if (!optional[i].empty()) text += "  " + optional[i];
    }
    if (width == 0 || text.size() < width) return text;
    if (optional.empty()) return text.substr(0, width - 1);
    optional.pop_back();
  }
}

ProgressBar::ProgressBar(std::string label, bool shown)
    : label_(std::move(label)), enabled_(shown && IsTerminal(Stream::kErr)), start_(Clock::now()) {}

ProgressBar::~ProgressBar() {
  Clear();
}

double ProgressBar::Seconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void ProgressBar::Update(uint64_t done, uint64_t total) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // The end of the work is drawn whenever it comes; every other state at most ten times a second.
  if (shown_ && done < total && now - last_ < kRedrawInterval) return;
  last_ = now;
  const std::string text = ProgressText(label_, done, total, Seconds(), TerminalWidth(Stream::kErr));
  // What is left of a longer line before goes first.
  Write(Stream::kErr, LineEraser(Stream::kErr, drawn_) + text);
  drawn_ = text.size();
  shown_ = true;
}

void ProgressBar::Clear() {
  if (!shown_) return;
  Write(Stream::kErr, LineEraser(Stream::kErr, drawn_));
  shown_ = false;
  drawn_ = 0;
}

Status VerifyWithProgress(IsoFs::Media* media, const char* label) {
  if (label == nullptr) return media->Verify(nullptr);
  ProgressBar bar(label);
  VerifyProgress progress(&bar);
  Status verified = media->Verify(&progress);
  progress.Finished();
  return verified;
}

}  // namespace cli
