#include "process/process_launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/process_info.h"
#include "base/text_util.h"
#include "support/test_env.h"

namespace {

// Widens char by char without decoding, so the text must be ASCII; that includes the temporary
// folder's path.
std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Keeps the low byte of each unit, which is enough for ASCII. A null pointer gives an empty
// string, so tests that must tell a null field from an empty one compare the pointer itself.
std::string U8(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A launcher reference that goes with its scope.
struct Launcher {
  ProcessLauncher* p = nullptr;
  // EXPECT is used because a fatal ASSERT cannot be used in a constructor. If creation fails, p
  // may stay null, which the destructor allows for.
  Launcher() { EXPECT_EQ(CreateProcessLauncher(&p), 0u); }
  // Gives back the one reference that creation handed out, so a test using this wrapper must not
  // release it too.
  ~Launcher() {
    if (p != nullptr) p->ProcRelease();
  }
  ProcessLauncher* operator->() { return p; }
};

// Copies the list in its stored order, which lets the callers check sorting as well as content.
// The array must exist already, because the slot after the last entry is read to check for the
// closing null.
std::vector<std::string> Entries(ProcessLauncher* p) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < p->envCount; ++i) out.push_back(U8(p->envItems[i]));
  EXPECT_EQ(p->envItems[p->envCount], nullptr);
  return out;
}

// ---- Command line ---------------------------------------------------------------------------

struct QuoteCase {
  std::vector<std::u16string> args;
  std::u16string expected;
};

// The program name is put in quotes even when it is plain; a later argument is quoted if it is
// empty or has a space, but not for a tab alone. Backslashes are doubled just before a quote or
// the closing quote: two backslashes and a quote become five backslashes and a quote, while a
// trailing backslash in an unquoted word stays single. An empty argument list gives an empty line,
// not null.
TEST(BuildCommandLine, QuotesAsTheRuntimeSplits) {
  const QuoteCase cases[] = {
      {{u"prog"}, u"\"prog\""},
      {{u"C:\\p.exe", u"plain"}, u"\"C:\\p.exe\" plain"},
      {{u"p", u"with space"}, u"\"p\" \"with space\""},
      {{u"p", u""}, u"\"p\" \"\""},
      {{u"p", u"x\"y"}, u"\"p\" x\\\"y"},
      {{u"p", u"C:\\My Dir\\"}, u"\"p\" \"C:\\My Dir\\\\\""},
      {{u"p", u"trail\\"}, u"\"p\" trail\\"},
      {{u"p", u"a\\\\\"b"}, u"\"p\" a\\\\\\\\\\\"b"},
      {{u"p", u"\\\\srv\\share"}, u"\"p\" \\\\srv\\share"},
      {{u"p", u"tab\there"}, u"\"p\" tab\there"},
      {{u"p", u"say \"hi\" \\"}, u"\"p\" \"say \\\"hi\\\" \\\\\""},
      {{u""}, u"\"\""},
      {{}, u""},
  };
  for (const QuoteCase& c : cases) {
    // Holds pointers into c.args, so those strings must stay unchanged until the line is built;
    // the closing null marks the end of the list.
    std::vector<const char16_t*> argv;
    for (const auto& a : c.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    zr_mp_c pool;
    char16_t* line = BuildCommandLine(&pool, argv.data());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::u16string(line), c.expected) << U8(c.expected.c_str());
  }
}

// ---- Environment ----------------------------------------------------------------------------

