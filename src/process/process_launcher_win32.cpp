// The system side of the process launcher on Windows: CreateProcessW with an explicit list of
// inherited handles where the system has one, CreateProcessWithLogonW for another user.
#include "base/win32_support.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/text_util.h"
#include "process/process_launcher.h"

namespace detail = process_launcher_detail;

Status (*g_process_create_hook)(uint32_t attempt) = nullptr;

namespace {

using InitializeListFn = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
using UpdateListFn = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T,
                                   PVOID, PSIZE_T);
using DeleteListFn = VOID(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST);

// Looked up once; older systems have none of them. Two threads that race look them up twice.
struct AttributeListFns {
  bool looked_up;
  InitializeListFn initialize;
  UpdateListFn update;
  DeleteListFn remove;
};
AttributeListFns g_list_fns;

void LookUpListFns() {
  if (g_list_fns.looked_up) return;
  HMODULE kernel = GetModuleHandleW(L"kernel32");
  if (kernel != nullptr) {
    g_list_fns.initialize = reinterpret_cast<InitializeListFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "InitializeProcThreadAttributeList")));
    g_list_fns.update = reinterpret_cast<UpdateListFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "UpdateProcThreadAttribute")));
    g_list_fns.remove = reinterpret_cast<DeleteListFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "DeleteProcThreadAttributeList")));
  }
  g_list_fns.looked_up = true;
}

constexpr DWORD_PTR kAttributeHandleList = 0x20002;

HANDLE H(FileHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

bool IsSet(FileHandle h) {
  return h != 0 && h != kInvalidFile;
}

// The handles to list for inheritance: each one once (a duplicate may share a value when a
// caller passed the same handle twice), none that is null or invalid.
size_t DistinctHandles(ProcessLauncher* self, HANDLE* out) {
  FileHandle all[] = {self->stdIn, self->stdOut, self->stdErr};
  size_t n = 0;
  for (FileHandle h : all) {
    if (!IsSet(h)) continue;
    bool seen = false;
    for (size_t i = 0; i < n; ++i) seen = seen || out[i] == H(h);
    if (!seen) out[n++] = H(h);
  }
  return n;
}

// Makes the three handles inheritable copies, with the null device for a missing one.
void PrepareInheritedHandles(ProcessLauncher* self) {
  FileHandle* slots[] = {&self->stdIn, &self->stdOut, &self->stdErr};
  for (FileHandle* slot : slots) {
    if (IsSet(*slot)) continue;
    if (Status s = OpenNullDevice(slot)) {
      self->firstError = std::move(s.Context("opening the null device"));
      *slot = kInvalidFile;
      return;
    }
  }
  HANDLE me = GetCurrentProcess();
  for (FileHandle* slot : slots) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(me, H(*slot), me, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      self->firstError = Status(GetLastError(), "DuplicateHandle of a standard handle failed");
      CloseHandle(H(*slot));
      *slot = kInvalidFile;
      return;
    }
    CloseHandle(H(*slot));
    *slot = reinterpret_cast<FileHandle>(copy);
  }
}

// One attempt of CreateProcessW; its failure is the system's error.
Status CreateChild(uint32_t attempt, wchar_t* command_line, DWORD flags, void* environment,
                   const char16_t* directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  if (attempt != 0 && g_process_create_hook != nullptr) {
    if (Status s = g_process_create_hook(attempt)) return s;
  }
  if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, flags, environment,
                      W(directory), startup, info)) {
    return Status(GetLastError(), "CreateProcessW failed");
  }
  return Status();
}

// Builds the attribute list with the handle list in `list_memory`; its failure is the system's
// error.
Status FillHandleList(LPPROC_THREAD_ATTRIBUTE_LIST list, SIZE_T size, void* handles,
                      SIZE_T handles_size) {
  if (!g_list_fns.initialize(list, 1, 0, &size)) {
    return Status(GetLastError(), "InitializeProcThreadAttributeList failed");
  }
  if (!g_list_fns.update(list, 0, kAttributeHandleList, handles, handles_size, nullptr, nullptr)) {
    Status error(GetLastError(), "UpdateProcThreadAttribute with the handle list failed");
    g_list_fns.remove(list);
    return error;
  }
  return Status();
}

