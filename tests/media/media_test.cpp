// The media file tree: node memory, the children's name order, deferred work, paths, listings,
// data reads, the directory stream and the verification pass. A scripted volume fills the tree
// through the same operations the real volumes use; a small ISO 9660 image checks the volume
// roots the real scan makes.
#include "media/media.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/status.h"
#include "image/media_heap.h"
#include "media/volume.h"
#include "support/image_reader_fake.h"

namespace {

using testenv::SplitPath;

using IsoFs::DirectoryStream;
using IsoFs::ExpandWorkState;
using IsoFs::Media;
using IsoFs::MediaNode;
using IsoFs::NodeEntry;
using IsoFs::NodeInfo;
using IsoFs::PathComponent;
using testfake::FakeImageReader;
using testfake::ImageReaderScript;

// All bits set stands for two things: in FakeChild::size it means that no size was scripted, and
// as the count given to Close it is higher than any real open count, so the id is closed however
// often it was opened.
constexpr uint64_t kAll = ~uint64_t{0};

// ---- A scripted volume --------------------------------------------------------------------------

struct FakeChild {
  std::string name;
  size_t shortLength = std::string::npos;  // npos: the whole name
  uint8_t type = IsoFs::kNodeFile;
  uint64_t key = 0;
  std::vector<std::pair<uint32_t, uint64_t>> extents;  // (block, bytes)
  uint64_t size = kAll;                                // all bits: the sum of the extents
  // Byte offset in the first block where the data begins. With block 3 and offset 100 the first
  // data byte lies at image byte 3 * 2048 + 100.
  uint16_t firstBlockOffset = 0;
  std::vector<uint64_t> work;  // offsets of work items queued for the new node
};

FakeChild Child(const char* name, uint8_t type = IsoFs::kNodeFile, uint64_t key = 0) {
  FakeChild child;
  child.name = name;
  child.type = type;
  child.key = key;
  return child;
}

struct VolumeScript {
  std::map<uint64_t, std::vector<FakeChild>> dirs;  // by the directory node's key
  std::map<uint64_t, Status> dirErrors;             // returned after adding the children
  std::map<uint64_t, uint64_t> followUps;  // running work at this offset queues one at that
  std::vector<std::pair<uint64_t, std::string>> workRun;  // (offset, node name) in run order
  std::map<uint64_t, int> directoryReads;
  uint64_t creationTime = 0;
  std::u16string label;
};

// Needs nothing of its own: the node sits in the base class, and QueueWork supplies the offset
// that ExpandWork later finds in the item.
class FakeWork final : public ExpandWorkState {};

class FakeVolume final : public IsoFs::Volume {
 public:
  FakeVolume(Media* media, VolumeScript* script) : media_(media), script_(script) {}

  // Logs the item before a follow-up may move it away. With a follow-up the same item, still tied
  // to its node, goes back into the queue at the new offset; without one it ends with this
  // parameter. A follow-up leading back to its own offset would queue work without end.
  void ExpandWork(IsoFs::WorkPtr item, uint8_t*, uint32_t scratchSize) override {
    EXPECT_EQ(scratchSize, 4u * media_->blockSize);
    script_->workRun.emplace_back(item->offset, item->node->name);
    auto follow = script_->followUps.find(item->offset);
    if (follow != script_->followUps.end()) media_->QueueWork(std::move(item), follow->second);
  }

  Status ReadDirectory(MediaNode* node, uint8_t* runWork) override {
    ++script_->directoryReads[node->key];
    for (const FakeChild& c : script_->dirs[node->key]) {
      MediaNode* child = nullptr;
      size_t shortLength = c.shortLength == std::string::npos ? c.name.size() : c.shortLength;
      if (Status s = media_->AddChild(&child, this, node, c.name.data(), shortLength, c.name.size(),
                                      c.key, c.type)) {
        return s;
      }
      Build(child, c);
      for (uint64_t offset : c.work) {
        std::unique_ptr<FakeWork> item(new (std::nothrow) FakeWork);
        if (item == nullptr) continue;
        item->node = child;
        media_->QueueWork(std::move(item), offset);
        *runWork = 1;
      }
    }
    auto error = script_->dirErrors.find(node->key);
    return error != script_->dirErrors.end() ? error->second : Status::Ok();
  }

  Status GetVolumeInfo(uint64_t* creationTime, char16_t** label) override {
    *creationTime = script_->creationTime;
    *label = static_cast<char16_t*>(MediaAlloc((script_->label.size() + 1) * sizeof(char16_t)));
    if (*label == nullptr) return 14;
    std::memcpy(*label, script_->label.data(), script_->label.size() * sizeof(char16_t));
    return 0;
  }

  void DescribeVolume(IsoFs::VolumeKind* kind) override {
    kind->format = IsoFs::kVolumeIso9660;
    kind->blockSize = media_->blockSize;
  }

  // The first extent is stored in the node itself and the later ones go through AppendExtent,
  // which adds its bytes to the node's size. The first size must therefore be set before anything
  // is appended. Block counts round up: 3000 bytes give (3000 + 2047) / 2048 = 2 blocks.
  void Build(MediaNode* node, const FakeChild& c) {
    for (size_t i = 0; i < c.extents.size(); ++i) {
      if (i == 0) {
        node->firstExtent.block = c.extents[0].first;
        node->firstExtent.blockCount = static_cast<uint32_t>(
            (c.extents[0].second + media_->blockSize - 1) / media_->blockSize);
        node->size = c.extents[0].second;
      } else {
        // A failing ASSERT leaves just this function; ReadDirectory goes on with the next child
        // and the test is marked as failed.
        ASSERT_EQ(media_->AppendExtent(node, c.extents[i].first, c.extents[i].second), 0u);
      }
    }
    // Has to follow the extents, since appending changes the size. It lets a script disagree with
    // its extents, such as one block of data under a size of 6144 bytes.
    if (c.size != kAll) node->size = c.size;
    node->firstBlockOffset = c.firstBlockOffset;
  }

 private:
  Media* media_;
  VolumeScript* script_;
};

// ---- Helpers ------------------------------------------------------------------------------------

// OpenMedia on the fake reader; the media takes the reader.
Status OpenFake(Media** media, ImageReaderScript* script) {
  FakeImageReader* reader = FakeImageReader::Make(script);
  if (reader == nullptr) return 14;
  return Media::OpenMediaOnReader(media, reader, kInvalidFile, kInvalidFile);
}

struct Entry {
  std::string name;
  NodeEntry entry;
};

// Takes `perCall` entries per List call (0: as many as offered, through the more byte) and
// refuses the entry named `refuse` once.
class Collector final : public IsoFs::SeListResult {
 public:
  explicit Collector(int perCall = 0) : perCall_(perCall) {}
  // Gives List one of three answers: false refuses the entry, true with *more left at 0 takes it
  // and ends the call, true with *more set to 1 takes it and asks for the next. List must offer
  // each entry with *more at 0, which is what the first check demands.
  bool AddEntry(const NodeEntry* entry, const char* name, uint8_t* more) override {
    EXPECT_EQ(*more, 0);
    if (!refuse.empty() && refuse == name) {
      // Clearing the name makes the refusal happen once; otherwise the same entry would be refused
      // on each later call and the listing could not get past it.
      refuse.clear();
      return false;
    }
    entries.push_back({name, *entry});
    ++takenThisCall_;
    // With perCall_ 1 the first entry makes the count 1, 1 < 1 is false, and *more stays 0, so the
    // call ends there.
    if (perCall_ == 0 || takenThisCall_ < perCall_) *more = 1;
    return true;
  }
  void EndOfList() override { ++ends; }
  // Goes before each further List call of a limited collector. Without it the old count carries
  // over: with a limit of 2 the next call would stop after one entry.
  void NewCall() { takenThisCall_ = 0; }

