// The korvo command line: subcommand dispatch, usage errors and the one-line error report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"

namespace cli {

// Exit codes of the tool.
enum : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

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

// Runs the tool with the full argument vector (argv[0] first).
int Main(const Args& argv);

// The one line of every failure: "korvo: FILE: WHAT (error N: the system's text for N)", where
// WHAT is the error detail the failing code recorded (base/error_detail.h, which this takes) or,
// when none was recorded, `what`: the operation in words. FILE names the file the failure
// concerns (and, after a colon, the path inside its tree); without one the line has no FILE.
std::string FailureLine(const std::string& file, const std::string& what, uint32_t error);

// Writes FailureLine to standard error and returns kExitFailure.
[[nodiscard]] int Fail(const std::string& file, const std::string& what, uint32_t error);

// Reports a usage error for the subcommand (or the tool) and returns kExitUsage.
[[nodiscard]] int UsageError(const std::string& message, const char* command = nullptr);

}  // namespace cli
