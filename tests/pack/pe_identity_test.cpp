// The identity resources of a packaged program: .ico files read and refused, the icon group, the
// version information's tree, fixed version numbers and manifest levels; and the resource writer
// setting and replacing resources by numeric type and id.
#include "pack/pe_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/pool.h"
#include "pack/pack_fixtures.h"
#include "pack/pe_resource_writer.h"

namespace {

using packtest::Bytes;

using packtest::IcoBitmap;
using packtest::IcoPng;
using packtest::MakeIco;

TEST(Ico, ReadsEveryImageAndGroupsThem) {
  const Bytes file = MakeIco({IcoBitmap(1, 64), IcoPng(20), IcoBitmap(3, 8)});
  std::vector<IcoImage> images;
  ASSERT_EQ(ParseIcoFile(ByteReader(file.data(), file.size()), &images), 0u);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].size, 104u);
  EXPECT_EQ(images[1].size, 28u);
  EXPECT_EQ(images[1].data, file.data() + 6 + 48 + 104);
  EXPECT_EQ(images[2].width, 48);
  EXPECT_EQ(images[2].bitCount, 32);

  const Bytes group = IconGroupResource(images, 5);
  ASSERT_EQ(group.size(), 6u + 3 * 14);
  ByteReader g(group.data(), group.size());
  EXPECT_EQ(g.Le16(2), 1);
  EXPECT_EQ(g.Le16(4), 3);
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t e = 6 + 14 * i;
    EXPECT_EQ(g.U8(e), 16 * (i + 1));
    EXPECT_EQ(g.Le16(e + 4), 1);
    EXPECT_EQ(g.Le16(e + 6), 32);
    EXPECT_EQ(g.Le32(e + 8), images[i].size);
    EXPECT_EQ(g.Le16(e + 12), 5 + i);
  }
}

TEST(Ico, RefusesWhatIsNoIconFile) {
  const Bytes good = MakeIco({IcoBitmap(1, 16), IcoPng(4)});
  struct Case {
    const char* what;
    size_t at;      // the byte changed (good.size(): cut the file there instead)
    int value;      // its new value; -1: cut the file at `at`
    const char* words;
  };
  const Case cases[] = {
      {"a header only half there", 3, -1, "shorter than its header"},
      {"a cursor file", 2, 2, "not that of an icon"},
      {"nonzero reserved field", 0, 1, "not that of an icon"},
      {"no images", 4, 0, "holds no image"},
      {"more images than the directory holds", 4, 9, "runs past the end"},
      {"image size past the end", 6 + 8, 0xF0, "does not lie inside"},
      {"image size zero", 6 + 16 + 8, 0, "empty or too short"},
      {"image inside the directory", 6 + 12, 6, "overlaps the directory"},
      {"image neither PNG nor bitmap", 6 + 32, 0x41, "neither a PNG nor a bitmap"},
      {"file cut inside the last image", good.size() - 1, -1, "does not lie inside"},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    if (c.value < 0) {
      file.resize(c.at);
    } else {
      file[c.at] = static_cast<uint8_t>(c.value);
    }
    std::vector<IcoImage> images;
    const Status s = ParseIcoFile(ByteReader(file.data(), file.size()), &images);
    EXPECT_EQ(s, kErrorInvalidData) << c.what;
    EXPECT_NE(s.words().find(c.words), std::string::npos) << c.what << ": " << s.words();
  }
  const Bytes many = MakeIco(std::vector<Bytes>(257, IcoPng(0)));
  std::vector<IcoImage> images;
  EXPECT_EQ(ParseIcoFile(ByteReader(many.data(), many.size()), &images), kErrorInvalidData);
}

TEST(FixedVersion, NumbersAndRefusals) {
  struct Case {
    const char* text;
    uint32_t high, low;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3.4", 0x00010002, 0x00030004, true},
      {"7", 0x00070000, 0, true},
      {"2.5-beta", 0x00020005, 0, true},
      {"10.0.19041 (release)", 0x000A0000, 0x4A610000, true},
      {"65535.0.0.65535", 0xFFFF0000, 0x0000FFFF, true},
      {"1.2.", 0x00010002, 0, true},
      {"", 0, 0, false},
      {"v1.2", 0, 0, false},
      {"1.2.3.4.5", 0, 0, false},
      {"65536", 0, 0, false},
      {"1.99999999999", 0, 0, false},
  };
  for (const Case& c : cases) {
    uint32_t high = 0xDEAD, low = 0xBEEF;
    const Status s = ParseFixedVersion(c.text, &high, &low);
    if (!c.ok) {
      EXPECT_EQ(s, kErrorInvalidParameter) << c.text;
      continue;
    }
    ASSERT_EQ(s, 0u) << c.text << ": " << s.words();
    EXPECT_EQ(high, c.high) << c.text;
    EXPECT_EQ(low, c.low) << c.text;
  }
}

