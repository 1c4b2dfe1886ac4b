// The launcher's main flow against its outcome table: resources, the administrator answer, the
// own path and the child come from the seams, the media is a real image file made in memory, the
// extraction writes into the real temporary folder.
#include "launcher/launcher_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/known_folders.h"
#include "base/pool.h"
#include "base/process_info.h"
#include "base/sync.h"
#include "base/text_codec.h"
#include "extract/extract.h"
#include "extract/full_disk.h"
#include "process/process_launcher.h"
#include "support/ciso_fixture.h"
#include "support/hostile_images.h"
#include "support/iso_builder.h"
#include "support/test_env.h"
#include "usertext/usertext.h"

namespace {

namespace fs = std::filesystem;

using testenv::Wide;

// The same two passes as in Wide, in the other direction: measure without a buffer, then fill,
// with the string's terminator slot counted in the capacity.
std::string Narrow(const std::u16string& s) {
  std::string out(utf16_to_utf8(nullptr, 0, s.data(), s.size()), '\0');
  utf16_to_utf8(&out[0], out.size() + 1, s.data(), s.size());
  return out;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A path of this system as a native path.
fs::path NativeOf(const std::u16string& path) {
  // The launcher joins paths with backslashes on every system. Outside Windows std::filesystem
  // takes a backslash as an ordinary character of a name, so without the swap parent_path() and
  // exists() would look at one long name instead of a path.
  std::string s = Narrow(path);
  if (!testenv::IsWindows()) {
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
  }
  return fs::u8path(s);
}

// Compares without regard to ASCII case by folding a-z up by 32, so u'a' (97) becomes u'A' (65);
// units beyond ASCII must be equal as they stand.
bool SameAscii(const char16_t* a, const std::u16string& b) {
  size_t i = 0;
  for (; a[i] != 0 && i < b.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  // The loop also ends when just one of the texts runs out, so both must be at their end: "run"
  // against "run_exe" is no match.
  return a[i] == 0 && i == b.size();
}

// The extraction folders of a program called "setup" in the temporary folder.
std::vector<std::string> SetupFolders() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(NativeOf(KnownFolderPath(kKnownFolderTemp)), ec)) {
    const std::string name = e.path().filename().u8string();
    if (name.rfind("setup-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- What the seams answer and what they saw --------------------------------------------------

struct Resource {
  std::u16string type, name;
  std::vector<uint8_t> data;
};

// One message box that the launcher would have shown. The texts are owned copies, so a test can
// read them after LauncherMain has returned.
struct Message {
  std::u16string caption, text;
};

struct ChildRecord {
  bool created = false;
  std::string marker;  // the owner marker in the folder, as the child saw it at its start
  std::string markerWhileRunning;  // ... and as it was while the launcher waited for it
  std::vector<std::u16string> args;
  bool programThere = false;
  std::string settings;  // data/settings.ini beside the program's folder root, as the child saw it
  int handlesSet = 0;
  int released = 0;
  bool wholeProgram = false;  // the start was asked to wait for the whole program
  std::u16string directory;    // the current directory the child was given
  std::u16string commandLine;  // the command line given whole
};

std::vector<Resource> g_resources;
std::vector<Message> g_messages;
std::u16string g_module;
bool g_admin = true;
uint32_t g_start_error = 0;
uint32_t g_exit_code = 0;
ChildRecord g_child;
// The clock the folder is named by; 0 = the system's.
uint64_t g_clock = 0;
// The random numbers the folder's later names take, in turn; when they run out, the source fails.
std::vector<uint32_t> g_random;
// Called by the child's start, after it looked at the tree.
void (*g_on_start)() = nullptr;

// Searches in order, so the first of two entries with the same type and name wins. The pointer
// leads into the vector of the entry and is good only until g_resources changes. An entry without
// bytes is still a match, with size 0.
const void* FindResource(const char16_t* type, const char16_t* name, uint32_t* size) {
  for (const Resource& r : g_resources) {
    if (SameAscii(type, r.type) && SameAscii(name, r.name)) {
      *size = static_cast<uint32_t>(r.data.size());
      return r.data.data();
    }
  }
  *size = 0;
  // Not found is a null pointer together with size 0, so a caller that looks at only one of the
  // two still sees nothing.
  return nullptr;
}

void RecordMessage(const char16_t* caption, const char16_t* text) {
  g_messages.push_back({caption, text});
}

// Points into g_module and so holds until the next UseMedia, which tests call between runs and not
// during one.
const char16_t* ModulePathSeam() {
  return g_module.c_str();
}

bool AdminSeam() {
  return g_admin;
}

uint64_t ClockSeam() {
  return g_clock != 0 ? g_clock : zr_time_now();
}

bool RandomSeam(uint32_t* number) {
  if (g_random.empty()) return false;
  *number = g_random.front();
  g_random.erase(g_random.begin());
  return true;
}

// The child: a launcher whose start looks at the extracted tree through args[0] and whose exit
// code the test chooses.
void FakeRelease(ProcessLauncher*) {
  ++g_child.released;
}
void FakeSetHandle(ProcessLauncher*, FileHandle) {
  ++g_child.handlesSet;
}
Status FakeStart(ProcessLauncher*, const char16_t* const* args) {
  for (size_t i = 0; args[i] != nullptr; ++i) g_child.args.push_back(args[i]);
  const fs::path program = NativeOf(args[0]);
  g_child.programThere = fs::is_regular_file(program);
  const std::string folder = Narrow(args[0]);
  const fs::path marker = NativeOf(Wide(folder.substr(0, folder.rfind('\\') + 1))) /
                          fs::u8path(Narrow(kOwnerMarkerName));
  if (fs::is_regular_file(marker)) g_child.marker = testenv::ReadAll(marker);
  // The program sits in the folder or one level below it; the folder holds data/settings.ini.
  for (fs::path dir = program.parent_path(); !dir.empty() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "data" / "settings.ini")) {
      g_child.settings = testenv::ReadAll(dir / "data" / "settings.ini");
      break;
    }
  }
  if (g_on_start != nullptr) g_on_start();
  return g_start_error;
}
uint32_t FakeWaitExitCode(ProcessLauncher*) {
  if (!g_child.args.empty()) {
    const std::string program = Narrow(g_child.args[0]);
    const fs::path marker = NativeOf(Wide(program.substr(0, program.rfind('\\') + 1))) /
                            fs::u8path(Narrow(kOwnerMarkerName));
    if (fs::is_regular_file(marker)) g_child.markerWhileRunning = testenv::ReadAll(marker);
  }
  return g_exit_code;
}
uint32_t FakeGetId(ProcessLauncher*) {
  return OwnProcessStamp().pid;
}
void FakeWaitForProgram(ProcessLauncher*) {
  g_child.wholeProgram = true;
}
void FakeSetDirectory(ProcessLauncher*, const char16_t* path) {
  g_child.directory = path;
}
void FakeSetCommandLine(ProcessLauncher*, const char16_t* text) {
  g_child.commandLine = text;
}

const ProcessLauncherOps kFakeOps = {
    nullptr,            FakeRelease,        nullptr,       nullptr,       nullptr,
    FakeSetDirectory,   FakeSetHandle,      FakeSetHandle, FakeSetHandle, nullptr,
    FakeStart,          FakeGetId,          nullptr,       nullptr,       FakeWaitExitCode,
    FakeWaitForProgram, FakeSetCommandLine,
};
// One static object serves each run; it holds no state besides its table, which CreateFake sets
// before handing it out.
ProcessLauncher g_fake_launcher{};

Status CreateFake(ProcessLauncher** launcher) {
  g_child.created = true;
  g_fake_launcher.ops = &kFakeOps;
  *launcher = &g_fake_launcher;
  return 0;
}

Status CreateNone(ProcessLauncher** launcher) {
  *launcher = nullptr;
  return 14;
}

// The diagnostic lines, as the standard-error sink would write them.
class CaptureSink final : public UtOut {
 public:
  // Text that comes in several pieces is joined; only a call with the newline flag ends the line.
  // The tests can so compare whole lines however they were put together.
  void write(const char16_t* text, bool newline) override {
    lines += Narrow(text);
    if (newline) lines += "\n";
  }
  std::string lines;
};

// ---- Images -----------------------------------------------------------------------------------

isofix::Entry Tree() {
  using isofix::Dir;
  using isofix::File;
  // autorun.exe is what runs when no run_exe option is set, bin/setup.exe tests a program one
  // level down, and data/settings.ini is the mark by which FakeStart finds the root of the
  // extracted folder.
  return Dir(
      "", {File("autorun.exe", "autorun program"), Dir("bin", {File("setup.exe", "setup program")}),
           Dir("data", {File("settings.ini", "[setup]\nlanguage=en\n")})});
}

isofix::Bytes IsoImage() {
  return isofix::BuildImage({isofix::PrimaryVolume(Tree()), isofix::JolietVolume(Tree())});
}

// The same image in a container with CRC-32 block hashes, its last block damaged after hashing.
isofix::Bytes DamagedContainer() {
  // Built twice: the number of blocks is known only after the first build, and the last block,
  // blockCount - 1, is the one to damage. With ten blocks that is index 9.
  cisofix::Container c;
  c.image = IsoImage();
  c.blockSize = 2048;
  c.method = 1;
  c.hashType = 1;
  cisofix::Build(c);
  cisofix::Container damaged = c;
  damaged.damagedBlocks = {c.blockCount - 1};
  // The copy still carries the parts of the first, undamaged build. They are dropped so that
  // parts[0], returned below, comes from the second one.
  damaged.parts.clear();
  cisofix::Build(damaged);
  return damaged.parts[0];
}

// Writes each unit low byte first, so u"1" becomes 31 00 in hexadecimal, followed by 00 00 when
// terminated. Without the terminator the reader has only the resource size to stop at.
std::vector<uint8_t> Utf16Resource(const std::u16string& text, bool terminated = true) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Adds an entry and replaces none. Since FindResource stops at the first match, a second text for
// the same name has no effect until g_resources is cleared.
void SetOption(const std::u16string& name, const std::u16string& text, bool terminated = true) {
  g_resources.push_back({u"OPTION", name, Utf16Resource(text, terminated)});
}

// An LZMA resource: properties, dictionary size, uncompressed size, stream.
std::vector<uint8_t> LzmaResource(const std::string& text, uint64_t declared) {
  // The declared size is a parameter apart from the text, so that a test can let the header lie
  // about the stream behind it. The header takes 1 + 4 + 8 = 13 bytes, with the numbers low byte
  // first and the fields at 0, 1 and 5.
  const cisofix::Bytes raw(text.begin(), text.end());
  const cisofix::Bytes stream = cisofix::LzmaRaw(raw, cisofix::kDefaultLzmaProps, 1u << 16, false);
  std::vector<uint8_t> out(13);
  out[0] = cisofix::kDefaultLzmaProps;
  cisofix::PutLe(&out[1], 1u << 16, 4);
  cisofix::PutLe(&out[5], declared, 8);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// ---- The fixture ------------------------------------------------------------------------------

class LauncherMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testenv::NewTempDir("launcher");
    g_resources.clear();
    g_messages.clear();
    g_child = ChildRecord{};
    g_admin = true;
    g_start_error = 0;
    g_exit_code = 0;
    g_use_stderr = false;
    g_launcher_seams.module_path = ModulePathSeam;
    g_launcher_seams.find_resource = FindResource;
    g_launcher_seams.message_box = RecordMessage;
    g_launcher_seams.user_is_admin = AdminSeam;
    g_launcher_seams.create_process_launcher = CreateFake;
    g_launcher_seams.clock = ClockSeam;
    g_launcher_seams.random = RandomSeam;
    g_launcher_seams.sleep_ms = [](int32_t) {};
    g_clock = 0;
    g_random.clear();
    g_on_start = nullptr;
    saved_sink_ = g_ut_error_sink;
    g_ut_error_sink = &sink_;
    UseMedia("setup.exe", IsoImage());
  }

  void TearDown() override {
    g_ut_error_sink = saved_sink_;
    ResetLauncherSeams();
    g_use_stderr = false;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The own executable: `name` in the test's folder, holding `bytes`.
  void UseMedia(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The image is written under the very path that ModulePathSeam then reports, so the launcher
    // opens "itself" and finds the media there.
    const std::string path = (fs::u8path(dir_) / name).u8string();
    cisofix::WriteFile(path, bytes);
    g_module = Wide(path);
  }

  // Calls LauncherMain as a C runtime would: argv[0] is "launcher", the array ends with a null
  // pointer, and the count leaves that null out. Launch({u"arg"}) passes a count of 2.
  uint32_t Launch(std::vector<std::u16string> args = {}) {
    args.insert(args.begin(), u"launcher");
    std::vector<const char16_t*> argv;
    // The pointers lead into the strings of args, so args must not change from here on; that is
    // why argv[0] was inserted before.
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return LauncherMain(static_cast<int>(args.size()), argv.data());
  }

  // The folder the child ran from, checked to be gone again.
  std::u16string ChildFolder(const std::u16string& runExe) {
    // Works from the recorded args[0] alone and cuts "\" and runExe off its end; whether the
    // folder still exists is for the caller to look at. The checks are EXPECT because the fatal
    // ASSERT forms cannot stand in a function that returns a value. Without a child the result is
    // empty.
    EXPECT_FALSE(g_child.args.empty());
    if (g_child.args.empty()) return u"";
    const std::u16string& program = g_child.args[0];
    EXPECT_GT(program.size(), runExe.size() + 1);
    EXPECT_EQ(program.substr(program.size() - runExe.size()), runExe);
    return program.substr(0, program.size() - runExe.size() - 1);
  }

  std::string dir_;
  CaptureSink sink_;
  UtOut* saved_sink_ = nullptr;
};

// The temporary folder with exactly one backslash at its end, whether or not the system's answer
// has one, so that a test can append a folder name or compare a path's beginning.
std::string TempPrefix() {
  std::u16string temp = KnownFolderPath(kKnownFolderTemp);
  if (!temp.empty() && temp.back() != u'\\') temp += u'\\';
  return Narrow(temp);
}

// The diagnostic text cut into its lines, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// An empty text is no number, so a folder name that stops right after its dash fails the check
// instead of slipping through.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ---- The child ran ----------------------------------------------------------------------------

TEST_F(LauncherMainTest, NoOptionsRunsAutorunFromAFreshFolderAndDeletesIt) {
  g_use_stderr = true;  // a leftover must not count: the flag is read from the resources
  // The arguments are those that suffer when a command line is quoted and split again: a space, an
  // empty one, a quote and a trailing backslash. They have to reach the child one by one and
  // unchanged.
  EXPECT_EQ(Launch({u"one", u"two words", u"", u"q\"uote", u"trail\\"}), 0u);
  ASSERT_TRUE(g_child.created);
  EXPECT_TRUE(g_child.programThere);
  EXPECT_EQ(g_child.settings, "[setup]\nlanguage=en\n");
  EXPECT_EQ(g_child.handlesSet, 3);
  EXPECT_EQ(g_child.released, 1);
  const std::u16string folder = ChildFolder(u"autorun.exe");
  const std::vector<std::u16string> expected = {
      folder + u"\\autorun.exe", u"one", u"two words", u"", u"q\"uote", u"trail\\"};
  EXPECT_EQ(g_child.args, expected);
  // FakeStart saw the program and the settings in this folder during the run, so its absence now
  // shows that the launcher deleted it and not that it was never made.
  EXPECT_FALSE(fs::exists(NativeOf(folder)));
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(sink_.lines, "");
  // No use_stderr resource exists, so the true set above must have been reset by the run itself.
  EXPECT_FALSE(g_use_stderr);
}

// The folder stays for the whole program unless the package asks to wait for the child alone.
TEST_F(LauncherMainTest, WaitsForTheWholeProgramUnlessTheChildAloneIsAsked) {
  struct Case {
    const char16_t* wait;  // null: no option
    bool whole;
  };
  for (const Case& c : {Case{nullptr, true}, Case{u"program", true}, Case{u"child", false},
                        Case{u"CHILD", false}, Case{u"", true}}) {
    SCOPED_TRACE(c.wait != nullptr ? Narrow(c.wait) : "none");
    g_resources.clear();
    g_child = ChildRecord{};
    if (c.wait != nullptr) SetOption(u"WAIT", c.wait);
    EXPECT_EQ(Launch(), 0u);
    EXPECT_EQ(g_child.wholeProgram, c.whole);
  }
}

// The package's fixed arguments come before the user's; the child starts in the folder when the
// package asks for it, else in the launcher's own current directory.
TEST_F(LauncherMainTest, RunArgumentsAndTheWorkingFolder) {
  SetOption(u"RUN_ARGS", u"/quiet \"two words\" a\\\"b");
  SetOption(u"WORKING_DIR", u"folder");
  EXPECT_EQ(Launch({u"user arg"}), 0u);
  const std::u16string folder = ChildFolder(u"autorun.exe");
  const std::vector<std::u16string> expected = {folder + u"\\autorun.exe", u"/quiet", u"two words",
                                                u"a\"b", u"user arg"};
  EXPECT_EQ(g_child.args, expected);
  EXPECT_EQ(g_child.directory, folder);
  EXPECT_EQ(g_child.commandLine, u"");
  g_resources.clear();
  SetOption(u"WORKING_DIR", u"caller");
  g_child = ChildRecord{};
  EXPECT_EQ(Launch(), 0u);
  EXPECT_EQ(g_child.directory, u"");
  EXPECT_EQ(g_child.args.size(), 1u);
}

// What is started for each kind of program: the system's msiexec.exe for a package, its cmd.exe
// with a command line of its own rules for a batch file, the program itself otherwise.
TEST_F(LauncherMainTest, ChildCommandByKindOfProgram) {
  struct Case {
    const char16_t* program;
    const char16_t* runArgs;
    std::vector<std::u16string> user;
    std::vector<std::u16string> args;  // expected
    const char16_t* line;              // expected, null for none
    uint32_t error;
  };
  const Case cases[] = {
      {u"C:\\f\\setup.exe", u"  -a  \"b c\"\t\"\" d\\\\\"e f\"", {u"x"},
       {u"C:\\f\\setup.exe", u"-a", u"b c", u"", u"d\\e f", u"x"}, nullptr, 0},
      {u"C:\\f\\a\\b.exe", u"\"q\"\"uote\" back\\slash\\", {},
       {u"C:\\f\\a\\b.exe", u"q\"uote", u"back\\slash\\"}, nullptr, 0},
      {u"C:\\f\\Product.MSI", u"/qn", {u"PROP=1"},
       {u"C:\\Sys\\msiexec.exe", u"/i", u"C:\\f\\Product.MSI", u"/qn", u"PROP=1"}, nullptr, 0},
      {u"C:\\f\\run.bat", u"/x", {u"a & b", u"c|d>e", u"(^)"},
       {u"C:\\Sys\\cmd.exe", u"a & b", u"c|d>e", u"(^)"},
       u"\"C:\\Sys\\cmd.exe\" /d /v:off /s /c \"\"C:\\f\\run.bat\" /x \"a & b\" \"c|d>e\" \"(^)\"\"",
       0},
      {u"C:\\f\\go.CMD", nullptr, {},
       {u"C:\\Sys\\cmd.exe"}, u"\"C:\\Sys\\cmd.exe\" /d /v:off /s /c \"\"C:\\f\\go.CMD\"\"", 0},
      {u"C:\\f\\run.bat", nullptr, {u"ok", u"a\"b"}, {}, nullptr, kErrorInvalidParameter},
      {u"C:\\f\\run.bat", nullptr, {u"%PATH%"}, {}, nullptr, kErrorInvalidParameter},
      {u"C:\\f\\run.bat", nullptr, {u"two\nlines"}, {}, nullptr, kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.program));
    zr_mp_c pool;
    std::vector<const char16_t*> user;
    for (const auto& u : c.user) user.push_back(u.c_str());
    const char16_t** args = nullptr;
    const char16_t* line = nullptr;
    const Status built = BuildChildCommand(&pool, u"C:\\Sys", c.program, c.runArgs,
                                           static_cast<int>(user.size()), user.data(), &args, &line);
    EXPECT_EQ(built.code(), c.error) << built.words();
    if (c.error != 0) {
      EXPECT_EQ(built.words().find("argument 2"), c.user.size() == 2 ? 0u : std::string::npos);
      continue;
    }
    ASSERT_NE(args, nullptr);
    std::vector<std::u16string> got;
    for (size_t i = 0; args[i] != nullptr; ++i) got.push_back(args[i]);
    EXPECT_EQ(got, c.args);
    EXPECT_EQ(line != nullptr ? std::u16string(line) : u"(none)",
              c.line != nullptr ? std::u16string(c.line) : u"(none)");
  }
}

// A batch program gets cmd.exe's command line; an argument cmd.exe would not pass on as written
// stops the run as a start that failed.
TEST_F(LauncherMainTest, BatchProgramsRunThroughCmd) {
  const isofix::Entry tree = isofix::Dir("", {isofix::File("setup.cmd", "@echo off\r\n")});
  UseMedia("setup.exe",
           isofix::BuildImage({isofix::PrimaryVolume(tree), isofix::JolietVolume(tree)}));
  SetOption(u"RUN_EXE", u"setup.cmd");
  SetOption(u"USE_STDERR", u"1");
  EXPECT_EQ(Launch({u"a b"}), 0u);
  ASSERT_FALSE(g_child.args.empty());
  EXPECT_EQ(g_child.args[0].substr(g_child.args[0].size() - 8), u"\\cmd.exe");
  EXPECT_NE(g_child.commandLine.find(u"setup.cmd\" \"a b\"\""), std::u16string::npos);
  g_child = ChildRecord{};
  EXPECT_EQ(Launch({u"50%"}), 99u);
  EXPECT_FALSE(g_child.created);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_NE(sink_.lines.find("error 87 running"), std::string::npos) << sink_.lines;
  EXPECT_NE(sink_.lines.find("argument 1 holds"), std::string::npos) << sink_.lines;
}

TEST_F(LauncherMainTest, ChildWithoutArgumentsGetsOnlyItsPath) {
  EXPECT_EQ(Launch(), 0u);
  ASSERT_EQ(g_child.args.size(), 1u);
}

TEST_F(LauncherMainTest, FolderIsNamedAfterTheProgramAndTheTime) {
  struct Case {
    const char* file;
    const char* base;
  };
  // Only the last extension is cut: "my.app.exe" gives "my.app-" and "installer", which has none,
  // gives "installer-". What follows the dash has to be digits.
  for (const Case& c : {Case{"my.app.exe", "my.app-"}, Case{"installer", "installer-"}}) {
    SCOPED_TRACE(c.file);
    UseMedia(c.file, IsoImage());
    // FakeStart appends to args, and ChildFolder reads args[0]. Without a new record the second
    // round would look at the folder of the first.
    g_child = ChildRecord{};
    EXPECT_EQ(Launch(), 0u);
    const std::string folder = Narrow(ChildFolder(u"autorun.exe"));
    const std::string prefix = TempPrefix() + c.base;
    // Fatal on a mismatch, because the next line cuts the folder's name at the length of the
    // prefix, which would throw on a shorter text.
    ASSERT_EQ(folder.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(AllDigits(folder.substr(prefix.size()))) << folder;
  }
}

// A name that is taken, by a folder (another launcher of the same clock tick) or by a file, is
// never used: the run makes a folder of another name, with a random suffix, and leaves what was
// there as it was. A suffix that is taken too gives way to the next; without the system's random
// source a suffix is still found.
TEST_F(LauncherMainTest, ATakenFolderNameIsNeverShared) {
  struct Case {
    const char* what;
    std::vector<std::string> taken;  // below the temporary folder, "/" for a directory at the end
    std::vector<uint32_t> random;
    const char* expected;  // the folder's name after "setup-T"; null: any suffix
  };
  const Case cases[] = {
      {"a folder of the first name", {"/"}, {7}, "-7"},
      {"a file of the first name", {""}, {7}, "-7"},
      {"the first suffix taken too", {"/", "-7/"}, {7, 7, 12}, "-12"},
      {"no random source", {"/"}, {}, nullptr},
  };
  g_clock = 132000000000000001;
  const std::string base = TempPrefix() + "setup-" + std::to_string(g_clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> made;
    for (const std::string& t : c.taken) {
      const bool dir = !t.empty() && t.back() == '/';
      const fs::path path = NativeOf(Wide(base + (dir ? t.substr(0, t.size() - 1) : t)));
      if (dir) {
        fs::create_directory(path);
        WriteText(path / "keep", "someone else's");
      } else {
        WriteText(path, "someone else's");
      }
      made.push_back(path);
    }
    g_random = c.random;
    g_child = ChildRecord{};
    EXPECT_EQ(Launch(), 0u);
    EXPECT_TRUE(g_child.programThere);
    const std::string folder = Narrow(ChildFolder(u"autorun.exe"));
    ASSERT_EQ(folder.substr(0, base.size() + 1), base + "-");
    if (c.expected != nullptr) {
      EXPECT_EQ(folder.substr(base.size()), c.expected);
    } else {
      EXPECT_TRUE(AllDigits(folder.substr(base.size() + 1))) << folder;
    }
    EXPECT_FALSE(fs::exists(NativeOf(Wide(folder))));
    for (const fs::path& path : made) {
      const fs::path file = fs::is_directory(path) ? path / "keep" : path;
      EXPECT_EQ(testenv::ReadAll(file), "someone else's") << path;
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
}

// Two launchers started in one clock tick: the second runs while the first one's child does, and
// neither shares nor deletes the other's folder.
TEST_F(LauncherMainTest, TwoLaunchersInOneClockTickGetTwoFolders) {
  g_clock = 132000000000000002;
  g_random = {5};
  static std::vector<std::vector<std::u16string>> runs;
  static bool firstStillThere;
  runs.clear();
  firstStillThere = false;
  g_on_start = [] {
    runs.push_back(g_child.args);
    if (runs.size() > 1) return;
    // The second launcher, while the first one's child runs.
    g_child = ChildRecord{};
    std::vector<const char16_t*> argv = {u"launcher", nullptr};
    EXPECT_EQ(LauncherMain(1, argv.data()), 0u);
    firstStillThere = fs::is_regular_file(NativeOf(runs[0][0]));
  };
  EXPECT_EQ(Launch(), 0u);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0][0], runs[1][0]);
  EXPECT_TRUE(firstStillThere);
  for (const auto& args : runs) EXPECT_FALSE(fs::exists(NativeOf(args[0]).parent_path()));
}

// ---- Clean-up --------------------------------------------------------------------------------

// The marker names the launcher from the start, and the child too once it runs (the fake child
// is this process).
TEST_F(LauncherMainTest, TheFolderHoldsAMarkerNamingItsOwners) {
  EXPECT_EQ(Launch(), 0u);
  const process_stamp_t own = OwnProcessStamp();
  std::vector<process_stamp_t> owners;
  ASSERT_TRUE(ParseOwnerMarker(g_child.marker.data(), g_child.marker.size(), &owners))
      << g_child.marker;
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].pid, own.pid);
  EXPECT_EQ(owners[0].start_time, own.start_time);
  ASSERT_TRUE(ParseOwnerMarker(g_child.markerWhileRunning.data(), g_child.markerWhileRunning.size(),
                               &owners))
      << g_child.markerWhileRunning;
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[1].pid, own.pid);
  EXPECT_EQ(owners[1].start_time, own.start_time);
}

