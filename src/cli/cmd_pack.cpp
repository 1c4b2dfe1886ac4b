// korvo pack: packs a disc image into a compact image container, optionally split into parts and
// hosted in a Windows executable or behind a cabinet stub.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "pack/ciso_writer.h"
#include "pack/pack_platform.h"

namespace cli {

namespace {

const char kCommand[] = "pack";

// A number in decimal or (with 0x) hexadecimal.
bool ParseNumber(const std::string& text, uint64_t* value) {
  size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == text.size()) return false;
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
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  *value = v;
  return true;
}

// A size: a number, optionally followed by K, M or G (binary multiples; "KiB" and so on too).
bool ParseSize(const std::string& text, uint64_t* value) {
  std::string digits = text;
  unsigned shift = 0;
  for (const auto& [suffix, bits] : {std::pair<const char*, unsigned>{"KiB", 10},
                                     {"MiB", 20},
                                     {"GiB", 30},
                                     {"K", 10},
                                     {"k", 10},
                                     {"M", 20},
                                     {"m", 20},
                                     {"G", 30},
                                     {"g", 30}}) {
    const std::string s = suffix;
    if (digits.size() > s.size() && digits.compare(digits.size() - s.size(), s.size(), s) == 0) {
      digits.resize(digits.size() - s.size());
      shift = bits;
      break;
    }
  }
  uint64_t v = 0;
  if (!ParseNumber(digits, &v) || v > (UINT64_MAX >> shift)) return false;
  *value = v << shift;
  return true;
}

uint32_t ReadWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  const std::u16string wide = Wide(path);
  FileHandle f = kInvalidFile;
  uint32_t err = OpenFileByPath(wide.c_str(), kOpenProbe, &f);
  if (err != kErrorSuccess) return err;
  uint64_t length = 0;
  err = GetFileLength(f, &length);
  if (err == kErrorSuccess && length > 0x7FFFFFFFu) err = kErrorNotEnoughMemory;
  if (err == kErrorSuccess) err = SetFilePosition(f, 0, nullptr);
  if (err == kErrorSuccess) {
    out->resize(static_cast<size_t>(length));
    size_t got = 0;
    err = ReadFileBytes(f, out->data(), out->size(), &got);
    if (err == kErrorSuccess && got != out->size()) err = kErrorHandleEof;
  }
  CloseFileHandle(f);
  return err;
}

// The tool's progress bar (drawn only on a terminal) fed by the writer.
class PackProgress : public CisoPackProgress {
 public:
  void Advance(uint64_t done, uint64_t total) override { bar_.Update(done, total); }
  void End() { bar_.Finish(); }

 private:
  ProgressBar bar_{"packing"};
};

struct PatchArg {
  uint64_t offset;
  std::string path;
};

struct ExtensionArg {
  uint8_t type;
  std::string path;
};

bool SplitAtColon(const std::string& text, std::string* head, std::string* tail) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *head = text.substr(0, colon);
  *tail = text.substr(colon + 1);
  return true;
}

std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "0";
  const uint64_t tenths = (part * 1000 + whole / 2) / whole;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