TEST(ProcessLauncherEnvironment, SortsReplacesAndRemovesWithoutRegardToCase) {
  // One ProcSetVariable call and the whole list expected after it. The steps share one launcher,
  // so each builds on the result of the one before and their order matters.
  struct Step {
    const char16_t* name;
    // Null means that name holds a whole entry: "c=3" adds c with value 3, and "PATH=" removes
    // Path. An empty text removes the variable, as "B" does with b=2.
    const char16_t* value;
    std::vector<std::string> after;
  };
  Launcher l;
  // Out of order on purpose. The last entry's name itself begins with '=', so the separator is the
  // next '=' and the name is "=C:".
  const char16_t* initial[] = {u"b=2", u"PATH=C:\\old", u"a=1", u"=C:=C:\\", nullptr};
  l->ProcSetEnvironment(initial);
  EXPECT_EQ(Entries(l.p), (std::vector<std::string>{"=C:=C:\\", "a=1", "b=2", "PATH=C:\\old"}));
  // A replaced entry takes the new spelling, so PATH becomes Path. "x=y=z" splits at its first '='
  // into x and "y=z". An empty name changes nothing.
  const Step steps[] = {
      {u"Path", u"C:\\new", {"=C:=C:\\", "a=1", "b=2", "Path=C:\\new"}},
      {u"A_B", u"x", {"=C:=C:\\", "a=1", "A_B=x", "b=2", "Path=C:\\new"}},
      {u"c=3", nullptr, {"=C:=C:\\", "a=1", "A_B=x", "b=2", "c=3", "Path=C:\\new"}},
      {u"B", u"", {"=C:=C:\\", "a=1", "A_B=x", "c=3", "Path=C:\\new"}},
      {u"missing", u"", {"=C:=C:\\", "a=1", "A_B=x", "c=3", "Path=C:\\new"}},
      {u"", u"ignored", {"=C:=C:\\", "a=1", "A_B=x", "c=3", "Path=C:\\new"}},
      {u"=D:", u"D:\\x", {"=C:=C:\\", "=D:=D:\\x", "a=1", "A_B=x", "c=3", "Path=C:\\new"}},
      {u"x=y=z",
       nullptr,
       {"=C:=C:\\", "=D:=D:\\x", "a=1", "A_B=x", "c=3", "Path=C:\\new", "x=y=z"}},
      {u"PATH=", nullptr, {"=C:=C:\\", "=D:=D:\\x", "a=1", "A_B=x", "c=3", "x=y=z"}},
  };
  for (const Step& s : steps) {
    l->ProcSetVariable(s.name, s.value);
    EXPECT_EQ(Entries(l.p), s.after) << U8(s.name);
  }
  // Removing a missing name and setting an empty one are ignored rather than kept as errors.
  EXPECT_EQ(l->firstError, 0u);
}

TEST(ProcessLauncherEnvironment, GrowsPastItsFirstArray) {
  Launcher l;
  // An explicit empty list; without it the first ProcSetVariable would start from our own
  // environment and the exact comparison below would fail.
  const char16_t* none[] = {nullptr};
  l->ProcSetEnvironment(none);
  std::vector<std::string> expected;
  // Counting down from V1099 to V1000 puts each new name in front of those already there, so
  // growth is tested together with moving entries. Four digits throughout keep text order equal to
  // number order.
  for (int i = 99; i >= 0; --i) {
    std::u16string name = u"V" + U16(std::to_string(1000 + i));
    l->ProcSetVariable(name.c_str(), u"v");
  }
  for (int i = 0; i < 100; ++i) expected.push_back("V" + std::to_string(1000 + i) + "=v");
  EXPECT_EQ(Entries(l.p), expected);
}

TEST(ProcessLauncherEnvironment, FirstVariableStartsFromOurEnvironment) {
  Launcher l;
  l->ProcSetVariable(u"KORVO_PROCESS_TEST_VAR", u"1");
  // Every variable of ours is there (names that differ only in case become one entry).
  size_t ours = 0;
  for (const char16_t* const* e = EnvironmentBlock(); *e != nullptr; ++e, ++ours) {
    // The first character is taken without looking at it, so a name that begins with '=' survives:
    // "=C:=C:\" gives "=C:" and not an empty name.
    std::u16string name(*e, *e + 1);
    for (const char16_t* c = *e + 1; *c != 0 && *c != u'='; ++c) name += *c;
    EXPECT_NE(FindEnvironmentValue(l->envItems, name.c_str()), nullptr) << U8(*e);
  }
  // Guards against an empty environment, for which the loop above would pass without checking
  // anything.
  ASSERT_GT(ours, 0u);
  EXPECT_NE(FindEnvironmentValue(l->envItems, u"PATH"), nullptr);
  EXPECT_EQ(std::u16string(FindEnvironmentValue(l->envItems, u"KORVO_PROCESS_TEST_VAR")), u"1");
}