TEST(OwnerMarkerTest, OnlyTheMarkersOwnTextNamesAnOwner) {
  const std::string own = OwnerMarkerText({{1234, 56789}});
  EXPECT_EQ(own, "korvo-launcher\n1234\n56789\n");
  EXPECT_EQ(OwnerMarkerText({{1234, 56789}, {77, 88}}), own + "77\n88\n");
  struct Case {
    std::string text;
    bool owner;
  };
  const Case cases[] = {
      {own, true},
      {"korvo-launcher\n4294967295\n18446744073709551615\n", true},
      {"korvo-launcher\n4294967296\n1\n", false},            // no process id
      {"korvo-launcher\n1\n18446744073709551616\n", false},  // past 64 bits
      {"korvo-launcher\n1\n0\n", false},                     // no start time
      {"korvo-launcher\n1234\n56789", false},                // cut short
      {"korvo-launcher\n1234\n56789\nmore", false},
      {"korvo-launcher\n\n56789\n", false},
      {"korvo-launcher\n-1\n56789\n", false},
      {own + "77\n88\n", true},
      {own + "77\n", false},
      {own + "77\n88\n99\n100\n", false},  // more owners than a launcher and its child
      {"someone\n1234\n56789\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<process_stamp_t> owners;
    EXPECT_EQ(ParseOwnerMarker(c.text.data(), c.text.size(), &owners), c.owner);
    EXPECT_EQ(owners.empty(), !c.owner);
  }
}

// At start a launcher deletes the folders in the temporary folder whose marker names a process
// that no longer runs, and nothing else.
TEST_F(LauncherMainTest, AbandonedFoldersAreSweptAndNothingElse) {
  const process_stamp_t own = OwnProcessStamp();
  const process_stamp_t gone = {0xFFFFFFFCu, 1};
  struct Case {
    const char* name;
    std::string marker;  // "" for none; "/" for a directory in the marker's place
    bool swept;
  };
  const Case cases[] = {
      {"owner-gone", OwnerMarkerText({gone}), true},
      {"owner-and-child-gone", OwnerMarkerText({gone, gone}), true},
      {"owner-reused-id", OwnerMarkerText({{own.pid, own.start_time + 1}}), true},
      {"owner-runs", OwnerMarkerText({own}), false},
      {"owner-gone-child-runs", OwnerMarkerText({gone, own}), false},
      {"no-marker", "", false},
      {"garbled-marker", "korvo-launcher\nabc\n", false},
      {"marker-directory", "/", false},
  };
  const std::string base = TempPrefix() + "sweep-test-" + std::to_string(own.pid) + "-";
  for (const Case& c : cases) {
    const fs::path folder = NativeOf(Wide(base + c.name));
    fs::create_directories(folder / "sub");
    WriteText(folder / "sub" / "data.bin", "data");
    const fs::path marker = folder / fs::u8path(Narrow(kOwnerMarkerName));
    if (c.marker == "/") {
      fs::create_directory(marker);
    } else if (!c.marker.empty()) {
      WriteText(marker, c.marker);
    }
  }
  EXPECT_EQ(Launch(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = NativeOf(Wide(base + c.name));
    EXPECT_EQ(fs::exists(folder), !c.swept);
    if (!c.swept) {
      EXPECT_EQ(testenv::ReadAll(folder / "sub" / "data.bin"), "data");
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

// Files still in use when the child ended: the deletion tries again a while; what stays is said
// with its path and its reason, and the child's exit code stays the run's.
TEST_F(LauncherMainTest, DeletingTriesAgainAndSaysWhatStays) {
  struct Case {
    const char* what;
    int refusals;  // how many tries are refused before the deletion goes through
    bool stays;
  };
  const Case cases[] = {
      {"deleted at once", 0, false},
      {"deleted on the third try", 2, false},
      {"never deleted", 1000, true},
  };
  static int refusals;
  static int tries;
  static int sleeps;
  g_launcher_seams.sleep_ms = [](int32_t) { ++sleeps; };
  g_launcher_seams.delete_tree = [](const char16_t* path) -> Status {
    if (tries++ < refusals) return Status(kErrorSharingViolation, "the file is in use");
    return DeleteTree(path);
  };
  SetOption(u"use_stderr", u"1");
  g_exit_code = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    refusals = c.refusals;
    tries = 0;
    sleeps = 0;
    sink_.lines.clear();
    g_child = ChildRecord{};
    EXPECT_EQ(Launch(), 7u);
    const std::u16string folder = ChildFolder(u"autorun.exe");
    EXPECT_EQ(fs::exists(NativeOf(folder)), c.stays);
    EXPECT_EQ(sleeps, tries - 1);
    if (c.stays) {
      EXPECT_GT(tries, 2);
      EXPECT_EQ(sink_.lines, "error 32 deleting \"" + Narrow(folder) + "\"\nthe file is in use\n");
      std::error_code ec;
      fs::remove_all(NativeOf(folder), ec);
    } else {
      EXPECT_EQ(tries, c.refusals + 1);
      EXPECT_EQ(sink_.lines, "");
    }
  }
}

// What cannot be deleted keeps a marker, even when the deletion took the marker first, so that a
// later launcher's sweep deletes it once this one has gone.
TEST_F(LauncherMainTest, WhatStaysKeepsItsMarkerForTheSweep) {
  g_launcher_seams.delete_tree = [](const char16_t* path) -> Status {
    const fs::path marker = NativeOf(path) / fs::u8path(Narrow(kOwnerMarkerName));
    fs::remove(marker);
    return Status(kErrorSharingViolation, "the file is in use");
  };
  SetOption(u"use_stderr", u"1");
  EXPECT_EQ(Launch(), 0u);
  const fs::path folder = NativeOf(ChildFolder(u"autorun.exe"));
  EXPECT_TRUE(fs::is_regular_file(folder / "autorun.exe"));
  std::vector<process_stamp_t> owners;
  const std::string marker = testenv::ReadAll(folder / fs::u8path(Narrow(kOwnerMarkerName)));
  ASSERT_TRUE(ParseOwnerMarker(marker.data(), marker.size(), &owners)) << marker;
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].pid, OwnProcessStamp().pid);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// A temporary folder that does not exist is made, and the folders made on the way go again with
// the extraction folder; one that something else has put a file in meanwhile stays with it.
TEST_F(LauncherMainTest, FoldersMadeOnTheWayToTheTemporaryFolderGoAgain) {
  static std::u16string temp;
  temp = Wide(dir_) + u"\\made\\deeper\\tmp";
  g_launcher_seams.temp_folder = []() -> const char16_t* { return temp.c_str(); };
  const fs::path made = fs::u8path(dir_) / "made";
  EXPECT_EQ(Launch(), 0u);
  EXPECT_TRUE(g_child.programThere);
  EXPECT_FALSE(fs::exists(made));
  // Another program's file appears in "made" while the child runs.
  g_on_start = [] { WriteText(NativeOf(temp).parent_path().parent_path() / "other.txt", "x"); };
  g_child = ChildRecord{};
  EXPECT_EQ(Launch(), 0u);
  EXPECT_TRUE(g_child.programThere);
  EXPECT_TRUE(fs::is_regular_file(made / "other.txt"));
  EXPECT_FALSE(fs::exists(made / "deeper"));
  // A temporary folder that exists is never removed.
  fs::create_directories(NativeOf(temp));
  g_on_start = nullptr;
  EXPECT_EQ(Launch(), 0u);
  EXPECT_TRUE(fs::is_directory(NativeOf(temp)));
  EXPECT_TRUE(fs::is_empty(NativeOf(temp)));
}

TEST_F(LauncherMainTest, RunExeInASubFolder) {
  SetOption(u"RUN_EXE", u"bin\\setup.exe");
  EXPECT_EQ(Launch(), 0u);
  EXPECT_TRUE(g_child.programThere);
  EXPECT_EQ(g_child.settings, "[setup]\nlanguage=en\n");
  // Called for its checks only: the recorded path has to end with the whole relative path, the
  // sub-folder included.
  ChildFolder(u"bin\\setup.exe");
}

TEST_F(LauncherMainTest, ChildExitCodesPassThroughUnchanged) {
  g_use_stderr = false;
  SetOption(u"use_stderr", u"1");
  // 99 is also what the launcher returns for its own failures, and 3000000000 lies above the
  // largest signed 32-bit number, 2147483647. Both have to pass as they are; the absence of
  // messages and lines tells a child's 99 from the launcher's.
  for (uint32_t code : {0u, 1u, 99u, 3000000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    g_exit_code = code;
    EXPECT_EQ(Launch(), code);
  }
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(sink_.lines, "");
}

// ---- Options ----------------------------------------------------------------------------------

TEST_F(LauncherMainTest, FlagTexts) {
  struct Case {
    std::u16string text;
    bool terminated;
    bool on;
  };
  // Words count in any of the shown cases and with blanks around them, numbers by being non-zero,
  // so 0x10 is on. A text that is neither, such as "maybe", leaves the flag off, and "on" without
  // a terminator is still read.
  const Case cases[] = {
      {u"TRUE", true, true},   {u"1", true, true},  {u"0x10", true, true},   {u" yes ", true, true},
      {u"on", false, true},    {u"0", true, false}, {u"false", true, false}, {u"off", true, false},
      {u"maybe", true, false}, {u"", true, false},  {u"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    // The entry of the round before would be found first and hide the new text.
    g_resources.clear();
    SetOption(u"use_stderr", c.text, c.terminated);
    bool flag = false;
    ReadOptionFlag(u"use_stderr", &flag);
    EXPECT_EQ(flag, c.on);
    // The media cannot be opened: the flag decides whether a line is written.
    UseMedia("setup.exe", {1, 2, 3});
    sink_.lines.clear();
    EXPECT_EQ(Launch(), 99u);
    // The same text is tested twice: once through ReadOptionFlag and once by its effect, as the
    // failed opening writes its line only when the flag is on.
    EXPECT_EQ(!sink_.lines.empty(), c.on);
  }
}

// Starts from true, which FlagTexts cannot show: there the flag starts as false, so "switched off"
// and "left alone" look the same.
TEST_F(LauncherMainTest, EmptyOrMissingFlagKeepsTheDefault) {
  bool flag = true;
  ReadOptionFlag(u"verify_media", &flag);
  EXPECT_TRUE(flag);
  SetOption(u"verify_media", u"");
  ReadOptionFlag(u"verify_media", &flag);
  EXPECT_TRUE(flag);
}

TEST_F(LauncherMainTest, OptionTextEndsAtNulOrAtTheResourceEnd) {
  UtPool pool;
  // A missing option is an empty text and not a null pointer, so callers can use it without a
  // check.
  EXPECT_EQ(std::u16string(ReadOptionText(&pool, u"run_exe")), u"");
  // The length of 10 is given because a literal alone would end at its inner NUL: five units of
  // "a.exe", the NUL and four of "junk". Only what precedes the NUL may come back.
  SetOption(u"run_exe", std::u16string(u"a.exe\0junk", 10));
  EXPECT_EQ(std::u16string(ReadOptionText(&pool, u"Run_Exe")), u"a.exe");
  g_resources.clear();
  SetOption(u"run_exe", u"b.exe", false);
  // Five units make 10 bytes and this makes 11. The reader has to stop after the last whole unit
  // without a terminator to help it.
  g_resources.back().data.push_back('x');  // an odd byte is no unit
  EXPECT_EQ(std::u16string(ReadOptionText(&pool, u"run_exe")), u"b.exe");
  // Starts at 7, so that the 0 checked below must have been written by the call.
  uint32_t size = 7;
  EXPECT_EQ(ReadResourceBytes(nullptr, u"run_exe", &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(LauncherMainTest, RunExeOutsideTheFolderIsRefusedBeforeExtraction) {
  SetOption(u"use_stderr", u"true");
  SetOption(u"run_exe", u"..\\..\\Windows\\evil.exe");
  EXPECT_EQ(Launch({u"arg"}), 99u);
  EXPECT_FALSE(g_child.created);
  ASSERT_EQ(g_messages.size(), 1u);
  const std::string caption = Narrow(g_messages[0].caption);
  // The caption is the refused path as the launcher joined it, with the ".." parts still in it,
  // under the temporary folder.
  EXPECT_EQ(caption.substr(0, TempPrefix().size()), TempPrefix());
  // The message holds the whole command line between quotes, and in it the program has quotes of
  // its own, hence the two in a row. "arg" has no blank and stays bare.
  EXPECT_EQ(Narrow(g_messages[0].text),
            "ERROR: 123 Unable to execute command \"\"" + caption + "\" arg\".");
  EXPECT_EQ(sink_.lines, "error 123 running \"" + caption + "\"\n");
  // Nothing was extracted: the folder was never made.
  EXPECT_FALSE(fs::exists(NativeOf(Wide(caption.substr(0, caption.find("\\..\\"))))));
}

// ---- Failures of the launcher's own -----------------------------------------------------------

TEST_F(LauncherMainTest, AdministratorRefused) {
  SetOption(u"require_administrator", u"yes");
  SetOption(u"use_stderr", u"yes");
  g_admin = false;
  EXPECT_EQ(Launch(), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  // The caption is the text that Launch passes as argv[0], not the path of the media.
  EXPECT_EQ(g_messages[0].caption, u"launcher");
  EXPECT_EQ(g_messages[0].text, u"This program must be run by an administrator.\n");
  // This refusal writes no diagnostic line even though use_stderr is on.
  EXPECT_EQ(sink_.lines, "");
  EXPECT_FALSE(g_child.created);
}

TEST_F(LauncherMainTest, AdministratorAcceptedOrNotAsked) {
  SetOption(u"require_administrator", u"yes");
  EXPECT_EQ(Launch(), 0u);
  EXPECT_TRUE(g_child.created);
  // The second half turns both conditions round: without the option the launcher must not mind
  // that the user is no administrator.
  g_resources.clear();
  g_admin = false;
  g_child = ChildRecord{};
  EXPECT_EQ(Launch(), 0u);
  EXPECT_TRUE(g_child.created);
}

TEST_F(LauncherMainTest, MediaThatCannotBeOpened) {
  SetOption(u"use_stderr", u"TRUE");
  UseMedia("setup.exe", std::vector<uint8_t>(5000, 0x5A));
  EXPECT_EQ(Launch(), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0].caption, u"Media Corrupt or Incomplete");
  EXPECT_EQ(g_messages[0].text, u"The file \"" + g_module +
                                    u"\" is incomplete, corrupt, or missing additional part "
                                    u"files.\n");
  // The fixed line, then the image layer's words on why it is no image.
  const std::vector<std::string> lines = Lines(sink_.lines);
  ASSERT_EQ(lines.size(), 2u) << sink_.lines;
  EXPECT_EQ(lines[0].substr(0, 6), "error ");
  EXPECT_EQ(lines[0].substr(lines[0].find(' ', 6)), " mounting media, assuming corrupt/incomplete");
  EXPECT_NE(lines[1], "");
  EXPECT_EQ(sink_.lines.back(), '\n');
  EXPECT_FALSE(g_child.created);
}

TEST_F(LauncherMainTest, VerificationFailureWritesTwoLinesWithOneCodeThenTheWords) {
  SetOption(u"use_stderr", u"1");
  SetOption(u"verify_media", u"1");
  UseMedia("setup.exe", DamagedContainer());
  EXPECT_EQ(Launch(), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0].caption, u"Media Corrupt or Incomplete");
  const std::string lines = sink_.lines;
  const size_t space = lines.find(' ', 6);
  ASSERT_NE(space, std::string::npos);
  const std::string code = lines.substr(6, space - 6);
  EXPECT_TRUE(AllDigits(code)) << lines;
  EXPECT_NE(code, "0");
  // The two fixed lines with one code, then the words of the block that failed its check.
  const std::string fixed = "error " + code + " while verifying media\nerror " + code +
                            " mounting media, assuming corrupt/incomplete\n";
  ASSERT_EQ(lines.substr(0, fixed.size()), fixed);
  const std::vector<std::string> words = Lines(lines.substr(fixed.size()));
  ASSERT_EQ(words.size(), 1u) << lines;
  EXPECT_EQ(words[0].substr(0, 6), "block ") << lines;
  EXPECT_FALSE(g_child.created);
}

// An image cut short fails the launcher's own verification too, with the corrupt-media message.
TEST_F(LauncherMainTest, TruncatedImagesFailVerificationWith99) {
  SetOption(u"use_stderr", u"1");
  SetOption(u"verify_media", u"1");
  for (const hostile::Case& c : hostile::Cases()) {
    if (c.error != kErrorHandleEof) continue;
    SCOPED_TRACE(c.what);
    g_messages.clear();
    sink_.lines.clear();
    g_child = ChildRecord{};
    UseMedia("cut.exe", c.image);
    EXPECT_EQ(Launch(), 99u);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].caption, u"Media Corrupt or Incomplete");
    const std::string fixed =
        "error 38 while verifying media\nerror 38 mounting media, assuming "
        "corrupt/incomplete\n";
    ASSERT_EQ(sink_.lines.substr(0, fixed.size()), fixed);
    // At most one line of words follows.
    EXPECT_LE(Lines(sink_.lines.substr(fixed.size())).size(), 1u) << sink_.lines;
    EXPECT_FALSE(g_child.created);
  }
}

// The corrupt-media message and its line, after the line of the extraction with the same code.
void ExpectCorruptMediaWhileExtracting(const std::string& lines) {
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0].caption, u"Media Corrupt or Incomplete");
  EXPECT_EQ(g_messages[0].text, u"The file \"" + g_module +
                                    u"\" is incomplete, corrupt, or missing additional part "
                                    u"files.\n");
  const size_t space = lines.find(' ', 6);
  ASSERT_NE(space, std::string::npos) << lines;
  const std::string code = lines.substr(6, space - 6);
  EXPECT_TRUE(AllDigits(code)) << lines;
  const std::string fixed = "error " + code + " extracting media\nerror " + code +
                            " mounting media, assuming corrupt/incomplete\n";
  EXPECT_EQ(lines.substr(0, fixed.size()), fixed);
}

// Damage that only the extraction meets is the media's, not the folder's: the corrupt-media
// message, and the words of the file whose read met the damaged block.
TEST_F(LauncherMainTest, UnverifiedDamageIsCorruptMediaAndLeavesNoFolder) {
  SetOption(u"use_stderr", u"1");
  g_clock = 132000000000000003;
  UseMedia("damaged.exe", DamagedContainer());
  EXPECT_EQ(Launch(), 99u);
  ExpectCorruptMediaWhileExtracting(sink_.lines);
  EXPECT_FALSE(fs::exists(NativeOf(Wide(TempPrefix() + "damaged-" + std::to_string(g_clock)))));
  const std::vector<std::string> lines = Lines(sink_.lines);
  ASSERT_EQ(lines.size(), 3u) << sink_.lines;
  const std::string file = "'data/settings.ini': block ";
  EXPECT_EQ(lines[2].substr(0, file.size()), file) << lines[2];
  EXPECT_FALSE(g_child.created);
}

// A write that fails in the folder is the extraction's own failure: its message names the folder,
// and its line is followed by the file system's words.
TEST_F(LauncherMainTest, AWriteThatFailsInTheFolderFailsTheExtraction) {
  SetOption(u"use_stderr", u"1");
  g_clock = 132000000000000004;
  const auto saved = g_file_io.write;
  g_file_io.write = [](FileHandle, const void*, uint32_t, uint32_t* done) -> Status {
    *done = 0;
    return Status(kErrorDiskFull, "the disk is full");
  };
  const uint32_t result = Launch();
  g_file_io.write = saved;
  EXPECT_EQ(result, 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0].caption, u"Extraction Failed");
  const std::string folder = TempPrefix() + "setup-" + std::to_string(g_clock);
  EXPECT_EQ(Narrow(g_messages[0].text), "Unable to extract contents of \"" + Narrow(g_module) +
                                            "\" to \"" + folder +
                                            "\".\nCheck permissions and available free space.\n");
  const std::vector<std::string> lines = Lines(sink_.lines);
  ASSERT_EQ(lines.size(), 2u) << sink_.lines;
  EXPECT_EQ(lines[0], "error 112 extracting media");
  EXPECT_NE(lines[1].find("the disk is full"), std::string::npos) << lines[1];
  EXPECT_FALSE(fs::exists(NativeOf(Wide(folder))));
  EXPECT_FALSE(g_child.created);
}

// A part that is missing fails the extraction where its data is first read, as incomplete media:
// the fixed lines, then words that name the file being read before the image layer's account of
// the missing part.
TEST_F(LauncherMainTest, AMissingPartFailsTheExtractionNamingTheFile) {
  SetOption(u"use_stderr", u"1");
  cisofix::Container c;
  c.image = IsoImage();
  c.blockSize = 2048;
  cisofix::Build(c);
  // The middle part holds just the block with autorun.exe's data, the first file extracted (of
  // the last volume, which is the one read).
  const std::string data = "autorun program";
  const auto at = std::find_end(c.image.begin(), c.image.end(), data.begin(), data.end());
  ASSERT_NE(at, c.image.end());
  const uint64_t block = static_cast<uint64_t>(at - c.image.begin()) / c.blockSize;
  cisofix::Container split = c;
  split.splits = {cisofix::Align32(c.blockStarts[block]),
                  cisofix::Align32(c.blockStarts[block + 1])};
  split.parts.clear();
  cisofix::Build(split);
  ASSERT_EQ(split.parts.size(), 3u);
  UseMedia("split.exe", split.parts[0]);
  cisofix::WriteFile((fs::u8path(dir_) / "split.exe.002").u8string(), split.parts[2]);

  EXPECT_EQ(Launch(), 99u);
  ExpectCorruptMediaWhileExtracting(sink_.lines);
  const std::vector<std::string> lines = Lines(sink_.lines);
  ASSERT_EQ(lines.size(), 3u) << sink_.lines;
  const std::string file = "'autorun.exe': ";
  EXPECT_EQ(lines[2].substr(0, file.size()), file) << lines[2];
  EXPECT_NE(lines[2].find("part 1"), std::string::npos) << lines[2];
  EXPECT_FALSE(g_child.created);
}

// Each hostile image (a tree that cannot be written soundly, an image cut short) is the media's
// fault: the corrupt-media message and 99, before the child and with the folder gone.
TEST_F(LauncherMainTest, HostileImagesAreCorruptMediaWith99) {
  SetOption(u"use_stderr", u"1");
  g_clock = 132000000000000005;
  const std::string folder = TempPrefix() + "hostile-" + std::to_string(g_clock);
  for (const hostile::Case& c : hostile::Cases()) {
    SCOPED_TRACE(c.what);
    g_messages.clear();
    sink_.lines.clear();
    g_child = ChildRecord{};
    UseMedia("hostile.exe", c.image);
    EXPECT_EQ(Launch(), 99u);
    ExpectCorruptMediaWhileExtracting(sink_.lines);
    EXPECT_EQ(sink_.lines.substr(0, 6 + std::to_string(c.error).size() + 1),
              "error " + std::to_string(c.error) + " ")
        << sink_.lines;
    EXPECT_FALSE(fs::exists(NativeOf(Wide(folder)))) << folder;
    EXPECT_FALSE(g_child.created);
  }
}

// A disk without room for the tree ends the run with the extraction message and 99 before
// anything is written.
TEST_F(LauncherMainTest, AFullDiskFailsTheExtractionWith99) {
  const korvotest::FullDisk full;
  SetOption(u"use_stderr", u"1");
  UseMedia("full.exe", hostile::SoundImage());
  EXPECT_EQ(Launch(), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0].caption, u"Extraction Failed");
  // The fixed line, then the words of the cause on a line of their own.
  const std::vector<std::string> lines = Lines(sink_.lines);
  ASSERT_GE(lines.size(), 2u) << sink_.lines;
  EXPECT_EQ(lines[0], "error 112 extracting media");
  EXPECT_NE(lines[1].find(" bytes to write, "), std::string::npos) << sink_.lines;
  const std::string text = Narrow(g_messages[0].text);
  const size_t start = text.find("\" to \"") + 6;
  const std::string folder = text.substr(start, text.find('"', start) - start);
  EXPECT_FALSE(fs::exists(NativeOf(Wide(folder)))) << folder;
  EXPECT_FALSE(g_child.created);
}

// Writes the hostile images as seeds of fuzz_plan (each from block 16 on) into the folder named
// by KORVO_PLAN_SEEDS; run with --gtest_also_run_disabled_tests.
TEST(PlanSeeds, DISABLED_Write) {
  const char* folder = std::getenv("KORVO_PLAN_SEEDS");
  if (folder == nullptr) GTEST_SKIP() << "KORVO_PLAN_SEEDS names no folder";
  int n = 0;
  for (const hostile::Case& c : hostile::Cases()) {
    // 32768 bytes, the system area that precedes the volume descriptors of a disc image. An image
    // that is no longer than this has nothing left to write and takes no number, so the seed files
    // are numbered without gaps.
    const size_t skip = 16 * 2048;
    if (c.image.size() <= skip) continue;
    cisofix::WriteFile(std::string(folder) + "/hostile-" + std::to_string(n++),
                       std::vector<uint8_t>(c.image.begin() + skip, c.image.end()));
  }
}

TEST_F(LauncherMainTest, ChildThatCannotBeStarted) {
  SetOption(u"use_stderr", u"on");
  SetOption(u"run_exe", u"missing.exe");
  g_launcher_seams.create_process_launcher = CreateProcessLauncher;
  EXPECT_EQ(Launch({u"a b"}), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  const std::string program = Narrow(g_messages[0].caption);
  EXPECT_EQ(program.substr(0, TempPrefix().size()), TempPrefix());
  EXPECT_EQ(program.substr(program.size() - 12), "\\missing.exe");
  EXPECT_EQ(Narrow(g_messages[0].text),
            "ERROR: 2 Unable to execute command \"\"" + program + "\" \"a b\"\".");
  // The fixed line, then what the process launcher said of it.
  EXPECT_EQ(sink_.lines,
            "error 2 running \"" + program + "\"\nthe program '" + program + "' is not found\n");
  EXPECT_FALSE(fs::exists(NativeOf(Wide(program)).parent_path()));
}

TEST_F(LauncherMainTest, LauncherObjectThatCannotBeMade) {
  SetOption(u"use_stderr", u"on");
  // The failure comes one step earlier than a failed start: there is no object to start, but the
  // message, the line and the clean-up are the same.
  g_launcher_seams.create_process_launcher = CreateNone;
  EXPECT_EQ(Launch(), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  const std::string program = Narrow(g_messages[0].caption);
  EXPECT_EQ(Narrow(g_messages[0].text),
            "ERROR: 14 Unable to execute command \"\"" + program + "\"\".");
  EXPECT_EQ(sink_.lines, "error 14 running \"" + program + "\"\n");
  EXPECT_FALSE(fs::exists(NativeOf(Wide(program)).parent_path()));
}

// Memory that runs out inside a library call (std::bad_alloc) in any step ends the run as that
// step's failure with 14: the step's message, its line, 99, and no folder left behind.
TEST_F(LauncherMainTest, MemoryRunningOutInALibraryCallEndsWith99AndTheCleanUp) {
  struct Case {
    const char* what;
    void (*inject)();
    std::string caption;  // "" for the child's path
    std::string lines;    // the diagnostic lines (the child's: the start's own)
  };
  const Case cases[] = {
      {"reading the resources",
       [] {
         g_launcher_seams.find_resource = [](const char16_t*, const char16_t*,
                                             uint32_t*) -> const void* { throw std::bad_alloc(); };
       },
       // Before "use_stderr" could be read: no line.
       "Media Corrupt or Incomplete", ""},
      {"extracting",
       [] {
         Extract::g_free_space = [](const char16_t*, uint64_t*, uint32_t*) -> Status {
           throw std::bad_alloc();
         };
       },
       "Extraction Failed", "error 14 extracting media\n"},
      {"starting the child",
       [] {
         g_launcher_seams.create_process_launcher = [](ProcessLauncher**) -> Status {
           throw std::bad_alloc();
         };
       },
       "", ""},
  };
  g_clock = 132000000000000006;
  const std::string folder = TempPrefix() + "setup-" + std::to_string(g_clock);
  const Extract::FreeSpaceQuery savedFreeSpace = Extract::g_free_space;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_messages.clear();
    sink_.lines.clear();
    g_child = ChildRecord{};
    g_resources.clear();
    SetOption(u"use_stderr", u"1");
    c.inject();
    const uint32_t result = Launch();
    Extract::g_free_space = savedFreeSpace;
    g_launcher_seams.find_resource = FindResource;
    g_launcher_seams.create_process_launcher = CreateFake;
    EXPECT_EQ(result, 99u);
    ASSERT_EQ(g_messages.size(), 1u);
    if (c.caption.empty()) {
      const std::string program = folder + "\\autorun.exe";
      EXPECT_EQ(Narrow(g_messages[0].caption), program);
      EXPECT_EQ(Narrow(g_messages[0].text),
                "ERROR: 14 Unable to execute command \"\"" + program + "\"\".");
      EXPECT_EQ(sink_.lines, "error 14 running \"" + program + "\"\n");
    } else {
      EXPECT_EQ(Narrow(g_messages[0].caption), c.caption);
      EXPECT_EQ(sink_.lines, c.lines);
    }
    EXPECT_FALSE(fs::exists(NativeOf(Wide(folder))));
    EXPECT_FALSE(g_child.created);
  }
}

TEST_F(LauncherMainTest, FailedPoolAllocationStillDeletesTheFolder) {
  // An argument array too large for any pool: the run goes on, fails at the start with 14, and
  // the folder goes all the same: it is named by the path it was made at.
  const char16_t* argv[] = {u"launcher", nullptr};
  EXPECT_EQ(LauncherMain(INT_MAX, argv), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  const std::string program = Narrow(g_messages[0].caption);
  EXPECT_EQ(Narrow(g_messages[0].text),
            "ERROR: 14 Unable to execute command \"\"" + program + "\"\".");
  EXPECT_FALSE(fs::exists(NativeOf(Wide(program)).parent_path()));
  EXPECT_FALSE(g_child.created);
}

// Memory that runs out while the folder is being named (its first name taken) or deleted: 99 or
// the child's code as the step gives it, and no folder left either way.
TEST_F(LauncherMainTest, MemoryRunningOutWhileNamingOrDeletingLeavesNoFolder) {
  g_clock = 132000000000000007;
  const fs::path taken = NativeOf(Wide(TempPrefix() + "setup-" + std::to_string(g_clock)));
  fs::create_directory(taken);
  const std::vector<std::string> before = SetupFolders();
  SetOption(u"use_stderr", u"1");
  g_launcher_seams.random = [](uint32_t*) -> bool { throw std::bad_alloc(); };
  EXPECT_EQ(Launch(), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(Narrow(g_messages[0].caption), "Extraction Failed");
  EXPECT_EQ(sink_.lines, "error 14 extracting media\n");
  EXPECT_EQ(SetupFolders(), before);
  EXPECT_TRUE(fs::is_directory(taken));  // someone else's
  fs::remove(taken);

  g_launcher_seams.random = RandomSeam;
  g_launcher_seams.delete_tree = [](const char16_t*) -> Status { throw std::bad_alloc(); };
  g_messages.clear();
  g_exit_code = 6;
  EXPECT_EQ(Launch(), 6u);
  EXPECT_TRUE(g_messages.empty());
  EXPECT_FALSE(fs::exists(NativeOf(ChildFolder(u"autorun.exe"))));
}

// ---- The user-text script and the progress receiver -------------------------------------------

TEST_F(LauncherMainTest, LzmaResource) {
  const std::string script = "text launcher_test_key {Hallo Welt}\n";
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool ok;
  };
  std::vector<uint8_t> damaged = LzmaResource(script, script.size());
  // The header still declares the full length, but the last three bytes of the stream are gone.
  damaged.resize(damaged.size() - 3);
  std::vector<uint8_t> headerOnly = LzmaResource(script, 1);
  headerOnly.resize(13);
  // Besides the honest one, each case breaks the agreement between the declared size and the
  // stream, or declares a size that is refused: 0, 2^31 and also 0x7FFFFFFF, the largest that a
  // signed 32-bit number holds. One byte more than the stream gives is refused as well.
  const Case cases[] = {
      {"whole", LzmaResource(script, script.size()), true},
      {"size 0", LzmaResource(script, 0), false},
      {"size 2^31", LzmaResource(script, uint64_t{1} << 31), false},
      {"size 0x7FFFFFFF", LzmaResource(script, 0x7FFFFFFF), false},
      {"longer than the stream", LzmaResource(script, script.size() + 1), false},
      {"stream cut", damaged, false},
      {"header only", headerOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_resources = {{u"LZMAFILE", u"USERTEXT", c.data}};
    UtPool pool;
    // Starts at 99, so that the 0 expected on failure must have been set by the call.
    size_t length = 99;
    const auto* data = static_cast<const char*>(ReadLzmaResource(&pool, u"usertext", &length));
    if (c.ok) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(data, length), script);
      // Four zero bytes follow the text and are not counted in length, so the buffer can also be
      // read as terminated text.
      EXPECT_EQ(std::memcmp(data + length, "\0\0\0\0", 4), 0);
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0u);
    }
  }
}

TEST_F(LauncherMainTest, UserTextScriptOverridesTheBuiltInTexts) {
  const std::string script = "text error_corrupt_title {Kaputt}\n";
  g_resources = {{u"lzmafile", u"usertext", LzmaResource(script, script.size())}};
  UseMedia("setup.exe", {0});
  EXPECT_EQ(Launch(), 99u);
  // The text set by the script would outlast this test, and others look for the built-in title. It
  // is put back before the ASSERT below, which could end the test early.
  UserTextSet(kUtErrorCorruptTitle, u"Media Corrupt or Incomplete");
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0].caption, u"Kaputt");
}

