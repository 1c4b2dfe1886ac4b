#include "base/status.h"

#include "base/error.h"

namespace {

const std::string& NoWords() {
  static const std::string empty;
  return empty;
}

// A copy of `text` on the heap, or null when memory runs out.
std::unique_ptr<std::string> HeapText(const std::string& text) noexcept {
  try {
    return std::make_unique<std::string>(text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

Status::Status(uint32_t code, std::string words) noexcept : code_(code) {
  if (code == 0 || words.empty()) return;
  try {
    words_ = std::make_unique<std::string>(std::move(words));
  } catch (const std::bad_alloc&) {
    words_.reset();
  }
}

void Status::CopyWords(const Status& other) noexcept {
  if (other.words_ != nullptr) words_ = HeapText(*other.words_);
  systemWords_ = other.systemWords_ && words_ != nullptr;
}

const std::string& Status::words() const noexcept {
  return words_ != nullptr ? *words_ : NoWords();
}

Status& Status::Context(const std::string& where) & noexcept {
  if (code_ == 0 || where.empty()) return *this;
  systemWords_ = false;
  try {
    if (words_ == nullptr || words_->empty()) {
      words_ = std::make_unique<std::string>(where);
    } else {
      words_->insert(0, where + ": ");
    }
  } catch (const std::bad_alloc&) {
    // The context is lost; the failure and its own words stay.
  }
  return *this;
}

std::string Status::Describe(const std::string& what) const {
  if (!hasWords()) return what;
  if (systemWords_ && !what.empty()) return what + ": " + *words_;
  return *words_;
}

std::string Status::WordsOr(const std::string& fallback) const {
  return hasWords() ? *words_ : fallback;
}

std::string ErrorNumberText(uint32_t code) {
  return "error " + std::to_string(code) + ": " + SystemErrorText(code);
}
