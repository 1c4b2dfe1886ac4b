#include "pack/launcher_pack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/pool.h"
#include "base/status.h"
#include "base/text_codec.h"
#include "image/pe_format.h"
#include "lzma/LzmaEnc.h"

namespace {

constexpr size_t kUserTextPropsSize = LZMA_PROPS_SIZE;  // lc/lp/pb byte, dictionary size
// The 64-bit script length starts right after the 5 property bytes, at offset 5, so the compressed
// stream starts at offset 13.
constexpr size_t kUserTextSizeField = kUserTextPropsSize;
constexpr size_t kUserTextHeaderSize = kUserTextPropsSize + 8;
constexpr size_t kMaxUserText = size_t{1} << 30;
constexpr uint32_t kMinDictionary = 1u << 12;

void* SzAlloc(ISzAllocPtr, size_t size) {
  return size == 0 ? nullptr : std::malloc(size);
}
void SzFree(ISzAllocPtr, void* address) {
  std::free(address);
}
ISzAlloc g_szAlloc = {SzAlloc, SzFree};

}  // namespace

Status CompressLauncherUserText(const uint8_t* script, size_t length, malloc_i* out,
                                uint8_t** packed, size_t* packedLength) {
  *packed = nullptr;
  *packedLength = 0;
  if (length > kMaxUserText) {
    return Status(kErrorInvalidParameter, "the user-text script is larger than 1 GiB");
  }
  // LZMA grows incompressible input by a little over 1 %; leave room for that and the end.
  const size_t capacity = kUserTextHeaderSize + length + length / 32 + 4096;
  auto* buffer = static_cast<uint8_t*>(out->alloc(static_cast<uint32_t>(capacity)));
  if (buffer == nullptr) return kErrorOutOfMemory;
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  // A dictionary no larger than the script: the decoder allocates what the header asks for.
  uint32_t dictionary = kMinDictionary;
  while (dictionary < length && dictionary < (1u << 26)) dictionary <<= 1;
  props.dictSize = dictionary;
  props.writeEndMark = 0;
  SizeT streamLength = capacity - kUserTextHeaderSize;
  SizeT propsLength = kUserTextPropsSize;
  static const uint8_t kEmpty = 0;
  const SRes res =
      LzmaEncode(buffer + kUserTextHeaderSize, &streamLength, length != 0 ? script : &kEmpty,
                 length, &props, buffer, &propsLength, 0, nullptr, &g_szAlloc, &g_szAlloc);
  if (res == SZ_ERROR_MEM) return kErrorOutOfMemory;
  if (res != SZ_OK || propsLength != kUserTextPropsSize) {
    return Status(kErrorGenFailure,
                  "the LZMA encoder failed on the user-text script (" + std::to_string(res) + ")");
  }
  ByteWriter w(buffer, capacity);
  w.Le64(kUserTextSizeField, length);
  *packed = buffer;
  *packedLength = kUserTextHeaderSize + streamLength;
  return Status();
}

Status EncodeLauncherOptionText(const char* text, malloc_i* out, uint8_t** data, uint32_t* size) {
  *data = nullptr;
  *size = 0;
  const size_t length = std::strlen(text);
  if (length > kMaxUserText) return Status(kErrorInvalidParameter, "the text is larger than 1 GiB");
  zr_mp_c scratch;
  const size_t units = utf8_to_utf16(nullptr, 0, text, length);
  auto* wide = static_cast<char16_t*>(scratch.alloc(static_cast<uint32_t>(units * 2 + 2)));
  const uint32_t bytes = static_cast<uint32_t>(units * 2 + 2);
  auto* buffer = static_cast<uint8_t*>(out->alloc(bytes));
  if (wide == nullptr || buffer == nullptr) return kErrorOutOfMemory;
  utf8_to_utf16(wide, units + 1, text, length);  // the capacity counts the terminator
  ByteWriter w(buffer, bytes);
  for (size_t i = 0; i < units; ++i) w.Le16(2 * i, wide[i]);
  w.Le16(2 * units, 0);
  *data = buffer;
  *size = bytes;
  return Status();
}