TEST_F(LauncherMainTest, BuiltInTextsAreRegistered) {
  UtPool pool;
  EXPECT_EQ(std::u16string(UserTextGet(&pool, kUtVerifyTitle)), u"Verifying Media");
  EXPECT_EQ(std::u16string(UserTextGet(&pool, kUtVerifySkipButton)), u"Skip");
  EXPECT_EQ(std::u16string(UserTextGet(&pool, kUtVerifyElapsedTime)), u"Elapsed time:");
  EXPECT_EQ(std::u16string(UserTextGet(&pool, kUtExtractTitle)), u"Extracting Media");
  EXPECT_EQ(std::u16string(UserTextGet(&pool, kUtExtractElapsedTime)), u"Elapsed time:");
  EXPECT_EQ(std::u16string(UserTextGet2(&pool, kUtProgressBytes, u"1.0 MB", u"2.0 MB")),
            u"1.0 MB of 2.0 MB");
  EXPECT_EQ(std::u16string(UserTextGet2(&pool, kUtErrorEmbeddedCommandFailed, u"x y", u"5")),
            u"ERROR: 5 Unable to execute command \"x y\".");
}

TEST_F(LauncherMainTest, VerifyProgressAlwaysGoesOn) {
  SeVerifyDialog dialog;
  // False means go on. A quarter of the way, 262144 of 1048576 bytes, is reported, and both
  // numbers can be read back afterwards.
  EXPECT_FALSE(dialog.Progress(262144, 1048576));
  EXPECT_EQ(dialog.done(), 262144u);
  EXPECT_EQ(dialog.total(), 1048576u);
  dialog.Finished();
}

