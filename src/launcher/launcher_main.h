// The launcher's main flow: names a fresh extraction folder under the user's temporary folder,
// reads the options from its own resources, optionally insists on an administrator, opens the
// image appended to its own file, optionally verifies it, extracts it, runs the configured
// program from the folder with its own arguments and standard handles, waits for it (by default
// until the whole program has ended: the child and every process it started), deletes the
// folder and returns the child's exit code.
//
// Every failure of its own ends the run with exit code 99, after a message box and, when the
// option "use_stderr" is on, one diagnostic line on standard error:
//
//   outcome                      diagnostic line(s)                     caption / text key
//   user is no administrator     none                                   argv[0] /
//                                                                       error_administrator_required
//   media cannot be opened       error %i mounting media, ...           error_corrupt_title /
//                                                                       error_corrupt_or_incomplete_media
//   verification fails           error %i while verifying media, then   as above
//                                the line above
//   the extraction meets a       error %i extracting media, then the    error_corrupt_title /
//   failure of the media         mounting line error_corrupt_or_incomplete_media extraction fails
//   in the      error %i extracting media              error_extracting_title / folder
//   error_extracting_media child cannot be started      error %i running "%s" child's path /
//                                                                       error_embedded_command_failed
//
// Each diagnostic line is fixed text with the error number; when the failure came with words (the
// entry "'docs/a.txt'" the extraction failed at, the image layer's account of a damaged block),
// they follow on a line of their own after the line(s) of that failure.
//
// A failure of the media (a block that fails its check or does not decode, a missing or short
// part, an image cut short, a tree that cannot be written soundly) is the media's whenever it is
// found; only a failure of the folder is told as a failed extraction. Memory that runs out inside
// a library call is that step's failure with 14.
//
// The extraction folder is made by the run itself and is its own: a name that is taken is never
// shared, another with a random suffix is tried, and only a folder the run made is deleted. It
// holds a marker naming the run's process; at start the run deletes the folders in the temporary
// folder whose owner no longer runs. Deleting retries for a while (the last processes of the
// program may still hold files); what still cannot be deleted is said on standard error with
// "use_stderr": error %i deleting "%s", then the failure's words, and the folder keeps (or gets
// again) its marker, so that a later launcher's sweep deletes it once its files are free. Folders
// the run made on the way to a temporary folder that did not exist are removed again with it
// (each only while it is empty).
//
// The child's own exit code, 99 included, is passed on unchanged.
//
// Options are resources of type "option" (UTF-16 text): "run_exe" (default "autorun.exe"),
// "use_stderr", "verify_media", "require_administrator" and "no_progress" (flags, default off),
// "wait" ("child": the folder goes as soon as the child itself has ended; anything else waits for
// the whole program, ProcWaitForProgram of process/process_launcher.h), "run_args" (fixed
// arguments before the user's, BuildChildCommand) and "working_dir" ("folder": the child starts in
// the extraction folder; anything else: in the launcher's own current directory).
//
// The verification and the extraction report their progress (launcher/launcher_progress.h)
// unless "no_progress" is on: the verification with its texts and the "Skip" button, which ends
// the verification early as a passed one; the extraction with its own texts, the bytes of file
// data written of the plan's total. The optional
// resource "usertext" of type "lzmafile" carries an LZMA-compressed user-text script.
//
// The child only ever runs from inside the extraction folder: a "run_exe" that holds a ".."
// component (or any component of dots only beyond one), a root, a drive or a ':' is refused with
// 123 before the media is opened, as a start that failed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

#include "base/process_info.h"
#include "base/status.h"
#include "base/sync.h"
#include "launcher/launcher_progress.h"
#include "media/media.h"

struct malloc_i;
struct ProcessLauncher;

