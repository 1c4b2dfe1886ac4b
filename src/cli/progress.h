// The progress line of the long-running commands (pack, extract, verify, cat into a file), and
// the verification pass drawn with one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "media/media.h"

namespace cli {

// "0 B", "512 B", "1.5 KiB", "20.0 MiB", "3.25 GiB": three significant digits from KiB on.
std::string FormatBytes(uint64_t bytes);

// "0:07", "12:34", "1:02:03": whole seconds, rounded down.
std::string FormatDuration(double seconds);

// "0.4 s" below ten seconds, else as FormatDuration.
std::string FormatElapsed(double seconds);

// The text of a progress line, `seconds` after the work began:
//   "extracting  1.50 GiB of 3.00 GiB  50%  102 MiB/s  0:15 left"
// The rate and the time left come once a quarter of a second has passed and something was done.
// A line longer than `width` - 1 columns (0: no limit) drops the time left, then the rate, then
// the byte counts, and is cut at last: the terminal's last column is never written, so that it
// never wraps.
std::string ProgressText(const std::string& label, uint64_t done, uint64_t total, double seconds,
                         size_t width);

// A progress line on standard error, drawn only when that is a terminal: redrawn at most ten
// times a second (and once more at the end of the work), cut to the terminal's width, and
// cleared without a trace by Clear, before any other line is written.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label, bool shown = true);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(uint64_t done, uint64_t total);
  // Clears a drawn line; the next Update draws it again.
  void Clear();
  // As Clear: the work is done.
  void Finish() { Clear(); }
  // Seconds since the bar was made.
  double Seconds() const;

 private:
  using Clock = std::chrono::steady_clock;

  std::string label_;
  bool enabled_;
  bool shown_ = false;
  size_t drawn_ = 0;  // columns of the line on the screen
  Clock::time_point start_;
  Clock::time_point last_{};
};

// The media's verification pass behind a bar labelled `label` (null: no bar); the pass's failure.
Status VerifyWithProgress(IsoFs::Media* media, const char* label);

}  // namespace cli