// One node of a version tree as read back: its key, value and children.
struct VersionNode {
  std::u16string key;
  uint16_t valueLength = 0, type = 0;
  Bytes value;
  std::vector<VersionNode> children;
};

// Reads the node at `at`, checking that it and its children lie inside `r` and are aligned.
VersionNode ReadNode(ByteReader r, uint32_t at) {
  VersionNode n;
  EXPECT_EQ(at % 4, 0u);
  const uint32_t length = r.Le16(at);
  EXPECT_TRUE(r.Has(at, length));
  n.valueLength = r.Le16(at + 2);
  n.type = r.Le16(at + 4);
  uint32_t p = at + 6;
  while (r.Le16(p) != 0 && p < at + length) n.key.push_back(r.Le16(p)), p += 2;
  p = (p + 2 + 3) & ~3u;
  const uint32_t valueBytes = n.type == 1 ? n.valueLength * 2u : n.valueLength;
  const uint8_t* v = r.Bytes(p, valueBytes);
  if (v != nullptr) n.value.assign(v, v + valueBytes);
  p = (p + valueBytes + 3) & ~3u;
  while (p < at + length && r.ok()) {
    n.children.push_back(ReadNode(r, p));
    p = (p + r.Le16(p) + 3) & ~3u;
  }
  EXPECT_TRUE(r.ok());
  return n;
}

TEST(VersionInfo, TreeOfFixedInformationStringsAndTranslation) {
  const std::vector<VersionValue> values = {{"ProductName", "Gr\xc3\xbc\xc3\x9f Tool"},
                                            {"FileVersion", "3.1.4.1"},
                                            {"CompanyName", "Odd"}};
  Bytes data;
  ASSERT_EQ(VersionInfoResource(values, &data), 0u);
  ByteReader r(data.data(), data.size());
  EXPECT_EQ(r.Le16(0), data.size());
  const VersionNode root = ReadNode(r, 0);
  EXPECT_EQ(root.key, u"VS_VERSION_INFO");
  ASSERT_EQ(root.value.size(), 52u);
  ByteReader fixed(root.value.data(), root.value.size());
  EXPECT_EQ(fixed.Le32(0), 0xFEEF04BDu);
  EXPECT_EQ(fixed.Le32(8), 0x00030001u);   // file version, high
  EXPECT_EQ(fixed.Le32(12), 0x00040001u);  // file version, low
  EXPECT_EQ(fixed.Le32(16), 0x00030001u);  // the product version stands in
  EXPECT_EQ(fixed.Le32(20), 0x00040001u);
  EXPECT_EQ(fixed.Le32(36), 1u);  // an application
  ASSERT_EQ(root.children.size(), 2u);
  const VersionNode& strings = root.children[0];
  EXPECT_EQ(strings.key, u"StringFileInfo");
  ASSERT_EQ(strings.children.size(), 1u);
  EXPECT_EQ(strings.children[0].key, u"040904B0");
  const std::vector<VersionNode>& s = strings.children[0].children;
  ASSERT_EQ(s.size(), 3u);  // in the keys' order, not the caller's
  EXPECT_EQ(s[0].key, u"CompanyName");
  EXPECT_EQ(s[1].key, u"FileVersion");
  EXPECT_EQ(s[2].key, u"ProductName");
  EXPECT_EQ(s[2].valueLength, 10);  // "Grüß Tool" and its NUL, in UTF-16 units
  ByteReader text(s[2].value.data(), s[2].value.size());
  EXPECT_EQ(text.Le16(6), u'\u00DF');
  EXPECT_EQ(text.Le16(18), 0);
  const VersionNode& var = root.children[1];
  EXPECT_EQ(var.key, u"VarFileInfo");
  ASSERT_EQ(var.children.size(), 1u);
  EXPECT_EQ(var.children[0].key, u"Translation");
  EXPECT_EQ(var.children[0].value, (Bytes{0x09, 0x04, 0xB0, 0x04}));

  EXPECT_EQ(VersionInfoResource({{"ProductVersion", "x"}}, &data), kErrorInvalidParameter);
  ASSERT_EQ(VersionInfoResource({{"CompanyName", "No versions"}}, &data), 0u);
  const VersionNode bare = ReadNode(ByteReader(data.data(), data.size()), 0);
  EXPECT_EQ(ByteReader(bare.value.data(), bare.value.size()).Le32(8), 0u);
}

TEST(VersionInfo, KeysInAnyCase) {
  EXPECT_STREQ(CanonicalVersionKey("filedescription"), "FileDescription");
  EXPECT_STREQ(CanonicalVersionKey("LEGALCOPYRIGHT"), "LegalCopyright");
  EXPECT_EQ(CanonicalVersionKey("InternalName"), nullptr);
  EXPECT_EQ(CanonicalVersionKey(""), nullptr);
}

