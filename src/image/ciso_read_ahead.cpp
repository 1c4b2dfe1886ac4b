// Read-ahead of the container reader: while reads run forward through the blocks, the next ones
// are checked and decoded on workers of the base pool, one block per worker, in a ring of block
// buffers that the reads take over in block order.
//
// The reading thread does every file read itself (the part handles and their positions are the
// reader's, and one reader is used by one thread), in block order, as each slot of the ring comes
// free; a worker touches only its slot and the reader's tables, which do not change once the
// reader is open. A slot is handed to a worker and back through its `done` semaphore, so the
// reading thread sees what the worker wrote once it has waited for it, the worker's failure
// whole among it.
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

void CisoReader::AheadWorker(void* arg) {
  auto* s = static_cast<AheadSlot*>(arg);
  const CisoReader* r = s->owner;
  const bool encoded = r->decompressor_ != nullptr && s->storedSize != r->blockSize_;
  s->result = r->CheckAndDecode(s->block, encoded ? s->stored.get() : s->data.get(), s->storedSize,
                                s->data.get(), s->decode, s->hasher.get(), s->decompressor.get(),
                                &s->pending);
  zrsync_sem_post(&s->done);
}

// One slot per worker, each with a block buffer, a buffer for stored bytes when blocks are
// compressed, and codecs of its own. Anything missing: no read-ahead at all.
bool CisoReader::MakeAheadRing() {
  uint64_t n = threads_ != 0 ? threads_ : ProcessorCount();
  if (n > (threads_ != 0 ? kCisoMaxThreads : kCisoMaxDefaultThreads)) {
    n = threads_ != 0 ? kCisoMaxThreads : kCisoMaxDefaultThreads;
  }
  if (n > blockCount_) n = blockCount_;
  if (n <= 1) return false;
  auto* slots = static_cast<AheadSlot*>(MediaAlloc(sizeof(AheadSlot) * static_cast<size_t>(n)));
  if (slots == nullptr) return false;
  for (uint64_t i = 0; i < n; ++i) new (&slots[i]) AheadSlot();
  ahead_ = slots;
  aheadSlots_ = static_cast<uint32_t>(n);
  aheadHead_ = 0;
  aheadCount_ = 0;

  ByteReader t(trailer_, sizeof(trailer_));
  for (uint32_t i = 0; i < aheadSlots_; ++i) {
    AheadSlot& s = ahead_[i];
    s.owner = this;
    s.data.reset(static_cast<uint8_t*>(MediaAlloc(blockSize_)));
    if (s.data == nullptr) break;
    if (decompressor_ != nullptr) {
      s.stored.reset(static_cast<uint8_t*>(MediaAlloc(blockSize_)));
      CisoDecompressor* d = nullptr;
      const Status made =
          CreateCisoDecompressor(t.U8(kCisoTrMethod), blockSize_, t.U8(kCisoTrLzmaProperties), &d);
      s.decompressor.reset(d);
      // Without it, no read-ahead: the blocks are loaded as they are read, failures and all.
      if (s.stored == nullptr || made) break;
    }
    if (hasher_ != nullptr) {
      CisoHasher* h = nullptr;
      const Status made = CreateCisoHasher(t.U8(kCisoTrHashType), &h);
      s.hasher.reset(h);
      if (made) break;
    }
    if (i + 1 == aheadSlots_) return true;
  }
  StopAhead();
  return false;
}

void CisoReader::StopAhead() {
  if (ahead_ == nullptr) return;
  for (uint32_t i = 0; i < aheadSlots_; ++i) CollectAhead(&ahead_[i]);
  for (uint32_t i = 0; i < aheadSlots_; ++i) ahead_[i].~AheadSlot();
  MediaFree(ahead_);
  ahead_ = nullptr;
  aheadSlots_ = 0;
  aheadCount_ = 0;
}

void CisoReader::CollectAhead(AheadSlot* s) {
  if (!s->busy) return;
  zrsync_sem_wait(&s->done, nullptr, kZrsyncInfinite);
  s->busy = false;
}

// Reads block k's stored bytes into the slot and gives it to a worker. A read error stays with
// the slot, for the read that needs the block.
void CisoReader::DispatchAhead(AheadSlot* s, uint64_t k, bool withDestination) {
  s->block = k;
  s->result = Status::Ok();
  s->pending = false;
  s->decode = withDestination || hasher_ == nullptr;
  // A block read before and still cached (the entries of a disc, read ahead of its data) is not
  // decoded again.
  s->cached = CachedBlock(k, s->decode) != nullptr;
  if (s->cached) return;
  uint64_t from = 0;
  StoredRange(k, &from, &s->storedSize);
  if (s->storedSize == 0) {
    std::memset(s->data.get(), 0, blockSize_);
    return;
  }
  const bool encoded = decompressor_ != nullptr && s->storedSize != blockSize_;
  s->result = ReadLogical(from, encoded ? s->stored.get() : s->data.get(), s->storedSize);
  if (s->result) {
    s->result.Context(BlockPlace(k));
    return;
  }
  if (s->decode || !encoded) ++blocksDecoded_;
  s->busy = true;
  if (zr_worker_run(AheadWorker, s)) return;
  // No thread to be had: the block is done here, as without read-ahead.
  AheadWorker(s);
  CollectAhead(s);
}

// Gives every free slot the next block after the window.
void CisoReader::FillAhead(bool withDestination) {
  while (aheadCount_ < aheadSlots_ && aheadFirst_ + aheadCount_ < blockCount_) {
    AheadSlot* s = &ahead_[(aheadHead_ + aheadCount_) % aheadSlots_];
    CollectAhead(s);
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
