// The korvo command line: subcommand dispatch, usage errors and the one-line error report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/options.h"

namespace cli {

// Exit codes of the tool.
enum : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitInterrupted = 130 };

using Args = std::vector<std::string>;

// A subcommand: its name, its synopsis and one-line summary for --help, the options it takes,
// and its entry, which gets the arguments after the subcommand's name, parsed against `options`.
struct Command {
  const char* name;
  const char* usage;
  const char* summary;
  OptionTable options;
  int (*run)(const Arguments& args);
  // More for the command's own --help (what --json prints, say), or null.
  const char* details = nullptr;
};

// The subcommands, in the order --help lists them.
std::vector<const Command*> Commands();

// Runs the tool with the full argument vector (argv[0] first). A write to standard output or
// standard error that failed makes the exit code 1 (when it was 0), with a line naming standard
// output and the cause when standard output failed.
int Main(const Args& argv);

// The process's last step after Main's `code`: closes standard output, whose failure is told the
// same way and makes the code 1 (when it was 0).
int EndProcess(int code);

// The one line of every failure: "korvo: FILE: WHAT (error N: the system's text for N)", where
// WHAT is the failure's words (what went wrong where it arose, behind the context added on its
// way up) or, when it has none, `what`: the operation in words. FILE names the file the failure
// concerns (and, after a colon, the path inside its tree); without one the line has no FILE.
std::string FailureLine(const std::string& file, const std::string& what, const Status& failure);

// The line of a failure the tool finds itself, or one whose words the tool has put together:
// the failure's words are the whole WHAT.
std::string FailureLine(const std::string& file, const Status& failure);

// Writes FailureLine to standard error and returns kExitFailure.
[[nodiscard]] int Fail(const std::string& file, const std::string& what, const Status& failure);
[[nodiscard]] int Fail(const std::string& file, const Status& failure);

// Reports a usage error for the subcommand (or the tool) and returns kExitUsage.
[[nodiscard]] int UsageError(const std::string& message, const char* command = nullptr);

}  // namespace cli