TEST(Manifest, LevelReplacedOrWritten) {
  const std::string own = ManifestWithLevel("", "highestAvailable");
  EXPECT_EQ(ManifestLevel(own), "highestAvailable");
  EXPECT_NE(own.find("<supportedOS"), std::string::npos);
  const std::string stub =
      "<assembly><trustInfo><requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"
      "</trustInfo><x level=\"keep\"/></assembly>";
  const std::string changed = ManifestWithLevel(stub, "requireAdministrator");
  EXPECT_EQ(changed,
            "<assembly><trustInfo><requestedExecutionLevel level=\"requireAdministrator\" "
            "uiAccess=\"false\"/></trustInfo><x level=\"keep\"/></assembly>");
  // An element without the attribute, or an attribute of another element, is no level.
  const std::string none = "<assembly><requestedExecutionLevel/><x level=\"a\"/></assembly>";
  EXPECT_EQ(ManifestLevel(none), "");
  EXPECT_EQ(ManifestLevel(ManifestWithLevel(none, "asInvoker")), "asInvoker");
  EXPECT_TRUE(IsManifestLevel("asInvoker"));
  EXPECT_FALSE(IsManifestLevel("AsInvoker"));
}


// The writer sets resources by numeric type and id, with the language asked for; `wholeType`
// clears the type first, whatever the names; an id of 0 is no key.
TEST(ResourceWriter, NumericKeysLanguagesAndWholeTypes) {
  const Bytes exe = packtest::MakeExecutable(false, 0x700, false);
  const uint8_t a[] = {1, 2, 3}, b[] = {4, 5}, c[] = {6};
  const auto write = [](const Bytes& in, std::vector<PeResourceUpdate> updates, Bytes* out,
                        PeResourceProblem* problem = nullptr) {
    zr_heap_ma_c heap;
    uint8_t* bytes = nullptr;
    size_t length = 0;
    const Status s = WritePeResources(in.data(), in.size(), updates.data(), updates.size(), &heap,
                                      &bytes, &length, problem);
    if (!s) out->assign(bytes, bytes + length);
    std::free(bytes);
    return s;
  };
  const auto numeric = [](uint16_t type, uint16_t id, const uint8_t* data, uint32_t size,
                          bool whole, uint16_t language) {
    PeResourceUpdate u{nullptr, nullptr, data, size};
    u.typeId = type;
    u.nameId = id;
    u.wholeType = whole;
    u.language = language;
    return u;
  };
  // The leaves as "type/name/language:size", type and name numeric or named.
  const auto listing = [](const Bytes& file) {
    zr_mp_c pool;
    PeResourceTree tree;
    EXPECT_EQ(ReadExecutableResources(file.data(), file.size(), &pool, &tree), 0u);
    std::vector<std::string> lines;
    for (const PeResourceLeaf* l = tree.first; l != nullptr; l = l->next) {
      std::string line;
      for (int k = 0; k < 2; ++k) {
        const PeResourceKey& key = l->key[k];
        line += key.name != nullptr ? std::string(key.name, key.name + key.length)
                                    : "#" + std::to_string(key.id);
        line += "/";
      }
      lines.push_back(line + std::to_string(l->key[2].id) + ":" + std::to_string(l->size));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  };
  Bytes first, second;
  ASSERT_EQ(write(exe,
                  {numeric(kRtIcon, 1, a, 3, true, 1033), numeric(kRtIcon, 2, b, 2, false, 1033),
                   numeric(kRtManifest, 1, c, 1, true, 0),
                   PeResourceUpdate{"OPTION", "KEEP", c, 1}},
                  &first),
            0u);
  EXPECT_EQ(listing(first), "#24/#1/0:1\n#3/#1/1033:3\n#3/#2/1033:2\nOPTION/KEEP/1033:1\n");
  // One image now: the whole type goes; the other types stay.
  ASSERT_EQ(write(first, {numeric(kRtIcon, 1, b, 2, true, 1033)}, &second), 0u);
  EXPECT_EQ(listing(second), "#24/#1/0:1\n#3/#1/1033:2\nOPTION/KEEP/1033:1\n");
  // Without wholeType only the same id goes, in every language.
  ASSERT_EQ(write(first, {numeric(kRtIcon, 2, a, 3, false, 1031)}, &second), 0u);
  EXPECT_EQ(listing(second), "#24/#1/0:1\n#3/#1/1033:3\n#3/#2/1031:3\nOPTION/KEEP/1033:1\n");
  PeResourceProblem problem = PeResourceProblem::kNone;
  EXPECT_EQ(write(exe, {numeric(kRtIcon, 0, a, 3, false, 1033)}, &second, &problem),
            kErrorInvalidParameter);
  EXPECT_EQ(problem, PeResourceProblem::kBadName);
}

}  // namespace