// One start's system state, shared by its steps.
struct Launch {
  ProcessLauncher* self;
  zr_mp_c* scratch;
  wchar_t* command_line;
  DWORD flags;
  void* environment;
  STARTUPINFOEXW startup;
  PROCESS_INFORMATION info;
  LPPROC_THREAD_ATTRIBUTE_LIST list;
};

// Starts the child as another user; the system gives it no handles of ours.
void StartAsUser(Launch* l) {
  ProcessLauncher* self = l->self;
  if (!self->firstError &&
      !CreateProcessWithLogonW(W(self->user), W(self->domain), W(self->password),
                               LOGON_WITH_PROFILE, nullptr, l->command_line, l->flags,
                               l->environment, W(self->currentDirectory), &l->startup.StartupInfo,
                               &l->info)) {
    self->firstError = Status(GetLastError(), "CreateProcessWithLogonW failed");
  }
}

// Some systems want the list's entries as 64-bit values: rebuilds the list so and tries again.
Status RetryWithWideHandles(Launch* l, SIZE_T size, const HANDLE* handles, size_t count) {
  std::memset(&l->info, 0, sizeof(l->info));
  g_list_fns.remove(l->list);
  uint64_t wide[3] = {};
  for (size_t i = 0; i < count; ++i) {
    wide[i] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handles[i]) & 0xFFFFFFFFu);
  }
  if (Status s = FillHandleList(l->list, size, wide, count * sizeof(uint64_t))) {
    l->list = nullptr;
    return s;
  }
  return CreateChild(2, l->command_line, l->flags, l->environment, l->self->currentDirectory,
                     &l->startup.StartupInfo, &l->info);
}

// Starts the child inheriting only the listed standard handles.
void StartWithHandleList(Launch* l) {
  ProcessLauncher* self = l->self;
  l->flags |= EXTENDED_STARTUPINFO_PRESENT;
  l->startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  SIZE_T size = 0;
  HANDLE handles[3];
  size_t count = DistinctHandles(self, handles);
  if (!self->firstError) {
    g_list_fns.initialize(nullptr, 1, 0, &size);
    l->list =
        static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(l->scratch->alloc(static_cast<uint32_t>(size)));
    if (l->list == nullptr) self->firstError = kErrorOutOfMemory;
  }
  if (!self->firstError) {
    if (Status s = FillHandleList(l->list, size, handles, count * sizeof(HANDLE))) {
      self->firstError = std::move(s);
      l->list = nullptr;
    }
  }
  l->startup.lpAttributeList = l->list;
  if (!self->firstError) {
    Status error = CreateChild(1, l->command_line, l->flags, l->environment, self->currentDirectory,
                               &l->startup.StartupInfo, &l->info);
    if (error.code() == ERROR_NO_SYSTEM_RESOURCES || error.code() == ERROR_INVALID_PARAMETER) {
      error = RetryWithWideHandles(l, size, handles, count);
    }
    if (error) self->firstError = std::move(error);
  }
}

