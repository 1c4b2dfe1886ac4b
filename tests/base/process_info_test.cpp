#include "base/process_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "support/test_env.h"

#ifdef _WIN32
#include "base/win32_support.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::u16string Text(const char16_t* t) {
  return t != nullptr ? std::u16string(t) : u"(null)";
}

// Brings a native path into the form the library returns, UTF-16 with backslashes, so that it can
// serve as an expected value.
std::u16string P(const std::string& native) {
  // The call without a buffer measures. One more unit leaves room for the terminator, which the
  // resize to the returned length cuts off again: "a/b" needs 3 units, gets 4 and ends with 3.
  std::u16string out(utf8_to_utf16(nullptr, 0, native.c_str(), kUntilNul) + 1, u'\0');
  out.resize(utf8_to_utf16(&out[0], out.size(), native.c_str(), kUntilNul));
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
  }
  return out;
}

std::string Utf8(const char16_t* text) {
  std::string out(utf16_to_utf8(nullptr, 0, text, kUntilNul) + 1, '\0');
  out.resize(utf16_to_utf8(&out[0], out.size(), text, kUntilNul));
  return out;
}

void SetVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  std::wstring n(name.begin(), name.end()), v(value.begin(), value.end());
  SetEnvironmentVariableW(n.c_str(), v.c_str());
#else
  // The last argument allows overwriting, which PATH needs because it usually exists already.
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

// The environment is read once per process, so what the tests look for in it is put there before
// main: a variable, and a folder at the front of PATH holding a program found nowhere else.
struct EnvironmentFixture {
  // Kept so that a test can build the expected location of the program placed here.
  std::string path_dir;
  EnvironmentFixture() {
    SetVariable("KORVO_PROCESS_INFO_TEST", "Some Value");
    path_dir = testenv::NewTempDir("pi-path");
    std::ofstream(fs::path(path_dir) / "korvo-find-me") << "x";
    // Lies in the same PATH folder as the program, to show that the search there passes over
    // directories.
    fs::create_directory(fs::path(path_dir) / "korvo-a-directory");
    // The search splits PATH at ';' on every platform.
    const char* old = std::getenv("PATH");
    // The own folder goes first so that it is searched before the inherited entries. If PATH was
    // unset, the value ends in ";" and so has an empty last entry.
    SetVariable("PATH", path_dir + ";" + (old != nullptr ? old : ""));
  }
};
// The static local is built once, on the first call, so each caller sees the same folder.
const EnvironmentFixture& Fixture() {
  static const EnvironmentFixture fixture;
  return fixture;
}
// Its initializer is what runs Fixture() ahead of main, before a test can trigger the first read
// of the environment.
const bool kFixtureReady = (Fixture(), true);

TEST(ProcessInfoTest, DerivationsFromAModulePath) {
  // A path counts as an executable's only if it is rooted and has a name, so "C:x.exe" and
  // "C:\dir\" do not. The base name loses its last extension only: "a.b.c" gives "a.b". The folder
  // loses its trailing separator unless that belongs to the root: "C:\dir\prog.exe" gives
  // "C:\dir", but "C:\prog.exe" gives "C:\".
  struct Case {
    const char16_t* path;
    bool executable;
    const char16_t* base;
    const char16_t* folder;
  } cases[] = {
      {u"C:\\dir\\prog.exe", true, u"prog", u"C:\\dir"},
      {u"C:\\prog.exe", true, u"prog", u"C:\\"},
      {u"C:\\dir.d\\prog", true, u"prog", u"C:\\dir.d"},
      {u"C:\\dir\\.profile", true, u".profile", u"C:\\dir"},
      {u"C:\\dir\\a.b.c", true, u"a.b", u"C:\\dir"},
      {u"C:/dir/sub/x.exe", true, u"x", u"C:/dir/sub"},
      {u"\\\\srv\\share\\x.exe", true, u"x", u"\\\\srv\\share\\"},
      {u"\\usr\\bin\\tool", true, u"tool", u"\\usr\\bin"},
      {u"\\_", true, u"_", u"\\"},
      {u"C:\\dir\\", false, u"", u"C:\\dir"},
      {u"rel\\x.exe", false, u"x", u"rel"},
      {u"C:x.exe", false, u"x", u"C:"},
  };
  for (const Case& c : cases) {
    zr_mp_c pool;
    EXPECT_EQ(IsExecutablePath(c.path), c.executable) << Utf8(c.path);
    EXPECT_EQ(Text(BaseNameOfPath(&pool, c.path)), Text(c.base)) << Utf8(c.path);
    EXPECT_EQ(Text(FolderOfPath(&pool, c.path)), Text(c.folder)) << Utf8(c.path);
  }
  zr_mp_c pool;
  EXPECT_FALSE(IsExecutablePath(u""));
  // A path that cannot be parsed gives null, unlike "C:\dir\", whose base name is merely empty.
  EXPECT_EQ(BaseNameOfPath(&pool, u"\\\\srv"), nullptr);
}