// ---- Progress ---------------------------------------------------------------------------------

// Records what the flow reports, one line a call, and answers the skip question as told.
class RecordingProgress final : public ProgressReport {
 public:
  void Begin(const ProgressTexts& texts, uint64_t total) override {
    log.push_back("begin " + Narrow(texts.title) + " | " + Narrow(texts.elapsedLabel) + " | " +
                  Narrow(texts.bytesOf) + " | " +
                  (texts.skipButton != nullptr ? Narrow(texts.skipButton) : "-") + " | " +
                  std::to_string(total));
    total_ = total;
    last_ = 0;
  }
  void Advance(uint64_t done) override {
    // Only the last of a step's positions is kept: they must grow and stay within the total.
    if (done < last_ || done > total_) log.push_back("bad advance " + std::to_string(done));
    last_ = done;
    ++advances;
  }
  bool SkipRequested() override { return skip; }
  void End() override {
    log.push_back("end at " + std::to_string(last_) + " of " + std::to_string(total_) +
                  " after " + std::to_string(g_messages.size()) + " message(s)");
  }

  std::vector<std::string> log;
  int advances = 0;
  bool skip = false;

 private:
  uint64_t total_ = 0, last_ = 0;
};

RecordingProgress* g_progress = nullptr;

// "begin TITLE | ... | TOTAL": the total.
uint64_t BeginTotal(const std::string& line) {
  return std::stoull(line.substr(line.rfind('|') + 2));
}

