// The ISO 9660 volume: the descriptor scan with its numbering and sessions, name encodings and
// labels, directory records (version suffixes, continuation extents, malformed records),
// extended attribute records, both date forms, and the real images in tests/fixtures.
#include "media/iso9660_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/status.h"
#include "image/media_heap.h"
#include "media/media.h"
#include "support/ciso_fixture.h"
#include "support/image_reader_fake.h"
#include "support/iso_builder.h"
#include "support/test_env.h"
#include "support/xz_file.h"

namespace {

using testenv::SplitPath;

using isofix::Bytes;
using isofix::Entry;
using isofix::kBlock;
using isofix::Record;
using isofix::VolumeSpec;
using IsoFs::Media;
using IsoFs::MediaNode;
using IsoFs::NodeEntry;
using IsoFs::NodeInfo;
using IsoFs::PathComponent;
using IsoFs::VolumeKind;
using testfake::FakeImageReader;
using testfake::ImageReaderScript;

// Builds ISO volumes in memory block by block, opens them through the media layer on a fake
// reader, and compares the tree, bytes, times and errors that come back. Disc owns the reader's
// script and the opened media; tests may swap the image or mark blocks bad in the script after
// opening, and later reads see the change. Directories are read on demand, so node helpers such as
// Children show only what an earlier listing or ReadFresh has loaded. Many groups are tables of
// cases run by one body; Walk flattens a whole tree into text lines for the larger comparisons.
constexpr uint64_t kAll = ~uint64_t{0};

// ---- Reading the tree through the media -------------------------------------------------------

struct Listed {
  // An owned copy, as is the entry beside it, so the results stay usable after the listing's
  // callback returns and the directory is closed.
  std::string name;
  NodeEntry entry;
};

// Gathers what Media::List hands out, in the order it arrives. It asks for more after each entry,
// so a listing runs to its end, and it notes the end call separately: a listing that merely
// stopped can thus be told from one that finished.
class Collector final : public IsoFs::SeListResult {
 public:
  bool AddEntry(const NodeEntry* entry, const char* name, uint8_t* more) override {
    entries.push_back({name, *entry});
    *more = 1;
    return true;
  }
  void EndOfList() override { ended = true; }

  std::vector<Listed> entries;
  bool ended = false;
};

// Goes from a link embedded in a node back to the node by subtracting the link field's offset. It
// holds only for links that really are the siblingLink of a MediaNode; nothing here can check
// that.
MediaNode* NodeOf(rblink_t* sibling) {
  return reinterpret_cast<MediaNode*>(reinterpret_cast<char*>(sibling) -
                                      offsetof(MediaNode, siblingLink));
}

// Walks the sibling tree: rb_next with null gives the first link, then each link gives its
// successor until null. It does not make the media read the directory, so one that has not been
// read yet shows no children.
std::vector<MediaNode*> Children(MediaNode* dir) {
  std::vector<MediaNode*> out;
  for (rblink_t* l = rb_next(dir->children, nullptr); l != nullptr; l = rb_next(dir->children, l)) {
    out.push_back(NodeOf(l));
  }
  return out;
}

std::vector<std::string> Names(MediaNode* dir) {
  std::vector<std::string> out;
  for (MediaNode* n : Children(dir)) out.push_back(n->name);
  return out;
}

// An opened media over an image in memory. Paths are '/'-separated; "" is the main root.
class Disc {
 public:
  // The media stays null when Open was not called or failed before setting it. The destructor's
  // body runs before the members are destroyed, so the script behind the reader still exists while
  // the media is released.
  ~Disc() {
    if (media != nullptr) media->Release();
  }

  // The reader is made from a pointer to the script member, not from the argument, which is why
  // tests can change the image, bad blocks or sessions after this call. An empty session list
  // stands for a reader that reports no sessions.
  Status Open(const Bytes& image, std::vector<uint64_t> sessions = {}) {
    script.image = image;
    script.sessionStarts = std::move(sessions);
    return Media::OpenMediaOnReader(&media, FakeImageReader::Make(&script), kInvalidFile,
                                    kInvalidFile);
  }

  // Opens the path under a new id; 0 or the media's error.
  Status OpenPath(const std::string& path, NodeInfo* info) {
    const std::vector<std::string> parts = SplitPath(path);
    std::vector<PathComponent> components;
    for (const std::string& p : parts) {
      // The components point into the strings of `parts`, so that vector must stay alive and
      // unchanged until the call below returns.
      components.push_back({nullptr, 0, p.c_str(), static_cast<uint32_t>(p.size())});
    }
    return media->OpenPath(components.data(), components.size(), nextId++, info, nullptr);
  }

  // Opens the directory, lists it to the end and closes it again. The checks are EXPECT because
  // the ASSERT macros work only in functions returning void; after a failed open the later calls
  // still run and report their own failures.
  std::vector<Listed> List(const std::string& path) {
    NodeInfo info;
    Collector collector;
    EXPECT_EQ(OpenPath(path, &info), 0u) << path;
    EXPECT_EQ(media->List(info.id, 1, &collector), 0u);
    EXPECT_TRUE(collector.ended);
    // The mask has all 64 bits set, here and at the other calls of Close.
    EXPECT_EQ(media->Close(info.id, kAll), 0u);
    return collector.entries;
  }

  std::vector<std::string> ListNames(const std::string& path) {
    std::vector<std::string> names;
    for (const Listed& l : List(path)) names.push_back(l.name);
    return names;
  }

  // Reads the whole file with one call, sized from the entry, and requires the full count back.
  // The length passes through 32 bits, so this suits files below 4 GiB. For an empty file &data[0]
  // is the string's terminator, which is a valid address.
  std::string Read(const std::string& path) {
    NodeInfo info;
    EXPECT_EQ(OpenPath(path, &info), 0u) << path;
    std::string data(static_cast<size_t>(info.entry.size), '\0');
    uint32_t got = 0;
    EXPECT_EQ(media->ReadData(info.id, 0, &data[0], static_cast<uint32_t>(data.size()), &got), 0u);
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(media->Close(info.id, kAll), 0u);
    return data;
  }

  // The target of the link at the path.
  std::string Target(const std::string& path) {
    NodeInfo info;
    EXPECT_EQ(OpenPath(path, &info), 0u) << path;
    const char* target = nullptr;
    EXPECT_EQ(media->QueryLinkTarget(info.id, &target), 0u) << path;
    EXPECT_EQ(media->Close(info.id, kAll), 0u);
    return target != nullptr ? target : "";
  }

  // The node at the path, every directory on the way listed first.
  MediaNode* Node(const std::string& path) {
    const std::vector<std::string> parts = SplitPath(path);
    // The path's first part chooses the starting point: the hidden folder for ".$media", else the
    // main root, which is null when the scan found no volume.
    MediaNode* node =
        !parts.empty() && parts[0] == ".$media" ? media->mediaFolder : media->mainRoot;
    std::string walked = node == media->mediaFolder ? ".$media" : "";
    // Starts at 1 when the first part has already been used to pick the hidden folder. A null node
    // ends the walk, so a missing name anywhere on the way makes the whole call return null.
    for (size_t i = node == media->mediaFolder ? 1 : 0; i < parts.size() && node != nullptr; ++i) {
      // Listing the path walked so far makes the media read that directory, without which Children
      // would find nothing. For ".$media/volume01/X" it lists ".$media" first and
      // ".$media/volume01" next, then finds X among the children.
      List(walked);
      MediaNode* next = nullptr;
      for (MediaNode* child : Children(node)) {
        // An exact comparison, unlike the media's name order, which ignores case.
        if (parts[i] == child->name) {
          next = child;
          break;
        }
      }
      node = next;
      walked += (walked.empty() ? "" : "/") + parts[i];
    }
    return node;
  }

  std::u16string Label(uint64_t* creationTime = nullptr) {
    uint64_t created = 0;
    char16_t* label = nullptr;
    EXPECT_EQ(media->QueryVolumeInfo(0, &created, &label), 0u);
    std::u16string out = label != nullptr ? label : u"";
    // The label is handed over to the caller, who must free it with the media's own allocator; it
    // is copied into `out` before that.
    MediaFree(label);
    if (creationTime != nullptr) *creationTime = created;
    return out;
  }

