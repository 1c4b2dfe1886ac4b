// The UDF volume: anchors, descriptor sequences, partition maps (physical, virtual, metadata),
// the file set, directories, the control block walk (indirect entries, allocation extent
// descriptors, embedded data, extended attributes), labels and timestamps. Images come from the
// in-memory builder (tests/support/udf_builder.h) and from the real images in tests/fixtures.
#include "media/udf_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/text_codec.h"
#include "image/media_heap.h"
#include "media/media.h"
#include "support/image_reader_fake.h"
#include "support/test_env.h"
#include "support/udf_builder.h"
#include "support/xz_file.h"

namespace {

using IsoFs::Media;
using IsoFs::MediaNode;
using IsoFs::NodeEntry;
using IsoFs::NodeInfo;
using IsoFs::PathComponent;
using IsoFs::UdfVolume;
using testfake::FakeImageReader;
using testfake::ImageReaderScript;
using udffix::Ad;
using udffix::Bytes;
using udffix::Dir;
using udffix::File;
using udffix::kBlock;
using udffix::Layout;
using udffix::Node;
using udffix::TimesAt;
using udffix::Timestamp;

constexpr uint64_t kAll = ~uint64_t{0};

// ---- Expected values ----------------------------------------------------------------------------

// FILETIME of a UTC calendar time (proleptic Gregorian), computed here independently of the
// conversion under test.
uint64_t Ft(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
  // The year is taken to start in March, so January and February count as months of the year
  // before and the leap day becomes the last day of a year. For 2020-02-29 this makes y 2019.
  y -= m <= 2;
  // C++ division rounds toward zero, so a negative year is first lowered by 399 to land in the
  // right 400-year era. yoe below is then within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March. With months numbered from March as 0, (153 * month + 2) / 5 gives the days
  // before that month: April is 1, and 155 / 5 is 31. For 29 February the month is 11, giving 337
  // + 29 - 1 = 365, the last day of a leap year.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Leap days fall at the end of these years, so the one that year 400 adds is already the last
  // day of the era and needs no term here.
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  const int64_t days1970 = era * 146097 + doe - 719468;
  // FILETIME starts at 1601-01-01, which is 134774 days before 1970-01-01. A date before 1601
  // would give a negative count that wraps in the cast below, so the expected value for such dates
  // is written as a plain 0.
  const int64_t seconds = (days1970 + 134774) * 86400 + hh * 3600 + mm * 60 + ss;
  // FILETIME counts units of 100 nanoseconds: ten million in a second, ten thousand in a
  // millisecond.
  return static_cast<uint64_t>(seconds) * 10000000 + static_cast<uint64_t>(ms) * 10000;
}

// A builder timestamp as UTC FILETIME.
uint64_t Ft(const Timestamp& t) {
  // The low 12 bits are a signed offset in minutes. 0xFA6 is 4006, bit 0x800 is set, and 4006 -
  // 4096 gives -90.
  int offset = t.typeAndZone & 0x0FFF;
  if (offset & 0x800) offset -= 0x1000;
  // The fields are local time, UTC plus the offset, so the offset is taken away; one minute is
  // 600000000 units. A negative offset wraps when cast to unsigned, and the subtraction modulo
  // 2^64 still adds it back correctly. The type in the top four bits is not looked at.
  return Ft(t.year, t.month, t.day, t.hour, t.minute, t.second, t.centiseconds * 10) -
         static_cast<uint64_t>(int64_t{offset} * 600000000);
}

using testenv::Wide;

// Writes `image` to a new file in a scratch folder; returns its native path.
std::string WriteTemp(const Bytes& image, const std::string& name) {
  const std::string path = testenv::NewTempDir("udf") + testenv::Native("/") + name;
  // Binary mode matters on Windows, where a text stream would turn each 0x0A byte of the image
  // into two bytes and shift everything after it.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  // The stream's destructor flushes and closes the file as the function returns, so the caller can
  // open the path at once.
  return path;
}

// ---- Reading a media ----------------------------------------------------------------------------

struct Item {
  // The type, attributes, size and times come from the listing of the parent directory; the data
  // is read separately through the file's own node.
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint64_t size = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
  std::string data;
  // For a file this is the result of the last open or read. For a directory item it is the result
  // of listing the directory that contains it.
  uint32_t error = 0;  // of reading the data or listing the directory
};
// Comparing two trees goes through this operator by way of std::map, so a new field of Item goes
// unchecked until it is added here, and unseen in failures until PrintTo shows it.
bool operator==(const Item& a, const Item& b) {
  return a.type == b.type && a.attributes == b.attributes && a.size == b.size &&
         a.created == b.created && a.modified == b.modified && a.data == b.data &&
         a.error == b.error;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Item.
// The data is cut to 40 bytes to keep a mismatch in a file of several blocks readable.
void PrintTo(const Item& i, std::ostream* os) {
  *os << "{type " << int(i.type) << ", attr " << int(i.attributes) << ", size " << i.size
      << ", created " << i.created << ", modified " << i.modified << ", error " << i.error
      << ", data \"" << i.data.substr(0, 40) << (i.data.size() > 40 ? "...\"}" : "\"}");
}
using Tree = std::map<std::string, Item>;

// Collects a listing into a vector in the order in which the entries arrive, so that tests can
// compare that order too.
class Lister final : public IsoFs::SeListResult {
 public:
  // Stores the name as a string and the entry by value, so the result does not depend on the two
  // pointers after the call. Setting more to 1 and returning true asks for the listing to go on.
  bool AddEntry(const NodeEntry* entry, const char* name, uint8_t* more) override {
    entries.emplace_back(name, *entry);
    *more = 1;
    return true;
  }
  void EndOfList() override {}
  std::vector<std::pair<std::string, NodeEntry>> entries;
};

class Disc {
 public:
  // The body runs before the members are destroyed, so the media is released while script_, whose
  // address the reader was given, still exists.
  ~Disc() { Close(); }

  // With `failAfter` >= 0, the media's allocations fail after that many (the caller ends that).
  Status Open(const Bytes& image, int64_t failAfter = -1) {
    Close();
    script_.image = image;
    FakeImageReader* reader = FakeImageReader::Make(&script_);
    if (reader == nullptr) return 14;
    SetMediaAllocFailure(failAfter);
    Status opened = Media::OpenMediaOnReader(&media_, reader, kInvalidFile, kInvalidFile);
    // A volume that cannot be read leaves the media open without a tree: the failure is why.
    if (opened || media_->mainRoot != nullptr) return opened;
    return media_->VolumeFailure();
  }
  Status OpenFile(const std::string& path) {
    Close();
    return Media::OpenMedia(&media_, Wide(path).c_str(), kInvalidFile, kInvalidFile);
  }
  void Close() {
    if (media_ != nullptr) media_->Release();
    media_ = nullptr;
  }
  Media* media() { return media_; }
  ImageReaderScript& script() { return script_; }

  // Opens a path ("" the main root, "a/b", ".$media/x"); the node gets a new id.
  Status OpenPath(const std::string& path, NodeInfo* info) {
    std::vector<std::string> parts;
    for (size_t start = 0; start < path.size();) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      parts.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    std::vector<PathComponent> components;
    for (const std::string& p : parts) {
      components.push_back({nullptr, 0, p.c_str(), static_cast<uint32_t>(p.size())});
    }
    return media_->OpenPath(components.data(), components.size(), ++lastId_, info, nullptr);
  }

  std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> names;
    NodeInfo info;
    if (OpenPath(path, &info)) return names;
    Lister lister;
    EXPECT_EQ(media_->List(info.id, 1, &lister), 0u);
    EXPECT_EQ(media_->Close(info.id, kAll), 0u);
    for (const auto& e : lister.entries) names.push_back(e.first);
    return names;
  }

  // Everything below `path`, by path relative to it.
  Tree Walk(const std::string& path = "") {
    Tree tree;
    WalkInto(path, "", &tree, 0);
    return tree;
  }

  std::u16string Label(uint64_t* created = nullptr) {
    uint64_t time = 0;
    char16_t* label = nullptr;
    if (media_->QueryVolumeInfo(0, &time, &label) || label == nullptr) return u"<none>";
    std::u16string out(label);
    MediaFree(label);
    if (created != nullptr) *created = time;
    return out;
  }

  // The name check guards the downcast: a main root with another name, such as the "volume01" of
  // an ISO 9660 view, gives null and is never treated as a UdfVolume.
  UdfVolume* Udf() {
    MediaNode* root = media_->mainRoot;
    if (root == nullptr || std::strcmp(root->name, "udf") != 0) return nullptr;
    return static_cast<UdfVolume*>(root->volume);
  }

 private:
  void WalkInto(const std::string& path, const std::string& relative, Tree* tree, int depth) {
    NodeInfo info;
    if (depth > 8 || OpenPath(path, &info)) return;
    Lister lister;
    const Status listed = media_->List(info.id, 1, &lister);
    EXPECT_EQ(media_->Close(info.id, kAll), 0u);
    for (const auto& e : lister.entries) {
      const std::string childPath = path.empty() ? e.first : path + "/" + e.first;
      const std::string childRelative = relative.empty() ? e.first : relative + "/" + e.first;
      Item item;
      item.type = e.second.type;
      item.attributes = e.second.attributes;
      item.size = e.second.size;
      item.created = e.second.creationTime;
      item.modified = e.second.modificationTime;
      item.error = listed.code();
      if (item.type == IsoFs::kNodeFile) {
        NodeInfo file;
        item.error = OpenPath(childPath, &file).code();
        while (item.error == 0 && item.data.size() < item.size) {
          char buffer[3000];
          uint32_t got = 0;
          item.error =
              media_->ReadData(file.id, item.data.size(), buffer, sizeof buffer, &got).code();
          item.data.append(buffer, got);
          if (got == 0) break;
        }
        if (item.error == 0) {
          EXPECT_EQ(media_->Close(file.id, kAll), 0u);
        }
      }
      (*tree)[childRelative] = item;
      if (item.type == IsoFs::kNodeDirectory) WalkInto(childPath, childRelative, tree, depth + 1);
    }
  }

  ImageReaderScript script_;
  Media* media_ = nullptr;
  uint64_t lastId_ = 0;
};

// What a walk of the built tree must give.
void Expect(const Node& dir, bool extended, const std::string& prefix, Tree* tree) {
  // Mirrors WalkInto with the builder's description as the source, using the same keys. The error
  // and attributes stay 0, so a tree checked this way must be readable throughout and have no
  // attribute set. The directory passed in gets no item itself.
  for (const Node& c : dir.children) {
    const std::string path = prefix.empty() ? c.name : prefix + "/" + c.name;
    Item item;
    item.type = c.directory ? IsoFs::kNodeDirectory : IsoFs::kNodeFile;
    item.size = c.directory ? 0 : c.data.size();
    item.data = c.directory ? "" : std::string(c.data.begin(), c.data.end());
    item.modified = Ft(c.modified);
    // A negative value takes the volume's default, 1 forces an extended file entry and 0 a plain
    // one.
    const bool efe = c.extended < 0 ? extended : c.extended == 1;
    // The creation time of an extended entry has priority. A plain entry takes it from the File
    // Times attribute, provided bit 0 of the existence mask says it is there; otherwise it stays
    // 0.
    if (efe) item.created = Ft(c.created);
    if (c.times != TimesAt::kNone && !efe && (c.timesExistence & 1))
      item.created = Ft(c.timesCreated);
    (*tree)[path] = item;
    // The volume's default is handed down, not the choice made for this directory, so an override
    // on one node does not reach its children.
    if (c.directory) Expect(c, extended, path, tree);
  }
}

Tree Expected(const udffix::Volume& v) {
  Tree tree;
  Expect(v.root, v.extendedEntries, "", &tree);
  return tree;
}

// Sets the allocation descriptor form of a whole subtree. Embedded nodes keep their form, because
// their data lies in the entry itself, but their children are still visited.
void SetForm(Node* n, Ad ad) {
  if (n->ad != Ad::kEmbedded) n->ad = ad;
  for (Node& c : n->children) SetForm(&c, ad);
}

// ---- Revisions ----------------------------------------------------------------------------------

struct RevisionCase {
  const char* name;
  uint16_t revision;
  udffix::Maps maps;
  bool extended;
  Ad form;
};

class Revisions : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(Revisions, ReadTheWholeTree) {
  const RevisionCase& c = GetParam();
  udffix::Volume v;
  v.revision = c.revision;
  v.maps = c.maps;
  v.extendedEntries = c.extended;
  v.root = udffix::SampleTree();
  SetForm(&v.root, c.form);
  const Layout layout = udffix::Build(v);

  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  MediaNode* root = disc.media()->mainRoot;
  ASSERT_NE(disc.Udf(), nullptr);
  EXPECT_EQ(root->isVolumeRoot, 1);
  EXPECT_EQ(root->key, uint64_t{layout.entryBlock.at("")} * kBlock + 1);
  // The root's own entry replaces the file set's recording time it starts with.
  EXPECT_EQ(root->modificationTime, Ft(v.root.modified));
  uint64_t created = 0;
  EXPECT_EQ(disc.Label(&created), u"FILESET");
  EXPECT_EQ(created, Ft(v.recorded));