Status PackLauncherStub(const uint8_t* stub, size_t length, const LauncherPackOptions& options,
                        malloc_i* out, uint8_t** exe, size_t* exeLength,
                        PeResourceProblem* problem) {
  *exe = nullptr;
  *exeLength = 0;
  if (problem != nullptr) *problem = PeResourceProblem::kNone;
  zr_mp_c scratch;
  std::vector<IcoImage> icons;
  if (options.icon != nullptr) {
    if (Status s = ParseIcoFile(ByteReader(options.icon, options.iconLength), &icons)) return s;
  }
  const size_t most = options.extraCount + 12 + icons.size();
  auto* updates = static_cast<PeResourceUpdate*>(
      scratch.alloc(static_cast<uint32_t>(sizeof(PeResourceUpdate) * most)));
  if (updates == nullptr) return kErrorOutOfMemory;
  size_t count = 0;
  auto addText = [&](const char* name, const char* text) -> Status {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (Status s = EncodeLauncherOptionText(text, &scratch, &data, &size)) {
      return s.Context(std::string("option ") + name);
    }
    updates[count++] = PeResourceUpdate{"OPTION", name, data, size};
    return Status();
  };
  Status e;
  if (options.useStderr && !e) e = addText("USE_STDERR", "1");
  if (options.requireAdministrator && !e) e = addText("REQUIRE_ADMINISTRATOR", "1");
  if (options.runExe != nullptr && !e) e = addText("RUN_EXE", options.runExe);
  if (options.verifyMedia && !e) e = addText("VERIFY_MEDIA", "1");
  if (options.noProgress && !e) e = addText("NO_PROGRESS", "1");
  if (options.wait != nullptr && !e) e = addText("WAIT", options.wait);
  if (options.runArgs != nullptr && !e) e = addText("RUN_ARGS", options.runArgs);
  if (options.workingDir != nullptr && !e) e = addText("WORKING_DIR", options.workingDir);
  for (size_t i = 0; i < options.extraCount && !e; ++i) {
    e = addText(options.extra[i].name, options.extra[i].text);
  }
  if (e) return e;
  if (options.usertext != nullptr) {
    uint8_t* packed = nullptr;
    size_t packedLength = 0;
    if (Status s = CompressLauncherUserText(options.usertext, options.usertextLength, &scratch,
                                            &packed, &packedLength)) {
      return s;
    }
    updates[count++] =
        PeResourceUpdate{"LZMAFILE", "USERTEXT", packed, static_cast<uint32_t>(packedLength)};
  }
  // The identity's data lives until the writer has copied it.
  std::vector<uint8_t> group, version;
  std::string manifest;
  if (!icons.empty()) {
    group = IconGroupResource(icons, 1);
    for (size_t i = 0; i < icons.size(); ++i) {
      PeResourceUpdate u{nullptr, nullptr, icons[i].data, icons[i].size};
      u.typeId = kRtIcon;
      u.nameId = static_cast<uint16_t>(1 + i);
      u.wholeType = i == 0;  // the stub's own images go, not the ones set here
      updates[count++] = u;
    }
    PeResourceUpdate g{nullptr, nullptr, group.data(), static_cast<uint32_t>(group.size())};
    g.typeId = kRtGroupIcon;
    g.nameId = 1;
    g.wholeType = true;
    updates[count++] = g;
  }
  if (options.versionCount != 0) {
    const std::vector<VersionValue> values(options.versionValues,
                                           options.versionValues + options.versionCount);
    if (Status s = VersionInfoResource(values, &version)) return s;
    PeResourceUpdate v{nullptr, nullptr, version.data(), static_cast<uint32_t>(version.size())};
    v.typeId = kRtVersion;
    v.nameId = 1;
    v.wholeType = true;
    updates[count++] = v;
  }
  const char* level = options.manifestLevel;
  if (level == nullptr && options.requireAdministrator) level = "requireAdministrator";
  if (level != nullptr) {
    if (!IsManifestLevel(level)) {
      return Status(kErrorInvalidParameter, std::string("no manifest level '") + level + "'");
    }
    zr_mp_c pool;
    PeResourceTree tree;
    std::string existing;
    if (ReadExecutableResources(stub, length, &pool, &tree).ok()) {
      for (const PeResourceLeaf* leaf = tree.first; leaf != nullptr; leaf = leaf->next) {
        if (leaf->key[0].name == nullptr && leaf->key[0].id == kRtManifest) {
          existing.assign(reinterpret_cast<const char*>(leaf->data), leaf->size);
        }
      }
    }
    manifest = ManifestWithLevel(existing, level);
    PeResourceUpdate m{nullptr, nullptr, reinterpret_cast<const uint8_t*>(manifest.data()),
                       static_cast<uint32_t>(manifest.size())};
    m.typeId = kRtManifest;
    m.nameId = 1;
    m.wholeType = true;
    updates[count++] = m;
  }
  return WritePeResources(stub, length, updates, count, out, exe, exeLength, problem);
}

