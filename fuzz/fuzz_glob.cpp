// Patterns from the command line against tree paths: the input is a pattern, a NUL, then a path.
// Besides the sanitizers, checks what the callers rely on: a pattern without wildcards matches
// its own path, and "**" matches every path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/glob.h"

namespace {

constexpr size_t kMaxInputBytes = 8192;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string pattern = input.substr(0, nul);
  const std::string path = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  for (bool anywhere : {false, true}) {
    const cli::PathPattern p(pattern, anywhere);
    (void)p.Matches(path);
    if (!p.HasWildcards() && !anywhere) Check(p.Matches(pattern));
  }
  Check(cli::PathPattern("**").Matches(path));
  return 0;
}
