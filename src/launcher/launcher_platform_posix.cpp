#include <sys/random.h>
#include <unistd.h>

#include <string>

#include "base/text_codec.h"
#include "launcher/launcher_platform.h"

namespace launcher_os {

namespace {

std::string Utf8(const char16_t* text) {
  std::string out(utf16_to_utf8(nullptr, 0, text, kUntilNul), '\0');
  // The call above only measured; this one may also use the string's own terminating byte for the
  // NUL.
  utf16_to_utf8(&out[0], out.size() + 1, text, kUntilNul);
  return out;
}

}  // namespace

const void* FindOwnResource(const char16_t*, const char16_t*, uint32_t* size) {
  *size = 0;
  return nullptr;
}

void ShowMessageBox(const char16_t* caption, const char16_t* text) {
  std::string line = Utf8(caption) + ": " + Utf8(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // A write may take only part: 10 of 25 bytes leaves 15 for the next pass. An error or zero drops
  // the rest.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool UserIsAdministrator() {
  return geteuid() == 0;
}

void RestrictDllSearch() {}

void PostWindowMessage(void*, uint32_t) {}

bool SystemRandom(uint32_t* number) {
  return getrandom(number, sizeof *number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof *number);
}

}  // namespace launcher_os
