/*
 * Fetches the calling thread's last error and the system's text for an error number, converting
 * that text from UTF-16 to a single line of UTF-8.
 */
#include "base/error.h"
#include "base/win32_support.h"

uint32_t LastOsError() {
  return GetLastError();
}

std::string SystemErrorText(uint32_t error) {
  wchar_t* text = nullptr;
  // Windows allocates the text and stores its address in text, hence the cast and the LocalFree
  // below. Inserts such as %1 stay as written, because no arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) {
    // n excludes the terminating zero, so bytes is the exact length of the text.
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      out.resize(static_cast<size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), &out[0], bytes, nullptr, nullptr);
    }
  }
  if (text != nullptr) LocalFree(text);
  // One line: the system's texts end in a period and a line break, some hold breaks inside.
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? std::string("unknown error") : out;
}
