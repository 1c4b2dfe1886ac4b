// korvo verify: the launcher's verification pass over a container, launcher or plain image; and
// the progress bar of the long-running commands.
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "media/media.h"
#include "image/ciso_reader.h"

namespace cli {

namespace {

const char kCommand[] = "verify";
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

// What the pass could check in this file.
std::string WhatWasChecked(IsoFs::Media* media) {
  auto* container = dynamic_cast<CisoReader*>(media->reader);
  if (container == nullptr) return "a plain disc image: nothing stored to check";
  CisoInfo info{};
  container->GetInfo(&info);
  switch (info.hashType) {
    case kCisoHashSha256: return "every block's SHA-256 checked";
    case kCisoHashCrc32: return "every block's CRC-32 checked";
    default:
      return info.method == kCisoMethodStore ? "no hashes: every block read"
                                             : "no hashes: every block decoded";
  }
}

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

int RunVerify(const Args& args) {
  std::string file;
  for (const std::string& a : args) {
    if (a.size() > 1 && a[0] == '-') return UsageError("unknown option '" + a + "'", kCommand);
    if (!file.empty()) return UsageError("unexpected argument '" + a + "'", kCommand);
    file = a;
  }
  if (file.empty()) return UsageError("no file given", kCommand);

  int code = kExitOk;
  IsoFs::Media* media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;
  uint64_t bytes = 0;
  media->GetImageSize(&bytes);
  const std::string checked = WhatWasChecked(media);
  uint32_t error;
  {
    ProgressBar bar("verifying");
    VerifyProgress progress(&bar);
    error = media->Verify(&progress);
    if (error == kErrorSuccess) bar.Update(1, 1);
    progress.Finished();
  }
  media->Release();
  if (error != kErrorSuccess) return Fail("'" + file + "' failed verification", error);
  Write(Stream::kOut, file + ": sound, " + std::to_string(bytes) + " bytes, " + checked + "\n");
  return kExitOk;
}

}  // namespace cli