TEST(ProcessLauncherEnvironment, AKeptErrorStopsSetEnvironment) {
  Launcher l;
  // A password without a user is refused, which is a simple way to get an error kept.
  l->ProcSetCredentials(u"", u"secret");
  ASSERT_EQ(l->firstError, kErrorInvalidParameter);
  const char16_t* entries[] = {u"A=1", nullptr};
  l->ProcSetEnvironment(entries);
  // Still null: the call returned without building a list, because an earlier error was already
  // kept.
  EXPECT_EQ(l->envItems, nullptr);
}

// ---- Credentials ----------------------------------------------------------------------------

TEST(ProcessLauncherCredentials, SplitsDomainAndUser) {
  struct Case {
    const char16_t* input;
    const char* domain;  // null: the computer name
    const char* user;
  };
  // A backslash takes precedence over '/' and '@': "a\b@c" gives domain a and user "b@c", and
  // "x/y\z" gives domain "x/y". With '@' the order turns round, the user coming first.
  const Case cases[] = {
      {u"corp\\alice", "corp", "alice"},
      {u"corp/alice", "corp", "alice"},
      {u"alice@corp.example", "corp.example", "alice"},
      {u"a\\b@c", "a", "b@c"},
      {u"x/y\\z", "x/y", "z"},
      {u"alice", nullptr, "alice"},
  };
  for (const Case& c : cases) {
    // A new launcher for each case, so that an error kept by one cannot affect the next.
    Launcher l;
    l->ProcSetCredentials(c.input, u"pw");
    EXPECT_EQ(l->firstError, 0u);
    EXPECT_EQ(U8(l->user), c.user) << U8(c.input);
    EXPECT_EQ(U8(l->domain), c.domain != nullptr ? c.domain : U8(ComputerName())) << U8(c.input);
    EXPECT_EQ(U8(l->password), "pw");
  }
}

TEST(ProcessLauncherCredentials, EmptyUserClearsOrRefusesAPassword) {
  Launcher l;
  l->ProcSetCredentials(u"corp\\alice", u"pw");
  // With both texts empty the earlier user and domain are dropped and no error is kept; the same
  // empty user with a password would be an error.
  l->ProcSetCredentials(u"", u"");
  EXPECT_EQ(l->user, nullptr);
  EXPECT_EQ(l->domain, nullptr);
  EXPECT_EQ(l->firstError, 0u);
  l->ProcSetCredentials(nullptr, u"pw");
  EXPECT_EQ(l->firstError, kErrorInvalidParameter);
}

// ---- Starting and waiting -------------------------------------------------------------------

class ProcessLauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder for each test, so out.txt and in.txt of different tests cannot meet.
    dir_ = testenv::NewTempDir("process");
    zr_mp_c pool;
    // The child program is expected beside the test program. The path is copied into the member,
    // so it outlives the local pool.
    child_ = JoinPath(&pool, ModuleFolder(), KORVO_CHILD_NAME);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name) { return dir_ + testenv::Native("/" + name); }

  // Starts the child with `args` (after its own name) and optional standard input text; returns
  // the start error and fills the exit code and the standard output.
  Status Run(const std::vector<std::u16string>& args, uint32_t* exit_code, std::string* output,
             const std::string* input = nullptr) {
    Launcher l;
    std::u16string out_path = U16(File("out.txt"));
    FileHandle out = kInvalidFile, in = kInvalidFile;
    EXPECT_EQ(OpenFileByPath(out_path.c_str(), kOpenExtract, &out), 0u);
    l->ProcSetStdOut(out);
    l->ProcSetStdErr(out);
    if (input != nullptr) {
      std::u16string in_path = U16(File("in.txt"));
      FileHandle w = kInvalidFile;
      EXPECT_EQ(OpenFileByPath(in_path.c_str(), kOpenExtract, &w), 0u);
      EXPECT_EQ(WriteFileBytes(w, input->data(), input->size(), nullptr), 0u);
      CloseFileHandle(w).Ignore();
      EXPECT_EQ(OpenFileByPath(in_path.c_str(), kOpenProbe, &in), 0u);
      l->ProcSetStdIn(in);
      CloseFileHandle(in).Ignore();
    }
    CloseFileHandle(out).Ignore();  // the launcher holds its own copies
    std::vector<const char16_t*> argv{child_.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Status error = l->ProcStart(argv.data());
    EXPECT_EQ(l->stdOut, kInvalidFile);  // the copies are gone after the start
    *exit_code = l->ProcWaitExitCode();
    *output = testenv::ReadAll(File("out.txt"));
    return error;
  }

  std::string dir_;
  std::u16string child_;
};

