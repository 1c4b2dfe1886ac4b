// The outcome of an operation that can fail: the Windows error number the contracts define
// (base/error.h, 0 for success), the words that say what failed, and the places it passed through
// on its way up ("block 7 at image offset 458752", "'docs/a.txt'").
//
// A Status must be looked at ([[nodiscard]]); success holds no words and allocates nothing; it
// moves cheaply and may be handed to another thread whole (the read-ahead gives a worker's
// failure to the reader). The idiom of every caller:
//
//   if (Status s = file.Read(...)) return s.Context("the header of part 2");
//
// (a Status is true when it is a failure, as the error number was).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <new>
#include <string>
#include <utility>

class [[nodiscard]] Status {
 public:
  // Success.
  Status() noexcept = default;
  // A failure told by its number alone: its words are the system's text for the number. Implicit,
  // so that `return kErrorInvalidData;` stays the plain way to fail.
  Status(uint32_t code) noexcept : code_(code) {}  // NOLINT(google-explicit-constructor)
  // A failure with the words that say what went wrong. Words that cannot be had for want of
  // memory are dropped; the number stays.
  Status(uint32_t code, std::string words) noexcept;

  // A failure whose words are the operating system's own for it (errno's text on POSIX), not a
  // description of what was being done: a caller that knows what it did says so in front of them.
  static Status FromSystem(uint32_t code, std::string systemWords) noexcept {
    Status s(code, std::move(systemWords));
    s.systemWords_ = s.hasWords();
    return s;
  }

  Status(Status&& other) noexcept
      : code_(other.code_), systemWords_(other.systemWords_), words_(std::move(other.words_)) {
    other.code_ = 0;
    other.systemWords_ = false;
  }
  Status& operator=(Status&& other) noexcept {
    code_ = other.code_;
    systemWords_ = other.systemWords_;
    words_ = std::move(other.words_);
    other.code_ = 0;
    other.systemWords_ = false;
    return *this;
  }
  Status(const Status& other) noexcept : code_(other.code_) { CopyWords(other); }
  Status& operator=(const Status& other) noexcept {
    if (this != &other) {
      code_ = other.code_;
      words_.reset();
      CopyWords(other);
    }
    return *this;
  }

  static Status Ok() noexcept { return Status(); }

  bool ok() const noexcept { return code_ == 0; }
  // True on failure.
  explicit operator bool() const noexcept { return code_ != 0; }
  uint32_t code() const noexcept { return code_; }

  // The words: each context added, outermost first, then the words of the place where the failure
  // arose, joined by ": ". Empty for success and for a bare number without context.
  const std::string& words() const noexcept;
  bool hasWords() const noexcept { return words_ != nullptr && !words_->empty(); }
  // The words are only the system's (FromSystem), with no context in front of them yet.
  bool hasOnlySystemWords() const noexcept { return systemWords_; }

  // Puts `where` in front of the words ("block 7: SHA-256 mismatch"); a success stays a success.
  Status& Context(const std::string& where) & noexcept;
  Status&& Context(const std::string& where) && noexcept {
    Context(where);
    return std::move(*this);
  }

  // What to tell of the failure when the caller's own description is `what`: the words when they
  // say what happened, `what` and the system's words after it when these are all there is, and
  // `what` alone when there are no words.
  std::string Describe(const std::string& what) const;
  // The words, or `fallback` when there are none.
  std::string WordsOr(const std::string& fallback) const;

  // Ends the failure without telling it: for the few calls whose failure changes nothing (a
  // best-effort clean-up). Says so where it is called.
  void Ignore() const noexcept {}

 private:
  void CopyWords(const Status& other) noexcept;

  uint32_t code_ = 0;
  bool systemWords_ = false;
  std::unique_ptr<std::string> words_;
};

inline bool operator==(const Status& s, uint32_t code) noexcept {
  return s.code() == code;
}
inline bool operator!=(const Status& s, uint32_t code) noexcept {
  return s.code() != code;
}
inline bool operator==(uint32_t code, const Status& s) noexcept {
  return s.code() == code;
}
inline bool operator!=(uint32_t code, const Status& s) noexcept {
  return s.code() != code;
}

// "error N" and the words, for test failures and logs of our own.
std::ostream& operator<<(std::ostream& out, const Status& s);

// "error N: the system's text for N", as every failure line ends.
std::string ErrorNumberText(uint32_t code);

// A value or the failure that prevented it. Holds a default-constructed T beside a failure, so T
// must be default-constructible. Unlike a Status, an Expected is true when it holds a value:
//
//   Expected<Layout> layout = ReadLayout(file);
//   if (!layout) return layout.takeStatus().Context("part 2");
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Expected(Status failure) : status_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return status_.ok(); }
  explicit operator bool() const noexcept { return status_.ok(); }  // true when it holds a value
  const Status& status() const& noexcept { return status_; }
  Status takeStatus() noexcept { return std::move(status_); }

  T& value() & noexcept { return value_; }
  const T& value() const& noexcept { return value_; }
  T&& value() && noexcept { return std::move(value_); }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }
  T& operator*() & noexcept { return value_; }

 private:
  T value_{};
  Status status_;
};
