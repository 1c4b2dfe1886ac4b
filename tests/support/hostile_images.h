// Disc images that an extraction must refuse before it writes anything: each made in memory, with
// the first problem the plan must report for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

using Bytes = std::vector<uint8_t>;

struct Case {
  const char* what;  // for the test's trace
  Bytes image;
  uint32_t error;    // the first problem's error
  std::string path;  // where it is, as the tool names it ("/": the image as a whole)
  std::string says;  // what the tool's line for it holds
};

// A directory loop (ISO 9660 and UDF), a directory linked twice, block numbers that wrap at 32
// bits, a Rock Ridge continuation loop, a record claiming far more data than the image holds, an
// extent past the end, names equal without regard to case, a tree too deep, an unsafe name, and an
// image cut short inside a file's data, inside its directories and just after its volume
// descriptors.
std::vector<Case> Cases();

// A Rock Ridge volume without Joliet: "readme.txt" (NM) at block 40, the link "latest" to it,
// with `withAway` the link "away" to ../../etc/passwd, and "HIDDEN" with the hidden flag. A
// launcher and a pack refuse it for its links; a POSIX extraction writes "latest" and refuses
// "away".
Bytes RockRidgeLinks(bool withAway);

// A sound image whose tree holds autorun.exe, for the cases that must go through (and for a full
// disk, which only the free space makes hostile).
Bytes SoundImage();

}  // namespace hostile
