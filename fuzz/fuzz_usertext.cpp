// Outside input as a user-text script (the "usertext" resource): run into the process-wide table
// as the launcher runs it, then every text it defined looked up with no, one and three arguments,
// so that the placeholder and %(key) expansion sees whatever the script stored. The table is
// released after each input.
//
// The script runs under the parser's limits (see fuzz_scf.cpp: loops and recursion are otherwise
// unbounded); the expansion bounds itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/pool.h"
#include "base/text_util.h"
#include "usertext/usertext.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxKeys = 32;
constexpr ScfLimits kLimits{5000, 1u << 16};

void Check(bool ok) {
  if (!ok) std::abort();
}

class CheckingSink : public UtOut {
 public:
  void write(const char16_t* text, bool) override {
    // Lines arrive without their line feed.
    Check(wtext_find(text, kUntilNul, u'\n') == nullptr);
  }
};

void NoteKey(void* context, const char16_t* key) {
  auto* keys = static_cast<std::vector<std::u16string>*>(context);
  if (keys->size() < kMaxKeys) keys->push_back(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::u16string> keys;
  CheckingSink sink;
  UtScriptOptions options{};
  options.on_text = &NoteKey;
  options.context = &keys;
  options.limits = &kLimits;
  UserTextAddDataEx(&sink, u"ENU", data, size, options);

  static const char16_t* const kArgs[] = {u"one", nullptr, u"three%1%(x)"};
  for (const std::u16string& key : keys) {
    UtPool pool;
    for (size_t count : {size_t{0}, size_t{1}, size_t{3}}) {
      const char16_t* text = UserTextGetN(&pool, key.c_str(), count, kArgs);
      Check(text != nullptr);
      UserTextWriteLines(&sink, text);
    }
  }
  UserTextRelease();
  return 0;
}
