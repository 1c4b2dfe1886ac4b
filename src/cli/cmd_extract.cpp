// korvo extract: the launcher's extraction of the whole file tree into a folder, optionally after
// its verification pass, with a progress bar on a terminal.
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/plan_report.h"
#include "cli/progress.h"
#include "cli/selection.h"
#include "cli/tree.h"
#include "extract/extract.h"
#include "image/ciso_reader.h"
#include "media/media.h"

namespace cli {

namespace {

const char kCommand[] = "extract";

const Option kOptions[] = {
    {"output", 'o', "DIR", "the folder to extract into; it is made, with its parents", false,
     "a folder"},
    {"exclude", 'x', "PATTERN",
     "leaves out what PATTERN matches (one name: at any depth), a folder with all below it", true,
     "a pattern"},
    {"verify", 0, nullptr, "checks every block before anything is written", false, nullptr},
    {"force", 0, nullptr,
     "writes into a folder that is not empty, replacing its plain files (never a link)", false,
     nullptr},
    {"names", 0, "RULE",
     "windows (default): names Windows holds; host: all this system holds (Windows: windows)",
     false, "windows or host"},
    {"keep-going", 'k', nullptr,
     "goes on past entries that cannot be read, written or planned, naming each", false, nullptr},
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

// An entry the plan refused or the write pass could not write, with its failure as it was told:
// the number and words of the layer that failed (a plan problem's words are its ProblemText).
struct Failure {
  std::string path;  // from the top of the tree; "" for the folder itself
  Status status;
  bool inImage = false;  // reading the entry failed, not writing it
};

// What an extraction did, for the summary and --json.
struct Outcome {
  uint64_t files = 0, directories = 0, bytes = 0;
  std::vector<TreeEntry> written;  // with -v: the entries, by path, in the order written
  std::vector<Failure> failures;   // of the write pass, in the order met
  std::vector<Failure> problems;   // of the plan, in the order met
  bool namesLeftOut = false;  // --keep-going wrote the tree without the entries of the problems
  uint64_t plannedFiles = 0;  // the files of the tree
  uint64_t wholeFiles = 0;    // the files written whole under their own names
};

class Observer final : public Extract::ExtractionObserver {
 public:
  Observer(const std::string& file, ProgressBar* bar, Outcome* outcome, bool quiet, bool verbose,
           bool json, bool keepGoing)
      : file_(file),
        bar_(bar),
        outcome_(outcome),
        showBar_(!quiet && IsTerminal(Stream::kErr)),
        list_(verbose && !json),
        keep_(verbose && json),
        keepGoing_(keepGoing) {}
  void Planned(const Extract::ExtractionPlan* plan) override {
    total_ = plan->totalBytes;
    outcome_->plannedFiles = plan->fileCount;
    // Every problem at once, so that one run tells all that is wrong with the image.
    ReportPlanProblems(file_, *plan);
    for (const Extract::PlanProblem* p = plan->problems; p != nullptr; p = p->next) {
      outcome_->problems.push_back(Failure{p->path, PlanFailure(*p)});
    }
    outcome_->namesLeftOut =
        keepGoing_ && plan->problems != nullptr && Extract::PlanCanBeSalvaged(*plan);
  }
  void Written(uint64_t bytes) override {
    outcome_->bytes += bytes;
    if (showBar_ && total_ != 0) bar_->Update(outcome_->bytes, total_);
  }
  void Failed(const char* path, const Status& failure, Extract::FailureOrigin origin) override {
    outcome_->failures.push_back(Failure{path, failure, origin == Extract::kFailedInImage});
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
  bool Stopped() override { return Interrupted(); }
  void Ended(uint64_t files) override { outcome_->wholeFiles = files; }

 private:
  const std::string& file_;
  ProgressBar* bar_;
  Outcome* outcome_;
  bool showBar_;
  bool list_;  // -v: each path on standard output
  bool keep_;  // -v --json: each entry into the document
  bool keepGoing_;
  uint64_t total_ = 0;
};

// The entries a selection takes, by their paths as the tree spells them.
class SelectedEntries final : public Extract::EntryFilter {
 public:
  explicit SelectedEntries(const std::unordered_set<std::string>* wanted) : wanted_(wanted) {}
  bool Wanted(const IsoFs::PathComponent* components, size_t count) const override {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) path += '/';
      path.append(components[i].name, components[i].length);
    }
    return wanted_->count(path) != 0;
  }

 private:
  const std::unordered_set<std::string>* wanted_;
};

// True when something is at the path.
bool Exists(const std::u16string& path) {
  const Status s = QueryPathExists(path.c_str(), nullptr);
  return s.ok();
}

// True when the folder exists and holds at least one entry.
bool HoldsEntries(const std::u16string& folder) {
  dir_enum_t* e = nullptr;
  if (Status s = OpenDirectoryEnum(folder.c_str(), kEnumLinkItself, &e)) return false;
  const Status next = NextDirectoryEntry(e, nullptr, nullptr, nullptr);
  ReleaseDirectoryEnum(e);
  return next.ok();
}

// The --json document: what was asked, what was written and what went wrong; `failure` is a
// success when the extraction succeeded.
std::string JsonOutcome(const std::string& file, const std::string& folder, const Outcome& o,
                        const Status& failure) {
  auto failures = [](const std::vector<Failure>& list, bool problems) {
    std::string j = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      j += (i == 0 ? "\n    " : ",\n    ") + std::string("{\"path\": ") + JsonString(list[i].path) +
           ", \"error\": " + std::to_string(list[i].status.code());
      if (problems) j += ", \"problem\": " + JsonString(list[i].status.words());
      j += "}";
    }
    return j + (list.empty() ? "]" : "\n  ]");
  };
  std::string j = "{\"file\": " + JsonString(file) + ", \"folder\": " + JsonString(folder) +
                  ", \"extracted\": " + (failure.ok() ? "true" : "false") +
                  ", \"error\": " + (failure.ok() ? "null" : std::to_string(failure.code())) +
                  ",\n  \"files\": " + std::to_string(o.files) +
                  ", \"directories\": " + std::to_string(o.directories) +
                  ", \"bytes\": " + std::to_string(o.bytes) +
                  ",\n  \"problems\": " + failures(o.problems, true) +
                  ",\n  \"failures\": " + failures(o.failures, false);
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

// "1 entry", "2 entries".
std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What went wrong in the folder, and the system's own words for it when there are any.
int FolderFailure(const std::string& place, const std::string& what, const Status& failure) {
  return Fail(place,
              Status(failure.code(), failure.hasWords() ? what + ": " + failure.words() : what));
}

// Reports one failure of the write pass, naming the entry it happened at when there is one: in
// the image when reading it failed (the reader's words tell why), else in the folder.
int ExtractionFailure(const std::string& file, const std::string& folder, const Failure& f) {
  if (f.path.empty()) {
    if (f.status == kErrorDiskFull) {
      return FolderFailure(folder, "the files do not fit into the folder: the disk is full",
                           f.status);
    }
    return FolderFailure(folder, "cannot extract into the folder", f.status);
  }
  if (f.inImage) return Fail(file + ": '" + f.path + "'", "cannot be extracted", f.status);
  const std::string place = folder + ": '" + f.path + "'";
  if (f.status == kErrorFileExists) {
    return FolderFailure(place, "something that is not a plain file or folder is in its place",
                         f.status);
  }
  if (f.status == kErrorInvalidName) {
    return FolderFailure(place, "its name cannot be used as a file name", f.status);
  }
  return FolderFailure(place, "cannot be extracted", f.status);
}

// Reports an extraction that ended with `failure`. A plan with problems (each told already as
// the plan was made) writes nothing, unless --keep-going left out the entries whose names alone
// were refused; with --keep-going every entry left out is told with its own failure, then what
// they add up to; otherwise the failure the pass stopped at.
int ExtractionFailures(const std::string& file, const std::string& folder, const Outcome& o,
                       bool keepGoing, const Status& failure) {
  if (!o.problems.empty() && !o.namesLeftOut) {
    return Fail(file, Status(failure.code(), "cannot be extracted: " +
                                                 Count(o.problems.size(), "problem", "problems") +
                                                 ", nothing written"));
  }
  // No entry was told: the failure is the folder's (or of the walk before any entry).
  if (o.failures.empty() && !o.namesLeftOut) {
    return ExtractionFailure(file, folder, Failure{std::string(), failure});
  }
  const bool wholeFolder = o.failures.size() == 1 && o.failures[0].path.empty();
  if (!keepGoing || wholeFolder) return ExtractionFailure(file, folder, o.failures[0]);
  for (const Failure& f : o.failures) (void)ExtractionFailure(file, folder, f);
  size_t leftOut = o.failures.size();
  // A problem of no entry (a truncated image) leaves none out by itself.
  for (const Failure& p : o.problems) leftOut += p.path.empty() ? 0 : 1;
  return Fail(file, Status(failure.code(), Count(leftOut, "entry", "entries") +
                                               " could not be extracted into '" + folder + "'; " +
                                               Count(o.files, "file", "files") + " and " +
                                               Count(o.bytes, "byte", "bytes") + " were"));
}

// The file being extracted and every part of its container, which the extraction never replaces.
// The names live in `names`. A file that cannot be queried is not one an entry could replace.
std::vector<Extract::KeptFile> FilesBeingRead(const std::string& file, IsoFs::Media* media,
                                              std::vector<std::string>* names) {
  std::vector<std::pair<std::u16string, std::string>> paths = {{Wide(file), file}};
  ImageContainerInfo container;
  if (media->reader->DescribeContainer(&container)) {
    for (const CisoPartInfo& part : container.parts) {
      if (part.path != nullptr) paths.emplace_back(part.path, PartName(file, part.path));
    }
  }
  std::vector<file_identity_t> identities;
  names->clear();
  for (const auto& [path, name] : paths) {
    file_identity_t identity{};
    if (QueryFileIdentity(path.c_str(), true, &identity)) continue;
    identities.push_back(identity);
    names->push_back(name);
  }
  std::vector<Extract::KeptFile> kept;
  for (size_t i = 0; i < identities.size(); ++i) {
    kept.push_back({identities[i], (*names)[i].c_str()});
  }
  return kept;
}

int RunExtract(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.empty() || operands[0].empty()) return UsageError("no file given", kCommand);
  const std::string& file = operands[0];
  const std::vector<std::string> patterns(operands.begin() + 1, operands.end());
  const std::vector<std::string> excludes = args.Values("exclude");
  if (Status s = CheckPatterns(patterns, excludes); s) return UsageError(s.words(), kCommand);
  std::string folder;
  const bool defaultFolder = !args.Get("output", &folder);
  if (!defaultFolder && folder.empty())
    return UsageError("--output takes a folder name, not an empty one", kCommand);
  if (defaultFolder) folder = DefaultFolder(file);
  const bool quiet = args.Has("quiet");
  const bool json = args.Has("json");
  const ProgressBar clock("", false);  // times the whole command, for the summary
  if (quiet && args.Has("verbose")) return UsageError("-q and -v exclude each other", kCommand);
  std::string nameRule = "windows";
  (void)args.Get("names", &nameRule);
  if (nameRule != "windows" && nameRule != "host") {
    return UsageError("--names takes windows or host, not '" + nameRule + "'", kCommand);
  }