  // State shared with the fake reader: the image bytes, session starts and blocks that fail, and a
  // log of the reads made. It has to outlive the media.
  ImageReaderScript script;
  Media* media = nullptr;
  uint64_t nextId = 1;
};

// A directory read straight through the volume, as the media does it the first time.
Status ReadFresh(MediaNode* dir) {
  // The state is set before the read because this bypasses the media, which would otherwise keep
  // it. The caller gets the volume's own error code, where a listing through the media succeeds
  // and stores the failure away.
  dir->directoryState = IsoFs::DirectoryState::kRead;
  uint8_t runWork = 0;
  Status result = dir->volume->ReadDirectory(dir, &runWork);
  EXPECT_EQ(runWork, 0);
  // A Status tests true when it holds an error.
  if (result) dir->directoryState = IsoFs::DirectoryState::kFailed;
  return result;
}

// An image whose primary volume's root holds exactly these records after "." and "..".
Bytes ImageWithRecords(const std::vector<Record>& records, uint8_t type = 1, uint8_t version = 1) {
  // Lays out a minimal volume: descriptor at block 16, terminator at 17 and the root directory at
  // 20. The one-byte identifiers 0 and 1 are how ISO 9660 writes "." and "..", and flag 2 marks a
  // directory. The type and version pick the descriptor's kind, 1 and 1 for a primary volume, 2
  // and 2 for an enhanced one.
  isofix::Image image;
  std::vector<Record> all = {Record{{0}, 20, kBlock, 2}, Record{{1}, 20, kBlock, 2}};
  all.insert(all.end(), records.begin(), records.end());
  const Bytes dir = isofix::DirectoryData(all);
  image.Put(20, dir);
  isofix::VolumeDescriptor d;
  d.type = type;
  d.version = version;
  d.volumeId = isofix::Text("RECORDS");
  d.root.extent = 20;
  d.root.dataLength = static_cast<uint32_t>(dir.size());
  image.Put(16, isofix::EncodeVolumeDescriptor(d));
  image.Put(17, isofix::OtherDescriptor(255, "CD001", 1));
  // Carries the image on to the end of block 60, so that FileRecord's default extent at block 40
  // lies inside it.
  image.Put(60, Bytes(kBlock, 0));
  return image.bytes;
}

// A plain file record, empty unless a length is given. Its recorded date is the one behind
// kJune15_1230_45, so tests can recognise a time that came from the record rather than from some
// other source.
Record FileRecord(const std::string& id, uint32_t extent = 40, uint32_t length = 0) {
  Record r;
  r.id = isofix::Text(id);
  r.extent = extent;
  r.dataLength = length;
  r.recorded = isofix::MakeDate7(2021, 6, 15, 12, 30, 45);
  return r;
}

// FILETIME values used below.
constexpr uint64_t k1970 = 116444736000000000;
// FILETIME counts steps of 100 ns from 1601. This is 1845 seconds past noon, so it exceeds the
// noon value used further down, 132682320000000000, by 18450000000.
constexpr uint64_t kJune15_1230_45 = 132682338450000000;  // 2021-06-15 12:30:45 UTC

// ---- The descriptor scan ----------------------------------------------------------------------

// Descriptor codes: P primary, J Joliet (%/E), F supplementary with the unknown escape %/F,
// S supplementary without escapes, E enhanced, B boot record, T terminator, A BEA01, N NSR02,
// X TEA01, 0 a zero-filled block, ! an unreadable block.
Bytes DescriptorFor(char code) {
  isofix::VolumeDescriptor d;
  d.volumeId = isofix::Text("SCAN");
  // The descriptors name a root directory at block 99, which the scan tests leave zero-filled: a
  // scan creates volume roots without reading their directories.
  d.root.extent = 99;
  d.root.dataLength = kBlock;
  switch (code) {
    case 'P': return isofix::EncodeVolumeDescriptor(d);
    case 'J':
    case 'F':
    case 'S':
    case 'E':
      d.type = 2;
      // Supplementary and enhanced descriptors share type 2; the version alone tells them apart.
      d.version = code == 'E' ? 2 : 1;
      d.escapes = isofix::Text(code == 'J' ? "%/E" : code == 'F' ? "%/F" : "");
      return isofix::EncodeVolumeDescriptor(d);
    case 'B': return isofix::OtherDescriptor(0, "CD001", 1);
    case 'T': return isofix::OtherDescriptor(255, "CD001", 1);
    case 'A': return isofix::OtherDescriptor(0, "BEA01", 1);
    case 'N': return isofix::OtherDescriptor(0, "NSR02", 1);
    case 'X': return isofix::OtherDescriptor(0, "TEA01", 1);
    // Both '0' and '!' come here. The block contents are the same zeros; for '!' the scan test
    // also marks the block as failing in the reader's script.
    default: return Bytes(kBlock, 0);
  }
}

// One scan and what it must leave behind. The strings in `sessions` hold one character for each
// descriptor block, so "PJT" fills blocks 16, 17 and 18 of its session.
struct ScanCase {
  const char* what;
  std::vector<std::string> sessions;  // descriptor codes from block 16 of each session
  bool reportSessions;                // the reader reports the sessions (else: 0 sessions)
  std::vector<std::string> roots;     // the hidden folder after the scan, image.iso left out
  const char* mainRoot;               // null: none
  bool udf;
};

// Volume numbers count descriptors, not volumes. In "PFPT" the primary takes 01, the unknown
// supplementary uses up 02 and the next primary gets 03. In "BPTAJ" the boot record, the
// terminator and BEA01 return their numbers, so J is 02; in "ANPX" the NSR02 block keeps its
// number and P becomes 02. A terminator does not stop the scan, while a zero block, an unreadable
// block or TEA01 does. In each case with volumes the main root is the last one found, even a
// primary of a later session after an earlier Joliet volume.
const ScanCase kScanCases[] = {
    {"primary then Joliet", {"PJT"}, false, {"volume01", "volume02"}, "volume02", false},
    {"an unknown escape uses up its number",
     {"PFPT"},
     false,
     {"volume01", "volume03"},
     "volume03",
     false},
    {"skipped descriptors give their number back",
     {"BPTAJ"},
     false,
     {"volume01", "volume02"},
     "volume02",
     false},
    {"UDF descriptors keep their number", {"ANPX"}, false, {"volume02"}, "volume02", true},
    {"an unknown descriptor ends the scan", {"P0J"}, false, {"volume01"}, "volume01", false},
    {"TEA01 ends the scan", {"PXJ"}, false, {"volume01"}, "volume01", false},
    {"supplementary and enhanced without escapes",
     {"SE"},
     false,
     {"volume01", "volume02"},
     "volume02",
     false},
    {"no descriptors", {"0"}, false, {}, nullptr, false},
    {"an unreadable block ends the scan quietly", {"P!J"}, false, {"volume01"}, "volume01", false},
    {"two sessions",
     {"PJT", "PT"},
     true,
     {"session01volume01", "session01volume02", "session02volume01"},
     "session02volume01",
     false},
    {"one reported session is named plainly", {"PT"}, true, {"volume01"}, "volume01", false},
    {"an unreadable session ends only that session",
     {"!", "JT"},
     true,
     {"session02volume01"},
     "session02volume01",
     false},
};

// The distance between session starts: session 0 has its first descriptor at block 16, session 1
// at block 116. It leaves zero blocks after each session's descriptors, and these end that
// session's scan.
constexpr uint32_t kSessionBlocks = 100;

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

// Writes each session's descriptors, opens a media that finds no volume, then swaps in the real
// image and calls the scan directly, so its result and its UDF answer can be checked apart from
// opening.
TEST_P(ScanTest, NamesVolumesAndPicksTheMainRoot) {
  const ScanCase& c = GetParam();
  isofix::Image image;
  std::vector<uint64_t> starts;
  std::map<uint64_t, uint32_t> bad;
  for (size_t s = 0; s < c.sessions.size(); ++s) {
    const uint32_t start = static_cast<uint32_t>(s) * kSessionBlocks;
    // The reader reports session starts in bytes, while the image is laid out in blocks.
    starts.push_back(uint64_t{start} * kBlock);
    for (size_t k = 0; k < c.sessions[s].size(); ++k) {
      const uint32_t block = start + 16 + static_cast<uint32_t>(k);
      image.Put(block, DescriptorFor(c.sessions[s][k]));
      // The error the reader returns for this block. The expected scan result is still 0, since an
      // unreadable descriptor only ends its session.
      if (c.sessions[s][k] == '!') bad[block] = 23;
    }
  }
  // A final zero block behind the last session, so that the reads after its last descriptor still
  // fall inside the image.
  image.Put(static_cast<uint32_t>(c.sessions.size()) * kSessionBlocks, Bytes(kBlock, 0));

  // Opened on an image without descriptors; the scan then runs on the test's image.
  Disc disc;
  ASSERT_EQ(disc.Open(Bytes(40 * kBlock, 0)), 0u);
  // Volumes left over from opening would mix with those of the scan under test.
  ASSERT_EQ(disc.media->mainRoot, nullptr);
  disc.script.image = image.bytes;
  disc.script.badBlocks = bad;
  if (c.reportSessions) disc.script.sessionStarts = starts;
  uint8_t scratch[2048];
  // Starts as the opposite of the wanted answer, so a scan that never writes it is caught.
  bool udf = !c.udf;
  EXPECT_EQ(IsoFs::ScanVolumeDescriptors(disc.media, scratch, &udf), 0u);
  EXPECT_EQ(udf, c.udf);

  std::vector<std::string> roots;
  for (MediaNode* n : Children(disc.media->mediaFolder)) {
    // Leaves out image.iso, which shares the hidden folder with the volume roots but is not one.
    if (n->isVolumeRoot) roots.push_back(n->name);
  }
  EXPECT_EQ(roots, c.roots);
  if (c.mainRoot == nullptr) {
    EXPECT_EQ(disc.media->mainRoot, nullptr);
  } else {
    ASSERT_NE(disc.media->mainRoot, nullptr);
    EXPECT_STREQ(disc.media->mainRoot->name, c.mainRoot);
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ScanTest, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names: "TEA01 ends the scan" becomes "TEA01_ends_the_scan". The cast
                           // keeps isalnum defined for negative char values.
                           std::string name;
                           for (char ch : std::string(info.param.what)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(Scan, ReadsDescriptorsSixteenToSixtyFiveOnly) {
  isofix::Image image;
  // Blocks 16 to 69 hold 54 valid descriptors, more than the 50 that the scan may look at, and no
  // terminator or zero block stops it earlier.
  for (uint32_t k = 16; k < 70; ++k) image.Put(k, DescriptorFor('P'));
  Disc disc;
  ASSERT_EQ(disc.Open(image.bytes), 0u);
  std::vector<std::string> roots = disc.ListNames(".$media");
  ASSERT_EQ(roots.size(), 51u);  // image.iso and volume01..volume50
  EXPECT_EQ(roots.back(), "volume50");
  EXPECT_STREQ(disc.media->mainRoot->name, "volume50");
  // The script logs the reads of opening and of listing the hidden folder; none may start at block
  // 66 or later, even though the image goes on.
  for (const testfake::ImageRead& r : disc.script.reads) EXPECT_LT(r.offset, 66u * kBlock);
}

TEST(Scan, RootKeysAreDescriptorOffsets) {
  Disc disc;
  ASSERT_EQ(disc.Open(isofix::SampleImage()), 0u);
  std::vector<Listed> roots = disc.List(".$media");
  // image.iso comes first, so the two volumes are at positions 1 and 2.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[1].name, "volume01");
  // A root's key is the byte offset of its descriptor, 16 * 2048 = 32768 here and 34816 for the
  // Joliet volume after it. The empty path opens the main root, so it shows the Joliet key.
  EXPECT_EQ(roots[1].entry.key, 16u * kBlock);
  EXPECT_EQ(roots[2].entry.key, 17u * kBlock);
  NodeInfo info;
  ASSERT_EQ(disc.OpenPath("", &info), 0u);
  EXPECT_EQ(info.entry.key, 17u * kBlock);
}

// A raw image file that ends right after its primary descriptor: the scan ends where the file
// ends, and the blocks after the end do not count as copies of the descriptor.
TEST(Scan, ShortRawImageFileHasOneVolume) {
  Bytes image = ImageWithRecords({FileRecord("A;1")});
  // Drops everything from block 17 on, the terminator and the root directory included. The test
  // never lists the volume, so the missing directory does not matter.
  image.resize(17 * kBlock);
  const std::string path = testenv::NewTempDir("iso9660") + testenv::Native("/short.iso");
  {
    // Leaving the inner scope closes the stream, so the whole file is on disk before it is opened
    // as a media.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  const std::u16string widePath(path.begin(), path.end());  // temporary folders are ASCII here
  Media* media = nullptr;
  // Opens by path, so the product's own file reader takes part here and not the fake one.
  ASSERT_EQ(Media::OpenMedia(&media, widePath.c_str(), kInvalidFile, kInvalidFile), 0u);
  std::vector<std::string> roots;
  for (MediaNode* n : Children(media->mediaFolder)) {
    if (n->isVolumeRoot) roots.push_back(n->name);
  }
  EXPECT_EQ(roots, std::vector<std::string>{"volume01"});
  media->Release();
}

// A plain image cut short at several points: it still opens, data before the cut reads whole, and
// every extraction or verification read of data the file no longer holds fails with 38, never
// as zeros.
TEST(Scan, TruncatedRawImageFailsReadsOfTheMissingData) {
  // Each file's content uses one letter of its own, so a search in the image finds where its data
  // starts. The sizes need two, three and one blocks.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"A", std::string(3000, 'a')}, {"B", std::string(5000, 'b')}, {"C", "ccc"}};
  std::vector<Entry> entries;
  for (const auto& f : files) entries.push_back(isofix::File(f.first, f.second));
  const Bytes image = isofix::BuildImage({isofix::PrimaryVolume(isofix::Dir("", entries))});
  std::vector<uint64_t> starts;
  for (const auto& f : files) {
    const auto at = std::search(image.begin(), image.end(), f.second.begin(), f.second.end());
    ASSERT_NE(at, image.end());
    starts.push_back(static_cast<uint64_t>(at - image.begin()));
  }
  // The cuts below count on the data lying in the order A, B, C: a cut inside one file then
  // removes all of the later ones and none of the earlier.
  ASSERT_LT(starts[0], starts[1]);
  ASSERT_LT(starts[1], starts[2]);
  const uint64_t cuts[] = {
      starts[0] + 1000,  // inside the first file
      starts[1],         // at a block boundary: the second file is gone
      starts[1] + 2048,  // one block into the second file
      starts[2] + 2,     // one byte short of the last file
      image.size() - 1,  // only the last file's padding is missing: everything reads
      image.size(),      // the whole image
  };
  const std::string dir = testenv::NewTempDir("iso9660-cut");
  for (const uint64_t cut : cuts) {
    SCOPED_TRACE(cut);
    const std::string path = dir + testenv::Native("/cut.iso");
    {
      // The same path is used for every cut, so the earlier contents must be thrown away first.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(cut));
    }
    const std::u16string widePath(path.begin(), path.end());  // temporary folders are ASCII here
    Media* media = nullptr;
    ASSERT_EQ(Media::OpenMedia(&media, widePath.c_str(), kInvalidFile, kInvalidFile), 0u);
    // Releases the media at the end of each round, also when an ASSERT returns early, so the file
    // is no longer held when the next round rewrites it.
    const std::unique_ptr<Media, void (*)(Media*)> owner(media, [](Media* m) { m->Release(); });
    uint64_t id = 1;
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].first);
      const std::string& contents = files[i].second;
      // Only the file's own bytes count, not its padding. With the cut at starts[2] + 2, A and B
      // are whole, and C, three bytes long, lacks its last one.
      const bool whole = starts[i] + contents.size() <= cut;
      PathComponent component = {nullptr, 0, files[i].first.c_str(),
                                 static_cast<uint32_t>(files[i].first.size())};
      NodeInfo info;
      // Opening a file whose data is gone must succeed; the error belongs to the read.
      ASSERT_EQ(media->OpenPath(&component, 1, id++, &info, nullptr), 0u);
      std::string data(contents.size(), '\0');
      uint32_t got = 0;
      // Built once for both results: the message gives the bytes held and then the bytes declared,
      // and its text is empty when the read succeeds.
      const std::string truncated = "the image is truncated: " + std::to_string(cut) + " of " +
                                    std::to_string(image.size()) + " bytes";
      const Status read =
          media->ReadData(info.id, 0, &data[0], static_cast<uint32_t>(data.size()), &got);
      EXPECT_EQ(read, whole ? 0u : uint32_t{kErrorHandleEof});
      EXPECT_EQ(read.words(), whole ? std::string() : truncated);
      if (whole) {
        EXPECT_EQ(data, contents);
      }
      EXPECT_EQ(media->Close(info.id, kAll), 0u);
      // The verification pass reads without destination.
      const Status unbuffered =
          media->reader->Read(starts[i], nullptr, static_cast<uint32_t>(contents.size()));
      EXPECT_EQ(unbuffered, whole ? 0u : uint32_t{kErrorHandleEof});
    }
    // The volume declares the whole image: anything shorter, padding too, is not sound.
    uint64_t held = 0, declared = 0;
    // Held is the length of the file on disk, declared is what the volume says it should be.
    // Verify compares them, which is why the cut that loses one padding byte fails there although
    // all three files read whole.
    ASSERT_EQ(media->QueryImageExtent(&held, &declared), 0u);
    EXPECT_EQ(held, cut);
    EXPECT_EQ(declared, image.size());
    const Status verified = media->Verify(nullptr);
    EXPECT_EQ(verified, cut < image.size() ? uint32_t{kErrorHandleEof} : 0u);
    EXPECT_EQ(verified.words(), cut < image.size()
                                    ? "the image is truncated: " + std::to_string(cut) + " of " +
                                          std::to_string(image.size()) + " bytes"
                                    : std::string());
  }
}

// Every allocation of the scan failing in turn: the error only counts while no volume root
// exists, and nothing half-made stays behind (the sanitizers check the memory).
TEST(Scan, OutOfMemoryEndsTheScan) {
  const Bytes image = isofix::BuildImage(
      {isofix::PrimaryVolume(isofix::Dir("", {})), isofix::JolietVolume(isofix::Dir("", {}))});
  bool sawFailure = false, sawPartial = false;
  // Each round lets one more allocation succeed before the failure. Early rounds fail before any
  // volume exists, middle ones keep the first volume alone, and the round that reaches both ends
  // the loop; 50 is only an upper bound.
  for (int64_t countdown = 0; countdown < 50; ++countdown) {
    Disc disc;
    // Opened before the failure is armed, so the countdown counts the allocations of the scan
    // alone.
    ASSERT_EQ(disc.Open(Bytes(40 * kBlock, 0)), 0u);
    disc.script.image = image;
    uint8_t scratch[2048];
    bool udf = false;
    SetMediaAllocFailure(countdown);
    const Status result = IsoFs::ScanVolumeDescriptors(disc.media, scratch, &udf);
    // Switched off again at once, so that the checks and the release of the media run with working
    // allocations.
    SetMediaAllocFailure(-1);
    size_t roots = 0;
    for (MediaNode* n : Children(disc.media->mediaFolder)) roots += n->isVolumeRoot;
    // With no volume made, the error is returned and nothing may remain in the hidden folder.
    if (result) {
      EXPECT_EQ(result, 14u);
      EXPECT_EQ(disc.media->mainRoot, nullptr);
      EXPECT_EQ(roots, 0u);
      sawFailure = true;
    } else if (roots == 1) {
      // One volume was finished before memory ran out: the scan reports success and that volume is
      // the main root.
      EXPECT_STREQ(disc.media->mainRoot->name, "volume01");
      sawPartial = true;
    } else {
      EXPECT_EQ(roots, 2u);
      break;
    }
  }
  // Without these two the loop could pass by succeeding at the first round, having tested no
  // failure at all.
  EXPECT_TRUE(sawFailure);
  EXPECT_TRUE(sawPartial);
}

// ---- Names, labels and encodings ----------------------------------------------------------------

TEST(Volume, PrimaryAndJolietShowTheirOwnNames) {
  Disc disc;
  ASSERT_EQ(disc.Open(isofix::SampleImage()), 0u);
  // The default tree is the Joliet one, with its mixed case and spaces. "big.bin" sorts before
  // "Docs" because names are ordered without regard to case.
  EXPECT_EQ(disc.ListNames(""), (std::vector<std::string>{"big.bin", "Docs", "Read me.txt"}));
  EXPECT_EQ(disc.ListNames(".$media/volume01"),
            (std::vector<std::string>{"BIG.BIN", "DOCS", "README.TXT"}));
  EXPECT_EQ(disc.ListNames("Docs"), (std::vector<std::string>{"empty", "Manual.txt"}));
  EXPECT_EQ(disc.Read("Docs/Manual.txt"), "manual\n");
  // The primary volume's names lead to the same contents through a path in the hidden folder.
  EXPECT_EQ(disc.Read(".$media/volume01/README.TXT"), "hello\n");
  uint64_t created = 0;
  EXPECT_EQ(disc.Label(&created), u"KORVO_TEST");
  EXPECT_EQ(created, 132682320000000000u);  // 2021-06-15 12:00:00
  NodeInfo info;
  ASSERT_EQ(disc.OpenPath("", &info), 0u);
  // A root takes both of its times from the volume descriptor. A plain file record holds a single
  // date, which becomes the modification time and leaves the creation time at 0.
  EXPECT_EQ(info.entry.creationTime, 132682320000000000u);
  EXPECT_EQ(info.entry.modificationTime, 132683040000000000u);  // 2021-06-16 08:00:00
  ASSERT_EQ(disc.OpenPath("Read me.txt", &info), 0u);
  EXPECT_EQ(info.entry.modificationTime, kJune15_1230_45);
  EXPECT_EQ(info.entry.creationTime, 0u);
}

struct EncodingCase {
  const char* what;
  // Together with the escapes these decide how label and names are decoded; the version also
  // decides whether version suffixes are kept.
  uint8_t type, version;
  const char* escapes;
  Bytes label;   // bytes 40-71 (the rest: spaces)
  Bytes fileId;  // one file's identifier
  std::u16string wantLabel;
  std::string wantName;
  int32_t wantEncoding;
};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A Joliet volume identifier: UCS-2, padded with U+0020.
Bytes Ucs2Label(const std::string& utf8) {
  // The identifier field holds 32 bytes, 16 units: "L" takes two bytes and gets 15 padding units.
  // An identifier that already fills the field is returned as it is.
  Bytes id = isofix::Ucs2Be(utf8);
  while (id.size() < 32) id = Cat(id, {0x00, 0x20});
  return id;
}

// Without escapes a supplementary volume is read like a primary one, while an enhanced one is read
// as UTF-8 and keeps ";1". The escapes %/@, %/C and %/E all mean UCS-2. In the odd-length case the
// identifier is "ab" plus one stray byte, and the half unit is dropped. The UTF-8 label ends at
// its first NUL, so neither the zeros nor the spaces after them show.
const EncodingCase kEncodingCases[] = {
    {"primary", 1, 1, "", isofix::Text("MY_DISC"), isofix::Text("ABC.TXT;1"), u"MY_DISC", "ABC.TXT",
     IsoFs::kIsoNamesAnsi},
    {"Joliet", 2, 1, "%/E", Ucs2Label(u8"Grüße"), isofix::Ucs2Be(u8"Grüße ✓.txt;1"), u"Grüße",
     u8"Grüße ✓.txt", IsoFs::kIsoNamesUcs2},
    {"Joliet label of 16 units", 2, 1, "%/@", isofix::Ucs2Be("ABCDEFGHIJKLMNOP"),
     isofix::Ucs2Be("x"), u"ABCDEFGHIJKLMNOP", "x", IsoFs::kIsoNamesUcs2},
    {"Joliet odd identifier length", 2, 1, "%/C", Ucs2Label("L"), Cat(isofix::Ucs2Be("ab"), {0x41}),
     u"L", "ab", IsoFs::kIsoNamesUcs2},
    {"UTF-8 escape", 2, 1, "%/G", Cat(isofix::Text(u8"Ünï"), Bytes(4, 0)),
     isofix::Text(u8"Ä.txt;1"), u"Ünï", u8"Ä.txt", IsoFs::kIsoNamesUtf8},
    {"supplementary without escapes", 2, 1, "", isofix::Text("PLAIN"), isofix::Text("P;1"),
     u"PLAIN", "P", IsoFs::kIsoNamesAnsi},
    {"enhanced without escapes keeps versions", 2, 2, "", isofix::Text(u8"Ä"),
     isofix::Text(u8"Ä.txt;1"), u"Ä", u8"Ä.txt;1", IsoFs::kIsoNamesUtf8},
    {"enhanced Joliet", 2, 2, "%/E", Ucs2Label("E"), isofix::Ucs2Be("e;1"), u"E", "e;1",
     IsoFs::kIsoNamesUcs2},
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, DecodesLabelAndNames) {
  const EncodingCase& c = GetParam();
  Record file = FileRecord("");
  // The identifier is put in as raw bytes, because FileRecord would take it through a text
  // conversion and these cases need exact encodings, an odd length among them.
  file.id = c.fileId;
  isofix::Image image;
  image.Put(20,
            isofix::DirectoryData({Record{{0}, 20, kBlock, 2}, Record{{1}, 20, kBlock, 2}, file}));
  isofix::VolumeDescriptor d;
  d.type = c.type;
  d.version = c.version;
  d.volumeId = c.label;
  d.escapes = isofix::Text(c.escapes);
  d.root.extent = 20;
  d.root.dataLength = kBlock;
  image.Put(16, isofix::EncodeVolumeDescriptor(d));
  Disc disc;
  ASSERT_EQ(disc.Open(image.bytes), 0u);
  ASSERT_NE(disc.media->mainRoot, nullptr);
  const auto* volume = static_cast<IsoFs::TslVolume*>(disc.media->mainRoot->volume);
  EXPECT_EQ(volume->nameEncoding, c.wantEncoding);
  // The kind follows from type and version alone: 1 for primary, 2 for supplementary and 3 for
  // enhanced. The escapes have no part in it.
  EXPECT_EQ(volume->descriptorKind, c.type == 1 ? 1 : c.version == 2 ? 3 : 2);
  EXPECT_EQ(disc.Label(), c.wantLabel);
  EXPECT_EQ(disc.ListNames(""), std::vector<std::string>{c.wantName});
}

INSTANTIATE_TEST_SUITE_P(Volume, EncodingTest, ::testing::ValuesIn(kEncodingCases));

// ---- Directory records ------------------------------------------------------------------------

struct SuffixCase {
  // The identifier exactly as recorded; the two names below say what a listing shows for it.
  const char* id;
  bool directory;
  const char* primary;   // listed name on a primary (and Joliet) volume
  const char* enhanced;  // on an enhanced volume
};

// On a primary volume a suffix is cut off when the last semicolon is followed by nothing but
// digits that form 1 to 32767 without a leading zero. So ";01", ";32768", ";1A" and a bare ";"
// stay, and "SEMI;COLON;2" loses only its last part. A dot left at the end goes too: "README.;1"
// becomes "README". Directories keep their identifiers, and so does everything on an enhanced
// volume.
const SuffixCase kSuffixCases[] = {
    {"DATA.TXT;1", false, "DATA.TXT", "DATA.TXT;1"},
    {"README.;1", false, "README", "README.;1"},
    {"NAME;01", false, "NAME;01", "NAME;01"},
    {"NAME;32768", false, "NAME;32768", "NAME;32768"},
    {"LAST;32767", false, "LAST", "LAST;32767"},
    {"NOVER;", false, "NOVER;", "NOVER;"},
    {"MIXED;1A", false, "MIXED;1A", "MIXED;1A"},
    {"SEMI;COLON;2", false, "SEMI;COLON", "SEMI;COLON;2"},
    {"DIR;1", true, "DIR;1", "DIR;1"},
};

TEST(Records, VersionSuffixes) {
  // Runs the same records twice, first as type 1 version 1 and then as type 2 version 2, so that
  // the volume's kind is the only difference.
  for (int enhanced = 0; enhanced < 2; ++enhanced) {
    std::vector<Record> records;
    for (const SuffixCase& c : kSuffixCases) {
      Record r = FileRecord(c.id);
      if (c.directory) r.flags = 2;
      records.push_back(r);
    }
    Disc disc;
    ASSERT_EQ(disc.Open(ImageWithRecords(records, enhanced ? 2 : 1, enhanced ? 2 : 1)), 0u);
    std::vector<std::string> names = disc.ListNames("");
    for (const SuffixCase& c : kSuffixCases) {
      const std::string want = enhanced ? c.enhanced : c.primary;
      // Names are searched for, not compared in sequence, since the listing is sorted and the
      // table is not.
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end())
          << c.id << (enhanced ? " on an enhanced volume" : "");
    }
  }
}

TEST(Records, SecondVersionKeepsItsFullName) {
  Disc disc;
  // The lengths 1 to 4 act as labels, showing which record ended up under which name. "A;1" is
  // shortened to "A"; "A;2" would become "A" as well, finds it taken and keeps its version.
  ASSERT_EQ(disc.Open(ImageWithRecords({FileRecord("A;1", 40, 1), FileRecord("A;2", 41, 2),
                                        FileRecord("a;1", 42, 3), FileRecord("b;1", 43, 4)})),
            0u);
  std::vector<Listed> listed = disc.List("");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].name, "A");
  EXPECT_EQ(listed[0].entry.size, 1u);
  // Names compare without regard to case: "a;1" meets "A" and keeps its version.
  EXPECT_EQ(listed[1].name, "a;1");
  EXPECT_EQ(listed[2].name, "A;2");
  EXPECT_EQ(listed[2].entry.size, 2u);
  EXPECT_EQ(listed[3].name, "b");
}

