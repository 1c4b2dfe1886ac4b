// The system side of the process launcher on POSIX systems: posix_spawn, waitpid and a pidfd
// polled together with the pin's eventfd.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/posix_support.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "process/process_launcher.h"

// The launcher's own environment, passed to the child unchanged when the object holds no
// environment of its own.
extern char** environ;

namespace detail = process_launcher_detail;

Status (*g_process_create_hook)(uint32_t attempt) = nullptr;

namespace {

// Converts in two passes: the first call has no buffer and only measures, the second writes. For
// u"aé" it measures 3 bytes and 4 are allocated. The result belongs to the pool and is not freed
// here.
char* ToUtf8(malloc_i* pool, const char16_t* text) {
  size_t length = wtext_len(text);
  size_t bytes = utf16_to_utf8(nullptr, 0, text, length);
  auto* out = static_cast<char*>(pool->alloc(static_cast<uint32_t>(bytes + 1)));
  if (out != nullptr) utf16_to_utf8(out, bytes + 1, text, length);
  return out;
}

// A null-terminated UTF-8 copy of a null-terminated UTF-16 array; null when memory runs out.
char** ToUtf8Array(malloc_i* pool, char16_t* const* items) {
  size_t count = 0;
  while (items[count] != nullptr) ++count;
  auto* out = static_cast<char**>(pool->alloc(static_cast<uint32_t>((count + 1) * sizeof(char*))));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    // One text that cannot be copied fails the whole array; those made before it stay with the
    // pool.
    if ((out[i] = ToUtf8(pool, items[i])) == nullptr) return nullptr;
  }
  return out;
}

// Turns a wait status into the exit code: exit(3) gives 3, a crash by signal 11 gives 139. SIGKILL
// gives 0xFFFFFFFF when Terminate sent it and 137 when it came from elsewhere.
void StoreExitStatus(ProcessLauncher* self, int status) {
  if (WIFEXITED(status)) {
    self->exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    self->exitCode =
        (self->terminated && sig == SIGKILL) ? 0xFFFFFFFFu : 128u + static_cast<uint32_t>(sig);
  }
  self->reaped = 1;
}

// Collects the child's end when it has come; true once it has.
bool Reap(ProcessLauncher* self, bool block) {
  // Once collected, the pid may be given to another process, so waitpid must not be asked about it
  // again.
  if (self->reaped) return true;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(static_cast<pid_t>(self->process), &status, block ? 0 : WNOHANG);
    if (r == static_cast<pid_t>(self->process)) {
      StoreExitStatus(self, status);
      return true;
    }
    // A console interrupt handled meanwhile must not end the wait.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Nobody else reaps our children; a lost child counts as ended.
      self->reaped = 1;
      return true;
    }
    // waitpid returned 0, which happens only with WNOHANG: the child is still running.
    return false;
  }
}

// Collects the ends of the program's other processes, which the subreaper made our children;
// true once none is left. Blocking waits until then.
bool ReapProgram(ProcessLauncher* self, bool block) {
  if (self->programEnded) return true;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(-1, &status, block ? 0 : WNOHANG);
    if (r > 0) {
      if (r == static_cast<pid_t>(self->process) && !self->reaped) StoreExitStatus(self, status);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    self->programEnded = 1;  // ECHILD: no child of ours remains
    return true;
  }
}

// A pidfd becomes readable when the process ends, so poll can wait for the child and a pin
// together. Returns -1 where the system has no such call; Wait then falls back to short slices.
// The caller closes the descriptor.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

Status Spawn(ProcessLauncher* self, zr_mp_c* scratch, const detail::StartPlan& plan) {
  char** argv = ToUtf8Array(scratch, plan.args);
  char* program = nullptr;
  if (Status s = ToPosixPath(scratch, plan.args[0], &program)) return s.Context("the program");
  char** envp = environ;
  if (self->envItems != nullptr) envp = ToUtf8Array(scratch, self->envItems);
  char* directory = nullptr;
  if (self->currentDirectory != nullptr) {
    if (Status s = ToPosixPath(scratch, self->currentDirectory, &directory)) {
      return s.Context("the current directory");
    }
  }
  if (argv == nullptr || envp == nullptr) return kErrorOutOfMemory;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (plan.inheritHandles) {
    FileHandle handles[] = {self->stdIn, self->stdOut, self->stdErr};
    for (int fd = 0; fd < 3; ++fd) {
      posix_spawn_file_actions_adddup2(&actions, static_cast<int>(handles[fd]), fd);
    }
  }
  if (directory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, directory);
  // The child starts with the default reaction to the console signals and nothing blocked.
  sigset_t set;
  sigemptyset(&set);
  posix_spawnattr_setsigmask(&attr, &set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &set);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Descendants whose parent ends come to us, so that the wait can see the whole program end.
  const bool tracked = self->wholeProgram && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Status(ErrorFromErrno(rc), std::string("posix_spawn of '") + program + "' failed");
  }
  detail::CloseProcess(self);  // a second start lets go of the first child
  self->process = pid;
  self->processId = static_cast<uint32_t>(pid);
  self->reaped = 0;
  self->terminated = 0;
  self->programEnded = tracked ? 0 : 1;
  return Status();
}

}  // namespace