  Outcome outcome;
  // Every way out after the arguments: with --json the document, then the exit code.
  auto finish = [&](int code, const Status& failure) {
    if (json) Write(Stream::kOut, JsonOutcome(file, folder, outcome, failure));
    return code;
  };
  const std::u16string target = Wide(folder);
  if (defaultFolder && Exists(target)) {
    const Status exists(kErrorAlreadyExists, "exists already; name another folder with -o");
    return finish(Fail(folder, exists), exists);
  }
  uint32_t threads = 0;
  std::string threadsError;
  if (!ReadThreadsOption(args, &threads, &threadsError)) return UsageError(threadsError, kCommand);
  const bool force = args.Has("force");
  if (!force && HoldsEntries(target)) {
    const Status notEmpty(kErrorDirNotEmpty, "is not empty; --force writes into it");
    return finish(Fail(folder, notEmpty), notEmpty);
  }

  int code = kExitOk;
  Status opened;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code, &opened);
  if (media == nullptr) return finish(code, opened);
  UseReadThreads(media.get(), threads);

  IsoFs::NodeInfo root{};
  if (Status s = media->OpenPath(nullptr, 0, 1, &root, nullptr)) {
    return finish(Fail(file, "holds no file tree", s), s);
  }
  CloseNode(media.get(), root.id);

