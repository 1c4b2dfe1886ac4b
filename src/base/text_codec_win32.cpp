// The ANSI code page of Windows is the process's CP_ACP. Each character is converted on its own,
// so that one that does not convert costs only itself.
#include <atomic>

#include "base/text_codec.h"
#include "base/win32_support.h"

namespace {

// Whether WideCharToMultiByte accepts WC_NO_BEST_FIT_CHARS for the ANSI code page: 0 not yet
// known, 1 yes, 2 no. Two threads that ask first both probe and store the same answer.
std::atomic<int> g_no_best_fit{0};

bool NoBestFitAccepted() {
  int state = g_no_best_fit.load(std::memory_order_relaxed);
  if (state == 0) {
    char bytes[8];
    BOOL used = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"A", 1, bytes, sizeof bytes, nullptr,
                                &used);
    state = n > 0 ? 1 : 2;
    g_no_best_fit.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

}  // namespace

// With UTF-8 as the ANSI code page the per-character conversions below cannot work (the system
// refuses the default-character query for UTF-8 and has no lead bytes for it), so the
// conversions take their UTF-8 path instead.
bool ansi_code_page_is_utf8() {
  return GetACP() == CP_UTF8;
}

bool ansi_is_lead_byte(unsigned char byte) {
  if (ansi_code_page_is_utf8()) return byte >= 0xC0 && byte < 0xF8;
  return IsDBCSLeadByte(byte) != 0;
}

uint32_t ansi_bytes_to_unit(const char* bytes, size_t count) {
  wchar_t units[2];
  int n =
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(count), units, 2);
  return n == 1 ? static_cast<uint32_t>(units[0]) : kInvalidCodePoint;
}

size_t ansi_bytes_from_unit(char16_t unit, char* out) {
  if (ansi_code_page_is_utf8()) {
    if (unit >= 0xD800 && unit <= 0xDFFF) return 0;
    size_t n = 0;
    utf8_put(out, 6, &n, unit);
    return n;
  }
  wchar_t w = static_cast<wchar_t>(unit);
  BOOL used = FALSE;
  if (NoBestFitAccepted()) {
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &w, 1, out, 6, nullptr, &used);
    return n <= 0 || used ? 0 : static_cast<size_t>(n);
  }
  int n = WideCharToMultiByte(CP_ACP, 0, &w, 1, out, 6, nullptr, &used);
  if (n <= 0 || used) return 0;
  // Without the flag a best-fit substitute may have been taken: it stands only if it converts
  // back to the very same unit.
  if (n > 1 || static_cast<unsigned char>(out[0]) != unit) {
    wchar_t back[2];
    int m = MultiByteToWideChar(CP_ACP, 0, out, n, back, 2);
    if (m != 1 || back[0] != w) return 0;
  }
  return static_cast<size_t>(n);
}
