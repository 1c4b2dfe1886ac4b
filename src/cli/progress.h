// The progress bar of the long-running commands, and the verification pass drawn with one.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "media/media.h"

namespace cli {

// A one-line progress bar on standard error, drawn only when that is a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(uint64_t done, uint64_t total);
  // Ends the line of a bar that was drawn.
  void Finish();

 private:
  std::string label_;
  bool enabled_;
  bool shown_ = false;
  int last_ = -1;
};

// The media's verification pass behind a bar labelled `label` (null: no bar); the pass's failure.
Status VerifyWithProgress(IsoFs::Media* media, const char* label);

}  // namespace cli