  // What the operands and -x select, found before anything is verified or written.
  Selection selection(patterns, excludes);
  SelectedEntries filter(&selection.wanted());
  if (!selection.Whole()) {
    std::vector<TreeEntry> selected;
    std::vector<std::string> unmatched;
    std::string failedPath;
    if (Status s = selection.Select(media.get(), &selected, &unmatched, &failedPath)) {
      return finish(Fail(file + ": '" + failedPath + "'", NotReadable(s), s), s);
    }
    if (!unmatched.empty()) {
      const Status none = NothingMatched(file, unmatched);
      return finish(kExitFailure, none);
    }
  }

  if (args.Has("verify")) {
    if (Status s = VerifyWithProgress(media.get(), quiet ? nullptr : "verifying ")) {
      return finish(Fail(file, "failed verification", s), s);
    }
  }

  ProgressBar bar("extracting", !quiet);
  const bool keepGoing = args.Has("keep-going");
  Observer observer(file, &bar, &outcome, quiet, args.Has("verbose"), json, keepGoing);
  // Every file is written under a temporary name and takes its own once whole.
  uint32_t flags = Extract::kExtractThroughTemporaryNames;
  if (force) flags |= Extract::kExtractReplaceFiles;
  if (keepGoing) flags |= Extract::kExtractKeepGoing;
  flags |= Extract::kExtractLinks;
  if (nameRule == "host") flags |= Extract::kExtractHostNames;
  std::vector<std::string> keptNames;
  const std::vector<Extract::KeptFile> kept = FilesBeingRead(file, media.get(), &keptNames);
  // From here an interrupt stops the extraction between pieces: the file being written goes, the
  // files written before it stay, each whole under its own name.
  WatchInterrupts(true);
  const Status extracted =
      ExtractMedia(target.c_str(), media.get(), &observer, flags, kept.data(), kept.size(),
                   selection.Whole() ? nullptr : &filter);
  const bool interrupted = Interrupted();
  WatchInterrupts(false);
  if (extracted.ok() && !quiet) bar.Update(1, 1);
  bar.Finish();
  if (extracted == kErrorCancelled && interrupted) {
    Write(Stream::kErr, "korvo: interrupted: " + std::to_string(outcome.wholeFiles) + " of " +
                            std::to_string(outcome.plannedFiles) + " files written to '" + folder +
                            "'\n");
    return finish(kExitInterrupted, extracted);
  }
  if (extracted) {
    return finish(ExtractionFailures(file, folder, outcome, keepGoing, extracted), extracted);
  }
  if (!quiet && !json) {
    Write(Stream::kOut, "extracted " + Count(outcome.files, "file", "files") + ", " +
                            Count(outcome.bytes, "byte", "bytes") + " into " + folder + " in " +
                            FormatElapsed(clock.Seconds()) + "\n");
  }
  return finish(kExitOk, extracted);
}

}  // namespace

