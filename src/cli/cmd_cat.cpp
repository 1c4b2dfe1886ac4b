// korvo cat: one file of the tree to standard output, byte for byte; `.$media/image.iso` is the
// raw image itself.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/tree.h"
#include "media/media.h"

namespace cli {

namespace {

const char kCommand[] = "cat";
constexpr uint32_t kPiece = 262144;

const Option kOptions[] = {kThreadsOption};

// Copies the open file `id` of `size` bytes to standard output; the media's read error, or 109
// when the output refuses the bytes.
[[nodiscard]] uint32_t CopyOut(IsoFs::SeVolume* media, uint64_t id, uint64_t size,
                               bool* outputFailed) {
  std::vector<char> buffer(kPiece);
  for (uint64_t position = 0; position < size;) {
    const uint64_t left = size - position;
    const uint32_t n = left < kPiece ? static_cast<uint32_t>(left) : kPiece;
    uint32_t got = 0;
    const uint32_t error = media->ReadData(id, position, buffer.data(), n, &got);
    if (error != kErrorSuccess) return error;
    if (got == 0) break;
    if (fwrite(buffer.data(), 1, got, stdout) != got) {
      *outputFailed = true;
      return kErrorBrokenPipe;
    }
    position += got;
  }
  if (fflush(stdout) != 0) {
    *outputFailed = true;
    return kErrorBrokenPipe;
  }
  return kErrorSuccess;
}

int RunCat(const Arguments& args) {
  const std::vector<std::string>& positional = args.operands();
  if (positional.size() < 2)
    return UsageError("a file and a path in its tree are needed", kCommand);
  if (positional.size() > 2)
    return UsageError("unexpected argument '" + positional[2] + "'", kCommand);
  const std::string& file = positional[0];
  const std::string& treePath = positional[1];
  const std::vector<std::string> names = TreePathNames(treePath);
  if (names.empty()) return UsageError("no path inside the tree given", kCommand);
  uint32_t threads = 0;
  std::string threadsError;
  if (!ReadThreadsOption(args, &threads, &threadsError)) return UsageError(threadsError, kCommand);

  int code = kExitOk;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;
  UseReadThreads(media.get(), threads);
  const std::vector<IsoFs::PathComponent> components = PathComponents(names);
  IsoFs::NodeInfo info{};
  uint32_t error = media->OpenPath(components.data(), components.size(), 1, &info, nullptr);
  bool outputFailed = false;
  bool isDirectory = false;
  if (error == kErrorSuccess) {
    if (info.entry.type == IsoFs::kNodeFile) {
      SetBinaryOutput();
      error = CopyOut(media.get(), info.id, info.entry.size, &outputFailed);
    } else {
      isDirectory = true;
      error = kErrorDirectory;
    }
    media->Close(info.id, kCloseCompletely);
  }
  if (error == kErrorSuccess) return kExitOk;
  if (isDirectory) return Fail("'" + treePath + "' is a directory", error);
  if (outputFailed) return Fail("cannot write to standard output", error);
  return Fail("cannot read '" + treePath + "' in '" + file + "'", error);
}

}  // namespace

const Command kCatCommand = {
    kCommand,
    "cat FILE PATH [--threads N]",
    "writes one file of the tree to standard output (.$media/image.iso: the raw image)",
    {kOptions, std::size(kOptions)},
    RunCat};

}  // namespace cli
