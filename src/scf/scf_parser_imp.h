// The one implementation of `scf_parser_i`. Only the built-in keys (scf_keys.cpp) and the tests
// look inside: "if" sets `next_command`, "while" runs its condition with a capture of its own and
// "get" uses the counted variable lookup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scf/scf_parser.h"

// One word of a command. It first refers to its source characters through `view` (the script
// text) without copying; as soon as something is appended, the characters move into the owned
// `buffer`. An owned buffer always has room for, and holds, a terminator after `length` units.
struct ScfWord {
  uint32_t length;
  uint32_t capacity;
  char16_t* buffer;
  const char16_t* view;
};

// One active scope, or (with a capture) one embedded script's place to collect output.
struct ScfFrame {
  ScfFrame* parent;   // the frame current when this one was entered; null for the root frame
  uint32_t var_base;  // number of variables that existed when the frame was entered
  uint32_t arg_base;  // words of the command being built or run: args[arg_base .. arg_top)
  uint32_t arg_top;
  uint32_t arg_capacity;
  ScfWord* args;
  ScfWord* capture;  // receives `out` text while an embedded script runs, or null
};

struct ScfVar {
  char16_t* name;   // heap copy
  char16_t* value;  // heap copy, or null (reads as empty)
};

struct ScfKeyEntry {
  const char16_t* name;
  scf_key_i* key;
};

class ScfParserImp final : public scf_parser_i {
 public:
  explicit ScfParserImp(scf_parser_output_i* host, const ScfLimits& limits);
  ScfParserImp(const ScfParserImp&) = delete;
  ScfParserImp& operator=(const ScfParserImp&) = delete;

  void release() override;
  void out(const char16_t* text) override;
  void out_n(const char16_t* text, size_t length) override;
  void out_format(const char16_t* format, ...) override;
  void err(const char16_t* text) override;
  void err_format(const char16_t* format, ...) override;
  void add_key(const char16_t* name, scf_key_i* key) override;
  int check_args(size_t minimum, size_t maximum) override;
  size_t arg_count() override;
  const char16_t* arg(size_t index) override;
  const char16_t* arg_data(size_t index) override;
  size_t arg_len(size_t index) override;
  const char16_t* get_var(const char16_t* name) override;
  void set_var(const char16_t* name, const char16_t* value) override;
  void set_var_n(const char16_t* name, size_t name_length, const char16_t* value,
                 size_t value_length) override;
  void set_exit(int32_t code) override;
  bool get_exit(int32_t* code) override;
  void parse(const char16_t* text, size_t length) override;
  int32_t parse_scope(const char16_t* text, size_t length) override;

  // Counted lookup: true when the variable (or positional reference) exists; its characters and
  // length are stored (a null value reads as empty).
  bool get_var_n(const char16_t* name, size_t length, const char16_t** value, size_t* value_length);

  // Runs a script in the current frame with `capture` receiving its output (for "while" and for
  // "${...}").
  void parse_captured(const char16_t* text, size_t length, ScfWord* capture);

  // Words and frames.
  ScfWord* word(size_t index);
  // Appends a copy of the characters (a viewed word moves into an owned buffer first). False when
  // memory or the character limit runs out; the piece is then dropped.
  bool append(ScfWord* w, const char16_t* text, size_t length);
  // Makes an empty word view script text in place; otherwise appends a copy.
  bool append_view(ScfWord* w, const char16_t* text, size_t length);
  bool terminate(ScfWord* w);
  static void free_word(ScfWord* w);

  scf_parser_output_i* output;
  uint32_t var_count;
  uint32_t var_capacity;
  ScfVar* vars;
  uint32_t key_count;
  uint32_t key_capacity;
  ScfKeyEntry* keys;
  ScfFrame root_frame;
  ScfFrame* frame;
  uint8_t exit_flag;
  int32_t exit_code;
  int32_t next_command;

  // Protection against runaway scripts.
  ScfLimits limits;
  uint64_t commands_run;
  uint64_t chars_gathered;
  uint32_t nesting;
  bool limit_hit;

 private:
  ~ScfParserImp();

  // Parsing.
  void run_text(const char16_t* text, size_t length);
  void dispatch();
  // Builds one word at *pos. Returns false on an error (the exit flag is raised then).
  bool build_word(const char16_t* text, size_t length, size_t* pos, ScfWord* w, bool* command_end);
  // The '$' at *pos and what follows it, added to the word. False on an error.
  bool build_dollar(const char16_t* text, size_t length, size_t* pos, ScfWord* w);
  // Adds the text of the brace group whose '{' is at `open`, less `skip` leading units, to the
  // word and moves *pos past the group. False on an error.
  bool append_braced(const char16_t* text, size_t length, size_t open, size_t skip, size_t* pos,
                     ScfWord* w);
  // Reports a brace without its partner and ends the scope with -1; always false.
  bool brace_error(const char16_t* message);
  bool push_word(ScfWord* w);
  void release_words(uint32_t from);
  // Index of the '}' that closes the brace group whose '{' is at `open`; SIZE_MAX when it is not
  // closed.
  static size_t match_brace(const char16_t* text, size_t length, size_t open);
  bool gather(size_t count);
  void fail_limits();
  void remove_vars_from(uint32_t base);
  // A positional reference: the word of the parent frame's command, or null.
  ScfWord* positional(const char16_t* name, size_t length, bool* is_positional);
};