const Command kExtractCommand = {
    kCommand,
    "extract FILE [PATH|PATTERN]... [-x PATTERN]... [-o DIR] [--verify] [--force] [-k]\n"
    "                [--names windows|host] [-q | -v] [--json] [--threads N]",
    "extracts the file tree, or what the PATHs and PATTERNs name, into DIR (default: FILE's\n"
    "      name without its extension, which must not exist yet; an existing DIR must be empty\n"
    "      unless --force), after checking every block with --verify; nothing is written when\n"
    "      what is taken has a problem",
    {kOptions, std::size(kOptions)},
    RunExtract,
    "Before anything is written the whole tree is planned; a tree with a problem (a name\n"
    "Windows cannot hold, names equal without regard to case, too deep, a loop, data outside\n"
    "the image, a truncated image, too little free space) is refused with every problem listed.\n"
    "--keep-going leaves out the entries the problems concern (with all below them; on a\n"
    "truncated image the files whose data is past its end) and writes the rest; it also goes\n"
    "on past entries that fail while they are written, naming each. A name that is refused is\n"
    "never written, and nothing goes outside DIR.\n"
    "\n"
    "--names host writes, on Linux and other POSIX systems, every name the file system there\n"
    "holds, as it is (never '/', NUL, '.' or '..'): names with < > : \" \\ | ? *, device names,\n"
    "names ending in a dot or a space, control characters; names equal without regard to case\n"
    "are both written where DIR's file system holds both (a probe file there tells, and is\n"
    "removed). On Windows --names host is the same as --names windows.\n"
    "\n"
    KORVO_PATTERN_HELP
    "\n"
    "--json prints one document on standard output (messages still go to standard error):\n"
    "  {\"file\", \"folder\", \"extracted\": true|false, \"error\": N or null,\n"
    "   \"files\", \"directories\", \"bytes\": what was written,\n"
    "   \"problems\": [{\"path\", \"error\", \"problem\": text}] (the plan's),\n"
    "   \"failures\": [{\"path\", \"error\"}] (entries that could not be written),\n"
    "   \"entries\": [{\"path\", \"type\", \"size\"}] (with -v only)}\n"
    "  Paths are from the top of the tree, '/' between names; \"\" is DIR itself.\n"};

}  // namespace cli
