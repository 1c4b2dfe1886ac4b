#include "launcher/launcher_main.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/known_folders.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/process_info.h"
#include "base/status.h"
#include "base/text_util.h"
#include "extract/extract.h"
#include "image/ciso_codecs.h"
#include "launcher/launcher_platform.h"
#include "process/console_signals.h"
#include "process/process_launcher.h"
#include "usertext/usertext.h"

const char16_t* const kUtErrorAdministratorRequired = UserTextDefault(
    u"error_administrator_required", "This program must be run by an administrator.\n");
const char16_t* const kUtErrorCorruptOrIncompleteMedia =
    UserTextDefault(u"error_corrupt_or_incomplete_media",
                    "The file \"%1\" is incomplete, corrupt, or missing additional part files.\n");
const char16_t* const kUtErrorCorruptTitle =
    UserTextDefault(u"error_corrupt_title", "Media Corrupt or Incomplete");
const char16_t* const kUtErrorEmbeddedCommandFailed = UserTextDefault(
    u"error_embedded_command_failed", "ERROR: %2 Unable to execute command \"%1\".");
const char16_t* const kUtErrorExtractingMedia =
    UserTextDefault(u"error_extracting_media",
                    "Unable to extract contents of \"%1\" to \"%2\".\nCheck permissions and "
                    "available free space.\n");
const char16_t* const kUtErrorExtractingTitle =
    UserTextDefault(u"error_extracting_title", "Extraction Failed");
const char16_t* const kUtVerifyElapsedTime =
    UserTextDefault(u"verify_elapsed_time", "Elapsed time:");
const char16_t* const kUtVerifySkipButton = UserTextDefault(u"verify_skip_button", "Skip");
const char16_t* const kUtVerifyTitle = UserTextDefault(u"verify_title", "Verifying Media");
const char16_t* const kUtExtractTitle = UserTextDefault(u"extract_title", "Extracting Media");
const char16_t* const kUtExtractElapsedTime =
    UserTextDefault(u"extract_elapsed_time", "Elapsed time:");
const char16_t* const kUtProgressBytes = UserTextDefault(u"progress_bytes", "%1 of %2");

bool g_use_stderr = false;

namespace {

void SleepMs(int32_t ms) {
  zr_sleep_ms(ms);
}

const char16_t* TempFolder() {
  return KnownFolderPath(kKnownFolderTemp);
}

// The system folder's index (base/known_folders.h).
constexpr int kKnownFolderSystem = 2;

const char16_t* SystemFolder() {
  return KnownFolderPath(kKnownFolderSystem);
}

constexpr launcher_seams_t kSystemSeams = {ModulePath,
                                           launcher_os::FindOwnResource,
                                           launcher_os::ShowMessageBox,
                                           launcher_os::UserIsAdministrator,
                                           CreateProcessLauncher,
                                           zr_time_now,
                                           launcher_os::SystemRandom,
                                           DeleteTree,
                                           SleepMs,
                                           launcher_os::SystemProgressWindow,

                                           SystemFolder,
                                           TempFolder};

}  // namespace

launcher_seams_t g_launcher_seams = kSystemSeams;

void ResetLauncherSeams() {
  g_launcher_seams = kSystemSeams;
}

namespace {

constexpr char16_t kOptionType[] = u"option";
constexpr char16_t kLzmaFileType[] = u"lzmafile";
constexpr char16_t kDefaultRunExe[] = u"autorun.exe";
// Asks the progress window to close (WM_USER + 100).
constexpr uint32_t kCloseProgressMessage = 1124;
// Names tried for the folder: the first, then random suffixes; so many taken ones mean something
// else is wrong.
constexpr uint32_t kFolderAttempts = 16;
// The folder's deletion is tried this often, this far apart (two seconds in all): the program's
// last processes may still be closing files.
constexpr uint32_t kDeleteAttempts = 20;
constexpr int32_t kDeleteRetryMs = 100;
constexpr char kMarkerHead[] = "korvo-launcher\n";
// The marker is small; a larger file of its name is no marker.
constexpr size_t kMarkerMaxBytes = 128;

struct LzmaRelease {
  void operator()(LzmaBlockDecompressor* decoder) const { decoder->Release(); }
};

void ShowMessage(const char16_t* caption, const char16_t* text) {
  g_launcher_seams.message_box(caption != nullptr ? caption : u"", text != nullptr ? text : u"");
}

// A failure on standard error, when "use_stderr" is on: the fixed line `format`, which takes the
// error number and then `text`, followed by the failure's words on a line of their own when it
// has any.
void ReportFailure(const char16_t* format, const Status& failure, const char16_t* text = nullptr) {
  ReportDiagnostic(format, failure.code(), text);
  if (failure.hasWords()) ReportDiagnostic(u"%hs\n", failure.words().c_str());
}

// Where a failure of the extraction arose, as the plan and the write pass tell it: the media's own
// failures (a damaged or undecodable block, a missing or short part, a truncated image, a tree
// that cannot be written soundly) are the media's fault, all others the folder's.
// It also reports the bytes written to the progress report, when there is one.
class FailureSite final : public Extract::ExtractionObserver {
 public:
  FailureSite(ProgressReport* report, const ProgressTexts& texts)
      : report_(report), texts_(texts) {}
  FailureSite(const FailureSite&) = delete;
  FailureSite& operator=(const FailureSite&) = delete;
  ~FailureSite() { EndReport(); }

