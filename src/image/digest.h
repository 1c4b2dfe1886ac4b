// The digest object: a small generic message digest behind a C-compatible table of operations.
// Only SHA-256 (FIPS 180-4) is ever made. The hash itself comes from the platform (OpenSSL's
// libcrypto on POSIX, BCrypt on Windows); the record and its operations are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

struct digest_t;

// An algorithm: sizes and the functions that work on its context. The context is made by the
// platform part for one digest object and lives as long as it.
struct digest_algorithm_t {
  uint32_t digest_size;
  uint32_t block_size;
  // Makes a context, null when out of memory or when the platform cannot provide the algorithm.
  void* (*create_context)();
  void (*destroy_context)(void* context);
  void (*init)(void* context);
  void (*update)(void* context, const void* data, size_t length);
  // Writes digest_size bytes.
  void (*final)(void* context, uint8_t* out);
};

// The operations, in table order.
struct digest_ops_t {
  // Frees the record and its context.
  void (*destroy)(digest_t* self);
  uint32_t (*digest_size)(const digest_t* self);
  uint32_t (*block_size)(const digest_t* self);
  // The algorithm's object identifier as dotted text ("2.16.840.1.101.3.4.2.1" for SHA-256).
  const char* (*identifier)(const digest_t* self);
  void (*init)(digest_t* self);
  void (*update)(digest_t* self, const void* data, size_t length);
  // Writes `length` bytes: below the digest size only the first `length` bytes of the digest; at
  // or above it the digest followed by zeros up to `length`.
  void (*final)(digest_t* self, void* out, size_t length);
};

// The record, zero-filled when made.
struct digest_t {
  const digest_ops_t* ops;
  const digest_algorithm_t* algorithm;
  const char* identifier;
  void* context;
};

// SHA-256 of the platform (digest.h's *_posix.cpp / *_win32.cpp pair).
extern const digest_algorithm_t kSha256Algorithm;

// A new SHA-256 digest object (memory from MediaAlloc), ready for init; null when out of memory or
// when the platform's SHA-256 is unavailable. Released with ops->destroy.
digest_t* CreateSha256Digest();
