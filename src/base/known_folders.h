// Where the well-known folders of the system are, by index (the launcher asks for index 6, the
// user's temporary folder). Each answer is found once per process and kept until exit; a folder
// that cannot be found is answered with `kInvalidFolderPath`, a path that every file operation
// refuses, so that nothing is ever written to a wrong place.
//
// Indices: 0 none, 1 Windows folder, 2 system folder, 3 32-bit system folder, 4 drivers folder,
// 5 system drive root, 6 temporary folder, 7 program files, 8 all users' data, 9 common desktop,
// 10 common programs menu, 11 common startup menu, 12 user profile, 13 local application data,
// 14 application data, 15 desktop, 16 programs menu, 17 startup menu, 18 user programs folder,
// 19 Windows temporary folder, 20 none.
//
// On Windows each folder is found from the shell, the registry, the environment or another known
// folder plus a sub-path, in a fixed order per folder. POSIX stand-in: index 6 is $TMPDIR when it
// is set to an absolute path of an existing directory, else /tmp; index 12 is $HOME when it is an
// absolute path; every other index has no meaning there and gives the invalid path. Answers are
// paths of this system (UTF-16, "\tmp" for /tmp).
#pragma once

#include <cstdint>

struct malloc_i;

// The answer for a folder that cannot be found: its characters <, | and > are not allowed in file
// names, and on POSIX a drive letter is refused as well.
extern const char16_t kInvalidFolderPath[];

constexpr int kKnownFolderCount = 21;
constexpr int kKnownFolderTemp = 6;
constexpr int kKnownFolderProfile = 12;

// The folder's path, never null; kInvalidFolderPath when it cannot be found. An index outside 0 to
// 20 counts as 0. The text stays valid until the process exits. Safe from any thread: when two
// threads race on a folder, the first answer stored wins.
const char16_t* KnownFolderPath(int index);

// Finds folder `index` now, without the cache of its own entry (other folders it builds on come
// through the cache), and returns a copy taken from `pool`; null when no way finds it (or memory
// runs out). KnownFolderPath keeps the first such answer per folder. For diagnostics and tests.
char16_t* ResolveKnownFolder(malloc_i* pool, int index);
