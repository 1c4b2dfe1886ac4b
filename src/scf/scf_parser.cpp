/*
 * Runs SCF scripts: it splits text into commands and words, resolves braces and "$" forms while a
 * word is built, and runs the finished command as a key or as a variable that holds a script.
 * Control goes from parse through run_text and build_word to dispatch, and re-enters parse when a
 * key or a "${...}" runs a nested script. Words lie on one stack per frame, where arg_base marks
 * the running command. Variables of all scopes share one array, cut back when a scope ends. A set
 * exit flag stops the loops, and parse_scope clears it at its boundary.
 */
#include "scf/scf_parser.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/format.h"
#include "base/owned.h"
#include "base/pool.h"
#include "base/text_util.h"
#include "scf/scf_keys.h"
#include "scf/scf_parser_imp.h"

namespace {

const char16_t kEmpty[] = u"";

// Blank characters of the language: space, tab, carriage return and the byte-order mark, which
// editors leave at the start of files and which therefore counts as blank anywhere.
bool IsScfBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == 0xFEFF;
}

// Characters that end a literal run inside a word.
bool IsScfSpecial(char16_t c) {
  return IsScfBlank(c) || c == u'\n' || c == u';' || c == u'{' || c == u'}' || c == u'$';
}

// Applies to names written after "$" only: "$a-b" reads the variable a and then adds the text
// "-b".
bool IsNameChar(char16_t c) {
  return is_ascii_alnum(c) || c == u'_';
}

// Keys and variables are both looked up through this, so names that differ only in ASCII case are
// the same name.
bool SameName(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
  return wtext_cmp_ascii_i_n(a, na, b, nb) == 0;
}

// The result ends at w->length, not at a NUL: a view points into the script, where the following
// characters come right after it.
const char16_t* WordData(const ScfWord* w) {
  if (w->buffer != nullptr) return w->buffer;
  if (w->view != nullptr) return w->view;
  return kEmpty;
}

// Grows an array of `count` entries of `size` bytes to count + count/divisor + extra entries.
template <typename T>
bool GrowArray(T** array, uint32_t* capacity, uint32_t count, uint32_t divisor, uint32_t extra) {
  // With divisor 4 and extra 4, a full array of 8 grows to 8 + 2 + 4 = 14 entries. The entries
  // move as raw bytes, so T must be trivially copyable, and pointers to entries are stale after
  // growth. On failure the old array and its capacity stay valid.
  if (count < *capacity) return true;
  const uint64_t wanted = uint64_t{count} + count / divisor + extra;
  if (wanted > 0xFFFFFFFFu || wanted > SIZE_MAX / sizeof(T)) return false;
  void* grown = std::realloc(*array, static_cast<size_t>(wanted) * sizeof(T));
  if (grown == nullptr) return false;
  *array = static_cast<T*>(grown);
  *capacity = static_cast<uint32_t>(wanted);
  return true;
}

// Cannot collide with a real result, since an index is always below the text length.
constexpr size_t kNoMatch = SIZE_MAX;

}  // namespace

// frame points into the object itself, so a parser must stay at the address where it was
// constructed.
ScfParserImp::ScfParserImp(scf_parser_output_i* host, const ScfLimits& bounds)
    : output(host),
      var_count(0),
      var_capacity(0),
      vars(nullptr),
      key_count(0),
      key_capacity(0),
      keys(nullptr),
      root_frame{},
      frame(&root_frame),
      exit_flag(0),
      exit_code(0),
      next_command(-1),
      limits(bounds),
      commands_run(0),
      chars_gathered(0),
      nesting(0),
      limit_hit(false) {}

// Only the root frame is left to free here, because parse_scope frees the words of its own frame
// before it returns. The key objects are shared, so just the table goes.
ScfParserImp::~ScfParserImp() {
  remove_vars_from(0);
  std::free(vars);
  std::free(keys);
  for (uint32_t i = 0; i < root_frame.arg_top; ++i) free_word(&root_frame.args[i]);
  std::free(root_frame.args);
}

void ScfParserImp::release() {
  delete this;
}

