// The finish queue of an extraction: the written files, served by at most four pooled worker
// threads that close each file and read its first 4096 bytes back once. A file of up to 8 MiB
// goes to them with its data, read by the walk, and the worker writes it in 256 KiB pieces with
// its times, so that the walk goes on meanwhile.
//
// The read-back opens each closed file again the way the program's start opens it (read with
// execute access, an existing file only) and reads its first page. Its outcome is not looked at:
// it is a warm-up, not a check. Whatever the system does on the first such open of a newly
// written file (waiting for the close to complete, a resident scanner's look at it, reading its
// headers into the cache) so happens on the workers, several files at once and while the walk
// goes on, instead of one file after another when the program and the files it loads are opened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/files.h"
#include "base/status.h"
#include "base/sync.h"

namespace Extract {

// Bytes of one transfer between the media and a target file.
constexpr uint32_t kPieceSize = 262144;
// Bytes of each written file read back once it is closed.
constexpr uint32_t kReadBackSize = 4096;
// The owner's share plus at most four workers.
constexpr int32_t kMaxActive = 5;
// Written files that wait before a worker is woken for them: small files are written faster
// than a sleeping thread wakes, so one wake-up per file would cost the walk more than the work.
constexpr uint32_t kFinishBatch = 8;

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
  // Written under the temporary name `path`: the file's own name (heap), which it is given once
  // it is complete and read back, replacing a file there only with `replace`. Null: `path` is
  // the file's own name.
  char16_t* finalPath;
  bool replace;
};

// Where a file written under a temporary name goes once it is complete and read back: `path`
// (replacing a file there only with `replace`); `entryPath` names the file in a report.
struct FinalName {
  const char16_t* path;
  bool replace;
  const char* entryPath;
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
  // The first write behind the walk that failed, as the worker's write returned it, and its entry
  // path (heap). Set once, under `lock`; the worker does not touch either afterwards.
  Status error;
  char* errorPath = nullptr;
  // Files given their own names (FinalName) so far. Under `lock`.
  uint64_t placed = 0;
};

// Queues a written file (an invalid handle too) and starts a worker when fewer than four run and
// kFinishBatch files wait. With `final` the file is written under a temporary name and goes to
// its own name after the read-back. When the item cannot be made, the handle is closed at once
// (and with `final` the file deleted, 14 returned).
Status EnqueueFinish(FinishQueue* queue, const char16_t* path, FileHandle handle,
                     const FinalName* final = nullptr);
// Queues a created file with the data to write into it (span `span` of TakeWriteBuffer, which
// the queue owns from here) and its times; `entryPath` names it in a report. When the item
// cannot be made, the file is closed and deleted and 14 returned.
Status EnqueueWrite(FinishQueue* queue, const char16_t* path, FileHandle handle, uint8_t* data,
                    uint32_t span, uint64_t size, uint64_t creationTime, uint64_t modificationTime,
                    const char* entryPath, const FinalName* final = nullptr);
// Closes a written file, reads it back and, with `final`, gives it its own name (PlaceFile):
// what a worker does with a written file, for a caller that finishes its files itself. Returns
// the failure of the placing.
Status FinishFile(const char16_t* path, FileHandle handle, const FinalName* final);
// Gives a complete file written under the temporary name `path` its own name; on failure the
// file is deleted. A file in the way is replaced only with `replace`: a read-only one too.
Status PlaceFile(const char16_t* path, const FinalName& final);
// Room for `size` bytes (1 to kWriteBehindLimit) to write behind the walk, and its span; waits
// (or does queued work itself) while the ring is full. Null when the ring cannot be made.
uint8_t* TakeWriteBuffer(FinishQueue* queue, uint64_t size, uint32_t* span);
// Gives back a span of TakeWriteBuffer that was not queued (or whose item is done).
void ReleaseWriteBuffer(FinishQueue* queue, uint32_t span);
// Takes items until the queue is empty: writes an item's data and times (the first failure is
// kept as the queue's error, and the file deleted), closes its handle, opens the path again,
// reads up to 4096 bytes and closes it (outcomes ignored), and gives a file written under a
// temporary name its own (a failure kept like a write's); then gives up its share of `active`.
// The entry of the workers (its argument is the queue) and of the drain.
void FinishWorker(void* queue);
// Gives up the owner's share and waits until every queued file is closed and read back.
void DrainFinishQueue(FinishQueue* queue);

// A write that took `written` of its `length` bytes without an error: a full disk (112), which
// would otherwise cut the file short silently.
Status ShortWrite(size_t written, size_t length);

}  // namespace Extract
