#include "extract/finish_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/owned.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/text_codec.h"
#include "base/text_util.h"

namespace Extract {

namespace {

// Wakes a worker once enough waits that the wake-up pays: a batch of files, or a file with a
// piece or more of data to write. Under the lock, after an append; true: start one.
bool WantWorkerLocked(FinishQueue* queue) {
  const bool enough = queue->queued >= kFinishBatch || queue->spanCount >= kFinishBatch ||
                      queue->tail->size >= kPieceSize;
  if (!enough || queue->active >= kMaxActive) return false;
  ++queue->active;
  return true;
}

void StartWorker(FinishQueue* queue) {
  if (!zr_worker_run(FinishWorker, queue)) {
    // The items stay queued for the next worker or for the drain.
    zrsync_lock(&queue->lock);
    --queue->active;
    zrsync_unlock(&queue->lock);
  }
}

// Appends an item and starts a worker when one is due.
void Append(FinishQueue* queue, FinishWork* work) {
  zrsync_lock(&queue->lock);
  if (queue->tail != nullptr) {
    queue->tail->next = work;
  } else {
    queue->head = work;
  }
  queue->tail = work;
  ++queue->queued;
  const bool start = WantWorkerLocked(queue);
  zrsync_unlock(&queue->lock);
  if (start) StartWorker(queue);
}

// The first item, taken off the list; null when there is none. Under the lock.
FinishWork* TakeLocked(FinishQueue* queue) {
  FinishWork* work = queue->head;
  if (work == nullptr) return nullptr;
  queue->head = work->next;
  if (queue->head == nullptr) queue->tail = nullptr;
  --queue->queued;
  return work;
}

// Writes an item's data in pieces, then its times.
Status WriteBehind(const FinishWork* work) {
  for (uint64_t position = 0; position < work->size;) {
    const uint64_t left = work->size - position;
    const uint32_t n = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    size_t written = 0;
    if (Status s = WriteFileBytes(work->handle, work->data + position, n, &written)) return s;
    if (written != n) return ShortWrite(written, n);
    position += n;
  }
  // Times that cannot be set leave the system's; the data is what counts.
  if (work->creationTime != 0) (void)SetFileCreationTime(work->handle, work->creationTime);
  if (work->modificationTime != 0) (void)SetFileWriteTime(work->handle, work->modificationTime);
  return Status::Ok();
}

// Keeps the first failure of the workers with its entry's path.
void KeepError(FinishQueue* queue, Status failure, HeapPtr<char>* entryPath) {
  zrsync_lock(&queue->lock);
  if (queue->error.ok()) {
    queue->error = std::move(failure);
    queue->errorPath = entryPath->release();
  }
  zrsync_unlock(&queue->lock);
}

// Writes (when it carries data), closes and reads back one item, gives it its own name when it
// was written under a temporary one, and releases it.
void FinishItem(FinishQueue* queue, FinishWork* taken) {
  HeapPtr<FinishWork> work(taken);
  HeapPtr<char16_t> path(work->path);
  HeapPtr<char16_t> finalPath(work->finalPath);
  HeapPtr<char> entryPath(work->entryPath);
  if (work->data != nullptr) {
    Status written = WriteBehind(work.get());
    ReleaseWriteBuffer(queue, work->span);
    if (written) {
      // A file cut short must not pass for a whole one.
      (void)CloseFileHandle(work->handle);
      (void)DeleteFileByPath(path.get());
      KeepError(queue, std::move(written), &entryPath);
      return;
    }
  }
  const FinalName final{finalPath.get(), work->replace, nullptr};
  if (Status s = FinishFile(path.get(), work->handle, finalPath != nullptr ? &final : nullptr)) {
    KeepError(queue, std::move(s), &entryPath);
    return;
  }
  zrsync_lock(&queue->lock);
  ++queue->placed;
  zrsync_unlock(&queue->lock);
}

}  // namespace

FinishQueue::~FinishQueue() {
  free(ring);
  free(errorPath);
}

uint8_t* TakeWriteBuffer(FinishQueue* queue, uint64_t size, uint32_t* span) {
  if (queue->ring == nullptr) {
    queue->ring = static_cast<uint8_t*>(malloc(kWriteBehindBuffer));
    if (queue->ring == nullptr) return nullptr;
  }
  const uint32_t need =
      static_cast<uint32_t>((size + kWriteBehindUnit - 1) / kWriteBehindUnit * kWriteBehindUnit);
  for (;;) {
    zrsync_lock(&queue->lock);
    // The free room runs from the head to the oldest live span, around the end of the ring.
    uint32_t start = UINT32_MAX;
    if (queue->spanCount == 0) {
      start = 0;
    } else if (queue->spanCount < kWriteBehindSpans) {
      const uint32_t oldest = queue->spans[queue->oldestSpan].start;
      if (queue->ringHead > oldest) {
        if (kWriteBehindBuffer - queue->ringHead >= need) {
          start = queue->ringHead;
        } else if (need <= oldest) {
          start = 0;
        }
      } else if (queue->ringHead < oldest && oldest - queue->ringHead >= need) {
        start = queue->ringHead;
      }
    }
    if (start != UINT32_MAX) {
      const uint32_t index = (queue->oldestSpan + queue->spanCount) % kWriteBehindSpans;
      queue->spans[index] = {start, start + need, false};
      ++queue->spanCount;
      queue->ringHead = start + need;
      zrsync_unlock(&queue->lock);
      *span = index;
      return queue->ring + start;
    }
    // Full: do queued work here, or wait for a worker to finish some.
    FinishWork* work = TakeLocked(queue);
    if (work != nullptr) {
      zrsync_unlock(&queue->lock);
      FinishItem(queue, work);
      continue;
    }
    queue->ownerWaits = true;
    zrsync_unlock(&queue->lock);
    zrsync_sem_wait(&queue->freed, nullptr, kZrsyncInfinite);
  }
}

void ReleaseWriteBuffer(FinishQueue* queue, uint32_t span) {
  zrsync_lock(&queue->lock);
  queue->spans[span].done = true;
  while (queue->spanCount != 0 && queue->spans[queue->oldestSpan].done) {
    queue->oldestSpan = (queue->oldestSpan + 1) % kWriteBehindSpans;
    --queue->spanCount;
  }
  if (queue->spanCount == 0) queue->ringHead = 0;
  const bool wake = queue->ownerWaits;
  queue->ownerWaits = false;
  zrsync_unlock(&queue->lock);
  if (wake) zrsync_sem_post(&queue->freed);
}

namespace {

// Heap copies of a final name's parts for a queued item; false without memory.
bool CopyFinalName(const FinalName* final, HeapPtr<char16_t>* path, HeapPtr<char>* entryPath) {
  if (final == nullptr) return true;
  path->reset(wtext_dup_heap(final->path));
  if (*path == nullptr) return false;
  if (final->entryPath == nullptr || *entryPath != nullptr) return true;
  const size_t length = strlen(final->entryPath);
  entryPath->reset(static_cast<char*>(malloc(length + 1)));
  if (*entryPath == nullptr) return false;
  memcpy(entryPath->get(), final->entryPath, length + 1);
  return true;
}

}  // namespace

Status FinishFile(const char16_t* path, FileHandle handle, const FinalName* final) {
  // Like the times, the close is not looked at (an invalid handle closes as nothing).
  (void)CloseFileHandle(handle);
  // The read-back (see finish_queue.h): a warm-up, so its outcomes are not looked at.
  FileHandle again = kInvalidFile;
  const Status opened = OpenFileByPath(path, kOpenReadBack, &again);
  if (!opened) {
    uint8_t bytes[kReadBackSize];
    (void)ReadFileBytes(again, bytes, sizeof bytes, nullptr);
    (void)CloseFileHandle(again);
  }
  return final != nullptr ? PlaceFile(path, *final) : Status::Ok();
}

Status PlaceFile(const char16_t* path, const FinalName& final) {
  Status s = RenameFileTo(path, final.path, final.replace);
  // A read-only file in the way is one a caller that replaces files may replace too.
  if (s && final.replace && (s == kErrorAccessDenied || s == kErrorFileExists)) {
    file_info_t info{};
    if (QueryFileInfo(final.path, false, &info).ok() && !info.is_link && !info.is_directory &&
        (info.attributes & kFileAttributeReparsePoint) == 0 && DeleteFileByPath(final.path).ok()) {
      s = RenameFileTo(path, final.path, false);
    }
  }
  if (s) (void)DeleteFileByPath(path);
  return s;
}

Status EnqueueFinish(FinishQueue* queue, const char16_t* path, FileHandle handle,
                     const FinalName* final) {
  HeapPtr<FinishWork> owned(static_cast<FinishWork*>(calloc(1, sizeof(FinishWork))));
  HeapPtr<char16_t> copy(owned != nullptr ? wtext_dup_heap(path) : nullptr);
  HeapPtr<char16_t> finalCopy;
  HeapPtr<char> entryCopy;
  if (copy == nullptr || !CopyFinalName(final, &finalCopy, &entryCopy)) {
    (void)CloseFileHandle(handle);
    if (final == nullptr) return Status::Ok();
    (void)DeleteFileByPath(path);
    return kErrorOutOfMemory;
  }
  // From here the queue owns the item; the worker that takes it releases it.
  FinishWork* work = owned.release();
  work->path = copy.release();
  work->handle = handle;
  work->finalPath = finalCopy.release();
  work->replace = final != nullptr && final->replace;
  work->entryPath = entryCopy.release();
  Append(queue, work);
  return Status::Ok();
}

Status EnqueueWrite(FinishQueue* queue, const char16_t* path, FileHandle handle, uint8_t* data,
                    uint32_t span, uint64_t size, uint64_t creationTime, uint64_t modificationTime,
                    const char* entryPath, const FinalName* final) {
  HeapPtr<FinishWork> owned(static_cast<FinishWork*>(calloc(1, sizeof(FinishWork))));
  HeapPtr<char16_t> copy(owned != nullptr ? wtext_dup_heap(path) : nullptr);
  const size_t entryLength = strlen(entryPath);
  HeapPtr<char> entryCopy(copy != nullptr ? static_cast<char*>(malloc(entryLength + 1)) : nullptr);
  HeapPtr<char16_t> finalCopy;
  if (entryCopy != nullptr) memcpy(entryCopy.get(), entryPath, entryLength + 1);
  if (entryCopy == nullptr || !CopyFinalName(final, &finalCopy, &entryCopy)) {
    ReleaseWriteBuffer(queue, span);
    (void)CloseFileHandle(handle);
    (void)DeleteFileByPath(path);
    return kErrorOutOfMemory;
  }
  FinishWork* work = owned.release();
  work->finalPath = finalCopy.release();
  work->replace = final != nullptr && final->replace;
  work->path = copy.release();
  work->handle = handle;
  work->data = data;
  work->size = size;
  work->span = span;
  work->creationTime = creationTime;
  work->modificationTime = modificationTime;
  work->entryPath = entryCopy.release();
  Append(queue, work);
  return Status::Ok();
}

void FinishWorker(void* arg) {
  auto* queue = static_cast<FinishQueue*>(arg);
  for (;;) {
    zrsync_lock(&queue->lock);
    FinishWork* work = TakeLocked(queue);
    if (work == nullptr) {
      const int32_t active = --queue->active;
      zrsync_unlock(&queue->lock);
      // The queue may be gone as soon as `done` is set: nothing of it is touched afterwards.
      if (active == 0) queue->done.set();
      return;
    }
    zrsync_unlock(&queue->lock);
    FinishItem(queue, work);
  }
}

void DrainFinishQueue(FinishQueue* queue) {
  FinishWorker(queue);
  zrsync_wait_pin(&queue->done, nullptr, kZrsyncInfinite);
}

Status ShortWrite(size_t written, size_t length) {
  try {
    return Status(kErrorDiskFull, "only " + std::to_string(written) + " of " +
                                      std::to_string(length) + " bytes could be written");
  } catch (const std::bad_alloc&) {
    return kErrorDiskFull;
  }
}

}  // namespace Extract