  void Planned(const Extract::ExtractionPlan* plan) override {
    // Every problem the plan lists is one of the tree in the image.
    if (plan->problemCount != 0) inImage = true;
    if (report_ != nullptr && plan->problemCount == 0 && !begun_) {
      begun_ = true;
      report_->Begin(texts_, plan->totalBytes);
    }
  }
  void Written(uint64_t bytes) override {
    written_ += bytes;
    if (begun_) report_->Advance(written_);
  }
  void EndReport() {
    if (begun_) report_->End();
    begun_ = false;
  }
  void Failed(const char*, const Status&, Extract::FailureOrigin origin) override {
    if (seen) return;
    seen = true;
    inImage = origin == Extract::kFailedInImage;
  }

  bool inImage = false;

 private:
  bool seen = false;
  ProgressReport* report_;
  ProgressTexts texts_;
  bool begun_ = false;
  uint64_t written_ = 0;
};

// The steps whose failure the user is told of, each in its own way.
enum class Step : uint8_t {
  kOpening,  // everything up to the media being opened
  kVerifying,
  kExtracting,
  kRunning,  // starting the child and waiting for it
};

// The state of one run, held by LauncherMain and released by its clean-up.
struct Run {
  int argc = 0;
  const char16_t* const* argv = nullptr;
  UtPool pool;
  const char16_t** childArgs = nullptr;
  const char16_t* ownPath = nullptr;
  const char16_t* folder = nullptr;
  // The folder was made by this run, so it is this run's to delete.
  bool folderMade = false;
  // The folders this run made on the way to the temporary folder, the outermost first.
  std::vector<std::u16string> madeAncestors;
  bool requireAdministrator = false;
  bool verifyMedia = false;
  bool noProgress = false;
  // The wait ends when the child alone has ended ("wait" = "child"), not the whole program.
  bool waitForChildOnly = false;
  // The child starts in the extraction folder ("working_dir" = "folder").
  bool startInFolder = false;
  const char16_t* runExe = nullptr;
  const char16_t* runArgs = nullptr;
  // What is started: the arguments (args[0] the program) and, for cmd.exe, the whole command line.
  const char16_t** startArgs = nullptr;
  const char16_t* startLine = nullptr;
  IsoFs::Media* media = nullptr;
  SeVerifyDialog verifyProgress;
  ProcessLauncher* launcher = nullptr;
  uint32_t result = kLauncherFailureExitCode;
  Step step = Step::kOpening;

