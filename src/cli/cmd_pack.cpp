// korvo pack: packs a disc image into a compact image container, optionally split into parts and
// hosted in a Windows executable or behind a cabinet stub, or into a launcher: the tool's launcher
// program with its options set, carrying the container.
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/files.h"
#include "base/owned.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/launcher_stubs.h"
#include "cli/master_folder.h"
#include "cli/plan_report.h"
#include "cli/progress.h"
#include "cli/read_file.h"
#include "cli/tree.h"
#include "extract/extract.h"
#include "image/ciso_codecs.h"
#include "image/ciso_reader.h"
#include "master/master.h"
#include "pack/ciso_stale_parts.h"
#include "pack/ciso_writer.h"
#include "pack/launcher_pack.h"
#include "pack/pe_identity.h"
#include "pack/pack_platform.h"

namespace cli {

namespace {

// Checks a pack request step by step and then hands it to CisoWriter. RunPack has ReadRequest fill
// one PackRequest, loads the record files, opens the image, checks that it can be extracted and
// builds the launcher if one is wanted; a step that does not return kExitOk ends the run before
// the writer starts. The writer options hold plain pointers into strings and vectors that live in
// RunPack, so those must stay alive and unchanged until Write returns.
const char kCommand[] = "pack";
// The largest patch record payload.
constexpr uint64_t kMaxPatchBytes = 0xFFFFFF00u;
// The read limit for both kinds of record file, 2 GiB less one byte, so a payload's size fits the
// 32-bit length of its record.
constexpr uint64_t kMaxPayloadBytes = 0x7FFFFFFFu;

// The smallest part --split accepts.
constexpr uint64_t kMinSplitBytes = uint64_t{1} << 20;

const Option kOptions[] = {
    {"output", 'o', "OUT", "the container to write (its first part, when split)", false, nullptr},
    {"block-size", 0, "SIZE", "bytes a block: a multiple of 32 from 2048 to 4M (default 4M)", false,
     nullptr},
    {"method", 0, "store|deflate|lzma|lzma2",
     "how blocks are compressed (default lzma, which every reader opens; lzma2 decodes faster, "
     "stores incompressible data raw, needs a hash and a reader that knows it)",
     false, nullptr},
    {"level", 0, "0-9", "the compression level (default 6)", false, nullptr},
    {"hash", 0, "none|crc32|sha256", "what guards each block (default sha256)", false, nullptr},
    {"split", 0, "SIZE", "writes parts of at most SIZE bytes, at least 1M (20M = 20MB = 20MiB = 20 * 2^20)",
     false, nullptr},
    {"host", 0, "EXE", "puts the container behind this Windows executable", false, nullptr},
    {"cab-stub", 0, nullptr, "puts the container behind a cabinet stub", false, nullptr},
    {"patch", 0, "OFFSET:FILE", "replaces the image bytes at OFFSET with FILE's in every read",
     true, nullptr},
    {"extension", 0, "TYPE:FILE", "adds an extension record of TYPE 2-255 holding FILE", true,
     nullptr},
    {"locator", 0, nullptr, "writes a locator record even without other extension records", false,
     nullptr},
    {"lzma-props", 0, "LC:LP:PB", "the LZMA coder's lc (0-8), lp (0-4) and pb (0-4)", false,
     nullptr},
    {"lzma-end-marker", 0, nullptr, "ends each LZMA block with an end marker", false, nullptr},
    {"threads", 0, "N", "compression workers, 1-64 (default: one per processor)", false, nullptr},
    {"deterministic", 0, nullptr, "derives identifiers from the content, not the random source",
     false, nullptr},
    {"launcher", 0, "x86|x64|x86-gui|x64-gui",
     "makes OUT a launcher program for Windows x86 or x64 (-gui: without a console of its own)",
     false, nullptr},
    {"stub", 0, "FILE", "the launcher program to start from instead of the one the tool carries",
     false, nullptr},
    {"run-exe", 0, "PATH", "the program in the image the launcher runs (default autorun.exe)",
     false, nullptr},
    {"use-stderr", 0, nullptr, "the launcher writes a line to standard error when it fails", false,
     nullptr},
    {"verify-media", 0, nullptr, "the launcher checks every block before it extracts", false,
     nullptr},
    {"require-administrator", 0, nullptr, "the launcher runs only for an administrator", false,
     nullptr},
    {"no-progress", 0, nullptr,
     "the launcher shows no progress window while it verifies or extracts", false, nullptr},
    {"run-args", 0, "TEXT",
     "fixed arguments before the user's, split as a Windows program splits its command line",
     false, nullptr},
    {"working-dir", 0, "caller|folder",
     "where the program starts: the caller's current directory (default) or the folder", false,
     nullptr},
    {"wait", 0, "program|child",
     "the launcher deletes the folder when the whole program has ended (default), or the child",
     false, nullptr},
    {"usertext", 0, "SCRIPT", "the launcher takes its texts from this user-text script", false,
     nullptr},
    {"option", 0, "NAME=TEXT", "sets the launcher option resource NAME to TEXT", true, nullptr},
    {"icon", 0, "FILE.ico", "gives the launcher the icon of this file (every image in it)", false,
     nullptr},
    {"version-info", 0, "KEY=VALUE",
     "sets a version value: FileDescription, ProductName, CompanyName, FileVersion, "
     "ProductVersion, LegalCopyright or OriginalFilename",
     true, nullptr},
    {"manifest-level", 0, "asInvoker|highestAvailable|requireAdministrator",
     "the execution level the launcher's manifest asks Windows for (--require-administrator: "
     "requireAdministrator)",
     false, nullptr},
    {"quiet", 'q', nullptr, "shows no progress and no summary, only what went wrong", false,
     nullptr},
    {"verbose", 'v', nullptr, "tells the settings before packing", false, nullptr},
    {"force", 0, nullptr, "packs even an image that the launcher could not extract", false,
     nullptr},
};

// The longest stub or user-text script the tool reads.
constexpr uint64_t kMaxStubBytes = 64u << 20;

// A number in decimal or (with 0x) hexadecimal.
[[nodiscard]] bool ParseNumber(const std::string& text, uint64_t* value) {
  // The prefix counts only when something follows it: a bare 0x is read as decimal and fails at
  // the x.
  size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // Empty text would otherwise pass as zero.
  if (i == text.size()) return false;
  // The result grows in a local, so a failure leaves *value as it was.
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests for overflow before it can happen. With v at 1844674407370955161 in decimal, a next
    // digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  *value = v;
  return true;
}

// The tool's progress bar (drawn only on a terminal) fed by the writer.
class PackProgress : public CisoPackProgress {
 public:
  explicit PackProgress(bool shown) : bar_("packing", shown) {}
  void Advance(uint64_t done, uint64_t total) override { bar_.Update(done, total); }
  bool Stopped() override { return Interrupted(); }
  void End() { bar_.Finish(); }
  double Seconds() const { return bar_.Seconds(); }