  std::vector<Entry> entries;
  std::string refuse;
  int ends = 0;

 private:
  int perCall_;
  int takenThisCall_ = 0;
};

class MediaTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that ended early may have left allocation failures switched on; they are turned off
    // before anything else runs.
    SetMediaAllocFailure(-1);
    if (media_ != nullptr) media_->Release();
  }

  // Opens a media over a blank image of `bytes` bytes (no volume descriptors).
  void OpenBlank(uint64_t bytes = 64 * 2048) {
    // A zeroed image holds nothing the volume scan recognises, so the media opens with its hidden
    // folder but a null mainRoot, leaving that place for the scripted volume.
    image_.image.assign(bytes, 0);
    ASSERT_EQ(OpenFake(&media_, &image_), 0u);
  }

  // Adds the scripted volume's root (key 1000) to the hidden folder and makes it the main root.
  void AttachVolume() {
    std::unique_ptr<FakeVolume> volume(new (std::nothrow) FakeVolume(media_, &volume_));
    ASSERT_NE(volume, nullptr);
    MediaNode* root = nullptr;
    // AdoptVolume takes over ownership and returns the pointer by which the new node knows its
    // volume. The key 1000 is what ties this root to VolumeScript::dirs[1000].
    ASSERT_EQ(media_->AddChild(&root, media_->AdoptVolume(std::move(volume)), media_->mediaFolder,
                               "fake", 4, 4, 1000, IsoFs::kNodeDirectory),
              0u);
    root->isVolumeRoot = 1;
    media_->mainRoot = root;
  }

  Status Open(const std::string& path, uint64_t id, NodeInfo* info, std::string* name = nullptr) {
    std::vector<std::string> parts = SplitPath(path);
    std::vector<PathComponent> components;
    for (const std::string& p : parts) {
      components.push_back({nullptr, 0, p.c_str(), static_cast<uint32_t>(p.size())});
    }
    char16_t* wide = nullptr;
    Status error = media_->OpenPath(components.data(), components.size(), id, info,
                                    name != nullptr ? &wide : nullptr);
    if (name != nullptr) {
      name->clear();
      for (const char16_t* p = wide; p != nullptr && *p != 0; ++p) name->push_back(char(*p));
      media_->FreeName(wide);
    }
    return error;
  }

  // Lists with cursor 1 and ends that listing, so a second call starts at the first child again.
  // Keys uses cursor 2, which keeps the two independent of each other. A test that left its own
  // listing open under cursor 1 would see it resumed here.
  std::vector<std::string> Names(uint64_t id) {
    Collector all;
    EXPECT_EQ(media_->List(id, 1, &all), 0u);
    EXPECT_EQ(media_->EndList(id, 1), 0u);
    std::vector<std::string> names;
    for (const Entry& e : all.entries) names.push_back(e.name);
    return names;
  }

  std::vector<uint64_t> Keys(uint64_t id) {
    Collector all;
    EXPECT_EQ(media_->List(id, 2, &all), 0u);
    EXPECT_EQ(media_->EndList(id, 2), 0u);
    std::vector<uint64_t> keys;
    for (const Entry& e : all.entries) keys.push_back(e.entry.key);
    return keys;
  }

  // The media works on these two through pointers. They may be changed between calls, and they
  // must stay alive until TearDown has released the media, which happens before the fixture's
  // members are destroyed.
  ImageReaderScript image_;
  VolumeScript volume_;
  Media* media_ = nullptr;
};

}  // namespace

// ---- Node memory --------------------------------------------------------------------------------

TEST_F(MediaTest, NodeMemoryPacksSlabsAndGivesLargeRequestsBlocksOfTheirOwn) {
  OpenBlank();
  auto at = [](void* p) { return reinterpret_cast<uintptr_t>(p); };
  // A slab of its own for an exact fit, then packing in 8-byte steps.
  uint8_t* full = static_cast<uint8_t*>(media_->AllocateNodeMemory(IsoFs::kNodeSlabBytes));
  ASSERT_NE(full, nullptr);
  std::memset(full, 0xAB, IsoFs::kNodeSlabBytes);
  uint8_t* a = static_cast<uint8_t*>(media_->AllocateNodeMemory(24));
  uint8_t* b = static_cast<uint8_t*>(media_->AllocateNodeMemory(10));
  uint8_t* c = static_cast<uint8_t*>(media_->AllocateNodeMemory(1));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(at(b), at(a) + 24);
  EXPECT_EQ(at(c), at(b) + 16);
  EXPECT_EQ(at(a) % 8, 0u);
  // A request above the slab size is a block of its own and leaves the newest slab in use.
  size_t bigSize = IsoFs::kNodeSlabBytes + 1;
  uint8_t* big = static_cast<uint8_t*>(media_->AllocateNodeMemory(bigSize));
  ASSERT_NE(big, nullptr);
  for (size_t i = 0; i < bigSize; ++i) ASSERT_EQ(big[i], 0) << i;
  std::memset(big, 0xCD, bigSize);
  uint8_t* d = static_cast<uint8_t*>(media_->AllocateNodeMemory(8));
  EXPECT_EQ(at(d), at(c) + 8);
  // Filling a fresh slab to the byte: 249992 + 8 fit, the next byte does not.
  uint8_t* e = static_cast<uint8_t*>(media_->AllocateNodeMemory(249990));
  uint8_t* f = static_cast<uint8_t*>(media_->AllocateNodeMemory(8));
  uint8_t* g = static_cast<uint8_t*>(media_->AllocateNodeMemory(1));
  ASSERT_TRUE(e && f && g);
  EXPECT_EQ(at(f), at(e) + 249992);
  EXPECT_NE(at(g), at(f) + 8);
  EXPECT_EQ(g[0], 0);
  std::memset(e, 0x11, 249990);
  std::memset(f, 0x22, 8);
  // A refused heap request is a null result.
  SetMediaAllocFailure(0);
  EXPECT_EQ(media_->AllocateNodeMemory(IsoFs::kNodeSlabBytes + 8), nullptr);
  EXPECT_EQ(media_->AllocateNodeMemory(IsoFs::kNodeSlabBytes), nullptr);
  MediaNode* node = nullptr;
  const Status error =
      media_->AddChild(&node, nullptr, media_->mediaFolder, std::string(250000, 'x').c_str(),
                       250000, 250000, 9, IsoFs::kNodeFile);
  EXPECT_EQ(error, 14u);
  EXPECT_EQ(node, nullptr);
}

// ---- Name order and equal names -----------------------------------------------------------------

