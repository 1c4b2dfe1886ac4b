// Reading the .xz-compressed fixture images of tests/fixtures inside the test process.
//
// The Windows test binaries run under wine, where a test cannot pipe the output of the host's xz
// into a file, so the fixtures are decoded here with the LZMA SDK's LZMA decoder: the .xz
// container (stream header, blocks with a single LZMA2 filter, index) and the LZMA2 chunks around
// it. That is what `xz` writes by default; anything else (other filters, other checks than none,
// CRC-32, CRC-64 or SHA-256) is refused. Checks are not verified: the files are trusted fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xzfile {

// Decodes the .xz data. False (with *out unspecified) when the data is not of the form above or
// is damaged.
bool DecodeXz(const std::vector<uint8_t>& xz, std::vector<uint8_t>* out);

// Reads and decodes the .xz file at the native path `path`.
bool ReadXzFile(const std::string& path, std::vector<uint8_t>* out);

}  // namespace xzfile
