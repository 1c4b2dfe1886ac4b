/*
 * Tests two lookups of well-known folders: one keeps its answer for the life of the process, the
 * other works the path out afresh into a pool the caller supplies. Tests that change the
 * environment use the second, because a kept answer would hide the change. Each platform-specific
 * test skips itself on the other platform. Pointer comparisons check that the very same stored
 * string comes back, while comparisons through Text check the characters.
 */
#include "base/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/pool.h"
#include "base/text_util.h"
#include "support/test_env.h"

#ifdef _WIN32
#include "base/win32_support.h"
#endif

namespace {

std::u16string Text(const char16_t* t) {
  return t != nullptr ? std::u16string(t) : u"(null)";
}

// Sets (or with null removes) a variable of this process's environment and puts the old value back
// when it goes out of scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Remembers unset apart from empty, so that the destructor removes a variable that did not
    // exist instead of leaving it empty.
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char* value) {
#ifdef _WIN32
    // The Windows side reads the process's environment block, which the C runtime's copy follows.
    std::string assignment = name_ + "=" + (value != nullptr ? value : "");
    // With nothing after the '=' this removes the variable, even for an empty value. The wide call
    // below comes last, so an empty value still ends up set in the environment block.
    _putenv(assignment.c_str());
    // Widening char by char is right only for ASCII names and values.
    std::wstring wname(name_.begin(), name_.end());
    std::wstring wvalue = value != nullptr ? std::wstring(value, value + std::strlen(value)) : L"";
    SetEnvironmentVariableW(wname.c_str(), value != nullptr ? wvalue.c_str() : nullptr);
#else
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::string old_;
  bool had_ = false;
};

TEST(KnownFoldersTest, IndicesWithoutAFolderGiveTheInvalidPath) {
  for (int index : {-1, 0, 20, 21, 1000}) {
    EXPECT_EQ(KnownFolderPath(index), kInvalidFolderPath) << index;
  }
  EXPECT_EQ(Text(kInvalidFolderPath), u"C:\\.<|>.");
}

TEST(KnownFoldersTest, AnswersAreKeptAndTheFirstWins) {
  const char16_t* temp = KnownFolderPath(kKnownFolderTemp);
  EXPECT_NE(temp, kInvalidFolderPath);
  EXPECT_EQ(KnownFolderPath(kKnownFolderTemp), temp);

  // Threads racing on a folder nobody asked for yet all get the one stored answer.
  constexpr int kThreads = 8;
  // Each thread writes only its own slot, so no lock is needed; the joins must come before the
  // slots are read.
  const char16_t* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = KnownFolderPath(kKnownFolderProfile); });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
}

TEST(KnownFoldersTest, PosixTemporaryFolderAndHome) {
  if (testenv::IsWindows()) GTEST_SKIP() << "the POSIX stand-in";
  const std::string dir = testenv::NewTempDir("kf");
  struct Case {
    const char* tmpdir;
    std::string expected;
  } cases[] = {
      {dir.c_str(), dir},
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"relative/dir", "/tmp"},
      {"/no/such/directory", "/tmp"},
  };
  for (const Case& c : cases) {
    // Restored at the end of each pass, so every case starts from the original TMPDIR.
    ScopedVariable v("TMPDIR", c.tmpdir);
    zr_mp_c pool;
    // The expected path is widened byte by byte and its separators turned, so "/tmp" becomes
    // "\tmp".
    std::u16string expected(c.expected.begin(), c.expected.end());
    for (char16_t& ch : expected) {
      if (ch == u'/') ch = u'\\';
    }
    EXPECT_EQ(Text(ResolveKnownFolder(&pool, kKnownFolderTemp)), expected)
        << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  {
    ScopedVariable home("HOME", "/home/someone");
    zr_mp_c pool;
    EXPECT_EQ(Text(ResolveKnownFolder(&pool, kKnownFolderProfile)), u"\\home\\someone");
  }
  {
    ScopedVariable home("HOME", nullptr);
    zr_mp_c pool;
    // A failed resolve is null here; KnownFolderPath gives kInvalidFolderPath instead.
    EXPECT_EQ(ResolveKnownFolder(&pool, kKnownFolderProfile), nullptr);
  }
  // Folders with no POSIX meaning.
  for (int index : {1, 2, 5, 7, 13, 19}) {
    EXPECT_EQ(KnownFolderPath(index), kInvalidFolderPath) << index;
  }
}

TEST(KnownFoldersTest, WindowsFoldersBuildOnEachOther) {
  if (!testenv::IsWindows()) GTEST_SKIP() << "Windows folders";
  const std::u16string windows = Text(KnownFolderPath(1));
  ASSERT_NE(KnownFolderPath(1), kInvalidFolderPath);
  // Guards the indexing of units 1 and 2 below.
  ASSERT_GE(windows.size(), 3u);
  if (windows[1] == u':' && windows[2] == u'\\') {
    // For a Windows folder of "C:\Windows", folder 5 must be "C:\".
    EXPECT_EQ(Text(KnownFolderPath(5)), windows.substr(0, 3));
  }
  // The drivers folder is the system folder plus "Drivers".
  zr_mp_c pool;
  EXPECT_EQ(Text(ResolveKnownFolder(&pool, 4)),
            Text(JoinPath(&pool, KnownFolderPath(2), u"Drivers")));
  EXPECT_EQ(Text(KnownFolderPath(19)), Text(JoinPath(&pool, windows.c_str(), u"Temp")));
}

TEST(KnownFoldersTest, WindowsTemporaryFolderWithoutTheVariable) {
  if (!testenv::IsWindows()) GTEST_SKIP() << "Windows folders";
  ScopedVariable temp("TEMP", nullptr);
  // Resolved directly, since KnownFolderPath may already hold an answer found while TEMP was set.
  zr_mp_c pool;
  const char16_t* found = ResolveKnownFolder(&pool, kKnownFolderTemp);
  ASSERT_NE(found, nullptr);
  // From the user's stored environment, with its references expanded, or below the profile.
  size_t root = 0;
  bool rooted = false;
  ASSERT_EQ(ParsePath(found, &root, &rooted, nullptr, nullptr), 0u) << Text(found).size();
  EXPECT_TRUE(rooted && root != 0);
  // A '%' left in the path would mean a reference such as %USERPROFILE% was not expanded.
  EXPECT_EQ(wtext_find(found, kUntilNul, u'%'), nullptr);
}

}  // namespace