// ---- Words ------------------------------------------------------------------------------------

void ScfParserImp::free_word(ScfWord* w) {
  std::free(w->buffer);
  *w = ScfWord{};
}

// Index 0 is the command word. The pointer is good until the next push_word on this frame, which
// may move the array; a nested script pushes onto the same array.
ScfWord* ScfParserImp::word(size_t index) {
  const uint32_t count = frame->arg_top - frame->arg_base;
  if (index >= count) return nullptr;
  return &frame->args[frame->arg_base + index];
}

// Charges characters before they are copied. The sum counts all copying done, not memory in use:
// freeing a word gives nothing back. With max_chars 100, a copy of 60 passes and a further 50
// fails at 110.
bool ScfParserImp::gather(size_t count) {
  // parse_scope clears the exit flag, so the flag is raised again here; otherwise the caller of a
  // stopped scope could go on gathering.
  if (limit_hit) {
    set_exit(-1);
    return false;
  }
  chars_gathered += count;
  if (limits.max_chars != 0 && chars_gathered > limits.max_chars) {
    fail_limits();
    return false;
  }
  return true;
}

void ScfParserImp::fail_limits() {
  // The message is sent once per parser, while the exit is set on each call.
  if (!limit_hit) {
    limit_hit = true;
    err(u"ERROR SCF: Script exceeds its limits.\n");
  }
  set_exit(-1);
}

// Appends a copy of the characters. A viewed word moves into an owned buffer first. The buffer
// keeps a terminator after the content, so that the terminated form never needs to move it.
bool ScfParserImp::append(ScfWord* w, const char16_t* text, size_t length) {
  // Characters still in a view have not been charged yet, so they count together with the new ones
  // when the word becomes owned.
  const size_t viewed = w->buffer == nullptr && w->view != nullptr ? w->length : 0;
  if (length == 0 && viewed == 0 && w->buffer != nullptr) return true;
  if (!gather(length + viewed)) return false;
  const uint64_t needed = uint64_t{w->length} + length;
  // Leaves room for the terminator within the 32-bit length and capacity fields.
  if (needed >= 0xFFFFFFFFu) return false;
  if (w->buffer == nullptr || needed + 1 > w->capacity) {
    // Growing by half keeps repeated appends cheap: 20 needed units reserve 20 + 10 + 10 = 40.
    uint64_t capacity = needed + needed / 2 + 10;
    if (capacity > 0xFFFFFFFFu) capacity = 0xFFFFFFFFu;
    if (capacity > SIZE_MAX / sizeof(char16_t)) return false;
    auto* grown = static_cast<char16_t*>(
        std::realloc(w->buffer, static_cast<size_t>(capacity) * sizeof(char16_t)));
    if (grown == nullptr) return false;
    // For a viewed word realloc started from null and acted as malloc, so the old content must be
    // copied by hand; an owned buffer is carried over by realloc itself.
    if (w->buffer == nullptr && w->view != nullptr) {
      std::memcpy(grown, w->view, size_t{w->length} * sizeof(char16_t));
    }
    w->buffer = grown;
    w->view = nullptr;
    w->capacity = static_cast<uint32_t>(capacity);
  }
  if (length != 0) std::memcpy(w->buffer + w->length, text, length * sizeof(char16_t));
  w->length = static_cast<uint32_t>(needed);
  w->buffer[w->length] = 0;
  return true;
}

bool ScfParserImp::terminate(ScfWord* w) {
  if (w->buffer != nullptr) return true;
  return append(w, kEmpty, 0);
}

// Takes over the word's buffer in both outcomes: it is moved into the stack and *w is cleared, or
// it is freed.
bool ScfParserImp::push_word(ScfWord* w) {
  if (!GrowArray(&frame->args, &frame->arg_capacity, frame->arg_top, 4, 4)) {
    free_word(w);
    return false;
  }
  frame->args[frame->arg_top++] = *w;
  *w = ScfWord{};
  return true;
}

void ScfParserImp::release_words(uint32_t from) {
  for (uint32_t i = from; i < frame->arg_top; ++i) free_word(&frame->args[i]);
  frame->arg_top = from;
}