// No handle list: keep at least our own standard handles from leaking into the child.
void StartWithoutHandleList(Launch* l) {
  if (l->self->firstError) return;
  DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD id : ids) {
    HANDLE own = GetStdHandle(id);
    if (own != nullptr && own != INVALID_HANDLE_VALUE) {
      SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (Status s = CreateChild(0, l->command_line, l->flags, l->environment,
                             l->self->currentDirectory, &l->startup.StartupInfo, &l->info)) {
    l->self->firstError = std::move(s);
  }
}

// Starts the child with the three standard handles made inheritable.
void StartInheriting(Launch* l) {
  ProcessLauncher* self = l->self;
  if (!self->firstError) PrepareInheritedHandles(self);
  l->startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  l->startup.StartupInfo.hStdInput = H(self->stdIn);
  l->startup.StartupInfo.hStdOutput = H(self->stdOut);
  l->startup.StartupInfo.hStdError = H(self->stdErr);
  if (g_list_fns.initialize != nullptr && g_list_fns.update != nullptr &&
      g_list_fns.remove != nullptr) {
    StartWithHandleList(l);
  } else {
    StartWithoutHandleList(l);
  }
}

// Starts the child inheriting nothing of ours.
void StartAlone(Launch* l) {
  if (!l->self->firstError &&
      !CreateProcessW(nullptr, l->command_line, nullptr, nullptr, FALSE, l->flags, l->environment,
                      W(l->self->currentDirectory), &l->startup.StartupInfo, &l->info)) {
    l->self->firstError = Status(GetLastError(), "CreateProcessW failed");
  }
}

// The job that holds the whole program, with its completion port; false (and nothing made) where
// the system cannot make one: the wait then counts the child alone.
bool MakeProgramJob(HANDLE* job, HANDLE* port) {
  *job = CreateJobObjectW(nullptr, nullptr);
  *port = *job != nullptr ? CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1) : nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  std::memset(&limits, 0, sizeof(limits));
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association;
  association.CompletionKey = *job;
  association.CompletionPort = *port;
  if (*port != nullptr &&
      SetInformationJobObject(*job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) &&
      SetInformationJobObject(*job, JobObjectAssociateCompletionPortInformation, &association,
                              sizeof(association))) {
    return true;
  }
  if (*port != nullptr) CloseHandle(*port);
  if (*job != nullptr) CloseHandle(*job);
  *job = *port = nullptr;
  return false;
}

// Whether a process of the job still runs; a job that cannot be asked counts as empty.
bool JobHasProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
  std::memset(&accounting, 0, sizeof(accounting));
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                 sizeof(accounting), nullptr)) {
    return false;
  }
  return accounting.ActiveProcesses != 0;
}

// Waits until no process of the job remains (true), the pin is set or `timeout_ms` passed from
// `start` (false). The port tells of every process's end; the count is asked after each message,
// and at least once a second in case a message was lost (the port's queue is bounded).
bool WaitForEmptyJob(ProcessLauncher* self, pin_i* pin, uint32_t timeout_ms, uint64_t start) {
  const bool unlimited = timeout_ms >= kZrsyncInfinite;
  HANDLE job = H(self->job);
  HANDLE port = H(self->jobPort);
  for (;;) {
    if (!JobHasProcesses(job)) return true;
    if (pin != nullptr && pin->is_set()) return false;
    DWORD slice = 1000;
    if (!unlimited) {
      const uint64_t spent = zr_tick_ms() - start;
      if (spent >= timeout_ms) return false;
      if (timeout_ms - spent < slice) slice = static_cast<DWORD>(timeout_ms - spent);
    }
    if (pin != nullptr && slice > 50) slice = 50;
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    if (GetQueuedCompletionStatus(port, &message, &key, &overlapped, slice) &&
        key == reinterpret_cast<ULONG_PTR>(job) && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
      return true;
    }
  }
}

