// The process launcher: starts one child program with a chosen set of standard handles,
// optionally another environment, current directory, no console window or another user's
// credentials, and waits for its exit code, or for the end of the whole program it starts.
//
// `ProcessLauncher` is a record whose first word points at its table of seventeen operations, so
// plain functions and classes share it. It is reference-counted:
// `CreateProcessLauncher` hands out the first reference and `ProcRelease` of the last one closes
// every handle the object holds and frees it. One thread at a time uses an object.
//
// Starting makes exactly the three standard handles inheritable by the child: a missing one is
// replaced by the null device, each distinct handle is listed once for inheritance, and the child
// shares the launcher's console.
//
// POSIX stand-in, same contract on Linux calls:
//   - handles are file descriptors and the child is started with posix_spawn; the three handles
//     become its descriptors 0, 1 and 2, and no other descriptor of ours reaches it (all of ours
//     are close-on-exec);
//   - `process` holds the child's pid, and the child is reaped by the first wait that sees its
//     end; a wait with a pin polls a pidfd together with the pin's eventfd;
//   - the exit code is the child's exit status (0 to 255); a child ended by a signal reports
//     128 + the signal number, as shells show it, except after `ProcTerminate`, which reports
//     0xFFFFFFFF as on Windows;
//   - `ProcSetStdIn` (0) passes our own standard input (descriptor 0, as GetStandardHandle gives
//     it) rather than none; kInvalidFile is none;
//   - starting with credentials is not supported and fails with 50; `ProcHideWindow` has no
//     effect;
//   - the whole program (`ProcWaitForProgram`) is every descendant of the child: the calling
//     process becomes their subreaper (PR_SET_CHILD_SUBREAPER, for good), so that a descendant
//     whose parent ends is handed to it, and the wait ends when the calling process has no child
//     left at all (it must start no other children meanwhile).
//
// Windows: the whole program is the child's job object. The child is created suspended, assigned
// to a new job that lets processes break away on request (JOB_OBJECT_LIMIT_BREAKAWAY_OK; those are
// no longer waited for) and only then resumed, so that none of its descendants escapes the job;
// the job's completion port tells when no process of it remains. Closing the object leaves the
// job's processes running.
// A program path or current directory of 260 characters or more, which the system's start call
// does not take, is given in its short form; one without a short form that fits fails the start
// with 206 and words that say so.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/files.h"
#include "base/pool.h"
#include "base/status.h"
#include "base/sync.h"

struct ProcessLauncher;

// The operations table; the declaration order is the slot order. Each operation takes the object
// first.
struct ProcessLauncherOps {
  // One more external reference.
  void (*ProcAddRef)(ProcessLauncher* self);
  // One reference less; the last one sets stopSignal and frees the object with its handles.
  void (*ProcRelease)(ProcessLauncher* self);
  // The child gets no console window of its own.
  void (*ProcHideWindow)(ProcessLauncher* self);
  // The child's environment becomes exactly these "name=value" texts (null-terminated array).
  void (*ProcSetEnvironment)(ProcessLauncher* self, const char16_t* const* entries);
  // Sets (or, with an empty value, removes) one variable of the child's environment; `name` may
  // be a whole "name=value" text. The first call copies the launcher's environment.
  void (*ProcSetVariable)(ProcessLauncher* self, const char16_t* name, const char16_t* value);
  // The child's current directory, made absolute; empty clears it; unresolvable gives 87.
  void (*ProcSetDirectory)(ProcessLauncher* self, const char16_t* path);
  // The child's standard input, output and error (a private duplicate is kept; null or
  // kInvalidFile: none, the null device at start).
  void (*ProcSetStdIn)(ProcessLauncher* self, FileHandle handle);
  void (*ProcSetStdOut)(ProcessLauncher* self, FileHandle handle);
  void (*ProcSetStdErr)(ProcessLauncher* self, FileHandle handle);
  // Start the child as another user: "domain\user", "domain/user", "user@domain" or a bare user
  // of this computer; an empty user with a password gives 87.
  void (*ProcSetCredentials)(ProcessLauncher* self, const char16_t* user, const char16_t* password);
  // Finds args[0] (own folder, current directory, PATH) and starts it with the null-terminated
  // argument array; returns the first failure of set-up and start (2 when the program is
  // missing), with the words that say which step failed.
  Status (*ProcStart)(ProcessLauncher* self, const char16_t* const* args);
  // The child's process id, 0 before a start.
  uint32_t (*ProcGetId)(ProcessLauncher* self);
  // Ends a started child with exit code 0xFFFFFFFF.
  void (*ProcTerminate)(ProcessLauncher* self);
  // Waits until the child ended (true, exit code stored), the optional pin is set or
  // `timeout_ms` passed (false). kZrsyncInfinite or more: no limit. No child: true at once.
  bool (*ProcWait)(ProcessLauncher* self, pin_i* pin, uint32_t timeout_ms);
  // Waits without limit and returns the exit code (0 when no child was started).
  uint32_t (*ProcWaitExitCode)(ProcessLauncher* self);
  // From the next start on, waits end only when the whole program has ended: the child and every
  // process it started, directly or not (see above); the exit code stays the child's. Where the
  // system cannot group the processes (Windows: no job can be made or assigned; POSIX: no
  // subreaper), waits count the child alone.
  void (*ProcWaitForProgram)(ProcessLauncher* self);
  // The command line of the next start, given whole instead of being built from the arguments
  // (which still name the program: args[0]); null or empty builds it again. For programs with
  // rules of their own, such as cmd.exe. POSIX: has no effect (the arguments are passed).
  void (*ProcSetCommandLine)(ProcessLauncher* self, const char16_t* commandLine);
};