TEST_F(ProcessLauncherRun, ArgumentsArriveUnchanged) {
  // The mode word "echo" is part of the expected output too, since the child prints everything
  // after its program name.
  const std::vector<std::u16string> args = {
      u"echo",     u"plain",        u"with space", u"",           u"x\"y",    u"trail\\",
      u"sp ace\\", u"C:\\My Dir\\", u"a\\\\\"b",   u"\\\\srv\\s", u"\"q q\"", u"two  spaces"};
  // Starts at a value the child does not return here, so a code that was not filled in would show.
  uint32_t code = 1;
  std::string out;
  ASSERT_EQ(Run(args, &code, &out), 0u);
  EXPECT_EQ(code, 0u);
  std::string expected;
  for (const auto& a : args) expected += "<" + U8(a.c_str()) + ">\n";
  EXPECT_EQ(out, expected);
}

TEST_F(ProcessLauncherRun, ExitCodesPassUnchanged) {
  // A POSIX exit status carries eight bits, so 255 is the largest code that passes there. Windows
  // has the full 32 bits, and the values from 0x80000000 up check that nothing treats the code as
  // signed.
  std::vector<uint32_t> codes = {0, 1, 7, 255};
  if (testenv::IsWindows()) {
    codes.insert(codes.end(), {256, 0x7FFFFFFFu, 0x80000000u, 3000000000u, 0xFFFFFFFEu});
  }
  for (uint32_t c : codes) {
    uint32_t code = 0x12345678;
    std::string out;
    ASSERT_EQ(Run({u"exit", U16(std::to_string(c))}, &code, &out), 0u);
    EXPECT_EQ(code, c);
  }
}

TEST_F(ProcessLauncherRun, StandardInputIsCopiedAndMissingInputIsTheNullDevice) {
  uint32_t code = 1;
  std::string out;
  // The bare line feed, the CR LF pair and the bytes 0x01 and 0xFF would show a text-mode
  // conversion anywhere on the way.
  const std::string input = "first line\nsecond\r\n\x01\xff";
  ASSERT_EQ(Run({u"cat"}, &code, &out, &input), 0u);
  EXPECT_EQ(out, input);
  // No input set while the output is: the child reads the null device (at once at its end).
  ASSERT_EQ(Run({u"cat"}, &code, &out), 0u);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(out, "");
}

TEST_F(ProcessLauncherRun, EnvironmentReachesTheChild) {
  Launcher l;
  std::u16string out_path = U16(File("out.txt"));
  FileHandle out = kInvalidFile;
  ASSERT_EQ(OpenFileByPath(out_path.c_str(), kOpenExtract, &out), 0u);
  l->ProcSetStdOut(out);
  CloseFileHandle(out).Ignore();
  l->ProcSetVariable(u"KORVO_CHILD_VALUE", u"a value with = and spaces");
  const char16_t* argv[] = {child_.c_str(), u"env", u"KORVO_CHILD_VALUE", nullptr};
  ASSERT_EQ(l->ProcStart(argv), 0u);
  EXPECT_NE(l->ProcGetId(), 0u);
  EXPECT_EQ(l->ProcWaitExitCode(), 0u);
  EXPECT_EQ(testenv::ReadAll(File("out.txt")), "<a value with = and spaces>\n");
}

