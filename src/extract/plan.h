// The plan of an extraction: one walk of the media's main root, through its listing operations
// only, that finds every problem the writing would meet (unsafe names, names equal without regard
// to case, entries too deep, directories reached twice, data outside the image, an image shorter
// than its volumes declare) and the bytes to write. Only a sound plan is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/pool.h"
#include "base/status.h"
#include "extract/names.h"
#include "media/media.h"

namespace Extract {

// Levels of entries below the main root that are extracted; an entry deeper down is a problem
// of the plan.
constexpr size_t kMaxDepth = 49;

// The bytes counted for each entry's record in its folder, on top of its data: what a folder
// entry and a file's own record take on the common file systems, small ones rounded up.
constexpr uint64_t kEntryAllowance = 256;

// What the plan found wrong with one entry.
enum ProblemKind : uint8_t {
  kProblemMedia,         // the media failed to open or list it (error and words: the media's)
  kProblemUnsafeName,    // the name rule refuses the name, or it reads as ".$media" (123)
  kProblemSameName,      // equal to an earlier name of its directory without regard to case
                         // (exactly, where the target keeps such names apart) (183)
  kProblemTooDeep,       // more than kMaxDepth levels below the main root (206)
  kProblemReachedTwice,  // a directory whose data was reached before: a loop or a second link
  kProblemOutsideImage,  // its data lies past the end of the image or its extents (1392)
  kProblemTruncated,     // the image is shorter than its volumes declare (38); path ""
  kProblemLink,          // a symbolic link where links are not written (50)
  kProblemLinkOutside,   // a symbolic link whose target does not resolve inside the tree (1921)
};

// Error numbers of the problems that have no Windows error of their own: the nearest are the
// system's for a name that cannot be resolved (a loop) and for a corrupt file.
constexpr uint32_t kErrorReachedTwice = kErrorCantResolveFilename;
constexpr uint32_t kErrorOutsideImage = kErrorFileCorrupt;

// One problem, in the order the walk met them.
struct PlanProblem {
  PlanProblem* next;
  const char* path;  // UTF-8, "/" between names, from the main root; "" for the main root
  uint32_t error;
  ProblemKind kind;
  // kProblemTruncated: the bytes the image holds and those its volumes declare.
  uint64_t imageBytes;
  uint64_t declaredBytes;
  // kProblemMedia: the words of the Status the media returned, "" when it gave none (or they could
  // not be kept for want of memory).
  const char* words;
};

// What the write pass will meet, found before the first byte is written.
struct ExtractionPlan {
  ExtractionPlan() = default;
  ExtractionPlan(const ExtractionPlan&) = delete;
  ExtractionPlan& operator=(const ExtractionPlan&) = delete;

  zr_mp_c pool;  // the problems and their paths
  PlanProblem* problems = nullptr;
  PlanProblem** tail = &problems;
  size_t problemCount = 0;
  // Given by the caller: the allocation unit of the target's volume (0: not known, 1 is used).
  uint32_t allocationUnit = 0;
  uint64_t totalBytes = 0;  // file data the write pass writes
  // The space the tree takes on the target: each file's data rounded up to whole allocation
  // units, a unit for each directory, and kEntryAllowance for each entry's record in its folder.
  uint64_t spaceBytes = 0;
  uint64_t fileCount = 0;
  uint64_t directoryCount = 0;  // the main root included
  uint64_t linkCount = 0;       // symbolic links the write pass makes
  bool outOfMemory = false;     // the walk ran out of memory: more problems may be unlisted
};

// Which entries an extraction takes, when not all of them.
class EntryFilter {
 public:
  // True when the entry named by the first `count` components (UTF-8 names from the main root)
  // is extracted. A folder that is not wanted is not entered; one that is must be wanted for
  // every folder above it too.
  virtual bool Wanted(const IsoFs::PathComponent* components, size_t count) const = 0;

 protected:
  ~EntryFilter() = default;
};

// True when the plan lists problems and every one is a refused name (kProblemUnsafeName), all of
// it known: a write pass that goes on past failures leaves those entries out and writes the rest,
// since the name alone is wrong and nothing below it was looked at.
bool OnlyNamesRefused(const ExtractionPlan& plan);

// True when a write pass that goes on past failures can write the tree of this plan without the
// entries its problems concern (each left out with all below it): the walk saw all of it. A
// truncated image (a problem of no entry) leaves out only the files whose data is past its end,
// which are problems of their own.
bool PlanCanBeSalvaged(const ExtractionPlan& plan);

// Walks the media's main root once, through its listing operations only, and fills `plan` with
// every problem and the total to write. Returns the first problem as a Status: its error, its
// words (the media's, for kProblemMedia) behind its path as context ("'docs/a.txt'", none for the
// main root); success when there is none (14 when memory runs out, which is not listed). Nothing
// below an entry with a problem is visited. With a `filter`, the entries it does not want are not
// looked at: neither their names nor anything below them are problems, and their bytes do not
// count. A symbolic link is a problem unless `writeLinks`; then only one whose target, taken from
// the link's folder, leaves the tree or names nothing in it (a link on the way included: the
// system would follow it) is. Names are refused by `names` (IsEntryNameAllowed); names equal
// without regard to case are problems unless `caseApart` (the target holds both), when only names
// equal exactly are.
Status PlanExtraction(IsoFs::SeVolume* media, ExtractionPlan* plan,
                      const EntryFilter* filter = nullptr, bool writeLinks = false,
                      NameRule names = kNamesWindows, bool caseApart = false);

}  // namespace Extract
