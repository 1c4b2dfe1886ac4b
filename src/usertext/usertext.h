// The user-text table: every text the program shows to a person is looked up here by its key,
// and may carry placeholders that the lookup fills in.
//
// The table is filled in three layers, each overriding the one before for the keys it sets:
//   1. built-in defaults, registered during static initialisation through UserTextDefault (each
//      built-in text is one named process-wide constant holding its key);
//   2. the user's regional settings (the five locale texts below), imported once at start-up;
//   3. an optional user-text script (SCF, scf/scf_parser.h) run by UserTextAddData, which sees the
//      user's language code in the variable "langid" and defines texts with the command
//      "text KEY [WORDS...]".
//
// Keys compare code unit by code unit with ASCII a-z folded to A-Z: "Verify_Title" finds the
// text defined under "verify_title". The latest definition of a key wins (and the key takes the
// latest spelling). Setting the environment variable KORVO_USERTEXTTESTMODE to a true value (yes,
// 1, ...) before the table is created makes every stored text read "(key) text".
//
// Lookups expand the text:
//   %1 .. %9  argument n; a missing or null argument inserts the text of the key "missing_arg"
//             (the key itself while no text is defined for it);
//   %(key)    the text of another key, expanded in turn up to five levels below the outermost
//             lookup; deeper references insert the stored text as it stands, so a text that
//             names itself cannot loop. Without the ')' the rest of the text is the key name;
//   %c        any other character c stands for itself ("%%" gives "%"); a '%' at the very end
//             is dropped.
// A lookup of an unknown key uses the key itself as the text.
//
// The table is filled on the main thread during start-up and only read afterwards; nothing here
// takes a lock (UserLanguageCode alone may be called concurrently).
#pragma once

#include <cstddef>
#include <cstdint>

#include "scf/scf_parser.h"

struct malloc_i;

// An output sink: one text at a time, NUL-terminated, with a flag that asks for a line end after
// it.
class UtOut {
 public:
  virtual void write(const char16_t* text, bool newline) = 0;

 protected:
  ~UtOut() = default;
};

// The console sinks convert the text to the system ANSI code page (base/text_codec.h), end a
// line with CR LF and write to the process's standard output or standard error handle; nothing
// is written when the process has no such handle.
class UtOutStdout final : public UtOut {
 public:
  constexpr UtOutStdout() = default;
  void write(const char16_t* text, bool newline) override;
};

class UtOutStderr final : public UtOut {
 public:
  constexpr UtOutStderr() = default;
  void write(const char16_t* text, bool newline) override;
};

// Discards everything.
class UtOutNul final : public UtOut {
 public:
  constexpr UtOutNul() = default;
  void write(const char16_t* text, bool newline) override;
};

// The process-wide sinks, and the sink of diagnostic lines (UserTextWriteError), which is the
// standard-error sink unless someone points it elsewhere.
extern UtOutStdout g_ut_out_stdout;
extern UtOutStderr g_ut_out_stderr;
extern UtOutNul g_ut_out_nul;
extern UtOut* g_ut_error_sink;

// Registers the built-in default of a key (UTF-8 text) and returns the key, so that a built-in
// text is declared as
//   const char16_t* const kUtVerifyTitle = UserTextDefault(u"verify_title", "Verifying Media");
// The key must stay valid for the whole process (a literal).
const char16_t* UserTextDefault(const char16_t* key, const char* default_text);

// Defines the text of a key (the key and text are copied). When memory runs out the previous text
// stays. A null key does nothing; a null text is the empty text.
void UserTextSet(const char16_t* key, const char16_t* text);

// The expanded text of a key, with no, one, two or `count` arguments (a null argument counts as
// missing). The result stays valid as long as the pool and the table entry do; it is never
// released by the caller. A text without '%' is returned as stored, without any allocation; a
// short expansion takes one pool copy. When the table could not be created, or a result of 100
// characters or more finds no room in the pool, the result is "usertext_error"; a short result
// that finds no room is null.
const char16_t* UserTextGet(malloc_i* pool, const char16_t* key);
const char16_t* UserTextGet1(malloc_i* pool, const char16_t* key, const char16_t* arg1);
const char16_t* UserTextGet2(malloc_i* pool, const char16_t* key, const char16_t* arg1,
                             const char16_t* arg2);
const char16_t* UserTextGetN(malloc_i* pool, const char16_t* key, size_t count,
                             const char16_t* const* args);

// Runs a user-text script: `length` bytes of UTF-8 (ending early at a zero byte) with the variable
// "langid" set to `language` and the command "text" defining texts. The script's output and error
// messages go to `sink` line by line (null: counted, not shown). An error stops the rest of the
// script; texts defined before it stay defined. Returns the number of error messages.
uint32_t UserTextAddData(UtOut* sink, const char16_t* language, const void* data, size_t length);

// The same with extras for tools and fuzzing, each of which may be null: a callback told the key
// of every "text" command as it runs, bounds on the script's work (scf/scf_parser.h), and a sink
// of its own for the error messages (otherwise they go to `sink` too).
struct UtScriptOptions {
  void (*on_text)(void* context, const char16_t* key);
  void* context;
  const ScfLimits* limits;
  UtOut* error_sink;
};
uint32_t UserTextAddDataEx(UtOut* sink, const char16_t* language, const void* data, size_t length,
                           const UtScriptOptions& options);

// Writes the text line by line to the diagnostic sink (g_ut_error_sink): each part that ends
// with a line feed is one line (a carriage return before the line feed is dropped), a last part
// without one is written without a line end, an empty text once as an empty text.
void UserTextWriteError(const char16_t* text);

// Sends a text to a sink line by line, as UserTextWriteError does; a null sink receives nothing.
void UserTextWriteLines(UtOut* sink, const char16_t* text);

// The user's language as a three-letter code ("ENU", "DEU", ...), computed once per process. On
// Windows the registry value "sLanguage" of "Control Panel\International" of the current user;
// without it "ENU". POSIX stand-in: the first non-empty of LC_ALL, LC_MESSAGES and LANG, mapped
// from language_TERRITORY to the same codes for the common pairs; "ENU" otherwise.
const char16_t* UserLanguageCode();

// Imports the user's regional settings into the five locale texts (run once during static
// initialisation, after their defaults). Each text changes only when its query succeeds.
// POSIX stand-in: the C library's locale data for the locale the environment names.
void UserTextApplyLocale();

// Releases the table now; normally run at process exit. The next use creates a fresh, empty table
// (reading KORVO_USERTEXTTESTMODE again).
void UserTextRelease();

// The locale texts, registered by this library (no step of the program formats with them; they
// are localised for scripts and later use).
extern const char16_t* const kUtLocaleDecimal;        // "locale_decimal", "."
extern const char16_t* const kUtLocaleNegFormat;      // "locale_neg_format", "-%1"
extern const char16_t* const kUtLocaleThousGrouping;  // "locale_thous_grouping", "3;0"
extern const char16_t* const kUtLocaleThousSep;       // "locale_thous_sep", ","
extern const char16_t* const kUtLocaleTimeSep;        // "locale_time_sep", ":"
