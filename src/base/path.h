// Path names: the text work every other part does on file names without touching the file
// system. Splitting a path into root, directory, name and extension; the canonical form (one
// backslash between names, no "." or ".." components); making a path absolute against a base
// directory or the current directory; joining two paths.
//
// Common rules:
//   - A path is a zero-terminated UTF-16 text in Windows syntax on every platform. Backslash and
//     slash both separate names on input; canonical output uses backslashes only.
//   - The root is the leading part that names a drive or a share: a drive letter and a colon
//     ("C:", 2 units), or a UNC root ("\\server\share", up to the end of the share name; both
//     names non-empty). Device and long-path prefixes parse the same way, the drive after them
//     being the share: "\\.\C:\x" and "\\?\C:\x" have a root of 6 units. Anything else has no
//     root.
//   - A path is rooted when it has a drive root followed by a separator, a UNC root, or no root
//     and a leading separator (rooted on the current drive; on POSIX systems an absolute path).
//     Relative paths and drive-relative ones ("C:x") are not.
//   - Texts of run-time size come from the caller's `malloc_i`. A null result means the path did
//     not parse, the directory to resolve against is unknown, or memory ran out; callers choose
//     the error (123, 87 or 14). Failures inside a function's own scratch pool are passed on to
//     the caller's allocator (PassFailureOn, base/pool.h), so a pool's failure count tells an
//     exhausted pool from an unusable path.
//   - Nothing here throws; the functions may run on any thread. Only CurrentDirectory,
//     DriveCurrentDirectory and FullPath read process state (the current directories).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

struct malloc_i;

// Splits `path`. Every output pointer may be null.
//   root_length  units of the root (0, 2, or the length of a UNC root);
//   rooted       see above;
//   name_start   the position after the last separator behind the root (the root length when
//                there is none);
//   ext_start    the position of the last dot of the name, or the end of the path when the name
//                has no dot or its only dot is its first character (".profile" has no extension).
// Succeeds, or fails with 123 for a null or empty path and for a UNC root whose server or share
// name is empty or missing ("\\", "\\srv", "\\srv\", "\\\x"); the outputs are then unchanged.
Status ParsePath(const char16_t* path, size_t* root_length, bool* rooted, size_t* name_start,
                 size_t* ext_start);

// Writes the canonical form of `path` given its root length and rootedness (as ParsePath gives
// them) into `buf`:
//   - the root, slashes turned into backslashes, then one backslash when rooted;
//   - the names between runs of separators, joined by single backslashes, kept exactly as
//     written (dots and all) unless made of dots only: "." removes nothing, ".." the previous
//     name, n dots remove n - 1 names;
//   - removals never reach into the root; beyond the first name they are ignored in a rooted path
//     and become a leading "..\" each in a path that is not rooted ("a\..\..\b" -> "..\b",
//     ".." -> "..\");
//   - an empty result becomes "."; a path ending in a separator keeps one trailing backslash.
// Returns the length of the whole canonical form in units, without terminator. With a non-null
// `buf` and a capacity above 0 it writes as much as fits and a terminator at
// min(length, capacity - 1): the form is complete when the length is below the capacity,
// otherwise retry with length + 1 units.
size_t CanonicalizePath(const char16_t* path, size_t root_length, bool rooted, char16_t* buf,
                        size_t capacity);

// The canonical form of `path` taken from `pool`; null when the path does not parse (see
// ParsePath) or memory runs out. Short results are formed on the stack and copied once.
char16_t* NormalizePath(malloc_i* pool, const char16_t* path);

// The absolute canonical form of `path` taken from `pool`; null when it cannot be had.
//   - A null or empty path stands for ".".
//   - A rooted path with a root (drive and separator, or UNC) is only normalized.
//   - Everything else is resolved against a directory: `base` (normalized) when it is given and
//     rooted; otherwise the current directory, joined with `base` when that is given and neither
//     empty nor ".". No rooted directory, no result.
//   - "\x" keeps only the directory's root ("C:\dir" and "\x" give "C:\x"); a relative path is
//     appended to the directory; a drive-relative path ("D:x") is appended to the directory when
//     that is on the same drive (letter case ignored), else to that drive's current directory
//     (DriveCurrentDirectory), else to the drive's root directory ("D:\x").
// The current directory is read at most once per call.
char16_t* FullPath(malloc_i* pool, const char16_t* base, const char16_t* path);

// `first`, one backslash, `second`, taken from `pool`: one trailing separator of the first text
// and one leading separator of the second are dropped first ("C:\a\" and "\b" give "C:\a\b"; an
// empty first text gives "\" and the second). Null texts read as empty. Null when memory runs
// out.
char16_t* JoinPath(malloc_i* pool, const char16_t* first, const char16_t* second);

// ---- Operating-system layer -------------------------------------------------------------------

// The process's current directory, taken from `pool`; null when it cannot be read or needs 300
// units or more. On Windows the value of GetCurrentDirectoryW. On POSIX systems getcwd() in this
// system's form: UTF-16 (a broken UTF-8 sequence becomes U+FFFF) with backslashes, so "/home/u"
// reads as "\home\u", a rooted path without root. (A backslash inside a POSIX name cannot be told
// from a separator then.)
char16_t* CurrentDirectory(malloc_i* pool);

// The current directory of drive `letter` (an ASCII letter), taken from `pool`; null when the
// letter is not one, the lookup fails or the result needs 300 units or more. On Windows the full
// path of "X:." as GetFullPathNameW gives it. On POSIX systems drives have no meaning and the
// result is always null (FullPath then resolves "D:x" to "D:\x").
char16_t* DriveCurrentDirectory(malloc_i* pool, char16_t letter);
