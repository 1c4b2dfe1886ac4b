// Opening containers written by the byte-by-byte fixtures, for the container reader's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/status.h"
#include "image/ciso_reader.h"
#include "image/iso_reader.h"
#include "support/ciso_fixture.h"
#include "support/test_env.h"

namespace cisotest {

using cisofix::Bytes;
using ReaderPtr = std::unique_ptr<IsoReader>;

struct Opened {
  uint32_t probe = 0xFFFFFFFFu;  // the container probe's own result
  uint32_t open = 0xFFFFFFFFu;   // Open's result (when the probe accepted)
  ReaderPtr reader;
  std::string detail;  // the words of the failing step ("" after success)
  CisoReader* ciso() const { return static_cast<CisoReader*>(reader.get()); }
};

// Probes `path` with the container reader alone (so its own error is seen), the way the registry
// does (its first 65536 bytes and an open handle), then opens it.
inline Opened ProbeAndOpen(const std::string& path) {
  Opened o;
  const std::u16string p = cisofix::U16(path);
  FileHandle file = kInvalidFile;
  const Status rc = OpenFileByPath(p.c_str(), kOpenProbe, &file);
  if (rc) {
    o.probe = rc.code();
    o.detail = rc.words();
    return o;
  }
  Bytes head(kCisoReaderHeaderBytes);
  size_t got = 0;
  ReadFileBytes(file, head.data(), head.size(), &got).Ignore();  // a short file is a short header
  IsoReader* reader = nullptr;
  const Status probed = CisoReaderProbe(&reader, p.c_str(), file, head.data(), got);
  CloseFileHandle(file).Ignore();
  o.probe = probed.code();
  if (probed) {
    EXPECT_EQ(reader, nullptr);
    o.detail = probed.words();
    return o;
  }
  o.reader.reset(reader);
  const Status opened = o.reader->Open(nullptr);
  o.open = opened.code();
  o.detail = opened.words();
  return o;
}

// The image as the reader must show it: the image with the patches applied in order.
inline Bytes Expected(const cisofix::Container& c) {
  Bytes b = c.image;
  for (const auto& p : c.patches) {
    for (size_t i = 0; i < p.data.size(); ++i) {
      if (p.offset + i < b.size()) b[p.offset + i] = p.data[i];
    }
  }
  return b;
}

// Reads [offset, offset + length) and compares with `expected` (zeros past its end).
inline ::testing::AssertionResult ReadsAs(IsoReader* r, uint64_t offset, uint32_t length,
                                          const Bytes& expected) {
  Bytes buf(length, 0xEE);
  const Status rc = r->Read(offset, buf.data(), length);
  if (rc) return ::testing::AssertionFailure() << "read " << rc << " at " << offset;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t want = offset + i < expected.size() ? expected[offset + i] : 0;
    if (buf[i] != want) {
      return ::testing::AssertionFailure()
             << "byte " << offset + i << " is " << int(buf[i]) << ", expected " << int(want);
    }
  }
  return ::testing::AssertionSuccess();
}

// Writes the parts of a container as `name`, `name`.001, `name`.002, ...
inline void WriteParts(const std::string& dir, const std::string& name,
                       const std::vector<Bytes>& parts, const Bytes* firstHosted = nullptr) {
  for (size_t i = 0; i < parts.size(); ++i) {
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), ".%03u", static_cast<unsigned>(i));
    const std::string path = testenv::Native(dir + "/" + name + (i == 0 ? "" : suffix));
    cisofix::WriteFile(path, i == 0 && firstHosted != nullptr ? *firstHosted : parts[i]);
  }
}

// True when `failure` has the number `code` and words that match `pattern` somewhere.
inline ::testing::AssertionResult FailsSaying(const Status& failure, uint32_t code,
                                              const std::string& pattern) {
  if (failure != code) return ::testing::AssertionFailure() << failure << ", not error " << code;
  if (std::regex_search(failure.words(), std::regex(pattern))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the words \"" << failure.words() << "\" do not say " << pattern;
}

}  // namespace cisotest
