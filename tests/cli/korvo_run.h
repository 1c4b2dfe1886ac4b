// Runs the korvo tool in-process through its dispatcher, capturing both output streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/cli.h"

namespace korvotest {

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

// `korvo ARGS...`: the exit code and what it wrote to standard output and standard error.
inline ToolRun Korvo(std::vector<std::string> args) {
  args.insert(args.begin(), "korvo");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = cli::Main(args);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return ToolRun{code, out, err};
}

// How every failure line of the tool ends: " (error N: the system's text for N)" and the line
// break.
inline std::string ErrorTail(uint32_t error) {
  return " (" + ErrorNumberText(error) + ")\n";
}

// A whole failure line: "korvo: FILE: WHAT (error N: ...)".
inline std::string FailureLine(const std::string& file, const std::string& what, uint32_t error) {
  return "korvo: " + file + ": " + what + ErrorTail(error);
}

}  // namespace korvotest