TEST_F(LauncherMainTest, VerificationAndExtractionReportTheirProgress) {
  RecordingProgress progress;
  g_progress = &progress;
  g_launcher_seams.progress = [] { return static_cast<ProgressReport*>(g_progress); };
  SetOption(u"verify_media", u"1");
  EXPECT_EQ(Launch(), 0u);
  ASSERT_EQ(progress.log.size(), 4u) << testing::PrintToString(progress.log);
  const auto startsWith = [](const std::string& line, const std::string& head) {
    return line.compare(0, head.size(), head) == 0;
  };
  EXPECT_TRUE(startsWith(progress.log[0],
                         "begin Verifying Media | Elapsed time: | %1 of %2 | Skip | "))
      << progress.log[0];
  EXPECT_TRUE(
      startsWith(progress.log[2], "begin Extracting Media | Elapsed time: | %1 of %2 | - | "))
      << progress.log[2];
  // The extraction ends at its total (the file data of the tree), before any message.
  const uint64_t total = BeginTotal(progress.log[2]);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(progress.log[3], "end at " + std::to_string(total) + " of " +
                                 std::to_string(total) + " after 0 message(s)");
  EXPECT_EQ(progress.log[1].substr(0, 7), "end at ");
  EXPECT_GT(progress.advances, 1);
  EXPECT_TRUE(g_child.created);
}