TEST_F(ProcessLauncherRun, ProgramsThatAreNotFilesAreNotStarted) {
  std::filesystem::create_directory(File("only_a_folder"));
  const std::u16string folder = U16(File("only_a_folder"));
  const std::u16string missing = u"korvo_no_such_program_here";
  const std::u16string empty;
  for (const std::u16string* name : {&missing, &folder, &empty}) {
    Launcher l;
    const char16_t* argv[] = {name->c_str(), u"echo", nullptr};
    const Status refused = l->ProcStart(argv);
    EXPECT_EQ(refused, kErrorFileNotFound) << U8(name->c_str());
    EXPECT_EQ(refused.words(), "the program '" + U8(name->c_str()) + "' is not found");
    EXPECT_EQ(l->ProcGetId(), 0u);
    EXPECT_TRUE(l->ProcWait(nullptr, 0));
    EXPECT_EQ(l->ProcWaitExitCode(), 0u);
  }
  Launcher l;
  const char16_t* none[] = {nullptr};
  EXPECT_EQ(l->ProcStart(none), kErrorFileNotFound);
}

TEST_F(ProcessLauncherRun, BareNameIsFoundInTheOwnFolder) {
  Launcher l;
  // No folder is given, so the launcher has to find the child beside the running program by
  // itself.
  const char16_t* argv[] = {KORVO_CHILD_NAME, u"exit", u"5", nullptr};
  ASSERT_EQ(l->ProcStart(argv), 0u);
  EXPECT_EQ(l->ProcWaitExitCode(), 5u);
}

TEST_F(ProcessLauncherRun, SecondStartRunsAnotherChild) {
  Launcher l;
  const char16_t* first[] = {child_.c_str(), u"exit", u"3", nullptr};
  const char16_t* second[] = {child_.c_str(), u"exit", u"4", nullptr};
  ASSERT_EQ(l->ProcStart(first), 0u);
  EXPECT_EQ(l->ProcWaitExitCode(), 3u);
  // The first child has been waited for before the launcher is reused, and the different codes
  // would reveal a result left over from it.
  ASSERT_EQ(l->ProcStart(second), 0u);
  EXPECT_EQ(l->ProcWaitExitCode(), 4u);
}

TEST_F(ProcessLauncherRun, ChildWithoutHandlesToPassStarts) {
  // Nothing to inherit: the child is created without inheritance (and here without a window).
  Launcher l;
  l->ProcHideWindow();
  const char16_t* argv[] = {child_.c_str(), u"exit", u"8", nullptr};
  ASSERT_EQ(l->ProcStart(argv), 0u);
  EXPECT_NE(l->ProcGetId(), 0u);
  EXPECT_EQ(l->ProcWaitExitCode(), 8u);
}

TEST_F(ProcessLauncherRun, WaitStopsAtTheTimeoutAndAtThePin) {
  Launcher l;
  // Sleeps for a minute, so the waits below can return early only through the timeout or a pin.
  const char16_t* argv[] = {child_.c_str(), u"sleep", u"60000", nullptr};
  ASSERT_EQ(l->ProcStart(argv), 0u);
  EXPECT_FALSE(l->ProcWait(nullptr, 20));
  zrsync_pin_c already;
  already.set();
  EXPECT_FALSE(l->ProcWait(&already, kZrsyncInfinite));
  zrsync_pin_c later;
  std::thread setter([&] { later.set(); });
  EXPECT_FALSE(l->ProcWait(&later, kZrsyncInfinite));
  setter.join();
  l->ProcTerminate();
  // The pin is still set, so the first wait may give false even though the child is ending; the
  // second, without a pin, then waits for the real end.
  EXPECT_TRUE(l->ProcWait(&later, 0) || l->ProcWait(nullptr, kZrsyncInfinite));
  EXPECT_EQ(l->ProcWaitExitCode(), 0xFFFFFFFFu);
}

