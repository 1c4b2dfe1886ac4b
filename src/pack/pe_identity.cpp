#include "pack/pe_identity.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/status.h"
#include "base/text_codec.h"

namespace {

// ---- .ico files ---------------------------------------------------------------------------------

constexpr uint32_t kIcoHeaderSize = 6;
constexpr uint32_t kIcoEntrySize = 16;
constexpr uint32_t kGroupEntrySize = 14;
constexpr uint16_t kIcoTypeIcon = 1;
constexpr uint32_t kBitmapHeaderSize = 40;  // BITMAPINFOHEADER, what an icon's bitmap starts with
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kMaxIconBytes = 16u << 20;

Status BadIcon(const std::string& why) {
  return Status(kErrorInvalidData, "not an icon file: " + why);
}

// ---- Version information ------------------------------------------------------------------------

constexpr uint32_t kFixedSignature = 0xFEEF04BDu;
constexpr uint32_t kFixedStructVersion = 0x00010000u;
constexpr uint32_t kFixedFlagsMask = 0x3Fu;
constexpr uint32_t kFixedOsNtWindows32 = 0x00040004u;
constexpr uint32_t kFixedTypeApp = 1;
constexpr uint16_t kNodeBinary = 0;
constexpr uint16_t kNodeText = 1;
constexpr char kStringTable[] = "040904B0";  // US English, UTF-16
constexpr uint16_t kLanguageEnUs = 0x0409;
constexpr uint16_t kCodePageUtf16 = 1200;

void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void Set16(std::vector<uint8_t>* out, size_t at, size_t v) {
  (*out)[at] = static_cast<uint8_t>(v);
  (*out)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Align4(std::vector<uint8_t>* out) {
  while (out->size() % 4 != 0) out->push_back(0);
}
void PutText(std::vector<uint8_t>* out, const std::string& utf8) {
  std::u16string units(utf8.size() + 1, u'\0');
  units.resize(utf8_to_utf16(&units[0], units.size(), utf8.data(), utf8.size()));
  for (char16_t u : units) Put16(out, u);
  Put16(out, 0);
}

// A node of the version tree: its length, its value's length (`valueLength`, in bytes for binary
// values and in UTF-16 units for text), its type and key; `fill` appends the value and children
// after the key's padding. Children start on 4-byte boundaries; a node's length ends with its
// last byte.
template <class Fill>
void Node(std::vector<uint8_t>* out, const char* key, size_t valueLength, uint16_t type,
          Fill fill) {
  Align4(out);
  const size_t start = out->size();
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(valueLength));
  Put16(out, type);
  PutText(out, key);
  Align4(out);
  fill();
  Set16(out, start, out->size() - start);
}

size_t Utf16Units(const std::string& utf8) {
  return utf8_to_utf16(nullptr, 0, utf8.data(), utf8.size());
}

const std::string* Find(const std::vector<VersionValue>& values, const char* key) {
  for (const VersionValue& v : values) {
    if (v.key == key) return &v.value;
  }
  return nullptr;
}

// ---- Manifests ----------------------------------------------------------------------------------

constexpr char kLevelAttribute[] = "level=\"";

const char kManifestHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
    "    <security>\n"
    "      <requestedPrivileges>\n"
    "        <requestedExecutionLevel level=\"";
const char kManifestTail[] =
    "\" uiAccess=\"false\"/>\n"
    "      </requestedPrivileges>\n"
    "    </security>\n"
    "  </trustInfo>\n"
    "  <compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">\n"
    "    <application>\n"
    "      <supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>\n"
    "      <supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>\n"
    "      <supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>\n"
    "      <supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>\n"
    "      <supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>\n"
    "    </application>\n"
    "  </compatibility>\n"
    "</assembly>\n";

}  // namespace

Status ParseIcoFile(ByteReader file, std::vector<IcoImage>* images) {
  images->clear();
  if (!file.Has(0, kIcoHeaderSize)) return BadIcon("shorter than its header");
  if (file.Le16(0) != 0 || file.Le16(2) != kIcoTypeIcon) {
    return BadIcon("its header is not that of an icon (reserved 0, type 1)");
  }
  const uint16_t count = file.Le16(4);
  if (count == 0) return BadIcon("it holds no image");
  if (count > kMaxIconImages) {
    return BadIcon("it holds " + std::to_string(count) + " images, more than " +
                   std::to_string(kMaxIconImages));
  }
  if (!file.Has(kIcoHeaderSize, uint64_t{count} * kIcoEntrySize)) {
    return BadIcon("its directory of " + std::to_string(count) + " images runs past the end");
  }
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t e = kIcoHeaderSize + uint64_t{i} * kIcoEntrySize;
    IcoImage image{file.U8(e),         file.U8(e + 1),      file.U8(e + 2), file.Le16(e + 4),
                   file.Le16(e + 6),   nullptr,             file.Le32(e + 8)};
    const uint32_t offset = file.Le32(e + 12);
    const std::string which = "image " + std::to_string(i + 1);
    if (image.size < sizeof kPngSignature) {
      return BadIcon(which + " is empty or too short (" + std::to_string(image.size) + " bytes)");
    }
    if (image.size > kMaxIconBytes || !file.Has(offset, image.size)) {
      return BadIcon(which + " (" + std::to_string(image.size) + " bytes at " +
                     std::to_string(offset) + ") does not lie inside the file");
    }
    if (offset < kIcoHeaderSize + uint64_t{count} * kIcoEntrySize) {
      return BadIcon(which + " overlaps the directory");
    }
    ByteReader bytes = file.Sub(offset, image.size);
    const bool png = bytes.Equals(0, kPngSignature, sizeof kPngSignature);
    const bool bitmap = bytes.Le32(0) == kBitmapHeaderSize && image.size >= kBitmapHeaderSize;
    if (!png && !bitmap) return BadIcon(which + " is neither a PNG nor a bitmap");
    image.data = bytes.data();
    images->push_back(image);
  }
  if (!file.ok()) return BadIcon("it runs past the end");
  return Status();
}