TEST(Records, RepeatedIdentifiersAreExtentsOfOneFile) {
  Entry big = isofix::File("BIG;1", std::string(2 * kBlock, 'x') + "tail");
  // 4100 bytes of content split over three records of 2048, 2048 and 4 bytes. The files A and Z
  // around it show that joining neither starts too early nor runs on into the next name.
  big.extentSizes = {kBlock, kBlock, 4};
  Disc disc;
  ASSERT_EQ(disc.Open(isofix::BuildImage({isofix::PrimaryVolume(
                isofix::Dir("", {isofix::File("A;1", "a"), big, isofix::File("Z;1", "z")}))})),
            0u);
  EXPECT_EQ(disc.ListNames(""), (std::vector<std::string>{"A", "BIG", "Z"}));
  MediaNode* node = disc.Node("BIG");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->size, 2u * kBlock + 4);
  int extents = 0;
  // The first extent is part of the node itself and the others hang off it as a list, so the count
  // starts at the node's own member.
  for (const IsoFs::Extent* e = &node->firstExtent; e != nullptr; e = e->next) ++extents;
  EXPECT_EQ(extents, 3);
  EXPECT_EQ(disc.Read("BIG"), std::string(2 * kBlock, 'x') + "tail");
}

// Writes `data` into the image from block `block` on, growing it as needed.
void PutData(Bytes* image, uint32_t block, const std::string& data) {
  const size_t at = size_t{block} * kBlock;
  // Grows in whole blocks and never shrinks: 6 bytes at block 70 would extend a shorter image to
  // the end of block 70. Data that fits leaves the size alone.
  if (image->size() < at + data.size())
    image->resize((at + data.size() + kBlock - 1) / kBlock * kBlock);
  std::memcpy(image->data() + at, data.data(), data.size());
}