TEST_F(ProcessLauncherRun, ChildEndsWhileAPinIsWatched) {
  Launcher l;
  const char16_t* argv[] = {child_.c_str(), u"exit", u"9", nullptr};
  ASSERT_EQ(l->ProcStart(argv), 0u);
  zrsync_pin_c pin;
  EXPECT_TRUE(l->ProcWait(&pin, kZrsyncInfinite));
  // Read straight from the field: ProcWait has stored the code itself, without a call to
  // ProcWaitExitCode.
  EXPECT_EQ(l->exitCode, 9u);
}

TEST_F(ProcessLauncherRun, DirectoryIsMadeAbsoluteAndBadHandleIsKept) {
  Launcher l;
  l->ProcSetDirectory(U16(dir_).c_str());
  ASSERT_NE(l->currentDirectory, nullptr);
  zr_mp_c pool;
  EXPECT_EQ(std::u16string(l->currentDirectory), FullPath(&pool, nullptr, U16(dir_).c_str()));
  l->ProcSetDirectory(u"");
  EXPECT_EQ(l->currentDirectory, nullptr);
  // A handle that is not open fails the set-up; the start then returns that error.
  l->ProcSetStdOut(static_cast<FileHandle>(0x7FF0));
  EXPECT_NE(l->firstError, 0u);
  const char16_t* argv[] = {child_.c_str(), u"exit", u"3", nullptr};
  EXPECT_EQ(l->ProcStart(argv).code(), l->firstError.code());
  EXPECT_EQ(l->ProcGetId(), 0u);
}

TEST_F(ProcessLauncherRun, ReferencesKeepTheObject) {
  ProcessLauncher* p = nullptr;
  ASSERT_EQ(CreateProcessLauncher(&p), 0u);
  EXPECT_TRUE(p->notRunning.is_set());
  p->ProcAddRef();
  p->ProcRelease();
  // Giving back one of two references must not start the shutdown; the count returns to the 1 it
  // had at creation.
  EXPECT_FALSE(p->stopSignal.is_set());
  EXPECT_EQ(p->refCount.load(), 1);
  p->ProcRelease();  // frees; the sanitizers catch a use after this
}

TEST_F(ProcessLauncherRun, CredentialsHaveNoStandInOnPosix) {
  if (testenv::IsWindows()) GTEST_SKIP() << "starting as another user needs a real account";
  Launcher l;
  l->ProcSetCredentials(u"alice", u"pw");
  const char16_t* argv[] = {child_.c_str(), u"exit", u"0", nullptr};
  // Setting credentials is accepted everywhere; it is the start that refuses them here, before any
  // child exists.
  EXPECT_EQ(l->ProcStart(argv), kErrorNotSupported);
  EXPECT_EQ(l->ProcGetId(), 0u);
}

TEST_F(ProcessLauncherRun, OwnStandardHandlesAreTakenAsTheyAreGiven) {
  Launcher l;
  FileHandle handles[3];
  for (uint32_t which = 0; which < 3; ++which) {
    ASSERT_EQ(GetStandardHandle(which, &handles[which]), 0u);
  }
  l->ProcSetStdIn(handles[kStandardInput]);
  l->ProcSetStdOut(handles[kStandardOutput]);
  l->ProcSetStdErr(handles[kStandardError]);
  EXPECT_EQ(l->firstError, 0u);
  // Each one given is kept as a private copy, never as our own handle.
  for (FileHandle copy : {l->stdIn, l->stdOut, l->stdErr}) {
    for (FileHandle own : handles) {
      // A standard handle may be absent, for example without a console; its slot then stays
      // invalid and there is nothing to compare.
      if (copy != kInvalidFile) {
        EXPECT_NE(copy, own);
      }
    }
  }
  const char16_t* argv[] = {child_.c_str(), u"exit", u"6", nullptr};
  ASSERT_EQ(l->ProcStart(argv), 0u);
  EXPECT_EQ(l->ProcWaitExitCode(), 6u);
}