  std::vector<std::string> hidden = {"image.iso", "udf"};
  if (c.maps == udffix::Maps::kMetadata) hidden.push_back("udf_metadata_1");
  if (c.maps == udffix::Maps::kVirtual) hidden.push_back("udf_vat_1");
  EXPECT_EQ(disc.Names(".$media"), hidden);
  EXPECT_EQ(disc.Walk(), Expected(v));

  if (c.maps == udffix::Maps::kMetadata) {
    // The metadata file is the partition's run of blocks, and the partition is addressed there.
    NodeInfo info;
    ASSERT_EQ(disc.OpenPath(".$media/udf_metadata_1", &info), 0u);
    EXPECT_EQ(info.entry.attributes, 0x06);
    EXPECT_EQ(disc.Udf()->partitionStart[1], layout.metadataStart);
    EXPECT_EQ(info.entry.key, uint64_t{layout.partitionStart} * kBlock + 1);
  }
}

// The names become parts of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Udf, Revisions,
    ::testing::Values(
        RevisionCase{"r102_short", 0x0102, udffix::Maps::kPhysical, false, Ad::kShort},
        RevisionCase{"r201_long", 0x0201, udffix::Maps::kPhysical, false, Ad::kLong},
        RevisionCase{"r201_virtual_extended", 0x0201, udffix::Maps::kVirtual, false, Ad::kExtended},
        RevisionCase{"r250_metadata_long", 0x0250, udffix::Maps::kMetadata, true, Ad::kLong},
        RevisionCase{"r250_metadata_short", 0x0250, udffix::Maps::kMetadata, true, Ad::kShort}),
    [](const ::testing::TestParamInfo<RevisionCase>& info) { return info.param.name; });

// ---- Virtual partitions ------------------------------------------------------------------------

// The tree of a virtual partition is read through its allocation table: with the blocks of the
// root's entry and of a file's entry swapped on the image and in the table, the tree reads the
// same (read as the physical partition it sits on, it would not).
class VirtualTables : public ::testing::TestWithParam<uint16_t> {};

TEST_P(VirtualTables, TreeReadThroughTheTable) {
  udffix::Volume v;
  v.revision = GetParam();
  v.maps = udffix::Maps::kVirtual;
  v.root = Dir("", {Dir("d", {File("v.bin", "through the table")}), File("top.txt", "top")});
  Layout layout = udffix::Build(v);
  const uint32_t root = layout.entryBlock.at("");
  const uint32_t file = layout.entryBlock.at("d/v.bin");
  std::swap_ranges(layout.At(root), layout.At(root) + kBlock, layout.At(file));
  const uint32_t header = v.revision >= 0x0200 ? 152 : 0;
  uint8_t* entries = layout.At(layout.vatBlock) + 176 + header;
  udffix::Put32(entries + 4 * (root - layout.partitionStart), file - layout.partitionStart);
  udffix::Put32(entries + 4 * (file - layout.partitionStart), root - layout.partitionStart);

  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  const Tree tree = disc.Walk();
  EXPECT_EQ(tree.at("d/v.bin").data, "through the table");
  EXPECT_EQ(tree.at("top.txt").data, "top");
  EXPECT_EQ(disc.Udf()->vatCount[1], layout.vatBlock - layout.partitionStart + 1);
  NodeInfo info;
  ASSERT_EQ(disc.OpenPath(".$media/udf_vat_1", &info), 0u);
  EXPECT_EQ(info.entry.attributes, 0x06);
}

INSTANTIATE_TEST_SUITE_P(Udf, VirtualTables, ::testing::Values(uint16_t{0x0150}, uint16_t{0x0201}),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == 0x0150 ? "r150" : "r201";
                         });

// A table that is not there, or not one, is named.
TEST(VirtualTables, MissingOrForeignTableIsNamed) {
  udffix::Volume v;
  v.maps = udffix::Maps::kVirtual;
  v.root = Dir("", {File("a", "b")});
  Layout layout = udffix::Build(v);
  Bytes blank = layout.image;
  std::fill(blank.begin() + static_cast<std::ptrdiff_t>(uint64_t{layout.vatBlock} * kBlock),
            blank.begin() + static_cast<std::ptrdiff_t>(uint64_t{layout.vatBlock + 1} * kBlock), 0);
  // The block before is then the last recorded one: the root's directory data, no entry.
  Disc disc;
  const Status missing = disc.Open(blank);
  EXPECT_EQ(missing.code(), 11u);
  EXPECT_NE(missing.WordsOr("").find("virtual allocation table of partition reference 1"),
            std::string::npos)
      << missing.WordsOr("");
  v.revision = 0x0150;
  layout = udffix::Build(v);
  uint8_t* trailer =
      layout.At(layout.vatBlock) + 176 + 4 * (layout.vatBlock - layout.partitionStart + 1);
  trailer[1] = 'X';  // "*UDF Virtual Alloc Tbl" no more
  Disc foreign;
  const Status unnamed = foreign.Open(layout.image);
  EXPECT_NE(unnamed.WordsOr("").find("does not end with the identifier"), std::string::npos)
      << unnamed.WordsOr("");
}