// Replaces all the flag bits and does not add to them, so callers pass the full combination they
// want. The record is taken by value, so the original stays as it was.
Record Flagged(Record r, uint8_t flags) {
  r.flags = flags;
  return r;
}

// Records join into one file only where the multi-extent flag says the next one continues it; a
// repeated identifier without the flag is a file of its own, and a flag followed by another name
// ends the file at the extents it has.
TEST(Records, ExtentsJoinOnlyWhereTheFlagSaysSo) {
  // F is recorded at blocks 40, 42 and 41 on purpose: the parts must be joined in the order of the
  // records, not of the blocks. The first two carry flag 0x80 for "more follows" and the third
  // ends the file. H carries the flag too but is followed by J.
  Bytes image = ImageWithRecords({
      Flagged(FileRecord("F;1", 40, kBlock), 0x80),
      Flagged(FileRecord("F;1", 42, kBlock), 0x80),
      FileRecord("F;1", 41, 10),
      FileRecord("G;1", 50, 5),
      FileRecord("G;1", 51, 6),
      Flagged(FileRecord("H;1", 52, kBlock), 0x80),
      FileRecord("J;1", 53, 3),
  });
  PutData(&image, 40, std::string(kBlock, 'a'));
  PutData(&image, 41, "0123456789");
  PutData(&image, 42, std::string(kBlock, 'b'));
  // Longer than the five bytes that the record of G declares, so reading past the recorded length
  // would show in the result.
  PutData(&image, 50, "five.six..h");
  PutData(&image, 51, "sixsix");
  PutData(&image, 52, std::string(kBlock, 'h'));
  PutData(&image, 53, "jjj");
  Disc disc;
  ASSERT_EQ(disc.Open(image), 0u);
  EXPECT_EQ(disc.ListNames(""), (std::vector<std::string>{"F", "G", "G;1", "H", "J"}));
  EXPECT_EQ(disc.Read("F"), std::string(kBlock, 'a') + std::string(kBlock, 'b') + "0123456789");
  EXPECT_EQ(disc.Read("G"), "five.");
  // The second G is a separate file that finds the short name taken, so it keeps its version.
  EXPECT_EQ(disc.Read("G;1"), "sixsix");
  EXPECT_EQ(disc.Read("H"), std::string(kBlock, 'h'));
  EXPECT_EQ(disc.Read("J"), "jjj");
}

// An associated file is no part of the file of its name, nor of the tree: a resource fork before
// its data file leaves the data file as it is, in one extent or several.
TEST(Records, AssociatedFilesAreLeftOut) {
  // Flag 0x04 marks an associated file. BIG has both forms in several extents: 42 and 43 belong to
  // the associated file, 44 and 45 to the data file, and the two chains must not be mixed. ALONE
  // has no data file beside it and must not appear at all.
  Bytes image = ImageWithRecords({
      Flagged(FileRecord("RES.TXT;1", 40, 190), 0x04),
      FileRecord("RES.TXT;1", 41, 18),
      Flagged(FileRecord("BIG;1", 42, kBlock), 0x04 | 0x80),
      Flagged(FileRecord("BIG;1", 43, 7), 0x04),
      Flagged(FileRecord("BIG;1", 44, kBlock), 0x80),
      FileRecord("BIG;1", 45, 2),
      Flagged(FileRecord("ALONE;1", 46, 9), 0x04),
  });
  PutData(&image, 40, std::string(190, 'r'));
  PutData(&image, 41, "the data file text");
  // Runs on past block 42 and so fills the second associated extent at block 43 as well; the data
  // written at 44 reaches into 45 in the same way.
  PutData(&image, 42, std::string(kBlock + 7, 'r'));
  PutData(&image, 44, std::string(kBlock, 'd') + "ta");
  Disc disc;
  ASSERT_EQ(disc.Open(image), 0u);
  EXPECT_EQ(disc.ListNames(""), (std::vector<std::string>{"BIG", "RES.TXT"}));
  EXPECT_EQ(disc.Read("RES.TXT"), "the data file text");
  EXPECT_EQ(disc.Read("BIG"), std::string(kBlock, 'd') + "ta");
}

// An interleaved extent is read unit by unit, passing over the gap after each; in a file of
// several extents too. Units without a size describe no data, and reading them fails.
TEST(Records, InterleavedFilesAreReadByTheirUnitsAndGaps) {
  // The length is 4196 bytes: one full unit at block 40, a gap over 41 and 42, a full unit at 43,
  // a gap over 44 and 45, and the last 100 bytes at 46.
  Record oneByTwo = FileRecord("I;1", 40, 2 * kBlock + 100);  // blocks 40, 43, 46
  oneByTwo.unitSize = 1;
  oneByTwo.gapSize = 2;
  Record twoByOne = FileRecord("T;1", 50, 3 * kBlock);  // blocks 50, 51, 53
  twoByOne.unitSize = 2;
  twoByOne.gapSize = 1;
  Record noGap = FileRecord("N;1", 56, kBlock + 1);  // units of one block, back to back
  noGap.unitSize = 1;
  Record first = Flagged(FileRecord("M;1", 60, 2 * kBlock), 0x80);  // blocks 60, 62
  first.unitSize = 1;
  first.gapSize = 1;
  Record second = FileRecord("M;1", 64, 5);
  // A gap but no unit size: the position of the data cannot be worked out, though the record still
  // gives a length.
  Record noUnits = FileRecord("Z;1", 70, 10);
  noUnits.gapSize = 3;
  Bytes image = ImageWithRecords({oneByTwo, twoByOne, noGap, first, second, noUnits});
  // Fills the range with 'x' before the real data goes in, so that reading a gap block by mistake
  // shows up in the contents. Done later, it would wipe the data.
  for (uint32_t b = 40; b < 72; ++b) PutData(&image, b, std::string(kBlock, 'x'));
  PutData(&image, 40, std::string(kBlock, '1'));
  PutData(&image, 43, std::string(kBlock, '2'));
  PutData(&image, 46, std::string(100, '3'));
  PutData(&image, 50, std::string(2 * kBlock, 'a'));
  PutData(&image, 53, std::string(kBlock, 'b'));
  PutData(&image, 56, std::string(kBlock, 'n') + "N");
  PutData(&image, 60, std::string(kBlock, 'p'));
  PutData(&image, 62, std::string(kBlock, 'q'));
  PutData(&image, 64, "tail.");
  Disc disc;
  ASSERT_EQ(disc.Open(image), 0u);
  EXPECT_EQ(disc.Read("I"),
            std::string(kBlock, '1') + std::string(kBlock, '2') + std::string(100, '3'));
  EXPECT_EQ(disc.Read("T"), std::string(2 * kBlock, 'a') + std::string(kBlock, 'b'));
  EXPECT_EQ(disc.Read("N"), std::string(kBlock, 'n') + "N");
  EXPECT_EQ(disc.Read("M"), std::string(kBlock, 'p') + std::string(kBlock, 'q') + "tail.");
  MediaNode* i = disc.Node("I");
  ASSERT_NE(i, nullptr);
  // The date comes from the record as usual; interleaving touches only where the data lies.
  EXPECT_EQ(i->modificationTime, kJune15_1230_45);

  NodeInfo info;
  // The file opens and reports its recorded size. Only the read fails, and the place of its data
  // is given as outside the image.
  ASSERT_EQ(disc.OpenPath("Z", &info), 0u);
  EXPECT_EQ(info.entry.size, 10u);
  char buffer[10];
  uint32_t got = 0;
  EXPECT_EQ(disc.media->ReadData(info.id, 0, buffer, sizeof buffer, &got), kErrorHandleEof);
  IsoFs::DataPlace place{};
  EXPECT_EQ(disc.media->QueryDataPlace(info.id, &place), 0u);
  EXPECT_TRUE(place.outsideImage);
  EXPECT_EQ(disc.media->Close(info.id, kAll), 0u);
}

