// korvo info: what a file holds: a container (its host, parts, geometry, method, hash, records and
// patches) or a plain disc image.
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/error_detail.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/read_file.h"
#include "image/ciso_reader.h"
#include "image/iso_reader.h"
#include "pack/launcher_pack.h"

namespace cli {

namespace {

const char kCommand[] = "info";

const Option kOptions[] = {
    {"json", 0, nullptr, "prints the description as JSON", false, nullptr},
};

// A part's path as the user's system writes it (the reader keeps Windows syntax).
std::string DisplayPath(const char16_t* path) {
  zr_mp_c pool;
  char* native = nullptr;
  if (ToPosixPath(&pool, path, &native) == kErrorSuccess && native != nullptr) return native;
  return Narrow(path);
}

std::string N(uint64_t v) {
  return std::to_string(v);
}

const char* MethodName(uint8_t m) {
  switch (m) {
    case kCisoMethodStore: return "store";
    case kCisoMethodDeflate: return "deflate";
    case kCisoMethodLzma: return "lzma";
    default: return "unknown";
  }
}

const char* HashName(uint8_t h) {
  switch (h) {
    case kCisoHashNone: return "none";
    case kCisoHashCrc32: return "crc32";
    case kCisoHashSha256: return "sha256";
    default: return "unknown";
  }
}

const char* HostName(CisoHostKind k) {
  switch (k) {
    case kCisoHostExecutable: return "executable";
    case kCisoHostCabinet: return "cabinet-stub";
    default: return "none";
  }
}

// The largest executable part whose resources are read.
constexpr uint64_t kMaxHostBytes = 256u << 20;

// The launcher settings of an executable host: its option resources and its user-text script.
bool ReadHostSettings(const std::string& file, const CisoInfo& info, LauncherSettings* settings) {
  if (info.host.kind != kCisoHostExecutable || info.host.start > kMaxHostBytes) return false;
  std::string exe;
  if (ReadFilePrefix(file, info.host.start, &exe) != kErrorSuccess) return false;
  return ReadLauncherSettings(reinterpret_cast<const uint8_t*>(exe.data()), exe.size(), settings) ==
         kErrorSuccess;
}

std::string TextSettings(const LauncherSettings& settings) {
  std::string t = "options       ";
  if (settings.options.empty()) t += "none";
  for (size_t i = 0; i < settings.options.size(); ++i) {
    if (i != 0) t += "\n              ";
    t += settings.options[i].name + " = " + Quoted(settings.options[i].text);
  }
  t += "\nuser texts    ";
  t += settings.hasUsertext ? "a script of " + N(settings.usertextLength) + " bytes" : "built in";
  return t + "\n";
}

std::string JsonSettings(const LauncherSettings& settings) {
  std::string j = ", \"options\": {";
  for (size_t i = 0; i < settings.options.size(); ++i) {
    if (i != 0) j += ", ";
    j += JsonString(settings.options[i].name) + ": " + JsonString(settings.options[i].text);
  }
  j += "}, \"usertext\": ";
  j += settings.hasUsertext ? "{\"length\": " + N(settings.usertextLength) + "}" : "null";
  return j;
}

std::string TextReport(const std::string& file, CisoReader* r, uint32_t openError) {
  CisoInfo info{};
  r->GetInfo(&info);
  std::string t = "file          " + file + "\nformat        container\n";
  t += std::string("host          ") + HostName(info.host.kind);
  if (info.host.kind != kCisoHostNone) {
    t += ", region from " + N(info.host.start) +
         (info.host.end != 0 ? " to " + N(info.host.end) : std::string(" to the end of the file"));
    if (info.isSigned) t += " (signed)";
    if (info.host.secondary != 0) t += ", secondary region at " + N(info.host.secondary);
  }
  t += "\n";
  LauncherSettings settings;
  if (ReadHostSettings(file, info, &settings)) t += TextSettings(settings);
  t += "parts         " + N(info.partCount - info.missingParts) + " found, " +
       N(info.missingParts) + " missing\n";
  for (uint32_t i = 0; i < info.partCount; ++i) {
    CisoPartInfo p{};
    if (!r->GetPartInfo(i, &p)) break;
    t += "  " + N(i) + "  ";
    if (p.path == nullptr) {
      t += "missing";
    } else {
      t += DisplayPath(p.path) + "  data " + N(p.dataStart) + "-" + N(p.dataEnd);
    }
    t += "  logical offset " + N(p.logicalOffset) + "\n";
  }
  if (info.trailerFound && openError == kErrorSuccess) {
    t += "image size    " + N(info.imageSize) + " bytes\n";
    t += "blocks        " + N(info.blockCount) + " of " + N(info.blockSize) + " bytes (last " +
         N(info.lastBlockSize) + ")\n";
    t += std::string("method        ") + MethodName(info.method);
    if (info.method == kCisoMethodLzma) {
      const unsigned p = info.lzmaProperties;
      t += " (lc=" + N(p % 9) + " lp=" + N(p / 9 % 5) + " pb=" + N(p / 45) + ")";
    }
    t += std::string("\nhash          ") + HashName(info.hashType) + "\n";
    t += "records       " + N(info.recordsSize) + " bytes, " + N(info.patchCount) +
         (info.patchCount == 1 ? " patch\n" : " patches\n");
    for (uint32_t i = 0; i < info.patchCount; ++i) {
      CisoPatchInfo p{};
      if (!r->GetPatchInfo(i, &p)) break;
      t += "  patch at " + N(p.imageOffset) + ", " + N(p.length) + " bytes\n";
    }
    t += "stream        " + N(info.logicalLength) + " bytes\n";
  }
  return t;
}

std::string JsonReport(const std::string& file, CisoReader* r, uint32_t openError) {
  CisoInfo info{};
  r->GetInfo(&info);
  std::string j = "{\"file\": " + JsonString(file) + ", \"format\": \"container\"";
  j += ", \"host\": {\"kind\": \"" + std::string(HostName(info.host.kind)) +
       "\", \"start\": " + N(info.host.start) + ", \"end\": " + N(info.host.end) +
       ", \"secondary\": " + N(info.host.secondary) +
       ", \"signed\": " + (info.isSigned ? "true" : "false");
  LauncherSettings settings;
  if (ReadHostSettings(file, info, &settings)) j += JsonSettings(settings);
  j += "}";
  j += ", \"parts\": [";
  for (uint32_t i = 0; i < info.partCount; ++i) {
    CisoPartInfo p{};
    if (!r->GetPartInfo(i, &p)) break;
    if (i != 0) j += ", ";
    j += "{\"index\": " + N(i) + ", \"path\": " +
         (p.path == nullptr ? std::string("null") : JsonString(DisplayPath(p.path))) +
         ", \"dataStart\": " + N(p.dataStart) + ", \"dataEnd\": " + N(p.dataEnd) +
         ", \"logicalOffset\": " + N(p.logicalOffset) + "}";
  }
  j += "], \"missingParts\": " + N(info.missingParts);
  j += std::string(", \"trailerFound\": ") + (info.trailerFound ? "true" : "false");
  if (info.trailerFound && openError == kErrorSuccess) {
    j += ", \"imageSize\": " + N(info.imageSize) + ", \"blockCount\": " + N(info.blockCount) +
         ", \"blockSize\": " + N(info.blockSize) + ", \"lastBlockSize\": " + N(info.lastBlockSize) +
         ", \"method\": \"" + MethodName(info.method) + "\"";
    if (info.method == kCisoMethodLzma) {
      const unsigned p = info.lzmaProperties;
      j += ", \"lzma\": {\"lc\": " + N(p % 9) + ", \"lp\": " + N(p / 9 % 5) +
           ", \"pb\": " + N(p / 45) + "}";
    }
    j += ", \"hash\": \"" + std::string(HashName(info.hashType)) + "\"";
    j += ", \"recordsSize\": " + N(info.recordsSize) + ", \"patches\": [";
    for (uint32_t i = 0; i < info.patchCount; ++i) {
      CisoPatchInfo p{};
      if (!r->GetPatchInfo(i, &p)) break;
      if (i != 0) j += ", ";
      j += "{\"offset\": " + N(p.imageOffset) + ", \"length\": " + N(p.length) + "}";
    }
    j += "], \"logicalLength\": " + N(info.logicalLength);
  }
  if (openError != kErrorSuccess) j += ", \"error\": " + N(openError);
  return j + "}\n";
}

// A plain image: its size.
std::string RawReport(const std::string& file, uint64_t size, bool json) {
  if (json) {
    return "{\"file\": " + JsonString(file) + ", \"format\": \"raw\", \"imageSize\": " + N(size) +
           "}\n";
  }
  return "file          " + file + "\nformat        raw disc image\nimage size    " + N(size) +
         " bytes\n";
}

int RunInfo(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.size() > 1) return UsageError("unexpected argument '" + operands[1] + "'", kCommand);
  if (operands.empty() || operands[0].empty()) return UsageError("no file given", kCommand);
  const std::string& file = operands[0];
  const bool json = args.Has("json");

