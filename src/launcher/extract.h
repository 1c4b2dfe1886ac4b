// The extraction to disk: copies the whole file tree of an opened media into a folder.
//
// `ExtractMedia` first plans: one walk of the media's main root that finds every problem the
// writing would meet (unsafe names, names equal without regard to case, entries too deep,
// directories reached twice, data outside the image, an image shorter than its volumes declare)
// and the bytes to write, which must fit in
// the free space. Only a sound plan is written: the second walk creates every directory and
// every file, new and never through a link, and hands each file to at most four pooled worker
// threads that close it and read its first 4096 bytes back once. A file of up to 2 MiB goes to
// them with its data, read by the walk, and the worker writes it in 256 KiB pieces with its
// times, so that the walk goes on meanwhile; a larger one the walk writes itself. A directory
// gets its times once its contents are written. The first error ends the whole extraction (a
// failed write on a worker ends the walk at its next entry); a file whose writing failed is
// removed, files written before it stay where they are (the caller deletes the folder).
//
// Names come from the image, which is outside input: before a name becomes part of a path it
// must pass `IsSafeEntryName`, on every platform, so that no entry can reach outside the folder
// or onto a device and a tree extracts the same everywhere. A refused name ends the extraction
// with 123.
//
// Errors are Windows error numbers (base/error.h), kErrorSuccess (0) for success. The walk runs on
// the caller's thread; the media is used from that thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/owned.h"
#include "base/pool.h"
#include "base/sync.h"
#include "media/media.h"

namespace Extract {

// Levels of entries below the main root that are extracted; an entry deeper down is a problem
// of the plan.
constexpr size_t kMaxDepth = 49;
// Bytes of one transfer between the media and a target file.
constexpr uint32_t kPieceSize = 262144;
// Bytes of each written file read back once it is closed.
constexpr uint32_t kReadBackSize = 4096;
// The owner's share plus at most four workers.
constexpr int32_t kMaxActive = 5;
// Written files that wait before a worker is woken for them: small files are written faster
// than a sleeping thread wakes, so one wake-up per file would cost the walk more than the work.
constexpr uint32_t kFinishBatch = 8;

// What the plan found wrong with one entry.
enum ProblemKind : uint8_t {
  kProblemMedia,         // the media failed to open or list it (error: the media's)
  kProblemUnsafeName,    // IsSafeEntryName refuses the name, or it reads as ".$media" (123)
  kProblemSameName,      // equal to an earlier name of its directory without regard to case (183)
  kProblemTooDeep,       // more than kMaxDepth levels below the main root (206)
  kProblemReachedTwice,  // a directory whose data was reached before: a loop or a second link
  kProblemOutsideImage,  // its data lies past the end of the image or its extents (1392)
  kProblemTruncated,     // the image is shorter than its volumes declare (38); path ""
};

// Error numbers of the problems that have no Windows error of their own.
constexpr uint32_t kErrorReachedTwice = 1921;  // ERROR_CANT_RESOLVE_FILENAME
constexpr uint32_t kErrorOutsideImage = 1392;  // ERROR_FILE_CORRUPT

// One problem, in the order the walk met them.
struct PlanProblem {
  PlanProblem* next;
  const char* path;  // UTF-8, "/" between names, from the main root; "" for the main root
  uint32_t error;
  ProblemKind kind;
  // kProblemTruncated: the bytes the image holds and those its volumes declare.
  uint64_t imageBytes;
  uint64_t declaredBytes;
  // kProblemMedia: the error detail the media recorded (base/error_detail.h), "" when none.
  const char* detail;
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
  uint64_t totalBytes = 0;  // file data the write pass writes
  uint64_t fileCount = 0;
  uint64_t directoryCount = 0;  // the main root included
};

// How the extraction asks for the free space under a folder: QueryFreeSpace (base/files.h),
// which a test replaces to see a full disk, and restores.
using FreeSpaceQuery = Status (*)(const char16_t* path, uint64_t* bytes);
extern FreeSpaceQuery g_free_space;

// Walks the media's main root once, through its listing operations only, and fills `plan` with
// every problem and the total to write. Returns the first problem's error, 0 when there is none
// (14 when memory runs out, which is not listed). Nothing below an entry with a problem is
// visited.
[[nodiscard]] uint32_t PlanExtraction(IsoFs::SeVolume* media, ExtractionPlan* plan);

// What the tool wants to see of an extraction; the launcher passes none. Called on the
// extracting thread.
class ExtractionObserver {
 public:
  // Slot 0: the plan is made; nothing is written when it lists a problem.
  virtual void Planned(const ExtractionPlan* plan) = 0;
  // Slot 1: `bytes` more bytes of file data were written.
  virtual void Written(uint64_t bytes) = 0;
  // Slot 2: the write pass stops with `error` at the entry at `path` (UTF-8, from the main root;
  // "" is the folder itself). Called once, for the first error of the write pass; with
  // kExtractKeepGoing once for every entry that could not be written.
  virtual void Failed(const char* path, uint32_t error) = 0;
  // Slot 3: the entry at `path` (UTF-8, from the main root) is written: a folder made, or a
  // file's data and times written.
  virtual void Extracted(const char* path, const IsoFs::NodeEntry& entry) {
    (void)path;
    (void)entry;
  }