// ---- Output -----------------------------------------------------------------------------------

void ScfParserImp::out(const char16_t* text) {
  // A scope opened inside a "${...}" has no capture of its own, so the search climbs the parents.
  // The innermost capture takes the text, and the host sees it only when there is none.
  for (ScfFrame* f = frame; f != nullptr; f = f->parent) {
    if (f->capture != nullptr) {
      append(f->capture, wtext_or_empty(text), wtext_len(text));
      return;
    }
  }
  if (output != nullptr) output->output(wtext_or_empty(text));
}

void ScfParserImp::out_n(const char16_t* text, size_t length) {
  length = wtext_nlen(text, length);
  for (ScfFrame* f = frame; f != nullptr; f = f->parent) {
    if (f->capture != nullptr) {
      append(f->capture, text, length);
      return;
    }
  }
  if (output == nullptr) return;
  // The host takes terminated text, but the characters may be a slice of something longer.
  zr_mp_c scratch;
  const char16_t* copy = wtext_dup_alloc(&scratch, text, length);
  if (copy != nullptr) output->output(copy);
}

void ScfParserImp::out_format(const char16_t* format, ...) {
  zr_mp_c scratch;
  va_list args;
  va_start(args, format);
  const char16_t* text = wtext_vformat_alloc(&scratch, format, args);
  va_end(args);
  if (text != nullptr) out(text);
}

// Errors bypass captures, so a message raised inside "${...}" reaches the host and does not become
// part of a word.
void ScfParserImp::err(const char16_t* text) {
  if (output != nullptr) output->error(wtext_or_empty(text));
}

void ScfParserImp::err_format(const char16_t* format, ...) {
  zr_heap_ma_c heap;
  va_list args;
  va_start(args, format);
  char16_t* text = wtext_vformat_alloc(&heap, format, args);
  va_end(args);
  if (text != nullptr) err(text);
  std::free(text);
}

// ---- Keys and words of the running command ---------------------------------------------------

void ScfParserImp::add_key(const char16_t* name, scf_key_i* key) {
  if (!GrowArray(&keys, &key_capacity, key_count, 4, 5)) return;
  keys[key_count++] = ScfKeyEntry{name, key};
}

// Returns 0 with the message sent and exit code -1 set, so a key only has to return.
int ScfParserImp::check_args(size_t minimum, size_t maximum) {
  const size_t count = arg_count();
  if (count < minimum) {
    err_format(u"ERROR SCF: Too few arguments specified for %s command.\n", arg(0));
    set_exit(-1);
    return 0;
  }
  if (count > maximum) {
    err_format(u"ERROR SCF: Too many arguments specified for %s command.\n", arg(0));
    set_exit(-1);
    return 0;
  }
  return 1;
}

size_t ScfParserImp::arg_count() {
  return frame->arg_top - frame->arg_base;
}

// Gives terminated text, which turns a viewed word into an owned one and charges its characters to
// the limit; null means no such word or a failed copy. Use arg_data with arg_len to read without
// that copy.
const char16_t* ScfParserImp::arg(size_t index) {
  ScfWord* w = word(index);
  if (w == nullptr) return nullptr;
  if (w->length == 0 && w->buffer == nullptr) return kEmpty;
  if (!terminate(w)) return nullptr;
  return w->buffer;
}

const char16_t* ScfParserImp::arg_data(size_t index) {
  ScfWord* w = word(index);
  return w != nullptr ? WordData(w) : nullptr;
}

size_t ScfParserImp::arg_len(size_t index) {
  ScfWord* w = word(index);
  return w != nullptr ? w->length : 0;
}

// ---- Variables --------------------------------------------------------------------------------