TEST_F(MediaTest, ChildrenFollowCaseFoldedNameOrderAndEqualNamesGoBehindTheFirst) {
  struct Add {
    const char* name;
    size_t shortLength;  // npos: whole name
    uint64_t key;
  };
  struct Case {
    const char* what;
    std::vector<Add> adds;
    std::vector<std::string> names;  // listed, in order
    // Keys tell apart entries that share a name, which the list of names alone cannot do.
    std::vector<uint64_t> keys;
    const char* lookup;  // a name whose lookup must find `foundKey`
    uint64_t foundKey;
  };
  const size_t all = std::string::npos;
  // An equal name is put directly behind the first of its kind, not behind the last: 1, then 1 2,
  // then 1 3 2. In the short-name case key 2 finds "A" taken and becomes "A;2"; key 3 does too and
  // goes behind key 2, giving 1 2 3 4. Lookup in another spelling finds the first of equal names.
  const Case cases[] = {
      {"three equal names: the third ends second",
       {{"A", all, 1}, {"A", all, 2}, {"A", all, 3}},
       {"A", "A", "A"},
       {1, 3, 2},
       "a",
       1},
      {"names differing in case: the second goes right after the first",
       {{"README", all, 1}, {"readme", all, 2}, {"Other", all, 3}},
       {"Other", "README", "readme"},
       {3, 1, 2},
       "ReadMe",
       1},
      {"a taken short name makes the node carry its full name",
       {{"A;1", 1, 1}, {"A;2", 1, 2}, {"A;2", 1, 3}, {"B;1", 1, 4}},
       {"A", "A;2", "A;2", "B"},
       {1, 2, 3, 4},
       "A;2",
       2},
      {"code points fold before they compare; a prefix sorts first; a broken byte last",
       {{"\xC3\x89t\xC3\xA9", all, 1},
        {"z", all, 2},
        {"\xFF", all, 3},
        {"ab", all, 4},
        {"B", all, 5},
        {"abc", all, 6},
        {"\xC3\xA9T\xC3\x89", all, 7}},
       {"ab", "abc", "B", "z", "\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", "\xFF"},
       {4, 6, 5, 2, 1, 7, 3},
       "\xC3\xA9t\xC3\xA9",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own media, as a directory is read once and its children stay. The old
    // media goes before volume_ is reset, since its volume still points there, and the pointer is
    // cleared so that it is not released twice.
    TearDown();
    media_ = nullptr;
    volume_ = VolumeScript();
    OpenBlank();
    AttachVolume();
    for (const Add& add : c.adds) {
      FakeChild child;
      child.name = add.name;
      child.shortLength = add.shortLength;
      child.key = add.key;
      volume_.dirs[1000].push_back(child);
    }
    NodeInfo info{};
    ASSERT_EQ(Open("", 1, &info), 0u);
    EXPECT_EQ(Names(1), c.names);
    EXPECT_EQ(Keys(1), c.keys);
    ASSERT_EQ(Open(c.lookup, 2, &info), 0u);
    EXPECT_EQ(info.entry.key, c.foundKey);
  }
}

// ---- Deferred work ------------------------------------------------------------------------------

TEST_F(MediaTest, DeferredWorkRunsInImageOrderWithEqualOffsetsNewestFirst) {
  OpenBlank();
  AttachVolume();
  FakeChild a = Child("a"), b = Child("b"), c = Child("c"), d = Child("d");
  a.work = {30};
  b.work = {10};
  c.work = {20};
  // The second offset does not fit in 32 bits. Cut to its low half it would be 0 and run first
  // instead of last.
  d.work = {10, 0x100000000ull};
  volume_.dirs[1000] = {a, b, c, d};
  // Work run at 20 queues a further item at 15, which runs in the same pass, before 30.
  volume_.followUps[20] = 15;
  NodeInfo info{};
  ASSERT_EQ(Open("", 1, &info), 0u);
  Collector one;
  ASSERT_EQ(media_->List(1, 1, &one), 0u);
  // Queued in name-script order as a 30, b 10, c 20, d 10 and d at 4 GiB. The two at 10 run newest
  // first, so d precedes b. Running c at 20 queues 15, now the lowest offset left, so it runs next
  // although the pass has already gone beyond it.
  const std::vector<std::pair<uint64_t, std::string>> expected = {
      {10, "d"}, {10, "b"}, {20, "c"}, {15, "c"}, {30, "a"}, {0x100000000ull, "d"}};
  EXPECT_EQ(volume_.workRun, expected);
  // The directory was read once, also when looked at again.
  ASSERT_EQ(Open("a", 2, &info), 0u);
  Collector again;
  ASSERT_EQ(media_->List(1, 7, &again), 0u);
  EXPECT_EQ(volume_.directoryReads[1000], 1);
}

TEST_F(MediaTest, QueuedWorkIsDroppedWhenItsScratchBufferCannotBeHad) {
  OpenBlank();
  AttachVolume();
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<FakeWork> item(new (std::nothrow) FakeWork);
    ASSERT_NE(item, nullptr);
    item->node = media_->mainRoot;
    media_->QueueWork(std::move(item), 100 * i);
  }
  // A countdown of 0 makes media allocations fail from the next one on, and -1 ends that. It is
  // set after the three items are queued, so that the run itself meets the failure. The items must
  // leave the queue then: if they stayed, the second run would carry them out.
  SetMediaAllocFailure(0);
  media_->RunQueuedWork();
  SetMediaAllocFailure(-1);
  EXPECT_TRUE(volume_.workRun.empty());
  // Nothing is left to run.
  media_->RunQueuedWork();
  EXPECT_TRUE(volume_.workRun.empty());
  // An item still queued when the media goes is deleted unrun (the leak checker watches).
  std::unique_ptr<FakeWork> late(new (std::nothrow) FakeWork);
  ASSERT_NE(late, nullptr);
  late->node = media_->mainRoot;
  media_->QueueWork(std::move(late), 5);
}

// ---- Paths, ids, listings -----------------------------------------------------------------------

class MediaTreeTest : public MediaTest {
 protected:
  void SetUp() override {
    OpenBlank(64 * 2048);
    // The factor 7 alone repeats every 256 bytes and would make all blocks alike; adding the block
    // number makes each of the 64 blocks differ. The pattern is written after opening, so the
    // volume scan has seen zeros, not this data.
    for (size_t i = 0; i < image_.image.size(); ++i) image_.image[i] = uint8_t(i * 7 + i / 2048);
    AttachVolume();
    FakeChild dir = Child("dir", IsoFs::kNodeDirectory, 2000);
    FakeChild file = Child("file", IsoFs::kNodeFile, 3000);
    file.extents = {{4, 100}};
    FakeChild empty = Child("empty", IsoFs::kNodeDirectory, 4000);
    // Neither this list nor the one of "dir" is in name order; listings must give dir, empty, file
    // and x, y, z.
    volume_.dirs[1000] = {dir, file, empty};
    FakeChild x = Child("x", IsoFs::kNodeFile, 2001);
    FakeChild y = Child("y", IsoFs::kNodeFile, 2002);
    FakeChild z = Child("z", IsoFs::kNodeFile, 2003);
    volume_.dirs[2000] = {z, x, y};
  }
};