int RunPack(const Args& args) {
  CisoWriterOptions o;
  std::string image, out, host;
  bool cabinet = false;
  std::vector<PatchArg> patchArgs;
  std::vector<ExtensionArg> extensionArgs;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool hasValue = false;
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a.resize(eq);
        hasValue = true;
      }
    }
    // Takes the option's value, from "--name=value" or from the next argument.
    auto take = [&](std::string* v) {
      if (hasValue) {
        *v = value;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    auto missing = [&]() { return UsageError("option " + a + " needs a value", kCommand); };
    auto bad = [&](const std::string& v) {
      return UsageError("invalid value '" + v + "' for " + a, kCommand);
    };
    std::string v;
    uint64_t n = 0;
    if (a == "-o" || a == "--output") {
      if (!take(&out)) return missing();
    } else if (a == "--block-size") {
      if (!take(&v)) return missing();
      if (!ParseSize(v, &n) || n < 2048 || n > (4u << 20) || n % 32 != 0) {
        return UsageError("--block-size must be a multiple of 32 from 2048 to 4M", kCommand);
      }
      o.blockSize = static_cast<uint32_t>(n);
    } else if (a == "--method") {
      if (!take(&v)) return missing();
      if (v == "store") {
        o.method = 0;
      } else if (v == "deflate") {
        o.method = 1;
      } else if (v == "lzma") {
        o.method = 3;
      } else {
        return bad(v);
      }
    } else if (a == "--level") {
      if (!take(&v)) return missing();
      if (!ParseNumber(v, &n) || n > 9) return bad(v);
      o.level = static_cast<uint8_t>(n);
    } else if (a == "--hash") {
      if (!take(&v)) return missing();
      if (v == "none") {
        o.hashType = 0;
      } else if (v == "crc32") {
        o.hashType = 1;
      } else if (v == "sha256") {
        o.hashType = 2;
      } else {
        return bad(v);
      }
    } else if (a == "--lzma-props") {
      if (!take(&v)) return missing();
      uint64_t lc = 0, lp = 0, pb = 0;
      std::string first, rest, second, third;
      if (!SplitAtColon(v, &first, &rest) || !SplitAtColon(rest, &second, &third) ||
          !ParseNumber(first, &lc) || !ParseNumber(second, &lp) || !ParseNumber(third, &pb) ||
          lc > 8 || lp > 4 || pb > 4) {
        return UsageError("--lzma-props takes LC:LP:PB with LC 0-8, LP 0-4, PB 0-4", kCommand);
      }
      o.lzmaLc = static_cast<uint8_t>(lc);
      o.lzmaLp = static_cast<uint8_t>(lp);
      o.lzmaPb = static_cast<uint8_t>(pb);
    } else if (a == "--lzma-end-marker") {
      o.lzmaEndMarker = true;
    } else if (a == "--split") {
      if (!take(&v)) return missing();
      if (!ParseSize(v, &n) || n == 0) return bad(v);
      o.splitSize = n;
    } else if (a == "--host") {
      if (!take(&host)) return missing();
    } else if (a == "--cab-stub") {
      cabinet = true;
    } else if (a == "--patch") {
      if (!take(&v)) return missing();
      std::string offset, path;
      if (!SplitAtColon(v, &offset, &path) || !ParseNumber(offset, &n)) {
        return UsageError("--patch takes OFFSET:FILE", kCommand);
      }
      patchArgs.push_back({n, path});
    } else if (a == "--extension") {
      if (!take(&v)) return missing();
      std::string type, path;
      if (!SplitAtColon(v, &type, &path) || !ParseNumber(type, &n) || n < 2 || n > 255) {
        return UsageError("--extension takes TYPE:FILE with TYPE 2-255", kCommand);
      }
      extensionArgs.push_back({static_cast<uint8_t>(n), path});
    } else if (a == "--locator") {
      o.locator = true;
    } else if (a == "--threads") {
      if (!take(&v)) return missing();
      if (!ParseNumber(v, &n) || n == 0 || n > 256) return bad(v);
      o.threads = static_cast<uint32_t>(n);
    } else if (a == "--deterministic") {
      o.deterministic = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option '" + a + "'", kCommand);
    } else if (image.empty()) {
      image = a;
    } else {
      return UsageError("unexpected argument '" + a + "'", kCommand);
    }
  }
  if (image.empty()) return UsageError("no image given", kCommand);
  if (out.empty()) return UsageError("no output given (-o OUT)", kCommand);
  if (!host.empty() && cabinet)
    return UsageError("--host and --cab-stub exclude each other", kCommand);

  const std::u16string image16 = Wide(image), out16 = Wide(out), host16 = Wide(host);
  if (!host.empty()) {
    o.host = CisoPackHost::kExecutable;
    o.hostPath = host16.c_str();
  } else if (cabinet) {
    o.host = CisoPackHost::kCabinetStub;
  }
  {
    zr_mp_c pool;
    const char16_t* a = FullPath(&pool, nullptr, image16.c_str());
    const char16_t* b = FullPath(&pool, nullptr, out16.c_str());
    if (a != nullptr && b != nullptr && PackSamePath(a, b)) {
      return UsageError("the output would replace the image", kCommand);
    }
    const char16_t* h = host.empty() ? nullptr : FullPath(&pool, nullptr, host16.c_str());
    if (h != nullptr && b != nullptr && PackSamePath(h, b)) {
      return UsageError("the output would replace the host executable", kCommand);
    }
  }

  std::vector<std::vector<uint8_t>> payloads;
  payloads.reserve(patchArgs.size() + extensionArgs.size());
  std::vector<CisoPackPatch> patches;
  for (const PatchArg& p : patchArgs) {
    payloads.emplace_back();
    uint32_t err = ReadWholeFile(p.path, &payloads.back());
    if (err != kErrorSuccess) return Fail("cannot read the patch file '" + p.path + "'", err);
    if (payloads.back().empty()) {
      return Fail("the patch file '" + p.path + "' is empty", kErrorInvalidParameter);
    }
    if (payloads.back().size() > 0xFFFFFF00u) {
      return Fail("the patch file '" + p.path + "' is too large", kErrorInvalidParameter);
    }
    patches.push_back(
        {p.offset, payloads.back().data(), static_cast<uint32_t>(payloads.back().size())});
  }
  std::vector<CisoPackExtension> extensions;
  for (const ExtensionArg& e : extensionArgs) {
    payloads.emplace_back();
    uint32_t err = ReadWholeFile(e.path, &payloads.back());
    if (err != kErrorSuccess) return Fail("cannot read the extension file '" + e.path + "'", err);
    extensions.push_back(
        {e.type, payloads.back().data(), static_cast<uint32_t>(payloads.back().size())});
  }
  o.patches = patches.data();
  o.patchCount = patches.size();
  o.extensions = extensions.data();
  o.extensionCount = extensions.size();

  CisoImageSource* source = nullptr;
  uint32_t err = OpenCisoFileSource(image16.c_str(), &source);
  if (err != kErrorSuccess) return Fail("cannot open the image '" + image + "'", err);
  const uint64_t imageSize = source->Size();
  if (imageSize == 0) {
    delete source;
    return Fail("the image '" + image + "' is empty", kErrorInvalidParameter);
  }
  for (size_t i = 0; i < patches.size(); ++i) {
    if (patches[i].imageOffset > imageSize ||
        patches[i].length > imageSize - patches[i].imageOffset) {
      delete source;
      return Fail("the patch '" + patchArgs[i].path + "' at " +
                      std::to_string(patches[i].imageOffset) + " runs past the end of the image",
                  kErrorInvalidParameter);
    }
  }

  PackProgress bar;
  o.progress = &bar;
  CisoWriteSummary s;
  err = CisoWriter(o).Write(source, out16.c_str(), &s);
  bar.End();
  delete source;
  if (err != kErrorSuccess) {
    if (err == kErrorBadFormat && !host.empty()) {
      return Fail("'" + host + "' is not a Windows executable that can carry a container", err);
    }
    if (err == kErrorInvalidParameter && o.splitSize != 0) {
      return Fail("cannot split into parts of " + std::to_string(o.splitSize) +
                      " bytes: too small for the part header, the trailer" +
                      (o.host != CisoPackHost::kNone ? " and the host" : "") + ", or more than " +
                      std::to_string(kCisoMaxParts) + " parts",
                  err);
    }
    return Fail("cannot pack '" + image + "' into '" + out + "'", err);
  }

  const uint64_t blocks = s.blockCount;
  std::string text = "packed '" + image + "' into '" + out + "'";
  if (s.partCount > 1) text += " and " + std::to_string(s.partCount - 1) + " more part(s)";
  text += ": " + std::to_string(s.containerBytes) + " bytes, " +
          Percent(s.containerBytes, s.imageSize) + "% of " + std::to_string(s.imageSize) + "; " +
          std::to_string(blocks) + " blocks of " + std::to_string(o.blockSize) + " (" +
          std::to_string(s.compressedBlocks) + " compressed, " + std::to_string(s.rawBlocks) +
          " stored as they are, " + std::to_string(s.zeroBlocks) + " zero); " +
          std::to_string(s.threads) + " thread(s)\n";
  Write(Stream::kOut, text);
  return kExitOk;
}

}  // namespace cli