  uint32_t Steps();
  // The run when memory ran out inside a library call of step `step`: told as that step's failure
  // with 14.
  uint32_t OutOfMemory();
  void AllocateChildArgs();
  void NameFolder(const char16_t* modulePath);
  void ReadOptions();
  bool CheckAdministrator();
  // Each step of the run that can fail tells its failure itself (diagnostic and message box)
  // and returns it.
  Status CheckRunExe();
  Status OpenMedia();
  Status VerifyMedia();
  Status MakeFolder();
  void MakeTempFolder();
  void RemoveMadeAncestors();
  Status WriteMarker(const std::vector<process_stamp_t>& owners, uint32_t openFlags);
  void DeleteFolder();
  Status Extract();
  Status StartChild();
  uint32_t RunChild();
  void CleanUp();
  // Entry 0 is the program in the folder, then the launcher's own arguments 1 onwards, then null.
  void FillChildArgs(const char16_t* program);
  void CorruptMedia(const Status& failure);
  void ExtractionFailed(const Status& failure);
  void StartFailed(const Status& failure);
};

void Run::FillChildArgs(const char16_t* program) {
  childArgs[0] = program;
  for (int i = 1; i < argc; ++i) childArgs[i] = argv[i];
  childArgs[argc > 0 ? argc : 1] = nullptr;
}

void Run::CorruptMedia(const Status& failure) {
  ReportFailure(u"error %i mounting media, assuming corrupt/incomplete\n", failure);
  ShowMessage(UserTextGet(&pool, kUtErrorCorruptTitle),
              UserTextGet1(&pool, kUtErrorCorruptOrIncompleteMedia, ownPath));
}

void Run::ExtractionFailed(const Status& failure) {
  ReportFailure(u"error %i extracting media\n", failure);
  ShowMessage(UserTextGet(&pool, kUtErrorExtractingTitle),
              UserTextGet2(&pool, kUtErrorExtractingMedia, ownPath, folder));
}

void Run::StartFailed(const Status& failure) {
  const char16_t* program = JoinPath(&pool, folder, runExe);
  ReportFailure(u"error %i running \"%s\"\n", failure, program);
  // Without the argument array the command line is the program alone.
  const char16_t* alone[2] = {program, nullptr};
  const char16_t* const* args = alone;
  if (startArgs != nullptr) {
    args = startArgs;
  } else if (childArgs != nullptr) {
    FillChildArgs(program);
    args = childArgs;
  }
  const char16_t* commandLine = startLine != nullptr ? startLine : BuildCommandLine(&pool, args);
  const char16_t* code = wtext_format_alloc(&pool, u"%i", failure.code());
  ShowMessage(program, UserTextGet2(&pool, kUtErrorEmbeddedCommandFailed, commandLine, code));
}

// The child's argument array: argc + 1 entries.
void Run::AllocateChildArgs() {
  const uint64_t bytes = (static_cast<uint64_t>(argc > 0 ? argc : 1) + 1) * sizeof(const char16_t*);
  childArgs = static_cast<const char16_t**>(
      pool.alloc(bytes < kAllocFailSize ? static_cast<uint32_t>(bytes) : kAllocFailSize));
}

// The folder: the program's name without extension and the time, in the temporary folder.
void Run::NameFolder(const char16_t* modulePath) {
  const char16_t* baseName = BaseNameOfPath(&pool, modulePath);
  const char16_t* name =
      wtext_format_alloc(&pool, u"%s-%I64i", baseName != nullptr ? baseName : u"_",
                         static_cast<int64_t>(g_launcher_seams.clock()));
  // Without its own name the folder would be the temporary folder itself.
  if (name != nullptr) folder = JoinPath(&pool, g_launcher_seams.temp_folder(), name);
}

// Options. A run starts from the defaults, even when an earlier one in this process set the
// flag.
void Run::ReadOptions() {
  g_use_stderr = false;
  ReadOptionFlag(u"use_stderr", &g_use_stderr);
  ReadOptionFlag(u"require_administrator", &requireAdministrator);
  runExe = ReadOptionText(&pool, u"run_exe");
  if (runExe != nullptr && runExe[0] == 0) runExe = kDefaultRunExe;
  ReadOptionFlag(u"verify_media", &verifyMedia);
  ReadOptionFlag(u"no_progress", &noProgress);
  const char16_t* wait = ReadOptionText(&pool, u"wait");
  waitForChildOnly = wait != nullptr && wtext_cmp_ascii_i(wait, u"child") == 0;
  const char16_t* workingDir = ReadOptionText(&pool, u"working_dir");
  startInFolder = workingDir != nullptr && wtext_cmp_ascii_i(workingDir, u"folder") == 0;
  runArgs = ReadOptionText(&pool, u"run_args");
}

// Administrator: false, with the message shown, when the package needs one and we are not.
bool Run::CheckAdministrator() {
  if (requireAdministrator && !g_launcher_seams.user_is_admin()) {
    ShowMessage(argc > 0 ? argv[0] : nullptr, UserTextGet(&pool, kUtErrorAdministratorRequired));
    return false;
  }
  return true;
}

// The child must run from inside the folder, and as the package names it: a lost option text
// must not start some other program.
Status Run::CheckRunExe() {
  Status refused;
  if (runExe == nullptr) {
    refused = kErrorOutOfMemory;
  } else if (!IsRunExeInsideFolder(runExe)) {
    refused = kErrorInvalidName;
  }
  if (refused) StartFailed(refused);
  return refused;
}

// The media, from the own path; without it there is nothing to open.
Status Run::OpenMedia() {
  Status opened = ownPath != nullptr
                      ? Status(IsoFs::Media::OpenMedia(&media, ownPath, kInvalidFile, kInvalidFile))
                      : Status(kErrorFileNotFound);
  if (opened) CorruptMedia(opened);
  return opened;
}

// Verification, when the package asks for it.
Status Run::VerifyMedia() {
  if (!verifyMedia) return Status::Ok();
  step = Step::kVerifying;
  if (!noProgress) {
    verifyProgress.SetReport(g_launcher_seams.progress(),
                             ProgressTexts{UserTextGet(&pool, kUtVerifyTitle),
                                           UserTextGet(&pool, kUtVerifyElapsedTime),
                                           UserTextGet2(&pool, kUtProgressBytes, u"%1", u"%2"),
                                           UserTextGet(&pool, kUtVerifySkipButton)});
  }
  Status verified = media->Verify(&verifyProgress);
  verifyProgress.Finished();
  if (verified) {
    // Its words follow the next line, which tells the same failure.
    ReportDiagnostic(u"error %i while verifying media\n", verified.code());
    CorruptMedia(verified);
  }
  return verified;
}

// A suffix for the folder's name; without the system's source, the time and the stack's address
// (which differs between processes) still make the tries differ.
uint32_t RandomSuffix(uint32_t attempt) {
  uint32_t number = 0;
  if (g_launcher_seams.random(&number)) return number;
  uint64_t mixed = zr_time_now() ^ reinterpret_cast<uintptr_t>(&number);
  mixed = (mixed ^ (mixed >> 29)) * 0x9E3779B97F4A7C15u + attempt;
  return static_cast<uint32_t>(mixed ^ (mixed >> 32));
}

// The folder is made here and is this run's alone: a name that is taken (by a launcher started in
// the same clock tick, or by anything else) is never shared, and another one is tried with a
// random suffix. On failure `folder` is the name last tried.
Status Run::MakeFolder() {
  if (folder == nullptr) return kErrorOutOfMemory;
  MakeTempFolder();
  const char16_t* first = folder;
  Status made;
  for (uint32_t attempt = 0; attempt < kFolderAttempts; ++attempt) {
    if (attempt > 0) {
      const char16_t* next = wtext_format_alloc(&pool, u"%s-%u", first, RandomSuffix(attempt));
      if (next == nullptr) return kErrorOutOfMemory;
      folder = next;
    }
    made = CreateNewDirectory(folder);
    if (made != kErrorFileExists) break;
  }
  if (made) return std::move(made).Context("making the extraction folder");
  folderMade = true;
  return WriteMarker({OwnProcessStamp()}, kOpenExtractNew);
}

// The temporary folder itself may be missing: it is made, and the folders that had to be made on
// the way are noted for the clean-up. A failure to make it shows as the extraction folder's own.
void Run::MakeTempFolder() {
  const char16_t* temp = FullPath(&pool, nullptr, g_launcher_seams.temp_folder());
  if (temp == nullptr) return;
  std::u16string path(temp);
  while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  std::vector<std::u16string> missing;
  for (;;) {
    const uint32_t asked = QueryPathExists(path.c_str(), nullptr).code();
    if (path.empty() || (asked != kErrorFileNotFound && asked != kErrorPathNotFound)) break;
    missing.push_back(path);
    const size_t cut = path.find_last_of(u"\\/");
    // A root is never made.
    if (cut == std::u16string::npos || cut == 0 || path[cut - 1] == u':') break;
    path.resize(cut);
  }
  CreateDirectoryPath(temp).Ignore();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    bool isDirectory = false;
    if (QueryPathExists(it->c_str(), &isDirectory).ok() && isDirectory) madeAncestors.push_back(*it);
  }
}

