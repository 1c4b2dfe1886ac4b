// Small input files the tool reads whole: patch and extension payloads, user-text scripts.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace cli {

// The file's bytes into *data: 14 when it is longer than `limit`, 38 when it ends before the
// length it had when opened, otherwise the file layer's error.
Status ReadWholeFile(const std::string& path, uint64_t limit, std::string* data);

// The file's first `length` bytes (fewer when it is shorter) into *data.
Status ReadFilePrefix(const std::string& path, uint64_t length, std::string* data);

}  // namespace cli