ScfWord* ScfParserImp::positional(const char16_t* name, size_t length, bool* is_positional) {
  *is_positional = false;
  // Positional names are 0 to 999 without leading zeros; "007" is an ordinary variable name.
  if (length == 0 || length > 3) return nullptr;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] < u'0' || name[i] > u'9') return nullptr;
  }
  if (length > 1 && name[0] == u'0') return nullptr;
  *is_positional = true;
  uint32_t n = 0;
  for (size_t i = 0; i < length; ++i) n = n * 10 + (name[i] - u'0');
  // The words come from the command that opened this scope, so $0 is its name and $1 its first
  // argument. Bodies run by parse inside the scope move only the scope's own arg_base and still
  // see the same words. The root frame has no parent, so there such names are unset.
  ScfFrame* parent = frame->parent;
  if (parent == nullptr || n >= parent->arg_top - parent->arg_base) return nullptr;
  return &parent->args[parent->arg_base + n];
}

// The value may lack a terminator when it is a positional word, so callers must use value_length.
bool ScfParserImp::get_var_n(const char16_t* name, size_t length, const char16_t** value,
                             size_t* value_length) {
  length = wtext_nlen(name, length);
  bool is_positional = false;
  ScfWord* w = positional(name, length, &is_positional);
  if (is_positional) {
    if (w == nullptr) return false;
    *value = WordData(w);
    *value_length = w->length;
    return true;
  }
  // Searching backwards through all scopes lets a called script read its caller's variables, with
  // its own variables of the same name found first.
  for (uint32_t i = var_count; i-- > 0;) {
    if (SameName(vars[i].name, kUntilNul, name, length)) {
      *value = wtext_or_empty(vars[i].value);
      *value_length = wtext_len(vars[i].value);
      return true;
    }
  }
  return false;
}

const char16_t* ScfParserImp::get_var(const char16_t* name) {
  const size_t length = wtext_len(name);
  // Positional words are handled here as well because they may be views that need a terminator;
  // values of named variables are stored terminated.
  bool is_positional = false;
  ScfWord* w = positional(name, length, &is_positional);
  if (is_positional) {
    if (w == nullptr) return nullptr;
    if (w->length == 0 && w->buffer == nullptr) return kEmpty;
    return terminate(w) ? w->buffer : nullptr;
  }
  const char16_t* value = nullptr;
  size_t value_length = 0;
  return get_var_n(name, length, &value, &value_length) ? value : nullptr;
}

void ScfParserImp::set_var(const char16_t* name, const char16_t* value) {
  set_var_n(name, kUntilNul, value, kUntilNul);
}

void ScfParserImp::set_var_n(const char16_t* name, size_t name_length, const char16_t* value,
                             size_t value_length) {
  name_length = wtext_nlen(name, name_length);
  HeapPtr<char16_t> copy;
  if (value != nullptr) {
    value_length = wtext_nlen(value, value_length);
    // The copy is made before the old value is freed, so the value may come from the variable
    // being set, and a failed copy leaves the variable unchanged.
    if (!gather(value_length)) return;
    copy.reset(wtext_dup_heap(value, value_length));
    if (copy == nullptr) return;
  }
  // Stops at the scope's own base: setting a caller's variable name creates a new one that hides
  // it until the scope ends. This also keeps a script held in a caller's variable from being freed
  // while it runs.
  for (uint32_t i = var_count; i-- > frame->var_base;) {
    if (SameName(vars[i].name, kUntilNul, name, name_length)) {
      char16_t* kept_name = vars[i].name;
      std::free(vars[i].value);
      // The entry moves to the end: with a, b, c, setting a moves two entries and gives b, c, a.
      // The name keeps its first spelling.
      std::memmove(&vars[i], &vars[i + 1], (var_count - i - 1) * sizeof(ScfVar));
      vars[var_count - 1] = ScfVar{kept_name, copy.release()};
      return;
    }
  }
  HeapPtr<char16_t> name_copy(wtext_dup_heap(wtext_or_empty(name), name_length));
  if (name_copy == nullptr || !GrowArray(&vars, &var_capacity, var_count, 4, 5)) return;
  vars[var_count++] = ScfVar{name_copy.release(), copy.release()};
}

void ScfParserImp::remove_vars_from(uint32_t base) {
  for (uint32_t i = base; i < var_count; ++i) {
    std::free(vars[i].name);
    std::free(vars[i].value);
  }
  if (base < var_count) var_count = base;
}

// ---- Exit state -------------------------------------------------------------------------------

