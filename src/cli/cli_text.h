// Text helpers shared by the tool's commands: UTF-8 <-> UTF-16 for the library calls, and quoted
// texts for --json output and for showing texts whose line ends matter.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// UTF-8 as UTF-16 (invalid sequences become U+FFFF).
std::u16string Wide(const std::string& s);

// A NUL-terminated UTF-16 text as UTF-8; null gives the empty text.
std::string Narrow(const char16_t* s);

// The text as a JSON string literal, quotes included.
std::string JsonString(const std::string& s);

// The text in double quotes with C escapes (\n, \t, \xXX for other control characters), so that
// a text ending in a line feed shows it.
std::string Quoted(const std::string& s);

// A FILETIME as "YYYY-MM-DD HH:MM:SS" in UTC; with `iso`, as "YYYY-MM-DDTHH:MM:SS[.fffffff]Z".
std::string FormatTime(uint64_t filetime, bool iso);

// A FILETIME as a JSON value: the `iso` form quoted, or null for 0 (no time).
std::string JsonTime(uint64_t filetime);

}  // namespace cli
