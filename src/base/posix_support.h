// POSIX-only helpers of the platform layer; included only by *_posix.cpp files and their tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

// errno as a Windows error number; the one place where errno values are translated.
uint32_t ErrorFromErrno(int e);

// errno's own words (strerror), "errno N" when the C library has none.
std::string ErrnoText(int e);

// A failure for errno `e`: its Windows number, and as words `what` (what was being done and on
// what: "cannot open '/x/y'") followed by errno's own words.
Status ErrnoStatus(int e, const std::string& what);

// The same with a number chosen by the caller where errno alone does not tell it (a missing entry
// whose folder is missing too is 3, not 2).
Status PathErrnoStatus(uint32_t code, int e, const std::string& what);
