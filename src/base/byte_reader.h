// Checked access to bytes that came from outside: a bounded view with little- and big-endian
// fields at offsets, sub-views, and a sticky failure. Every parser of files, images and
// executables reads its multi-byte fields through a ByteReader, and every writer of those formats
// stores them through a ByteWriter, so no code does pointer arithmetic on outside bytes itself.
//
// A read outside the view does not touch memory: it yields zero and marks the view failed. The
// failure stays until the view is discarded, so a parser can read a whole record and check once:
//
//   ByteReader r(buffer, length);
//   const uint32_t size = r.Le32(kFieldSize);
//   const uint64_t start = r.Le64(kFieldStart);
//   if (Status e = r.Status(kErrorBadFormat)) return e.Context("the part header");
//
// A sub-view that does not fit marks its parent failed and comes back empty and failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <string>

#include "base/error.h"
#include "base/status.h"

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // Success when every access so far was inside the view, otherwise the failure `error`.
  ::Status Status(uint32_t error) const {
    return failed_ ? ::Status(error, std::string()) : ::Status::Ok();
  }
  // Marks the view failed, for a check the caller makes on values it read.
  void Fail() { failed_ = true; }

  // True when [offset, offset + length) lies inside the view; never marks a failure.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  uint8_t U8(uint64_t offset) { return Fits(offset, 1) ? data_[offset] : 0; }
  uint16_t Le16(uint64_t offset) {
    if (!Fits(offset, 2)) return 0;
    const uint8_t* p = data_ + offset;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  uint32_t Le32(uint64_t offset) {
    if (!Fits(offset, 4)) return 0;
    const uint8_t* p = data_ + offset;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  uint64_t Le64(uint64_t offset) {
    if (!Fits(offset, 8)) return 0;
    const uint8_t* p = data_ + offset;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
  }
  uint16_t Be16(uint64_t offset) {
    if (!Fits(offset, 2)) return 0;
    const uint8_t* p = data_ + offset;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  uint32_t Be32(uint64_t offset) {
    if (!Fits(offset, 4)) return 0;
    const uint8_t* p = data_ + offset;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }

  // The bytes [offset, offset + length), or null (and failed) when they do not fit.
  const uint8_t* Bytes(uint64_t offset, uint64_t length) {
    return Fits(offset, length) ? data_ + offset : nullptr;
  }
  // Copies [offset, offset + length) to dst; zero-fills dst when they do not fit.
  void Copy(uint64_t offset, void* dst, size_t length) {
    if (Fits(offset, length)) {
      if (length) std::memcpy(dst, data_ + offset, length);
    } else if (length) {
      std::memset(dst, 0, length);
    }
  }
  // True when the bytes at offset equal `expected`; false (and failed) when they do not fit.
  bool Equals(uint64_t offset, const void* expected, size_t length) {
    return Fits(offset, length) && std::memcmp(data_ + offset, expected, length) == 0;
  }

  // The view [offset, offset + length) of this one.
  ByteReader Sub(uint64_t offset, uint64_t length) {
    if (!Fits(offset, length)) {
      ByteReader empty;
      empty.failed_ = true;
      return empty;
    }
    return ByteReader(data_ + offset, static_cast<size_t>(length));
  }
  // The view from offset to the end of this one.
  ByteReader From(uint64_t offset) { return Sub(offset, offset <= size_ ? size_ - offset : 1); }

 private:
  bool Fits(uint64_t offset, uint64_t length) {
    if (Has(offset, length)) return true;
    failed_ = true;
    return false;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool failed_ = false;
};

// The writing side: stores fields into a bounded buffer, with the same sticky failure.
class ByteWriter {
 public:
  ByteWriter(void* data, size_t size) : data_(static_cast<uint8_t*>(data)), size_(size) {}

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool ok() const { return !failed_; }
  ::Status Status(uint32_t error) const {
    return failed_ ? ::Status(error, std::string()) : ::Status::Ok();
  }

  void U8(uint64_t offset, uint8_t v) {
    if (Fits(offset, 1)) data_[offset] = v;
  }
  void Le16(uint64_t offset, uint16_t v) { PutLe(offset, v, 2); }
  void Le32(uint64_t offset, uint32_t v) { PutLe(offset, v, 4); }
  void Le64(uint64_t offset, uint64_t v) { PutLe(offset, v, 8); }
  void Be16(uint64_t offset, uint16_t v) { PutBe(offset, v, 2); }
  void Be32(uint64_t offset, uint32_t v) { PutBe(offset, v, 4); }
  void Bytes(uint64_t offset, const void* src, size_t length) {
    if (Fits(offset, length) && length) std::memcpy(data_ + offset, src, length);
  }
  void Fill(uint64_t offset, uint8_t value, size_t length) {
    if (Fits(offset, length) && length) std::memset(data_ + offset, value, length);
  }
  // A view of what has been written, for reading fields back.
  ByteReader Reader() const { return ByteReader(data_, size_); }

 private:
  bool Fits(uint64_t offset, uint64_t length) {
    if (offset <= size_ && length <= size_ - offset) return true;
    failed_ = true;
    return false;
  }
  void PutLe(uint64_t offset, uint64_t v, unsigned n) {
    if (!Fits(offset, n)) return;
    for (unsigned i = 0; i < n; ++i) data_[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void PutBe(uint64_t offset, uint64_t v, unsigned n) {
    if (!Fits(offset, n)) return;
    for (unsigned i = 0; i < n; ++i) {
      data_[offset + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    }
  }

  uint8_t* data_;
  size_t size_;
  bool failed_ = false;
};
