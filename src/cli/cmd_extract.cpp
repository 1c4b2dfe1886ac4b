// korvo extract: the launcher's extraction of the whole file tree into a folder, optionally after
// its verification pass, with a progress bar on a terminal.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_detail.h"
#include "base/files.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/plan_report.h"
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
    {"force", 0, nullptr,
     "writes into a folder that is not empty, replacing its plain files (never a link)", false,
     nullptr},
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
  Observer(const std::string& file, ProgressBar* bar)
      : file_(file), bar_(bar), showBar_(IsTerminal(Stream::kErr)) {}
  void Planned(const Extract::ExtractionPlan* plan) override {
    total_ = plan->totalBytes;
    problems = plan->problemCount;
    // Every problem at once, so that one run tells all that is wrong with the image.
    ReportPlanProblems(file_, *plan);
  }
  void Written(uint64_t bytes) override {
    written += bytes;
    if (showBar_ && total_ != 0) bar_->Update(written, total_);
  }
  void Failed(const char* path, uint32_t) override { failedPath = path; }
  uint64_t written = 0;
  size_t problems = 0;
  std::string failedPath;

 private:
  const std::string& file_;
  ProgressBar* bar_;
  bool showBar_;
  uint64_t total_ = 0;
};

// True when the folder exists and holds at least one entry.
bool HoldsEntries(const std::u16string& folder) {
  dir_enum_t* e = nullptr;
  if (OpenDirectoryEnum(folder.c_str(), kEnumLinkItself, &e) != kErrorSuccess) return false;
  const bool any = NextDirectoryEntry(e, nullptr, nullptr, nullptr) == kErrorSuccess;
  ReleaseDirectoryEnum(e);
  return any;
}

// Reports a failed extraction, naming the entry it failed at when there is one: in the image
// when reading it failed (its reader told why), else in the folder.
int ExtractionFailure(const std::string& file, const std::string& folder,
                      const std::string& failedPath, uint32_t error) {
  if (error == kErrorDiskFull && failedPath.empty()) {
    return Fail(folder, "the files do not fit into the folder: the disk is full", error);
  }
  if (failedPath.empty()) return Fail(folder, "cannot extract into the folder", error);
  const std::string place = (PeekErrorDetail().empty() ? folder : file) + ": '" + failedPath + "'";
  if (error == kErrorFileExists) {
    return Fail(place, "something that is not a plain file or folder is in its place", error);
  }
  if (error == kErrorInvalidName)
    return Fail(place, "its name cannot be used as a file name", error);
  return Fail(place, "cannot be extracted", error);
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
    return Fail(folder, "exists already; name another folder with -o", kErrorAlreadyExists);
  }
  const bool force = args.Has("force");
  if (!force && HoldsEntries(target)) {
    return Fail(folder, "is not empty; --force writes into it", kErrorDirNotEmpty);
  }

  int code = kExitOk;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;

  IsoFs::NodeInfo root{};
  uint32_t error = media->OpenPath(nullptr, 0, 1, &root, nullptr);
  if (error != kErrorSuccess) return Fail(file, "holds no file tree", error);
  media->Close(root.id, kCloseCompletely);

  if (args.Has("verify")) {
    error = VerifyWithProgress(media.get(), "verifying ");
    if (error != kErrorSuccess) return Fail(file, "failed verification", error);
  }

  ProgressBar bar("extracting");
  Observer observer(file, &bar);
  ClearErrorDetail();
  error = ExtractMedia(target.c_str(), media.get(), &observer,
                       force ? uint32_t{Extract::kExtractReplaceFiles} : 0u);
  if (error == kErrorSuccess) bar.Update(1, 1);
  bar.Finish();
  if (error != kErrorSuccess && observer.problems != 0) {
    ClearErrorDetail();
    return Fail(file,
                "cannot be extracted: " + std::to_string(observer.problems) +
                    (observer.problems == 1 ? " problem" : " problems") + ", nothing written",
                error);
  }
  if (error != kErrorSuccess) return ExtractionFailure(file, folder, observer.failedPath, error);
  Write(Stream::kOut,
        "extracted " + std::to_string(observer.written) + " bytes into " + folder + "\n");
  return kExitOk;
}

}  // namespace

const Command kExtractCommand = {
    kCommand,
    "extract FILE [-o DIR] [--verify] [--force]",
    "extracts the file tree into DIR (default: FILE's name without its extension, which must\n"
    "      not exist yet; an existing DIR must be empty unless --force), after checking every\n"
    "      block with --verify; nothing is written when the tree has a problem",
    {kOptions, std::size(kOptions)},
    RunExtract};

}  // namespace cli
