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
#include "extract/extract.h"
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
    {"keep-going", 'k', nullptr,
     "goes on past entries that cannot be written, naming each at the end", false, nullptr},
    {"quiet", 'q', nullptr, "shows no progress and no summary, only what went wrong", false,
     nullptr},
    {"verbose", 'v', nullptr, "lists each entry by its path as it is written", false, nullptr},
    {"json", 0, nullptr, "prints the result as one JSON document (see below)", false, nullptr},
    kThreadsOption,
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

// One entry the write pass could not write.
struct Failure {
  std::string path;
  uint32_t error;
  std::string detail;  // the words told with the error, if any
};

// What an extraction did, for the summary and --json.
struct Outcome {
  uint64_t files = 0, directories = 0, bytes = 0;
  std::vector<TreeEntry> written;  // with -v: the entries, by path, in the order written
  std::vector<Failure> failures;
  std::vector<Failure> problems;  // the plan's, with their texts in `problemTexts`
  std::vector<std::string> problemTexts;
};

class Observer final : public Extract::ExtractionObserver {
 public:
  Observer(const std::string& file, ProgressBar* bar, Outcome* outcome, bool quiet, bool verbose,
           bool json)
      : file_(file),
        bar_(bar),
        outcome_(outcome),
        showBar_(!quiet && IsTerminal(Stream::kErr)),
        list_(verbose && !json),
        keep_(verbose && json) {}
  void Planned(const Extract::ExtractionPlan* plan) override {
    total_ = plan->totalBytes;
    problems = plan->problemCount;
    // Every problem at once, so that one run tells all that is wrong with the image.
    ReportPlanProblems(file_, *plan);
    for (const Extract::PlanProblem* p = plan->problems; p != nullptr; p = p->next) {
      outcome_->problems.push_back({p->path, p->error, std::string()});
      outcome_->problemTexts.push_back(ProblemText(*p));
    }
  }
  void Written(uint64_t bytes) override {
    outcome_->bytes += bytes;
    if (showBar_ && total_ != 0) bar_->Update(outcome_->bytes, total_);
  }
  void Failed(const char* path, const Status& failure, Extract::FailureOrigin origin) override {
    outcome_->failures.push_back(
        {path, failure.code(), origin == Extract::kFailedInImage ? failure.words() : ""});
  }
  void Extracted(const char* path, const IsoFs::NodeEntry& entry) override {
    const bool directory = entry.type == IsoFs::kNodeDirectory;
    ++(directory ? outcome_->directories : outcome_->files);
    if (list_) {
      // Above the bar's line, which is drawn again with the next piece.
      if (showBar_) bar_->Finish();
      Write(Stream::kOut, std::string(path) + (directory ? "/\n" : "\n"));
    }
    if (keep_) outcome_->written.push_back(TreeEntry{std::string(), entry, path});
  }
  size_t problems = 0;

 private:
  const std::string& file_;
  ProgressBar* bar_;
  Outcome* outcome_;
  bool showBar_;
  bool list_;  // -v: each path on standard output
  bool keep_;  // -v --json: each entry into the document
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

// The --json document: what was asked, what was written and what went wrong; `error` is 0 when
// the extraction succeeded.
std::string JsonOutcome(const std::string& file, const std::string& folder, const Outcome& o,
                        uint32_t error) {
  auto failures = [](const std::vector<Failure>& list, const std::vector<std::string>* texts) {
    std::string j = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      j += (i == 0 ? "\n    " : ",\n    ") + std::string("{\"path\": ") + JsonString(list[i].path) +
           ", \"error\": " + std::to_string(list[i].error);
      if (texts != nullptr) j += ", \"problem\": " + JsonString((*texts)[i]);
      j += "}";
    }
    return j + (list.empty() ? "]" : "\n  ]");
  };
  std::string j = "{\"file\": " + JsonString(file) + ", \"folder\": " + JsonString(folder) +
                  ", \"extracted\": " + (error == kErrorSuccess ? "true" : "false") +
                  ", \"error\": " + (error == kErrorSuccess ? "null" : std::to_string(error)) +
                  ",\n  \"files\": " + std::to_string(o.files) +
                  ", \"directories\": " + std::to_string(o.directories) +
                  ", \"bytes\": " + std::to_string(o.bytes) +
                  ",\n  \"problems\": " + failures(o.problems, &o.problemTexts) +
                  ",\n  \"failures\": " + failures(o.failures, nullptr);
  if (!o.written.empty()) {
    j += ",\n  \"entries\": [";
    for (size_t i = 0; i < o.written.size(); ++i) {
      const IsoFs::NodeEntry& e = o.written[i].entry;
      const bool directory = e.type == IsoFs::kNodeDirectory;
      j += (i == 0 ? "\n    " : ",\n    ") + std::string("{\"path\": ") +
           JsonString(o.written[i].path) + ", \"type\": \"" + (directory ? "directory" : "file") +
           "\", \"size\": " + std::to_string(directory ? 0 : e.size) + "}";
    }
    j += "\n  ]";
  }
  return j + "}\n";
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
  if (!defaultFolder && folder.empty())
    return UsageError("--output takes a folder name, not an empty one", kCommand);
  if (defaultFolder) folder = DefaultFolder(file);
  const bool quiet = args.Has("quiet");
  const bool json = args.Has("json");
  if (quiet && args.Has("verbose")) return UsageError("-q and -v exclude each other", kCommand);