void ScfParserImp::set_exit(int32_t code) {
  exit_flag = 1;
  exit_code = code;
}

bool ScfParserImp::get_exit(int32_t* code) {
  if (code != nullptr) *code = exit_code;
  return exit_flag != 0;
}

// ---- Running scripts --------------------------------------------------------------------------

void ScfParserImp::parse(const char16_t* text, size_t length) {
  // Runs in the current frame, so variables set by the script stay.
  if (exit_flag) return;
  length = wtext_nlen(text, length);
  if (nesting >= kScfMaxNesting) {
    err(u"ERROR SCF: Nesting too deep.\n");
    set_exit(-1);
    return;
  }
  ++nesting;
  ScfFrame* f = frame;
  const uint32_t saved_base = f->arg_base;
  // The script's words go above those of the command that is still running, which finds its own
  // words again once arg_base is restored.
  f->arg_base = f->arg_top;
  run_text(text, length);
  f->arg_base = saved_base;
  --nesting;
}

int32_t ScfParserImp::parse_scope(const char16_t* text, size_t length) {
  // The script gets its own word stack and sees the caller's running command through parent. Its
  // variables start at var_count, so cutting the array back to there removes just those.
  ScfFrame scope{};
  scope.parent = frame;
  scope.var_base = var_count;
  frame = &scope;
  parse(text, length);
  // Must come before frame is restored, because release_words works on the current frame.
  release_words(0);
  std::free(scope.args);
  remove_vars_from(scope.var_base);
  frame = scope.parent;
  // The exit ends at this boundary: the code goes to the caller as a result and the state is
  // cleared, so the calling script can continue.
  const int32_t code = exit_code;
  exit_code = 0;
  exit_flag = 0;
  return code;
}

void ScfParserImp::parse_captured(const char16_t* text, size_t length, ScfWord* capture) {
  // Restoring the former target lets a "${...}" stand inside another one.
  ScfWord* saved = frame->capture;
  frame->capture = capture;
  parse(text, length);
  frame->capture = saved;
}

// text[open] must be "{", or the depth would fall below zero. In "{a{b}c}" the depth goes 1, 2, 1,
// 0 and the result is 6. Only real braces count, so "$(" and "$)" inside a group do not disturb
// the matching.
size_t ScfParserImp::match_brace(const char16_t* text, size_t length, size_t open) {
  size_t depth = 0;
  for (size_t i = open; i < length; ++i) {
    if (text[i] == u'{') {
      ++depth;
    } else if (text[i] == u'}') {
      if (--depth == 0) return i;
    }
  }
  return kNoMatch;
}

void ScfParserImp::run_text(const char16_t* text, size_t length) {
  size_t pos = 0;
  while (!exit_flag && pos < length) {
    const char16_t c = text[pos];
    if (IsScfBlank(c) || c == u'\n' || c == u';') {
      ++pos;
      continue;
    }
    // "#" starts a comment only where a command could start; inside a command it is ordinary text.
    // A ";" does not end the comment.
    if (c == u'#') {
      while (pos < length && text[pos] != u'\n') ++pos;
      continue;
    }
    const uint32_t command_base = frame->arg_top;
    bool command_end = false;
    bool built = true;
    while (!command_end) {
      // Between words: blanks, and a '$' that hides the line end (or a blank) after it.
      while (pos < length) {
        const char16_t b = text[pos];
        if (IsScfBlank(b)) {
          ++pos;
        } else if (b == u'$' && pos + 2 < length && text[pos + 1] == u'\r' &&
                   text[pos + 2] == u'\n') {
          // Tested before the plain blank case, because "\r" is itself blank: skipping only "$\r"
          // would leave the "\n" to end the command.
          pos += 3;
        } else if (b == u'$' && pos + 1 < length &&
                   (IsScfBlank(text[pos + 1]) || text[pos + 1] == u'\n')) {
          pos += 2;
        } else {
          break;
        }
      }
      if (pos >= length) break;
      if (text[pos] == u'\n' || text[pos] == u';') {
        ++pos;
        break;
      }
      // Built outside the stack, since a "${...}" in it may push words and move the array. It
      // joins the command only when complete.
      ScfWord w{};
      if (!build_word(text, length, &pos, &w, &command_end)) {
        free_word(&w);
        built = false;
        break;
      }
      push_word(&w);
    }
    // The command may have no words, for instance when it consists of a hidden line end; dispatch
    // then does nothing.
    if (built && !exit_flag) dispatch();
    // Also needed after a failure or an exit. Words may view the script text, so none may outlive
    // this call.
    release_words(command_base);
  }
}