TEST_F(MediaTreeTest, PathsResolveOrReportWhichComponentFailed) {
  struct Case {
    const char* path;
    uint32_t error;
    uint64_t key;
    const char* name;
  };
  // The error depends on where resolution stops: 2 when just the last component fails, 3 when an
  // earlier one does. "dir/y/missing" gives 2, while "dir/y/z/w" stops at z with w still to come
  // and gives 3. Names come back as stored, so ".$MEDIA" returns ".$media", and the main root's
  // name is empty although its node is called "fake".
  const Case cases[] = {
      {"", 0, 1000, ""},
      {"dir/y", 0, 2002, "y"},
      {"DIR/Y", 0, 2002, "y"},
      {".$MEDIA", 0, 1, ".$media"},
      {".$media/image.iso", 0, 2, "image.iso"},
      {".$media/FAKE/dir", 0, 2000, "dir"},
      {".$media/.$media", 2, 0, ""},  // the hidden folder is not in any folder
      {"missing/y/z", 3, 0, ""},
      {"dir/missing/z", 3, 0, ""},
      {"dir/y/missing", 2, 0, ""},  // y is a file: the last component cannot be resolved
      {"dir/y/z/w", 3, 0, ""},
      {"dir/missing", 2, 0, ""},
      {"empty/x", 2, 0, ""},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NodeInfo info{};
    std::string name = "unset";
    EXPECT_EQ(Open(c.path, id, &info, &name), c.error);
    if (c.error == 0) {
      EXPECT_EQ(info.entry.key, c.key);
      EXPECT_EQ(name, c.name);
      // Several paths lead to the same node, and an open node keeps its first id. Closing it fully
      // lets the next case open it under a new one.
      ASSERT_EQ(media_->Close(info.id, kAll), 0u);
    }
    ++id;
  }
}

// Names that differ only in case are separate entries: a path that spells one exactly reaches it,
// any other spelling the first of them.
class CaseOnlyNamesTest : public MediaTest {
 protected:
  void SetUp() override {
    OpenBlank(64 * 2048);
    AttachVolume();
    volume_.dirs[1000] = {
        Child("README", IsoFs::kNodeFile, 2000), Child("readme", IsoFs::kNodeFile, 3000),
        Child("Dir", IsoFs::kNodeDirectory, 4000), Child("dir", IsoFs::kNodeDirectory, 5000)};
    volume_.dirs[4000] = {Child("a.txt", IsoFs::kNodeFile, 4001)};
    volume_.dirs[5000] = {Child("b.txt", IsoFs::kNodeFile, 5001)};
  }
};

TEST_F(CaseOnlyNamesTest, ExactSpellingReachesItsOwnEntry) {
  // The exact spelling decides at each level, without trying the others afterwards: "dir/a.txt"
  // enters the second folder, which holds just b.txt, and fails with 2. "DIR/a.txt" matches
  // neither spelling, takes the first folder, and finds the file.
  const struct {
    const char* path;
    uint32_t error;
    uint64_t key;
  } cases[] = {
      {"README", 0, 2000},    {"readme", 0, 3000}, {"ReadMe", 0, 2000},    {"Dir/a.txt", 0, 4001},
      {"dir/b.txt", 0, 5001}, {"dir/a.txt", 2, 0}, {"DIR/a.txt", 0, 4001},
  };
  uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    NodeInfo info{};
    EXPECT_EQ(Open(c.path, id++, &info), c.error);
    if (c.error == 0) {
      EXPECT_EQ(info.entry.key, c.key);
      ASSERT_EQ(media_->Close(info.id, kAll), 0u);
    }
  }
}

TEST_F(MediaTreeTest, SecondOpenKeepsTheFirstIdUntilClosedCompletely) {
  NodeInfo first{}, second{};
  ASSERT_EQ(Open("file", 5, &first), 0u);
  EXPECT_EQ(first.id, 5u);
  EXPECT_EQ(first.openCount, 1u);
  EXPECT_EQ(first.entry.size, 100u);
  EXPECT_EQ(first.entry.type, IsoFs::kNodeFile);
  ASSERT_EQ(Open("FILE", 6, &second), 0u);
  EXPECT_EQ(second.id, 5u);
  EXPECT_EQ(second.openCount, 2u);
  NodeInfo none{};
  // The second open offered id 6 but the node kept 5, so 6 names nothing; 87 is the answer for
  // such an id. Callers must use the id returned in NodeInfo.
  EXPECT_EQ(media_->GetInfo(6, &none), 87u);
  // Closing with a count older than the last open changes nothing; the id still reads.
  EXPECT_EQ(media_->Close(5, 1), 0u);
  uint8_t byte = 0;
  uint32_t got = 0;
  EXPECT_EQ(media_->ReadData(5, 0, &byte, 1, &got), 0u);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(media_->Close(5, kAll), 0u);
  EXPECT_EQ(media_->ReadData(5, 0, &byte, 1, &got), 87u);
  // A failed read still sets the count, to 0, so no earlier count is left standing.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(media_->Close(5, kAll), 87u);
  // The node is free for a new id.
  ASSERT_EQ(Open("file", 7, &first), 0u);
  EXPECT_EQ(first.id, 7u);
  EXPECT_EQ(first.openCount, 1u);
}

TEST_F(MediaTreeTest, MainRootCountedByGetInfoStillGetsAnIdWhenOpened) {
  NodeInfo info{};
  // Id 0 reaches the main root without any open. The root must still count as having no id
  // afterwards, or the following open would keep 0 instead of taking 9.
  ASSERT_EQ(media_->GetInfo(0, &info), 0u);
  EXPECT_EQ(info.entry.key, 1000u);
  EXPECT_EQ(info.id, 0u);
  ASSERT_EQ(Open("", 9, &info), 0u);
  EXPECT_EQ(info.id, 9u);
  EXPECT_EQ(Names(9), (std::vector<std::string>{"dir", "empty", "file"}));
}

TEST_F(MediaTreeTest, ListingsResumeWhereTheReceiverStopped) {
  NodeInfo info{};
  ASSERT_EQ(Open("dir", 1, &info), 0u);
  // One entry per call, each child once, in name order; then the end on every call.
  Collector one(1);
  // The first three calls take x, y and z. The third stops with *more at 0 right after z, so it
  // does not report the end yet; the fourth and fifth do, which makes two ends.
  for (int call = 0; call < 5; ++call) {
    one.NewCall();
    ASSERT_EQ(media_->List(1, 11, &one), 0u);
  }
  ASSERT_EQ(one.entries.size(), 3u);
  EXPECT_EQ(one.entries[0].name, "x");
  EXPECT_EQ(one.entries[1].name, "y");
  EXPECT_EQ(one.entries[2].name, "z");
  EXPECT_EQ(one.ends, 2);
  // A refused entry is offered again by the next call with the same cursor.
  Collector picky;
  // The first call takes x, asks for more and refuses y, so it stops without an end. The second
  // goes on with y and z and then reaches the end, giving three entries and one end in all.
  picky.refuse = "y";
  ASSERT_EQ(media_->List(1, 12, &picky), 0u);
  ASSERT_EQ(picky.entries.size(), 1u);
  EXPECT_EQ(picky.ends, 0);
  ASSERT_EQ(media_->List(1, 12, &picky), 0u);
  ASSERT_EQ(picky.entries.size(), 3u);
  EXPECT_EQ(picky.entries[1].name, "y");
  EXPECT_EQ(picky.ends, 1);
  // Cursor 0 continues a running listing of the id.
  Collector zero;
  // Leaves cursor 12 as the one running listing of this id. It already stands at its end, so
  // cursor 0 yields no entries and one end.
  ASSERT_EQ(media_->EndList(1, 11), 0u);
  ASSERT_EQ(media_->List(1, 0, &zero), 0u);
  EXPECT_TRUE(zero.entries.empty());
  EXPECT_EQ(zero.ends, 1);
  // EndList and Close drop the cursors; a new listing starts at the first child.
  ASSERT_EQ(media_->EndList(1, 12), 0u);
  EXPECT_EQ(media_->EndList(1, 12), 87u);
  EXPECT_EQ(media_->EndList(1, 11), 87u);
  Collector fresh(1);
  ASSERT_EQ(media_->List(1, 13, &fresh), 0u);
  // The id still lists after this call, as the next List succeeds; what is gone is the position of
  // cursor 13. So x comes a second time where y would have followed.
  ASSERT_EQ(media_->Close(1, 1), 0u);
  fresh.NewCall();
  ASSERT_EQ(media_->List(1, 13, &fresh), 0u);
  ASSERT_EQ(fresh.entries.size(), 2u);
  EXPECT_EQ(fresh.entries[1].name, "x");
  EXPECT_EQ(media_->List(99, 1, &fresh), 87u);
}

