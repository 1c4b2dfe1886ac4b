// What failed, in words a user understands, beside the error number a function returns. The code
// where an error arises records the detail ("part 'x.kc.002' is missing", "block 7 at offset
// 0x1c000: SHA-256 mismatch"); the program's edge takes it and prints it with the number. The
// detail is the calling thread's: code that carries an error to another thread carries its detail
// along and records it again there.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"  // SystemErrorText, declared there now

// Records the detail of the error the calling thread is about to return, replacing any earlier one.
void SetErrorDetail(std::string text);

// Records the detail only when none is recorded yet: outer layers add context without hiding the
// more precise words of the layer that failed first.
void SetErrorDetailIfEmpty(std::string text);

// The calling thread's recorded detail, which is cleared; empty when none was recorded.
std::string TakeErrorDetail();

// The calling thread's recorded detail, left in place.
const std::string& PeekErrorDetail();

// Forgets the calling thread's detail (before an operation whose failure is to be described).
void ClearErrorDetail();

