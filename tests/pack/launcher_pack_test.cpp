// Launcher packing on real executables: stubs cross-compiled for x86 and x64, with and without
// resources of their own, get their options written; pefile and llvm-readobj read the result, wine
// runs it (and loads a copy of it at another base, so that the moved relocations must work), and
// the stubs the writer must not touch are refused. Each step skips when its tool is missing.
#include "pack/launcher_pack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/pool.h"
#include "base/status.h"
#include "image/pe_format.h"
#include "pack/ciso_host.h"
#include "pack/pack_fixtures.h"
#include "pack/pe_identity.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kReadobj = "/usr/bin/llvm-readobj-14";
constexpr const char* kWine64 = "/usr/lib/wine/wine64";
constexpr const char* kWine = "/usr/bin/wine";
constexpr const char* kSign = "/usr/bin/osslsigncode";
constexpr const char* kOpenssl = "/usr/bin/openssl";

bool Have(const char* tool) {
  return access(tool, X_OK) == 0;
}

Bytes Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
void Store(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Runs a shell command; its standard output, and its exit status in *status.
std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

// The options every case writes: the three named ones, an option of our own, a name given in
// mixed case that replaces the flag set before it, a filler that grows the tree by more than a
// page (so that .reloc must move) and a script.
const char kScript[] =
    "greeting = \"Gr\xc3\xbc\xc3\x9f"
    "e\"";
const std::string kFiller(5000, 'f');
const LauncherPackOption kExtra[] = {
    {"extra", "Hello w\xc3\xb6rld"}, {"Use_Stderr", "true"}, {"FILLER", kFiller.c_str()}};

LauncherPackOptions TestOptions() {
  LauncherPackOptions o;
  o.runExe = "setup\\z\xc3\xbclinst.exe";
  o.useStderr = true;
  o.verifyMedia = true;
  o.extra = kExtra;
  o.extraCount = 3;
  o.usertext = reinterpret_cast<const uint8_t*>(kScript);
  o.usertextLength = sizeof kScript - 1;
  return o;
}

// The size of the USERTEXT resource, as our own encoder makes it.
size_t ScriptResourceSize() {
  zr_heap_ma_c heap;
  uint8_t* packed = nullptr;
  size_t length = 0;
  EXPECT_EQ(CompressLauncherUserText(reinterpret_cast<const uint8_t*>(kScript), sizeof kScript - 1,
                                     &heap, &packed, &length),
            0u);
  std::free(packed);
  return length;
}

Status Pack(const Bytes& stub, const LauncherPackOptions& o, Bytes* out,
            PeResourceProblem* problem) {
  zr_heap_ma_c heap;
  uint8_t* exe = nullptr;
  size_t length = 0;
  Status e = PackLauncherStub(stub.data(), stub.size(), o, &heap, &exe, &length, problem);
  if (!e) out->assign(exe, exe + length);
  std::free(exe);
  return e;
}

struct Stub {
  const char* arch;
  const char* shape;  // "plain": no resources, "res": a manifest, version info and options
};
void PrintTo(const Stub& s, std::ostream* os) {
  *os << s.shape << "_" << s.arch;
}
constexpr uint32_t kDebugDirectory = 6;

const Stub kStubs[] = {{"x64", "plain"}, {"x64", "res"}, {"x86", "plain"}, {"x86", "res"}};

class LauncherPack : public testing::TestWithParam<Stub> {
 protected:
  void SetUp() override {
    const std::string path =
        std::string(KORVO_STUB_DIR) + "/" + GetParam().shape + "_" + GetParam().arch + ".exe";
    stub_ = Load(path);
    if (stub_.empty()) GTEST_SKIP() << "no stub " << path << " (MinGW cross compiler missing)";
    dir_ = testenv::NewTempDir("launcher_pack");
    ASSERT_EQ(Pack(stub_, TestOptions(), &packed_, nullptr), 0u);
    Store(dir_ + "/patched.exe", packed_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Res() const { return std::string(GetParam().shape) == "res"; }

  Bytes stub_, packed_;
  std::string dir_;
};

// The listing of check_resources.py; sizes of the stub's own numbered resources left out.
std::string Pefile(const std::string& exe) {
  int status = -1;
  std::string out = Shell(
      std::string(kPython) + " " + KORVO_RESOURCE_CHECK + " " + Quote(exe) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return std::regex_replace(out, std::regex("(res [0-9]+/[^ ]+) size=[0-9]+"), "$1");
}

bool HavePefile() {
  int status = -1;
  Shell(std::string(kPython) + " -c 'import pefile' 2>/dev/null", &status);
  return Have(kPython) && status == 0;
}

TEST_P(LauncherPack, PefileReadsTheTreeAndHeaders) {
  if (!HavePefile()) GTEST_SKIP() << "no python3-pefile under /usr/bin/python3";
  Store(dir_ + "/stub.exe", stub_);
  std::string sections = Pefile(dir_ + "/stub.exe");
  sections = sections.substr(0, sections.find('\n'));
  if (!Res()) sections += " .rsrc";
  const std::string script = kScript;
  std::string want = sections + "\n" +
                     "checksum ok\nsize-of-image ok\ninitialized-data ok\nsection-layout ok\n"
                     "resource-section .rsrc ok\nrelocations-in .reloc\nrelocations ok\n"
                     "res LZMAFILE/USERTEXT/1033 size=" +
                     std::to_string(ScriptResourceSize()) + " script=" + script + "\n" +
                     "res OPTION/EXTRA/1033 size=24 text=Hello w\xc3\xb6rld nul\n" +
                     "res OPTION/FILLER/1033 size=10002 text=" + kFiller + " nul\n" +
                     (Res() ? "res OPTION/KEEP_ME/0 size=10 text=kept nul\n" : "") +
                     "res OPTION/RUN_EXE/1033 size=36 text=setup\\z\xc3\xbclinst.exe nul\n"
                     "res OPTION/USE_STDERR/1033 size=10 text=true nul\n"
                     "res OPTION/VERIFY_MEDIA/1033 size=4 text=1 nul\n" +
                     (Res() ? "res 16/1/1033\nres 24/1/0\n" : "") + "tree-order ok\nwarnings 0\n";
  EXPECT_EQ(Pefile(dir_ + "/patched.exe"), want);
}

// Sections of the stub keep their place, except .reloc behind a grown .rsrc; a new .rsrc comes
// last.
TEST_P(LauncherPack, OnlyRelocationsMove) {
  PeLayout before, after;
  ASSERT_EQ(ParsePeLayout(ByteReader(stub_.data(), stub_.size()), &before, nullptr), PeParse::kOk);
  ASSERT_EQ(ParsePeLayout(ByteReader(packed_.data(), packed_.size()), &after, nullptr),
            PeParse::kOk);
  ASSERT_EQ(after.sectionCount, before.sectionCount + (Res() ? 0 : 1));
  ByteReader b(stub_.data(), stub_.size()), a(packed_.data(), packed_.size());
  const uint32_t kept = before.sectionCount - (Res() ? 2 : 0);
  for (uint32_t i = 0; i < kept; ++i) {
    EXPECT_EQ(a.Le32(after.Section(i) + kSecVirtualAddress),
              b.Le32(before.Section(i) + kSecVirtualAddress));
    EXPECT_EQ(a.Le32(after.Section(i) + kSecRawPointer),
              b.Le32(before.Section(i) + kSecRawPointer));
  }
  const uint32_t last = before.sectionCount - 1;
  if (Res()) {
    EXPECT_GT(a.Le32(after.Section(last) + kSecVirtualAddress),
              b.Le32(before.Section(last) + kSecVirtualAddress));
  }
  EXPECT_TRUE(a.Equals(after.Section(after.sectionCount - (Res() ? 2 : 1)) + kSecName, ".rsrc", 6));
}

TEST_P(LauncherPack, WritingTheSameOptionsAgainChangesNothing) {
  Bytes again;
  ASSERT_EQ(Pack(packed_, TestOptions(), &again, nullptr), 0u);
  EXPECT_TRUE(again == packed_);
}

TEST_P(LauncherPack, LlvmReadobjSeesTheSameTree) {
  if (!Have(kReadobj)) GTEST_SKIP() << "no " << kReadobj;
  int status = -1;
  const std::string out = Shell(std::string(kReadobj) + " --coff-resources --coff-basereloc " +
                                    Quote(dir_ + "/patched.exe") + " 2>&1",
                                &status);
  ASSERT_EQ(status, 0) << out;
  // Type, name and language of every leaf, in file order.
  std::string listing, type, name;
  std::regex line("^ *(Type|Name|Language): (.*) \\[$");
  std::smatch m;
  for (size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string l = out.substr(at, end - at);
    if (!std::regex_match(l, m, line)) continue;
    if (m[1] == "Type") type = m[2];
    if (m[1] == "Name") name = m[2];
    if (m[1] == "Language") listing += type + "/" + name + "/" + m[2].str() + "\n";
  }
  EXPECT_EQ(
      listing,
      std::string("LZMAFILE/USERTEXT/(ID 1033)\n"
                  "OPTION/EXTRA/(ID 1033)\n"
                  "OPTION/FILLER/(ID 1033)\n") +
          (Res() ? "OPTION/KEEP_ME/(ID 0)\n" : "") +
          "OPTION/RUN_EXE/(ID 1033)\n"
          "OPTION/USE_STDERR/(ID 1033)\n"
          "OPTION/VERIFY_MEDIA/(ID 1033)\n" +
          (Res() ? "VERSIONINFO (ID 16)/(ID 1)/(ID 1033)\nMANIFEST (ID 24)/(ID 1)/(ID 0)\n" : ""));
  EXPECT_EQ(out.find("BaseReloc ["), out.rfind("BaseReloc [")) << "one relocation table";
  EXPECT_NE(out.find("BaseReloc ["), std::string::npos);
}

// The stub run by wine reads the options as the launcher does; a copy loaded as a library lands
// at another base, and its pointers show that the moved relocations were applied.
TEST_P(LauncherPack, RunsUnderWineAndAfterARebase) {
  const bool x64 = std::string(GetParam().arch) == "x64";
  const char* wine = x64 ? kWine64 : kWine;
  if (!Have(wine)) GTEST_SKIP() << "no " << wine;
  Bytes copy = packed_;
  ByteReader r(copy.data(), copy.size());
  PeLayout pe;
  ASSERT_EQ(ParsePeLayout(r, &pe, nullptr), PeParse::kOk);
  ByteWriter w(copy.data(), copy.size());
  w.Le16(pe.pe + kPeCharacteristics, r.Le16(pe.pe + kPeCharacteristics) | kPeCharacteristicDll);
  w.Le32(pe.optional + kOptAddressOfEntryPoint, 0);
  Store(dir_ + "/copy.dll", copy);

  const std::string env = "WINEPREFIX=" + Quote(KORVO_WINE_PREFIX) +
                          " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d' "
                          "DISPLAY= ";
  int status = -1;
  if (!fs::exists(std::string(KORVO_WINE_PREFIX) + "/system.reg")) {
    Shell("mkdir -p " + Quote(KORVO_WINE_PREFIX) + " && " + env +
              "wine wineboot --init >/dev/null 2>&1; " + env + "wineserver -w",
          &status);
  }
  std::string out =
      Shell("cd " + Quote(dir_) + " && " + env + wine + " patched.exe copy.dll", &status);
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());  // the console's line ends
  EXPECT_EQ(status, 0);
  const std::string resources =
      std::string("RUN_EXE=setup\\z\xc3\xbclinst.exe size=36 languages=1\n") +
      "USE_STDERR=true size=10 languages=1\n"
      "VERIFY_MEDIA=1 size=4 languages=1\n"
      "REQUIRE_ADMINISTRATOR -\n"
      "EXTRA=Hello w\xc3\xb6rld size=24 languages=1\n"
      "USERTEXT size=" +
      std::to_string(ScriptResourceSize()) + "\n" +
      (Res() ? "manifest=1 version=1\n" : "manifest=0 version=0\n");
  EXPECT_EQ(out, resources + "copy rebased=1 relocated=1\n" + resources);
}

// The icon, version information and manifest level read back by pefile and llvm-readobj, on a
// stub that had its own version and manifest and on one that had none; packing the result again
// with other images replaces every image.
TEST_P(LauncherPack, IdentityReadsBack) {
  const Bytes ico = packtest::MakeIco(
      {packtest::IcoBitmap(7, 1024), packtest::IcoPng(300), packtest::IcoBitmap(9, 4096)});
  const VersionValue version[] = {{"FileDescription", "Setup of Gr\xc3\xbc\xc3\x9f"},
                                  {"CompanyName", "Odd Things"},
                                  {"FileVersion", "2.7.1828 (final)"},
                                  {"LegalCopyright", "(c) 2026"}};
  LauncherPackOptions o = TestOptions();
  o.icon = ico.data();
  o.iconLength = ico.size();
  o.versionValues = version;
  o.versionCount = std::size(version);
  o.manifestLevel = "highestAvailable";
  Bytes packed;
  ASSERT_EQ(Pack(stub_, o, &packed, nullptr), 0u);
  Store(dir_ + "/identity.exe", packed);
  // Only the image count changes: one image is left.
  const Bytes one = packtest::MakeIco({packtest::IcoPng(50)});
  LauncherPackOptions again;
  again.icon = one.data();
  again.iconLength = one.size();
  again.requireAdministrator = true;
  Bytes repacked;
  ASSERT_EQ(Pack(packed, again, &repacked, nullptr), 0u);
  Store(dir_ + "/again.exe", repacked);

  LauncherSettings settings;
  ASSERT_EQ(ReadLauncherSettings(repacked.data(), repacked.size(), &settings), 0u);
  EXPECT_EQ(settings.iconImages, 1u);
  EXPECT_EQ(settings.manifestLevel, "requireAdministrator");

  if (HavePefile()) {
    int status = -1;
    const auto check = [&](const std::string& exe) {
      std::string out = Shell(std::string(kPython) + " " + KORVO_IDENTITY_CHECK + " " +
                                  Quote(dir_ + "/" + exe) + " 2>&1",
                              &status);
      EXPECT_EQ(status, 0) << out;
      return out;
    };
    EXPECT_EQ(check("identity.exe"),
              "subsystem 3\n"
              "group 1 lang=1033 type=1 images=3\n"
              "  icon 1 16x16 bits=32 size=1064 ok\n"
              "  icon 2 32x32 bits=32 size=308 ok\n"
              "  icon 3 48x48 bits=32 size=4136 ok\n"
              "icons 3\n"
              "fixed file=2.7.1828.0 product=2.7.1828.0\n"
              "strings 040904B0\n"
              "  CompanyName=Odd Things\n"
              "  FileDescription=Setup of Gr\xc3\xbc\xc3\x9f\n"
              "  FileVersion=2.7.1828 (final)\n"
              "  LegalCopyright=(c) 2026\n"
              "var Translation=0x0409 0x04b0\n"
              "manifest 1 lang=1033 level=highestAvailable\n"
              "warnings 0\n");
    const std::string second = check("again.exe");
    EXPECT_NE(second.find("group 1 lang=1033 type=1 images=1\n  icon 1 16x16 bits=32 size=58 ok\n"
                          "icons 1\n"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("manifest 1 lang=1033 level=requireAdministrator\n"), std::string::npos)
        << second;
  }
  if (Have(kReadobj)) {
    int status = -1;
    const std::string out = Shell(std::string(kReadobj) + " --coff-resources " +
                                      Quote(dir_ + "/identity.exe") + " 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    for (const char* type : {"ICON (ID 3)", "GROUP_ICON (ID 14)", "VERSIONINFO (ID 16)",
                             "MANIFEST (ID 24)"}) {
      EXPECT_NE(out.find(std::string("Type: ") + type), std::string::npos) << type << "\n" << out;
    }
    EXPECT_NE(out.find("Name: (ID 3)"), std::string::npos) << out;
  }
}

// A malformed icon, a version that is none and an unknown level are refused before anything is
// written, with their words.
TEST_P(LauncherPack, IdentityRefusals) {
  const Bytes cursor = [] {
    Bytes b = packtest::MakeIco({packtest::IcoPng(8)});
    b[2] = 2;
    return b;
  }();
  LauncherPackOptions o;
  o.icon = cursor.data();
  o.iconLength = cursor.size();
  Bytes out;
  Status s = Pack(stub_, o, &out, nullptr);
  EXPECT_EQ(s, kErrorInvalidData);
  EXPECT_NE(s.words().find("not an icon file"), std::string::npos) << s.words();
  const VersionValue bad[] = {{"ProductVersion", "latest"}};
  o = LauncherPackOptions{};
  o.versionValues = bad;
  o.versionCount = 1;
  EXPECT_EQ(Pack(stub_, o, &out, nullptr), kErrorInvalidParameter);
  o = LauncherPackOptions{};
  o.manifestLevel = "asAdministrator";
  EXPECT_EQ(Pack(stub_, o, &out, nullptr), kErrorInvalidParameter);
  EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(Stubs, LauncherPack, testing::ValuesIn(kStubs),
                         [](const testing::TestParamInfo<Stub>& i) {
                           return std::string(i.param.shape) + "_" + i.param.arch;
                         });

// ---- Refusals ---------------------------------------------------------------------------------

class Refusal : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* arch : {"x64", "x86"}) {
      res_ = Load(std::string(KORVO_STUB_DIR) + "/res_" + arch + ".exe");
      plain_ = Load(std::string(KORVO_STUB_DIR) + "/plain_" + arch + ".exe");
      if (!res_.empty() && !plain_.empty()) break;
    }
    if (res_.empty() || plain_.empty()) GTEST_SKIP() << "no stubs (MinGW cross compiler missing)";
    dir_ = testenv::NewTempDir("launcher_refusal");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The refusal's words are its problem's sentence, after the place it concerns when one does.
  void ExpectRefused(const Bytes& stub, uint32_t error, PeResourceProblem why,
                     const LauncherPackOptions& o = TestOptions(), const std::string& where = "") {
    Bytes out;
    PeResourceProblem problem = PeResourceProblem::kNone;
    const Status refused = Pack(stub, o, &out, &problem);
    EXPECT_EQ(refused, error);
    EXPECT_EQ(problem, why) << PeResourceProblemText(problem);
    const std::string sentence = PeResourceProblemText(why);
    EXPECT_EQ(refused.words(), where.empty() ? sentence : where + ": " + sentence);
    EXPECT_TRUE(out.empty());
  }
  // The stub with one header field changed.
  static Bytes WithSection(Bytes b, uint32_t index, const char* name) {
    PeLayout pe;
    EXPECT_EQ(ParsePeLayout(ByteReader(b.data(), b.size()), &pe, nullptr), PeParse::kOk);
    ByteWriter(b.data(), b.size()).Bytes(pe.Section(index) + kSecName, name, kSecNameSize);
    return b;
  }
  static uint32_t SectionCount(const Bytes& b) {
    PeLayout pe;
    EXPECT_EQ(ParsePeLayout(ByteReader(b.data(), b.size()), &pe, nullptr), PeParse::kOk);
    return pe.sectionCount;
  }

  Bytes res_, plain_;
  std::string dir_;
};

TEST_F(Refusal, SignedStub) {
  if (!Have(kSign) || !Have(kOpenssl)) GTEST_SKIP() << "no osslsigncode or openssl";
  Store(dir_ + "/stub.exe", res_);
  int status = -1;
  const std::string out =
      Shell("cd " + Quote(dir_) + " && " + kOpenssl +
                " req -x509 -newkey rsa:2048 -nodes -subj /CN=Korvo-test -days 1 -keyout key.pem "
                "-out cert.pem >/dev/null 2>&1 && " +
                kSign + " sign -certs cert.pem -key key.pem -in stub.exe -out signed.exe 2>&1",
            &status);
  ASSERT_EQ(status, 0) << out;
  ExpectRefused(Load(dir_ + "/signed.exe"), kErrorBadFormat, PeResourceProblem::kSigned);
}

TEST_F(Refusal, LayoutsTheWriterMustNotTouch) {
  Bytes appended = res_;
  appended.insert(appended.end(), {'t', 'a', 'i', 'l'});
  Bytes noRoom = plain_;
  {
    PeLayout pe;
    ASSERT_EQ(ParsePeLayout(ByteReader(noRoom.data(), noRoom.size()), &pe, nullptr), PeParse::kOk);
    noRoom[pe.headersEnd + kPeSectionHeaderSize - 1] = 1;  // the padding after the table is used
  }
  // A data directory (the debug directory) and a relocation that point into what would move.
  Bytes directoryInto = res_, relocationInto = res_;
  {
    PeLayout pe;
    ByteReader r(res_.data(), res_.size());
    ASSERT_EQ(ParsePeLayout(r, &pe, nullptr), PeParse::kOk);
    const uint64_t reloc = pe.Section(pe.sectionCount - 1);
    const uint64_t rsrc = pe.Section(pe.sectionCount - 2);
    ByteWriter(directoryInto.data(), directoryInto.size())
        .Le32(pe.Directory(kDebugDirectory), r.Le32(reloc + kSecVirtualAddress));
    const uint64_t firstBlock =
        r.Le32(reloc + kSecRawPointer) +
        (r.Le32(pe.Directory(kPeDirBaseReloc)) - r.Le32(reloc + kSecVirtualAddress));
    ByteWriter(relocationInto.data(), relocationInto.size())
        .Le32(firstBlock + kRelocBlockPage, r.Le32(rsrc + kSecVirtualAddress));
  }
  const std::string last = std::to_string(SectionCount(res_) - 1);
  const struct {
    const char* what;
    Bytes stub;
    PeResourceProblem why;
    std::string where;  // what the words name before the sentence
  } cases[] = {
      {"data after the sections", appended, PeResourceProblem::kDataAfterSections, ""},
      {"a section after .rsrc that is not .reloc",
       WithSection(res_, SectionCount(res_) - 1, ".extra\0"),
       PeResourceProblem::kSectionAfterResources, "section " + last + " ('.extra')"},
      {"no room for the new section header", noRoom, PeResourceProblem::kNoRoomForSection, ""},
      {"not an executable", Bytes{'M', 'Z', 0, 0}, PeResourceProblem::kNotExecutable, ""},
      {"a data directory inside .reloc", directoryInto, PeResourceProblem::kReferencesIntoMoved,
       "data directory 6"},
      {"relocations that patch .rsrc", relocationInto, PeResourceProblem::kReferencesIntoMoved,
       "the base relocations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(c.stub, kErrorBadFormat, c.why, TestOptions(), c.where);
  }
}

// Executables linked without -s (or with -Wl,-S) carry a COFF symbol table behind their sections,
// where the resources and the container go.
TEST_F(Refusal, SymbolTables) {
  for (const char* arch : {"x64", "x86"}) {
    SCOPED_TRACE(arch);
    const Bytes unstripped = Load(std::string(KORVO_STUB_DIR) + "/unstripped_" + arch + ".exe");
    const Bytes symbols = Load(std::string(KORVO_STUB_DIR) + "/symbols_" + arch + ".exe");
    if (unstripped.empty() || symbols.empty()) continue;
    PeLayout pe;
    ASSERT_EQ(ParsePeLayout(ByteReader(symbols.data(), symbols.size()), &pe, nullptr),
              PeParse::kOk);
    ASSERT_GE(ByteReader(symbols.data(), symbols.size()).Le32(pe.pe + kPeSymbolTable),
              pe.sectionsEnd);
    // The resource writer would have to move the table; it refuses and says why.
    ExpectRefused(unstripped, kErrorBadFormat, PeResourceProblem::kSymbolTable);
    ExpectRefused(symbols, kErrorBadFormat, PeResourceProblem::kSymbolTable);

    // As a container host: the table goes where the container starts. Without debug sections
    // nothing else needs it, and the header no longer points at it; with them, their names are
    // in its string table, and the host is refused with the reason.
    zr_mp_c pool;
    uint8_t* prefix = nullptr;
    size_t length = 0;
    const Status refused =
        PrepareCisoExecutableHost(unstripped.data(), unstripped.size(), &pool, &prefix, &length);
    EXPECT_EQ(refused, kErrorBadFormat);
    EXPECT_NE(refused.words().find("linked without -s"), std::string::npos) << refused;
    ASSERT_EQ(PrepareCisoExecutableHost(symbols.data(), symbols.size(), &pool, &prefix, &length),
              0u);
    EXPECT_EQ(ByteReader(prefix, length).Le32(pe.pe + kPeSymbolTable), 0u);
    EXPECT_EQ(ByteReader(prefix, length).Le32(pe.pe + kPeSymbolCount), 0u);
    if (Have(kReadobj)) {
      // An independent reader finds a well-formed executable without symbols.
      Store(dir_ + "/host.exe", Bytes(prefix, prefix + length));
      int status = -1;
      const std::string out = Shell(std::string(kReadobj) + " --file-headers --sections " +
                                        Quote(dir_ + "/host.exe") + " 2>&1",
                                    &status);
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("PointerToSymbolTable: 0x0"), std::string::npos) << out;
      EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    }
  }
}

TEST_F(Refusal, NamesTheLoaderCouldNotFind) {
  // The words name the request, its bytes shown as printable ASCII.
  const struct {
    const char* name;
    const char* shown;
  } names[] = {{"", ""}, {"#12", "#12"}, {"N\xc3\x84ME", "N??ME"}, {"TAB\tNAME", "TAB?NAME"}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    const LauncherPackOption extra[] = {{n.name, "x"}};
    LauncherPackOptions o;
    o.extra = extra;
    o.extraCount = 1;
    ExpectRefused(res_, kErrorInvalidParameter, PeResourceProblem::kBadName, o,
                  std::string("update 0 (OPTION/") + n.shown + ")");
  }
}

}  // namespace