// The built-in default texts, registered with the user-text table during static initialisation.
extern const char16_t* const kUtErrorAdministratorRequired;
extern const char16_t* const kUtErrorCorruptOrIncompleteMedia;
extern const char16_t* const kUtErrorCorruptTitle;
extern const char16_t* const kUtErrorEmbeddedCommandFailed;
extern const char16_t* const kUtErrorExtractingMedia;
extern const char16_t* const kUtErrorExtractingTitle;
extern const char16_t* const kUtVerifyElapsedTime;
extern const char16_t* const kUtVerifySkipButton;
extern const char16_t* const kUtVerifyTitle;
extern const char16_t* const kUtExtractTitle;
extern const char16_t* const kUtExtractElapsedTime;
extern const char16_t* const kUtProgressBytes;

// How the launcher starts the program at `program` (its full path in the folder), with the
// package's fixed arguments `runArgs` (a command-line text, null or empty for none) before the
// user's `userCount` arguments `userArgs`, from `system` (the system folder):
//   - a program ending in ".msi" (any case): system\msiexec.exe /i PROGRAM RUNARGS... USER...;
//   - ".bat" or ".cmd": system\cmd.exe with the command line given whole (*commandLine),
//       "SYSTEM\cmd.exe" /d /v:off /s /c ""PROGRAM" RUNARGS "USER1" "USER2" ...",
//     RUNARGS as written, each user argument in double quotes, so that cmd.exe reads & | < > ^
//     ( ) in it as text; an argument cmd.exe would still read otherwise (one holding " % or a
//     line break) is refused with 87 and words naming it;
//   - any other: PROGRAM RUNARGS... USER...
// RUNARGS are split as a Windows program splits its command line (blanks separate, double quotes
// group, a backslash escapes a quote, \\ before a quote is one backslash, "" inside quotes is a
// quote). *args gets the null-terminated argument array (args[0] the program to start), from
// `pool`; *commandLine is null except for cmd.exe. 14 when memory runs out.
Status BuildChildCommand(malloc_i* pool, const char16_t* system, const char16_t* program,
                         const char16_t* runArgs, int userCount, const char16_t* const* userArgs,
                         const char16_t*** args, const char16_t** commandLine);

// The launcher's exit code for every failure of its own.
constexpr uint32_t kLauncherFailureExitCode = 99;

// The marker file in each extraction folder: "korvo-launcher", then for each of its owners (the
// launcher, then its child once started) the process id and the start time (base/process_info.h,
// process_stamp_t), each on a line of its own in decimal.
constexpr char16_t kOwnerMarkerName[] = u"~korvo-owner.txt";
constexpr size_t kMarkerMaxOwners = 2;

// The marker's text for `owners`, and the owners a marker's text names (one or two; false for any
// other text).
std::string OwnerMarkerText(const std::vector<process_stamp_t>& owners);
bool ParseOwnerMarker(const char* text, size_t length, std::vector<process_stamp_t>* owners);

// Deletes every folder directly in `parent` whose marker names only processes that no longer run
// (an abandoned extraction folder: its launcher was killed or could not delete it). A folder
// without a readable marker, and one with an owner that runs, is never touched; links are never
// followed.
void SweepAbandonedFolders(const char16_t* parent);

// Runs the whole flow. `argv` holds `argc` wide arguments (argv[0] the program as started) and a
// null after them. Returns the process exit code.
uint32_t LauncherMain(int argc, const char16_t* const* argv);

// The data of resource (type, name) of the own module; null with *size 0 when type or name is
// null, the resource is missing or it is empty.
const void* ReadResourceBytes(const char16_t* type, const char16_t* name, uint32_t* size);

// The text of option `name` copied into `pool`: the first size / 2 UTF-16 units, ending early at
// a NUL. A missing option is the empty text; null only when the pool fails.
char16_t* ReadOptionText(malloc_i* pool, const char16_t* name);

// Sets *flag to whether option `name` reads as a non-zero number or a yes word (base/format.h,
// wtext_to_number); a missing or empty option leaves *flag as it is.
void ReadOptionFlag(const char16_t* name, bool* flag);

