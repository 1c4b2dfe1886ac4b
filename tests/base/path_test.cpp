/*
 * Checks how paths are parsed, canonicalized, joined and resolved against a base directory, by
 * tables of input and expected output and by runs in a real current directory. Functions that
 * return a new path take their memory from an ExactHeap, which keeps ownership, so a test reads
 * the result while that heap lives and frees nothing itself. CanonicalizePath works on the root
 * length and rooted flag that ParsePath reports, so the tests call the two in that order. Tests of
 * the current directory change state of the whole process and must not run beside others in the
 * same process.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/pool.h"
#include "support/test_env.h"

namespace {

// An allocator that hands out heap blocks of exactly the requested size (so that the sanitizers
// see every overrun of a result) and can be told to fail from some request on.
class ExactHeap : public malloc_i {
 public:
  // The limit counts from zero: 0 refuses the very first request, 2 lets two through and refuses
  // the third and all later ones. The default is out of reach, which leaves kAllocFailSize as the
  // only size refused on purpose.
  explicit ExactHeap(size_t fail_from = SIZE_MAX) : malloc_i{&kOps}, fail_from_(fail_from) {}
  ~ExactHeap() {
    // Blocks live as long as the allocator, so a returned path must not be used after its heap
    // goes out of scope.
    for (void* b : blocks_) std::free(b);
  }
  // A copy would hold the same block pointers and free them a second time.
  ExactHeap(const ExactHeap&) = delete;
  ExactHeap& operator=(const ExactHeap&) = delete;

  size_t requests() const { return requests_; }
  size_t failures() const { return failures_; }
  // Bytes asked for in the latest request, recorded even if that request was refused.
  uint32_t last_size() const { return last_size_; }

 private:
  static void* Alloc(malloc_i* self, uint32_t size) {
    auto* h = static_cast<ExactHeap*>(self);
    h->last_size_ = size;
    // The increment comes first in the condition so that it runs for refused requests too, and the
    // comparison sees the index of the current request, not the number including it.
    if (h->requests_++ >= h->fail_from_ || size == kAllocFailSize) {
      ++h->failures_;
      return nullptr;
    }
    // calloc may answer a size of zero with null, which would look like a failure, so an empty
    // request gets one byte.
    void* b = std::calloc(size == 0 ? 1 : size, 1);
    h->blocks_.push_back(b);
    return b;
  }
  static constexpr malloc_i_ops kOps = {&ExactHeap::Alloc};

  size_t fail_from_;
  size_t requests_ = 0;
  size_t failures_ = 0;
  uint32_t last_size_ = 0;
  std::vector<void*> blocks_;
};

// Gives a null result a visible text, so that a missing path fails a comparison with a readable
// message instead of being read through.
std::u16string Str(const char16_t* s) {
  return s == nullptr ? u"(null)" : std::u16string(s);
}

// For messages only: UTF-16 units as UTF-8 (surrogates as they come).
std::string Show(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Five bits, then six: U+00E4 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x24 = 0xA4.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Four, six and six bits. The two halves of a surrogate pair each take this branch and give
      // three bytes apiece.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Different unit strings always give different bytes in Show, so comparing the converted text
// hides no mismatch. The expected side must not be null, since only the actual side goes through
// Str.
#define EXPECT_PATH(expected, actual) EXPECT_EQ(Show(expected), Show(Str(actual)))

// ---- ParsePath --------------------------------------------------------------------------------

struct ParseCase {
  const char16_t* path;
  uint32_t error;
  // Length of the root in units: 2 for "C:", 6 for "\\.\C:", 8 for "\\srv\sh", and 0 if the path
  // merely starts with a separator.
  size_t root;
  // Set when a separator follows the root or the root is a share; "C:x.y" has a root but is not
  // rooted.
  bool rooted;
  // Index where the last component starts. It equals the length of the path when nothing follows
  // the last separator or the root.
  size_t name;
  // Index of the last dot in the name, or the length of the path without one. A dot that starts
  // the name does not count: ".profile" gives 8, its length, while "dir\.tar.gz" gives 8 because
  // the second dot stands there.
  size_t ext;
};

TEST(ParsePath, Table) {
  // Apart from the empty path, the failing rows start with two separators but lack a server or a
  // share name; in "\\srv\\x" the share is empty.
  const ParseCase cases[] = {
      {u"", kErrorInvalidName, 0, false, 0, 0},
      {u"\\\\", kErrorInvalidName, 0, false, 0, 0},
      {u"\\\\srv", kErrorInvalidName, 0, false, 0, 0},
      {u"\\\\srv\\", kErrorInvalidName, 0, false, 0, 0},
      {u"\\\\srv\\\\x", kErrorInvalidName, 0, false, 0, 0},
      {u"\\\\\\x", kErrorInvalidName, 0, false, 0, 0},
      {u"//srv/", kErrorInvalidName, 0, false, 0, 0},
      {u"C:", 0, 2, false, 2, 2},
      {u"C:x.y", 0, 2, false, 2, 3},
      {u"c:/x", 0, 2, true, 3, 4},
      {u"C:\\", 0, 2, true, 3, 3},
      {u"\\\\.\\C:\\x", 0, 6, true, 7, 8},
      {u"\\\\?\\C:\\a.b", 0, 6, true, 7, 8},
      {u"\\\\srv\\sh", 0, 8, true, 8, 8},
      {u"//srv/sh/a.txt", 0, 8, true, 9, 10},
      {u"\\", 0, 0, true, 1, 1},
      {u"/x.y.z", 0, 0, true, 1, 4},
      {u"a.b\\c", 0, 0, false, 4, 5},  // a dot in the directory is no extension
      {u"a.b/c.", 0, 0, false, 4, 5},
      {u".profile", 0, 0, false, 0, 8},
      {u"dir\\.profile", 0, 0, false, 4, 12},
      {u"dir\\.tar.gz", 0, 0, false, 4, 8},
      {u"x\\", 0, 0, false, 2, 2},
      {u"1:x", 0, 0, false, 0, 3},       // not a drive letter
      {u"\u00e4:x", 0, 0, false, 0, 3},  // nor is a non-ASCII letter
      {u"a:b:c", 0, 2, false, 2, 5},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Show(c.path));
    // No row expects 99, so an output that was not written shows up.
    size_t root = 99, name = 99, ext = 99;
    bool rooted = true;
    ASSERT_EQ(ParsePath(c.path, &root, &rooted, &name, &ext), c.error);
    if (c.error != 0) {
      EXPECT_EQ(root, 99u);  // outputs untouched on failure
      continue;
    }
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(rooted, c.rooted);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(ext, c.ext);
  }
  // Each output may be null, which leaves a plain validity check.
  EXPECT_EQ(ParsePath(nullptr, nullptr, nullptr, nullptr, nullptr), kErrorInvalidName);
  EXPECT_EQ(ParsePath(u"x", nullptr, nullptr, nullptr, nullptr), 0u);
}

// ---- CanonicalizePath / NormalizePath ---------------------------------------------------------

struct CanonCase {
  const char16_t* in;
  const char16_t* out;
};

TEST(CanonicalizePath, Table) {
  // A run of n dots climbs n - 1 levels, so "..." climbs two. A root stops the climb: "C:\a\...\b"
  // gives "C:\b". Without a root the surplus stays in front, as in "a\..\..\b", which becomes
  // "..\b". A result that would be empty is written as "." and one made of climbs alone ends in a
  // separator.
  const CanonCase cases[] = {
      {u"C:\\a\\b\\..\\c", u"C:\\a\\c"},
      {u"C:/a/b/", u"C:\\a\\b\\"},
      {u"C:\\a\\..\\..\\x", u"C:\\x"},
      {u"C:\\a\\...\\b", u"C:\\b"},
      {u"a\\..\\..\\b", u"..\\b"},
      {u"..", u"..\\"},
      {u"a\\..", u"."},
      {u"\\\\srv\\sh\\x\\..\\y", u"\\\\srv\\sh\\y"},
      // Roots and separators.
      {u"C:\\", u"C:\\"},
      {u"C:", u"C:"},
      {u"C:a\\..\\b", u"C:b"},
      {u"\\", u"\\"},
      {u"/a//b///c", u"\\a\\b\\c"},
      {u"\\\\srv\\sh", u"\\\\srv\\sh\\"},
      {u"//srv/sh/x/", u"\\\\srv\\sh\\x\\"},
      {u"\\\\srv\\sh\\..\\..\\x", u"\\\\srv\\sh\\x"},
      {u"\\\\.\\C:\\x\\..\\y", u"\\\\.\\C:\\y"},
      {u"\\..\\x", u"\\x"},
      {u"C:\\a\\b\\..\\..\\..\\..\\", u"C:\\"},
      // Dot runs.
      {u".", u"."},
      {u"./", u".\\"},
      {u"a\\..\\", u".\\"},
      {u"a\\.\\b\\.", u"a\\b"},
      {u"a\\b\\...\\c", u"c"},
      {u"a\\b\\c\\...", u"a"},
      {u"....", u"..\\..\\..\\"},
      {u"..\\..\\a", u"..\\..\\a"},
      {u"..\\a\\..\\..\\b\\", u"..\\..\\b\\"},
      {u"x\\...\\y", u"..\\y"},
      // Names with dots are names.
      {u"a.\\.b\\..c\\b.\\. a", u"a.\\.b\\..c\\b.\\. a"},
      {u"..x\\..", u"."},
  };
  for (const CanonCase& c : cases) {
    SCOPED_TRACE(Show(c.in));
    size_t root = 0;
    bool rooted = false;
    ASSERT_EQ(ParsePath(c.in, &root, &rooted, nullptr, nullptr), 0u);
    char16_t buf[64];
    const size_t n = CanonicalizePath(c.in, root, rooted, buf, 64);
    // The returned length leaves out the terminator.
    EXPECT_EQ(n, std::char_traits<char16_t>::length(c.out));
    EXPECT_PATH(c.out, buf);
    // Without a buffer the call only measures, so a caller can size a block first and fill it with
    // a second call.
    EXPECT_EQ(CanonicalizePath(c.in, root, rooted, nullptr, 0), n);

    ExactHeap heap;
    EXPECT_PATH(c.out, NormalizePath(&heap, c.in));
  }
}

// Every capacity from 0 up: the same length, a terminated prefix, nothing written beyond.
TEST(CanonicalizePath, BoundedBuffer) {
  const CanonCase cases[] = {
      {u"a\\..\\..\\b\\cd\\", u"..\\b\\cd\\"},
      {u"//srv/sh/x/../y", u"\\\\srv\\sh\\y"},
      {u"C:\\a\\..", u"C:\\"},
      {u"x\\..", u"."},
  };
  for (const CanonCase& c : cases) {
    size_t root = 0;
    bool rooted = false;
    ASSERT_EQ(ParsePath(c.in, &root, &rooted, nullptr, nullptr), 0u);
    const std::u16string full = c.out;
    // The last capacity, size + 1, is the first that holds the whole result with its terminator.
    for (size_t cap = 0; cap <= full.size() + 1; ++cap) {
      SCOPED_TRACE(Show(c.in) + " capacity " + std::to_string(cap));
      // The four extra units are guards behind the stated capacity; an overrun would change them.
      std::u16string buf(cap + 4, u'#');
      EXPECT_EQ(CanonicalizePath(c.in, root, rooted, &buf[0], cap), full.size());
      if (cap > 0) {
        // The terminator takes one unit of the capacity. For the result "." a capacity of 1 keeps
        // nothing and a capacity of 2 keeps the dot. With capacity 0 not even a terminator may be
        // written, hence the condition above.
        const size_t kept = std::min(cap - 1, full.size());
        EXPECT_EQ(buf.substr(0, kept), full.substr(0, kept));
        EXPECT_EQ(buf[kept], u'\0');
      }
      EXPECT_EQ(buf.substr(cap), u"####");
    }
  }
}

// Results on both sides of the 100-unit stack buffer, each in a block of its exact size.
TEST(NormalizePath, LongResults) {
  // Lengths exclude the terminator: 99 units still fit a buffer of 100, while 100 units are the
  // first that do not.
  for (size_t len : {98, 99, 100, 101, 250, 40000}) {
    SCOPED_TRACE(len);
    std::u16string expected = u"C:";
    while (expected.size() < len) expected += u"\\n";
    expected.resize(len);
    // An odd length cuts the last pair in half: 99 grows to 100 and is cut back to end in a
    // separator. That one would merge with the separator of the tail added below and shorten the
    // result, so a letter takes its place.
    if (expected.back() == u'\\') expected.back() = u'm';
    // All additions must vanish: the climb at the root goes nowhere, the doubled separator after
    // it collapses, and "/x/./.." cancels itself without leaving a separator at the end.
    const std::u16string in = u"C:/../" + expected.substr(2) + u"/x/./..";
    ExactHeap heap;
    char16_t* out = NormalizePath(&heap, in.c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(out), expected);
    // Room for the text and its terminator, no more: 99 units ask for 200 bytes.
    EXPECT_EQ(heap.last_size(), (len + 1) * sizeof(char16_t));
  }
}

TEST(NormalizePath, Failures) {
  ExactHeap heap;
  EXPECT_EQ(NormalizePath(&heap, nullptr), nullptr);
  EXPECT_EQ(NormalizePath(&heap, u""), nullptr);
  EXPECT_EQ(NormalizePath(&heap, u"\\\\srv"), nullptr);
  EXPECT_EQ(NormalizePath(nullptr, u"C:\\x"), nullptr);
  ExactHeap broke(0);
  EXPECT_EQ(NormalizePath(&broke, u"C:\\x"), nullptr);
  // With 300 units the result exceeds the stack buffer, so the refusal is met on the long route as
  // well.
  EXPECT_EQ(NormalizePath(&broke, std::u16string(300, u'x').c_str()), nullptr);
  // One refused request for each of the two calls: a failure is not retried.
  EXPECT_EQ(broke.failures(), 2u);
}

// ---- JoinPath ---------------------------------------------------------------------------------

TEST(JoinPath, Table) {
  // One separator is taken from each side if present and one is put between, so even an empty
  // first part yields a leading separator. Nothing else is normalized: "C:/a/" and "/b/" give
  // "C:/a\b/". A null part counts as empty.
  struct Case {
    const char16_t* first;
    const char16_t* second;
    const char16_t* out;
  } cases[] = {
      {u"C:\\a\\", u"\\b", u"C:\\a\\b"},
      {u"C:\\a", u"b", u"C:\\a\\b"},
      {u"C:/a/", u"/b/", u"C:/a\\b/"},
      {u"a\\\\", u"\\\\b", u"a\\\\\\b"},  // only one separator goes from each side
      {u"", u"x", u"\\x"},
      {u"", u"\\x", u"\\x"},
      {u"a", u"", u"a\\"},
      {nullptr, nullptr, u"\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(Str(c.first)) + " + " + Show(Str(c.second)));
    ExactHeap heap;
    EXPECT_PATH(c.out, JoinPath(&heap, c.first, c.second));
  }
  ExactHeap broke(0);
  EXPECT_EQ(JoinPath(&broke, u"a", u"b"), nullptr);
  EXPECT_EQ(JoinPath(nullptr, u"a", u"b"), nullptr);
}

// ---- FullPath ---------------------------------------------------------------------------------

// Cases that never need the current directory: the path is absolute or the base is rooted.
TEST(FullPath, AgainstRootedBase) {
  // A plain relative path is appended to the base, and one with a leading separator keeps only the
  // root of the base. A drive without a separator behind it joins the base if the drives match, so
  // "c:x" gives "C:\dir\x". "C:" alone adds an empty part and ends in a separator, while an empty
  // path returns the base as it is.
  struct Case {
    const char16_t* base;
    const char16_t* path;
    const char16_t* out;  // null: no result
  } cases[] = {
      {u"C:\\dir", u"x", u"C:\\dir\\x"},
      {u"C:\\dir", u"\\x", u"C:\\x"},
      {u"C:\\dir", u"/", u"C:\\"},
      {u"C:\\dir", u"c:x", u"C:\\dir\\x"},  // same drive, letter case aside
      {u"C:\\dir", u"C:", u"C:\\dir\\"},
      {u"C:\\dir", u"", u"C:\\dir"},
      {u"C:\\dir", nullptr, u"C:\\dir"},
      {u"C:\\dir", u".", u"C:\\dir"},
      {u"C:\\dir", u"..\\..\\..", u"C:\\"},
      {u"C:\\dir", u"a\\..\\b\\", u"C:\\dir\\b\\"},
      {u"C:/dir/./sub/../", u"x/y", u"C:\\dir\\x\\y"},
      {u"C:\\dir", u"E:\\a\\..\\b", u"E:\\b"},
      {u"C:\\dir", u"\\\\srv\\sh\\x\\..", u"\\\\srv\\sh\\"},
      {u"C:\\dir", u"\\\\srv", nullptr},
      {u"\\\\srv\\sh\\d", u"\\x", u"\\\\srv\\sh\\x"},
      {u"\\\\srv\\sh\\d", u"..\\..\\x", u"\\\\srv\\sh\\x"},
      {u"\\home\\u", u"x", u"\\home\\u\\x"},
      {u"\\home\\u", u"\\x", u"\\x"},
      {u"/home/u", u"../../../v", u"\\v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(Str(c.base)) + " : " + Show(Str(c.path)));
    ExactHeap heap;
    char16_t* out = FullPath(&heap, c.base, c.path);
    // A null expectation cannot go through EXPECT_PATH, which would build a string from the null
    // pointer.
    if (c.out == nullptr) {
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_PATH(c.out, out);
    }
  }
}

// "D:x" against a directory on another drive takes that drive's current directory, or its root
// where drives have no current directory.
TEST(FullPath, OtherDriveRelative) {
  ExactHeap heap;
  const char16_t* drive_dir = DriveCurrentDirectory(&heap, u'D');
  if (!testenv::IsWindows()) {
    EXPECT_EQ(drive_dir, nullptr);
  }
  std::u16string expected = u"D:\\x";
  // Whether drive D has a directory depends on the machine, so the expectation is derived from the
  // drive's own answer, and the drive's root stands when there is none.
  if (drive_dir != nullptr) expected = Str(NormalizePath(&heap, JoinPath(&heap, drive_dir, u"x")));
  EXPECT_PATH(expected, FullPath(&heap, u"C:\\dir", u"D:x"));
  EXPECT_EQ(DriveCurrentDirectory(&heap, u'1'), nullptr);
}

TEST(FullPath, AllocationFailure) {
  ExactHeap broke(0);
  EXPECT_EQ(FullPath(&broke, u"C:\\dir", u"x"), nullptr);
  EXPECT_EQ(FullPath(&broke, u"C:\\dir", u"C:\\x"), nullptr);
  EXPECT_EQ(broke.failures(), 2u);
  EXPECT_EQ(FullPath(nullptr, u"C:\\dir", u"x"), nullptr);
}

// ---- The current directory --------------------------------------------------------------------

// Sets the current directory to a fresh folder (with a non-ASCII name) and restores it.
class CurrentDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    // The bytes are UTF-8 for U+00FC. An ASCII name would survive a bytewise copy and leave the
    // conversion to UTF-16 untested.
    dir_ = std::filesystem::path(testenv::NewTempDir("cwd")) / std::filesystem::u8path("d\xC3\xBC");
    std::filesystem::create_directory(dir_);
    std::filesystem::current_path(dir_);
    // Read back from the system rather than taken from dir_, because the two can differ in
    // spelling, for instance when the temporary folder is reached through a symbolic link.
    cwd_ = std::filesystem::current_path().u16string();
    for (char16_t& c : cwd_) {
      if (c == u'/') c = u'\\';
    }
  }
  void TearDown() override {
    std::error_code ec;
    // This overload reports an error instead of throwing. It also runs after a failed assertion,
    // when the process may still be in a deeper folder.
    std::filesystem::current_path(saved_, ec);
    EXPECT_FALSE(ec) << "could not restore the current directory";
  }

  std::filesystem::path saved_;
  std::filesystem::path dir_;
  std::u16string cwd_;  // the current directory as this system writes paths
};

TEST_F(CurrentDirectoryTest, ReadsAndResolves) {
  ExactHeap heap;
  // Checks the setup itself: the name must come back as a separator, "d" and a single unit for
  // U+00FC.
  ASSERT_EQ(cwd_.substr(cwd_.size() - 3), u"\\d\u00fc");
  EXPECT_PATH(cwd_, CurrentDirectory(&heap));

  size_t root = 0;
  bool rooted = false;
  ASSERT_EQ(ParsePath(cwd_.c_str(), &root, &rooted, nullptr, nullptr), 0u);
  ASSERT_TRUE(rooted);

  EXPECT_PATH(cwd_, FullPath(&heap, nullptr, nullptr));
  EXPECT_PATH(cwd_ + u"\\y", FullPath(&heap, nullptr, u"x\\..\\y"));
  // A base that is itself relative is first resolved against the current directory, and an empty
  // one counts like ".".
  EXPECT_PATH(cwd_ + u"\\y", FullPath(&heap, u".", u"y"));
  EXPECT_PATH(cwd_ + u"\\y", FullPath(&heap, u"", u"y"));
  EXPECT_PATH(cwd_ + u"\\sub\\y", FullPath(&heap, u"sub", u"y"));
  // Only the root of the current directory survives: with "C:" the result is "C:\z", and with an
  // empty root, as on POSIX, it is "\z".
  EXPECT_PATH(cwd_.substr(0, root) + u"\\z", FullPath(&heap, nullptr, u"\\z"));

  if (testenv::IsWindows()) {
    EXPECT_PATH(cwd_, DriveCurrentDirectory(&heap, cwd_[0]));
    // Drive letter and colon with no separator, which refers to the current directory of that
    // drive, here cwd_.
    std::u16string drive_rel = cwd_.substr(0, 2) + u"x";
    EXPECT_PATH(cwd_ + u"\\x", FullPath(&heap, nullptr, drive_rel.c_str()));
  } else {
    EXPECT_EQ(DriveCurrentDirectory(&heap, u'C'), nullptr);
    EXPECT_PATH(u"C:\\x", FullPath(&heap, nullptr, u"C:x"));
  }

  ExactHeap broke(0);
  EXPECT_EQ(CurrentDirectory(&broke), nullptr);
  EXPECT_EQ(CurrentDirectory(nullptr), nullptr);
}

// The directory is read into a 300-unit buffer: 299 units fit, 300 do not. Windows itself
// refuses such current directories, so this runs on POSIX systems only.
TEST_F(CurrentDirectoryTest, LengthLimit) {
  if (testenv::IsWindows()) GTEST_SKIP() << "the system limits the current directory itself";
  for (size_t want : {299, 300}) {
    SCOPED_TRACE(want);
    std::filesystem::path deep = dir_;
    std::u16string text = cwd_;
    // The loop needs room for at least a separator and one letter.
    ASSERT_LT(text.size() + 2, want);
    while (text.size() < want) {
      // Components of at most 100 units, never leaving a remainder of one (a bare separator).
      const size_t rest = want - text.size();
      size_t part = rest - 1;
      // Only a rest of 102 takes the 50: a part of 100 would use 101 units and leave one. With 50,
      // this round and the next use 51 units each.
      if (part > 100) part = rest - 101 >= 2 ? 100 : 50;
      deep /= std::string(part, 'p');
      text += u'\\' + std::u16string(part, u'p');
      std::filesystem::create_directories(deep);
    }
    ASSERT_EQ(text.size(), want);
    std::filesystem::current_path(deep);
    ExactHeap heap;
    if (want < 300) {
      EXPECT_PATH(text, CurrentDirectory(&heap));
      // The limit applies to the current directory alone; the resolved path has 301 units and
      // still comes through.
      EXPECT_PATH(text + u"\\x", FullPath(&heap, nullptr, u"x"));
    } else {
      EXPECT_EQ(CurrentDirectory(&heap), nullptr);
      // With no base to start from, the failure carries through to the caller.
      EXPECT_EQ(FullPath(&heap, nullptr, u"x"), nullptr);
    }
    std::filesystem::current_path(dir_);
  }
}

}  // namespace