 private:
  ProgressBar bar_;
};

// One --patch as typed. The offset is only known to be a number until OpenImage compares it with
// the image size.
struct PatchArg {
  uint64_t offset;
  std::string path;
};

// One --extension as typed; ReadRecordArgs has limited the type to 2-255, so it fits the byte.
struct ExtensionArg {
  uint8_t type;
  std::string path;
};

// Splits at the first colon and needs text on both sides. Later colons stay in the tail, so
// 0x800:C:\fix.bin gives 0x800 and C:\fix.bin. The outputs are written only on success.
[[nodiscard]] bool SplitAtColon(const std::string& text, std::string* head, std::string* tail) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *head = text.substr(0, colon);
  *tail = text.substr(colon + 1);
  return true;
}

// Gives one decimal, rounded to nearest by adding half of the whole: 2 of 3 is (2000 + 1) / 3 =
// 667 tenths, or 66.7. An empty whole gives 0 instead of a division by zero.
std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "0";
  // The product needs part to stay below about 1.8 * 10^16, far above the size of a disc image.
  const uint64_t tenths = (part * 1000 + whole / 2) / whole;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// What the command line asks of a launcher.
struct LauncherRequest {
  std::string arch, stub, runExe, usertext, wait, runArgs, workingDir;
  bool useStderr = false, verifyMedia = false, requireAdministrator = false, noProgress = false;
  std::vector<std::pair<std::string, std::string>> options;  // --option NAME=TEXT, in order
  std::string icon, manifestLevel;
  std::vector<VersionValue> version;  // --version-info KEY=VALUE, the key as spelled there
  // A stub file is enough on its own, since it takes the place of the carried launcher that arch
  // would choose.
  bool Wanted() const { return !arch.empty() || !stub.empty(); }
};

// What the command line asks to pack, and how.
struct PackRequest {
  // ReadCoding sets the plain values; RunPack later adds the pointers to the records, the host and
  // the progress bar.
  CisoWriterOptions o;
  // Kept as typed for the messages; RunPack makes wide copies for the file calls.
  std::string image, out, host;
  bool cabinet = false;
  LauncherRequest launcher;
  // The order matters: entry i here belongs to patch i in PackRecords, and OpenImage uses that to
  // name the file at fault.
  std::vector<PatchArg> patchArgs;
  std::vector<ExtensionArg> extensionArgs;
};

// The payloads of the patch and extension records, read whole, and the records over them.
struct PackRecords {
  // These strings own the bytes that the two vectors below point into.
  std::vector<std::string> payloads;
  std::vector<CisoPackPatch> patches;
  std::vector<CisoPackExtension> extensions;
};

// A value the option does not take: the error names the option, the value and what it takes.
int BadValue(const std::string& value, const char* option, const std::string& accepts) {
  return UsageError("invalid value '" + value + "' for --" + option + ": it takes " + accepts,
                    kCommand);
}

// One of the named choices into *value (kExitOk), or the usage error.
[[nodiscard]] int ReadChoice(const Arguments& args, const char* option,
                             std::initializer_list<std::pair<const char*, uint8_t>> choices,
                             uint8_t* value) {
  std::string v;
  // An option not given leaves *value alone, so the default already in the writer options holds.
  if (!args.Get(option, &v)) return kExitOk;
  for (const auto& [name, code] : choices) {
    if (v == name) {
      *value = code;
      return kExitOk;
    }
  }
  // The message is built from the same choices that were compared, so the two cannot drift apart.
  std::string names;
  for (const auto& choice : choices) {
    names += (names.empty() ? "" : ", ") + std::string(choice.first);
  }
  return BadValue(v, option, "one of " + names);
}

// A number from `min` to `max` into *value (kExitOk), or the usage error.
template <class T>
[[nodiscard]] int ReadBounded(const Arguments& args, const char* option, uint64_t min, uint64_t max,
                              T* value) {
  std::string v;
  if (!args.Get(option, &v)) return kExitOk;
  uint64_t n = 0;
  // The range is tested on the 64-bit number, before the cast. The cast itself checks nothing, so
  // a caller's max has to fit T.
  if (!ParseNumber(v, &n) || n < min || n > max) {
    return BadValue(v, option,
                    "a number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  *value = static_cast<T>(n);
  return kExitOk;
}

// The block layout, coder and hash settings. Each step from here on returns kExitOk to go on, or
// the exit code of the failure it reported.
[[nodiscard]] int ReadCoding(const Arguments& args, CisoWriterOptions* o) {
  std::string v;
  uint64_t n = 0;
  if (args.Get("block-size", &v)) {
    if (!ParseSize(v, &n) || n < 2048 || n > (4u << 20) || n % 32 != 0) {
      return BadValue(
          v, "block-size",
          "a multiple of 32 from 2048 to 4M (4194304) bytes: " + std::string(kSizeForms));
    }
    o->blockSize = static_cast<uint32_t>(n);
  }
  int code = ReadChoice(args, "method", {{"store", 0}, {"deflate", 1}, {"lzma", 3}, {"lzma2", 4}}, &o->method);
  if (code == kExitOk) {
    code = ReadChoice(args, "hash", {{"none", 0}, {"crc32", 1}, {"sha256", 2}}, &o->hashType);
  }
  if (code == kExitOk) code = ReadBounded(args, "level", 0, 9, &o->level);
  // The same range as the reading commands': more workers than one processor group holds gain
  // nothing, and each costs a coder's memory, which a 32-bit process runs short of.
  if (code == kExitOk) code = ReadBounded(args, "threads", 1, kCisoMaxThreads, &o->threads);
  if (code != kExitOk) return code;
  if (args.Get("lzma-props", &v)) {
    uint64_t lc = 0, lp = 0, pb = 0;
    std::string first, rest, second, third;
    if (!SplitAtColon(v, &first, &rest) || !SplitAtColon(rest, &second, &third) ||
        !ParseNumber(first, &lc) || !ParseNumber(second, &lp) || !ParseNumber(third, &pb) ||
        lc > 8 || lp > 4 || pb > 4) {
      return UsageError("--lzma-props takes LC:LP:PB with LC 0-8, LP 0-4, PB 0-4", kCommand);
    }
    o->lzmaLc = static_cast<uint8_t>(lc);
    o->lzmaLp = static_cast<uint8_t>(lp);
    o->lzmaPb = static_cast<uint8_t>(pb);
  }
  if (o->method == kCisoMethodLzma2 && o->hashType == kCisoHashNone) {
    return UsageError(
        "--method lzma2 needs a block hash (crc32 or sha256): its raw chunks carry no check",
        kCommand);
  }
  if (o->method == kCisoMethodLzma2 && o->lzmaLc + o->lzmaLp > 4) {
    return UsageError("--method lzma2 takes --lzma-props with LC + LP at most 4", kCommand);
  }
  o->lzmaEndMarker = args.Has("lzma-end-marker");
  o->locator = args.Has("locator");
  o->deterministic = args.Has("deterministic");
  if (args.Get("split", &v)) {
    if (!ParseSize(v, &n))
      return BadValue(v, "split", "a part size of at least 1M: " + std::string(kSizeForms));
    // Smaller parts are a slip of the unit (1.5K for 1.5G) and would be thousands of files.
    if (n < kMinSplitBytes) {
      return UsageError("--split " + v + " is " + std::to_string(n) +
                            " bytes: parts must be at least 1M (1048576 bytes), or there would be "
                            "thousands of them",
                        kCommand);
    }
    o->splitSize = n;
  }
  return kExitOk;
}

// The --patch and --extension records, not yet read.
[[nodiscard]] int ReadRecordArgs(const Arguments& args, PackRequest* r) {
  // Nothing is opened here; LoadRecords reads the files once the whole command line has been
  // accepted.
  for (const std::string& v : args.Values("patch")) {
    std::string offset, path;
    uint64_t n = 0;
    if (!SplitAtColon(v, &offset, &path) || !ParseNumber(offset, &n)) {
      return UsageError("--patch takes OFFSET:FILE", kCommand);
    }
    r->patchArgs.push_back({n, path});
  }
  for (const std::string& v : args.Values("extension")) {
    std::string type, path;
    uint64_t n = 0;
    if (!SplitAtColon(v, &type, &path) || !ParseNumber(type, &n) || n < 2 || n > 255) {
      return UsageError("--extension takes TYPE:FILE with TYPE 2-255", kCommand);
    }
    r->extensionArgs.push_back({static_cast<uint8_t>(n), path});
  }
  return kExitOk;
}

// The launcher options. Without --launcher or --stub none of them may be given.
[[nodiscard]] int ReadLauncherArgs(const Arguments& args, LauncherRequest* l) {
  args.Get("launcher", &l->arch);
  args.Get("stub", &l->stub);
  args.Get("usertext", &l->usertext);
  const bool hasRunExe = args.Get("run-exe", &l->runExe);
  l->useStderr = args.Has("use-stderr");
  l->verifyMedia = args.Has("verify-media");
  l->requireAdministrator = args.Has("require-administrator");
  l->noProgress = args.Has("no-progress");
  const bool hasWait = args.Get("wait", &l->wait);
  const bool hasRunArgs = args.Get("run-args", &l->runArgs);
  const bool hasWorkingDir = args.Get("working-dir", &l->workingDir);
  for (const std::string& v : args.Values("option")) {
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) {
      return UsageError("--option takes NAME=TEXT", kCommand);
    }
    l->options.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  args.Get("icon", &l->icon);
  const bool hasLevel = args.Get("manifest-level", &l->manifestLevel);
  if (hasLevel && !IsManifestLevel(l->manifestLevel)) {
    return BadValue(l->manifestLevel, "manifest-level",
                    "asInvoker, highestAvailable or requireAdministrator");
  }
  if (hasLevel && l->requireAdministrator && l->manifestLevel != "requireAdministrator") {
    return UsageError("--require-administrator asks for the manifest level requireAdministrator, "
                      "not " + l->manifestLevel,
                      kCommand);
  }
  for (const std::string& v : args.Values("version-info")) {
    const size_t eq = v.find('=');
    const char* key = eq == std::string::npos ? nullptr : CanonicalVersionKey(v.substr(0, eq));
    if (key == nullptr) {
      return UsageError("--version-info takes KEY=VALUE with KEY one of FileDescription, "
                        "ProductName, CompanyName, FileVersion, ProductVersion, LegalCopyright, "
                        "OriginalFilename",
                        kCommand);
    }
    VersionValue value{key, v.substr(eq + 1)};
    uint32_t high = 0, low = 0;
    if (value.key == std::string("FileVersion") || value.key == std::string("ProductVersion")) {
      if (Status s = ParseFixedVersion(value.value, &high, &low)) {
        return UsageError("--version-info " + value.key + ": " + s.words() +
                              " (it takes numbers 0-65535 as 1.2.3.4, text may follow)",
                          kCommand);
      }
    }
    // A key given again replaces its value.
    bool replaced = false;
    for (VersionValue& had : l->version) {
      if (had.key == value.key) had.value = value.value, replaced = true;
    }
    if (!replaced) l->version.push_back(value);
  }
  if (hasWait && l->wait != "program" && l->wait != "child")
    return BadValue(l->wait, "wait", "program or child");
  if (hasWorkingDir && l->workingDir != "caller" && l->workingDir != "folder")
    return BadValue(l->workingDir, "working-dir", "caller or folder");
  if (!l->arch.empty() && l->arch != "x86" && l->arch != "x64" && l->arch != "x86-gui" &&
      l->arch != "x64-gui") {
    return BadValue(l->arch, "launcher", "x86, x64, x86-gui or x64-gui");
  }
  const bool any = hasRunExe || hasWait || hasRunArgs || hasWorkingDir || l->useStderr || l->verifyMedia || l->requireAdministrator ||
                   l->noProgress ||
                   !l->usertext.empty() || !l->options.empty() || !l->icon.empty() || hasLevel ||
                   !l->version.empty();
  if (any && !l->Wanted()) {
    return UsageError("the launcher options need --launcher x86|x64|x86-gui|x64-gui (or --stub FILE)",
                      kCommand);
  }
  if (hasRunExe && !IsRunExeInsideFolder(Wide(l->runExe).c_str())) {
    return UsageError("--run-exe must be a relative path inside the image, without '..' or a drive",
                      kCommand);
  }
  return kExitOk;
}

[[nodiscard]] int ReadRequest(const Arguments& args, PackRequest* r) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.size() > 1) return UsageError("unexpected argument '" + operands[1] + "'", kCommand);
  if (!operands.empty()) r->image = operands[0];
  args.Get("output", &r->out);
  args.Get("host", &r->host);
  r->cabinet = args.Has("cab-stub");
  int code = ReadCoding(args, &r->o);
  if (code == kExitOk) code = ReadRecordArgs(args, r);
  if (code == kExitOk) code = ReadLauncherArgs(args, &r->launcher);
  if (code != kExitOk) return code;
  if (r->image.empty()) return UsageError("no image given", kCommand);
  if (r->out.empty()) return UsageError("no output given (-o OUT)", kCommand);
  if (r->out == "-") {
    return UsageError(
        "-o - is not possible: a container is finished by writing back into its start, which a "
        "pipe cannot take; name a file",
        kCommand);
  }
  if (args.Has("quiet") && args.Has("verbose")) {
    return UsageError("-q and -v exclude each other", kCommand);
  }
  if (int(!r->host.empty()) + int(r->cabinet) + int(r->launcher.Wanted()) > 1) {
    return UsageError("--host, --cab-stub and --launcher exclude each other", kCommand);
  }
  return kExitOk;
}

// The launcher program with the requested options set, into *exe: the container's host.
[[nodiscard]] int MakeLauncher(const LauncherRequest& l, std::string* exe) {
  std::string stub;
  if (!l.stub.empty()) {
    if (Status s = ReadWholeFile(l.stub, kMaxStubBytes, &stub)) {
      return Fail(l.stub, "cannot read the launcher stub", s);
    }
  } else {
    const LauncherStub& carried = l.arch == "x86"       ? kLauncherStub_x86
                                  : l.arch == "x86-gui" ? kLauncherStub_x86_gui
                                  : l.arch == "x64-gui" ? kLauncherStub_x64_gui
                                                        : kLauncherStub_x64;
    if (carried.size == 0) {
      return Fail("", Status(kErrorFileNotFound, "this korvo carries no " + l.arch +
                                                     " launcher; give one with --stub FILE"));
    }
    stub.assign(reinterpret_cast<const char*>(carried.data), carried.size);
  }
  std::string script;
  if (!l.usertext.empty()) {
    if (Status s = ReadWholeFile(l.usertext, kMaxStubBytes, &script)) {
      return Fail(l.usertext, "cannot read the user-text script", s);
    }
  }
  std::string icon;
  if (!l.icon.empty()) {
    if (Status s = ReadWholeFile(l.icon, kMaxStubBytes, &icon)) {
      return Fail(l.icon, "cannot read the icon file", s);
    }
    std::vector<IcoImage> images;
    if (Status s = ParseIcoFile(ByteReader(icon.data(), icon.size()), &images)) {
      return UsageError("--icon " + l.icon + ": " + s.words(), kCommand);
    }
  }
  std::vector<LauncherPackOption> extra;
  for (const auto& [name, text] : l.options) extra.push_back({name.c_str(), text.c_str()});
  LauncherPackOptions o;
  o.runExe = l.runExe.empty() ? nullptr : l.runExe.c_str();
  o.useStderr = l.useStderr;
  o.verifyMedia = l.verifyMedia;
  o.requireAdministrator = l.requireAdministrator;
  o.noProgress = l.noProgress;
  o.wait = l.wait.empty() ? nullptr : l.wait.c_str();
  o.runArgs = l.runArgs.empty() ? nullptr : l.runArgs.c_str();
  o.workingDir = l.workingDir.empty() ? nullptr : l.workingDir.c_str();
  o.extra = extra.data();
  o.extraCount = extra.size();
  if (!l.icon.empty()) {
    o.icon = reinterpret_cast<const uint8_t*>(icon.data());
    o.iconLength = icon.size();
  }
  o.versionValues = l.version.data();
  o.versionCount = l.version.size();
  o.manifestLevel = l.manifestLevel.empty() ? nullptr : l.manifestLevel.c_str();
  if (!l.usertext.empty()) {
    o.usertext = reinterpret_cast<const uint8_t*>(script.data());
    o.usertextLength = script.size();
  }
  zr_heap_ma_c heap;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  PeResourceProblem problem = PeResourceProblem::kNone;
  const Status packed = PackLauncherStub(reinterpret_cast<const uint8_t*>(stub.data()), stub.size(),
                                         o, &heap, &bytes, &length, &problem);
  const HeapPtr<uint8_t> owned(bytes);
  if (packed) {
    const std::string which = l.stub.empty() ? "the " + l.arch + " launcher" : l.stub;
    if (problem != PeResourceProblem::kNone) {
      return Fail(which, std::string("cannot set its options: ") + PeResourceProblemText(problem),
                  packed);
    }
    return Fail(which, "cannot set its options", packed);
  }
  exe->assign(reinterpret_cast<const char*>(bytes), length);
  return kExitOk;
}

// A name the pack writes, replaces or may delete that names an existing file: OUT, and every
// file named as a part of OUT (a pack of fewer parts deletes those an earlier one left).
struct OutputName {
  std::string path;  // as the user would write it: OUT, OUT.001, ...
  file_identity_t identity;
};

// The existing names of the output. A name that cannot be queried names no file that a pack
// could lose; its writing tells what is wrong with it.
std::vector<OutputName> ExistingOutputNames(const std::string& out, const std::u16string& out16) {
  std::vector<OutputName> names;
  OutputName first{out, {}};
  if (QueryFileIdentity(out16.c_str(), true, &first.identity).ok()) names.push_back(first);
  zr_mp_c pool;
  const char16_t* full = FullPath(&pool, nullptr, out16.c_str());
  std::vector<std::u16string> parts;
  if (full == nullptr || FindCisoPartNames(out16.c_str(), &parts)) return names;
  const size_t base = wtext_len(full);
  for (const std::u16string& part : parts) {
    OutputName name{out + Narrow(part.c_str() + base), {}};
    if (QueryFileIdentity(part.c_str(), true, &name.identity).ok()) names.push_back(name);
  }
  return names;
}

// Refuses, as a usage error naming both, an input that an output name would replace: the same
// file under the same name, another spelling, a symbolic or a hard link. `what` says what the
// input is to the pack ("the image"). An input that cannot be queried is left to its reading.
[[nodiscard]] int CheckInput(const std::vector<OutputName>& outputs, const std::string& input,
                             const std::u16string& input16, const std::string& what) {
  file_identity_t identity{};
  if (outputs.empty() || QueryFileIdentity(input16.c_str(), true, &identity)) return kExitOk;
  for (const OutputName& o : outputs) {
    if (!SameFile(o.identity, identity)) continue;
    const std::string same =
        o.path == input ? "'" + input + "'" : "'" + o.path + "' is '" + input + "'";
    return UsageError("the output would replace " + what + ": " + same, kCommand);
  }
  return kExitOk;
}

// Every file the command line names for reading against the output names.
[[nodiscard]] int CheckInputs(const PackRequest& r, const std::vector<OutputName>& outputs) {
  std::vector<std::pair<std::string, std::string>> inputs = {{r.image, "the image"}};
  if (!r.host.empty()) inputs.emplace_back(r.host, "the host executable");
  if (!r.launcher.stub.empty()) inputs.emplace_back(r.launcher.stub, "the launcher stub");
  if (!r.launcher.usertext.empty()) {
    inputs.emplace_back(r.launcher.usertext, "the user-text script");
  }
  if (!r.launcher.icon.empty()) inputs.emplace_back(r.launcher.icon, "the icon file");
  for (const PatchArg& p : r.patchArgs) inputs.emplace_back(p.path, "a patch file");
  for (const ExtensionArg& e : r.extensionArgs) inputs.emplace_back(e.path, "an extension file");
  for (const auto& [path, what] : inputs) {
    const int code = CheckInput(outputs, path, Wide(path), what);
    if (code != kExitOk) return code;
  }
  return kExitOk;
}

// The parts beyond the first of a container the image is, against the output names: the image is
// read through them.
[[nodiscard]] int CheckImageParts(const PackRequest& r, IsoFs::Media* media,
                                  const std::vector<OutputName>& outputs) {
  ImageContainerInfo container;
  if (!media->reader->DescribeContainer(&container)) return kExitOk;
  for (const CisoPartInfo& part : container.parts) {
    if (part.path == nullptr) continue;
    const std::string name = PartName(r.image, part.path);
    const int code = CheckInput(outputs, name, part.path, "a part of the image '" + r.image + "'");
    if (code != kExitOk) return code;
  }
  return kExitOk;
}

// The pointer is good only while the string is neither changed nor moved.
const uint8_t* Bytes(const std::string& payload) {
  return reinterpret_cast<const uint8_t*>(payload.data());
}

// Reads one record's file into a payload of its own.
[[nodiscard]] int ReadPayload(const std::string& path, const char* record, PackRecords* records,
                              const std::string** payload) {
  records->payloads.emplace_back();
  if (Status s = ReadWholeFile(path, kMaxPayloadBytes, &records->payloads.back())) {
    return Fail(path, std::string("cannot read the ") + record + " file", s);
  }
  *payload = &records->payloads.back();
  return kExitOk;
}

// Reads the patch and extension files into records over them.
[[nodiscard]] int LoadRecords(const PackRequest& r, PackRecords* records) {
  // The records point into the payloads: no payload may move once read.
  records->payloads.reserve(r.patchArgs.size() + r.extensionArgs.size());
  const std::string* data = nullptr;
  for (const PatchArg& p : r.patchArgs) {
    const int code = ReadPayload(p.path, "patch", records, &data);
    if (code != kExitOk) return code;
    if (data->empty()) {
      return Fail(p.path, Status(kErrorInvalidParameter, "the patch file is empty"));
    }
    if (data->size() > kMaxPatchBytes) {
      return Fail(p.path, Status(kErrorInvalidParameter, "the patch file is too large"));
    }
    records->patches.push_back({p.offset, Bytes(*data), static_cast<uint32_t>(data->size())});
  }
  for (const ExtensionArg& e : r.extensionArgs) {
    const int code = ReadPayload(e.path, "extension", records, &data);
    if (code != kExitOk) return code;
    records->extensions.push_back({e.type, Bytes(*data), static_cast<uint32_t>(data->size())});
  }
  return kExitOk;
}

[[nodiscard]] int CheckPatches(const PackRequest& r, uint64_t imageSize,
                               const std::vector<CisoPackPatch>& patches);

// Opens the image and checks that it is not empty and that every patch lies within it.
[[nodiscard]] int OpenImage(const PackRequest& r, const std::u16string& image16,
                            const std::vector<CisoPackPatch>& patches,
                            std::unique_ptr<CisoImageSource>* source) {
  CisoImageSource* raw = nullptr;
  const Status opened = OpenCisoFileSource(image16.c_str(), &raw);
  source->reset(raw);
  if (opened) return Fail(r.image, "cannot open the image", opened);
  const uint64_t imageSize = raw->Size();
  if (imageSize == 0) return Fail(r.image, Status(kErrorInvalidParameter, "the image is empty"));
  return CheckPatches(r, imageSize, patches);
}

// The image a folder makes, mastered while the writer reads it.
class FolderSource : public CisoImageSource {
 public:
  explicit FolderSource(std::unique_ptr<Master::MasterImage> image) : image_(std::move(image)) {}
  uint64_t Size() override { return image_->Size(); }
  Status Read(uint64_t offset, void* buffer, uint32_t length) override {
    return image_->Read(offset, buffer, length);
  }

