// POSIX-only helpers of the platform layer; included only by *_posix.cpp files.
#pragma once

#include <cstdint>

// errno as a Windows error number; the one place where errno values are translated.
uint32_t ErrorFromErrno(int e);