TEST(Records, ExtentsFromTheRecord) {
  // The largest length that the 32-bit field can hold. Rounded up to whole blocks it gives
  // 2097152, so the rounding must not be done in 32 bits, where adding 2047 would wrap. The data
  // is never read, so it need not exist.
  Record huge = FileRecord("HUGE;1", 100, 0xFFFFFFFFu);
  Record dir = FileRecord("SUB", 20, kBlock);
  dir.flags = 2;
  Disc disc;
  ASSERT_EQ(disc.Open(ImageWithRecords({huge, dir})), 0u);
  MediaNode* node = disc.Node("HUGE");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->size, 0xFFFFFFFFu);
  EXPECT_EQ(node->firstExtent.block, 100u);
  EXPECT_EQ(node->firstExtent.blockCount, 2097152u);
  EXPECT_EQ(node->type, IsoFs::kNodeFile);
  EXPECT_EQ(node->modificationTime, kJune15_1230_45);
  MediaNode* sub = disc.Node("SUB");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->type, IsoFs::kNodeDirectory);
  EXPECT_EQ(sub->firstExtent.blockCount, 1u);
  // The key names the record: its image byte offset plus one (after "." and "..", 34 bytes each).
  EXPECT_EQ(node->key, 20u * kBlock + 68 + 1);
}

// A directory given as raw bytes, the code that reading it must return, and the names found up to
// the point where reading stops.
struct MalformedCase {
  const char* what;
  std::vector<Bytes> pieces;  // directory data after "." and "..", as raw pieces
  uint32_t cut;               // directory data length; 0: whole blocks
  uint32_t result;
  std::vector<std::string> names;
  uint32_t lastKey = 0;  // the last child's key less the directory's image offset; 0: unchecked
};

Bytes Rec(const std::string& id) {
  return isofix::EncodeRecord(FileRecord(id));
}

// A record has 33 bytes before its identifier and is padded to an even length: 33 + 3 = 36 needs
// no padding.
constexpr uint32_t kRecBytes = 36;  // a record with a 3-byte identifier

// Encodes a normal record whose first byte, the length, is replaced, so the length contradicts the
// bytes that follow. The names after it would be readable, yet the reader has no way to find them.
Bytes LyingRecord(int lengthByte, const std::string& id) {
  Record r = FileRecord(id);
  r.lengthByte = lengthByte;
  return isofix::EncodeRecord(r);
}

constexpr uint32_t kAfterDots = 68;  // bytes of the "." and ".." records

