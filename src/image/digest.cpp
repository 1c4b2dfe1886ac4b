/*
 * Runs a digest by passing each call through the record's algorithm table to a context the
 * platform code made, so the logic here is the same on every system. CreateSha256Digest fills the
 * record and gives it to the caller, who calls init before the updates, final to get the result,
 * and destroy last.
 */
#include "image/digest.h"

#include <cstring>

#include "image/media_heap.h"

namespace {

void DigestDestroy(digest_t* self) {
  if (self->context != nullptr) self->algorithm->destroy_context(self->context);
  MediaFree(self);
}

uint32_t DigestSize(const digest_t* self) {
  return self->algorithm->digest_size;
}

uint32_t DigestBlockSize(const digest_t* self) {
  return self->algorithm->block_size;
}

const char* DigestIdentifier(const digest_t* self) {
  return self->identifier;
}

void DigestInit(digest_t* self) {
  self->algorithm->init(self->context);
}

void DigestUpdate(digest_t* self, const void* data, size_t length) {
  self->algorithm->update(self->context, data, length);
}

void DigestFinal(digest_t* self, void* out, size_t length) {
  const uint32_t size = self->algorithm->digest_size;
  // The algorithm writes all its digest_size bytes, which would overrun a shorter `out`. With
  // length 20, 32 bytes land in `full` and 20 are copied.
  if (length < size) {
    // Room for any digest this object can be made for.
    uint8_t full[64];
    self->algorithm->final(self->context, full);
    std::memcpy(out, full, length);
    return;
  }
  auto* bytes = static_cast<uint8_t*>(out);
  self->algorithm->final(self->context, bytes);
  // With length 40, bytes 32 to 39 become zero; at exactly 32 nothing is cleared.
  std::memset(bytes + size, 0, length - size);
}

const digest_ops_t kDigestOps = {&DigestDestroy, &DigestSize,   &DigestBlockSize, &DigestIdentifier,
                                 &DigestInit,    &DigestUpdate, &DigestFinal};

}  // namespace

digest_t* CreateSha256Digest() {
  HeapPtr<digest_t> d(static_cast<digest_t*>(MediaAlloc(sizeof(digest_t))));
  if (d == nullptr) return nullptr;
  d->ops = &kDigestOps;
  d->algorithm = &kSha256Algorithm;
  d->identifier = "2.16.840.1.101.3.4.2.1";
  d->context = kSha256Algorithm.create_context();
  if (d->context == nullptr) return nullptr;
  return d.release();
}
