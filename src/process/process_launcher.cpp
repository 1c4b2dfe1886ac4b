// The portable part of the process launcher: the object, its set-up operations, the environment
// table, the credentials and the command line.
#include "process/process_launcher.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process_info.h"
#include "base/text_codec.h"
#include "base/text_util.h"

namespace detail = process_launcher_detail;

namespace {

// ---- Environment entries ------------------------------------------------------------------

// Length of an entry's name including its '=' (a leading '=' belongs to the name); the whole
// text when it has no '=' after the first character.
size_t NameLength(const char16_t* text) {
  // A leading '=' is stepped over, so "=C:=C:\dir" gives the name "=C:=" with length 4. Empty text
  // starts at 0, because index 1 would lie past its terminator.
  size_t i = text[0] != 0 ? 1 : 0;
  while (text[i] != 0 && text[i] != u'=') ++i;
  return text[i] == u'=' ? i + 1 : i;
}

// Folds a to z and nothing else: names that differ in the case of a non-ASCII letter stay
// different variables.
uint32_t UpperAscii(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<uint32_t>(c - 32) : static_cast<uint32_t>(c);
}

// Orders two names (each up to and including its '='), ASCII letters without regard to case.
int CompareNames(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
  size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    uint32_t ca = UpperAscii(a[i]), cb = UpperAscii(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // A common prefix puts the shorter name first. Because the '=' takes part in the comparison,
  // "A1=" sorts before "A=" ('1' is 0x31, '=' is 0x3D), while "A=" sorts before "AB=".
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

// A text for the words of a failure.
std::string Utf8(const char16_t* text) {
  if (text == nullptr) return std::string();
  const size_t units = wtext_len(text);
  std::string out(units * 3 + 1, '\0');
  out.resize(utf16_to_utf8(&out[0], out.size(), text, units));
  return out;
}

void NoteError(ProcessLauncher* self, Status error) {
  if (!self->firstError) self->firstError = std::move(error);
}

// Makes sure the array has room for one more entry and its null terminator.
bool ReserveEntry(ProcessLauncher* self) {
  // One slot stays free for the terminator. The first allocation has capacity 5 and takes 4
  // entries; with 4 stored, 4 + 1 < 5 fails and the array grows to 4 + 2 + 5 = 11.
  if (self->envItems != nullptr && self->envCount + 1 < self->envCapacity) return true;
  uint32_t capacity = self->envCount + self->envCount / 2 + 5;
  auto* items = static_cast<char16_t**>(
      self->pool.alloc(static_cast<uint32_t>(capacity * sizeof(char16_t*))));
  if (items == nullptr) return false;
  if (self->envItems != nullptr) {
    std::memcpy(items, self->envItems, self->envCount * sizeof(char16_t*));
  }
  // The old array stays in the pool until the object goes.
  self->envItems = items;
  self->envCapacity = capacity;
  return true;
}

// `keep_empty`: an entry without value is stored rather than taken as a removal (for copying
// our own environment, which may hold such variables).
void SetEntry(ProcessLauncher* self, const char16_t* name, const char16_t* value,
              bool keep_empty = false) {
  if (wtext_is_empty(name)) return;
  if (!ReserveEntry(self)) return NoteError(self, kErrorOutOfMemory);
  // The search starts after the first character, which belongs to the name even when it is '='.
  // "TEMP" with value "x" becomes "TEMP=x"; a complete "TEMP=x" with a null value gets no second
  // '='.
  const char16_t* sep = wtext_find(name + 1, kUntilNul, u'=') != nullptr ? u"" : u"=";
  char16_t* text = wtext_format_alloc(&self->pool, u"%s%s%s", name, sep, wtext_or_empty(value));
  if (text == nullptr) return NoteError(self, kErrorOutOfMemory);
  size_t name_len = NameLength(text);
  // In "TEMP=" the name takes all 5 units and nothing follows, which means removal unless the
  // caller keeps empty entries.
  bool has_value = text[name_len] != 0 || keep_empty;
  char16_t** items = self->envItems;
  uint32_t i = 0;
  for (; i < self->envCount; ++i) {
    // The table is kept sorted by CompareNames with each name at most once. An equal name is
    // replaced in its place, so the new spelling of the name wins too.
    int c = CompareNames(text, name_len, items[i], NameLength(items[i]));
    if (c == 0) {
      if (has_value) {
        items[i] = text;
      } else {
        std::memmove(items + i, items + i + 1, (self->envCount - i - 1) * sizeof(char16_t*));
        --self->envCount;
        items[self->envCount] = nullptr;
      }
      return;
    }
    // The first greater entry marks the place to insert; when there is none, the loop ends with i
    // at envCount and the entry is appended.
    if (c < 0) break;
  }
  if (!has_value) return;
  std::memmove(items + i + 1, items + i, (self->envCount - i) * sizeof(char16_t*));
  items[i] = text;
  ++self->envCount;
  items[self->envCount] = nullptr;
}

// ---- Standard handles ---------------------------------------------------------------------

void SetStandardHandle(ProcessLauncher* self, FileHandle handle, uint32_t which, FileHandle* slot) {
  FileHandle copy = kInvalidFile;
  if (!self->firstError && !detail::IsNoHandle(handle, which)) {
    if (Status error = DuplicateFileHandle(handle, &copy)) {
      copy = kInvalidFile;
      // A standard handle of our own that cannot be copied (a console handle of an old system,
      // say) is left to the null device rather than failing the start.
      if (!detail::IsOwnStandardHandle(handle, which)) {
        static const char* const kNames[] = {"input", "output", "error"};
        self->firstError = std::move(error.Context(std::string("copying the handle for standard ") +
                                                   kNames[which < 3 ? which : 2]));
      }
    }
  }
  // The copy it replaces was ours alone: nothing is lost with it.
  Status(CloseFileHandle(*slot)).Ignore();
  *slot = copy;
}

// ---- The operations -----------------------------------------------------------------------

void OpAddRef(ProcessLauncher* self) {
  self->refCount.fetch_add(1);
}

// The references counted by refCount together own one inner reference, dropped when the last of
// them goes. The object was built by placement new in calloc memory, hence the explicit destructor
// call followed by free.
void DropInnerReference(ProcessLauncher* self) {
  if (self->innerRefCount.fetch_sub(1) != 1) return;
  detail::DropStandardHandles(self);
  detail::CloseProcess(self);
  self->~ProcessLauncher();
  std::free(self);
}

void OpRelease(ProcessLauncher* self) {
  if (self->refCount.fetch_sub(1) != 1) return;
  // Must come before the inner reference is dropped, since that call may free the object and the
  // signal in it.
  self->stopSignal.set();
  DropInnerReference(self);
}

void OpHideWindow(ProcessLauncher* self) {
  self->noWindow = 1;
}

void OpSetEnvironment(ProcessLauncher* self, const char16_t* const* entries) {
  if (self->firstError) return;
  self->envCount = 0;
  if (!ReserveEntry(self)) return NoteError(self, kErrorOutOfMemory);
  self->envItems[0] = nullptr;
  for (size_t i = 0; entries != nullptr && entries[i] != nullptr; ++i) {
    SetEntry(self, entries[i], nullptr);
  }
}

void OpSetVariable(ProcessLauncher* self, const char16_t* name, const char16_t* value) {
  // The first single change starts from a copy of our own environment; after OpSetEnvironment the
  // table exists and the change applies to that instead. A null or empty value removes the
  // variable.
  if (self->envItems == nullptr) {
    if (!ReserveEntry(self)) return NoteError(self, kErrorOutOfMemory);
    self->envItems[0] = nullptr;
    for (const char16_t* const* e = EnvironmentBlock(); e != nullptr && *e != nullptr; ++e) {
      SetEntry(self, *e, nullptr, true);
    }
  }
  SetEntry(self, name, value);
}

void OpSetDirectory(ProcessLauncher* self, const char16_t* path) {
  if (wtext_is_empty(path)) {
    self->currentDirectory = nullptr;
    return;
  }
  char16_t* full = FullPath(&self->pool, nullptr, path);
  if (full == nullptr) {
    return NoteError(self, Status(kErrorInvalidParameter,
                                  "the current directory '" + Utf8(path) + "' cannot be resolved"));
  }
  self->currentDirectory = full;
}

void OpSetStdIn(ProcessLauncher* self, FileHandle handle) {
  SetStandardHandle(self, handle, kStandardInput, &self->stdIn);
}
void OpSetStdOut(ProcessLauncher* self, FileHandle handle) {
  SetStandardHandle(self, handle, kStandardOutput, &self->stdOut);
}
void OpSetStdErr(ProcessLauncher* self, FileHandle handle) {
  SetStandardHandle(self, handle, kStandardError, &self->stdErr);
}

void OpSetCredentials(ProcessLauncher* self, const char16_t* user, const char16_t* password) {
  self->domain = self->user = self->password = nullptr;
  if (wtext_is_empty(user)) {
    if (!wtext_is_empty(password)) {
      NoteError(self, Status(kErrorInvalidParameter, "a password was given without a user"));
    }
    return;
  }
  const char16_t* sep = wtext_find(user, kUntilNul, u'\\');
  if (sep == nullptr) sep = wtext_find(user, kUntilNul, u'/');
  if (sep != nullptr) {
    self->domain = wtext_dup_alloc(&self->pool, user, static_cast<size_t>(sep - user));
    self->user = wtext_dup_alloc(&self->pool, sep + 1);
  } else if ((sep = wtext_find(user, kUntilNul, u'@')) != nullptr) {
    self->user = wtext_dup_alloc(&self->pool, user, static_cast<size_t>(sep - user));
    self->domain = wtext_dup_alloc(&self->pool, sep + 1);
  } else {
    self->user = wtext_dup_alloc(&self->pool, user);
    self->domain = wtext_dup_alloc(&self->pool, ComputerName());
  }
  self->password = wtext_dup_alloc(&self->pool, wtext_or_empty(password));
  if (self->user == nullptr || self->domain == nullptr || self->password == nullptr) {
    NoteError(self, kErrorOutOfMemory);
  }
}

Status OpStart(ProcessLauncher* self, const char16_t* const* args) {
  return detail::Start(self, args);
}

uint32_t OpGetId(ProcessLauncher* self) {
  return self->processId;
}

void OpTerminate(ProcessLauncher* self) {
  if (self->process != 0 && self->process != kInvalidFile) detail::Terminate(self);
}

bool OpWait(ProcessLauncher* self, pin_i* pin, uint32_t timeout_ms) {
  // Without a process there is nothing to wait for, so a wait before the start returns true at
  // once.
  if (self->process == 0) return true;
  return detail::Wait(self, pin, timeout_ms);
}

uint32_t OpWaitExitCode(ProcessLauncher* self) {
  OpWait(self, nullptr, kZrsyncInfinite);
  return self->exitCode;
}

void OpWaitForProgram(ProcessLauncher* self) {
  self->wholeProgram = 1;
}

void OpSetCommandLine(ProcessLauncher* self, const char16_t* text) {
  self->commandLine = nullptr;
  if (wtext_is_empty(text)) return;
  self->commandLine = wtext_dup_alloc(&self->pool, text);
  if (self->commandLine == nullptr) NoteError(self, kErrorOutOfMemory);
}

const ProcessLauncherOps kLauncherOps = {
    OpAddRef,       OpRelease,  OpHideWindow,   OpSetEnvironment, OpSetVariable,
    OpSetDirectory, OpSetStdIn, OpSetStdOut,    OpSetStdErr,      OpSetCredentials,
    OpStart,        OpGetId,    OpTerminate,    OpWait,           OpWaitExitCode,
    OpWaitForProgram, OpSetCommandLine,
};

// ---- Command line -------------------------------------------------------------------------

// Writes one argument (quoted when asked) at out; returns the end.
char16_t* PutArgument(char16_t* out, const char16_t* arg, bool quote) {
  if (quote) *out++ = u'"';
  // Backslashes are held back until the next character decides their number. Before a quote they
  // double and one more escapes it: a\"b is written as a\\\"b. At the end of a quoted argument
  // they double, so that the closing quote is not escaped. Elsewhere they are copied unchanged.
  size_t backslashes = 0;
  for (const char16_t* p = arg;; ++p) {
    if (*p == u'\\') {
      ++backslashes;
      continue;
    }
    size_t count = backslashes;
    if (*p == u'"') count = 2 * backslashes + 1;
    if (*p == 0 && quote) count = 2 * backslashes;
    for (size_t i = 0; i < count; ++i) *out++ = u'\\';
    backslashes = 0;
    // No terminator is written; BuildCommandLine puts a space or the final null at the returned
    // end.
    if (*p == 0) break;
    *out++ = *p;
  }
  if (quote) *out++ = u'"';
  return out;
}

}  // namespace

Status CreateProcessLauncher(ProcessLauncher** launcher) {
  *launcher = nullptr;
  void* memory = std::calloc(1, sizeof(ProcessLauncher));
  if (memory == nullptr) return kErrorOutOfMemory;
  auto* self = new (memory) ProcessLauncher{};
  self->ops = &kLauncherOps;
  self->refCount.store(1);
  self->innerRefCount.store(1);
  self->stdIn = self->stdOut = self->stdErr = kInvalidFile;
  self->notRunning.set();
  *launcher = self;
  return Status();
}

char16_t* BuildCommandLine(malloc_i* alloc, const char16_t* const* args) {
  size_t size = 1;
  for (size_t i = 0; args != nullptr && args[i] != nullptr; ++i) {
    // Worst case for an argument: every character takes two units, plus two quotes and a space;
    // the fourth extra unit is spare.
    size += 2 * wtext_len(args[i]) + 4;
  }
  // Keeps the byte count within 32 bits: 0x3FFFFFFF units are 0x7FFFFFFE bytes.
  if (size > 0x3FFFFFFF) return nullptr;
  auto* text = static_cast<char16_t*>(alloc->alloc(static_cast<uint32_t>(size * sizeof(char16_t))));
  if (text == nullptr) return nullptr;
  char16_t* out = text;
  for (size_t i = 0; args != nullptr && args[i] != nullptr; ++i) {
    const char16_t* arg = args[i];
    // The program is quoted whether or not it has a space. An empty argument is written as ""
    // because it would otherwise vanish from the line.
    bool quote = i == 0 || arg[0] == 0 || wtext_find(arg, kUntilNul, u' ') != nullptr;
    if (i > 0) *out++ = u' ';
    out = PutArgument(out, arg, quote);
  }
  *out = 0;
  return text;
}

void process_launcher_detail::PlanStart(ProcessLauncher* self, zr_mp_c* scratch,
                                        const char16_t* const* args, StartPlan* plan) {
  *plan = StartPlan{};
  char16_t* program = nullptr;
  if (args != nullptr && !wtext_is_empty(args[0])) {
    if (self->envItems != nullptr) {
      const char16_t* search = FindEnvironmentValue(self->envItems, u"PATH");
      program = FindExecutable(scratch, kFindInStartDirectory, ModuleFolder(), search, args[0]);
    } else {
      program = FindExecutable(scratch, kFindInStartDirectory | kFindInPathVariable, ModuleFolder(),
                               nullptr, args[0]);
    }
  }
  size_t count = 0;
  while (args != nullptr && args[count] != nullptr) ++count;
  plan->args = static_cast<char16_t**>(
      scratch->alloc(static_cast<uint32_t>((count + 1) * sizeof(char16_t*))));
  if (plan->args != nullptr) {
    for (size_t i = 0; i < count; ++i) plan->args[i] = const_cast<char16_t*>(args[i]);
    if (count > 0) plan->args[0] = program;
    if (program == nullptr && count > 0) plan->args[0] = const_cast<char16_t*>(args[0]);
    plan->commandLine = self->commandLine != nullptr ? wtext_dup_alloc(scratch, self->commandLine)
                                                     : BuildCommandLine(scratch, plan->args);
  }
  if (program == nullptr) {
    const std::string name = Utf8(args != nullptr ? args[0] : nullptr);
    NoteError(self, Status(kErrorFileNotFound, "the program '" + name + "' is not found"));
  }

  if (self->envItems != nullptr) {
    size_t units = 1;
    for (uint32_t i = 0; i < self->envCount; ++i) units += wtext_len(self->envItems[i]) + 1;
    plan->environment =
        static_cast<char16_t*>(scratch->alloc(static_cast<uint32_t>(units * sizeof(char16_t))));
    if (plan->environment != nullptr) {
      char16_t* out = plan->environment;
      for (uint32_t i = 0; i < self->envCount; ++i) {
        size_t n = wtext_len(self->envItems[i]);
        std::memcpy(out, self->envItems[i], n * sizeof(char16_t));
        out += n;
        *out++ = 0;
      }
      *out = 0;
    }
  }
  if (scratch->failure_count() != 0) NoteError(self, kErrorOutOfMemory);
  auto is_set = [](FileHandle h) { return h != 0 && h != kInvalidFile; };
  plan->inheritHandles = is_set(self->stdIn) || is_set(self->stdOut) || is_set(self->stdErr);
}

void process_launcher_detail::DropStandardHandles(ProcessLauncher* self) {
  FileHandle* slots[] = {&self->stdIn, &self->stdOut, &self->stdErr};
  for (FileHandle* slot : slots) {
    Status(CloseFileHandle(*slot)).Ignore();  // our own copies, read by nobody else
    *slot = kInvalidFile;
  }
}