TEST_F(MediaTreeTest, ListEntriesGiveSizesOfFilesOnly) {
  // Works although the volume is already attached, because the root directory has not been read
  // yet.
  volume_.dirs[1000][0].extents = {{7, 4096}};  // "dir" with data of its own
  NodeInfo info{};
  ASSERT_EQ(Open("", 1, &info), 0u);
  Collector all;
  ASSERT_EQ(media_->List(1, 1, &all), 0u);
  ASSERT_EQ(all.entries.size(), 3u);
  EXPECT_EQ(all.entries[0].name, "dir");
  EXPECT_EQ(all.entries[0].entry.size, 0u);
  EXPECT_EQ(all.entries[2].entry.size, 100u);
  ASSERT_EQ(Open("dir", 2, &info), 0u);
  // The same directory shows size 0 as a list entry but its real 4096 bytes when opened itself.
  EXPECT_EQ(info.entry.size, 4096u);
  // A file lists as empty.
  ASSERT_EQ(Open("file", 3, &info), 0u);
  Collector none;
  ASSERT_EQ(media_->List(3, 1, &none), 0u);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.ends, 1);
}

// The failure stays with the directory, told with the volume's words and the directory's name;
// the listing itself succeeds and the directory is not read again.
TEST_F(MediaTreeTest, FailedDirectoryReadKeepsTheChildrenMadeBeforeIt) {
  volume_.dirErrors[2000] = Status(11, "the entry after 'z' is damaged");
  NodeInfo info{};
  ASSERT_EQ(Open("dir", 1, &info), 0u);
  EXPECT_EQ(Names(1), (std::vector<std::string>{"x", "y", "z"}));
  ASSERT_EQ(Open("dir/x", 2, &info), 0u);
  EXPECT_EQ(volume_.directoryReads[2000], 1);
  const MediaNode* dir = nullptr;
  for (rblink_t* l = rb_next(media_->mainRoot->children, nullptr); l != nullptr;
       l = rb_next(media_->mainRoot->children, l)) {
    const MediaNode* child = reinterpret_cast<const MediaNode*>(reinterpret_cast<const char*>(l) -
                                                                offsetof(MediaNode, siblingLink));
    if (std::strcmp(child->name, "dir") == 0) dir = child;
  }
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->directoryState, IsoFs::DirectoryState::kFailed);
  for (int asked = 0; asked < 2; ++asked) {
    const Status failure = media_->DirectoryFailure(dir);
    EXPECT_EQ(failure, 11u);
    EXPECT_EQ(failure.words(), "the directory 'dir': the entry after 'z' is damaged");
  }
  // Directories read whole, and files, have no failure to tell.
  EXPECT_EQ(media_->mainRoot->directoryState, IsoFs::DirectoryState::kRead);
  EXPECT_EQ(media_->DirectoryFailure(media_->mainRoot), 0u);
}