Status RefuseFirstList(uint32_t attempt) {
  return attempt == 1 ? Status(kErrorInvalidParameter) : Status();
}

TEST_F(ProcessLauncherRun, RefusedHandleListIsRetriedWithWideEntries) {
  if (!testenv::IsWindows()) GTEST_SKIP() << "the handle list exists on Windows only";
  g_process_create_hook = RefuseFirstList;
  uint32_t code = 1;
  std::string out;
  Status error = Run({u"echo", u"retried"}, &code, &out);
  g_process_create_hook = nullptr;
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(out, "<echo>\n<retried>\n");
}

}  // namespace

// A child that starts a grandchild and ends at once: waiting for the whole program ends after the
// grandchild has read its file; waiting for the child alone ends before (the grandchild is held by
// a gate the test opens only after the wait), and the exit code is the child's either way.
TEST_F(ProcessLauncherRun, WholeProgramWaitOutlastsTheGrandchild) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole program" : "child alone");
    const std::string file = File(whole ? "whole.txt" : "child.txt");
    const std::string gate = whole ? file : File("gate");
    WriteText(file, "from the folder");
    Launcher l;
    if (whole) l->ProcWaitForProgram();
    const std::u16string f = U16(file), g = U16(gate);
    const char16_t* argv[] = {child_.c_str(), u"spawn", u"200", g.c_str(), f.c_str(), nullptr};
    ASSERT_EQ(l->ProcStart(argv), 0u);
    EXPECT_EQ(l->ProcWaitExitCode(), 3u);
    EXPECT_TRUE(l->ProcWait(nullptr, 0));
    if (whole) {
      EXPECT_EQ(testenv::ReadAll(file + ".seen"), "from the folder");
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(file + ".seen"));
    WriteText(gate, "");
    // The grandchild is no longer ours to wait for: its file tells that it has done its work.
    for (int i = 0; i < 3000 && !std::filesystem::exists(file + ".seen"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(testenv::ReadAll(file + ".seen"), "from the folder");
    // On POSIX it was handed to the subreaper of the first round (this process): collect it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A program and a current directory whose paths are longer than the system's start call takes
// (260 characters) start all the same, through their short forms on Windows.
TEST_F(ProcessLauncherRun, LongPathsStart) {
  // Seen under wine only: a 32-bit process's CreateProcessW refuses the short form of this tree
  // with 2, while the 32-bit launcher starts its program by the same means from a long temporary
  // folder (tests/launcher/launcher_e2e.sh).
  if (testenv::IsWindows() && sizeof(void*) == 4) GTEST_SKIP() << "32-bit under wine";
  std::filesystem::path deep = std::filesystem::u8path(dir_);
  for (int i = 0; i < 6; ++i) deep /= std::string(48, static_cast<char>('a' + i)) + " long";
  std::filesystem::create_directories(deep);
  const std::filesystem::path program = deep / std::filesystem::u8path(U8(KORVO_CHILD_NAME));
  std::string child = U8(child_.c_str());
  if (!testenv::IsWindows()) std::replace(child.begin(), child.end(), '\\', '/');
  std::filesystem::copy_file(std::filesystem::u8path(child), program);
  const std::u16string path = U16(program.u8string());
  const std::u16string folder = U16(deep.u8string());
  ASSERT_GT(path.size(), 300u);
  Launcher l;
  l->ProcSetDirectory(folder.c_str());
  const char16_t* argv[] = {path.c_str(), u"exit", u"4", nullptr};
  const Status started = l->ProcStart(argv);
  EXPECT_EQ(started, 0u) << started.words();
  EXPECT_EQ(l->ProcWaitExitCode(), 4u);
  // The run-time's own removal stops at such paths on some systems; ours does not.
  const std::filesystem::path top = std::filesystem::u8path(dir_) / (std::string(48, 'a') + " long");
  EXPECT_EQ(DeleteTree(U16(top.u8string()).c_str()), 0u);
}
