// korvo cat: one file of the tree to standard output, byte for byte; `.$media/image.iso` is the
// raw image itself.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "media/media.h"

namespace cli {

namespace {

const char kCommand[] = "cat";
constexpr uint64_t kCloseCompletely = ~uint64_t{0};
constexpr uint32_t kPiece = 262144;

// Copies the open file `id` of `size` bytes to standard output; 0, the media's read error, or
// 109 when the output refuses the bytes.
uint32_t CopyOut(IsoFs::SeVolume* media, uint64_t id, uint64_t size, bool* outputFailed) {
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

}  // namespace

int RunCat(const Args& args) {
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (a.size() > 1 && a[0] == '-') return UsageError("unknown option '" + a + "'", kCommand);
    positional.push_back(a);
  }
  if (positional.size() < 2)
    return UsageError("a file and a path in its tree are needed", kCommand);
  if (positional.size() > 2)
    return UsageError("unexpected argument '" + positional[2] + "'", kCommand);
  const std::string& file = positional[0];
  const std::string& treePath = positional[1];
  const std::vector<std::string> names = TreePathNames(treePath);
  if (names.empty()) return UsageError("no path inside the tree given", kCommand);

  int code = kExitOk;
  IsoFs::Media* media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;
  std::vector<IsoFs::PathComponent> components(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    components[i] =
        IsoFs::PathComponent{nullptr, 0, names[i].c_str(), static_cast<uint32_t>(names[i].size())};
  }
  IsoFs::NodeInfo info{};
  uint32_t error = media->OpenPath(components.data(), components.size(), 1, &info, nullptr);
  bool outputFailed = false;
  bool isDirectory = false;
  if (error == kErrorSuccess) {
    if (info.entry.type == IsoFs::kNodeFile) {
      SetBinaryOutput();
      error = CopyOut(media, info.id, info.entry.size, &outputFailed);
    } else {
      isDirectory = true;
      error = kErrorDirectory;
    }
    media->Close(info.id, kCloseCompletely);
  }
  media->Release();
  if (error == kErrorSuccess) return kExitOk;
  if (isDirectory) return Fail("'" + treePath + "' is a directory", error);
  if (outputFailed) return Fail("cannot write to standard output", error);
  return Fail("cannot read '" + treePath + "' in '" + file + "'", error);
}

}  // namespace cli