Status detail::Start(ProcessLauncher* self, const char16_t* const* args) {
  zr_mp_c scratch;
  StartPlan plan;
  PlanStart(self, &scratch, args, &plan);
  if (!self->firstError && self->user != nullptr) {
    // Starting as another user has no stand-in here.
    self->firstError =
        Status(kErrorNotSupported, "starting a program as another user is not supported here");
  }
  if (!self->firstError && plan.inheritHandles) {
    FileHandle* slots[] = {&self->stdIn, &self->stdOut, &self->stdErr};
    for (FileHandle* slot : slots) {
      if (*slot != 0 && *slot != kInvalidFile) continue;
      if (Status s = OpenNullDevice(slot)) {
        self->firstError = std::move(s.Context("opening the null device"));
        break;
      }
    }
  }
  if (!self->firstError) self->firstError = Spawn(self, &scratch, plan);
  DropStandardHandles(self);
  return self->firstError;
}

bool detail::Wait(ProcessLauncher* self, pin_i* pin, uint32_t timeout_ms) {
  if (self->reaped && self->programEnded) return true;
  const bool unlimited = timeout_ms >= kZrsyncInfinite;
  if (pin == nullptr && unlimited) return Reap(self, true) && ReapProgram(self, true);

  const uint64_t start = zr_tick_ms();
  const int pidfd = OpenPidFd(static_cast<pid_t>(self->process));
  zrsync_event_t* event = pin != nullptr ? zrsync_event_acquire() : nullptr;
  if (event != nullptr) zrsync_event_bind(event, pin);
  bool ended = false;
  for (;;) {
    if ((ended = Reap(self, false) && ReapProgram(self, false))) break;
    if (pin != nullptr && pin->is_set()) break;
    int slice = -1;
    if (!unlimited) {
      uint64_t spent = zr_tick_ms() - start;
      if (spent >= timeout_ms) break;
      slice = static_cast<int>(timeout_ms - spent);
    }
    // Without a pidfd (or once the child has ended and the rest of the program is waited for) the
    // end is looked for every 20 ms; a pin without an event every 50 ms.
    const bool polling = pidfd < 0 || self->reaped;
    int cap = polling ? 20 : (pin != nullptr && event == nullptr ? 50 : -1);
    if (cap >= 0 && (slice < 0 || slice > cap)) slice = cap;
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd >= 0 && !self->reaped) fds[count++] = pollfd{pidfd, POLLIN, 0};
    if (event != nullptr) {
      int fd = static_cast<int>(reinterpret_cast<intptr_t>(zrsync_event_handle(event)));
      fds[count++] = pollfd{fd, POLLIN, 0};
    }
    poll(fds, count, slice);
  }
  if (event != nullptr) {
    zrsync_event_unbind(event, pin);
    zrsync_event_release(event);
  }
  if (pidfd >= 0) close(pidfd);
  return ended;
}

void detail::Terminate(ProcessLauncher* self) {
  // An uncollected child keeps its pid even after its end, so the signal cannot reach a stranger;
  // after collection it could.
  if (self->reaped) return;
  if (kill(static_cast<pid_t>(self->process), SIGKILL) == 0) self->terminated = 1;
}

void detail::CloseProcess(ProcessLauncher* self) {
  // Does not block: a child still running is let go and keeps running.
  if (self->process != 0) Reap(self, false);
  self->process = 0;
}

bool detail::IsOwnStandardHandle(FileHandle handle, uint32_t which) {
  // The standard handles are descriptors 0, 1 and 2 here, the same numbers as `which`.
  return handle == static_cast<FileHandle>(which);
}

bool detail::IsNoHandle(FileHandle handle, uint32_t which) {
  return handle == kInvalidFile || (handle == 0 && which != kStandardInput);
}
