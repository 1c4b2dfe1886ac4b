// The option table every subcommand declares, and the one parser that reads a command's arguments
// against it: `--name value`, `--name=value`, `-x value`, flags (several in one: `-lR`), options
// given more than once, `--` to end the options, and `-h`/`--help` for the command's own help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// One option a command takes.
struct Option {
  const char* name;     // the long form without its dashes ("output" for --output)
  char letter;          // the one-letter form ('o' for -o), or 0
  const char* value;    // what the help calls the value ("DIR"); null for a flag
  const char* help;     // one line for the command's --help
  bool repeated;        // may be given more than once, every value kept in order
  const char* missing;  // what a usage error calls a missing value ("a folder"); null: "a value"
};

// A command's option table.
struct OptionTable {
  const Option* options;
  size_t count;
};

// A command's arguments after parsing: the options given, in order, and the operands.
class Arguments {
 public:
  Arguments() = default;
  explicit Arguments(OptionTable table) : table_(table) {}

  // True when the flag or option `name` was given. `name` must be in the table.
  bool Has(const char* name) const;
  // The value given last for `name` into *value; false (and *value untouched) when not given.
  bool Get(const char* name, std::string* value) const;
  // Every value given for `name`, in the order given.
  std::vector<std::string> Values(const char* name) const;
  // The arguments that are not options, in order.
  const std::vector<std::string>& operands() const { return operands_; }

  // Filled by ParseArguments: an option of the table as given (a flag's value is empty).
  void Add(const Option* option, std::string value) {
    given_.emplace_back(option, std::move(value));
  }
  // Filled by ParseArguments.
  void AddOperand(std::string operand) { operands_.push_back(std::move(operand)); }

 private:
  const Option* Declared(const char* name) const;

  OptionTable table_{nullptr, 0};
  std::vector<std::pair<const Option*, std::string>> given_;
  std::vector<std::string> operands_;
};

// What parsing found: arguments to run the command with, a request for its help, or a usage
// error.
enum class ParseOutcome { kRun, kHelp, kUsageError };

// Parses a command's arguments (those after its name) against its table into *out; on a usage
// error *error holds the message ("unknown option '--x'").
[[nodiscard]] ParseOutcome ParseArguments(OptionTable table, const std::vector<std::string>& args,
                                          Arguments* out, std::string* error);

// --threads N of the commands that read a container (extract, verify, cat): the workers that
// check and decode blocks ahead of the reads; 1 loads every block on the reading thread.
extern const Option kThreadsOption;

// The value of --threads into *threads, 0 when it was not given (the reader's default: one per
// processor); false with *error set when the value is not a whole number from 1 to 64.
[[nodiscard]] bool ReadThreadsOption(const Arguments& args, uint32_t* threads, std::string* error);

// The options part of a command's --help: one line an option, -h/--help last.
std::string OptionHelp(OptionTable table);

// What a size option accepts, for its usage errors.
extern const char kSizeForms[];

// A size into *value: a number of bytes (decimal, or hexadecimal after 0x), optionally with a
// fraction and a unit K, M, G or T, each also spelt KB/KiB, MB/MiB, ... in any case. Every unit
// is a power of two (M = MB = MiB = 2^20), since block and part sizes are; a fraction is rounded
// down to whole bytes. False for anything else, and for sizes of 2^64 bytes or more.
[[nodiscard]] bool ParseSize(const std::string& text, uint64_t* value);

}  // namespace cli
