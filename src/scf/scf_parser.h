// SCF, the small command language of user-text scripts.
//
// A script is a sequence of commands, each a list of words. The first word names a key (a command
// object registered with the parser) or a variable whose value runs as a procedure. Words are
// built from literal characters, brace-quoted text ("{...}", taken verbatim), variable values
// ("$name"), positional references ("$1" inside a procedure) and the captured output of embedded
// scripts ("${...}"). Values are UTF-16 texts; commands that compute something print their result,
// and a script captures printed output with "${...}" to use it as a word.
//
// Counted texts come with a length in UTF-16 units; a NUL inside the count ends the text, and
// `kUntilNul` (base/text_codec.h) means "up to the NUL". A null text reads as empty.
#pragma once

#include <cstddef>
#include <cstdint>

class scf_parser_i;

// A command. Keys are owned by whoever registered them; a parser only keeps a pointer, so a key
// must outlive every parser it is registered with. The key reads its words through the parser and
// writes its result through it.
class scf_key_i {
 public:
  virtual void run(scf_parser_i* parser) = 0;

 protected:
  ~scf_key_i() = default;
};

// The host's side of a script run: normal output and error messages, each a NUL-terminated text
// sent as it is produced (no line ends are added).
class scf_parser_output_i {
 public:
  virtual void output(const char16_t* text) = 0;
  virtual void error(const char16_t* text) = 0;

 protected:
  ~scf_parser_output_i() = default;
};

// `check_args` without an upper bound.
constexpr size_t kScfNoMaximum = SIZE_MAX;

// A parser for one task (one script run): it holds the variables and the registered keys, runs
// scripts and sends their output to its host. Used by one thread at a time. Words are numbered
// from 0, word 0 being the command word of the command that is running.
class scf_parser_i {
 public:
  // Destroys the parser with all its variables and lists.
  virtual void release() = 0;
  // Normal output: appended to the innermost "${...}" capture that is running, or sent to the
  // host's `output` when none is (dropped without a host).
  virtual void out(const char16_t* text) = 0;
  virtual void out_n(const char16_t* text, size_t length) = 0;
  // Formats with the wide formatting engine (base/format.h) and sends the result with `out`.
  virtual void out_format(const char16_t* format, ...) = 0;
  // Error message: always sent to the host's `error`, never captured.
  virtual void err(const char16_t* text) = 0;
  virtual void err_format(const char16_t* format, ...) = 0;
  // Registers a key under a name (not copied: it must outlive the parser). The newest key of a
  // name wins; a key registered while a command runs vanishes when that command ends.
  virtual void add_key(const char16_t* name, scf_key_i* key) = 0;
  // Compares the word count of the running command (word 0 included) with the bounds. Outside
  // them the too-few or too-many message is reported, the scope is ended with code -1 and the
  // result is 0; otherwise 1.
  [[nodiscard]] virtual int check_args(size_t minimum, size_t maximum) = 0;
  virtual size_t arg_count() = 0;
  // Word `index` as a NUL-terminated text; null past the last word (or when memory runs out).
  virtual const char16_t* arg(size_t index) = 0;
  // Word `index` as counted characters (no terminator guaranteed); null past the last word.
  virtual const char16_t* arg_data(size_t index) = 0;
  // Length of word `index`; 0 past the last word.
  virtual size_t arg_len(size_t index) = 0;
  // The value of a variable, newest first across the running scopes, names compared with ASCII
  // letters folded; "0" to "9" and "10" to "999" are positional references to the words of the
  // command that called the running procedure. Null when there is no such variable. The text stays
  // valid until the variable is set again or its scope ends.
  virtual const char16_t* get_var(const char16_t* name) = 0;
  // Sets a variable in the running scope (replacing one of the same name defined in this scope,
  // shadowing one of an enclosing scope). A null value is stored as a value that reads as empty.
  virtual void set_var(const char16_t* name, const char16_t* value) = 0;
  virtual void set_var_n(const char16_t* name, size_t name_length, const char16_t* value,
                         size_t value_length) = 0;
  // Raises the exit flag: the rest of the running scope is skipped and `code` reaches the caller
  // of the scope.
  virtual void set_exit(int32_t code) = 0;
  // The exit flag; the code is stored through `code` when that is not null.
  virtual bool get_exit(int32_t* code) = 0;
  // Runs a script in the running scope.
  virtual void parse(const char16_t* text, size_t length) = 0;
  // Runs a script in a new scope whose variables vanish with it; returns the scope's exit code
  // and clears the exit state.
  virtual int32_t parse_scope(const char16_t* text, size_t length) = 0;

 protected:
  ~scf_parser_i() = default;
};

// Bounds on the work of one parser, for runs of scripts nobody vouches for (fuzzing). 0 means no
// bound. A run that reaches a bound is ended with an error message and exit code -1.
struct ScfLimits {
  uint64_t max_commands;  // commands dispatched
  uint64_t max_chars;     // characters gathered into words, captures and variable values
};

// A parser with the given host (may be null) and the built-in keys registered (scf_keys.h).
// Null when memory runs out. Scripts nest at most `kScfMaxNesting` runs deep (embedded scripts,
// bodies and procedure calls); deeper nesting is an error, so that a runaway recursion ends the
// script instead of the process.
[[nodiscard]] scf_parser_i* ScfParserCreate(scf_parser_output_i* output);
[[nodiscard]] scf_parser_i* ScfParserCreateLimited(scf_parser_output_i* output,
                                                   const ScfLimits& limits);

constexpr uint32_t kScfMaxNesting = 200;