TEST_F(MediaTreeTest, HiddenFolderHoldsTheImageAndTheVolumeRoots) {
  NodeInfo info{};
  ASSERT_EQ(Open(".$media", 1, &info), 0u);
  EXPECT_EQ(info.entry.type, IsoFs::kNodeDirectory);
  EXPECT_EQ(Names(1), (std::vector<std::string>{"fake", "image.iso"}));
  ASSERT_EQ(Open(".$media/image.iso", 2, &info), 0u);
  EXPECT_EQ(info.entry.size, 64u * 2048);
  // The raw image: block 0 is the image's first block, not zeros.
  uint8_t buffer[3000];
  uint32_t got = 0;
  ASSERT_EQ(media_->ReadData(2, 0, buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(got, sizeof buffer);
  EXPECT_EQ(std::memcmp(buffer, image_.image.data(), sizeof buffer), 0);
  // A read over the end of the data is shortened to what is there and is no error; here 10 bytes
  // remain.
  ASSERT_EQ(media_->ReadData(2, 64 * 2048 - 10, buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::memcmp(buffer, image_.image.data() + 64 * 2048 - 10, 10), 0);
  // Volume information: from the volume, or nothing for a node without one.
  volume_.creationTime = 0x1D2E3F40;
  volume_.label = u"LABEL";
  uint64_t created = 0;
  char16_t* label = nullptr;
  ASSERT_EQ(media_->QueryVolumeInfo(0, &created, &label), 0u);
  EXPECT_EQ(created, 0x1D2E3F40u);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(std::u16string(label), u"LABEL");
  MediaFree(label);
  // Id 2 is the image file, which belongs to no volume. The call succeeds and leaves both outputs
  // untouched, so a caller has to set them beforehand; the 5 surviving proves it.
  created = 5;
  label = nullptr;
  EXPECT_EQ(media_->QueryVolumeInfo(2, &created, &label), 0u);
  EXPECT_EQ(created, 5u);
  EXPECT_EQ(label, nullptr);
  EXPECT_EQ(media_->QueryVolumeInfo(77, &created, &label), 87u);
  uint64_t bytes = 0;
  EXPECT_EQ(media_->GetImageSize(&bytes), 0u);
  EXPECT_EQ(bytes, 64u * 2048);
  EXPECT_EQ(media_->CloseImageFiles(), 0u);
  EXPECT_EQ(image_.closeFilesCalls, 1);
}

// ---- Data reads ---------------------------------------------------------------------------------

TEST_F(MediaTest, DataReadsWalkTheExtents) {
  OpenBlank(64 * 2048);
  for (size_t i = 0; i < image_.image.size(); ++i) image_.image[i] = uint8_t(i * 13 + i / 2048);
  AttachVolume();
  // "pieces": block 0 (not recorded: zeros), block 5, then blocks 9-10, 2048 + 2048 + 3000 bytes.
  FakeChild pieces = Child("pieces");
  pieces.extents = {{0, 2048}, {5, 2048}, {9, 3000}};
  // "embedded": 50 bytes 100 bytes into block 3.
  FakeChild embedded = Child("embedded");
  embedded.extents = {{3, 2048}};
  embedded.size = 50;
  embedded.firstBlockOffset = 100;
  // "short": extents of one block under a size of three.
  FakeChild cut = Child("short");
  cut.extents = {{6, 2048}};
  cut.size = 3 * 2048;
  volume_.dirs[1000] = {pieces, embedded, cut};

  // Builds the expected bytes straight from the image, independent of the media. The runs are laid
  // out in whole blocks, with zeros for block 0, and then cut to the wanted range. For data inside
  // a block, from must include the offset: byte 49 of "embedded" is 100 + 49 = 149.
  auto expected = [&](const std::vector<std::pair<uint32_t, uint32_t>>& runs, uint64_t from,
                      uint64_t count) {  // runs: (block, blocks) of the data space
    std::vector<uint8_t> data;
    for (auto run : runs) {
      for (uint64_t i = 0; i < uint64_t{run.second} * 2048; ++i) {
        data.push_back(run.first == 0 ? 0 : image_.image[run.first * 2048ull + i]);
      }
    }
    return std::vector<uint8_t>(data.begin() + from, data.begin() + from + count);
  };
  const std::vector<std::pair<uint32_t, uint32_t>> piecesRuns = {{0, 1}, {5, 1}, {9, 2}};
  struct Case {
    const char* path;
    uint64_t offset;
    uint32_t length;
    uint32_t error;
    std::vector<uint8_t> bytes;
  };
  // The size limits a read silently, but extents that end before the size are error 38. "pieces"
  // has 7096 bytes, so 7000 bytes from 100 give 6996. "short" claims 6144 bytes but holds 2048:
  // from 1000 it yields 1048 bytes together with 38, and from 2048 it fails at once.
  const Case cases[] = {
      {"pieces", 0, 10, 0, expected(piecesRuns, 0, 10)},
      {"pieces", 2040, 20, 0, expected(piecesRuns, 2040, 20)},
      {"pieces", 100, 7000, 0, expected(piecesRuns, 100, 6996)},  // up to the size
      {"pieces", 7000, 100, 0, expected(piecesRuns, 7000, 96)},   // crosses the end
      {"pieces", 7096, 10, 0, {}},                                // at the end
      {"pieces", 1u << 31, 10, 0, {}},                            // far past it
      {"embedded", 0, 1000, 0, expected({{3, 1}}, 100, 50)},
      {"embedded", 49, 10, 0, expected({{3, 1}}, 149, 1)},
      {"short", 1000, 4000, 38, expected({{6, 1}}, 1000, 1048)},
      {"short", 2048, 100, 38, {}},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
    NodeInfo info{};
    ASSERT_EQ(Open(c.path, id, &info), 0u);
    // The 16 spare bytes keep buffer[got] valid even for a full read and show whether anything was
    // written behind it.
    std::vector<uint8_t> buffer(c.length + 16, 0xEE);
    // A value no case expects, so a read that forgot to set the count would be noticed, also where
    // 0 is right.
    uint32_t got = 12345;
    // Uses the returned id, not the one passed in: the nodes stay open between cases, so repeated
    // paths keep the id of their first open.
    EXPECT_EQ(media_->ReadData(info.id, c.offset, buffer.data(), c.length, &got), c.error);
    ASSERT_EQ(got, c.bytes.size());
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buffer.begin()));
    EXPECT_EQ(buffer[got], 0xEE);  // nothing written past what was read
    ++id;
  }
  // A reader error ends the read; the bytes before it count.
  image_.badBlocks[9] = 11;
  NodeInfo info{};
  ASSERT_EQ(Open("pieces", 50, &info), 0u);
  std::vector<uint8_t> buffer(7096);
  uint32_t got = 0;
  EXPECT_EQ(media_->ReadData(info.id, 0, buffer.data(), 7096, &got), 11u);
  // The zero block and block 5 make 4096 bytes; block 9 comes next and fails.
  EXPECT_EQ(got, 4096u);
}

// ---- The directory stream -----------------------------------------------------------------------

TEST_F(MediaTest, DirectoryStreamDeliversTheDataAndItsImageOffsets) {
  OpenBlank(32 * 2048);
  for (size_t i = 0; i < image_.image.size(); ++i) image_.image[i] = uint8_t(i * 5 + i / 2048);
  MediaNode* node = nullptr;
  ASSERT_EQ(media_->AddChild(&node, nullptr, nullptr, "d", 1, 1, 5, IsoFs::kNodeDirectory), 0u);
  // The first extent is filled in by hand, as it is part of the node; AppendExtent then links
  // further ones behind it and raises the size: 2048 + 2048 + 3000 = 7096.
  node->firstExtent.block = 4;
  node->firstExtent.blockCount = 1;
  node->size = 2048;
  ASSERT_EQ(media_->AppendExtent(node, 0, 2048), 0u);   // zeros
  ASSERT_EQ(media_->AppendExtent(node, 10, 3000), 0u);  // 2 blocks, 3000 bytes
  EXPECT_EQ(node->size, 7096u);
  ASSERT_NE(node->firstExtent.next, nullptr);
  EXPECT_EQ(node->firstExtent.next->next->blockCount, 2u);

  // The stream works through this one-block buffer, which belongs to the caller and must last as
  // long as the stream is used.
  std::vector<uint8_t> block(2048);
  DirectoryStream s;
  media_->OpenStream(&s, node, block.data());
  uint8_t out[40];
  uint64_t position = 0;
  ASSERT_EQ(media_->ReadStream(&s, out, 10, &position), 0u);
  EXPECT_EQ(position, 4u * 2048);
  EXPECT_EQ(std::memcmp(out, &image_.image[4 * 2048], 10), 0);
  // Skipping to the block boundary, then into the zero block.
  ASSERT_EQ(media_->SkipToBoundary(&s, 2048), 0u);
  ASSERT_EQ(media_->ReadStream(&s, out, 4, &position), 0u);
  // Bytes of an unrecorded block have no place in the image, so their position is reported as 0.
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
  ASSERT_EQ(media_->SkipToBoundary(&s, 4), 0u);  // already aligned
  // A null buffer discards the data. These 4090 bytes are the 2044 left in the zero block plus
  // 2046 of block 10, which leaves 2 bytes before the block's end.
  ASSERT_EQ(media_->ReadStream(&s, nullptr, 2048 - 4 + 2046, nullptr), 0u);
  // A read across the block boundary inside the last extent names its first byte.
  ASSERT_EQ(media_->ReadStream(&s, out, 4, &position), 0u);
  EXPECT_EQ(position, 10u * 2048 + 2046);
  EXPECT_EQ(std::memcmp(out, &image_.image[10 * 2048 + 2046], 4), 0);
  ASSERT_EQ(media_->SkipToBoundary(&s, 4), 0u);
  // The last read ended 2 bytes into block 11, so the skip to a multiple of 4 moves 2 bytes on.
  EXPECT_EQ(s.position, 11u * 2048 + 4);
  // The size ends the data before the extents do.
  ASSERT_EQ(media_->ReadStream(&s, nullptr, 3000 - 2048 - 4, nullptr), 0u);
  EXPECT_EQ(media_->ReadStream(&s, out, 1, nullptr), 38u);

  // Data embedded in a block: the stream starts at the offset.
  node->firstExtent.next = nullptr;
  node->firstExtent.block = 7;
  node->firstBlockOffset = 300;
  node->size = 20;
  media_->OpenStream(&s, node, block.data());
  ASSERT_EQ(media_->ReadStream(&s, out, 3, &position), 0u);
  EXPECT_EQ(position, 7u * 2048 + 300);
  EXPECT_EQ(std::memcmp(out, &image_.image[7 * 2048 + 300], 3), 0);
  ASSERT_EQ(media_->SkipToBoundary(&s, 4), 0u);
  EXPECT_EQ(s.position, 7u * 2048 + 304);
  // Three bytes were read and one skipped, so 16 of the 20 remain. Asking for 17 fails as a whole
  // with 38.
  EXPECT_EQ(media_->ReadStream(&s, out, 17, nullptr), 38u);

  // A stream over a block in memory.
  std::vector<uint8_t> held(2048);
  for (size_t i = 0; i < held.size(); ++i) held[i] = uint8_t(i);
  // The stream covers 8 bytes from offset 1000 of the buffer, and positions are counted from the
  // buffer's start. The byte there is 1000 modulo 256 = 232.
  media_->OpenMemoryStream(&s, held.data(), 1000, 8);
  ASSERT_EQ(media_->ReadStream(&s, out, 8, &position), 0u);
  EXPECT_EQ(position, 1000u);
  EXPECT_EQ(out[0], uint8_t(1000));
  EXPECT_EQ(out[7], uint8_t(1007));
  EXPECT_EQ(media_->ReadStream(&s, out, 1, nullptr), 38u);

  // A reader error comes back as it is.
  image_.badBlocks[12] = 23;
  node->firstExtent.block = 12;
  // The offset from the previous part would otherwise still apply to block 12.
  node->firstBlockOffset = 0;
  media_->OpenStream(&s, node, block.data());
  EXPECT_EQ(media_->ReadStream(&s, out, 1, nullptr), 23u);
}

// ---- Opening ------------------------------------------------------------------------------------

TEST_F(MediaTest, BlockCountIsTheImageSizeInWholeBlocks) {
  struct Case {
    uint64_t size;
    uint32_t blocks;
  };
  const Case cases[] = {
      {5623808, 2746},
      {5623809, 2746},
      {2047, 0},
      {0, 0},
      {0xFFFFFFFFull * 2048, 0xFFFFFFFFu},
      {0x1FFFFFFFFull * 2048 + 5, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ImageReaderScript script;
    script.size = c.size;  // the bytes read as zeros
    Media* media = nullptr;
    ASSERT_EQ(OpenFake(&media, &script), 0u);
    EXPECT_EQ(media->blockCount, c.blocks);
    // The raw image keeps every byte, a partial last block too.
    EXPECT_EQ(media->imageBytes, c.size);
    EXPECT_EQ(media->mediaFolder->key, 1u);
    media->Release();
  }
}

TEST_F(MediaTest, ImageWithoutVolumesHasNoMainRoot) {
  OpenBlank();
  EXPECT_EQ(media_->mainRoot, nullptr);
  NodeInfo info{};
  const Status opened = Open("", 1, &info);
  EXPECT_EQ(opened, 2u);
  EXPECT_EQ(opened.words(), "holds no file tree: no ISO 9660 or UDF volume found");
  const Status asked = media_->GetInfo(0, &info);
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(asked.words(), "holds no file tree: no ISO 9660 or UDF volume found");
  EXPECT_EQ(Open("a", 1, &info), 2u);
  EXPECT_EQ(Open("a/b", 1, &info), 3u);
  EXPECT_EQ(Open(".$media/image.iso", 1, &info), 0u);
}

// The volume descriptors could not be read: the main root's absence is told by that read, and
// a damaged read (not a short image) is the error too.
TEST_F(MediaTest, UnreadDescriptorsTellWhyThereIsNoTree) {
  const struct {
    uint32_t readError;
    uint32_t error;
    const char* says;
  } cases[] = {
      {kErrorBadFormat, kErrorBadFormat, "no volume could be read: block 16 is bad"},
      {kErrorHandleEof, kErrorFileNotFound, "holds no file tree: block 16 is bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    image_.image.assign(64 * 2048, 0);
    image_.badBlocks = {{16, c.readError}};
    Media* media = nullptr;
    const Status opened = OpenFake(&media, &image_);
    ASSERT_EQ(opened, 0u);
    EXPECT_EQ(opened.words(), "");  // passed over while opening
    NodeInfo info{};
    const Status root = media->OpenPath(nullptr, 0, 1, &info, nullptr);
    EXPECT_EQ(root, c.error);
    EXPECT_EQ(root.words(), c.says);
    media->Release();
  }
}

// An image shorter than its volumes declare: the verification and every read that finds the
// end say by how much.
TEST_F(MediaTest, TruncatedImageIsNamedWithItsSizes) {
  image_.badBlocks = {{39, kErrorHandleEof}};
  OpenBlank(40 * 2048);
  media_->DeclareSize(50 * 2048);
  const Status verified = media_->Verify(nullptr);
  EXPECT_EQ(verified, kErrorHandleEof);
  EXPECT_EQ(verified.words(), "the image is truncated: 81920 of 102400 bytes");
  NodeInfo info{};
  ASSERT_EQ(Open(".$media/image.iso", 1, &info), 0u);
  std::vector<uint8_t> buffer(4096);
  uint32_t got = 0;
  const Status read = media_->ReadData(info.id, 38 * 2048, buffer.data(), 4096, &got);
  EXPECT_EQ(read, kErrorHandleEof);
  EXPECT_EQ(read.words(), "the image is truncated: 81920 of 102400 bytes");
}

TEST_F(MediaTest, FailedOpenReportsTheErrorAndLeavesNoMedia) {
  image_.image.assign(64 * 2048, 0);
  image_.openError = 1305;
  Media* media = reinterpret_cast<Media*>(this);
  EXPECT_EQ(OpenFake(&media, &image_), 1305u);
  EXPECT_EQ(media, nullptr);
  media = reinterpret_cast<Media*>(this);
  const Status error =
      Media::OpenMedia(&media, u"/nonexistent-korvo/image.iso", kInvalidFile, kInvalidFile);
  EXPECT_TRUE(error == 2u || error == 3u) << error;
  EXPECT_EQ(media, nullptr);
}

TEST_F(MediaTest, OpenSurvivesEveryAllocationFailure) {
  image_.image.assign(64 * 2048, 0);
  for (int64_t countdown = 0;; ++countdown) {
    SCOPED_TRACE(countdown);
    SetMediaAllocFailure(countdown);
    Media* media = nullptr;
    const Status error = OpenFake(&media, &image_);
    SetMediaAllocFailure(-1);
    if (error.ok()) {
      ASSERT_NE(media, nullptr);
      media->Release();
      break;
    }
    EXPECT_EQ(error, 14u);
    EXPECT_EQ(media, nullptr);
    ASSERT_LT(countdown, 100);
  }
}

// ---- Verification -------------------------------------------------------------------------------

class ProgressLog final : public IsoFs::SeVerifyProgress {
 public:
  // Returning true asks the pass to stop. With stopAt 0 that is the first report, when the list
  // has grown to 1. The test for a negative value keeps -1 from being turned into a huge unsigned
  // number.
  bool Progress(uint64_t done, uint64_t total) override {
    reports.emplace_back(done, total);
    return stopAt >= 0 && reports.size() == size_t(stopAt) + 1;
  }
  void Finished() override { ADD_FAILURE() << "the pass never calls Finished"; }

  std::vector<std::pair<uint64_t, uint64_t>> reports;
  int stopAt = -1;
};

TEST_F(MediaTest, VerificationReadsTheImageInChunksAndReportsBeforeEach) {
  const uint64_t kImage = 5623808;
  const uint64_t kChunk = IsoFs::kVerifyChunkSize;
  struct Case {
    const char* what;
    uint64_t size;
    int stopAt;
    std::map<uint64_t, uint32_t> bad;
    uint32_t error;
    size_t reports;
  };
  const Case cases[] = {
      {"the carried image", kImage, -1, {}, 0, 22},
      {"a partial last block is read too", kImage + 1, -1, {}, 0, 22},
      {"an empty image", 0, -1, {}, 0, 0},
      {"a stop after the first report still reads its chunk", kImage, 0, {}, 0, 1},
      {"a stop whose chunk fails returns that failure", kImage, 0, {{10, 11}}, 11, 1},
      // Block 1300 lies in chunk 10 (blocks 1280-1407).
      {"a bad block fails the first chunk touching it",
       kImage,
       -1,
       {{1300, 11}, {2000, 38}},
       11,
       11},
      {"missing data in the last chunk", kImage, -1, {{2745, 38}}, 38, 22},
  };
  // The reader's words for the first failing read come through the pass unchanged.
  const std::map<std::string, std::string> says = {
      {"a stop whose chunk fails returns that failure", "block 10 is bad"},
      {"a bad block fails the first chunk touching it", "block 1300 is bad"},
      {"missing data in the last chunk", "block 2745 is bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageReaderScript script;
    script.size = c.size;
    Media* media = nullptr;
    ASSERT_EQ(OpenFake(&media, &script), 0u);
    script.reads.clear();
    script.badBlocks = c.bad;
    ProgressLog progress;
    progress.stopAt = c.stopAt;
    const Status verified = media->Verify(&progress);
    EXPECT_EQ(verified, c.error);
    EXPECT_EQ(verified.words(), says.count(c.what) != 0 ? says.at(c.what) : "");
    ASSERT_EQ(progress.reports.size(), c.reports);
    ASSERT_EQ(script.reads.size(), c.reports);
    const uint64_t total = c.size;
    for (size_t i = 0; i < c.reports; ++i) {
      EXPECT_EQ(progress.reports[i].first, i * kChunk);
      EXPECT_EQ(progress.reports[i].second, total);
      EXPECT_EQ(script.reads[i].offset, i * kChunk);
      // The last chunk stops at the image's end.
      EXPECT_EQ(script.reads[i].length, std::min(kChunk, total - i * kChunk));
      EXPECT_FALSE(script.reads[i].toBuffer);
    }
    if (c.reports == 22) {
      EXPECT_EQ(progress.reports.back().first, 5505024u);
    }
    // Without a receiver the pass runs alike.
    script.reads.clear();
    EXPECT_EQ(media->Verify(nullptr), c.stopAt >= 0 && c.bad.empty() ? 0u : c.error);
    if (c.stopAt < 0) {
      EXPECT_EQ(script.reads.size(), c.reports);
    }
    media->Release();
  }
}

// ---- The real volume scan -----------------------------------------------------------------------

namespace {

// Writes the number in both byte orders side by side, as ISO 9660 wants it: 20 becomes 14 00 00 00
// 00 00 00 14 in hex.
void Both32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = uint8_t(v >> (8 * i));
    p[7 - i] = uint8_t(v >> (8 * i));
  }
}

// Appends an ISO 9660 directory record.
void Record(std::vector<uint8_t>& dir, const std::vector<uint8_t>& id, uint32_t block,
            uint32_t size, bool directory) {
  // Records have an even length: 33 fixed bytes plus the name, and a padding byte when the name's
  // length is even. A one-byte name gives 34, "DATA.TXT;1" gives 33 + 10 + 1 = 44.
  size_t length = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0);
  size_t at = dir.size();
  dir.resize(at + length, 0);
  dir[at] = uint8_t(length);
  Both32(&dir[at + 2], block);
  Both32(&dir[at + 10], size);
  dir[at + 25] = directory ? 2 : 0;
  dir[at + 32] = uint8_t(id.size());
  std::copy(id.begin(), id.end(), dir.begin() + at + 33);
}

// A small disc: a primary volume (root at block 20, "DATA.TXT;1") and a Joliet volume (root at
// block 21, "data.txt"), both naming "hello" at block 22.
std::vector<uint8_t> TwoVolumeDisc() {
  std::vector<uint8_t> disc(24 * 2048, 0);
  // Fills in the few fields needed: the type, the "CD001" mark, the version, a blank volume name,
  // and the 34-byte record of the root directory at offset 156.
  auto descriptor = [&](uint32_t block, uint8_t type, uint32_t root) {
    uint8_t* d = &disc[block * 2048];
    d[0] = type;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    std::memset(d + 40, ' ', 32);
    std::vector<uint8_t> rootRecord;
    Record(rootRecord, {0}, root, 2048, true);
    std::copy(rootRecord.begin(), rootRecord.end(), d + 156);
  };
  descriptor(16, 1, 20);
  descriptor(17, 2, 21);
  // This escape sequence is what marks a supplementary descriptor as Joliet, whose names are
  // big-endian 16-bit characters.
  std::memcpy(&disc[17 * 2048 + 88], "%/E", 3);
  // Type 255 ends the descriptor list; its root block of 0 has no meaning.
  descriptor(18, 255, 0);
  for (uint32_t block : {20u, 21u}) {
    std::vector<uint8_t> dir;
    // A directory starts with the records of itself, name byte 0, and its parent, name byte 1. A
    // root is its own parent, so both give the same block.
    Record(dir, {0}, block, 2048, true);
    Record(dir, {1}, block, 2048, true);
    if (block == 20) {
      Record(dir, {'D', 'A', 'T', 'A', '.', 'T', 'X', 'T', ';', '1'}, 22, 5, false);
    } else {
      Record(dir, {0, 'd', 0, 'a', 0, 't', 0, 'a', 0, '.', 0, 't', 0, 'x', 0, 't'}, 22, 5, false);
    }
    std::copy(dir.begin(), dir.end(), disc.begin() + block * 2048);
  }
  std::memcpy(&disc[22 * 2048], "hello", 5);
  return disc;
}

}  // namespace

TEST_F(MediaTest, ScannedVolumesGetRootsInTheHiddenFolderAndTheLastIsTheMainRoot) {
  image_.image = TwoVolumeDisc();
  ASSERT_EQ(OpenFake(&media_, &image_), 0u);
  NodeInfo info{};
  ASSERT_EQ(Open(".$media", 1, &info), 0u);
  EXPECT_EQ(Names(1), (std::vector<std::string>{"image.iso", "volume01", "volume02"}));
  ASSERT_EQ(Open("", 2, &info), 0u);
  // A scanned root's key is the byte offset of its volume descriptor, here block 17. The Joliet
  // volume comes later in the list and therefore becomes the main root.
  EXPECT_EQ(info.entry.key, 17u * 2048);
  EXPECT_EQ(Names(2), (std::vector<std::string>{"data.txt"}));
  ASSERT_EQ(Open(".$media/volume01", 3, &info), 0u);
  EXPECT_EQ(info.entry.key, 16u * 2048);
  // The version ";1" is gone because no other file in the folder wants the short name.
  EXPECT_EQ(Names(3), (std::vector<std::string>{"DATA.TXT"}));
  // Each path spells the name in the other volume's case, so both lookups depend on case folding.
  for (const char* path : {"DATA.TXT", ".$media/volume01/data.txt"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(Open(path, 4, &info), 0u);
    // Zeroed and longer than the file: the five bytes read are followed by zeros, which end the
    // string for the comparison.
    char text[8] = {};
    uint32_t got = 0;
    ASSERT_EQ(media_->ReadData(4, 0, text, sizeof text, &got), 0u);
    EXPECT_EQ(got, 5u);
    EXPECT_STREQ(text, "hello");
    ASSERT_EQ(media_->Close(4, kAll), 0u);
  }
}
