// korvo extract: the launcher's extraction of the whole file tree into a folder, optionally after
// its verification pass, with a progress bar on a terminal.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "cli/tree.h"
#include "launcher/extract.h"
#include "media/media.h"

namespace cli {

namespace {

const char kCommand[] = "extract";

const Option kOptions[] = {
    {"output", 'o', "DIR", "the folder to extract into; it is made, with its parents", false,
     "a folder"},
    {"verify", 0, nullptr, "checks every block before anything is written", false, nullptr},
};

// The default folder: the file's name without its last extension, in the current directory. A
// name without one gets "_extracted", since the name itself is taken by the file when it lies in
// the current directory.
std::string DefaultFolder(const std::string& file) {
  const size_t slash = file.find_last_of("/\\");
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) return name.substr(0, dot);
  return name + "_extracted";
}

class Observer final : public Extract::ExtractionObserver {
 public:
  Observer(ProgressBar* bar, uint64_t total) : bar_(bar), total_(total) {}
  void Written(uint64_t bytes) override {
    written += bytes;
    if (total_ != 0) bar_->Update(written, total_);
  }
  void Failed(const IsoFs::PathComponent* components, size_t count, uint32_t) override {
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) failedPath += "/";
      failedPath.append(components[i].name, components[i].length);
    }
  }
  uint64_t written = 0;
  std::string failedPath;

 private:
  ProgressBar* bar_;
  uint64_t total_;
};

// Bytes of file data the extraction will write, for the progress bar: the same walk, reading only
// the listings (depth limit included).
struct Walk {
  IsoFs::SeVolume* media;
  uint64_t nextId = 1;
  uint64_t bytes = 0;

  void Directory(std::vector<std::string>* names) {
    if (names->size() >= Extract::kMaxDepth) return;
    const std::vector<IsoFs::PathComponent> components = PathComponents(*names);
    IsoFs::NodeInfo info{};
    if (media->OpenPath(components.data(), components.size(), nextId++, &info, nullptr) !=
        kErrorSuccess) {
      return;
    }
    std::vector<TreeEntry> entries;
    // A listing that fails counts what it gave: the total only sizes the bar.
    (void)ListWhole(media, info.id, 1, &entries);
    media->Close(info.id, kCloseCompletely);
    for (const TreeEntry& t : entries) {
      if (t.entry.type == IsoFs::kNodeFile) {
        bytes += t.entry.size;
      } else if (t.entry.type == IsoFs::kNodeDirectory) {
        names->push_back(t.name);
        Directory(names);
        names->pop_back();
      }
    }
  }
};

// The bytes the extraction will write, when a bar will show them; 0 otherwise.
uint64_t BytesToWrite(IsoFs::Media* media) {
  if (!IsTerminal(Stream::kErr)) return 0;
  Walk walk{media};
  std::vector<std::string> names;
  walk.Directory(&names);
  return walk.bytes;
}

// Reports a failed extraction, naming the file it failed at when there is one.
int ExtractionFailure(const std::string& folder, const std::string& failedPath, uint32_t error) {
  if (failedPath.empty()) return Fail("cannot extract into '" + folder + "'", error);
  if (error == kErrorInvalidName) {
    return Fail("cannot extract '" + failedPath + "': its name cannot be used as a file name",
                error);
  }
  return Fail("cannot extract '" + failedPath + "'", error);
}

int RunExtract(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.size() > 1) return UsageError("unexpected argument '" + operands[1] + "'", kCommand);
  if (operands.empty() || operands[0].empty()) return UsageError("no file given", kCommand);
  const std::string& file = operands[0];
  std::string folder;
  const bool defaultFolder = !args.Get("output", &folder);
  if (!defaultFolder && folder.empty()) return UsageError("an empty folder name", kCommand);
  if (defaultFolder) folder = DefaultFolder(file);
  const std::u16string target = Wide(folder);
  if (defaultFolder && QueryPathExists(target.c_str(), nullptr) == kErrorSuccess) {
    return Fail("'" + folder + "' exists already; name another folder with -o",
                kErrorAlreadyExists);
  }

  int code = kExitOk;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;

  IsoFs::NodeInfo root{};
  uint32_t error = media->OpenPath(nullptr, 0, 1, &root, nullptr);
  if (error != kErrorSuccess) return Fail("'" + file + "' holds no file tree", error);
  media->Close(root.id, kCloseCompletely);

  if (args.Has("verify")) {
    error = VerifyWithProgress(media.get(), "verifying ");
    if (error != kErrorSuccess) return Fail("'" + file + "' failed verification", error);
  }

  ProgressBar bar("extracting");
  Observer observer(&bar, BytesToWrite(media.get()));
  error = ExtractMedia(target.c_str(), media.get(), &observer);
  if (error == kErrorSuccess) bar.Update(1, 1);
  bar.Finish();
  if (error != kErrorSuccess) return ExtractionFailure(folder, observer.failedPath, error);
  Write(Stream::kOut,
        "extracted " + std::to_string(observer.written) + " bytes into " + folder + "\n");
  return kExitOk;
}

}  // namespace

const Command kExtractCommand = {
    kCommand,
    "extract FILE [-o DIR] [--verify]",
    "extracts the file tree into DIR (default: FILE's name without its extension, which must\n"
    "      not exist yet), after checking every block with --verify",
    {kOptions, std::size(kOptions)},
    RunExtract};

}  // namespace cli
