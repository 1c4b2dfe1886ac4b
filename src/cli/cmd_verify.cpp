// korvo verify: the launcher's verification pass over a container, launcher or plain image.
#include <cstdint>
#include <iterator>
#include <string>

#include "base/error.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "cli/tree.h"
#include "image/ciso_reader.h"
#include "media/media.h"

namespace cli {

namespace {

// Opens one file, runs the verification pass over it and reports the outcome in words or as JSON,
// with the exit code as the verdict. RunVerify settles the options first, then opens the media,
// takes its size and hash type, and runs the pass. The code and failure set on the way are what
// the report at the end is built from, so a step that changes one must keep the other in line.
const char kCommand[] = "verify";

// The null value names mark plain flags: RunVerify asks for them with Has, never Get.
const Option kOptions[] = {
    {"strict", 0, nullptr, "fails (exit 1) when no hashes are stored to check the blocks against",
     false, nullptr},
    {"quiet", 'q', nullptr, "shows no progress and no summary, only what went wrong", false,
     nullptr},
    {"verbose", 'v', nullptr, "tells what will be checked first: the blocks and every part", false,
     nullptr},
    {"json", 0, nullptr, "prints the result as one JSON document (see below)", false, nullptr},
    kThreadsOption,
};

// The hash every block was checked against, or null when the file stores none (a container
// packed with --hash none, a plain image).
const char* HashChecked(IsoFs::Media* media) {
  ImageContainerInfo container;
  if (!media->reader->DescribeContainer(&container)) return nullptr;
  // Null covers two cases, a plain image and a container whose hash type is neither of these;
  // CheckedKey tells them apart.
  switch (container.info.hashType) {
    case kCisoHashSha256: return "SHA-256";
    case kCisoHashCrc32: return "CRC-32";
    default: return nullptr;
  }
}

// What the pass checks, as --json names it: "sha256", "crc32", "none" (a container without
// hashes) or "plain" (a plain image, nothing stored to check).
const char* CheckedKey(IsoFs::Media* media) {
  // Keep these cases in step with HashChecked: a hash type added to only one of them would make
  // the JSON fields "checked" and "what" contradict each other.
  ImageContainerInfo container;
  if (!media->reader->DescribeContainer(&container)) return "plain";
  switch (container.info.hashType) {
    case kCisoHashSha256: return "sha256";
    case kCisoHashCrc32: return "crc32";
    default: return "none";
  }
}

// -v: the blocks a container holds and every part it is read from, before they are checked.
std::string WhatIsChecked(const std::string& file, IsoFs::Media* media) {
  ImageContainerInfo container;
  if (!media->reader->DescribeContainer(&container)) {
    return "checking " + file + ": a plain image, its structure only\n";
  }
  const CisoInfo& info = container.info;
  std::string text = "checking " + file + ": " + std::to_string(info.blockCount) +
                     " blocks of " + std::to_string(info.blockSize) + " bytes in " +
                     std::to_string(container.parts.size()) + " part(s)\n";
  for (const CisoPartInfo& part : container.parts) {
    // A part without a path is still listed, with its size. The end offset is exclusive: data from
    // 100 to 1100 counts as 1000 bytes.
    text += "  " + (part.path != nullptr ? PartName(file, part.path) : std::string("(missing)")) +
            ": " + std::to_string(part.dataEnd - part.dataStart) + " bytes of data\n";
  }
  return text;
}

int RunVerify(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.empty()) return UsageError("no file given", kCommand);
  if (operands.size() > 1) return UsageError("unexpected argument '" + operands[1] + "'", kCommand);
  const std::string& file = operands[0];
  uint32_t threads = 0;
  std::string threadsError;
  if (!ReadThreadsOption(args, &threads, &threadsError)) return UsageError(threadsError, kCommand);

  const bool json = args.Has("json");
  const bool quiet = args.Has("quiet");
  if (quiet && args.Has("verbose")) return UsageError("-q and -v exclude each other", kCommand);
  int code = kExitOk;
  Status failure;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code, &failure);
  // These starting values are what --json prints when the file cannot be opened: 0 bytes, and null
  // for both checked and what.
  uint64_t bytes = 0;
  double seconds = 0;
  std::string checked;
  const char* checkedKey = nullptr;
  if (media != nullptr) {
    UseReadThreads(media.get(), threads);
    // The media tells its size without fail.
    Status(media->GetImageSize(&bytes)).Ignore();
    const char* hash = HashChecked(media.get());
    checked = hash != nullptr ? std::string("every block's ") + hash + " checked"
                              : "no hashes stored: only the structure was checked";
    checkedKey = CheckedKey(media.get());
    // Left out under --json, since standard output must then hold a single document.
    if (args.Has("verbose") && !json) Write(Stream::kOut, WhatIsChecked(file, media.get()));
    // Serves only as a stopwatch, created after the opening so that the time told is that of the
    // pass.
    const ProgressBar clock("", false);
    failure = VerifyWithProgress(media.get(), quiet ? nullptr : "verifying");
    seconds = clock.Seconds();
    // A failed pass goes first, so --strict never hides real damage behind the lack of hashes. It
    // acts only on a pass that succeeded: a plain image with --strict ends as sound false, checked
    // "plain".
    if (failure) {
      code = Fail(file, "failed verification", failure);
    } else if (hash == nullptr && args.Has("strict")) {
      failure = Status(kErrorInvalidData, checked + " (--strict)");
      code = Fail(file, failure);
    }
  }
  // Printed on success and failure alike, even with -q; only usage errors return before it. The
  // path goes through JsonString because it may hold quotes or backslashes, while checkedKey is
  // one of four fixed words and needs no escaping.
  if (json) {
    Write(Stream::kOut,
          "{\"file\": " + JsonString(file) + ", \"sound\": " + (failure.ok() ? "true" : "false") +
              ", \"error\": " + (failure.ok() ? "null" : std::to_string(failure.code())) +
              ", \"bytes\": " + std::to_string(bytes) + ", \"checked\": " +
              (checkedKey != nullptr ? "\"" + std::string(checkedKey) + "\"" : "null") +
              ", \"what\": " + (checkedKey != nullptr ? JsonString(checked) : "null") + "}\n");
  } else if (code == kExitOk && !quiet) {
    // HashChecked uses the media again, so this branch relies on a failed open having changed code
    // from kExitOk. The word "sound" is kept for files whose blocks were compared with hashes.
    Write(Stream::kOut,
          HashChecked(media.get()) != nullptr
              ? file + ": sound, " + std::to_string(bytes) + " bytes, " + checked + " in " +
                    FormatElapsed(seconds) + "\n"
              : file + ": " + std::to_string(bytes) + " bytes, " + checked + " in " +
                    FormatElapsed(seconds) + "\n");
  }
  return code;
}

}  // namespace

// A const at namespace scope is private to its file by default; the extern declaration in
// commands.h is what lets the command table link to it, so that include must stay.
const Command kVerifyCommand = {
    kCommand,
    "verify FILE [--strict] [-q | -v] [--json] [--threads N]",
    "checks every stored block of a container against its hashes\n"
    "      and says what it checked",
    {kOptions, std::size(kOptions)},
    RunVerify,
    "--json prints one document on standard output (messages still go to standard error):\n"
    "  {\"file\", \"sound\": true|false, \"error\": N or null, \"bytes\": the image's size,\n"
    "   \"checked\": \"sha256\"|\"crc32\"|\"none\"|\"plain\" (what each block was checked\n"
    "   against; none: a container without hashes, plain: a plain image), \"what\": the same in\n"
    "   words; checked and what are null when FILE could not be opened}\n"};

}  // namespace cli
