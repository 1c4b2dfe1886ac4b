// Command lines from outside: the input is cut at NUL bytes into arguments and parsed against an
// option table like the commands' (flags, letters, values, repeated options, `--`), and every
// value goes through the size and thread-count readers. Besides the sanitizers, checks what the
// callers rely on: a usage error always says what was wrong, and a size that parses stays below
// 2^64 and parses again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

constexpr size_t kMaxInputBytes = 4096;

void Check(bool ok) {
  if (!ok) std::abort();
}

const cli::Option kOptions[] = {
    {"output", 'o', "DIR", "", false, "a folder"},   {"long", 'l', nullptr, "", false, nullptr},
    {"recursive", 'R', nullptr, "", false, nullptr}, {"block-size", 0, "SIZE", "", false, nullptr},
    {"option", 0, "NAME=TEXT", "", true, nullptr},   cli::kThreadsOption,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) return 0;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  const cli::OptionTable table = {kOptions, std::size(kOptions)};
  cli::Arguments parsed(table);
  std::string error;
  const cli::ParseOutcome outcome = cli::ParseArguments(table, args, &parsed, &error);
  if (outcome == cli::ParseOutcome::kUsageError) {
    Check(!error.empty());
    return 0;
  }
  if (outcome != cli::ParseOutcome::kRun) return 0;
  uint32_t threads = 0;
  if (cli::ReadThreadsOption(parsed, &threads, &error)) {
    Check(threads <= 64);
  } else {
    Check(!error.empty());
  }
  std::vector<std::string> texts = parsed.operands();
  for (const char* name : {"block-size", "output", "option"}) {
    for (const std::string& v : parsed.Values(name)) texts.push_back(v);
  }
  for (const std::string& text : texts) {
    uint64_t value = 0;
    if (!cli::ParseSize(text, &value)) continue;
    uint64_t again = 1;
    Check(cli::ParseSize(std::to_string(value), &again) && again == value);
  }
  return 0;
}
