// Runs the korvo tool in-process through its dispatcher, capturing both output streams.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace korvotest
