// korvo cat: one file of the tree to standard output, byte for byte; `.$media/image.iso` is the
// raw image itself.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_detail.h"
#include "base/files.h"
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

// Windows' answer to a write into a pipe whose reader has gone: a broken pipe by another number.
constexpr uint32_t kErrorNoData = 232;

// Copies the open file `id` of `size` bytes to standard output; the media's read error, or the
// output's write error (112 for a full disk, 109 for a closed pipe) with *outputFailed set.
[[nodiscard]] uint32_t CopyOut(IsoFs::SeVolume* media, uint64_t id, uint64_t size,
                               bool* outputFailed) {
  std::vector<char> buffer(kPiece);
  const FileHandle out = StandardOutputHandle();
  for (uint64_t position = 0; position < size;) {
    const uint64_t left = size - position;
    const uint32_t n = left < kPiece ? static_cast<uint32_t>(left) : kPiece;
    uint32_t got = 0;
    uint32_t error = media->ReadData(id, position, buffer.data(), n, &got);
    if (error != kErrorSuccess) return error;
    if (got == 0) break;
    size_t written = 0;
    error = WriteFileBytes(out, buffer.data(), got, &written);
    // A short write without error is a full disk.
    if (error == kErrorSuccess && written != got) error = kErrorDiskFull;
    if (error == kErrorNoData) error = kErrorBrokenPipe;
    if (error != kErrorSuccess) {
      *outputFailed = true;
      return error;
    }
    position += got;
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
  ClearErrorDetail();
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
  if (outputFailed || isDirectory) ClearErrorDetail();
  if (outputFailed) return Fail("standard output", "cannot write", error);
  const std::string place = file + ": '" + treePath + "'";
  if (isDirectory) return Fail(place, "is a folder, not a file", error);
  return Fail(place, NotReadable(error), error);
}

}  // namespace

const Command kCatCommand = {
    kCommand,
    "cat FILE PATH [--threads N]",
    "writes one file of the tree to standard output (.$media/image.iso: the raw image)",
    {kOptions, std::size(kOptions)},
    RunCat};

}  // namespace cli