  Outcome outcome;
  // Every way out after the arguments: with --json the document, then the exit code.
  auto finish = [&](int code, uint32_t error) {
    if (json) Write(Stream::kOut, JsonOutcome(file, folder, outcome, error));
    return code;
  };
  const std::u16string target = Wide(folder);
  if (defaultFolder && QueryPathExists(target.c_str(), nullptr) == kErrorSuccess) {
    return finish(Fail(folder, "exists already; name another folder with -o", kErrorAlreadyExists),
                  kErrorAlreadyExists);
  }
  uint32_t threads = 0;
  std::string threadsError;
  if (!ReadThreadsOption(args, &threads, &threadsError)) return UsageError(threadsError, kCommand);
  const bool force = args.Has("force");
  if (!force && HoldsEntries(target)) {
    return finish(Fail(folder, "is not empty; --force writes into it", kErrorDirNotEmpty),
                  kErrorDirNotEmpty);
  }

  int code = kExitOk;
  uint32_t error = kErrorSuccess;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code, &error);
  if (media == nullptr) return finish(code, error);
  UseReadThreads(media.get(), threads);

  IsoFs::NodeInfo root{};
  error = media->OpenPath(nullptr, 0, 1, &root, nullptr);
  if (error != kErrorSuccess) return finish(Fail(file, "holds no file tree", error), error);
  media->Close(root.id, kCloseCompletely);

  if (args.Has("verify")) {
    error = VerifyWithProgress(media.get(), quiet ? nullptr : "verifying ");
    if (error != kErrorSuccess) return finish(Fail(file, "failed verification", error), error);
  }

  ProgressBar bar("extracting");
  Observer observer(file, &bar, &outcome, quiet, args.Has("verbose"), json);
  const bool keepGoing = args.Has("keep-going");
  uint32_t flags = force ? uint32_t{Extract::kExtractReplaceFiles} : 0u;
  if (keepGoing) flags |= Extract::kExtractKeepGoing;
  ClearErrorDetail();
  error = ExtractMedia(target.c_str(), media.get(), &observer, flags);
  if (error == kErrorSuccess && !quiet) bar.Update(1, 1);
  bar.Finish();
  if (error != kErrorSuccess && observer.problems != 0) {
    ClearErrorDetail();
    return finish(
        Fail(file,
             "cannot be extracted: " + std::to_string(observer.problems) +
                 (observer.problems == 1 ? " problem" : " problems") + ", nothing written",
             error),
        error);
  }
  const bool wholeFolder = outcome.failures.size() == 1 && outcome.failures[0].path.empty();
  if (error != kErrorSuccess && keepGoing && !outcome.failures.empty() && !wholeFolder) {
    // Every entry left out, each with the words told when it failed, then what they add up to.
    for (const Failure& f : outcome.failures) {
      SetErrorDetail(f.detail);
      (void)ExtractionFailure(file, folder, f.path, f.error);
    }
    ClearErrorDetail();
    const size_t n = outcome.failures.size();
    return finish(
        Fail(file,
             std::to_string(n) + (n == 1 ? " entry" : " entries") +
                 " could not be extracted into '" + folder + "'; " + std::to_string(outcome.files) +
                 " files and " + std::to_string(outcome.bytes) + " bytes were",
             error),
        error);
  }
  if (error != kErrorSuccess) {
    const std::string failedPath = outcome.failures.empty() ? "" : outcome.failures[0].path;
    if (!outcome.failures.empty()) SetErrorDetail(outcome.failures[0].detail);
    return finish(ExtractionFailure(file, folder, failedPath, error), error);
  }
  if (!quiet && !json) {
    Write(Stream::kOut,
          "extracted " + std::to_string(outcome.bytes) + " bytes into " + folder + "\n");
  }
  return finish(kExitOk, kErrorSuccess);
}

}  // namespace

const Command kExtractCommand = {
    kCommand,
    "extract FILE [-o DIR] [--verify] [--force] [-k] [-q | -v] [--json] [--threads N]",
    "extracts the file tree into DIR (default: FILE's name without its extension, which must\n"
    "      not exist yet; an existing DIR must be empty unless --force), after checking every\n"
    "      block with --verify; nothing is written when the tree has a problem",
    {kOptions, std::size(kOptions)},
    RunExtract,
    "Before anything is written the whole tree is planned; a tree with a problem (an unsafe\n"
    "name, names equal without regard to case, too deep, a loop, data outside the image, a\n"
    "truncated image, too little free space) is refused with every problem listed, even with\n"
    "--keep-going, which only goes on past entries that fail while they are written.\n"
    "\n"
    "--json prints one document on standard output (messages still go to standard error):\n"
    "  {\"file\", \"folder\", \"extracted\": true|false, \"error\": N or null,\n"
    "   \"files\", \"directories\", \"bytes\": what was written,\n"
    "   \"problems\": [{\"path\", \"error\", \"problem\": text}] (the plan's),\n"
    "   \"failures\": [{\"path\", \"error\"}] (entries that could not be written),\n"
    "   \"entries\": [{\"path\", \"type\", \"size\"}] (with -v only)}\n"
    "  Paths are from the top of the tree, '/' between names; \"\" is DIR itself.\n"};

}  // namespace cli