namespace {

// True when the key is the name `ascii` (upper case), as the loader compares it.
bool KeyIs(const PeResourceKey& key, const char* ascii) {
  // Resource names are counted rather than NUL-terminated, so the lengths must match before the
  // units are compared. A key given by number has no name and never matches.
  if (key.name == nullptr || key.length != std::strlen(ascii)) return false;
  for (uint16_t i = 0; i < key.length; ++i) {
    if (key.name[i] != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

// A numeric key becomes "#" and its number, such as "#7".
std::string KeyText(const PeResourceKey& key) {
  if (key.name == nullptr) return "#" + std::to_string(key.id);
  // One UTF-16 unit needs at most 3 UTF-8 bytes, and a surrogate pair needs 4 for its two units,
  // so this always has room; the resize then cuts it to the length converted.
  std::string out(size_t{key.length} * 3 + 1, '\0');
  out.resize(utf16_to_utf8(&out[0], out.size(), key.name, key.length));
  return out;
}

// An option's UTF-16LE text up to its first NUL, as UTF-8.
std::string OptionText(const uint8_t* data, uint32_t size) {
  ByteReader bytes(data, size);
  std::u16string units;
  // Stops before an odd last byte: with 5 bytes, only the units at 0 and 2 are read.
  for (uint32_t at = 0; at + 1 < size; at += 2) {
    const char16_t unit = bytes.Le16(at);
    if (unit == 0) break;
    units.push_back(unit);
  }
  std::string out(units.size() * 3 + 1, '\0');
  out.resize(utf16_to_utf8(&out[0], out.size(), units.data(), units.size()));
  return out;
}

}  // namespace

Status ReadLauncherSettings(const uint8_t* exe, size_t length, LauncherSettings* settings) {
  *settings = LauncherSettings{};
  zr_mp_c pool;
  PeResourceTree tree;
  if (Status s = ReadExecutableResources(exe, length, &pool, &tree)) return s;
  ByteReader file(exe, length);
  PeLayout pe;
  if (ParsePeLayout(file, &pe, nullptr) == PeParse::kOk) {
    settings->subsystem = file.Le16(pe.optional + kOptSubsystem);
  }
  for (const PeResourceLeaf* leaf = tree.first; leaf != nullptr; leaf = leaf->next) {
    if (KeyIs(leaf->key[0], "OPTION")) {
      settings->options.push_back({KeyText(leaf->key[1]), OptionText(leaf->data, leaf->size)});
    } else if (KeyIs(leaf->key[0], "LZMAFILE") && KeyIs(leaf->key[1], "USERTEXT")) {
      settings->hasUsertext = true;
      ByteReader header(leaf->data, leaf->size);
      settings->usertextLength = header.Le64(kUserTextSizeField);
    } else if (leaf->key[0].name == nullptr && leaf->key[0].id == kRtIcon) {
      settings->iconImages++;
    } else if (leaf->key[0].name == nullptr && leaf->key[0].id == kRtManifest) {
      settings->manifestLevel = ManifestLevel(
          std::string(reinterpret_cast<const char*>(leaf->data), leaf->size));
    }
  }
  std::sort(settings->options.begin(), settings->options.end(),
            [](const LauncherSetting& a, const LauncherSetting& b) { return a.name < b.name; });
  if (pool.failure_count() != 0) return kErrorOutOfMemory;
  return Status();
}