// `path` in its short form when it is too long for the system's start call (MAX_PATH units and
// more): the same path if it fits, the short form if that fits, null otherwise.
char16_t* FittingPath(zr_mp_c* scratch, char16_t* path) {
  if (path == nullptr || wtext_len(path) < MAX_PATH) return path;
  // The extended-length form reaches paths of any length.
  const bool unc = path[0] == u'\\' && path[1] == u'\\';
  char16_t* extended = wtext_format_alloc(scratch, unc ? u"\\\\?\\UNC\\%s" : u"\\\\?\\%s",
                                          unc ? path + 2 : path);
  if (extended == nullptr) return nullptr;
  const DWORD units = GetShortPathNameW(W(extended), nullptr, 0);
  if (units == 0) return nullptr;
  auto* shortPath =
      static_cast<char16_t*>(scratch->alloc(static_cast<uint32_t>(units * sizeof(char16_t))));
  if (shortPath == nullptr) return nullptr;
  const DWORD got = GetShortPathNameW(W(extended), W(shortPath), units);
  if (got == 0 || got >= units) return nullptr;
  char16_t* plain = shortPath;
  if (wtext_starts_with_ascii_i(plain, kUntilNul, u"\\\\?\\UNC\\")) {
    plain += 6;
    plain[0] = u'\\';
  } else if (wtext_starts_with_ascii_i(plain, kUntilNul, u"\\\\?\\")) {
    plain += 4;
  }
  return wtext_len(plain) < MAX_PATH ? plain : nullptr;
}

// The program's path and the current directory in forms the start call takes; a path that has
// none is the start's failure, with words.
void FitPaths(ProcessLauncher* self, zr_mp_c* scratch, detail::StartPlan* plan) {
  if (self->firstError || plan->args == nullptr || plan->args[0] == nullptr) return;
  char16_t* program = FittingPath(scratch, plan->args[0]);
  if (program == nullptr) {
    self->firstError = Status(kErrorFilenameExcedRange,
                              "the program's path is " + std::to_string(wtext_len(plan->args[0])) +
                                  " characters long, and Windows starts programs only from paths "
                                  "of fewer than 260 characters (the path has no short form that "
                                  "fits)");
    return;
  }
  if (program != plan->args[0]) {
    plan->args[0] = program;
    if (self->commandLine == nullptr) plan->commandLine = BuildCommandLine(scratch, plan->args);
    if (plan->commandLine == nullptr) self->firstError = kErrorOutOfMemory;
  }
  if (self->currentDirectory != nullptr) {
    char16_t* directory = FittingPath(scratch, self->currentDirectory);
    if (directory == nullptr) {
      self->firstError = Status(kErrorFilenameExcedRange,
                                "the current directory's path is " +
                                    std::to_string(wtext_len(self->currentDirectory)) +
                                    " characters long, more than Windows starts programs in, and "
                                    "it has no short form of fewer than 260 characters");
      return;
    }
    self->currentDirectory = directory == self->currentDirectory
                                 ? directory
                                 : wtext_dup_alloc(&self->pool, directory);
    if (self->currentDirectory == nullptr) self->firstError = kErrorOutOfMemory;
  }
}

}  // namespace

Status detail::Start(ProcessLauncher* self, const char16_t* const* args) {
  LookUpListFns();
  zr_mp_c scratch;
  StartPlan plan;
  PlanStart(self, &scratch, args, &plan);
  FitPaths(self, &scratch, &plan);
  Launch l;
  std::memset(&l, 0, sizeof(l));
  l.self = self;
  l.scratch = &scratch;
  l.command_line = W(plan.commandLine);
  l.flags = plan.environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0;
  if (self->noWindow) l.flags |= CREATE_NO_WINDOW;
  // The child joins the program's job before its first instruction, so that every process it
  // starts is in the job too.
  HANDLE job = nullptr, port = nullptr;
  if (self->wholeProgram && !self->firstError && MakeProgramJob(&job, &port)) {
    l.flags |= CREATE_SUSPENDED;
  }
  l.environment = plan.environment;
  l.startup.StartupInfo.cb = sizeof(STARTUPINFOW);

  if (self->user != nullptr) {
    StartAsUser(&l);
  } else if (plan.inheritHandles) {
    StartInheriting(&l);
  } else {
    StartAlone(&l);
  }

  if (!self->firstError && l.info.hProcess != nullptr && job != nullptr) {
    // A system that refuses the assignment (a job of ours that allows no nesting) runs the child
    // counted alone.
    if (!AssignProcessToJobObject(job, l.info.hProcess)) {
      CloseHandle(port);
      CloseHandle(job);
      job = port = nullptr;
    }
    if (ResumeThread(l.info.hThread) == static_cast<DWORD>(-1)) {
      self->firstError = Status(GetLastError(), "ResumeThread of the new child failed");
      TerminateProcess(l.info.hProcess, 0xFFFFFFFFu);
      CloseHandle(l.info.hThread);
      CloseHandle(l.info.hProcess);
      l.info.hProcess = nullptr;
    }
  }
  if (!self->firstError && l.info.hProcess != nullptr) {
    CloseHandle(l.info.hThread);
    CloseProcess(self);  // a second start lets go of the first child
    self->process = reinterpret_cast<intptr_t>(l.info.hProcess);
    self->processId = l.info.dwProcessId;
    self->job = reinterpret_cast<intptr_t>(job);
    self->jobPort = reinterpret_cast<intptr_t>(port);
    self->programEnded = 0;
    job = port = nullptr;
  }
  if (port != nullptr) CloseHandle(port);
  if (job != nullptr) CloseHandle(job);
  if (l.list != nullptr) g_list_fns.remove(l.list);
  DropStandardHandles(self);
  return self->firstError;
}