 private:
  std::unique_ptr<Master::MasterImage> image_;
};

// Plans the image of the folder r.image, checks the patches against it and, for a launcher, that
// the program to run is a file of the folder. Every problem of the folder is reported.
[[nodiscard]] int OpenFolder(const PackRequest& r, const std::vector<CisoPackPatch>& patches,
                             std::unique_ptr<CisoImageSource>* source) {
  std::unique_ptr<Master::MasterImage> image;
  int code = PlanFolder(r.image, kCommand, &image);
  if (code != kExitOk) return code;
  if (r.launcher.Wanted()) {
    const std::string program = r.launcher.runExe.empty() ? "autorun.exe" : r.launcher.runExe;
    if (!image->IsFile(TreePathNames(program))) {
      return Fail(r.image, Status(kErrorFileNotFound, "the program to run, '" + program +
                                                          "', is not a file in the folder"));
    }
  }
  const uint64_t size = image->Size();
  source->reset(new FolderSource(std::move(image)));
  return CheckPatches(r, size, patches);
}

// Every patch lies within the image.
[[nodiscard]] int CheckPatches(const PackRequest& r, uint64_t imageSize,
                               const std::vector<CisoPackPatch>& patches) {
  for (size_t i = 0; i < patches.size(); ++i) {
    if (patches[i].imageOffset > imageSize ||
        patches[i].length > imageSize - patches[i].imageOffset) {
      return Fail(
          r.patchArgs[i].path,
          Status(kErrorInvalidParameter, "the patch at " + std::to_string(patches[i].imageOffset) +
                                             " runs past the end of the image"));
    }
  }
  return kExitOk;
}

// Refuses (unless `force`) an image the launcher could not extract: no file tree, a truncated
// image, any problem of the extraction plan, or, for a launcher, a program to run that is not a
// file in the tree. Lists every problem. A container is only as good as the image in it, so
// every pack is checked, not only a launcher's.
[[nodiscard]] int CheckExtractable(const PackRequest& r, bool force,
                                   const std::vector<OutputName>& outputs) {
  int code = kExitOk;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(r.image, &code);
  size_t problems = 0;
  if (media != nullptr) {
    code = CheckImageParts(r, media.get(), outputs);
    if (code != kExitOk) return code;
    Extract::ExtractionPlan plan;
    // A plan that lists problems fails with the first of them; each is reported below.
    const Status planned = Extract::PlanExtraction(media.get(), &plan);
    if (planned == kErrorOutOfMemory) return Fail(r.image, "cannot check the image", planned);
    ReportPlanProblems(r.image, plan);
    problems = plan.problemCount;
    if (problems == 0 && r.launcher.Wanted()) {
      const std::string program = r.launcher.runExe.empty() ? "autorun.exe" : r.launcher.runExe;
      const std::vector<std::string> names = TreePathNames(program);
      const std::vector<IsoFs::PathComponent> components = PathComponents(names);
      IsoFs::NodeInfo info{};
      const Status opened =
          media->OpenPath(components.data(), components.size(), 1, &info, nullptr);
      if (opened.ok()) CloseNode(media.get(), info.id);
      if (opened || info.entry.type != IsoFs::kNodeFile) {
        // The tool's own words: what the media says of the path is not the point.
        (void)Fail(r.image,
                   Status(opened ? opened.code() : uint32_t{kErrorFileNotFound},
                          "the program to run, '" + program + "', is not a file in the image"));
        ++problems;
      }
    }
  } else {
    ++problems;
  }
  if (problems == 0) return kExitOk;
  if (force) {
    Write(Stream::kErr, "korvo: warning: the launcher could not extract '" + r.image +
                            "'; packed anyway (--force)\n");
    return kExitOk;
  }
  return Fail(r.image, Status(kErrorInvalidData,
                              "the launcher could not extract it; --force packs it anyway"));
}

// Reports a failed write, naming the likely cause where the failure tells it.
int WriteFailure(const PackRequest& r, Status failure) {
  if (failure == kErrorBadFormat && !r.host.empty()) {
    // What the host lacks, after what it is not.
    return Fail(r.host, std::move(failure).Context(
                            "is not a Windows executable that can carry a container"));
  }
  if (failure == kErrorInvalidParameter && r.o.splitSize != 0) {
    return Fail(r.out,
                "cannot split into parts of " + std::to_string(r.o.splitSize) +
                    " bytes: too small for the part header, the trailer" +
                    (r.o.host != CisoPackHost::kNone ? " and the host" : "") + ", or more than " +
                    std::to_string(kCisoMaxParts) + " parts",
                failure);
  }
  return Fail(r.out, "cannot pack '" + r.image + "' into it", failure);
}

// -v: the settings of the pack, before it starts.
std::string Settings(const PackRequest& r) {
  static const char* const kMethods[] = {"store", "deflate", "", "lzma"};
  static const char* const kHashes[] = {"no hash", "CRC-32", "SHA-256"};
  const CisoWriterOptions& o = r.o;
  std::string text = "packing '" + r.image + "' into '" + r.out + "': blocks of " +
                     std::to_string(o.blockSize) + " bytes, " +
                     (o.method < 4 ? kMethods[o.method] : "?") + " level " +
                     std::to_string(o.level) + ", " + (o.hashType < 3 ? kHashes[o.hashType] : "?");
  if (o.splitSize != 0) text += ", parts of at most " + std::to_string(o.splitSize) + " bytes";
  text += o.threads == 0 ? std::string(", one thread per processor")
                         : ", " + std::to_string(o.threads) + " thread(s)";
  if (r.launcher.Wanted()) {
    text += r.launcher.stub.empty() ? ", behind the " + r.launcher.arch + " launcher"
                                    : ", behind the launcher '" + r.launcher.stub + "'";
  }
  return text + "\n";
}

// The one line that tells what was written.
std::string Summary(const PackRequest& r, const CisoWriteSummary& s, double seconds) {
  std::string text = "packed '" + r.image + "' into '" + r.out + "'";
  if (s.partCount > 1) text += " and " + std::to_string(s.partCount - 1) + " more part(s)";
  // What lands on disk: the host (launcher, executable or stub) and the container behind it.
  const uint64_t written = s.hostBytes + s.containerBytes;
  text += ": " + std::to_string(written) + " bytes";
  if (s.hostBytes != 0) {
    text += " (host " + std::to_string(s.hostBytes) + ", container " +
            std::to_string(s.containerBytes) + ")";
  }
  text += ", " + Percent(written, s.imageSize) + "% of " + std::to_string(s.imageSize) + "; " +
          std::to_string(s.blockCount) + " blocks of " + std::to_string(r.o.blockSize) + " (" +
          std::to_string(s.compressedBlocks) + " compressed, " + std::to_string(s.rawBlocks) +
          " stored as they are, " + std::to_string(s.zeroBlocks) + " zero); " +
          std::to_string(s.threads) + " thread(s)";
  if (s.staleParts != 0) {
    text += "; deleted " + std::to_string(s.staleParts) + " part(s) an earlier pack left";
  }
  return text + "; in " + FormatElapsed(seconds) + "\n";
}

int RunPack(const Arguments& args) {
  PackRequest r;
  int code = ReadRequest(args, &r);
  if (code != kExitOk) return code;

  const std::u16string image16 = Wide(r.image), out16 = Wide(r.out), host16 = Wide(r.host);
  if (!r.host.empty()) {
    r.o.host = CisoPackHost::kExecutable;
    r.o.hostPath = host16.c_str();
  } else if (r.cabinet) {
    r.o.host = CisoPackHost::kCabinetStub;
  }
  // Before anything is read or written: no output name may name a file the pack reads.
  const std::vector<OutputName> outputs = ExistingOutputNames(r.out, out16);
  code = CheckInputs(r, outputs);
  if (code != kExitOk) return code;

  // A folder is mastered into the image as the writer reads it: no image file is written.
  const bool folder = IsFolder(r.image);
  code = folder ? CheckOutsideFolder(r.image, r.out, kCommand) : CheckSeekableInput(r.image);
  if (code != kExitOk) return code;

  PackRecords records;
  code = LoadRecords(r, &records);
  if (code != kExitOk) return code;
  r.o.patches = records.patches.data();
  r.o.patchCount = records.patches.size();
  r.o.extensions = records.extensions.data();
  r.o.extensionCount = records.extensions.size();

  std::unique_ptr<CisoImageSource> source;
  if (!r.host.empty()) {
    // Checked before the image is read, so that a missing host is named as such.
    FileHandle host = kInvalidFile;
    if (Status s = OpenFileByPath(host16.c_str(), kOpenProbe, &host)) {
      return Fail(r.host, "cannot open the host executable", s);
    }
    CloseFileHandle(host).Ignore();  // only opened, to see that it can be
  }
  code = folder ? OpenFolder(r, records.patches, &source)
                : OpenImage(r, image16, records.patches, &source);
  if (code != kExitOk) return code;
  if (r.o.hashType == 0) {
    Write(Stream::kErr,
          "korvo: warning: with --hash none no block can be checked: damage goes unnoticed\n");
  }
  // A folder's names were checked by its plan, by the rule extraction uses.
  if (!folder) code = CheckExtractable(r, args.Has("force"), outputs);
  if (code != kExitOk) return code;
  std::string launcher;
  if (r.launcher.Wanted()) {
    code = MakeLauncher(r.launcher, &launcher);
    if (code != kExitOk) return code;
    r.o.host = CisoPackHost::kExecutable;
    r.o.hostBytes = reinterpret_cast<const uint8_t*>(launcher.data());
    r.o.hostLength = launcher.size();
  }

  const bool quiet = args.Has("quiet");
  if (args.Has("verbose")) Write(Stream::kOut, Settings(r));
  PackProgress bar(!quiet);
  r.o.progress = &bar;
  CisoWriteSummary s;
  // From here an interrupt stops the writer, which removes its temporary files: the old output
  // stays as it was.
  WatchInterrupts(true);
  Status written = CisoWriter(r.o).Write(source.get(), out16.c_str(), &s);
  const bool interrupted = Interrupted();
  WatchInterrupts(false);
  bar.End();
  source.reset();
  if (written == kErrorCancelled && interrupted) {
    Write(Stream::kErr, "korvo: interrupted: nothing written, '" + r.out + "' unchanged\n");
    return kExitInterrupted;
  }
  if (written) return WriteFailure(r, std::move(written));
  if (!quiet) Write(Stream::kOut, Summary(r, s, bar.Seconds()));
  return kExitOk;
}

}  // namespace