std::vector<uint8_t> IconGroupResource(const std::vector<IcoImage>& images, uint16_t firstId) {
  std::vector<uint8_t> out;
  out.reserve(kIcoHeaderSize + images.size() * kGroupEntrySize);
  Put16(&out, 0);
  Put16(&out, kIcoTypeIcon);
  Put16(&out, static_cast<uint16_t>(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    const IcoImage& m = images[i];
    out.push_back(m.width);
    out.push_back(m.height);
    out.push_back(m.colors);
    out.push_back(0);
    Put16(&out, m.planes);
    Put16(&out, m.bitCount);
    Put32(&out, m.size);
    Put16(&out, static_cast<uint16_t>(firstId + i));
  }
  return out;
}

const char* const kVersionInfoKeys[] = {"CompanyName",     "FileDescription", "FileVersion",
                                        "LegalCopyright",  "OriginalFilename", "ProductName",
                                        "ProductVersion"};
const size_t kVersionInfoKeyCount = sizeof kVersionInfoKeys / sizeof kVersionInfoKeys[0];

const char* CanonicalVersionKey(const std::string& key) {
  for (const char* k : kVersionInfoKeys) {
    if (key.size() != std::strlen(k)) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      const char a = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
      const char b = k[i] >= 'A' && k[i] <= 'Z' ? static_cast<char>(k[i] - 'A' + 'a') : k[i];
      same = a == b;
    }
    if (same) return k;
  }
  return nullptr;
}

Status ParseFixedVersion(const std::string& text, uint32_t* high, uint32_t* low) {
  uint32_t field[4] = {0, 0, 0, 0};
  size_t fields = 0, at = 0;
  const auto bad = [&](const std::string& why) {
    return Status(kErrorInvalidParameter, "the version '" + text + "' " + why);
  };
  while (true) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') {
      if (fields == 0) return bad("does not start with a number");
      break;  // "1.2." or "1.2-beta": the numbers so far
    }
    if (fields == 4) return bad("has more than four numbers");
    uint32_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      v = v * 10 + static_cast<uint32_t>(text[at++] - '0');
      if (v > 0xFFFF) return bad("has a number above 65535");
    }
    field[fields++] = v;
    if (at >= text.size() || text[at] != '.') break;
    ++at;
  }
  *high = field[0] << 16 | field[1];
  *low = field[2] << 16 | field[3];
  return Status();
}

Status VersionInfoResource(const std::vector<VersionValue>& values, std::vector<uint8_t>* data) {
  data->clear();
  const std::string* fileVersion = Find(values, "FileVersion");
  const std::string* productVersion = Find(values, "ProductVersion");
  if (fileVersion == nullptr) fileVersion = productVersion;
  if (productVersion == nullptr) productVersion = fileVersion;
  uint32_t fileHigh = 0, fileLow = 0, productHigh = 0, productLow = 0;
  if (fileVersion != nullptr) {
    if (Status s = ParseFixedVersion(*fileVersion, &fileHigh, &fileLow)) return s;
    if (Status s = ParseFixedVersion(*productVersion, &productHigh, &productLow)) return s;
  }
  std::vector<uint8_t>& out = *data;
  Node(&out, "VS_VERSION_INFO", 13 * 4, kNodeBinary, [&] {
    for (uint32_t v : {kFixedSignature, kFixedStructVersion, fileHigh, fileLow, productHigh,
                       productLow, kFixedFlagsMask, 0u, kFixedOsNtWindows32, kFixedTypeApp, 0u,
                       0u, 0u}) {
      Put32(&out, v);
    }
    Node(&out, "StringFileInfo", 0, kNodeText, [&] {
      Node(&out, kStringTable, 0, kNodeText, [&] {
        for (const char* key : kVersionInfoKeys) {
          const std::string* value = Find(values, key);
          if (value == nullptr) continue;
          Node(&out, key, Utf16Units(*value) + 1, kNodeText, [&] { PutText(&out, *value); });
        }
      });
    });
    Node(&out, "VarFileInfo", 0, kNodeText, [&] {
      Node(&out, "Translation", 4, kNodeBinary, [&] {
        Put16(&out, kLanguageEnUs);
        Put16(&out, kCodePageUtf16);
      });
    });
  });
  return Status();
}

bool IsManifestLevel(const std::string& level) {
  return level == "asInvoker" || level == "highestAvailable" || level == "requireAdministrator";
}

namespace {

// Where the level attribute's value lies in a manifest: [*begin, *end); false without one.
bool FindLevel(const std::string& manifest, size_t* begin, size_t* end) {
  const size_t element = manifest.find("requestedExecutionLevel");
  if (element == std::string::npos) return false;
  const size_t close = manifest.find('>', element);
  const size_t attribute = manifest.find(kLevelAttribute, element);
  if (attribute == std::string::npos || attribute > close) return false;
  *begin = attribute + std::strlen(kLevelAttribute);
  *end = manifest.find('"', *begin);
  return *end != std::string::npos && *end < close;
}

}  // namespace

std::string ManifestWithLevel(const std::string& existing, const std::string& level) {
  size_t begin = 0, end = 0;
  if (FindLevel(existing, &begin, &end)) {
    return existing.substr(0, begin) + level + existing.substr(end);
  }
  return std::string(kManifestHead) + level + kManifestTail;
}

std::string ManifestLevel(const std::string& manifest) {
  size_t begin = 0, end = 0;
  return FindLevel(manifest, &begin, &end) ? manifest.substr(begin, end - begin) : std::string();
}