 protected:
  ~ExtractionObserver() = default;
};

// How the write pass treats what it finds in the folder.
enum : uint32_t {
  // An existing regular file of an entry's name is replaced; a link or a directory in its place
  // still fails the extraction.
  kExtractReplaceFiles = 0x1,
  // An entry that cannot be written (made, read or written) is reported to the observer and
  // left out; the pass goes on with the next entry and returns the first such error at the end.
  kExtractKeepGoing = 0x2,
};

// Files up to this size are written behind the walk: their data goes to the finish workers
// with the file, which write it; larger ones are written by the walk itself.
constexpr uint64_t kWriteBehindLimit = 8u << 20;
// The buffer that holds the data written behind the walk, made once per extraction and used as
// a ring: memory that is reused instead of allocated (and faulted in) per file.
constexpr uint32_t kWriteBehindBuffer = 8u << 20;
// Each file's data takes whole units of the buffer; also caps the number of files in it.
constexpr uint32_t kWriteBehindUnit = 4096;
constexpr uint32_t kWriteBehindSpans = kWriteBehindBuffer / kWriteBehindUnit;

// One created file waiting to be written (when it carries data), closed and read back.
struct FinishWork {
  FinishWork* next;
  char16_t* path;     // heap copy of the target path
  FileHandle handle;  // the created file, or kInvalidFile when it could not be created
  // Written behind the walk: `size` bytes at `data` (span `span` of the queue's buffer), then the
  // times (0: left as the system gave them). Null data: the file is written already.
  uint8_t* data;
  uint64_t size;
  uint32_t span;
  uint64_t creationTime;
  uint64_t modificationTime;
  char* entryPath;  // heap UTF-8 path from the main root, for the report of a failed write
};

// The written files in the order they were written, served by pooled workers. `active` counts
// the owner's share (1 from the start) plus the running workers; `done` is set when it drops to
// 0. The list, `queued` and `active` change only under `lock`.
struct FinishQueue {
  FinishQueue() = default;
  FinishQueue(const FinishQueue&) = delete;
  FinishQueue& operator=(const FinishQueue&) = delete;
  // Frees the ring buffer and the report of a failed write.
  ~FinishQueue();

