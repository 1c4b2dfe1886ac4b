// POSIX-only helpers of the platform layer; included only by *_posix.cpp files and their tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

// errno as a Windows error number; the one place where errno values are translated.
uint32_t ErrorFromErrno(int e);

// errno's own words (strerror), "errno N" when the C library has none.
std::string ErrnoText(int e);

// A failure for errno `e`: its Windows number, with errno's own words as the system's words
// (Status::FromSystem), which the caller that knows what it was doing puts its description in
// front of, as the Windows side's callers do with the system's text for the number.
Status ErrnoStatus(int e);

// The same with a number chosen by the caller where errno alone does not tell it (a missing entry
// whose folder is missing too is 3, not 2).
Status PathErrnoStatus(uint32_t code, int e);