// Resource `name` of type "lzmafile" decoded: 5 bytes of LZMA properties, the uncompressed size
// (64-bit little-endian), then the stream. The result comes from `allocator`, followed by four
// zero bytes that *length does not count; null with *length 0 on any failure (missing, shorter
// than 14 bytes, a size of 0 or from 0x7FFFFFFF on, an undecodable or short stream).
void* ReadLzmaResource(malloc_i* allocator, const char16_t* name, size_t* length);

// Runs the "usertext" script resource, when there is one, in the user's language. Its texts then
// override the built-in ones; a missing or broken resource changes nothing.
void LoadUserText();

// The process-wide "use_stderr" flag, written once by the main flow before other threads read it.
extern bool g_use_stderr;

// Formats with the wide formatting engine (base/format.h) and, when g_use_stderr is on, writes
// the result to standard error line by line (UserTextWriteError); otherwise does nothing.
void ReportDiagnostic(const char16_t* format, ...);

// The receiver of the verification's progress. It keeps the last position reported and passes
// it on to the progress report it was given (none: nothing shown, always "go on"); a skip asked
// there stops the verification.
class SeVerifyDialog final : public IsoFs::SeVerifyProgress {
 public:
  SeVerifyDialog() = default;
  // The report and its texts, before the verification starts; null reports nothing.
  void SetReport(ProgressReport* report, const ProgressTexts& texts) {
    report_ = report;
    texts_ = texts;
  }
  // A verification cut short (memory ran out) still ends its window.
  ~SeVerifyDialog() {
    if (begun_) report_->End();
  }
  SeVerifyDialog(const SeVerifyDialog&) = delete;
  SeVerifyDialog& operator=(const SeVerifyDialog&) = delete;

  bool Progress(uint64_t done, uint64_t total) override;
  // Asks the window, if one exists, to close (message WM_USER + 100).
  void Finished() override;

  uint64_t done() const { return done_; }
  uint64_t total() const { return total_; }

 private:
  zrsync_lock_t lock_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  bool stop_ = false;
  void* window_ = nullptr;
  ProgressReport* report_ = nullptr;
  ProgressTexts texts_{};
  bool begun_ = false;
};

// ---- Test seams -------------------------------------------------------------------------------

// The operations through which the flow meets the system where a test must choose the answer.
// `g_launcher_seams` starts with the real ones; a test that replaces one restores it
// (ResetLauncherSeams).
struct launcher_seams_t {
  // The executable's path as the system gives it (ModulePath, base/process_info.h).
  const char16_t* (*module_path)();
  // The resource lookup (launcher_os::FindOwnResource).
  const void* (*find_resource)(const char16_t* type, const char16_t* name, uint32_t* size);
  // The message box (launcher_os::ShowMessageBox).
  void (*message_box)(const char16_t* caption, const char16_t* text);
  // The administrator test (launcher_os::UserIsAdministrator).
  bool (*user_is_admin)();
  // The process launcher's creation (CreateProcessLauncher, process/process_launcher.h).
  Status (*create_process_launcher)(ProcessLauncher** launcher);
  // The system time that names the folder (zr_time_now, base/sync_clock.h).
  uint64_t (*clock)();
  // The random suffix of a folder whose first name is taken (launcher_os::SystemRandom).
  bool (*random)(uint32_t* number);
  // The deletion of the folder (DeleteTree, base/files.h) and the pause between its tries
  // (zr_sleep_ms, base/sync_clock.h).
  Status (*delete_tree)(const char16_t* path);
  void (*sleep_ms)(int32_t ms);
  // The progress window (launcher_os::SystemProgressWindow).
  ProgressReport* (*progress)();
  // The system folder msiexec.exe and cmd.exe are started from (KnownFolderPath(2)).
  const char16_t* (*system_folder)();
  // The temporary folder the extraction folder goes in (KnownFolderPath(kKnownFolderTemp),
  // base/known_folders.h).
  const char16_t* (*temp_folder)();
};
extern launcher_seams_t g_launcher_seams;
void ResetLauncherSeams();