TEST(ProcessInfoTest, TheRunningExecutable) {
  const char16_t* module = ModulePath();
  EXPECT_EQ(ModulePath(), module);
  EXPECT_EQ(OwnExecutablePath(), module);
  // Ties the test to the name of its binary; renaming the build target breaks this line and the
  // file name below.
  EXPECT_EQ(Text(ModuleBaseName()), u"process_info_test");
  zr_mp_c pool;
  const std::u16string file =
      testenv::IsWindows() ? u"process_info_test.exe" : u"process_info_test";
  EXPECT_EQ(Text(JoinPath(&pool, ModuleFolder(), file.c_str())), Text(module));
  // Starts as true so that an output left unwritten is noticed.
  bool is_dir = true;
  EXPECT_EQ(QueryPathExists(module, &is_dir), 0u);
  EXPECT_FALSE(is_dir);
}

TEST(ProcessInfoTest, NamesAndStartDirectory) {
  EXPECT_NE(Text(ComputerName()), u".");
  EXPECT_EQ(ComputerName(), ComputerName());
  zr_mp_c pool;
  const char16_t* user = UserName(&pool);
  ASSERT_NE(user, nullptr);
  // "?" when the system knows no name for this user (a container without a password entry).
  EXPECT_NE(Text(user), u"");
  EXPECT_EQ(StartDirectory(), StartDirectory());
  // Holds only while no test in this binary changes the current directory.
  EXPECT_EQ(Text(StartDirectory()), Text(CurrentDirectory(&pool)));
}

TEST(ProcessInfoTest, EnvironmentLookup) {
  // The name is given in lower case: letter case is ignored in the name but kept in the value.
  EXPECT_EQ(Text(GetEnvironmentValue(u"korvo_process_info_test")), u"Some Value");
  // One letter short of the real name, so a lookup that accepts a prefix would wrongly succeed.
  EXPECT_EQ(GetEnvironmentValue(u"KORVO_PROCESS_INFO_TES"), nullptr);
  bool found8 = false;
  // The block is an array of "NAME=value" strings that ends with a null pointer.
  for (const char* const* e = EnvironmentBlockUtf8(); *e != nullptr; ++e) {
    found8 = found8 || std::strcmp(*e, "KORVO_PROCESS_INFO_TEST=Some Value") == 0;
  }
  EXPECT_TRUE(found8);

  // A leading "=" belongs to the name, so "=C:=C:\dir" splits into "=C:" and "C:\dir", and looking
  // up "C:" finds nothing. An entry without "=", like "B", never matches. Case is ignored beyond
  // ASCII too: U+00E4 finds U+00C4.
  const char16_t* block[] = {u"Path=C:\\x", u"=C:=C:\\dir",   u"A=1", u"B",
                             u"STRASSE=s",  u"\u00c4=umlaut", nullptr};
  struct Case {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"PATH", u"C:\\x"}, {u"=C:", u"C:\\dir"}, {u"C:", nullptr},
      {u"", nullptr},      {u"a", u"1"},         {u"AB", nullptr},
      {u"B", nullptr},     {u"=", nullptr},      {u"\u00e4", u"umlaut"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(FindEnvironmentValue(block, c.name)), Text(c.value)) << Utf8(c.name);
  }
}

class FindExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testenv::NewTempDir("pi-find");
    // Here "prog" is a directory, while bin2 holds a file of the same name.
    fs::create_directories(fs::path(dir_) / "bin1" / "prog");
    fs::create_directories(fs::path(dir_) / "bin2");
    std::ofstream(fs::path(dir_) / "bin2" / "prog") << "x";
  }
  void TearDown() override {
    std::error_code ec;
    // A folder that cannot be removed stays behind without failing the test.
    fs::remove_all(dir_, ec);
  }
  std::u16string Path(const std::string& rel) const { return P((fs::path(dir_) / rel).string()); }
  std::string dir_;
};

TEST_F(FindExecutableTest, FolderThenSearchListNeverADirectory) {
  zr_mp_c pool;
  const std::u16string bin1 = Path("bin1"), bin2 = Path("bin2"), prog = Path("bin2/prog");
  // The search must pass the directory in bin1, step over the empty entry between the two
  // semicolons and still reach bin2.
  const std::u16string list = bin1 + u";;" + bin2;
  EXPECT_EQ(Text(FindExecutable(&pool, 0, nullptr, list.c_str(), u"prog")), prog);
  EXPECT_EQ(Text(FindExecutable(&pool, 0, bin2.c_str(), nullptr, u"prog")), prog);
  // A directory named like the program is never taken, wherever it is found.
  EXPECT_EQ(FindExecutable(&pool, 0, bin1.c_str(), bin1.c_str(), u"prog"), nullptr);
  EXPECT_EQ(FindExecutable(&pool, 0, nullptr, list.c_str(), u"absent"), nullptr);
  EXPECT_EQ(FindExecutable(&pool, 0, nullptr, list.c_str(), u""), nullptr);
  // No extension is ever added.
  EXPECT_EQ(FindExecutable(&pool, 0, nullptr, list.c_str(), u"pro"), nullptr);
}

TEST_F(FindExecutableTest, WalksPathOnlyWhenAskedAndTheListIsEmpty) {
  zr_mp_c pool;
  const std::u16string expected = P((fs::path(Fixture().path_dir) / "korvo-find-me").string());
  EXPECT_EQ(
      Text(FindExecutable(&pool, kFindInPathVariable, Path("bin1").c_str(), u"", u"korvo-find-me")),
      expected);
  EXPECT_EQ(Text(FindExecutable(&pool, kFindInPathVariable, nullptr, nullptr, u"korvo-find-me")),
            expected);
  EXPECT_EQ(FindExecutable(&pool, 0, nullptr, nullptr, u"korvo-find-me"), nullptr);
  // A given list replaces PATH.
  EXPECT_EQ(
      FindExecutable(&pool, kFindInPathVariable, nullptr, Path("bin2").c_str(), u"korvo-find-me"),
      nullptr);
  EXPECT_EQ(FindExecutable(&pool, kFindInPathVariable, nullptr, nullptr, u"korvo-a-directory"),
            nullptr);
}

}  // namespace

// ---- Whether a process still runs -------------------------------------------------------------

TEST(ProcessRunsTest, OnlyTheSameProcessOfTheSameStartRuns) {
  const process_stamp_t own = OwnProcessStamp();
  ASSERT_NE(own.start_time, 0u);
  EXPECT_EQ(OwnProcessStamp().start_time, own.start_time);
  EXPECT_EQ(ProcessStampOf(own.pid).start_time, own.start_time);
  EXPECT_EQ(ProcessStampOf(0xFFFFFFFCu).start_time, 0u);
  struct Case {
    const char* what;
    process_stamp_t stamp;
    bool runs;
  };
  const Case cases[] = {
      {"this process", own, true},
      {"its id, started at another time (a reused id)", {own.pid, own.start_time + 1}, false},
      {"its id without a start time", {own.pid, 0}, false},
      {"an id no process has", {0xFFFFFFFCu, own.start_time}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProcessRuns(c.stamp), c.runs);
  }
}

#ifndef _WIN32
// A process that ended, its id not taken again yet: ended, whatever start it is asked with.
TEST(ProcessRunsTest, AnEndedChildNoLongerRuns) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessRuns({static_cast<uint32_t>(child), OwnProcessStamp().start_time}));
  EXPECT_EQ(ProcessStampOf(static_cast<uint32_t>(child)).start_time, 0u);
}
#endif