// The folders made on the way to the temporary folder, innermost first, as long as they are empty.
void Run::RemoveMadeAncestors() {
  for (auto it = madeAncestors.rbegin(); it != madeAncestors.rend(); ++it) {
    dir_enum_t* listing = nullptr;
    if (OpenDirectoryEnum(it->c_str(), kEnumLinkItself, &listing)) return;
    const Status next = NextDirectoryEntry(listing, nullptr, nullptr, nullptr);
    ReleaseDirectoryEnum(listing);
    // Something else has put a file there meanwhile: it stays, and so do the folders above it.
    if (next != kErrorNoMoreFiles || DeleteFileByPath(it->c_str())) return;
  }
}

// The marker that tells a later launcher whether this folder's owners still run.
Status Run::WriteMarker(const std::vector<process_stamp_t>& owners, uint32_t openFlags) {
  const char16_t* path = JoinPath(&pool, folder, kOwnerMarkerName);
  if (path == nullptr) return kErrorOutOfMemory;
  const std::string text = OwnerMarkerText(owners);
  FileHandle file = kInvalidFile;
  Status written = OpenFileByPath(path, openFlags, &file);
  if (!written) {
    size_t done = 0;
    written = WriteFileBytes(file, text.data(), text.size(), &done);
    Status closed = CloseFileHandle(file);
    if (!written) written = std::move(closed);
  }
  if (written) return std::move(written).Context("writing the folder's owner marker");
  return Status::Ok();
}

// Deletes the folder, trying again for a while; what stays is said.
void Run::DeleteFolder() {
  Status deleted;
  for (uint32_t attempt = 1;; ++attempt) {
    deleted = g_launcher_seams.delete_tree(folder);
    if (!deleted || attempt == kDeleteAttempts) break;
    g_launcher_seams.sleep_ms(kDeleteRetryMs);
  }
  if (!deleted) return RemoveMadeAncestors();
  ReportFailure(u"error %i deleting \"%s\"\n", deleted, folder);
  // What stays is left to a later launcher's sweep, which needs the marker to know it abandoned;
  // the deletion may have taken it already.
  WriteMarker({OwnProcessStamp()}, kOpenExtract).Ignore();
}