const Command kPackCommand = {
    kCommand,
    "pack IMAGE|DIR -o OUT [--block-size SIZE] [--method store|deflate|lzma|lzma2]\n"
    "        [--level 0-9] [--hash none|crc32|sha256] [--split SIZE] [--host EXE | --cab-stub]\n"
    "        [--patch OFFSET:FILE]... [--extension TYPE:FILE]... [--locator]\n"
    "        [--lzma-props LC:LP:PB] [--lzma-end-marker] [--threads N] [--deterministic]\n"
    "        [--launcher x86|x64|x86-gui|x64-gui [--run-exe PATH] [--use-stderr] [--verify-media]\n"
    "         [--require-administrator] [--no-progress] [--wait program|child]\n"
    "         [--run-args TEXT] [--working-dir caller|folder] [--usertext SCRIPT]\n"
    "         [--option NAME=TEXT]... [--stub FILE]\n"
    "         [--icon FILE.ico] [--version-info KEY=VALUE]...\n"
    "         [--manifest-level asInvoker|highestAvailable|requireAdministrator]]\n"
    "        [-q | -v] [--force]",
    "packs a disc image into a compact container (4M LZMA blocks, SHA-256 by default), in\n"
    "      part files OUT, OUT.001, ... of at most SIZE bytes, after an executable or a stub;\n"
    "      with --launcher, OUT is a Windows program that extracts the image and runs PATH; a\n"
    "      folder DIR is mastered as `master` does and streamed in, no image file written",
    {kOptions, std::size(kOptions)},
    RunPack};

}  // namespace cli