// Joins adjacent pieces into one word until a blank, a command end or the text end: ab{c d}e gives
// "abc d" followed by "e" in the same word. False means that the command must not run.
bool ScfParserImp::build_word(const char16_t* text, size_t length, size_t* pos, ScfWord* w,
                              bool* command_end) {
  while (*pos < length) {
    const char16_t c = text[*pos];
    if (IsScfBlank(c)) {
      ++*pos;
      return true;
    }
    if (c == u'\n' || c == u';') {
      ++*pos;
      *command_end = true;
      return true;
    }
    if (c == u'{') {
      if (!append_braced(text, length, *pos, 0, pos, w)) return false;
      continue;
    }
    if (c == u'}') return brace_error(u"ERROR SCF: Unmatched close brace.\n");
    if (c != u'$') {
      size_t end = *pos;
      while (end < length && !IsScfSpecial(text[end])) ++end;
      if (!append_view(w, text + *pos, end - *pos)) return false;
      *pos = end;
      continue;
    }
    if (!build_dollar(text, length, pos, w)) return false;
  }
  *command_end = true;
  return true;
}

// Handles one "$" form and leaves *pos after it. "$(" and "$)" give literal braces, "${...}" the
// output of a script, a hidden line end joins the lines, and the rest is a variable name. A name
// without a variable adds nothing.
bool ScfParserImp::build_dollar(const char16_t* text, size_t length, size_t* pos, ScfWord* w) {
  const size_t p = *pos + 1;
  const char16_t n = p < length ? text[p] : 0;
  if (n == u'(' || n == u')') {
    const char16_t brace = n == u'(' ? u'{' : u'}';
    if (!append(w, &brace, 1)) return false;
    *pos = p + 1;
    return true;
  }
  if (n == u'-' && p + 1 < length && text[p + 1] == u'{') {
    // A group whose first line end is left out.
    const size_t q = p + 2;
    size_t line_end = 0;
    if (q < length && text[q] == u'\n') {
      line_end = 1;
    } else if (q + 1 < length && text[q] == u'\r' && text[q + 1] == u'\n') {
      line_end = 2;
    }
    // Without a line end after the brace, "$-{" is not special: the "$" is dropped, "-" is plain
    // text and the group follows, so $-{a} gives "-a".
    if (line_end != 0 && q + line_end < length) {
      return append_braced(text, length, p + 1, line_end, pos, w);
    }
  }
  if (n == u'{') {
    const size_t close = match_brace(text, length, p);
    if (close == kNoMatch) return brace_error(u"ERROR SCF: Unmatched open brace.\n");
    // Output is appended straight to the word, after what it already holds, so x${out y} gives
    // "xy".
    parse_captured(text + p + 1, close - p - 1, w);
    *pos = close + 1;
    // An exit inside the substitution also abandons the command being built.
    return !exit_flag;
  }
  if (n == u'\n') {
    *pos = p + 1;
    return true;
  }
  if (n == u'\r' && p + 1 < length && text[p + 1] == u'\n') {
    *pos = p + 2;
    return true;
  }
  size_t end = p;
  while (end < length && IsNameChar(text[end])) ++end;
  const char16_t* value = nullptr;
  size_t value_length = 0;
  if (get_var_n(text + p, end - p, &value, &value_length)) {
    // A copy, not a view: the variable may be set again before the word is used.
    if (!append(w, value, value_length)) return false;
  }
  *pos = end;
  return true;
}

