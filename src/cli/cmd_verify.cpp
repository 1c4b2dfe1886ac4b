// korvo verify: the launcher's verification pass over a container, launcher or plain image.
#include <cstdint>
#include <iterator>
#include <string>

#include "base/error.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "cli/tree.h"
#include "image/ciso_reader.h"
#include "media/media.h"

namespace cli {

namespace {

const char kCommand[] = "verify";

const Option kOptions[] = {kThreadsOption};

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

int RunVerify(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.empty()) return UsageError("no file given", kCommand);
  if (operands.size() > 1) return UsageError("unexpected argument '" + operands[1] + "'", kCommand);
  const std::string& file = operands[0];
  uint32_t threads = 0;
  std::string threadsError;
  if (!ReadThreadsOption(args, &threads, &threadsError)) return UsageError(threadsError, kCommand);

  int code = kExitOk;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;
  UseReadThreads(media.get(), threads);
  uint64_t bytes = 0;
  media->GetImageSize(&bytes);
  const std::string checked = WhatWasChecked(media.get());
  const uint32_t error = VerifyWithProgress(media.get(), "verifying");
  if (error != kErrorSuccess) {
    return Fail("'" + file + "' failed verification" + VerificationCause(media.get(), error),
                error);
  }
  Write(Stream::kOut, file + ": sound, " + std::to_string(bytes) + " bytes, " + checked + "\n");
  return kExitOk;
}

}  // namespace

const Command kVerifyCommand = {kCommand,
                                "verify FILE [--threads N]",
                                "checks every stored block of a container against its hashes",
                                {kOptions, std::size(kOptions)},
                                RunVerify};

}  // namespace cli