// Extraction into a folder of this run's own. A failure of the media is told as opening the media
// tells it, after the line of the extraction: the media is corrupt or incomplete, and free space
// or permissions have nothing to do with it.
Status Run::Extract() {
  step = Step::kExtracting;
  FailureSite site(noProgress ? nullptr : g_launcher_seams.progress(),
                   ProgressTexts{UserTextGet(&pool, kUtExtractTitle),
                                 UserTextGet(&pool, kUtExtractElapsedTime),
                                 UserTextGet2(&pool, kUtProgressBytes, u"%1", u"%2"), nullptr});
  Status extracted = MakeFolder();
  if (!extracted) extracted = ExtractMedia(folder, media, &site);
  // The window goes before any message about the extraction shows.
  site.EndReport();
  if (!extracted) return extracted;
  if (site.inImage) {
    // Its words follow the next line, which tells the same failure.
    ReportDiagnostic(u"error %i extracting media\n", extracted.code());
    CorruptMedia(extracted);
  } else {
    ExtractionFailed(extracted);
  }
  return extracted;
}

// Starts the child with our standard handles.
Status Run::StartChild() {
  if (Status created = g_launcher_seams.create_process_launcher(&launcher)) return created;
  if (launcher == nullptr) return kErrorOutOfMemory;
  FileHandle handles[3] = {kInvalidFile, kInvalidFile, kInvalidFile};
  // A standard handle that cannot be had stays invalid: the child then gets the null device.
  const uint32_t kinds[3] = {kStandardInput, kStandardOutput, kStandardError};
  for (int i = 0; i < 3; ++i) {
    if (Status s = GetStandardHandle(kinds[i], &handles[i])) handles[i] = kInvalidFile;
  }
  launcher->ProcSetStdIn(handles[0]);
  launcher->ProcSetStdOut(handles[1]);
  launcher->ProcSetStdErr(handles[2]);
  if (startInFolder) launcher->ProcSetDirectory(folder);
  if (startLine != nullptr) launcher->ProcSetCommandLine(startLine);
  // The folder stays until the last process of the program has ended: a bootstrapper that hands
  // over to a second program and exits must not take the files away from it.
  if (!waitForChildOnly) launcher->ProcWaitForProgram();
  return launcher->ProcStart(startArgs);
}

// The child; its exit code is the run's.
uint32_t Run::RunChild() {
  step = Step::kRunning;
  const char16_t* program = JoinPath(&pool, folder, runExe);
  if (childArgs == nullptr || program == nullptr) {
    StartFailed(kErrorOutOfMemory);
    return kLauncherFailureExitCode;
  }
  FillChildArgs(program);
  const int userCount = argc > 1 ? argc - 1 : 0;
  if (Status built = BuildChildCommand(&pool, g_launcher_seams.system_folder(), program, runArgs,
                                       userCount, childArgs + 1, &startArgs, &startLine)) {
    StartFailed(built);
    return kLauncherFailureExitCode;
  }
  if (Status started = StartChild()) {
    StartFailed(started);
    return kLauncherFailureExitCode;
  }
  // The child owns the folder too: should this launcher be killed, no sweep deletes the files of
  // a child that still runs. A child that ended already needs no word; while the marker is being
  // rewritten it reads as none, which a sweep leaves alone.
  const process_stamp_t child = ProcessStampOf(launcher->ProcGetId());
  if (child.start_time != 0) {
    // Without it the folder is still safe while this launcher runs.
    WriteMarker({OwnProcessStamp(), child}, kOpenExtract).Ignore();
  }
  return launcher->ProcWaitExitCode();
}

uint32_t Run::Steps() {
  AllocateChildArgs();
  // The own path; without it the media cannot be opened.
  const char16_t* modulePath = g_launcher_seams.module_path();
  ownPath = IsExecutablePath(modulePath) ? modulePath : nullptr;
  NameFolder(modulePath);
  // The progress receiver exists already; console events must not end the launcher.
  SetupConsoleSignals();
  // Texts of the package override the built-in ones.
  LoadUserText();
  ReadOptions();
  // Folders that killed launchers left behind go before this run adds one.
  SweepAbandonedFolders(g_launcher_seams.temp_folder());
  if (!CheckAdministrator()) return kLauncherFailureExitCode;
  if (CheckRunExe() || OpenMedia() || VerifyMedia() || Extract()) return kLauncherFailureExitCode;
  return RunChild();
}

uint32_t Run::OutOfMemory() {
  const Status failure(kErrorOutOfMemory);
  switch (step) {
    case Step::kOpening: CorruptMedia(failure); break;
    case Step::kVerifying:
      ReportDiagnostic(u"error %i while verifying media\n", failure.code());
      CorruptMedia(failure);
      break;
    case Step::kExtracting: ExtractionFailed(failure); break;
    case Step::kRunning: StartFailed(failure); break;
  }
  return kLauncherFailureExitCode;
}