TEST_F(LauncherMainTest, NoProgressReportsNothing) {
  RecordingProgress progress;
  g_progress = &progress;
  g_launcher_seams.progress = [] { return static_cast<ProgressReport*>(g_progress); };
  SetOption(u"verify_media", u"1");
  SetOption(u"no_progress", u"1");
  EXPECT_EQ(Launch(), 0u);
  EXPECT_TRUE(progress.log.empty()) << testing::PrintToString(progress.log);
  EXPECT_EQ(progress.advances, 0);
  EXPECT_TRUE(g_child.created);
}

// A skip ends the verification at once as a passed one; the extraction still checks what it
// reads, so damage shows there as corrupt media, after the window has gone.
TEST_F(LauncherMainTest, SkippingTheVerificationGoesOnToTheExtraction) {
  RecordingProgress progress;
  progress.skip = true;
  g_progress = &progress;
  g_launcher_seams.progress = [] { return static_cast<ProgressReport*>(g_progress); };
  SetOption(u"verify_media", u"1");
  EXPECT_EQ(Launch(), 0u);
  EXPECT_EQ(progress.log.size(), 4u);
  EXPECT_TRUE(g_child.created);

  progress.log.clear();
  progress.advances = 0;
  g_child = ChildRecord{};
  UseMedia("setup.exe", DamagedContainer());
  EXPECT_EQ(Launch(), 99u);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0].caption, u"Media Corrupt or Incomplete");
  ASSERT_GE(progress.log.size(), 2u) << testing::PrintToString(progress.log);
  EXPECT_EQ(progress.log[1].substr(0, 7), "end at ");
  EXPECT_EQ(progress.advances >= 1, true);
  // The extraction's window, if it began, went before the message.
  for (const std::string& line : progress.log) {
    if (line.rfind("end at ", 0) == 0) {
      EXPECT_NE(line.find("after 0 message(s)"), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(g_child.created);
}

TEST(ProgressTextTest, BytesAndElapsedTime) {
  struct Case {
    uint64_t bytes;
    const char16_t* text;
  };
  const Case sizes[] = {{0, u"0 bytes"},
                        {1023, u"1023 bytes"},
                        {1024, u"1.0 KB"},
                        {1536, u"1.5 KB"},
                        {1048575, u"1023.9 KB"},
                        {1048576, u"1.0 MB"},
                        {4700000000ull, u"4.3 GB"},
                        {uint64_t{5} << 50, u"5120.0 TB"}};
  for (const Case& c : sizes) {
    char16_t buffer[32];
    FormatProgressBytes(buffer, 32, c.bytes);
    EXPECT_EQ(std::u16string(buffer), c.text) << c.bytes;
  }
  const Case times[] = {{0, u"0:00"}, {7999, u"0:07"}, {750000, u"12:30"}, {3723000, u"1:02:03"}};
  for (const Case& c : times) {
    char16_t buffer[32];
    FormatProgressElapsed(buffer, 32, c.bytes);
    EXPECT_EQ(std::u16string(buffer), c.text) << c.bytes;
  }
  char16_t small[4];
  FormatProgressBytes(small, 4, 1048576);
  EXPECT_EQ(std::u16string(small).size(), 3u);
}

}  // namespace

// ---- The whole program, through the real process launcher --------------------------------------

// A bootstrapper (a shell script, so POSIX only) that starts a reader and exits with 5 at once;
// the reader waits for the gate file $2, then copies data/settings.ini beside the script to $1.
const char kBootstrapper[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "(while [ ! -e \"$2\" ]; do sleep 0.05; done\n"
    " cat \"$dir/data/settings.ini\" >\"$1.part\" 2>/dev/null || echo none >\"$1.part\"\n"
    " mv \"$1.part\" \"$1\") &\n"
    "exit 5\n";

// The real launcher, except that the start first gives the extracted script the execute bit that
// extraction does not give.
const ProcessLauncherOps* g_real_ops = nullptr;
ProcessLauncherOps g_chmod_ops;
Status StartExecutable(ProcessLauncher* self, const char16_t* const* args) {
  fs::permissions(NativeOf(args[0]), fs::perms::owner_exec, fs::perm_options::add);
  return g_real_ops->ProcStart(self, args);
}
Status CreateRealLauncher(ProcessLauncher** launcher) {
  Status created = CreateProcessLauncher(launcher);
  if (created) return created;
  g_real_ops = (*launcher)->ops;
  g_chmod_ops = *g_real_ops;
  g_chmod_ops.ProcStart = StartExecutable;
  (*launcher)->ops = &g_chmod_ops;
  return Status::Ok();
}

TEST_F(LauncherMainTest, TheFolderStaysUntilTheWholeProgramHasEnded) {
  if (testenv::IsWindows()) GTEST_SKIP() << "the bootstrapper is a shell script";
  using isofix::Dir;
  using isofix::File;
  const isofix::Entry tree =
      Dir("", {File("boot.sh", kBootstrapper),
               Dir("data", {File("settings.ini", "[setup]\nlanguage=en\n")})});
  UseMedia("setup", isofix::BuildImage({isofix::PrimaryVolume(tree), isofix::JolietVolume(tree)}));
  g_launcher_seams.create_process_launcher = CreateRealLauncher;
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole program" : "child alone");
    g_resources.clear();
    SetOption(u"run_exe", u"boot.sh");
    if (!whole) SetOption(u"wait", u"child");
    const fs::path out = fs::u8path(dir_) / (whole ? "whole.txt" : "child.txt");
    // The whole program's reader finds its gate open; the other one's opens after the wait.
    const fs::path gate = whole ? fs::u8path(dir_) : fs::u8path(dir_) / "gate";
    const std::vector<std::string> before = SetupFolders();
    EXPECT_EQ(Launch({Wide(out.u8string()), Wide(gate.u8string())}), 5u);
    EXPECT_EQ(SetupFolders(), before);  // the folder is gone either way
    if (whole) {
      EXPECT_EQ(testenv::ReadAll(out), "[setup]\nlanguage=en\n");
      continue;
    }
    EXPECT_FALSE(fs::exists(out));
    WriteText(gate, "");
    for (int i = 0; i < 3000 && !fs::exists(out); ++i) zr_sleep_ms(20);
    // The folder was deleted while the reader still waited.
    EXPECT_EQ(testenv::ReadAll(out), "none\n");
  }
}