// Adds the content of a group as it stands, without resolving "$" forms; those are resolved if the
// content is later run as a script. skip leaves out characters after the open brace.
bool ScfParserImp::append_braced(const char16_t* text, size_t length, size_t open, size_t skip,
                                 size_t* pos, ScfWord* w) {
  const size_t close = match_brace(text, length, open);
  if (close == kNoMatch) return brace_error(u"ERROR SCF: Unmatched open brace.\n");
  if (!append_view(w, text + open + 1 + skip, close - open - 1 - skip)) return false;
  *pos = close + 1;
  return true;
}

bool ScfParserImp::brace_error(const char16_t* message) {
  err(message);
  set_exit(-1);
  return false;
}

bool ScfParserImp::append_view(ScfWord* w, const char16_t* text, size_t length) {
  // A word made of one piece stays a view and costs no copy. Even an empty group sets a view, so
  // {} still counts as an argument.
  if (w->length == 0 && w->buffer == nullptr) {
    if (length >= 0xFFFFFFFFu) return false;
    w->view = text;
    w->length = static_cast<uint32_t>(length);
    return true;
  }
  return append(w, text, length);
}

void ScfParserImp::dispatch() {
  ScfFrame* f = frame;
  const uint32_t command_base = f->arg_base;
  uint32_t k = 0;
  for (;;) {
    // k counts from the current command word, not from the start of the line. For the words if, c,
    // body, else, out, x, a next_command of 4 makes "out" word 0 with two words left; a further 2
    // would end the chain.
    if (k >= f->arg_top - f->arg_base) break;
    f->arg_base += k;
    next_command = -1;
    // Each step of a chain counts as a command; a limit of 0 turns the check off.
    if (limits.max_commands != 0 && ++commands_run > limits.max_commands) {
      fail_limits();
      break;
    }
    const ScfWord* w0 = &f->args[f->arg_base];
    const char16_t* name = WordData(w0);
    const size_t name_length = w0->length;
    scf_key_i* key = nullptr;
    // The key added last wins, and keys come before variables, so a variable named like a key
    // cannot be run as a command.
    for (uint32_t i = key_count; i-- > 0;) {
      if (SameName(keys[i].name, kUntilNul, name, name_length)) {
        key = keys[i].key;
        break;
      }
    }
    const char16_t* value = nullptr;
    size_t value_length = 0;
    if (key != nullptr) {
      const uint32_t saved_keys = key_count;
      key->run(this);
      // Keys that a key adds while it runs are visible to the scripts it starts and are dropped
      // when it returns.
      if (key_count > saved_keys) key_count = saved_keys;
    } else if (get_var_n(name, name_length, &value, &value_length)) {
      const int32_t code = parse_scope(value, value_length);
      // A nonzero code ends the calling scope too and so climbs scope by scope; with code 0 the
      // caller goes on.
      if (code != 0) set_exit(code);
    } else {
      err_format(u"ERROR SCF: Unknown command \"%s\".\n", arg(0));
      set_exit(-1);
    }
    const int32_t next = next_command;
    next_command = -1;
    // Only a step forward continues the chain, so that no key can make a command run forever.
    if (next <= 0 || exit_flag) break;
    k = static_cast<uint32_t>(next);
  }
  f->arg_base = command_base;
}

// ---- Creation ---------------------------------------------------------------------------------

scf_parser_i* ScfParserCreateLimited(scf_parser_output_i* output, const ScfLimits& limits) {
  auto* parser = new (std::nothrow) ScfParserImp(output, limits);
  if (parser == nullptr) return nullptr;
  size_t count = 0;
  const ScfBuiltinKey* builtins = ScfBuiltinKeys(&count);
  for (size_t i = 0; i < count; ++i) parser->add_key(builtins[i].name, builtins[i].key);
  // add_key reports no failure, so comparing the counts is how a failed growth of the table is
  // noticed.
  if (parser->key_count != count) {
    parser->release();
    return nullptr;
  }
  return parser;
}

scf_parser_i* ScfParserCreate(scf_parser_output_i* output) {
  // Zero switches off both the command limit and the character limit; the nesting limit still
  // holds.
  return ScfParserCreateLimited(output, ScfLimits{0, 0});
}