void Run::CleanUp() {
  // A folder this run did not make is never deleted: it is someone else's. One it made is named
  // by the very path it was made at, whatever allocation failed later. What cannot be deleted
  // stays; the exit code is the run's all the same.
  if (folderMade) {
    try {
      DeleteFolder();
    } catch (const std::bad_alloc&) {
      // The retries and the report need memory; one plain try does not.
      DeleteTree(folder).Ignore();
    }
  }
  if (launcher != nullptr) launcher->ProcRelease();
  if (media != nullptr) media->Release();
  zr_threads_shutdown();
}

}  // namespace

uint32_t LauncherMain(int argc, const char16_t* const* argv) {
  launcher_os::RestrictDllSearch();
  // Memory that runs out inside a library call must not end the process by abort: the user would
  // see nothing and the folder would stay.
  try {
    Run run;
    run.argc = argc;
    run.argv = argv;
    try {
      run.result = run.Steps();
    } catch (const std::bad_alloc&) {
      run.result = run.OutOfMemory();
    }
    run.CleanUp();
    return run.result;
  } catch (const std::bad_alloc&) {
    // Only the run's own set-up or clean-up gets here, where there is nothing left to tell.
    return kLauncherFailureExitCode;
  }
}

namespace {

bool EndsWithAscii(const char16_t* text, const char16_t* suffix) {
  const size_t n = wtext_len(text), m = wtext_len(suffix);
  return n >= m && wtext_cmp_ascii_i(text + (n - m), suffix) == 0;
}

// Splits a command-line text into arguments by the rules of the Windows C run-time.
bool SplitArguments(malloc_i* pool, const char16_t* text, std::vector<const char16_t*>* out) {
  const char16_t* p = text != nullptr ? text : u"";
  for (;;) {
    while (*p == u' ' || *p == u'\t') ++p;
    if (*p == 0) return true;
    std::u16string arg;
    bool quoted = false;
    while (*p != 0 && (quoted || (*p != u' ' && *p != u'\t'))) {
      size_t backslashes = 0;
      while (*p == u'\\') {
        ++backslashes;
        ++p;
      }
      if (*p == u'"') {
        arg.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          arg += u'"';
        } else if (quoted && p[1] == u'"') {
          arg += u'"';
          ++p;
        } else {
          quoted = !quoted;
        }
        ++p;
      } else {
        arg.append(backslashes, u'\\');
        if (*p != 0 && (quoted || (*p != u' ' && *p != u'\t'))) arg += *p++;
      }
    }
    const char16_t* copy = wtext_dup_alloc(pool, arg.c_str());
    if (copy == nullptr) return false;
    out->push_back(copy);
  }
}

}  // namespace

Status BuildChildCommand(malloc_i* pool, const char16_t* system, const char16_t* program,
                         const char16_t* runArgs, int userCount, const char16_t* const* userArgs,
                         const char16_t*** args, const char16_t** commandLine) {
  *args = nullptr;
  *commandLine = nullptr;
  std::vector<const char16_t*> list;
  const bool msi = EndsWithAscii(program, u".msi");
  const bool batch = EndsWithAscii(program, u".bat") || EndsWithAscii(program, u".cmd");
  if (msi) {
    list = {JoinPath(pool, system, u"msiexec.exe"), u"/i", program};
  } else if (batch) {
    list = {JoinPath(pool, system, u"cmd.exe")};
  } else {
    list = {program};
  }
  if (!batch && !SplitArguments(pool, runArgs, &list)) return kErrorOutOfMemory;
  for (int i = 0; i < userCount; ++i) list.push_back(userArgs[i]);
  if (batch) {
    // cmd.exe /s takes what is between the first and the last quote as the command, as written.
    std::u16string line = u"\"";
    line += list[0] != nullptr ? list[0] : u"";
    line += u"\" /d /v:off /s /c \"\"";
    line += program;
    line += u"\"";
    if (!wtext_is_empty(runArgs)) {
      line += u" ";
      line += runArgs;
    }
    for (size_t i = 1; i < list.size(); ++i) {
      const char16_t* arg = list[i];
      for (const char16_t* c = arg; *c != 0; ++c) {
        if (*c == u'"' || *c == u'%' || *c == u'\r' || *c == u'\n') {
          std::string words = "argument " + std::to_string(i) +
                              " holds a character that cmd.exe would not pass on as written (\" % "
                              "or a line break)";
          return Status(kErrorInvalidParameter, words);
        }
      }
      line += u" \"";
      line += arg;
      line += u"\"";
    }
    line += u"\"";
    *commandLine = wtext_dup_alloc(pool, line.c_str());
    if (*commandLine == nullptr) return kErrorOutOfMemory;
  }
  list.push_back(nullptr);
  auto* array = static_cast<const char16_t**>(
      pool->alloc(static_cast<uint32_t>(list.size() * sizeof(const char16_t*))));
  if (array == nullptr || list[0] == nullptr) return kErrorOutOfMemory;
  std::memcpy(array, list.data(), list.size() * sizeof(const char16_t*));
  *args = array;
  return Status::Ok();
}

