// Read-ahead of the container reader: while reads run forward through the blocks, the next ones
// are read, checked and decoded on workers of the base pool, into a ring of block buffers (two
// per worker) that the reads take over in block order.
//
// The reading thread hands out blocks: it names a slot's block, opens the parts that hold it
// (the part handles are the reader's, opened on its thread) and puts the slot in the queue.
// Each worker, as soon as it is free, takes the next slot from the queue, reads the block's
// stored bytes with positional reads into its own buffer (several workers read one part handle
// at once; a block that spans parts is read from each), checks and decodes them into the slot,
// and posts the slot's `done`. So a slow block holds up only its worker: the others go on with
// the blocks queued after it. A slot is handed to a worker and back through the queue's lock and
// its `done` semaphore, so the reading thread sees what the worker wrote once it has waited for
// it, the worker's failure whole among it. The workers use only their slot, their helper and the
// reader's tables and part handles, which do not change while a slot is out (CloseFiles waits
// for every slot first).
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/process_info.h"
#include "base/sync.h"
#include "image/ciso_format.h"
#include "image/ciso_reader.h"

void CisoReader::SetReadAheadThreads(uint32_t threads) {
  if (threads == threads_) return;
  StopAhead();
  aheadFailed_ = false;
  threads_ = threads;
}

bool CisoReader::InAheadWindow(uint64_t k) const {
  return ahead_ != nullptr && k >= aheadFirst_ && k - aheadFirst_ < aheadCount_;
}

void CisoReader::AheadLoop(void* arg) {
  auto* helper = static_cast<AheadHelper*>(arg);
  CisoReader* r = helper->owner;
  for (;;) {
    zrsync_sem_wait(&r->aheadWork_, nullptr, kZrsyncInfinite);
    zrsync_lock(&r->aheadLock_);
    AheadSlot* s = nullptr;
    if (r->aheadQueueCount_ != 0) {
      s = r->aheadQueue_[r->aheadQueueHead_];
      r->aheadQueueHead_ = (r->aheadQueueHead_ + 1) % r->aheadSlots_;
      --r->aheadQueueCount_;
    }
    const bool stop = s == nullptr && r->aheadStopping_;
    zrsync_unlock(&r->aheadLock_);
    if (stop) break;
    if (s == nullptr) continue;
    r->RunAhead(s, helper->stored.get(), helper->hasher.get(), helper->decompressor.get());
    zrsync_sem_post(&s->done);
  }
  // The last touch of the reader: it may be gone once this is posted.
  zrsync_sem_post(&r->aheadExited_);
}

// On a worker: the block's stored bytes, read and checked and, when asked, decoded. A read error
// stays with the slot, for the read that needs the block.
void CisoReader::RunAhead(AheadSlot* s, uint8_t* storedBuffer, CisoHasher* hasher,
                          CisoDecompressor* decompressor) {
  const bool encoded = decompressor_ != nullptr && s->storedSize != blockSize_;
  uint8_t* stored = encoded ? storedBuffer : s->data.get();
  s->result = ReadOpenParts(s->from, stored, s->storedSize);
  if (s->result) {
    s->result.Context(BlockPlace(s->block));
    return;
  }
  if (s->decode || !encoded) blocksDecoded_.fetch_add(1, std::memory_order_relaxed);
  s->result = CheckAndDecode(s->block, stored, s->storedSize, s->data.get(), s->decode, hasher,
                             decompressor, &s->pending);
}

