// What the writing side needs from the operating system beyond files and threads: unpredictable
// bytes for container identifiers, and how paths compare.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

// Fills `buffer` with `length` bytes from the operating system's cryptographic random source
// (RtlGenRandom on Windows, getrandom on Linux). On failure the buffer's contents are unspecified
// and must not be used.
Status PackRandomBytes(void* buffer, size_t length);

// True when two full paths (as FullPath gives them) name the same file as far as their texts
// tell: compared without regard to ASCII case on Windows, exactly elsewhere.
bool PackSamePath(const char16_t* a, const char16_t* b);