  const std::u16string path = Wide(file);
  IsoReader* raw = nullptr;
  ClearErrorDetail();
  uint32_t err = OpenImageReader(&raw, path.c_str(), kInvalidFile, nullptr, 0);
  std::unique_ptr<IsoReader> reader(raw);
  if (err == kErrorBadFormat) return Fail(file, "is neither a container nor a disc image", err);
  if (err != kErrorSuccess) return Fail(file, "cannot open", err);

  err = reader->Open(nullptr);
  auto* container = dynamic_cast<CisoReader*>(reader.get());
  if (container != nullptr) {
    // What was gathered is worth showing even when the open failed (a part missing, say).
    Write(Stream::kOut, json ? JsonReport(file, container, err) : TextReport(file, container, err));
    if (err != kErrorSuccess) return Fail(file, "cannot open the container", err);
    return kExitOk;
  }
  if (err != kErrorSuccess) return Fail(file, "cannot open", err);
  Write(Stream::kOut, RawReport(file, reader->Size(), json));
  return kExitOk;
}

}  // namespace

const Command kInfoCommand = {
    kCommand,
    "info FILE [--json]",
    "shows a container's host, parts, blocks, method, hash and patches, or a plain image's size",
    {kOptions, std::size(kOptions)},
    RunInfo};

}  // namespace cli
