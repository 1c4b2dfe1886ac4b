// The progress window of the launcher's long steps (verification, extraction): shown only when a
// step takes longer than about half a second, on a thread of its own, with the step's title, a
// bar, the bytes done of the total, the elapsed time and, for the verification, a "Skip" button.
// Where no window can be made (no desktop) the step runs without one, and nothing says so.
//
// Windows: a top-level window of its own class, made by its thread after the delay, updated ten
// times a second from the last reported position.
// POSIX stand-in: there is no window; every call returns at once (the flow's tests record the
// calls through the seam of launcher/launcher_main.h).
#pragma once

#include <cstddef>
#include <cstdint>

// The texts of one step's window, already in the user's language: the title, the label before
// the elapsed time, the line of bytes with %1 for those done and %2 for the total ("%1 of %2"),
// and the button's (null: no button).
struct ProgressTexts {
  const char16_t* title;
  const char16_t* elapsedLabel;
  const char16_t* bytesOf;
  const char16_t* skipButton;
};

// What a long step reports. Begin and End pair up; Advance and SkipRequested come between them.
// All are called by the step's thread.
class ProgressReport {
 public:
  // The step starts; `total` bytes are to be done. The texts stay valid until End.
  virtual void Begin(const ProgressTexts& texts, uint64_t total) = 0;
  // `done` bytes of the total are done.
  virtual void Advance(uint64_t done) = 0;
  // Whether the user asked to skip the rest of the step (only a step with a button can).
  virtual bool SkipRequested() = 0;
  // The step is over: the window, if one was shown, goes.
  virtual void End() = 0;

 protected:
  ~ProgressReport() = default;
};

namespace launcher_os {

// The system's progress window (one for the process; steps use it one after another).
ProgressReport* SystemProgressWindow();

}  // namespace launcher_os

// "12.5 MB" for a byte count (KB, MB, GB from 1024 on, one decimal), into `buffer` of `capacity`
// units with its NUL.
void FormatProgressBytes(char16_t* buffer, size_t capacity, uint64_t bytes);
// "0:07", "12:30", "1:02:03" for a time in milliseconds, into `buffer` as above.
void FormatProgressElapsed(char16_t* buffer, size_t capacity, uint64_t ms);