bool detail::Wait(ProcessLauncher* self, pin_i* pin, uint32_t timeout_ms) {
  HANDLE process = H(self->process);
  const uint64_t wait_start = zr_tick_ms();
  const bool unlimited = timeout_ms >= kZrsyncInfinite;
  bool ended = false;
  if (pin == nullptr && unlimited) {
    ended = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0;
  } else {
    const uint64_t start = zr_tick_ms();
    zrsync_event_t* event = pin != nullptr ? zrsync_event_acquire() : nullptr;
    if (event != nullptr) zrsync_event_bind(event, pin);
    HANDLE handles[2] = {process, event != nullptr ? zrsync_event_handle(event) : nullptr};
    DWORD count = event != nullptr ? 2 : 1;
    for (;;) {
      if ((ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0)) break;
      if (pin != nullptr && pin->is_set()) break;
      DWORD slice = INFINITE;
      if (!unlimited) {
        uint64_t spent = zr_tick_ms() - start;
        if (spent >= timeout_ms) break;
        slice = static_cast<DWORD>(timeout_ms - spent);
      }
      // A pin that could not be bound to an event is looked at every 50 ms.
      if (pin != nullptr && event == nullptr && slice > 50) slice = 50;
      WaitForMultipleObjects(count, handles, FALSE, slice);
    }
    if (event != nullptr) {
      zrsync_event_unbind(event, pin);
      zrsync_event_release(event);
    }
  }
  if (ended) {
    DWORD code = 0;
    if (GetExitCodeProcess(process, &code)) self->exitCode = code;
    self->reaped = 1;
  }
  if (ended && self->job != 0 && !self->programEnded) {
    ended = WaitForEmptyJob(self, pin, timeout_ms, wait_start);
    self->programEnded = ended ? 1 : 0;
  }
  return ended;
}

void detail::Terminate(ProcessLauncher* self) {
  if (TerminateProcess(H(self->process), 0xFFFFFFFFu)) self->terminated = 1;
}

void detail::CloseProcess(ProcessLauncher* self) {
  if (self->process != 0 && self->process != kInvalidFile) CloseHandle(H(self->process));
  self->process = 0;
  // The job has no limit that ends its processes: they run on without us.
  if (self->jobPort != 0) CloseHandle(H(self->jobPort));
  if (self->job != 0) CloseHandle(H(self->job));
  self->job = self->jobPort = 0;
}

bool detail::IsOwnStandardHandle(FileHandle handle, uint32_t which) {
  static const DWORD kIds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  return which < 3 && GetStdHandle(kIds[which]) == H(handle);
}

bool detail::IsNoHandle(FileHandle handle, uint32_t) {
  return handle == 0 || handle == kInvalidFile;
}
