// korvo cat: one file of the tree to standard output, byte for byte; `.$media/image.iso` is the
// raw image itself.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "cli/selection.h"
#include "cli/tree.h"
#include "media/media.h"

namespace cli {

namespace {

const char kCommand[] = "cat";
constexpr uint32_t kPiece = 262144;

const Option kOptions[] = {
    {"quiet", 'q', nullptr, "shows no progress line (drawn when only standard error is a terminal)",
     false, nullptr},
    kThreadsOption,
};

// Windows' answer to a write into a pipe whose reader has gone: a broken pipe by another number.
constexpr uint32_t kErrorNoData = 232;

// Copies the open file `id` of `size` bytes to standard output; the media's read failure, or the
// output's write failure (112 for a full disk, 109 for a closed pipe) with *outputFailed set.
Status CopyOut(IsoFs::SeVolume* media, uint64_t id, uint64_t size, bool* outputFailed,
               ProgressBar* bar) {
  std::vector<char> buffer(kPiece);
  const FileHandle out = StandardOutputHandle();
  // A process started without standard output has nowhere to write.
  if (out == kInvalidFile && size != 0) {
    *outputFailed = true;
    return kErrorInvalidHandle;
  }
  for (uint64_t position = 0; position < size;) {
    const uint64_t left = size - position;
    const uint32_t n = left < kPiece ? static_cast<uint32_t>(left) : kPiece;
    uint32_t got = 0;
    if (Status s = media->ReadData(id, position, buffer.data(), n, &got)) return s;
    if (got == 0) break;
    size_t written = 0;
    Status s = WriteFileBytes(out, buffer.data(), got, &written);
    // A short write without error is a full disk.
    if (s.ok() && written != got) s = kErrorDiskFull;
    if (s == kErrorNoData) s = kErrorBrokenPipe;
    if (s) {
      *outputFailed = true;
      return s;
    }
    position += got;
    bar->Update(position, size);
  }
  return Status::Ok();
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
  const std::string place = file + ": '" + treePath + "'";
  IsoFs::NodeInfo info{};
  if (Status s = media->OpenPath(components.data(), components.size(), 1, &info, nullptr)) {
    return Fail(place, NotReadable(s) + ShellHint(treePath), s);
  }
  if (info.entry.type != IsoFs::kNodeFile) {
    CloseNode(media.get(), info.id);
    if (info.entry.type == IsoFs::kNodeLink) {
      return Fail(place, Status(kErrorInvalidFunction, "is a symbolic link, not a file"));
    }
    return Fail(place, Status(kErrorDirectory, "is a folder, not a file"));
  }
  SetBinaryOutput();
  bool outputFailed = false;
  // Into a file or a pipe the progress line can be seen; on a terminal it would be in the way.
  ProgressBar bar("copying", !args.Has("quiet") && !IsTerminal(Stream::kOut));
  const Status copied = CopyOut(media.get(), info.id, info.entry.size, &outputFailed, &bar);
  bar.Finish();
  CloseNode(media.get(), info.id);
  if (copied.ok()) return kExitOk;
  if (outputFailed) return Fail("standard output", "cannot write", copied);
  return Fail(place, NotReadable(copied), copied);
}

}  // namespace

const Command kCatCommand = {
    kCommand,
    "cat FILE PATH [-q] [--threads N]",
    "writes one file of the tree to standard output (.$media/image.iso: the raw image)",
    {kOptions, std::size(kOptions)},
    RunCat};

}  // namespace cli