// kCisoAheadSlotsPerWorker slots per worker, each with a block buffer, and per worker a buffer
// for stored bytes when blocks are compressed and codecs of its own; the workers are started
// once and take the queued slots until the ring ends. Anything missing: no read-ahead at all.
bool CisoReader::MakeAheadRing() {
  uint64_t n = threads_ != 0 ? threads_ : ProcessorCount();
  if (n > (threads_ != 0 ? kCisoMaxThreads : kCisoMaxDefaultThreads)) {
    n = threads_ != 0 ? kCisoMaxThreads : kCisoMaxDefaultThreads;
  }
  if (n > blockCount_) n = blockCount_;
  if (n <= 1) return false;
  uint64_t slotCount = n * kCisoAheadSlotsPerWorker;
  if (slotCount > blockCount_) slotCount = blockCount_;
  auto* slots =
      static_cast<AheadSlot*>(MediaAlloc(sizeof(AheadSlot) * static_cast<size_t>(slotCount)));
  auto* helpers = static_cast<AheadHelper*>(MediaAlloc(sizeof(AheadHelper) * static_cast<size_t>(n)));
  auto* queue =
      static_cast<AheadSlot**>(MediaAlloc(sizeof(AheadSlot*) * static_cast<size_t>(slotCount)));
  if (slots == nullptr || helpers == nullptr || queue == nullptr) {
    MediaFree(slots);
    MediaFree(helpers);
    MediaFree(queue);
    return false;
  }
  for (uint64_t i = 0; i < slotCount; ++i) new (&slots[i]) AheadSlot();
  for (uint64_t i = 0; i < n; ++i) new (&helpers[i]) AheadHelper();
  ahead_ = slots;
  aheadSlots_ = static_cast<uint32_t>(slotCount);
  helpers_ = helpers;
  helperCount_ = static_cast<uint32_t>(n);
  helpersRunning_ = 0;
  aheadQueue_ = queue;
  aheadQueueHead_ = 0;
  aheadQueueCount_ = 0;
  aheadStopping_ = false;
  aheadHead_ = 0;
  aheadCount_ = 0;

  bool made = true;
  for (uint32_t i = 0; i < aheadSlots_ && made; ++i) {
    ahead_[i].data.reset(static_cast<uint8_t*>(MediaAlloc(blockSize_)));
    made = ahead_[i].data != nullptr;
  }
  ByteReader t(trailer_, sizeof(trailer_));
  for (uint32_t i = 0; i < helperCount_ && made; ++i) {
    AheadHelper& h = helpers_[i];
    h.owner = this;
    if (decompressor_ != nullptr) {
      h.stored.reset(static_cast<uint8_t*>(MediaAlloc(blockSize_)));
      CisoDecompressor* d = nullptr;
      const Status codec =
          CreateCisoDecompressor(t.U8(kCisoTrMethod), blockSize_, t.U8(kCisoTrLzmaProperties), &d);
      h.decompressor.reset(d);
      // Without it, no read-ahead: the blocks are loaded as they are read, failures and all.
      if (h.stored == nullptr || codec) made = false;
    }
    if (made && hasher_ != nullptr) {
      CisoHasher* hs = nullptr;
      const Status hashing = CreateCisoHasher(t.U8(kCisoTrHashType), &hs);
      h.hasher.reset(hs);
      if (hashing) made = false;
    }
  }
  for (uint32_t i = 0; i < helperCount_ && made; ++i) {
    if (!zr_worker_run(AheadLoop, &helpers_[i])) break;
    ++helpersRunning_;
  }
  // One worker at least; a pool that gives fewer threads than asked works with those.
  if (made && helpersRunning_ != 0) return true;
  StopAhead();
  return false;
}

void CisoReader::StopAhead() {
  if (ahead_ == nullptr) return;
  CollectAllAhead(false);
  zrsync_lock(&aheadLock_);
  aheadStopping_ = true;
  zrsync_unlock(&aheadLock_);
  for (uint32_t i = 0; i < helpersRunning_; ++i) zrsync_sem_post(&aheadWork_);
  for (uint32_t i = 0; i < helpersRunning_; ++i) {
    zrsync_sem_wait(&aheadExited_, nullptr, kZrsyncInfinite);
  }
  helpersRunning_ = 0;
  for (uint32_t i = 0; i < aheadSlots_; ++i) ahead_[i].~AheadSlot();
  for (uint32_t i = 0; i < helperCount_; ++i) helpers_[i].~AheadHelper();
  MediaFree(ahead_);
  MediaFree(helpers_);
  MediaFree(aheadQueue_);
  ahead_ = nullptr;
  helpers_ = nullptr;
  aheadQueue_ = nullptr;
  aheadSlots_ = 0;
  helperCount_ = 0;
  aheadCount_ = 0;
  aheadQueueCount_ = 0;
  aheadStopping_ = false;
}

void CisoReader::CollectAhead(AheadSlot* s, bool wanted) {
  if (!s->busy) return;
  // Still queued, no worker has it yet (they are all busy with the blocks before it): the
  // reading thread takes it back and, when its block is wanted, does it itself rather than wait.
  // Only the oldest queued slot is taken back so (the queue is a ring in the order of queueing);
  // the unit it leaves in aheadWork_ wakes a worker that finds nothing and waits again.
  zrsync_lock(&aheadLock_);
  const bool queued = aheadQueueCount_ != 0 && aheadQueue_[aheadQueueHead_] == s;
  if (queued) {
    aheadQueueHead_ = (aheadQueueHead_ + 1) % aheadSlots_;
    --aheadQueueCount_;
  }
  zrsync_unlock(&aheadLock_);
  if (queued) {
    if (wanted) RunAhead(s, scratch_.get(), hasher_.get(), decompressor_.get());
    s->busy = false;
    return;
  }
  zrsync_sem_wait(&s->done, nullptr, kZrsyncInfinite);
  s->busy = false;
}

void CisoReader::CollectAllAhead(bool wanted) {
  for (uint32_t i = 0; i < aheadSlots_; ++i) CollectAhead(&ahead_[i], wanted);
}

