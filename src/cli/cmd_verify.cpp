// korvo verify: the launcher's verification pass over a container, launcher or plain image.
#include <cstdint>
#include <iterator>
#include <string>

#include "base/error.h"
#include "base/error_detail.h"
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

const Option kOptions[] = {
    {"strict", 0, nullptr, "fails (exit 1) when no hashes are stored to check the blocks against",
     false, nullptr},
};

// The hash every block was checked against, or null when the file stores none (a container
// packed with --hash none, a plain image).
const char* HashChecked(IsoFs::Media* media) {
  auto* container = dynamic_cast<CisoReader*>(media->reader);
  if (container == nullptr) return nullptr;
  CisoInfo info{};
  container->GetInfo(&info);
  switch (info.hashType) {
    case kCisoHashSha256: return "SHA-256";
    case kCisoHashCrc32: return "CRC-32";
    default: return nullptr;
  }
}

int RunVerify(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.empty()) return UsageError("no file given", kCommand);
  if (operands.size() > 1) return UsageError("unexpected argument '" + operands[1] + "'", kCommand);
  const std::string& file = operands[0];

  int code = kExitOk;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;
  uint64_t bytes = 0;
  media->GetImageSize(&bytes);
  const char* hash = HashChecked(media.get());
  ClearErrorDetail();
  const uint32_t error = VerifyWithProgress(media.get(), "verifying");
  if (error != kErrorSuccess) return Fail(file, "failed verification", error);
  if (hash == nullptr && args.Has("strict")) {
    return Fail(file, "no hashes stored: only the structure was checked (--strict)",
                kErrorInvalidData);
  }
  Write(Stream::kOut, hash != nullptr ? file + ": sound, " + std::to_string(bytes) +
                                            " bytes, every block's " + hash + " checked\n"
                                      : file + ": " + std::to_string(bytes) +
                                            " bytes, no hashes stored: only the structure was "
                                            "checked\n");
  return kExitOk;
}

}  // namespace

const Command kVerifyCommand = {kCommand,
                                "verify [--strict] FILE",
                                "checks every stored block of a container against its hashes\n"
                                "      and says what it checked",
                                {kOptions, std::size(kOptions)},
                                RunVerify};

}  // namespace cli