  FinishWork* head = nullptr;
  FinishWork* tail = nullptr;
  uint32_t queued = 0;  // items in the list
  int32_t active = 1;
  zrsync_pin_c done;
  zrsync_lock_t lock;
  // The ring buffer of data written behind the walk (made on first use) and its spans in the
  // order they were taken: `spanCount` live ones from `oldestSpan`; `ringHead` is where the next
  // one goes. A span stays taken until every span before it is done.
  struct Span {
    uint32_t start;
    uint32_t end;
    bool done;
  };
  uint8_t* ring = nullptr;
  uint32_t ringHead = 0;
  Span spans[kWriteBehindSpans] = {};
  uint32_t oldestSpan = 0;
  uint32_t spanCount = 0;
  bool ownerWaits = false;  // the walk waits on `freed` for a span to be done
  zrsync_sem_t freed;
  // The first write behind the walk that failed: its error, detail and entry path (heap).
  uint32_t error = kErrorSuccess;
  std::string errorDetail;
  char* errorPath = nullptr;
};

// Queues a written file (an invalid handle too) and starts a worker when fewer than four run and
// kFinishBatch files wait. When the item cannot be made, the handle is closed at once.
void EnqueueFinish(FinishQueue* queue, const char16_t* path, FileHandle handle);
// Queues a created file with the data to write into it (span `span` of TakeWriteBuffer, which
// the queue owns from here) and its times; `entryPath` names it in a report. When the item
// cannot be made, the file is closed and deleted and 14 returned.
[[nodiscard]] uint32_t EnqueueWrite(FinishQueue* queue, const char16_t* path, FileHandle handle,
                                    uint8_t* data, uint32_t span, uint64_t size,
                                    uint64_t creationTime, uint64_t modificationTime,
                                    const char* entryPath);
// Room for `size` bytes (1 to kWriteBehindLimit) to write behind the walk, and its span; waits
// (or does queued work itself) while the ring is full. Null when the ring cannot be made.
uint8_t* TakeWriteBuffer(FinishQueue* queue, uint64_t size, uint32_t* span);
// Gives back a span of TakeWriteBuffer that was not queued (or whose item is done).
void ReleaseWriteBuffer(FinishQueue* queue, uint32_t span);
// Takes items until the queue is empty: writes an item's data and times (a failure is kept as
// the queue's error and the file deleted), closes its handle, opens the path again, reads up to
// 4096 bytes and closes it (outcomes ignored); then gives up its share of `active`. The entry of
// the workers (its argument is the queue) and of the drain.
void FinishWorker(void* queue);
// Gives up the owner's share and waits until every queued file is closed and read back.
void DrainFinishQueue(FinishQueue* queue);

// The state of one extraction.
struct ExtractionContext {
  IsoFs::SeVolume* media;
  // Entry k names the entry at depth k + 1 on the current path.
  IsoFs::PathComponent components[kMaxDepth + 1];
  uint64_t counter;  // source of node ids and cursor values; raised before each use
  FinishQueue finishQueue;
  HeapPtr<uint8_t> piece;        // the transfer buffer, made for the first file
  ExtractionObserver* observer;  // may be null
  bool failed;                   // the first error was reported to the observer
  uint32_t firstError;           // the first error of the write pass
  uint32_t flags;                // kExtract flags
};

// The listing receiver for one tree entry being extracted; owns the entry's names and target
// path in its pool. Takes one entry per listing call.
class File final : public IsoFs::SeListResult {
 public:
  explicit File(IsoFs::PathComponent* target) : component(target) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Refuses when the component holds a name already; otherwise stores the entry's UTF-16 and
  // UTF-8 names in the component and copies the entry. A name that cannot be stored for want of
  // memory is refused and leaves `error` at 14.
  bool AddEntry(const IsoFs::NodeEntry* entry, const char* name, uint8_t* more) override;
  // The caller sees the end of the listing by the component that stayed empty.
  void EndOfList() override {}

  zr_mp_c pool;
  uint64_t id = 0;      // the media id under which the entry is open
  uint64_t cursor = 0;  // for a directory: the cursor of its listing
  IsoFs::PathComponent* component;
  IsoFs::NodeEntry entry{};
  uint32_t error = kErrorSuccess;
};

// True when `name` (`length` UTF-16 units) may become the last part of a path on any platform:
// not empty, not "." or "..", no control character (U+0000 to U+001F, U+007F), no "\", "/" or
// ":", not ending in a dot or a space, and not a Windows device name (CON, PRN, AUX, NUL, COM1 to
// COM9, LPT1 to LPT9, the last two also with the digits ¹ ² ³), in any case, alone or before an
// extension ("nul.txt", "Con .tar.gz").
bool IsSafeEntryName(const char16_t* name, size_t length);

}  // namespace Extract

// Extracts the media's main root into `folder` (created with any missing parents; an existing
// folder is used as it is, a directory below it must be a real directory, not a link). Returns
// the first problem of the plan (2 when the media has no main root), 112 when the plan's total
// does not fit in the free space, or the first error of the write pass: of creating a directory,
// of the media's operations, of creating or writing a file (80 when something is in its place;
// a file cut short for want of space gives 112); with kExtractKeepGoing the first of the errors
// the pass went on past. Every written file is closed and read back before it returns.
[[nodiscard]] uint32_t ExtractMedia(const char16_t* folder, IsoFs::SeVolume* media,
                                    Extract::ExtractionObserver* observer = nullptr,
                                    uint32_t flags = 0);