struct ProcessLauncher {
  const ProcessLauncherOps* ops;
  zr_mp_c pool;             // the texts the object keeps
  zrsync_pin_c stopSignal;  // set when the last external reference goes
  zrsync_pin_c notRunning;  // set at creation
  std::atomic<int32_t> refCount;
  std::atomic<int32_t> innerRefCount;
  Status firstError;  // the first set-up or start failure; stops further set-up and the start
  uint8_t noWindow;
  uint8_t terminated;  // ProcTerminate ended the child (POSIX reports 0xFFFFFFFF for it)
  uint8_t reaped;      // the child's end was collected (POSIX: waitpid succeeded)
  uint8_t wholeProgram;  // ProcWaitForProgram was called
  uint8_t programEnded;  // no process of the program remains (or none is tracked)
  uint32_t processId;
  uint32_t exitCode;
  FileHandle stdIn, stdOut, stdErr;  // private duplicates, kInvalidFile when none
  intptr_t process;                  // process handle (POSIX: pid); 0 until started
  intptr_t job, jobPort;             // Windows: the program's job and its completion port, or 0
  uint32_t envCapacity, envCount;
  char16_t** envItems;  // sorted "name=value" texts, null-terminated; null: inherit ours
  char16_t* currentDirectory;
  char16_t* commandLine;  // ProcSetCommandLine's text, or null
  char16_t* domain;
  char16_t* user;
  char16_t* password;

  void ProcAddRef() { ops->ProcAddRef(this); }
  void ProcRelease() { ops->ProcRelease(this); }
  void ProcHideWindow() { ops->ProcHideWindow(this); }
  void ProcSetEnvironment(const char16_t* const* entries) {
    ops->ProcSetEnvironment(this, entries);
  }
  void ProcSetVariable(const char16_t* name, const char16_t* value) {
    ops->ProcSetVariable(this, name, value);
  }
  void ProcSetDirectory(const char16_t* path) { ops->ProcSetDirectory(this, path); }
  void ProcSetStdIn(FileHandle h) { ops->ProcSetStdIn(this, h); }
  void ProcSetStdOut(FileHandle h) { ops->ProcSetStdOut(this, h); }
  void ProcSetStdErr(FileHandle h) { ops->ProcSetStdErr(this, h); }
  void ProcSetCredentials(const char16_t* user_name, const char16_t* pass) {
    ops->ProcSetCredentials(this, user_name, pass);
  }
  Status ProcStart(const char16_t* const* args) { return ops->ProcStart(this, args); }
  uint32_t ProcGetId() { return ops->ProcGetId(this); }
  void ProcTerminate() { ops->ProcTerminate(this); }
  bool ProcWait(pin_i* pin, uint32_t timeout_ms) { return ops->ProcWait(this, pin, timeout_ms); }
  uint32_t ProcWaitExitCode() { return ops->ProcWaitExitCode(this); }
  void ProcWaitForProgram() { ops->ProcWaitForProgram(this); }
  void ProcSetCommandLine(const char16_t* text) { ops->ProcSetCommandLine(this, text); }
};

// A new launcher with one reference (standard handles none, notRunning set); 14 and a null
// launcher when memory runs out.
Status CreateProcessLauncher(ProcessLauncher** launcher);

// The command line for a null-terminated argument array, taken from `alloc`: the arguments
// separated by one space; argument 0, an empty argument and one holding a space are enclosed in
// double quotes; backslashes before a quote are doubled and the quote escaped, backslashes before
// the closing quote doubled. A child that splits it with the Microsoft C run-time rules gets the
// same arguments back (tabs excepted). Null when memory runs out; "" for an empty array.
char16_t* BuildCommandLine(malloc_i* alloc, const char16_t* const* args);

// ---- Test seam ----------------------------------------------------------------------------

// Called before each attempt to create the child with a handle list (attempt 1, then 2 for the
// retry with 64-bit entries); a failure is taken as that attempt's without calling the system.
// Null (the default) calls the system every time. Windows only; a test that sets it restores it.
extern Status (*g_process_create_hook)(uint32_t attempt);

// ---- Between the portable part and the platform part (not for callers) -----------------------

namespace process_launcher_detail {
// What the portable part prepares for the system's start call, taken from a scratch pool.
struct StartPlan {
  char16_t** args;        // the arguments with the program's full path as argument 0
  char16_t* commandLine;  // BuildCommandLine of args, or a copy of the one set whole
  char16_t* environment;  // "name=value" NUL ... NUL NUL, or null to inherit ours
  bool inheritHandles;    // one of the standard handles is set
};
// Steps before the system call: find the program, copy the arguments, build the command line and
// the environment block; records 2 (naming the program) or 14 in firstError as the start contract
// says.
void PlanStart(ProcessLauncher* self, zr_mp_c* scratch, const char16_t* const* args,
               StartPlan* plan);
// Closes the three standard handle copies and marks them none (they are set again before
// another start).
void DropStandardHandles(ProcessLauncher* self);

// The parts of the object that talk to the system (process_launcher_win32/posix.cpp).
Status Start(ProcessLauncher* self, const char16_t* const* args);
bool Wait(ProcessLauncher* self, pin_i* pin, uint32_t timeout_ms);
void Terminate(ProcessLauncher* self);
// Closes the process handle (and reaps a child that has ended, on POSIX).
void CloseProcess(ProcessLauncher* self);
// Whether `handle` stands for no handle as standard handle `which`: null or kInvalidFile; on
// POSIX only kInvalidFile for standard input, since 0 is the descriptor of our own input there.
bool IsNoHandle(FileHandle handle, uint32_t which);
// Whether `handle` is the launcher's own standard handle `which` (kStandardInput, ...).
bool IsOwnStandardHandle(FileHandle handle, uint32_t which);
}  // namespace process_launcher_detail