// A length that cannot be true is an error, whereas data that simply ends is not. Lengths 20 and
// 33 are below the 34 bytes of the shortest record, and 36 cannot hold the ten letters of
// "LONGNAME;1". In the cut case the data ends 20 bytes into the second record: A stays and the
// result is 0. A zero length byte means "go on at the next block", where B then sits at offset
// 2048 and has the key 2048 + 1.
const MalformedCase kMalformedCases[] = {
    {"record length 20", {Rec("A;1"), LyingRecord(20, "B;1"), Rec("C;1")}, 0, 11, {"A"}},
    {"record length 33", {LyingRecord(33, "B;1")}, 0, 11, {}},
    {"identifier longer than its record",
     {Rec("A;1"), LyingRecord(36, "LONGNAME;1")},
     0,
     11,
     {"A"}},
    {"zero length byte continues at the next block",
     {Rec("A;1"), Bytes(kBlock - kAfterDots - kRecBytes, 0), Rec("B;1")},
     0,
     0,
     {"A", "B"},
     kBlock + 1},
    {"record cut off by the end of the data",
     {Rec("A;1"), Rec("B;1")},
     kAfterDots + kRecBytes + 20,
     0,
     {"A"}},
    {"data ending inside a zero gap",
     {Rec("A;1"), Bytes(100, 0)},
     kAfterDots + kRecBytes + 50,
     0,
     {"A"}},
};

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, StopsWhereTheDataStops) {
  const MalformedCase& c = GetParam();
  Bytes dir = Cat(isofix::EncodeRecord(Record{{0}, 20, kBlock, 2}),
                  isofix::EncodeRecord(Record{{1}, 20, kBlock, 2}));
  for (const Bytes& p : c.pieces) dir = Cat(dir, p);
  // The image always holds whole blocks; where a case sets `cut`, only the length in the
  // descriptor is shorter. The bytes behind it are present, so the reader must stop because of the
  // length and not because of missing data.
  dir.resize((dir.size() + kBlock - 1) / kBlock * kBlock, 0);
  isofix::Image image;
  image.Put(20, dir);
  isofix::VolumeDescriptor d;
  d.root.extent = 20;
  d.root.dataLength = c.cut != 0 ? c.cut : static_cast<uint32_t>(dir.size());
  image.Put(16, isofix::EncodeVolumeDescriptor(d));
  image.Put(60, Bytes(kBlock, 0));
  Disc disc;
  ASSERT_EQ(disc.Open(image.bytes), 0u);
  MediaNode* root = disc.media->mainRoot;
  ASSERT_NE(root, nullptr);
  // Read without the media, so the error code itself comes back.
  EXPECT_EQ(ReadFresh(root), c.result);
  EXPECT_EQ(Names(root), c.names);
  if (c.lastKey != 0) {
    EXPECT_EQ(Children(root).back()->key, 20u * kBlock + c.lastKey);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, MalformedTest, ::testing::ValuesIn(kMalformedCases));

TEST(Records, ReadErrorIsReturned) {
  Disc disc;
  ASSERT_EQ(disc.Open(ImageWithRecords({FileRecord("A;1")})), 0u);
  // Block 20 holds the root directory. It is marked only after opening, and the reader's error has
  // to come through unchanged.
  disc.script.badBlocks[20] = 23;
  EXPECT_EQ(ReadFresh(disc.media->mainRoot), 23u);
  EXPECT_TRUE(Names(disc.media->mainRoot).empty());
}

// Read through the media, a directory that fails lists what was read before the failure, and
// keeps the failure with the directory's name and, for a damaged record, the record's place.
TEST(Records, FailuresAreKeptWithWhereTheyHappened) {
  Record lying = FileRecord("LONGNAME;1");
  // Gives the second record a length that is seen as damage only once the identifier is checked
  // against it, after "A;1" has been added.
  lying.lengthByte = 36;  // shorter than its identifier
  const struct {
    const char* what;
    std::vector<Record> records;
    uint64_t badBlock;  // 0: none
    uint32_t error;
    std::vector<std::string> names;
    std::string says;
  } cases[] = {
      {"an unreadable block",
       {FileRecord("A;1")},
       20,
       23,
       {},
       "the directory 'volume01': block 20 is bad"},
      {"a damaged record",
       {FileRecord("A;1"), lying},
       0,
       kErrorBadFormat,
       {"A"},
       "the directory 'volume01': the directory record at image offset " +
           std::to_string(20 * kBlock + kAfterDots + kRecBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Disc disc;
    // Set before opening this time: opening does not read the root directory, so it still
    // succeeds.
    if (c.badBlock != 0) disc.script.badBlocks[c.badBlock] = 23;
    ASSERT_EQ(disc.Open(ImageWithRecords(c.records)), 0u);
    // The listing itself succeeds; the failure is kept in the directory's state and asked for
    // separately. For the damaged record the place is 40960 + 68 + 36 = 41064, right behind the
    // record of A.
    EXPECT_EQ(disc.ListNames(""), c.names);
    MediaNode* root = disc.media->mainRoot;
    EXPECT_EQ(root->directoryState, IsoFs::DirectoryState::kFailed);
    const Status failure = disc.media->DirectoryFailure(root);
    EXPECT_EQ(failure, c.error);
    EXPECT_EQ(failure.words(), c.says);
  }
}

// ---- Extended attribute records -----------------------------------------------------------------

TEST(ExtendedAttributes, TimesAreReadLaterAndDataFollowsTheRecord) {
  // The last argument is hundredths of a second: the 8 returns as 0.08 s, or 800000 steps, at the
  // end of the expected creation time.
  const isofix::Date17 created = isofix::MakeDate17(2019, 3, 4, 5, 6, 7, 8);
  const isofix::Date17 modified = isofix::MakeDate17(2018, 1, 2, 3, 4, 5, 0);
  // The data repeats the file's own name, so a read that starts at a wrong block cannot match by
  // accident.
  auto withEar = [&](const char* name, uint32_t blocks) {
    Entry e = isofix::File(name, std::string(name) + " data");
    e.earBlocks = blocks;
    e.earCreated = created;
    e.earModified = modified;
    return e;
  };
  Entry unreadable = withEar("BAD;1", 250);
  Disc disc;
  const Bytes image = isofix::BuildImage({isofix::PrimaryVolume(
      isofix::Dir("", {withEar("EAR250;1", 250), withEar("EAR1;1", 1), withEar("EAR2;1", 2),
                       unreadable, isofix::File("PLAIN;1", "PLAIN;1 data")}))});
  ASSERT_EQ(disc.Open(image), 0u);
  // The record of BAD is the fifth in the root; its extent starts with the attribute record.
  MediaNode* root = disc.media->mainRoot;
  const uint8_t* rec = &image[uint64_t{root->firstExtent.block} * kBlock];
  // Each record begins with its length, so adding rec[0] steps to the next one. Five steps pass
  // ".", "..", EAR250, EAR1 and EAR2.
  for (int i = 0; i < 5; ++i) rec += rec[0];
  // The identifier starts at byte 33. This guards the block chosen below should the builder's
  // order change.
  ASSERT_EQ(rec[33], 'B');
  // Bytes 6 to 9 are the big-endian copy of the extent's block. Only that first block fails: the
  // times fall back to the record's date, while the data, 250 blocks further on, still reads.
  disc.script.badBlocks[(uint32_t{rec[6]} << 24) | (rec[7] << 16) | (rec[8] << 8) | rec[9]] = 23;

  struct Want {
    const char* name;
    uint64_t creation, modification;
  };
  const Want wants[] = {
      {"EAR250", 131961495670800000u, 131593358450000000u},
      // Records shorter than 250 blocks are not read for times.
      {"EAR1", 0, kJune15_1230_45},
      {"EAR2", 0, kJune15_1230_45},
      {"BAD", 0, kJune15_1230_45},
      {"PLAIN", 0, kJune15_1230_45},
  };
  for (const Want& w : wants) {
    NodeInfo info;
    ASSERT_EQ(disc.OpenPath(w.name, &info), 0u) << w.name;
    EXPECT_EQ(info.entry.creationTime, w.creation) << w.name;
    EXPECT_EQ(info.entry.modificationTime, w.modification) << w.name;
    // The data begins behind the attribute blocks, so an offset ignoring them would return the
    // attribute record instead.
    EXPECT_EQ(disc.Read(w.name), std::string(w.name) + ";1 data") << w.name;
  }
}

TEST(ExtendedAttributes, RootDataFollowsItsRecord) {
  isofix::Image image;
  // The root's extent starts with one attribute block at 20 and the directory follows at 21. The
  // node's first extent must already point past it, since directory reading starts there.
  image.Put(20, isofix::ExtendedAttributes(1, {}, {}));
  image.Put(21, isofix::DirectoryData({Record{{0}, 20, kBlock, 2}, Record{{1}, 20, kBlock, 2},
                                       FileRecord("INSIDE;1")}));
  isofix::VolumeDescriptor d;
  d.root.extent = 20;
  d.root.earLength = 1;
  d.root.dataLength = kBlock;
  image.Put(16, isofix::EncodeVolumeDescriptor(d));
  Disc disc;
  ASSERT_EQ(disc.Open(image.bytes), 0u);
  EXPECT_EQ(disc.media->mainRoot->firstExtent.block, 21u);
  EXPECT_EQ(disc.ListNames(""), std::vector<std::string>{"INSIDE"});
}

// ---- Dates ------------------------------------------------------------------------------------

struct Date17Case {
  // Sixteen digits: year, month, day, hour, minute, second and hundredths.
  const char* digits;
  // Quarter hours east of UTC, subtracted to get UTC: 8 is two hours, so 12:00 local time is 10:00
  // UTC.
  int8_t offset;
  uint64_t want;
};

// Any field out of range gives 0, the same value as "not specified", so callers have one form of
// no time to handle. The last two rows sit at the edge of what FILETIME can express: a local time
// of exactly 1601 gives 0 even with an offset that would move it later, and 00:15 at a quarter
// hour east falls on 0 by subtraction.
const Date17Case kDate17Cases[] = {
    {"1970010100000000", 0, k1970},
    {"2021061512000050", 8, 132682248005000000u},    // UTC+2: 10:00:00.50 UTC
    {"2021061512000000", -20, 132682500000000000u},  // UTC-5: 17:00 UTC
    {"2020022923595999", 0, 132274943999900000u},    // a leap day
    {"0000000000000000", 0, 0},                      // not specified
    {"2021023012000000", 0, 0},                      // 30 February
    {"2021130112000000", 0, 0},                      // month 13
    {"2021061524000000", 0, 0},                      // hour 24
    {"2021061512006000", 0, 0},                      // second 60
    {"1600123123595999", 0, 0},                      // before 1601
    {"2021 61512000000", 0, 0},                      // not a digit
    {"1601010100000000", -4, 0},                     // the zero FILETIME stays 0
    {"1601010100150000", 1, 0},                      // 00:15 at UTC+0:15
};

TEST(Dates, SeventeenByteForm) {
  for (const Date17Case& c : kDate17Cases) {
    const isofix::Date17 d = isofix::Date17Text(c.digits, c.offset);
    // The offset is cast to int for the message, because int8_t would print as a character.
    EXPECT_EQ(IsoFs::IsoDate17ToFileTime(d.data()), c.want) << c.digits << " " << int{c.offset};
  }
}

struct Date7Case {
  // Year since 1900, month, day, hour, minute, second and the offset in quarter hours.
  isofix::Date7 bytes;
  uint64_t want;
};

// The year byte 121 is 2021, and 255, the largest, is 2155. With an offset of 4 noon becomes 11:00
// UTC, 36000000000 steps less than the first row. Seven zero bytes, 29 February 2021 and minute,
// second values out of range such as 60 give 0.
const Date7Case kDate7Cases[] = {
    {{121, 6, 15, 12, 0, 0, 0}, 132682320000000000u},
    {{121, 6, 15, 12, 0, 0, 4}, 132682284000000000u},  // UTC+1
    {{70, 1, 1, 0, 0, 0, 0}, k1970},
    {{255, 12, 31, 23, 59, 59, 0}, 175140575990000000u},
    {{0, 0, 0, 0, 0, 0, 0}, 0},
    {{121, 2, 29, 0, 0, 0, 0}, 0},
    {{121, 6, 15, 12, 0, 60, 0}, 0},
};

TEST(Dates, SevenByteForm) {
  for (const Date7Case& c : kDate7Cases) {
    EXPECT_EQ(IsoFs::IsoDate7ToFileTime(c.bytes.data()), c.want)
        << int{c.bytes[0]} << "-" << int{c.bytes[1]} << "-" << int{c.bytes[2]};
  }
}

TEST(Dates, VolumeDatesOfZeroDigitsAreNoTime) {
  VolumeSpec v = isofix::PrimaryVolume(isofix::Dir("", {}));
  v.created = isofix::Date17Text("0000000000000000");
  Disc disc;
  ASSERT_EQ(disc.Open(isofix::BuildImage({v})), 0u);
  // Starts at 1 so that the 0 expected below must have been written by the query.
  uint64_t created = 1;
  disc.Label(&created);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(disc.media->mainRoot->creationTime, 0u);
}

// ---- Real images --------------------------------------------------------------------------------

// "d path", "l path -> target" or "f path size crc32", depth first in name order.
void Walk(Disc* disc, const std::string& path, std::vector<std::string>* out) {
  // List has closed the directory by the time this loop runs, so going deeper does not pile up
  // open ids.
  for (const Listed& l : disc->List(path)) {
    const std::string child = path.empty() ? l.name : path + "/" + l.name;
    if (l.entry.type == IsoFs::kNodeDirectory) {
      out->push_back("d " + child);
      Walk(disc, child, out);
    } else if (l.entry.type == IsoFs::kNodeLink) {
      out->push_back("l " + child + " -> " + disc->Target(child));
    } else {
      const std::string data = disc->Read(child);
      char crc[16];
      std::snprintf(crc, sizeof crc, "%08x",
                    cisofix::Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      // The size comes from the listing and the checksum from the bytes read, so the line covers
      // both ways of learning about the file.
      out->push_back("f " + child + " " + std::to_string(l.entry.size) + " " + crc);
    }
  }
}

// ---- Rock Ridge ---------------------------------------------------------------------------------

// A primary volume whose root at block 20 holds `records`; with `rockRidge` its "." record carries
// SP and ER. `blocks` are put into the image as they are.
Bytes RockRidgeImage(const std::vector<Record>& records, bool rockRidge = true,
                     const std::map<uint32_t, Bytes>& blocks = {}, uint32_t endBlock = 60) {
  isofix::Image image;
  Record self{{0}, 20, kBlock, 2};
  // The start entries belong in the root's "." record alone; the reader looks there to decide
  // whether Rock Ridge entries count anywhere on the volume.
  if (rockRidge) self.systemUse = isofix::RockRidgeStart();
  std::vector<Record> all = {self, Record{{1}, 20, kBlock, 2}};
  all.insert(all.end(), records.begin(), records.end());
  image.Put(20, isofix::DirectoryData(all));
  // Goes in after the root directory and before the closing zero block, so callers must keep their
  // blocks away from 16, 17, 20 and `endBlock`.
  for (const auto& b : blocks) image.Put(b.first, b.second);
  isofix::VolumeDescriptor d;
  d.volumeId = isofix::Text("ROCK");
  d.root.extent = 20;
  d.root.dataLength = kBlock;
  image.Put(16, isofix::EncodeVolumeDescriptor(d));
  image.Put(17, isofix::OtherDescriptor(255, "CD001", 1));
  d.spaceBlocks = endBlock + 1;
  image.Put(endBlock, Bytes(kBlock, 0));
  return image.bytes;
}

// Replaces the record's system use bytes, the area behind the identifier where Rock Ridge keeps
// its entries.
Record WithEntries(Record r, const Bytes& systemUse) {
  r.systemUse = systemUse;
  return r;
}

TEST(RockRidge, NamesLinksTimesModesAndTheHiddenFlag) {
  // The 1 on the first name entry says that the name goes on in the next, so the two parts join to
  // "long näme.txt".
  Record file = WithEntries(FileRecord("FILE.TXT;1", 40, 5),
                            Cat(Cat(isofix::Nm("long ", 1), isofix::Nm("näme.txt")),
                                isofix::TfModified(isofix::MakeDate7(2020, 1, 2, 3, 4, 5))));
  Record link =
      WithEntries(FileRecord("LINK.;1"), Cat(isofix::Px(0120777), isofix::Sl("../x/./y")));
  Record absolute = WithEntries(FileRecord("ABS.;1"), isofix::Sl("/tmp/z"));
  // PX says a file: the record's flag keeps it a directory.
  Record dir = WithEntries(Record{isofix::Text("DIR"), 21, kBlock, 2},
                           Cat(isofix::Px(0100644), isofix::Nm("a dir")));
  Record hidden = FileRecord("HIDDEN;1", 40, 5);
  // Flag 1 is the record's hidden bit. The file is still listed, and the bit turns up in its
  // attributes.
  hidden.flags = 1;
  // A name with a NUL in it cannot be a name: the identifier stands.
  Record nul = WithEntries(FileRecord("NUL.TXT;1"), isofix::Nm(std::string("a\0b", 3)));
  // A link's entries on a file whose mode says it is a file: a file.
  Record regular = WithEntries(FileRecord("REG.;1"), Cat(isofix::Px(0100644), isofix::Sl("x")));
  // Block 21 is the empty directory of DIR. Block 40 is shared by the two files of length 5, so
  // they show the same checksum.
  const std::map<uint32_t, Bytes> blocks = {
      {21, isofix::DirectoryData({Record{{0}, 21, kBlock, 2}, Record{{1}, 20, kBlock, 2}})},
      {40, isofix::Text("hello")}};
  const std::vector<Record> records = {file, link, absolute, dir, hidden, nul, regular};

  Disc disc;
  ASSERT_EQ(disc.Open(RockRidgeImage(records, true, blocks)), 0u);
  std::vector<std::string> tree;
  Walk(&disc, "", &tree);
  // Where Rock Ridge gives no name the identifier is used and shortened as usual: "ABS.;1" becomes
  // "ABS".
  EXPECT_EQ(tree, (std::vector<std::string>{"d a dir", "l ABS -> /tmp/z", "f HIDDEN 5 3610a686",
                                            "l LINK -> ../x/./y", "f long näme.txt 5 3610a686",
                                            "f NUL.TXT 0 00000000", "f REG 0 00000000"}));
  EXPECT_EQ(disc.Node("long näme.txt")->modificationTime,
            132224078450000000u);  // 2020-01-02 03:04:05 UTC
  EXPECT_EQ(disc.Node("HIDDEN")->attributes, kFileAttributeHidden);
  EXPECT_EQ(disc.Node("long näme.txt")->attributes, 0u);
  VolumeKind kind{};
  EXPECT_EQ(disc.media->QueryVolumeKind(0, &kind), 0u);
  EXPECT_EQ(kind.rockRidge, 1u);

  // Without SP in the root's "." record the entries mean nothing.
  Disc plain;
  ASSERT_EQ(plain.Open(RockRidgeImage(records, false, blocks)), 0u);
  // The same records with the start entries left out: names fall back to the identifiers and the
  // volume no longer counts as Rock Ridge.
  EXPECT_EQ(plain.ListNames(""), (std::vector<std::string>{"ABS", "DIR", "FILE.TXT", "HIDDEN",
                                                           "LINK", "NUL.TXT", "REG"}));
  EXPECT_EQ(plain.media->QueryVolumeKind(0, &kind), 0u);
  EXPECT_EQ(kind.rockRidge, 0u);
}

TEST(RockRidge, ContinuationAreasAreFollowedAndBounded) {
  // Builds one zero-filled block with the given pieces copied in at their offsets; the pieces must
  // fit inside 2048 bytes.
  auto area = [](std::vector<std::pair<uint32_t, Bytes>> pieces) {
    Bytes block(kBlock, 0);
    for (const auto& p : pieces)
      std::copy(p.second.begin(), p.second.end(), block.begin() + p.first);
    return block;
  };
  std::vector<std::pair<uint32_t, Bytes>> chain;
  // Forty entries of 28 bytes, each pointing at the one behind it. No place repeats, so the loop
  // check stays quiet and the limit of 32 has to stop the chain. All of it fits in one block: 40 *
  // 28 = 1120.
  for (uint32_t i = 0; i < 40; ++i) chain.push_back({28 * i, isofix::Ce(30, 28 * (i + 1), 28)});
  const struct {
    const char* what;
    Bytes systemUse;
    Bytes block30;
    std::vector<std::string> names;  // the root's
    std::string failure;             // "" when the root reads whole
  } cases[] = {
      {"a name continued in an area",
       Cat(isofix::Nm("first-", 1), isofix::Ce(30, 100, 11)),
       area({{100, isofix::Nm("second")}}),
       {"first-second"},
       ""},
      {"an area naming itself",
       isofix::Ce(30, 0, 28),
       area({{0, isofix::Ce(30, 0, 28)}}),
       {},
       "its Rock Ridge continuation areas loop back to block 30"},
      {"a chain longer than 32 areas",
       isofix::Ce(30, 0, 28),
       area(chain),
       {},
       "its Rock Ridge continuation areas run on past 32"},
      {"an area past its block",
       isofix::Ce(30, 2040, 28),
       area({}),
       {},
       "its Rock Ridge continuation area runs past its block 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Disc disc;
    ASSERT_EQ(disc.Open(RockRidgeImage({WithEntries(FileRecord("F.TXT;1"), c.systemUse)}, true,
                                       {{30, c.block30}})),
              0u);
    // A record whose entries cannot be followed is left out of the listing instead of appearing
    // under its plain identifier.
    EXPECT_EQ(disc.ListNames(""), c.names);
    NodeInfo info{};
    ASSERT_EQ(disc.OpenPath("", &info), 0u);
    // Asked for through the opened id. The listing before it matters, since that is what read the
    // directory and stored the failure.
    const Status failure = disc.media->QueryDirectoryFailure(info.id);
    if (c.failure.empty()) {
      EXPECT_TRUE(failure.ok()) << failure.words();
    } else {
      EXPECT_EQ(failure.code(), kErrorBadFormat);
      // Searched for as a part, as the stored message may carry more than this text.
      EXPECT_NE(failure.words().find(c.failure), std::string::npos) << failure.words();
    }
  }
}

TEST(RockRidge, RelocatedDirectoriesGoBackInPlace) {
  // a/deep is recorded in rr_moved and linked from a by a CL record.
  const Record a = WithEntries(Record{isofix::Text("A"), 21, kBlock, 2}, isofix::Nm("a"));
  const Record moved =
      WithEntries(Record{isofix::Text("RR_MOVED"), 22, kBlock, 2}, isofix::Nm("rr_moved"));
  const std::map<uint32_t, Bytes> blocks = {
      {21, isofix::DirectoryData(
               {Record{{0}, 21, kBlock, 2}, Record{{1}, 20, kBlock, 2},
                WithEntries(FileRecord("DEEP;1", 0, 0), Cat(isofix::Cl(23), isofix::Nm("deep")))})},
      {22, isofix::DirectoryData({Record{{0}, 22, kBlock, 2}, Record{{1}, 20, kBlock, 2},
                                  WithEntries(Record{isofix::Text("DEEP"), 23, kBlock, 2},
                                              Cat(isofix::Re(), isofix::Nm("deep")))})},
      {23, isofix::DirectoryData({Record{{0}, 23, kBlock, 2}, Record{{1}, 22, kBlock, 2},
                                  WithEntries(FileRecord("F.TXT;1", 40, 5), isofix::Nm("f.txt"))})},
      {40, isofix::Text("hello")}};
  Disc disc;
  ASSERT_EQ(disc.Open(RockRidgeImage({a, moved}, true, blocks)), 0u);
  std::vector<std::string> tree;
  Walk(&disc, "", &tree);
  // The relocation folder has nothing left in it and does not show in the root at all.
  EXPECT_EQ(tree, (std::vector<std::string>{"d a", "d a/deep", "f a/deep/f.txt 5 3610a686"}));
  // The folder stays where something besides relocated directories is in it.
  std::map<uint32_t, Bytes> kept = blocks;
  kept[22] = isofix::DirectoryData({Record{{0}, 22, kBlock, 2}, Record{{1}, 20, kBlock, 2},
                                    WithEntries(Record{isofix::Text("DEEP"), 23, kBlock, 2},
                                                Cat(isofix::Re(), isofix::Nm("deep"))),
                                    FileRecord("OTHER;1", 40, 5)});
  Disc other;
  ASSERT_EQ(other.Open(RockRidgeImage({a, moved}, true, kept)), 0u);
  EXPECT_EQ(other.ListNames(""), (std::vector<std::string>{"a", "rr_moved"}));
  // The folder stays because of OTHER, but the relocated directory is still missing from its
  // listing: it shows only in its proper place.
  EXPECT_EQ(other.ListNames("rr_moved"), (std::vector<std::string>{"OTHER"}));
}

TEST(RockRidge, ZisofsFilesReadDecompressed) {
  std::string data;
  // Patterned bytes followed by a long run of zeros, 140000 bytes in all. In blocks of 32768 that
  // makes five, the last one made up of zeros alone.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  data += std::string(40000, '\0');
  const Bytes stored = isofix::Zisofs(data);
  const uint32_t storedBytes = static_cast<uint32_t>(stored.size());
  // The record's length is the stored size, while the Zf entry carries the uncompressed size and
  // the block size as a power of two, 15 for 32768. The damaged variants are as long as the
  // original, so one stored length serves them all.
  auto image = [&](const Bytes& bytes, uint32_t size) {
    return RockRidgeImage(
        {WithEntries(FileRecord("Z.BIN;1", 40, storedBytes), isofix::Zf(15, size))}, true,
        {{40, bytes}});
  };
  Disc disc;
  ASSERT_EQ(disc.Open(image(stored, static_cast<uint32_t>(data.size()))), 0u);
  ASSERT_EQ(disc.ListNames(""), (std::vector<std::string>{"Z.BIN"}));
  EXPECT_EQ(disc.Read("Z.BIN"), data);
  // Small reads across block boundaries.
  NodeInfo info{};
  ASSERT_EQ(disc.OpenPath("Z.BIN", &info), 0u);
  std::string pieces;
  // 1000 does not divide 32768, so some reads span two compressed blocks, the one at 32000 being
  // the first. The pieces must join up to the same data as the single read.
  for (uint64_t at = 0; at < data.size(); at += 1000) {
    char buffer[1000];
    uint32_t got = 0;
    ASSERT_EQ(disc.media->ReadData(info.id, at, buffer, sizeof buffer, &got), 0u);
    pieces.append(buffer, got);
  }
  EXPECT_EQ(pieces, data);

  // Damaged block tables: pointers outside the data, backwards, a block that inflates wrong.
  auto withPointer = [&](size_t index, uint32_t value) {
    // Overwrites one entry of the pointer table, which follows the 16-byte header as 4-byte
    // little-endian numbers: entry 1 is at bytes 20 to 23. Everything else stays intact.
    Bytes b = stored;
    for (int i = 0; i < 4; ++i)
      b[16 + 4 * index + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  };
  const struct {
    const char* what;
    Bytes bytes;
    uint32_t size;
  } damaged[] = {
      {"a pointer past the data", withPointer(1, storedBytes + 1),
       static_cast<uint32_t>(data.size())},
      {"a pointer before the table", withPointer(0, 4), static_cast<uint32_t>(data.size())},
      {"pointers going backwards", withPointer(2, 30), static_cast<uint32_t>(data.size())},
      {"a size larger than the blocks hold", stored, static_cast<uint32_t>(data.size()) + 70000},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.what);
    Disc bad;
    // Opening and listing still work, since the block table is not looked at until data is read.
    ASSERT_EQ(bad.Open(image(c.bytes, c.size)), 0u);
    ASSERT_EQ(bad.ListNames(""), (std::vector<std::string>{"Z.BIN"}));
    NodeInfo z{};
    ASSERT_EQ(bad.OpenPath("Z.BIN", &z), 0u);
    std::string out(c.size, '\0');
    uint32_t got = 0;
    const Status s = bad.media->ReadData(z.id, 0, &out[0], c.size, &got);
    EXPECT_EQ(s.code(), kErrorInvalidData) << s.words();
    // The message is checked as well as the code, so that a failure for some other reason does not
    // pass.
    EXPECT_NE(s.words().find("zisofs data is damaged"), std::string::npos) << s.words();
  }
}

struct FixtureCase {
  const char* file;                // under tests/fixtures
  // Block numbers, turned into byte offsets before they reach the reader. Left empty, the image is
  // opened as having no sessions.
  std::vector<uint64_t> sessions;  // blocks at which the reader reports sessions
  std::u16string label;
  std::vector<std::string> roots;  // the hidden folder without image.iso
  // Lines in the form Walk writes. An empty list expects an empty root; it does not skip the
  // check.
  std::vector<std::string> tree;   // the main root
};

// The trees as `bsdtar -xf` extracts them, in name order: sizes and CRC-32 of the extracted files,
// Rock Ridge names, links with their targets, relocated directories in their places and zisofs
// files decompressed. bsdtar lists a hard link with size 0; its record here is a plain file that
// shares the data. Where Joliet is present it is the main tree, without Rock Ridge (bsdtar reads
// the Rock Ridge tree there). Labels are the main
// root's volume identifier; blkid's .expected files show the same, joined with the primary
// volume's where a Joliet label of 16 units is shorter.
const FixtureCase kFixtures[] = {
    {"libarchive/test_read_format_iso_2.iso.xz",
     {},
     u"",
     {"volume01"},
     {"d A", "f A/B 6 363a3020", "d C", "f C/D 6 363a3020"}},
    {"libarchive/test_read_format_iso_joliet.iso.xz",
     {},
     u"CDROM",
     {"volume01", "volume02"},
     {"d dir", "f hardlink 6 363a3020", "f long-joliet-file-name.textfile 6 363a3020",
      "f symlink 0 00000000"}},
    {"libarchive/test_read_format_iso_joliet_long.iso.xz",
     {},
     u"CDROM",
     {"volume01", "volume02"},
     {"f 1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678"
      "901234567890123 6 363a3020",
      "d 1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678"
      "901234567890dir",
      "f hardlink 6 363a3020"}},
    {"libarchive/test_read_format_iso_joliet_by_nero.iso.xz",
     {},
     u"新建",
     {"volume01", "volume02"},
     {"d test", "f test/test.txt 8 b889f32d"}},
    {"libarchive/test_read_format_iso_multi_extent.iso.xz",
     {},
     u"CDROM",
     {"volume01", "volume02"},
     {"f file 262280 34db385d"}},
    {"libarchive/test_read_format_iso_rockridge.iso.xz",
     {},
     u"CDROM",
     {"volume01"},
     {"d dir", "f file 12345684 66da91a1", "f hardlink 12345684 66da91a1", "l symlink -> file",
      "l symlink2 -> /tmp", "l symlink3 -> /tmp/..", "l symlink4 -> .././../tmp",
      "l symlink5 -> .///file", "l symlink6 -> /tmp//.."}},
    {"libarchive/test_read_format_iso_rockridge_ce.iso.xz",
     {},
     u"CDROM",
     {"volume01"},
     {"f "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 4090 8c60e05e",
      "f "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 4090 832ed708",
      "f "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 4090 30c43805",
      "d dir",
      "l sym1 -> "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "l sym2 -> "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "l sym3 -> "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
    {"libarchive/test_read_format_iso_rockridge_new.iso.xz",
     {},
     u"CDROM",
     {"volume01"},
     {"d dir", "f file 12345684 66da91a1", "f hardlink 12345684 66da91a1", "l symlink -> file",
      "l symlink2 -> /tmp/", "l symlink3 -> /tmp/../", "l symlink4 -> .././../tmp/",
      "l symlink5 -> .///file", "l symlink6 -> /tmp//../"}},
    {"libarchive/test_read_format_iso_rockridge_rr_moved.iso.xz",
     {},
     u"CDROM",
     {"volume01"},
     {"d dir1", "d dir1/dir2", "d dir1/dir2/dir3", "d dir1/dir2/dir3/dir4",
      "d dir1/dir2/dir3/dir4/dir5", "d dir1/dir2/dir3/dir4/dir5/dir6",
      "d dir1/dir2/dir3/dir4/dir5/dir6/dir7", "d dir1/dir2/dir3/dir4/dir5/dir6/dir7/dir8",
      "d dir1/dir2/dir3/dir4/dir5/dir6/dir7/dir8/dir9",
      "d dir1/dir2/dir3/dir4/dir5/dir6/dir7/dir8/dir9/dir10",
      "f dir1/dir2/dir3/dir4/dir5/dir6/dir7/dir8/dir9/dir10/deep 12345684 66da91a1",
      "f file 12345684 66da91a1"}},
    {"libarchive/test_read_format_iso_zisofs.iso.xz",
     {},
     u"CDROM",
     {"volume01"},
     {"d dir", "f file 12345684 66da91a1", "f hardlink 12345684 66da91a1", "l symlink -> file",
      "l symlink2 -> /tmp", "l symlink3 -> /tmp/..", "l symlink4 -> .././../tmp"}},
    {"libarchive/test_read_format_iso_joliet_rockridge.iso.xz",
     {},
     u"CDROM",
     {"volume01", "volume02"},
     {"d dir", "f hardlink 6 363a3020", "f long-joliet-file-name.textfile 6 363a3020",
      "f symlink 0 00000000"}},
    {"libarchive/test_read_format_iso_xorriso.iso.xz",
     {},
     u"ISOIMAGE",
     {"volume01"},
     {"d dir", "f dir/file2 7 1e10a090", "f dir/file3 7 070b91d1", "d dir2",
      "f dir2/file4 7 484a0716", "f empty 0 00000000", "f file 6 363a3020", "f hardlink 6 363a3020",
      "l symlink -> file"}},
    {"blkid/iso.img.xz",
     {},
     u"IsoVolumeName",
     {"volume01"},
     {"f V2.13_ 21703 73922d70", "f V2.14_ 18788 a11f2319", "f V2.15_ 29885 cdf6e27f",
      "f V2.16_ 7816 24d2973e"}},
    {"blkid/iso-joliet.img.xz",
     {},
     u"ThisWonderfulLab",
     {"volume01", "volume02"},
     {"f v2.13-ReleaseNotes 21703 73922d70", "f v2.14-ReleaseNotes 18788 a11f2319",
      "f v2.15-ReleaseNotes 29885 cdf6e27f", "f v2.16-ReleaseNotes 7816 24d2973e"}},
    // Joliet labels keep 16 units.
    {"blkid/iso-unicode-long-label.img.xz", {}, u"Naïve and very l", {"volume01", "volume02"}, {}},
    {"blkid/iso-different-iso-joliet-label.img.xz",
     {},
     u"Joliet Label",
     {"volume01", "volume02"},
     {}},
    // Sessions at blocks 0, 174 and 348, as the file's name says.
    {"blkid/iso-multi-0-174-348-genisoimage.img.xz",
     {0, 174, 348},
     u"third session",
     {"session01volume01", "session02volume01", "session03volume01"},
     {}},
};

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTest, ReadsTheTree) {
  const FixtureCase& c = GetParam();
  Bytes image;
  // Fixtures are stored compressed and unpacked into memory, then served by the fake reader like
  // the built images. A missing or unreadable file ends the test here.
  ASSERT_TRUE(xzfile::ReadXzFile(
      testenv::SharedDir() + testenv::Native(std::string("/fixtures/") + c.file), &image))
      << c.file;
  std::vector<uint64_t> sessions;
  for (uint64_t block : c.sessions) sessions.push_back(block * kBlock);
  Disc disc;
  ASSERT_EQ(disc.Open(image, sessions), 0u);
  std::vector<std::string> roots = disc.ListNames(".$media");
  ASSERT_FALSE(roots.empty());
  // Checked and then removed, because the table lists only the volumes.
  EXPECT_EQ(roots.front(), "image.iso");
  roots.erase(roots.begin());
  EXPECT_EQ(roots, c.roots);
  EXPECT_EQ(disc.Label(), c.label);
  std::vector<std::string> tree;
  // Reads every file in full, so the data path is covered along with the names, sizes and links.
  Walk(&disc, "", &tree);
  EXPECT_EQ(tree, c.tree);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::ValuesIn(kFixtures));

// ---- Seeds of the fuzz target ------------------------------------------------------------------

// Writes the seed images of fuzz/fuzz_iso9660.cpp into the folder $KORVO_FUZZ_SEEDS, in the
// fuzzer's input form: the image from block 16 on, after the session header where there is one.
TEST(FuzzSeeds, DISABLED_Write) {
  // The DISABLED_ prefix keeps GoogleTest from running this unless disabled tests are asked for;
  // it writes files and is a tool more than a check. The folder has to exist already, as nothing
  // here creates it.
  const char* dir = std::getenv("KORVO_FUZZ_SEEDS");
  ASSERT_NE(dir, nullptr) << "set KORVO_FUZZ_SEEDS to the corpus folder";
  // An ASSERT inside a lambda returns from the lambda only, so after one failed seed the test goes
  // on to the next.
  auto write = [&](const char* name, const Bytes& image, const std::vector<uint32_t>& sessions) {
    Bytes seed;
    if (!sessions.empty()) {
      // The header is the eight letters, one byte with the number of sessions, and each start
      // block as four little-endian bytes. Two sessions thus add 8 + 1 + 8 = 17 bytes.
      seed = isofix::Text("KSESSION");
      seed.push_back(static_cast<uint8_t>(sessions.size()));
      for (uint32_t block : sessions) {
        for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(block >> (8 * i)));
      }
    }
    // Skips the first 16 blocks, 32768 bytes, which come before the first descriptor. The image
    // must be at least that long.
    seed.insert(seed.end(), image.begin() + 16 * kBlock, image.end());
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()),
              static_cast<std::streamsize>(seed.size()));
    ASSERT_TRUE(out.good()) << name;
  };

  write("primary_joliet", isofix::SampleImage(), {});

  // Rock Ridge: names (continued in a continuation area too), a link, times, a mode that
  // disagrees with the record, a relocated directory and a zisofs file.
  {
    Bytes block30(kBlock, 0);
    const Bytes rest = isofix::Nm("second");
    // Offset 100 and the length 11 must agree with the continuation entry of CE.TXT further down.
    std::copy(rest.begin(), rest.end(), block30.begin() + 100);
    // 40004 bytes before compression, the size named in the Zf entry below, and more than one
    // block of 32768.
    const Bytes zisofs = isofix::Zisofs(std::string(40000, 'z') + "tail");
    const std::map<uint32_t, Bytes> blocks = {
        {21, isofix::DirectoryData({Record{{0}, 21, kBlock, 2}, Record{{1}, 20, kBlock, 2},
                                    WithEntries(FileRecord("DEEP;1", 0, 0),
                                                Cat(isofix::Cl(23), isofix::Nm("deep")))})},
        {22, isofix::DirectoryData({Record{{0}, 22, kBlock, 2}, Record{{1}, 20, kBlock, 2},
                                    WithEntries(Record{isofix::Text("DEEP"), 23, kBlock, 2},
                                                Cat(isofix::Re(), isofix::Nm("deep")))})},
        {23,
         isofix::DirectoryData({Record{{0}, 23, kBlock, 2}, Record{{1}, 22, kBlock, 2},
                                WithEntries(FileRecord("F.TXT;1", 40, 5), isofix::Nm("f.txt"))})},
        {30, block30},
        {40, isofix::Text("hello")},
        {41, zisofs}};
    const std::vector<Record> records = {
        WithEntries(FileRecord("FILE.TXT;1", 40, 5),
                    Cat(Cat(isofix::Nm("long ", 1), isofix::Nm("name.txt")),
                        isofix::TfModified(isofix::MakeDate7(2020, 1, 2, 3, 4, 5)))),
        WithEntries(FileRecord("LINK.;1"), Cat(isofix::Px(0120777), isofix::Sl("../x/./y"))),
        WithEntries(Record{isofix::Text("A"), 21, kBlock, 2},
                    Cat(isofix::Px(0100644), isofix::Nm("a"))),
        WithEntries(Record{isofix::Text("RR_MOVED"), 22, kBlock, 2}, isofix::Nm("rr_moved")),
        WithEntries(FileRecord("CE.TXT;1", 40, 5),
                    Cat(isofix::Nm("first-", 1), isofix::Ce(30, 100, 11))),
        WithEntries(FileRecord("Z.BIN;1", 41, static_cast<uint32_t>(zisofs.size())),
                    isofix::Zf(15, 40004))};
    // Ends the image at block 44 rather than 60 to keep the seed short; the compressed file
    // starting at 41 has to fit before it.
    write("rock_ridge", RockRidgeImage(records, true, blocks, 44), {});
  }

  isofix::Image sessions;
  isofix::WriteSession(&sessions, 0,
                       {isofix::PrimaryVolume(isofix::Dir("", {isofix::File("OLD;1", "old")}))});
  // The second session begins right where the first ends, so its start is known only after the
  // first has been written, and the same number goes into the seed's header.
  const uint32_t second = sessions.EndBlock();
  isofix::WriteSession(&sessions, second,
                       {isofix::PrimaryVolume(isofix::Dir("", {isofix::File("NEW;1", "new")})),
                        isofix::JolietVolume(isofix::Dir("", {isofix::File("new", "new")}))});
  write("two_sessions", sessions.bytes, {0, second});

  // One directory with most of what a record can do, a loop back to itself included.
  Record ear = FileRecord("EAR;1", 40, 5);
  // As many attribute blocks as the reader needs before it reads times from them; the attribute
  // record itself is put at block 40 below.
  ear.earLength = 250;
  Record interleaved = FileRecord("INTER;1", 41, 100);
  interleaved.unitSize = 1;
  interleaved.gapSize = 1;
  // A directory whose extent is the root's own block, so descending into it leads back to the same
  // records.
  Record loop = FileRecord("LOOP", 20, kBlock);
  loop.flags = 2;
  // The dots declare two blocks, matching the descriptor, because the directory built here goes on
  // into a second one.
  Bytes records = Cat(Cat(isofix::EncodeRecord(Record{{0}, 20, 2 * kBlock, 2}),
                          isofix::EncodeRecord(Record{{1}, 20, 2 * kBlock, 2})),
                      Cat(isofix::EncodeRecord(ear), isofix::EncodeRecord(interleaved)));
  // Repeated identifiers without the multi-extent flag, a name ending in a dot, two versions of
  // one name, and a version number just above the limit.
  for (const char* id : {"BIG;1", "BIG;1", "BIG;1", "README.;1", "A;1", "A;2", "NAME;32768"}) {
    records = Cat(records, Rec(id));
  }
  records = Cat(records, isofix::EncodeRecord(loop));
  // Zero-fills up to the block's end, so the reader meets a zero length byte and has to carry on
  // at the next block. The records so far must stay below 2048 bytes, or this would cut them.
  records.resize(kBlock, 0);
  // The second block starts with a good record and ends with one of an impossible length, so
  // reading gets that far and then fails.
  records = Cat(records, Cat(Rec("NEXT;1"), LyingRecord(20, "BAD;1")));
  isofix::Image hostile;
  hostile.Put(20, records);
  hostile.Put(40, isofix::ExtendedAttributes(1, isofix::MakeDate17(2019, 3, 4, 5, 6, 7, 8),
                                             isofix::MakeDate17(2018, 1, 2, 3, 4, 5, 0)));
  isofix::VolumeDescriptor d;
  d.root.extent = 20;
  d.root.dataLength = 2 * kBlock;
  hostile.Put(16, isofix::EncodeVolumeDescriptor(d));
  // The same descriptor is reused with a few fields changed, so three volumes share one root:
  // primary at block 16, supplementary with an unknown escape at 17, and enhanced without escapes
  // at 18.
  d.type = 2;
  d.escapes = isofix::Text("%/F");
  hostile.Put(17, isofix::EncodeVolumeDescriptor(d));
  d.version = 2;
  d.escapes = {};
  hostile.Put(18, isofix::EncodeVolumeDescriptor(d));
  hostile.Put(19, isofix::OtherDescriptor(255, "CD001", 1));
  hostile.Put(42, Bytes(kBlock, 0));
  write("hostile_records", hostile.bytes, {});
}

}  // namespace