// A table whose header claims more than its data, and one whose every entry is unused (the file
// set among them), refuse the volume with words.
TEST(VirtualTables, HostileTablesAreRefusedWithWords) {
  struct Case {
    const char* says;
    std::function<void(Layout*, uint8_t* header)> edit;
  };
  const Case cases[] = {
      {"declares a header of 32767 bytes in",
       [](Layout*, uint8_t* header) { udffix::Put16(header, 0x7FFF); }},
      {"the UDF file set descriptor lies at virtual block 0, which the virtual allocation table "
       "of partition reference 1 maps to no block inside its partition",
       [](Layout* l, uint8_t* header) {
         for (uint32_t k = 0; k <= l->vatBlock - l->partitionStart; ++k) {
           udffix::Put32(header + 152 + 4 * k, 0xFFFFFFFF);
         }
       }},
      {"declares a header of 100 bytes",
       [](Layout*, uint8_t* header) { udffix::Put16(header, 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    udffix::Volume v;
    v.maps = udffix::Maps::kVirtual;
    v.root = Dir("", {File("a", "b")});
    Layout layout = udffix::Build(v);
    c.edit(&layout, layout.At(layout.vatBlock) + 176);
    Disc disc;
    const Status s = disc.Open(layout.image);
    EXPECT_EQ(s.code(), 11u);
    EXPECT_NE(s.WordsOr("").find(c.says), std::string::npos) << s.WordsOr("");
  }
}

// ---- Anchors, sequences, maps, file set ---------------------------------------------------------

struct OpenCase {
  const char* name;
  // Changes the description before the image is built. The edit below it works on the finished
  // bytes instead, where a changed descriptor must be resealed unless the broken checksum is the
  // point of the case.
  std::function<void(udffix::Volume*)> volume;
  std::function<void(Layout*)> edit;  // may be null
  uint32_t error;                     // of OpenMedia
  // Left empty in the cases that expect an error, because the test returns before looking at it.
  const char* mainRoot;               // its name after a successful open
  uint32_t partitions;                // the UDF volume's partitionCount, when it has a root
  const char* says = "";              // the failed open's error detail
};

class Opening : public ::testing::TestWithParam<OpenCase> {};

TEST_P(Opening, FindsTheFileSetOrFails) {
  const OpenCase& c = GetParam();
  udffix::Volume v;
  v.root = Dir("", {File("f.txt", "data")});
  if (c.volume) c.volume(&v);
  Layout layout = udffix::Build(v);
  if (c.edit) c.edit(&layout);
  Disc disc;
  const Status opened = disc.Open(layout.image);
  ASSERT_EQ(opened, c.error);
  EXPECT_EQ(opened.words(), c.says);
  if (c.error != 0) return;
  ASSERT_NE(disc.media()->mainRoot, nullptr);
  EXPECT_STREQ(disc.media()->mainRoot->name, c.mainRoot);
  if (std::string(c.mainRoot) != "udf") return;
  EXPECT_EQ(disc.Udf()->partitionCount, c.partitions);
  EXPECT_EQ(disc.Walk().at("f.txt").data, "data");
}

// Makes the sequence's descriptor pointer name itself.
void PointerLoop(Layout* l) {
  // The second block of the sequence holds the descriptor pointer, and offset 24 is the block
  // number of the extent it leads to. Resealing keeps the descriptor valid, so the reader does
  // follow it and has to notice the loop by other means than a bad checksum.
  uint8_t* d = l->At(l->sequenceStart + 1);
  udffix::Put32(d + 24, l->sequenceStart + 1);
  udffix::Reseal(d);
}

// Copies the main sequence (blocks 24-27) to blocks 40-43, each descriptor naming its new block,
// and makes the anchor's reserve extent name the copy.
void WithReserve(Layout* l) {
  for (uint32_t i = 0; i < 4; ++i) {
    std::memcpy(l->At(40 + i), l->At(l->sequenceStart + i), kBlock);
    udffix::Put32(l->At(40 + i) + 12, 40 + i);
    udffix::Reseal(l->At(40 + i));
  }
  udffix::Put32(l->At(l->anchorBlock) + 28, 40);
  udffix::Reseal(l->At(l->anchorBlock));
}

// Puts a copy of the logical volume descriptor at `block` with sequence number `number`, whose
// file set lies nowhere.
void StrayLogicalVolume(Layout* l, uint32_t block, uint32_t number) {
  std::memcpy(l->At(block), l->At(l->logicalVolumeBlock), kBlock);
  uint8_t* d = l->At(block);
  udffix::Put32(d + 12, block);
  udffix::Put32(d + 16, number);
  udffix::Put32(d + 248 + 4, 999);  // the file set descriptor's logical block
  udffix::Reseal(d);
}

// Makes the main sequence extent of the anchor `blocks` long.
void SequenceBlocks(Layout* l, uint32_t blocks) {
  udffix::Put32(l->At(l->anchorBlock) + 16, blocks * kBlock);
  udffix::Reseal(l->At(l->anchorBlock));
}

INSTANTIATE_TEST_SUITE_P(
    Udf, Opening,
    ::testing::Values(
        OpenCase{"AnchorAt256", nullptr, nullptr, 0, "udf", 1},
        OpenCase{"AnchorOnlyAtLastBlock",
                 [](udffix::Volume* v) { v->anchor = udffix::Anchor::kLast; }, nullptr, 0, "udf",
                 1},
        OpenCase{"AnchorOnly256BeforeTheEnd",
                 [](udffix::Volume* v) { v->anchor = udffix::Anchor::kLastMinus256; }, nullptr, 0,
                 "udf", 1},
        OpenCase{"NoAnchorLooksAtBlockZero",
                 [](udffix::Volume* v) { v->anchor = udffix::Anchor::kNone; }, nullptr, 11, "", 0,
                 "no UDF anchor descriptor at block 256, at the last block or 256 blocks before "
                 "it, and no file set descriptor at block 0"},
        OpenCase{"AnchorWithBadChecksum", nullptr, [](Layout* l) { l->At(256)[4] ^= 1; }, 11, "", 0,
                 "no UDF anchor descriptor at block 256, at the last block or 256 blocks before "
                 "it, and no file set descriptor at block 0"},
        OpenCase{"SequenceThroughPointer", [](udffix::Volume* v) { v->throughPointer = true; },
                 nullptr, 0, "udf", 1},
        OpenCase{"PointerToItselfEnds", [](udffix::Volume* v) { v->throughPointer = true; },
                 PointerLoop, 11, "", 0,
                 "the UDF descriptor sequence names no file set: it goes through more than 64 "
                 "descriptor pointers"},
        OpenCase{"AnchorNotWhereItSaysIsNoAnchor", nullptr,
                 [](Layout* l) {
                   udffix::Put32(l->At(256) + 12, 300);
                   udffix::Reseal(l->At(256));
                 },
                 11, "", 0,
                 "no UDF anchor descriptor at block 256, at the last block or 256 blocks before "
                 "it, and no file set descriptor at block 0"},
        OpenCase{"TerminatorEndsTheSequence", nullptr,
                 [](Layout* l) {
                   SequenceBlocks(l, 8);
                   StrayLogicalVolume(l, l->sequenceStart + 4, 9);
                 },
                 0, "udf", 1},
        OpenCase{"HighestSequenceNumberWins", nullptr,
                 [](Layout* l) {
                   // The terminator moves a block on; a logical volume descriptor of a lower
                   // number comes after the one of number 3.
                   std::memcpy(l->At(l->sequenceStart + 4), l->At(l->sequenceStart + 3), kBlock);
                   udffix::Put32(l->At(l->sequenceStart + 4) + 12, l->sequenceStart + 4);
                   udffix::Reseal(l->At(l->sequenceStart + 4));
                   StrayLogicalVolume(l, l->sequenceStart + 3, 2);
                   SequenceBlocks(l, 5);
                 },
                 0, "udf", 1},
        OpenCase{"LaterOfEqualOrHigherNumberWins", nullptr,
                 [](Layout* l) {
                   std::memcpy(l->At(l->sequenceStart + 4), l->At(l->sequenceStart + 3), kBlock);
                   udffix::Put32(l->At(l->sequenceStart + 4) + 12, l->sequenceStart + 4);
                   udffix::Reseal(l->At(l->sequenceStart + 4));
                   StrayLogicalVolume(l, l->sequenceStart + 3, 4);
                   SequenceBlocks(l, 5);
                 },
                 11, "", 0,
                 "the UDF descriptor at image offset 2572288 has a damaged tag (identifier 0)"},
        OpenCase{"DamagedMainSequenceReadsTheReserve", nullptr,
                 [](Layout* l) {
                   WithReserve(l);
                   l->At(l->logicalVolumeBlock)[4] ^= 1;
                 },
                 0, "udf", 1},
        OpenCase{"MisplacedDescriptorReadsTheReserve", nullptr,
                 [](Layout* l) {
                   WithReserve(l);
                   udffix::Put32(l->At(l->logicalVolumeBlock) + 12, 77);
                   udffix::Reseal(l->At(l->logicalVolumeBlock));
                 },
                 0, "udf", 1},
        OpenCase{"MisplacedDescriptorWithoutReserve", nullptr,
                 [](Layout* l) {
                   udffix::Put32(l->At(l->logicalVolumeBlock) + 12, 77);
                   udffix::Reseal(l->At(l->logicalVolumeBlock));
                 },
                 11, "", 0,
                 "the UDF descriptor sequence names no file set: the UDF descriptor at block 26 "
                 "says it is at block 77"},
        OpenCase{"VirtualMapAddressedLikeItsPartition",
                 [](udffix::Volume* v) { v->maps = udffix::Maps::kVirtual; }, nullptr, 0, "udf", 2},
        OpenCase{"UnusedSparableMapWithoutTableIsKept",
                 [](udffix::Volume* v) { v->maps = udffix::Maps::kPhysicalThenSparable; }, nullptr,
                 0, "udf", 2},
        OpenCase{"OtherLogicalBlockSizeIsRefused",
                 [](udffix::Volume* v) { v->logicalBlockSize = 512; }, nullptr, 50, "", 0,
                 "UDF with 512-byte logical blocks (on 2048-byte sectors) is not supported: the "
                 "logical block must be the sector"},
        OpenCase{"WrongFileSetTag", nullptr,
                 [](Layout* l) {
                   udffix::Put16(l->At(l->fileSetBlock), 257);
                   udffix::Reseal(l->At(l->fileSetBlock));
                 },
                 11, "", 0,
                 "no UDF file set descriptor at image offset 526336 (a descriptor with tag "
                 "identifier 257 is there)"},
        OpenCase{"IsoViewStaysWhenTheFileSetIsMissing",
                 [](udffix::Volume* v) {
                   v->isoPrimary = true;
                   v->anchor = udffix::Anchor::kNone;
                 },
                 nullptr, 0, "volume01", 0},
        OpenCase{"UdfWinsOverIso", [](udffix::Volume* v) { v->isoPrimary = true; }, nullptr, 0,
                 "udf", 1}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

// A file set descriptor that cannot be read fails the open with the reader's error and words,
// and says which descriptor it was and where.
TEST(UdfOpen, UnreadableFileSetIsNamedWithItsOffset) {
  udffix::Volume v;
  v.root = Dir("", {File("f.txt", "data")});
  const Layout layout = udffix::Build(v);
  Disc disc;
  disc.script().badBlocks[layout.fileSetBlock] = 23;
  const Status opened = disc.Open(layout.image);
  EXPECT_EQ(opened, 23u);
  EXPECT_EQ(opened.words(), "the UDF file set descriptor at image offset " +
                                std::to_string(uint64_t{layout.fileSetBlock} * kBlock) +
                                ": block " + std::to_string(layout.fileSetBlock) + " is bad");
}

// The open fails after the metadata file was made: the file stays in the hidden folder and its
// volume stays usable as long as the media.
TEST(UdfOpen, FailureAfterMetadataFileKeepsItsVolume) {
  udffix::Volume v;
  v.revision = 0x0250;
  v.maps = udffix::Maps::kMetadata;
  v.extendedEntries = true;
  v.isoPrimary = true;
  v.root = Dir("", {File("f", "x")});
  Layout layout = udffix::Build(v);
  // Breaks the tag checksum of the file set descriptor. It is looked for after the partition maps
  // are read, so the metadata file already exists when the UDF open gives up.
  layout.At(layout.fileSetBlock)[4] ^= 0x55;
  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  EXPECT_STREQ(disc.media()->mainRoot->name, "volume01");
  EXPECT_EQ(disc.Names(".$media"),
            (std::vector<std::string>{"image.iso", "udf_metadata_1", "volume01"}));
  NodeInfo info;
  ASSERT_EQ(disc.OpenPath(".$media/udf_metadata_1", &info), 0u);
  uint64_t created = 1;
  char16_t* label = nullptr;
  // Asks through the id of the metadata file, which reaches the volume that the failed UDF open
  // left behind. The label must be an empty string and not null, since a u16string is built
  // straight from it.
  ASSERT_EQ(disc.media()->QueryVolumeInfo(info.id, &created, &label), 0u);
  EXPECT_EQ(std::u16string(label), u"");
  MediaFree(label);

  // Without an ISO 9660 view there is no tree, and the media goes with the kept volume.
  v.isoPrimary = false;
  // Build starts from a fresh image, so the damage has to be done again.
  layout = udffix::Build(v);
  layout.At(layout.fileSetBlock)[4] ^= 0x55;
  EXPECT_EQ(disc.Open(layout.image), 11u);
}

// A sparable partition is read through its sparing table: a remapped packet where the table puts
// it (the first table, or the second when the first is damaged); without a sound table nothing
// in the partition is read, and the open says why.
TEST(UdfOpen, SparablePartitionThroughItsTable) {
  const struct {
    const char* what;
    bool remap;
    std::vector<uint32_t> damagedTables;
    uint32_t error;
  } cases[] = {
      {"nothing remapped", false, {}, 0},
      {"a remapped packet", true, {}, 0},
      {"a remapped packet, the first table damaged", true, {100}, 0},
      {"both tables damaged", false, {100, 101}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udffix::Volume v;
    v.maps = udffix::Maps::kSparable;
    v.root = udffix::SampleTree();
    Layout layout = udffix::Build(v);
    if (c.remap) {
      // The partition's first packet (file set, root and more) moves to blocks 150-181, and the
      // blocks it left read 0xEE.
      const size_t blocks =
          std::min<size_t>(32, layout.image.size() / kBlock - layout.partitionStart);
      std::memcpy(layout.At(150), layout.At(layout.partitionStart), blocks * kBlock);
      std::memset(layout.At(layout.partitionStart), 0xEE, blocks * kBlock);
      for (uint32_t table : {100u, 101u}) {
        uint8_t* d = layout.At(table);
        udffix::Put32(d + 56 + 8, 0);  // the second entry: packet 0 now at block 150
        udffix::Put32(d + 56 + 12, 150);
        udffix::Reseal(d);
      }
    }
    for (uint32_t table : c.damagedTables) layout.At(table)[4] ^= 1;
    Disc disc;
    const Status opened = disc.Open(layout.image);
    ASSERT_EQ(opened, c.error);
    if (c.error != 0) {
      EXPECT_EQ(opened.words(),
                "the UDF file set lies in a sparable partition whose table is damaged (partition "
                "reference 0)");
      continue;
    }
    EXPECT_EQ(disc.Walk(), Expected(v));
  }
}

// A metadata partition is its metadata file's extents in turn, whatever lies between them; when
// the file cannot be read, its mirror stands in for it, and without either nothing is read.
TEST(UdfOpen, MetadataPartitionThroughItsFileOrMirror) {
  const struct {
    const char* what;
    uint32_t gap;
    bool mainDamaged, mirrorDamaged;
    std::vector<std::string> hidden;
    uint32_t error;
  } cases[] = {
      {"one extent", 0, false, false, {"image.iso", "udf", "udf_metadata_1"}, 0},
      {"two extents with blocks between",
       3,
       false,
       false,
       {"image.iso", "udf", "udf_metadata_1"},
       0},
      {"the mirror for a damaged file",
       3,
       true,
       false,
       {"image.iso", "udf", "udf_metadata_1", "udf_metadata_mirror_1"},
       0},
      {"neither", 0, true, true, {}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udffix::Volume v;
    v.revision = 0x0250;
    v.maps = udffix::Maps::kMetadata;
    v.extendedEntries = true;
    v.metadataGap = c.gap;
    v.root = udffix::SampleTree();
    Layout layout = udffix::Build(v);
    if (c.mainDamaged) layout.At(layout.metadataEntry)[4] ^= 1;
    if (c.mirrorDamaged) layout.At(layout.metadataEntry + 1)[4] ^= 1;
    Disc disc;
    const Status opened = disc.Open(layout.image);
    ASSERT_EQ(opened, c.error);
    if (c.error != 0) {
      EXPECT_EQ(opened.words(),
                "the metadata file of UDF partition reference 1 cannot be read, nor its mirror");
      continue;
    }
    EXPECT_EQ(disc.Names(".$media"), c.hidden);
    EXPECT_EQ(disc.Walk(), Expected(v));
  }
}

// Every allocation of the open and of the walk may fail: each failure ends cleanly, and with
// enough memory the tree is complete.
TEST(UdfOpen, AllocationFailuresEndCleanly) {
  udffix::Volume v;
  v.revision = 0x0250;
  v.maps = udffix::Maps::kMetadata;
  v.extendedEntries = true;
  v.root = udffix::SampleTree();
  Node chained = File("chained", std::string(3 * kBlock, 'c'));
  chained.pieces = {{kBlock}, {kBlock}, {kBlock}};
  chained.inEntry = 1;
  chained.perExtent = 1;
  chained.times = TimesAt::kFile;
  chained.extended = 0;
  v.root.children.push_back(chained);
  const Layout layout = udffix::Build(v);
  const Tree expected = Expected(v);
  bool complete = false;
  for (int64_t n = 0; n < 5000 && !complete; ++n) {
    Disc disc;
    const Status error = disc.Open(layout.image, n);
    Tree tree;
    if (error.ok()) tree = disc.Walk();
    SetMediaAllocFailure(-1);
    // Without memory for the media's work buffer the metadata file stays unread, and the file
    // set is then not found: 11.
    ASSERT_TRUE(error.ok() || error == 14u || error == 11u)
        << "failing after " << n << ": " << error;
    complete = error.ok() && tree == expected;
  }
  EXPECT_TRUE(complete);
}

// ---- Labels -------------------------------------------------------------------------------------

struct LabelCase {
  const char* name;
  const char* primary;
  const char* logical;
  const char* fileSetLogical;
  const char* fileSet;
  // Must hold exactly 32 bytes when given, since that many are copied over the field.
  std::vector<uint8_t> rawFileSetId;  // when not empty: the file set identifier field as stored
  const char16_t* label;
};

class Labels : public ::testing::TestWithParam<LabelCase> {};

// The identifiers are tried in the order primary, logical, file set's logical volume, file set,
// and a later one replaces an earlier one when it is not empty. What counts is the stored used
// length and not the resulting text: a used length of 1 holds only the compression byte, yet it
// replaces "F" with an empty label.
TEST_P(Labels, LastNonEmptyIdentifierWins) {
  const LabelCase& c = GetParam();
  udffix::Volume v;
  v.volumeId = c.primary;
  v.logicalVolumeId = c.logical;
  v.fileSetLogicalVolumeId = c.fileSetLogical;
  v.fileSetId = c.fileSet;
  Layout layout = udffix::Build(v);
  if (!c.rawFileSetId.empty()) {
    // The field as given, and text right after it that a length running past it would take.
    uint8_t* fsd = layout.At(layout.fileSetBlock);
    // The file set identifier takes 32 bytes at offset 304 of the descriptor, so the next field
    // starts at 336.
    std::memcpy(fsd + 304, c.rawFileSetId.data(), 32);
    std::memset(fsd + 336, 'Z', 32);
    // The changed bytes are covered by the descriptor's checksums, and without resealing the open
    // would fail before the label matters.
    udffix::Reseal(fsd);
  }
  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  EXPECT_EQ(disc.Label(), c.label);
}

// A dstring field of 32 bytes with `bytes` and the used length `used` in its last byte.
std::vector<uint8_t> Field32(std::vector<uint8_t> bytes, uint8_t used) {
  // Pads with zeros or cuts to 32 bytes, after which the last byte is overwritten, so at most 31
  // of the given bytes survive.
  bytes.resize(32, 0);
  bytes[31] = used;
  return bytes;
}

std::vector<uint8_t> Compressed8(const std::string& text) {
  // The vector starts out filled with 8 and all but the first byte are overwritten, which leaves
  // compression identifier 8 in front: "AB" becomes 8, 'A', 'B'.
  std::vector<uint8_t> bytes(text.size() + 1, 8);
  for (size_t i = 0; i < text.size(); ++i) bytes[i + 1] = static_cast<uint8_t>(text[i]);
  return bytes;
}

// The length of 200 must be held to the field: 30 letters and the compression byte fill its first
// 31 bytes, so 30 letters come out and none of the 'Z' bytes behind it. In the last case 'Z' is
// neither 8 nor 16, so it counts as text; the used length covers Z, Q, 0 and R, and the text ends
// at the zero.
INSTANTIATE_TEST_SUITE_P(
    Udf, Labels,
    ::testing::Values(
        LabelCase{"FileSetIdentifier", "P", "L", "F", "S", {}, u"S"},
        LabelCase{"BothFileSetIdentifiersEmpty", "P", "L", "", "", {}, u"L"},
        LabelCase{"OnlyPrimary", "P", "", "", "", {}, u"P"},
        LabelCase{"TrailingBlanksGo", "P", "L", "F", "DISC  ", {}, u"DISC"},
        LabelCase{"Compression16", "P", "L", "F", u8"\u65e5\u672c", {}, u"\u65e5\u672c"},
        LabelCase{"UsedLengthOneEmpties", "P", "L", "F", "", Field32({8, 'X', 'Y'}, 1), u""},
        LabelCase{"UsedLengthBeyondTheField", "P", "L", "F", "",
                  Field32(Compressed8(std::string(30, 'A')), 200),
                  u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        LabelCase{"OtherCompressionIsAnsiWithItsByte", "P", "L", "F", "",
                  Field32({'Z', 'Q', 0, 'R'}, 4), u"ZQ"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

// ---- Timestamps ---------------------------------------------------------------------------------

TEST(UdfTimestamp, ConvertsFieldsAndZones) {
  struct Case {
    // The top four bits are the type and the low 12 the offset in minutes. The offset is applied
    // for type 1 only, and -2047 means that no zone is given, so the time is taken as UTC. With an
    // offset of -90, local 12:00 is 13:30 UTC.
    uint16_t typeAndZone;
    uint16_t year;
    // The fraction is cut to whole milliseconds: 12 hundredths and 34 hundreds of microseconds are
    // 120 + 3.4, which gives 123.
    uint8_t month, day, hour, minute, second, centi, hundredMicro;
    // 0 is the result for a time that cannot be expressed. The last case has valid fields, but
    // 00:30 on 1601-01-01 at +60 minutes is 23:30 on 1600-12-31 in UTC.
    uint64_t expected;
  } cases[] = {
      {0x1000, 2021, 6, 15, 12, 30, 45, 0, 0, Ft(2021, 6, 15, 12, 30, 45)},
      {0x1000 | 60, 2021, 6, 15, 12, 30, 45, 0, 0, Ft(2021, 6, 15, 11, 30, 45)},  // +60 minutes
      {0x1000 | (0x1000 - 90), 2021, 6, 15, 12, 0, 0, 0, 0, Ft(2021, 6, 15, 13, 30, 0)},
      {0x1000 | (0x1000 - 2047), 2021, 6, 15, 12, 0, 0, 0, 0, Ft(2021, 6, 15, 12, 0, 0)},
      {0x0000 | 60, 2021, 6, 15, 12, 0, 0, 0, 0, Ft(2021, 6, 15, 12, 0, 0)},  // UTC: no offset
      {0x2000 | 60, 2021, 6, 15, 12, 0, 0, 0, 0, Ft(2021, 6, 15, 12, 0, 0)},
      {0x1000, 2020, 2, 29, 23, 59, 59, 12, 34, Ft(2020, 2, 29, 23, 59, 59, 123)},
      {0x1000, 2021, 2, 29, 0, 0, 0, 0, 0, 0},       // no such day
      {0x1000, 2021, 13, 1, 0, 0, 0, 0, 0, 0},       // no such month
      {0x1000, 2021, 1, 1, 0, 0, 0, 100, 0, 0},      // 1000 milliseconds
      {0x1000, 1600, 12, 31, 0, 0, 0, 0, 0, 0},      // before FILETIME begins
      {0x1000 | 60, 1601, 1, 1, 0, 30, 0, 0, 0, 0},  // its UTC value would be before it
  };
  for (const Case& c : cases) {
    uint8_t stamp[12] = {};
    udffix::Put16(stamp, c.typeAndZone);
    udffix::Put16(stamp + 2, c.year);
    // Bytes 4 to 11 of the stored timestamp; the final 0 is the microseconds field.
    const uint8_t rest[] = {c.month, c.day, c.hour, c.minute, c.second, c.centi, c.hundredMicro, 0};
    std::memcpy(stamp + 4, rest, sizeof rest);
    EXPECT_EQ(IsoFs::UdfTimestampToFileTime(stamp), c.expected)
        << c.year << "-" << int(c.month) << "-" << int(c.day) << " zone " << c.typeAndZone;
  }
}

// ---- Files --------------------------------------------------------------------------------------

struct FileCase {
  const char* name;
  std::function<void(Node*)> shape;  // applied to a file "f" holding 3 blocks and 10 bytes
  // Expected Windows attributes: 0x02 hidden, 0x04 system, 0x20 archive.
  uint8_t attributes;
  // Expected data: the content, or with `zeroFrom` < `zeroTo` that range as zeros, or nothing
  // with `noData`.
  bool noData = false;
  // A half-open byte range, so equal ends mean that nothing is zeroed.
  uint32_t zeroFrom = 0, zeroTo = 0;
  int created = 0;  // 0 none, 1 the extended entry's, 2 the File Times attribute's
};

class Files : public ::testing::TestWithParam<FileCase> {};

TEST_P(Files, MapDataAttributesAndTimes) {
  const FileCase& c = GetParam();
  Node f = File("f", "");
  for (uint32_t i = 0; i < 3 * kBlock + 10; ++i) f.data.push_back(static_cast<uint8_t>(i * 13 + 1));
  // One extent for each block and one for the last 10 bytes. The lengths have to add up to the
  // size of the data, so a shape that resizes the data also clears this list.
  f.pieces = {{kBlock}, {kBlock}, {kBlock}, {10}};
  c.shape(&f);
  // Done after the shape, and on f.data itself, because the expected content is taken from there
  // further down. For one to two blocks these are the bytes 2048 to 4095.
  for (uint32_t i = c.zeroFrom; i < c.zeroTo; ++i) f.data[i] = 0;
  udffix::Volume v;
  // The second file shows that an unusual entry does not disturb the reading of the one after it.
  v.root = Dir("", {f, File("after", "the next file")});
  Disc disc;
  ASSERT_EQ(disc.Open(udffix::Build(v).image), 0u);
  const Tree tree = disc.Walk();
  ASSERT_EQ(tree.count("f"), 1u);
  const Item& got = tree.at("f");
  EXPECT_EQ(got.error, 0u);
  EXPECT_EQ(got.type, IsoFs::kNodeFile);
  EXPECT_EQ(got.attributes, c.attributes);
  const std::string content(f.data.begin(), f.data.end());
  EXPECT_EQ(got.size, c.noData ? 0 : content.size());
  // A plain truth check keeps a mismatch from printing more than 6000 bytes twice.
  EXPECT_TRUE(got.data == (c.noData ? "" : content)) << "data differs";
  EXPECT_EQ(got.modified, Ft(f.modified));
  EXPECT_EQ(got.created, c.created == 0 ? 0 : c.created == 1 ? Ft(f.created) : Ft(f.timesCreated));
  EXPECT_EQ(tree.at("after").data, "the next file");
}

// Extent type 1 is allocated but not recorded and type 2 is not allocated; both must read as zeros
// while still counting toward the size. File types 12 and 9 are a symbolic link and a FIFO: both
// show as hidden and system, but the link keeps its data while the FIFO has size 0.
INSTANTIATE_TEST_SUITE_P(
    Udf, Files,
    ::testing::Values(
        FileCase{"ShortDescriptors", [](Node*) {}, 0},
        FileCase{"LongDescriptors", [](Node* n) { n->ad = Ad::kLong; }, 0},
        FileCase{"ExtendedDescriptors", [](Node* n) { n->ad = Ad::kExtended; }, 0},
        FileCase{"OneExtent", [](Node* n) { n->pieces.clear(); }, 0},
        FileCase{"Embedded",
                 [](Node* n) {
                   // Embedded data shares one block with the entry, so the content is cut to 1000
                   // bytes and the list of extents is dropped.
                   n->data.resize(1000);
                   n->pieces.clear();
                   n->ad = Ad::kEmbedded;
                 },
                 0},
        FileCase{"AllocationExtentDescriptors",
                 [](Node* n) {
                   // Of the four extents one is described in the entry, and the other three follow
                   // in a chain of allocation extents with one each.
                   n->inEntry = 1;
                   n->perExtent = 1;
                 },
                 0},
        FileCase{"AllocationExtentsOfLongDescriptors",
                 [](Node* n) {
                   n->ad = Ad::kLong;
                   n->inEntry = 2;
                 },
                 0},
        FileCase{"AllocationExtentsOfExtendedDescriptors",
                 [](Node* n) {
                   n->ad = Ad::kExtended;
                   n->inEntry = 1;
                   n->perExtent = 2;
                 },
                 0},
        FileCase{"IndirectEntry", [](Node* n) { n->indirect = udffix::Indirect::kDirect; }, 0},
        FileCase{"StaleEntryThenIndirect",
                 [](Node* n) { n->indirect = udffix::Indirect::kAfterStaleEntry; }, 0},
        FileCase{"UnrecordedExtentReadsZeros", [](Node* n) { n->pieces[1].type = 1; }, 0, false,
                 kBlock, 2 * kBlock},
        FileCase{"UnallocatedExtentReadsZeros", [](Node* n) { n->pieces[0].type = 2; }, 0, false, 0,
                 kBlock},
        FileCase{"ExtendedFileEntryTimes", [](Node* n) { n->extended = 1; }, 0, false, 0, 0, 1},
        FileCase{"FileTimesInTheEntry", [](Node* n) { n->times = TimesAt::kEntry; }, 0, false, 0, 0,
                 2},
        FileCase{"FileTimesInAnAttributeFile", [](Node* n) { n->times = TimesAt::kFile; }, 0, false,
                 0, 0, 2},
        FileCase{"FileTimesInAnAttributeBlock", [](Node* n) { n->times = TimesAt::kBlock; }, 0,
                 false, 0, 0, 2},
        FileCase{"FileTimesWithDescriptorsInExtents",
                 [](Node* n) {
                   n->times = TimesAt::kFile;
                   n->inEntry = 1;
                 },
                 0, false, 0, 0, 2},
        FileCase{"FileTimesWithoutACreationTime",
                 [](Node* n) {
                   n->times = TimesAt::kEntry;
                   // Bit 0, the creation time, is clear, so the attribute is present but the
                   // creation time must stay 0.
                   n->timesExistence = 2;
                 },
                 0},
        FileCase{"ExtendedEntryCreationTimeWins",
                 [](Node* n) {
                   // Both sources are present, and the time in the extended entry must be the one
                   // reported.
                   n->extended = 1;
                   n->times = TimesAt::kEntry;
                 },
                 0, false, 0, 0, 1},
        FileCase{"ArchiveAndSystemFlags", [](Node* n) { n->icbFlags = 0x0420; }, 0x24},
        FileCase{"SymbolicLinkKeepsItsData", [](Node* n) { n->fileType = 12; }, 0x06},
        FileCase{"FifoHasNoData", [](Node* n) { n->fileType = 9; }, 0x06, true}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// A hidden entry is shown, with the hidden attribute; a hidden directory's entries too.
TEST(UdfDirectory, HiddenEntriesAreShownHidden) {
  Node hiddenFile = File("secret.txt", "s");
  hiddenFile.characteristics = 0x01;
  Node hiddenDir = Dir("attic", {File("inside.txt", "i")});
  hiddenDir.characteristics = 0x01;
  udffix::Volume v;
  v.root = Dir("", {hiddenFile, hiddenDir, File("plain.txt", "p")});
  Disc disc;
  ASSERT_EQ(disc.Open(udffix::Build(v).image), 0u);
  const Tree tree = disc.Walk();
  EXPECT_EQ(tree.at("secret.txt").attributes, 0x02);
  EXPECT_EQ(tree.at("secret.txt").data, "s");
  EXPECT_EQ(tree.at("attic").attributes, 0x02);
  EXPECT_EQ(tree.at("attic").type, IsoFs::kNodeDirectory);
  EXPECT_EQ(tree.at("attic/inside.txt").attributes, 0);
  EXPECT_EQ(tree.at("attic/inside.txt").data, "i");
  EXPECT_EQ(tree.at("plain.txt").attributes, 0);
}

// The size is the entry's information length: extents allocated past it are not read, one it
// ends inside is cut there, unrecorded ones read as zeros; extents short of it leave the data
// incomplete, which reading it and the data's place tell.
struct SizeCase {
  const char* name;
  std::function<void(Node*)> shape;  // applied to a file "f" of 3 blocks and 10 bytes
  int64_t declared;
  bool complete;  // the extents cover the declared size
};

class Sizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(Sizes, TheInformationLengthIsTheSize) {
  const SizeCase& c = GetParam();
  Node f = File("f", "");
  for (uint32_t i = 0; i < 3 * kBlock + 10; ++i) f.data.push_back(static_cast<uint8_t>(i * 7 + 3));
  f.pieces = {{kBlock}, {kBlock}, {kBlock}, {10}};
  c.shape(&f);
  f.declared = c.declared;
  udffix::Volume v;
  v.root = Dir("", {f, File("after", "the next file")});
  Disc disc;
  ASSERT_EQ(disc.Open(udffix::Build(v).image), 0u);
  NodeInfo info;
  ASSERT_EQ(disc.OpenPath("f", &info), 0u);
  IsoFs::DataPlace place{};
  ASSERT_EQ(disc.media()->QueryDataPlace(info.id, &place), 0u);
  EXPECT_EQ(place.outsideImage, !c.complete);
  EXPECT_EQ(disc.media()->Close(info.id, kAll), 0u);
  const Tree tree = disc.Walk();
  const Item& got = tree.at("f");
  EXPECT_EQ(got.size, static_cast<uint64_t>(c.declared));
  if (c.complete) {
    EXPECT_EQ(got.error, 0u);
    const std::string content(f.data.begin(), f.data.end());
    EXPECT_TRUE(got.data == content.substr(0, static_cast<size_t>(c.declared))) << "data differs";
  } else {
    EXPECT_EQ(got.error, kErrorHandleEof);
  }
  EXPECT_EQ(tree.at("after").data, "the next file");
}

INSTANTIATE_TEST_SUITE_P(
    Udf, Sizes,
    ::testing::Values(SizeCase{"EndsInsideAnExtent", [](Node*) {}, 2 * kBlock + 5, true},
                      SizeCase{"EndsAtAnExtentsEnd", [](Node*) {}, kBlock, true},
                      SizeCase{"AsTheExtents", [](Node*) {}, 3 * kBlock + 10, true},
                      SizeCase{"Empty", [](Node*) {}, 0, true},
                      SizeCase{"EndsBeforeFurtherAllocationExtents",
                               [](Node* n) {
                                 n->inEntry = 1;
                                 n->perExtent = 1;
                               },
                               kBlock + 1, true},
                      SizeCase{"EndsInAnUnrecordedTail",
                               [](Node* n) {
                                 n->pieces = {{kBlock}, {2 * kBlock, 1}, {10, 1}};
                                 for (uint32_t i = kBlock; i < n->data.size(); ++i) n->data[i] = 0;
                               },
                               2 * kBlock + 100, true},
                      SizeCase{"EmbeddedCut",
                               [](Node* n) {
                                 n->data.resize(1000);
                                 n->pieces.clear();
                                 n->ad = Ad::kEmbedded;
                               },
                               5, true},
                      SizeCase{"OneByteShort", [](Node*) {}, 3 * kBlock + 11, false},
                      SizeCase{"FarShort",
                               [](Node* n) {
                                 n->inEntry = 1;
                                 n->perExtent = 2;
                               },
                               int64_t{1} << 40, false},
                      SizeCase{"EmbeddedShort",
                               [](Node* n) {
                                 n->data.resize(1000);
                                 n->pieces.clear();
                                 n->ad = Ad::kEmbedded;
                               },
                               1001, false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// ---- Directories --------------------------------------------------------------------------------

TEST(UdfDirectory, NamesAndSkippedEntries) {
  auto raw = [](std::vector<uint8_t> id) {
    Node n = File("", "raw");
    n.identifier = std::move(id);
    return n;
  };
  Node parentInTheMiddle = File("", "");
  parentInTheMiddle.characteristics = 0x08;
  parentInTheMiddle.identifier = {8, 'p'};
  Node empty = File("", "");  // identifier length 0
  Node deleted = File("LAST", "gone");
  deleted.characteristics = 0x04;  // deleted: its name is no entry, even next to a live one
  Node deletedHidden = File("hidden", "h");
  deletedHidden.characteristics = 0x01 | 0x04;
  udffix::Volume v;
  v.root = Dir("", {
                       File("first", "1"),
                       parentInTheMiddle,
                       empty,
                       raw({16, 0x00}),                    // compression 16, no whole unit
                       raw({8}),                           // nothing after the compression byte
                       raw({8, 'c', 'u', 't', 0, 'x'}),    // ends at its zero
                       raw({8, 0xE9, 't', 0xE9}),          // Latin-1
                       raw({16, 0xD8, 0x3D, 0xDE, 0x00}),  // a pair of surrogates
                       raw({'R', 'A', 'W'}),               // other compression: bytes as they stand
                       deletedHidden,
                       deleted,
                       File("last", "2"),
                   });
  Disc disc;
  ASSERT_EQ(disc.Open(udffix::Build(v).image), 0u);
  EXPECT_EQ(disc.Names(""), (std::vector<std::string>{"cut", "first", "last", "RAW",
                                                      u8"\u00e9t\u00e9", u8"\U0001F600"}));
  EXPECT_EQ(disc.Walk().at("last").data, "2");
  EXPECT_EQ(disc.media()->mainRoot->directoryState, IsoFs::DirectoryState::kRead);
  EXPECT_EQ(disc.media()->DirectoryFailure(disc.media()->mainRoot), 0u);
}

// A directory whose identifiers cross block boundaries, and one embedded in its entry.
TEST(UdfDirectory, LargeAndEmbeddedDirectories) {
  std::vector<Node> many;
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) {
    // Counting from 1000 keeps four digits throughout, so the order of creation is also the sorted
    // order. Each identifier takes 38 + 1 + 34 = 73 bytes, padded to 76; 120 of them need 9120
    // bytes, more than four blocks, and 2048 is no multiple of 76.
    std::string name = "entry-with-a-long-name-number-" + std::to_string(1000 + i);
    names.push_back(name);
    many.push_back(File(name, std::to_string(i)));
  }
  Node embedded = Dir("small", {File("x", "1"), File("y", "2")});
  embedded.ad = Ad::kEmbedded;
  udffix::Volume v;
  v.root = Dir("", {Dir("big", many), embedded});
  Disc disc;
  ASSERT_EQ(disc.Open(udffix::Build(v).image), 0u);
  EXPECT_EQ(disc.Names("big"), names);
  const Tree tree = disc.Walk();
  EXPECT_EQ(tree.at("big/entry-with-a-long-name-number-1119").data, "119");
  EXPECT_EQ(tree.at("small/y").data, "2");
}

// A bad identifier tag ends the directory with 11; the entries before it stay, and the listing
// still succeeds.
TEST(UdfDirectory, BadIdentifierTagKeepsEarlierEntries) {
  udffix::Volume v;
  v.root = Dir("", {File("a", "1"), File("b", "2"), File("c", "3")});
  Layout layout = udffix::Build(v);
  layout.image[layout.identifierOffset.at("c") + 4] ^= 1;
  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  EXPECT_EQ(disc.Names(""), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(disc.media()->mainRoot->directoryState, IsoFs::DirectoryState::kFailed);
  const Status failure = disc.media()->DirectoryFailure(disc.media()->mainRoot);
  EXPECT_EQ(failure, 11u);
  EXPECT_EQ(failure.words(), "the directory 'udf': the UDF descriptor at image offset " +
                                 std::to_string(layout.identifierOffset.at("c")) +
                                 " has a damaged tag (identifier 257)");
}

// The size of a directory that leaves out the padding of its last identifier still lists it.
TEST(UdfDirectory, UnpaddedLastEntry) {
  udffix::Volume v;
  v.root = Dir("", {File("first", "1"), File("last", "2")});  // 38 + 5 bytes, padded to 44
  Layout layout = udffix::Build(v);
  uint8_t* root = layout.At(layout.entryBlock.at(""));
  // Offset 176 is the first allocation descriptor of a plain entry without extended attributes,
  // and its first four bytes are the extent's length. One byte less leaves out the single padding
  // byte after "last", whose 43 bytes are padded to 44.
  udffix::Put32(root + 176, udffix::Get32(root + 176) - 1);
  udffix::Reseal(root);
  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  EXPECT_EQ(disc.Names(""), (std::vector<std::string>{"first", "last"}));
}

// An entry named beyond the end of a raw image file: the reader leaves such reads as they were,
// and the entry read before must not be taken for it.
TEST(UdfDirectory, EntryBeyondTheEndOfARawImageFile) {
  udffix::Volume v;
  v.anchor = udffix::Anchor::kLast;
  v.root = Dir("", {File("a", "first file"), File("b", "second file")});
  Layout layout = udffix::Build(v);
  const uint64_t fid = layout.identifierOffset.at("b");
  // The identifier holds the address of the file's entry: its block at offset 24, counted from the
  // start of the partition, and its partition reference at 28. Block 5000 lies far behind the end
  // of this small image.
  udffix::Put32(&layout.image[fid + 24], 5000);
  udffix::Reseal(&layout.image[fid]);
  Disc disc;
  // Goes through a real file and not the fake reader, because the behaviour of reads past the end
  // of a file is what matters here.
  ASSERT_EQ(disc.OpenFile(WriteTemp(layout.image, "beyond.img")), 0u);
  const Tree tree = disc.Walk();
  EXPECT_EQ(tree.at("a").data, "first file");
  // The entry is still listed, but with no size and no time. The values of "a" appearing here
  // would mean that a stale buffer had been used.
  EXPECT_EQ(tree.at("b").size, 0u);
  EXPECT_EQ(tree.at("b").modified, 0u);
}

// A partition reference beyond the partition table addresses partition 0.
TEST(UdfDirectory, ReferenceBeyondThePartitionTable) {
  udffix::Volume v;
  v.root = Dir("", {File("a", "in partition zero")});
  Layout layout = udffix::Build(v);
  const uint64_t fid = layout.identifierOffset.at("a");
  // The volume has one partition, so reference 7 is out of range. The block number is left alone
  // and is valid in partition 0.
  udffix::Put16(&layout.image[fid + 28], 7);
  udffix::Reseal(&layout.image[fid]);
  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  EXPECT_EQ(disc.Walk().at("a").data, "in partition zero");
}

// A directory entry's file type decides the node's type.
TEST(UdfDirectory, EntryTypeDecidesTheNodeType) {
  Node looksLikeAFile = Dir("d", {File("inner", "i")});
  udffix::Volume v;
  v.root = Dir("", {looksLikeAFile});
  Layout layout = udffix::Build(v);
  // Byte 18 holds the file characteristics, and 0x02 marks a directory. With the bit cleared the
  // identifier claims a file while the entry still says directory; listing "d/inner" proves that
  // the entry was followed.
  layout.image[layout.identifierOffset.at("d") + 18] &= ~0x02;
  udffix::Reseal(&layout.image[layout.identifierOffset.at("d")]);
  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  EXPECT_EQ(disc.Walk().at("d/inner").data, "i");
}

// ---- Hostile control blocks ---------------------------------------------------------------------

struct LoopCase {
  const char* name;
  std::function<void(Node*)> shape;
  // Runs on the finished image and closes the loop by patching a block number; resealing keeps the
  // descriptor valid, so the walk does not stop for a bad checksum.
  std::function<void(Layout*)> loop;
};

class Loops : public ::testing::TestWithParam<LoopCase> {};

TEST_P(Loops, EndAndLeaveTheRestReadable) {
  const LoopCase& c = GetParam();
  Node f = File("f", std::string(2 * kBlock, 'f'));
  f.pieces = {{kBlock}, {kBlock}};
  c.shape(&f);
  udffix::Volume v;
  v.root = Dir("", {f, File("g", "fine")});
  Layout layout = udffix::Build(v);
  c.loop(&layout);
  Disc disc;
  ASSERT_EQ(disc.Open(layout.image), 0u);
  const Tree tree = disc.Walk();
  EXPECT_EQ(tree.at("g").data, "fine");
  // The exact size is left open, only its limit matters. An allocation extent that continues into
  // itself offers its one-block data descriptor again on each pass, so the size grows until the
  // walk gives up.
  EXPECT_LE(tree.at("f").size, uint64_t{IsoFs::kUdfMaxRequeues + 2} * kBlock);
}

INSTANTIATE_TEST_SUITE_P(
    Udf, Loops,
    ::testing::Values(LoopCase{"IndirectEntryNamingItself",
                               [](Node* n) { n->indirect = udffix::Indirect::kDirect; },
                               [](Layout* l) {
                                 // The identifier names the indirect entry; make it name itself.
                                 const uint64_t fid = l->identifierOffset.at("f");
                                 // The entry address in an identifier counts from the start of the
                                 // partition, so partitionStart is added to reach the block in the
                                 // image.
                                 const uint32_t ie = udffix::Get32(&l->image[fid + 24]);
                                 uint8_t* d = l->At(l->partitionStart + ie);
                                 // An indirect entry has a 16-byte tag and a 20-byte control block
                                 // tag, followed by the address it refers to: the length at 36 and
                                 // the block at 40.
                                 udffix::Put32(d + 40, ie);
                                 udffix::Reseal(d);
                               }},
                      LoopCase{"AllocationExtentContinuingIntoItself",
                               [](Node* n) { n->inEntry = 1; },
                               [](Layout* l) {
                                 // The one extent holds a data descriptor and a continuation; point
                                 // it back.
                                 uint8_t* entry = l->At(l->entryBlock.at("f"));
                                 // The entry's short descriptors start at 176 and take 8 bytes
                                 // each, with the block number in the last four. The second one,
                                 // at 184, is the continuation.
                                 const uint32_t aed = udffix::Get32(entry + 176 + 8 + 4);
                                 uint8_t* d = l->At(l->partitionStart + aed);
                                 // The descriptors of an allocation extent start after its 24-byte
                                 // header, so the block number of the second one is at 24 + 8 + 4
                                 // = 36.
                                 udffix::Put32(d + 24 + 8 + 4, aed);
                                 udffix::Reseal(d);
                               }}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// ---- Real images --------------------------------------------------------------------------------

struct FixtureCase {
  const char* file;                               // under fixtures/blkid, without .img.xz
  const char* label;                              // null: the label blkid reports (NAME.expected)
  // Directories count as well, with empty content, so an empty map means that the image must list
  // nothing at all.
  std::map<std::string, std::string> files = {};  // the whole tree: path and content
};

class Fixtures : public ::testing::TestWithParam<FixtureCase> {};

// Reads NAME=value lines. The split is at the first equals sign, so a value may contain more of
// them; lines without one are skipped, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> ReadExpected(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Undoes blkid's \xNN escapes.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs three more characters after the backslash, so an incomplete one at the end
    // is copied as it stands. For "A\x20B" the result is "A B": the 3 added here and the loop's
    // own step pass over all four characters.
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TEST_P(Fixtures, OpenAndRead) {
  const FixtureCase& c = GetParam();
  const std::string base = testenv::SharedDir() + testenv::Native("/fixtures/blkid/") + c.file;
  std::map<std::string, std::string> expected = ReadExpected(base + ".expected");
  const std::string blockSize =
      expected.count("ID_FS_BLOCK_SIZE") ? expected["ID_FS_BLOCK_SIZE"] : "2048";
  Bytes image;
  ASSERT_TRUE(xzfile::ReadXzFile(base + ".img.xz", &image)) << base;
  Disc disc;
  const Status error = disc.OpenFile(WriteTemp(image, std::string(c.file) + ".img"));
  // Every block size is read: 512, 1024, 2048 and 4096 bytes.
  ASSERT_EQ(error, 0u) << c.file;
  ASSERT_NE(disc.Udf(), nullptr) << c.file;
  EXPECT_EQ(std::to_string(disc.Udf()->blockSize), blockSize) << c.file;
  const std::string label = c.label != nullptr ? c.label : Unescape(expected["ID_FS_LABEL_ENC"]);
  EXPECT_EQ(disc.Label(), Wide(label)) << c.file;
  std::map<std::string, std::string> files;
  for (const auto& entry : disc.Walk()) {
    EXPECT_EQ(entry.second.error, 0u) << c.file << ": " << entry.first;
    files[entry.first] = entry.second.data;
  }
  EXPECT_EQ(files, c.files) << c.file;
}

// mkudffs writes its own name as the file set identifier, which as the last identifier names
// the volume; blkid shows the logical volume identifier instead (other writers too: a file set
// identifier of their own where blkid shows the logical volume's).
INSTANTIATE_TEST_SUITE_P(
    Udf, Fixtures,
    ::testing::Values(FixtureCase{"udf", nullptr},
                      FixtureCase{"udf-bdr-2.60-nero", nullptr, {{"test.txt", ""}}},
                      FixtureCase{"udf-cd-mkudfiso-20100208", nullptr},
                      FixtureCase{"udf-cd-nero-6", nullptr, {{"test.txt", "test\n"}}},
                      FixtureCase{"udf-hdd-mkudffs-1.3-2", "LinuxUDF"},
                      FixtureCase{"udf-hdd-mkudffs-1.3-3", "LinuxUDF"},
                      FixtureCase{"udf-multi-0-320-640-mkudffs", "LinuxUDF"},
                      FixtureCase{"udf-multi-0-417-834-genisoimage", "first session"},
                      FixtureCase{"udf-hdd-macosx-2.60-4096", "Default File Set Identifier"},
                      FixtureCase{"udf-hdd-mkudffs-1.0.0-1", nullptr, {{"lost+found", ""}}},
                      FixtureCase{"udf-hdd-mkudffs-1.0.0-2", "LinuxUDF", {{"lost+found", ""}}},
                      FixtureCase{"udf-hdd-mkudffs-1.3-1", "LinuxUDF"},
                      FixtureCase{"udf-hdd-mkudffs-1.3-4", "LinuxUDF"},
                      FixtureCase{"udf-hdd-mkudffs-1.3-5", "LinuxUDF"},
                      FixtureCase{"udf-hdd-mkudffs-1.3-6", "LinuxUDF"},
                      FixtureCase{"udf-hdd-mkudffs-1.3-7", "LinuxUDF"},
                      FixtureCase{"udf-hdd-mkudffs-1.3-8", nullptr},
                      FixtureCase{"udf-hdd-mkudffs-2.2", "LinuxUDF"},
                      FixtureCase{"udf-hdd-udfclient-0.7.5", "fileset"},
                      FixtureCase{"udf-hdd-udfclient-0.7.7", "fileset"},
                      FixtureCase{"udf-hdd-win7", "UDF Volume Set"}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      std::string name;
      for (const char* p = info.param.file; *p != 0; ++p) {
        name.push_back((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ? *p : '_');
      }
      return name;
    });

// Remakes the fuzz seeds: run with --gtest_also_run_disabled_tests and KORVO_UDF_SEEDS set to
// fuzz/corpus/fuzz_udf.
TEST(UdfSeeds, DISABLED_Write) {
  // This is a tool in the form of a test: the DISABLED_ prefix keeps it out of normal runs, and
  // without the variable it fails before anything is written.
  const char* folder = std::getenv("KORVO_UDF_SEEDS");
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(udffix::WriteFuzzSeeds(folder));
}

}  // namespace