// Names block k for the slot and queues it for the workers.
void CisoReader::DispatchAhead(AheadSlot* s, uint64_t k, bool withDestination) {
  s->block = k;
  s->result = Status::Ok();
  s->pending = false;
  s->decode = withDestination || hasher_ == nullptr;
  // A block read before and still cached (the entries of a disc, read ahead of its data) is not
  // decoded again.
  s->cached = CachedBlock(k, s->decode) != nullptr;
  if (s->cached) return;
  StoredRange(k, &s->from, &s->storedSize);
  if (s->storedSize == 0) {
    std::memset(s->data.get(), 0, blockSize_);
    return;
  }
  OpenPartsFor(s->from, s->storedSize);
  s->busy = true;
  zrsync_lock(&aheadLock_);
  aheadQueue_[(aheadQueueHead_ + aheadQueueCount_) % aheadSlots_] = s;
  ++aheadQueueCount_;
  zrsync_unlock(&aheadLock_);
  zrsync_sem_post(&aheadWork_);
}

// Gives every free slot the next block after the window.
void CisoReader::FillAhead(bool withDestination) {
  while (aheadCount_ < aheadSlots_ && aheadFirst_ + aheadCount_ < blockCount_) {
    AheadSlot* s = &ahead_[(aheadHead_ + aheadCount_) % aheadSlots_];
    CollectAhead(s, false);  // a block no read waits for any more
    DispatchAhead(s, aheadFirst_ + aheadCount_, withDestination);
    ++aheadCount_;
  }
}

// Blocks from `first` on go to the workers; the window moves there, and blocks of the old
// window that are not in the new one go to the cache.
void CisoReader::StartAhead(uint64_t first, bool withDestination) {
  if (threads_ == 1) {
    StopAhead();
    return;
  }
  if (aheadFailed_ || first >= blockCount_) return;
  if (InAheadWindow(first)) {
    const uint64_t skip = first - aheadFirst_;
    aheadHead_ = static_cast<uint32_t>((aheadHead_ + skip) % aheadSlots_);
    aheadCount_ -= static_cast<uint32_t>(skip);
    aheadFirst_ = first;
  } else {
    for (uint32_t j = 0; j < aheadCount_; ++j)
      KeepAheadBlock(&ahead_[(aheadHead_ + j) % aheadSlots_]);
    if (ahead_ == nullptr && !MakeAheadRing()) {
      aheadFailed_ = true;
      return;
    }
    aheadCount_ = 0;
    aheadFirst_ = first;
  }
  FillAhead(withDestination);
}

void CisoReader::KeepAheadBlock(AheadSlot* s) {
  CollectAhead(s);
  if (s->cached || !s->result.ok() || s->storedSize == 0) return;
  if (CachedBlock(s->block, false) != nullptr) return;
  CacheEntry* e = GrowCache();
  if (e == nullptr) {
    // The least recently used entry makes way.
    CacheEntry** link = &cacheHead_;
    while ((*link)->next != nullptr) link = &(*link)->next;
    e = *link;
    *link = nullptr;
  }
  e->start = s->block * blockSize_;
  e->end = e->start + blockSize_;
  e->data.swap(s->data);
  e->pending = s->pending;
  e->result = Status::Ok();
  e->next = cacheHead_;
  cacheHead_ = e;
  s->cached = true;  // its buffer went to the cache
}

// Takes block k out of the window into the cache entry; the blocks before it go to the cache.
Status CisoReader::TakeAhead(CacheEntry* e, uint64_t k, bool withDestination) {
  const uint64_t skip = k - aheadFirst_;
  for (uint64_t j = 0; j < skip; ++j) {
    KeepAheadBlock(&ahead_[static_cast<uint32_t>((aheadHead_ + j) % aheadSlots_)]);
  }
  AheadSlot* s = &ahead_[(aheadHead_ + skip) % aheadSlots_];
  aheadHead_ = static_cast<uint32_t>((aheadHead_ + skip + 1) % aheadSlots_);
  aheadCount_ -= static_cast<uint32_t>(skip + 1);
  aheadFirst_ = k + 1;
  lastLoaded_ = k;
  CollectAhead(s);

  Status rc;
  const bool decode = withDestination || hasher_ == nullptr;
  const bool encoded =
      decompressor_ != nullptr && s->storedSize != 0 && s->storedSize != blockSize_;
  if (s->cached || (encoded && s->decode != decode && !(s->decode && s->result.ok()))) {
    // Made for reads of the other kind (only checked, or decoding failed where a check alone
    // passes): loaded again the way this read loads it.
    rc = LoadBlock(e, k, withDestination);
  } else {
    ++blocksReadAhead_;
    e->start = k * blockSize_;
    e->end = e->start + blockSize_;
    e->data.swap(s->data);
    e->pending = s->pending;
    rc = std::move(s->result);
  }
  FillAhead(withDestination);
  return rc;
}