std::string OwnerMarkerText(const std::vector<process_stamp_t>& owners) {
  std::string text = kMarkerHead;
  for (const process_stamp_t& owner : owners) {
    text += std::to_string(owner.pid) + "\n" + std::to_string(owner.start_time) + "\n";
  }
  return text;
}

namespace {

// A decimal number of at most 20 digits ending in a line feed at *p; moves *p past it.
bool ParseMarkerNumber(const char** p, const char* end, uint64_t* value) {
  uint64_t n = 0;
  const char* start = *p;
  for (; *p < end && **p >= '0' && **p <= '9'; ++*p) {
    const uint64_t digit = static_cast<uint64_t>(**p - '0');
    if (n > (~uint64_t{0} - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (*p == start || *p == end || **p != '\n') return false;
  ++*p;
  *value = n;
  return true;
}

}  // namespace

bool ParseOwnerMarker(const char* text, size_t length, std::vector<process_stamp_t>* owners) {
  owners->clear();
  const size_t head = sizeof kMarkerHead - 1;
  if (length < head || std::memcmp(text, kMarkerHead, head) != 0) return false;
  const char* p = text + head;
  const char* end = text + length;
  while (p != end) {
    uint64_t pid = 0;
    uint64_t start = 0;
    if (owners->size() == kMarkerMaxOwners || !ParseMarkerNumber(&p, end, &pid) ||
        !ParseMarkerNumber(&p, end, &start) || pid > 0xFFFFFFFFu || start == 0) {
      owners->clear();
      return false;
    }
    owners->push_back({static_cast<uint32_t>(pid), start});
  }
  return !owners->empty();
}

namespace {

// The owners the marker in `folder` names; false without a marker that reads as one.
bool ReadOwnerMarker(const char16_t* folder, std::vector<process_stamp_t>* owners) {
  zr_mp_c scratch;
  const char16_t* path = JoinPath(&scratch, folder, kOwnerMarkerName);
  if (path == nullptr) return false;
  // A link in the marker's place is no marker: nothing leads the sweep elsewhere.
  file_info_t info{};
  if (QueryFileInfo(path, false, &info) || info.is_link || info.is_directory) return false;
  FileHandle file = kInvalidFile;
  if (OpenFileByPath(path, kOpenProbe, &file)) return false;
  char text[kMarkerMaxBytes + 1];
  size_t length = 0;
  const Status read = ReadFileBytes(file, text, sizeof text, &length);
  // Only reading: closing cannot lose anything.
  CloseFileHandle(file).Ignore();
  return read.ok() && length <= kMarkerMaxBytes && ParseOwnerMarker(text, length, owners);
}

}  // namespace

void SweepAbandonedFolders(const char16_t* parent) {
  dir_enum_t* listing = nullptr;
  if (OpenDirectoryEnum(parent, kEnumLinkItself, &listing)) return;
  // Listed first and deleted after, so that the listing never sees its directory change.
  std::vector<std::u16string> abandoned;
  for (;;) {
    const char16_t* entry = nullptr;
    const file_info_t* info = nullptr;
    if (NextDirectoryEntry(listing, &entry, nullptr, &info)) break;
    if (info == nullptr || !info->is_directory || info->is_link) continue;
    std::vector<process_stamp_t> owners;
    if (!ReadOwnerMarker(entry, &owners)) continue;
    bool runs = false;
    for (const process_stamp_t& owner : owners) runs = runs || ProcessRuns(owner);
    if (!runs) abandoned.emplace_back(entry);
  }
  ReleaseDirectoryEnum(listing);
  // What cannot be deleted now is left for the next launcher.
  for (const std::u16string& folder : abandoned) DeleteTree(folder.c_str()).Ignore();
}

const void* ReadResourceBytes(const char16_t* type, const char16_t* name, uint32_t* size) {
  *size = 0;
  if (type == nullptr || name == nullptr) return nullptr;
  uint32_t bytes = 0;
  const void* data = g_launcher_seams.find_resource(type, name, &bytes);
  if (data == nullptr || bytes == 0) return nullptr;
  *size = bytes;
  return data;
}

char16_t* ReadOptionText(malloc_i* pool, const char16_t* name) {
  uint32_t size = 0;
  const auto* data = static_cast<const unsigned char*>(ReadResourceBytes(kOptionType, name, &size));
  const size_t units = size / 2;
  size_t length = 0;
  // Resource data need not be aligned for char16_t: read it unit by unit.
  for (; length < units; ++length) {
    char16_t unit;
    std::memcpy(&unit, data + length * 2, 2);
    if (unit == 0) break;
  }
  // A resource of 4 GiB less one unit would wrap the 32-bit request: refuse it visibly instead.
  const uint64_t bytes = (static_cast<uint64_t>(length) + 1) * 2;
  auto* text = static_cast<char16_t*>(
      pool->alloc(bytes < kAllocFailSize ? static_cast<uint32_t>(bytes) : kAllocFailSize));
  if (text == nullptr) return nullptr;
  if (length != 0) std::memcpy(text, data, length * 2);
  text[length] = 0;
  return text;
}

void ReadOptionFlag(const char16_t* name, bool* flag) {
  zr_mp_c scratch;
  const char16_t* text = ReadOptionText(&scratch, name);
  if (text != nullptr && text[0] != 0) *flag = wtext_to_number(text, ~size_t{0}) != 0;
}

void* ReadLzmaResource(malloc_i* allocator, const char16_t* name, size_t* length) {
  *length = 0;
  uint32_t size = 0;
  const auto* data = static_cast<const uint8_t*>(ReadResourceBytes(kLzmaFileType, name, &size));
  if (data == nullptr || size < kLzmaHeaderSize + 1) return nullptr;
  LzmaBlockDecompressor* created = nullptr;
  uint64_t expected = 0;
  if (CreateLzmaBlockDecompressor(data, &created, &expected) != kLzmaOk || created == nullptr)
    return nullptr;
  std::unique_ptr<LzmaBlockDecompressor, LzmaRelease> decoder(created);
  if (expected == 0 || expected >= 0x7FFFFFFF) return nullptr;
  // Below 2 GiB, so that it fits the size_t of every build.
  const size_t bytes = static_cast<size_t>(expected);
  auto* out = static_cast<uint8_t*>(allocator->alloc(static_cast<uint32_t>(bytes + 4)));
  if (out == nullptr) return nullptr;
  size_t produced = 0;
  if (decoder->Decode(data + kLzmaHeaderSize, size - kLzmaHeaderSize, out, bytes, &produced) !=
          kLzmaOk ||
      produced != bytes)
    return nullptr;
  std::memset(out + bytes, 0, 4);
  *length = bytes;
  return out;
}

void LoadUserText() {
  zr_mp_c scratch;
  size_t length = 0;
  const void* data = ReadLzmaResource(&scratch, u"usertext", &length);
  // The script's own output and errors are counted, not shown.
  if (data != nullptr) UserTextAddData(nullptr, UserLanguageCode(), data, length);
}

void ReportDiagnostic(const char16_t* format, ...) {
  if (!g_use_stderr) return;
  zr_mp_c scratch;
  va_list args;
  va_start(args, format);
  const char16_t* line = wtext_vformat_alloc(&scratch, format, args);
  va_end(args);
  if (line != nullptr) UserTextWriteError(line);
}

bool SeVerifyDialog::Progress(uint64_t done, uint64_t total) {
  zrsync_lock(&lock_);
  done_ = done;
  total_ = total;
  bool stop = stop_;
  zrsync_unlock(&lock_);
  if (report_ != nullptr) {
    if (!begun_) {
      begun_ = true;
      report_->Begin(texts_, total);
    }
    report_->Advance(done);
    stop = report_->SkipRequested() || stop;
  }
  return stop;
}

void SeVerifyDialog::Finished() {
  if (begun_) report_->End();
  begun_ = false;
  if (window_ != nullptr) launcher_os::PostWindowMessage(window_, kCloseProgressMessage);
}

void FormatProgressBytes(char16_t* buffer, size_t capacity, uint64_t bytes) {
  static const char16_t* const kUnits[] = {u"KB", u"MB", u"GB", u"TB"};
  if (bytes < 1024) {
    wtext_format(buffer, capacity, u"%I64u bytes", bytes);
    return;
  }
  size_t unit = 0;
  uint64_t scale = 1024;
  while (unit + 1 < 4 && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  // Tenths, rounded down so that a step never shows its total before it is done.
  const uint64_t whole = bytes / scale;
  const uint64_t tenth = bytes % scale * 10 / scale;
  wtext_format(buffer, capacity, u"%I64u.%I64u %s", whole, tenth, kUnits[unit]);
}

void FormatProgressElapsed(char16_t* buffer, size_t capacity, uint64_t ms) {
  const uint64_t seconds = ms / 1000;
  const uint64_t hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
  if (hours != 0) {
    wtext_format(buffer, capacity, u"%I64u:%02I64u:%02I64u", hours, minutes, rest);
  } else {
    wtext_format(buffer, capacity, u"%I64u:%02I64u", minutes, rest);
  }
}
