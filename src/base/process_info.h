// Facts about the running process: its executable's path, base name and folder, the current
// directory at first use, the computer and user names, the environment, and finding an executable
// by name the way a shell does.
//
// Each fact is queried once, kept until exit and replaced by a fixed default text when the query
// fails, so that callers always get a text. The texts must not be freed by callers; they stay valid
// until exit, and after the exit callbacks have run the defaults are back in place, so that code
// running late during exit still finds valid texts. Safe from any thread: when two threads race,
// the first text stored wins.
//
// POSIX stand-in: the module path comes from /proc/self/exe, the computer name from gethostname,
// the user name from the password database entry of the real user id, the environment from
// `environ`; paths are paths of this system ("\usr\bin\tool" for /usr/bin/tool).
#pragma once

#include <cstddef>
#include <cstdint>

struct malloc_i;

// The executable's path (at most 299 characters), or "\_" when it cannot be had.
const char16_t* ModulePath();

// The module path when it parses, is rooted and names a file; otherwise null.
const char16_t* OwnExecutablePath();

// The executable's file name without its extension ("setup" for C:\x\setup.exe); "_" when the
// module path cannot be had.
const char16_t* ModuleBaseName();

// The executable's folder, without the separator before the name unless that follows the root
// directly ("C:\x" for C:\x\setup.exe, "C:\" for C:\setup.exe); "\" when unknown.
const char16_t* ModuleFolder();

// The current directory as it was at first use; "\" when unknown.
const char16_t* StartDirectory();

// The computer's name, "." when unknown.
const char16_t* ComputerName();

// A copy in `pool` of the user's name as the system says it now; when that fails, of the name
// kept from earlier, or "?". Null only when the pool fails.
char16_t* UserName(malloc_i* pool);

// The number of processors the process may run on (its affinity mask), at least 1.
uint32_t ProcessorCount();

// A process as it can be recognised later: its id and its start time, which together stay unique
// while ids are reused. The start time is a stamp of the system's own (Windows: the creation time
// as a FILETIME; POSIX: the start in clock ticks after boot, /proc/PID/stat), meant only to be
// compared with another from the same source; 0 when it cannot be had.
struct process_stamp_t {
  uint32_t pid;
  uint64_t start_time;
};

// The running process's stamp.
process_stamp_t OwnProcessStamp();

// The stamp of the process that has id `pid` now; its start time is 0 when there is none or it
// cannot be asked.
process_stamp_t ProcessStampOf(uint32_t pid);

// Whether the process of `stamp` still runs. False only when the system says so: no process has
// the id, the process of that id has ended, or it started at another time (the id was reused);
// true whenever the question cannot be answered (another user's process that may not be opened),
// so that nothing of a running process is ever taken for abandoned. A stamp without a start time
// never matches.
bool ProcessRuns(const process_stamp_t& stamp);

// The environment as a null-terminated array of "name=value" texts; empty when unknown. The UTF-8
// array holds the same entries in the same order; both are built together at first use.
const char16_t* const* EnvironmentBlock();
const char* const* EnvironmentBlockUtf8();

// The value of an environment variable (the name compared without regard to letter case; a
// leading '=' belongs to the name, as in "=C:"), or null.
const char16_t* GetEnvironmentValue(const char16_t* name);

enum : uint32_t {
  kFindInStartDirectory = 0x1,        // try the current directory at first use
  kFindInStartDirectoryIfPath = 0x2,  // ... only when the name holds a backslash
  kFindInPathVariable = 0x4,          // search PATH when the search list is absent or empty
};

// The full path of an existing file (never a directory) named `name`, tried in this order:
// against `folder` when given; against the start directory under the flags above; against each
// non-empty directory of `search_list` (separated by ';'), or of PATH under kFindInPathVariable.
// The result is taken from `pool`; null when none is found. No extension is ever added. PATH is
// split at ';' on POSIX systems too, so a native PATH (separated by ':') reads as one directory.
char16_t* FindExecutable(malloc_i* pool, uint32_t flags, const char16_t* folder,
                         const char16_t* search_list, const char16_t* name);

// ---- The derivations behind the items (text work only) ----------------------------------------

// Whether a module path counts as the own executable path: it parses, is rooted and has a
// non-empty name part.
bool IsExecutablePath(const char16_t* module_path);

// The base name and the folder of a module path, taken from `pool`, as ModuleBaseName and
// ModuleFolder derive them; null when the path does not parse or memory runs out.
char16_t* BaseNameOfPath(malloc_i* pool, const char16_t* module_path);
char16_t* FolderOfPath(malloc_i* pool, const char16_t* module_path);

// The value of variable `name` in a null-terminated "name=value" array, as GetEnvironmentValue
// finds it; null when absent.
const char16_t* FindEnvironmentValue(const char16_t* const* block, const char16_t* name);

// ---- Between the portable part and the platform part (not for callers) -----------------------

namespace process_detail {
// Each query returns a text (or the environment array, pointers and texts in one block) taken
// from `heap`, or null when the system cannot answer; limits as documented above (module path and
// computer name below 300 units, user name not empty).
char16_t* QueryModulePath(malloc_i* heap);
char16_t* QueryComputerName(malloc_i* heap);
char16_t* QueryUserName(malloc_i* heap);
char16_t** QueryEnvironment(malloc_i* heap);
// The UTF-16 twin of a null-terminated array of UTF-8 texts (null: none), pointers and texts in
// one block from `pool`; null when it cannot be had.
char16_t** Utf16Array(malloc_i* pool, const char* const* texts);
}  // namespace process_detail
