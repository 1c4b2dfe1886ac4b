// The extraction over a media stand-in whose tree, reads and failures a test spells out, so that
// the walk, the pieces, the names and the finish queue can be checked against the disk.
#include "extract/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/status.h"
#include "base/text_codec.h"
#include "extract/names.h"
#include "support/test_env.h"

namespace {

using testenv::ReadAll;
using testenv::Tree;

namespace fs = std::filesystem;
using IsoFs::NodeEntry;
using IsoFs::NodeInfo;
using IsoFs::PathComponent;

constexpr uint64_t kTime1 = 133000000000000000ull;  // 2022-06-15
constexpr uint64_t kTime2 = 132000000000000000ull;  // 2019-04-13
constexpr uint64_t kAll = ~uint64_t{0};

using testenv::Wide;

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// A node of the stand-in tree. Children are kept in the order a test gives them, which is the
// listing order.
struct Node {
  std::string name;
  uint8_t type = IsoFs::kNodeFile;
  std::string data;
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;
  std::vector<std::unique_ptr<Node>> children;
  // Reads that reach this offset deliver the bytes before it and fail with readError and
  // readWords.
  uint64_t failAt = kAll;
  uint32_t readError = 0;
  std::string readWords;
  // Listing this directory fails with listError and listWords.
  uint32_t listError = 0;
  std::string listWords;
  // Reads deliver nothing at or past this offset, successfully.
  uint64_t deliverUpTo = kAll;
  uint64_t id = 0;
  uint64_t openCount = 0;
  // What QueryDataPlace tells (start 0: none); a size to claim instead of the data's.
  uint64_t place = 0;
  bool outside = false;
  uint64_t claimedSize = kAll;
  std::string target;  // a link's

  Node* Add(std::unique_ptr<Node> child) {
    children.push_back(std::move(child));
    return children.back().get();
  }
};

std::unique_ptr<Node> Dir(const std::string& name) {
  auto n = std::make_unique<Node>();
  n->name = name;
  n->type = IsoFs::kNodeDirectory;
  return n;
}

std::unique_ptr<Node> FileNode(const std::string& name, std::string data, uint64_t mtime = kTime1,
                               uint64_t ctime = kTime2) {
  auto n = std::make_unique<Node>();
  n->name = name;
  n->data = std::move(data);
  n->modificationTime = mtime;
  n->creationTime = ctime;
  return n;
}

std::unique_ptr<Node> LinkNode(const std::string& name, const std::string& target) {
  auto n = std::make_unique<Node>();
  n->name = name;
  n->type = IsoFs::kNodeLink;
  n->target = target;
  n->modificationTime = kTime1;
  return n;
}

bool SameAsciiFold(const std::string& a, const char* b, size_t nb) {
  if (a.size() != nb) return false;
  for (size_t i = 0; i < nb; ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Resolves names as the media does (first child of an equal name, ASCII case ignored) and keeps
// the books a test checks: open ids, running listings and every read.
class FakeMedia final : public IsoFs::SeVolume {
 public:
  std::unique_ptr<Node> root = Dir("");
  Node hidden;  // ".$media"
  std::map<uint64_t, Node*> open;
  std::map<std::pair<uint64_t, uint64_t>, size_t> cursors;
  std::vector<std::pair<std::string, uint32_t>> reads;  // node name, requested length
  bool noRoot = false;
  // Called at the start of every read, with the node read.
  std::function<void(const Node&)> beforeRead;

  FakeMedia() {
    hidden.name = ".$media";
    hidden.type = IsoFs::kNodeDirectory;
  }
  ~FakeMedia() = default;

  void Release() override {}
  Status Verify(IsoFs::SeVerifyProgress*) override { return 0; }
  void FreeName(char16_t* name) override { free(name); }

  Status OpenPath(const PathComponent* components, size_t count, uint64_t id, NodeInfo* info,
                  char16_t** name) override {
    if (name != nullptr) *name = nullptr;
    if (count == 0 && noRoot) return kErrorFileNotFound;
    Node* node = root.get();
    size_t i = 0;
    if (count >= 1 && SameAsciiFold(".$media", components[0].name, components[0].length)) {
      node = &hidden;
      i = 1;
    }
    for (; i < count; ++i) {
      if (node->type != IsoFs::kNodeDirectory) break;
      Node* next = nullptr;
      for (auto& c : node->children) {
        if (SameAsciiFold(c->name, components[i].name, components[i].length)) {
          next = c.get();
          break;
        }
      }
      if (next == nullptr) break;
      node = next;
    }
    if (i < count) return i + 1 < count ? kErrorPathNotFound : kErrorFileNotFound;
    if (node->openCount == 0) {
      EXPECT_EQ(open.count(id), 0u) << "id " << id << " handed out twice";
      node->id = id;
      open[id] = node;
    }
    ++node->openCount;
    *info = NodeInfo{};
    info->id = node->id;
    info->openCount = node->openCount;
    info->entry = Entry(node, true);
    if (name != nullptr && count >= 1) {
      zr_heap_ma_c heap;
      *name = utf8_to_utf16_alloc(&heap, node->name.c_str(), node->name.size());
    }
    return 0;
  }

  Status Close(uint64_t id, uint64_t openCount) override {
    EXPECT_EQ(openCount, kAll);
    auto it = open.find(id);
    if (it == open.end()) return kErrorInvalidParameter;
    for (auto c = cursors.begin(); c != cursors.end();) {
      c = c->first.first == id ? cursors.erase(c) : std::next(c);
    }
    it->second->openCount = 0;
    it->second->id = 0;
    open.erase(it);
    return 0;
  }

  Status List(uint64_t id, uint64_t cursor, IsoFs::SeListResult* receiver) override {
    auto it = open.find(id);
    if (it == open.end()) return kErrorInvalidParameter;
    Node* node = it->second;
    if (node->listError != 0) return Status(node->listError, node->listWords);
    size_t& pos = cursors[{id, cursor}];
    for (;;) {
      if (pos >= node->children.size()) {
        receiver->EndOfList();
        return 0;
      }
      Node* child = node->children[pos].get();
      uint8_t more = 0;
      const NodeEntry entry = Entry(child, false);
      if (!receiver->AddEntry(&entry, child->name.c_str(), &more)) return 0;
      ++pos;
      if (more == 0) return 0;
    }
  }

  Status EndList(uint64_t, uint64_t) override { return 0; }

  Status ReadData(uint64_t id, uint64_t offset, void* buffer, uint32_t length,
                  uint32_t* bytesRead) override {
    *bytesRead = 0;
    auto it = open.find(id);
    if (it == open.end()) return kErrorInvalidParameter;
    Node* node = it->second;
    if (beforeRead) beforeRead(*node);
    reads.emplace_back(node->name, length);
    const uint64_t size = node->data.size();
    if (offset >= size) return 0;
    uint64_t end = std::min<uint64_t>(size, offset + length);
    uint32_t error = 0;
    if (node->failAt < end) {
      end = std::max(offset, node->failAt);
      error = node->readError;
    }
    end = std::max(offset, std::min(end, node->deliverUpTo));
    memcpy(buffer, node->data.data() + offset, end - offset);
    *bytesRead = static_cast<uint32_t>(end - offset);
    return Status(error, node->readWords);
  }

  Status GetImageSize(uint64_t* bytes) override {
    *bytes = 0;
    return 0;
  }
  Status CloseImageFiles() override { return 0; }
  Status QueryVolumeInfo(uint64_t, uint64_t*, char16_t**) override { return 0; }
  Status GetInfo(uint64_t, NodeInfo*) override { return kErrorInvalidParameter; }
  Status QueryLinkTarget(uint64_t id, const char** target) override {
    auto it = open.find(id);
    if (it == open.end()) return kErrorInvalidParameter;
    if (it->second->type != IsoFs::kNodeLink) return kErrorInvalidFunction;
    *target = it->second->target.c_str();
    return 0;
  }
  Status QueryDataPlace(uint64_t id, IsoFs::DataPlace* place) override {
    auto it = open.find(id);
    if (it == open.end()) return kErrorInvalidParameter;
    place->start = it->second->place;
    place->outsideImage = it->second->outside;
    return 0;
  }

 private:
  static NodeEntry Entry(const Node* node, bool withSize) {
    NodeEntry e{};
    e.type = node->type;
    e.key = reinterpret_cast<uintptr_t>(node);
    const uint64_t size = node->claimedSize != kAll ? node->claimedSize : node->data.size();
    e.size = withSize || node->type == IsoFs::kNodeFile ? size : 0;
    e.creationTime = node->creationTime;
    e.modificationTime = node->modificationTime;
    return e;
  }
};

// Records what the tool would show.
// The first problem of the plan or the write pass counts as the failure.
class Observer final : public Extract::ExtractionObserver {
 public:
  void Planned(const Extract::ExtractionPlan* plan) override {
    total = plan->totalBytes;
    for (const Extract::PlanProblem* p = plan->problems; p != nullptr; p = p->next) {
      problems.emplace_back(p->path, p->error);
      problemWords.emplace_back(p->words);
    }
    if (!problems.empty()) {
      Failed(problems[0].first.c_str(), problems[0].second, Extract::kFailedInImage);
    }
  }
  void Written(uint64_t bytes) override { written += bytes; }
  void Failed(const char* path, const Status& failure, Extract::FailureOrigin origin) override {
    ++failures;
    failedError = failure.code();
    failedPath = path;
    failedWords = failure.words();
    failedOrigin = origin;
    failed.emplace_back(path, failure.code());
  }
  void Extracted(const char* path, const IsoFs::NodeEntry&) override { extracted.push_back(path); }
  bool Stopped() override { return stop && stop(); }
  void Ended(uint64_t files) override { ended = files; }
  std::function<bool()> stop;  // asked between entries and pieces; empty: never stop
  uint64_t ended = kAll;       // the files written whole, as the extraction told at its end
  uint64_t total = 0;
  uint64_t written = 0;
  int failures = 0;
  uint32_t failedError = 0;
  std::string failedPath = "(none)";
  std::string failedWords;  // of the last failure, as it arose
  Extract::FailureOrigin failedOrigin = Extract::kFailedInFolder;
  std::vector<std::pair<std::string, uint32_t>> problems;
  std::vector<std::string> problemWords;
  std::vector<std::pair<std::string, uint32_t>> failed;  // every failure, in order
  std::vector<std::string> extracted;                    // every entry written, in order
};

using testenv::MakeLink;

uint64_t WriteTime(const fs::path& path) {
  file_info_t info{};
  const std::u16string wide = Wide(path.u8string());
  EXPECT_EQ(QueryFileInfo(wide.c_str(), true, &info), 0u) << path;
  return info.write_time;
}

class ExtractTest : public testing::Test {
 protected:
  void SetUp() override { base_ = fs::u8path(testenv::NewTempDir("extract")); }

  Status Run(const fs::path& target, uint32_t flags = 0) {
    const std::u16string folder = Wide(target.u8string());
    Status result = ExtractMedia(folder.c_str(), &media_, &observer_, flags);
    EXPECT_TRUE(media_.open.empty()) << "ids left open: " << media_.open.size();
    EXPECT_TRUE(media_.cursors.empty());
    return result;
  }

  fs::path base_;
  FakeMedia media_;
  Observer observer_;
};

TEST_F(ExtractTest, CopiesTheTreeInPiecesWithTimes) {
  Node* root = media_.root.get();
  root->Add(FileNode("empty.txt", ""));
  root->Add(FileNode("one.bin", Pattern(1, 1)));
  root->Add(FileNode("piece.bin", Pattern(262144, 2)));
  root->Add(FileNode("piece+1.bin", Pattern(262145, 3)));
  Node* docs = root->Add(Dir("Docs"));
  docs->Add(Dir("empty dir"));
  Node* deep = docs->Add(Dir("sub"));
  deep->Add(FileNode("big.bin", Pattern(600000, 4)));
  deep->Add(FileNode("caf\xC3\xA9 \xE2\x82\xAC.txt", "unicode name"));

  const fs::path out = base_ / "out" / "nested";
  ASSERT_EQ(Run(out), 0u);
  EXPECT_EQ(observer_.failures, 0);
  EXPECT_EQ(observer_.written, 1u + 262144 + 262145 + 600000 + 12);
  EXPECT_EQ(observer_.total, observer_.written);

  EXPECT_EQ(Tree(out),
            (std::vector<std::string>{
                "d Docs/", "d Docs/empty dir/", "d Docs/sub/", "f Docs/sub/big.bin 600000",
                "f Docs/sub/caf\xC3\xA9 \xE2\x82\xAC.txt 12", "f empty.txt 0", "f one.bin 1",
                "f piece+1.bin 262145", "f piece.bin 262144"}));
  EXPECT_EQ(ReadAll(out / "piece+1.bin"), Pattern(262145, 3));
  EXPECT_EQ(ReadAll(out / "Docs" / "sub" / "big.bin"), Pattern(600000, 4));
  EXPECT_EQ(WriteTime(out / "empty.txt"), kTime1);
  EXPECT_EQ(WriteTime(out / "Docs" / "sub" / "big.bin"), kTime1);

  // Pieces of 256 KiB and one with the rest; nothing is read for an empty file.
  std::vector<uint32_t> pieces;
  for (const auto& r : media_.reads) {
    if (r.first == "piece+1.bin") pieces.push_back(r.second);
    EXPECT_NE(r.first, "empty.txt");
  }
  EXPECT_EQ(pieces, (std::vector<uint32_t>{262144, 1}));
}

// A link is written, after the files, only where the system makes links, the caller asks for them
// and its target names an entry of the tree through its directories: never above the top, never
// absolute, never through another link, never into the hidden folder.
TEST_F(ExtractTest, LinksAreWrittenOnlyWhenTheirTargetIsInTheTree) {
  const struct {
    const char* target;
    bool inside;
  } cases[] = {
      {"../a.txt", true},
      {"../d/./b.txt", true},
      {"..//d", true},
      {"b.txt", true},
      {"../../a.txt", false},
      {"/etc/passwd", false},
      {"../dl/b.txt", false},
      {"../dl/../a.txt", false},
      {"missing", false},
      {"../.$media/image.iso", false},
      {"", false},
      {"../dl", true},
  };
  for (const auto& c : cases) {
    for (const bool asked : {true, false}) {
      SCOPED_TRACE(std::string(c.target) + (asked ? " asked" : " not asked"));
      FakeMedia media;
      Observer observer;
      Node* root = media.root.get();
      root->Add(FileNode("a.txt", "a"));
      root->Add(Dir("d"))->Add(FileNode("b.txt", "b"));
      root->Add(LinkNode("dl", "d"));
      root->children[1]->Add(LinkNode("l", c.target));
      const fs::path out = base_ / (asked ? "asked" : "not asked") / std::to_string(&c - cases);
      const std::u16string folder = Wide(out.u8string());
      const Status result = ExtractMedia(folder.c_str(), &media, &observer,
                                         asked ? uint32_t{Extract::kExtractLinks} : 0u);
      EXPECT_TRUE(media.open.empty());
      const bool written = asked && SymbolicLinksWritable();
      if (!written) {
        // Every link is a problem.
        EXPECT_EQ(result.code(), kErrorNotSupported);
        EXPECT_EQ(observer.problems,
                  (std::vector<std::pair<std::string, uint32_t>>{{"d/l", 50}, {"dl", 50}}));
        EXPECT_FALSE(fs::exists(out));
      } else if (!c.inside) {
        EXPECT_EQ(result.code(), kErrorCantResolveFilename);
        EXPECT_EQ(observer.problems,
                  (std::vector<std::pair<std::string, uint32_t>>{{"d/l", 1921}}));
        EXPECT_FALSE(fs::exists(out));
      } else {
        ASSERT_EQ(result, 0u);
        EXPECT_TRUE(fs::is_symlink(out / "d" / "l"));
        EXPECT_EQ(fs::read_symlink(out / "d" / "l").u8string(), c.target);
        EXPECT_EQ(fs::read_symlink(out / "dl").u8string(), "d");
        EXPECT_EQ(ReadAll(out / "d" / "b.txt"), "b");
      }
    }
  }
}

TEST_F(ExtractTest, AnEmptyRootMakesOnlyTheFolder) {
  const fs::path out = base_ / "empty";
  ASSERT_EQ(Run(out), 0u);
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(Tree(out).empty());
}

TEST_F(ExtractTest, NoMainRootIsAnError) {
  media_.noRoot = true;
  EXPECT_EQ(Run(base_ / "none"), kErrorFileNotFound);
  EXPECT_EQ(observer_.failedPath, "");
  EXPECT_FALSE(fs::exists(base_ / "none"));
}

TEST_F(ExtractTest, ExtractsFortyNineLevelsAndRefusesDeeper) {
  Node* dir = media_.root.get();
  std::string rel;
  for (int depth = 1; depth <= 49; ++depth) {
    dir->Add(FileNode("f", "x"));
    dir = dir->Add(Dir("d"));
    rel += rel.empty() ? "d" : "/d";
  }
  ASSERT_EQ(Run(base_ / "o"), 0u);
  const fs::path last = base_ / "o" / fs::u8path(rel);
  EXPECT_TRUE(fs::is_directory(last));
  EXPECT_EQ(ReadAll(last.parent_path() / "f"), "x");

  // An entry at depth 50 is an error before anything is written, not a silent gap.
  dir->Add(FileNode("too-deep.txt", "x"));
  EXPECT_EQ(Run(base_ / "p"), kErrorFilenameExcedRange);
  EXPECT_EQ(observer_.failedPath, rel + "/too-deep.txt");
  EXPECT_FALSE(fs::exists(base_ / "p"));
}

TEST_F(ExtractTest, ShortDeliveriesBecomeZeros) {
  Node* f = media_.root->Add(FileNode("short.bin", Pattern(300000, 5)));
  f->deliverUpTo = 100;
  ASSERT_EQ(Run(base_ / "o"), 0u);
  std::string expect = Pattern(300000, 5);
  std::fill(expect.begin() + 100, expect.end(), '\0');
  EXPECT_EQ(ReadAll(base_ / "o" / "short.bin"), expect);
}

TEST_F(ExtractTest, AReadErrorStopsEverythingAndNamesTheEntry) {
  Node* sub = media_.root->Add(Dir("sub"));
  Node* big = sub->Add(FileNode("big.bin", Pattern(700000, 6)));
  big->failAt = 300000;
  big->readError = kErrorBadFormat;
  sub->Add(FileNode("later.txt", "never"));
  media_.root->Add(FileNode("z.txt", "never"));

  const fs::path out = base_ / "o";
  EXPECT_EQ(Run(out), kErrorBadFormat);
  EXPECT_EQ(observer_.failures, 1);
  EXPECT_EQ(observer_.failedError, kErrorBadFormat);
  EXPECT_EQ(observer_.failedPath, "sub/big.bin");
  // No file cut short stays behind under its real name.
  EXPECT_FALSE(fs::exists(out / "sub" / "big.bin"));
  EXPECT_TRUE(fs::is_directory(out / "sub"));
  EXPECT_FALSE(fs::exists(out / "sub" / "later.txt"));
  EXPECT_FALSE(fs::exists(out / "z.txt"));
}

// A read that fails with the media's words ends the extraction with those words and the entry's
// path in front of them, whichever way the file is written: read by the walk and handed to the
// workers, written by the walk itself (beyond the write-behind limit), or with kExtractKeepGoing,
// where the walk writes every file. The observer gets the failure as it arose.
TEST_F(ExtractTest, AFailedReadKeepsTheMediasWordsAndNamesTheEntry) {
  const struct {
    const char* what;
    size_t size;
    uint32_t flags;
  } kCases[] = {
      {"handed to the workers", 300000, 0},
      {"written by the walk", static_cast<size_t>(Extract::kWriteBehindLimit) + 1, 0},
      {"keep going", 300000, Extract::kExtractKeepGoing},
  };
  const std::string kWords = "block 146 at image offset 299008 failed its CRC-32 check";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeMedia media;
    Node* file = media.root->Add(Dir("docs"))->Add(FileNode("a.bin", Pattern(c.size, 7)));
    file->failAt = 299008;
    file->readError = kErrorBadFormat;
    file->readWords = kWords;
    media.root->Add(FileNode("z.txt", "z"));
    Observer observer;
    const fs::path out = fs::u8path(testenv::NewTempDir("read-words"));
    const std::u16string folder = Wide(out.u8string());
    const Status result = ExtractMedia(folder.c_str(), &media, &observer, c.flags);
    EXPECT_EQ(result.code(), kErrorBadFormat);
    EXPECT_EQ(result.words(), "'docs/a.bin': " + kWords);
    EXPECT_EQ(observer.failures, 1);
    EXPECT_EQ(observer.failedPath, "docs/a.bin");
    EXPECT_EQ(observer.failedWords, kWords);
    EXPECT_EQ(observer.failedOrigin, Extract::kFailedInImage);
    EXPECT_FALSE(fs::exists(out / "docs" / "a.bin"));
    EXPECT_TRUE(media.open.empty());
  }
}

// A listing the media cannot give is a problem of the plan that keeps the media's words; the
// plan's result puts the directory's path in front of them (none for the main root).
TEST_F(ExtractTest, APlanProblemOfTheMediaKeepsItsWords) {
  const std::string kWords = "block 20 at image offset 40960 failed its CRC-32 check";
  for (const char* dir : {"docs", ""}) {
    SCOPED_TRACE(dir);
    FakeMedia media;
    Node* failing = media.root.get();
    if (dir[0] != 0) failing = media.root->Add(Dir(dir));
    failing->listError = kErrorBadFormat;
    failing->listWords = kWords;
    Observer observer;
    const fs::path out = fs::u8path(testenv::NewTempDir("plan-words")) / "o";
    const std::u16string folder = Wide(out.u8string());
    const Status result = ExtractMedia(folder.c_str(), &media, &observer);
    EXPECT_EQ(result.code(), kErrorBadFormat);
    EXPECT_EQ(result.words(), dir[0] != 0 ? "'" + std::string(dir) + "': " + kWords : kWords);
    EXPECT_EQ(observer.problems,
              (std::vector<std::pair<std::string, uint32_t>>{{dir, kErrorBadFormat}}));
    EXPECT_EQ(observer.problemWords, std::vector<std::string>{kWords});
    EXPECT_FALSE(fs::exists(out));
  }
}

// With kExtractKeepGoing an entry that fails is named and left out, everything else is written,
// and the first error is the result.
TEST_F(ExtractTest, KeepGoingWritesEverythingElseAndNamesEachFailure) {
  Node* bad = media_.root->Add(FileNode("bad.bin", Pattern(10, 1)));
  bad->failAt = 0;
  bad->readError = kErrorHandleEof;
  Node* sub = media_.root->Add(Dir("sub"));
  Node* big = sub->Add(FileNode("big.bin", Pattern(700000, 6)));
  big->failAt = 300000;
  big->readError = kErrorBadFormat;
  sub->Add(FileNode("later.txt", "later"));
  media_.root->Add(FileNode("z.txt", "z"));

  const fs::path out = base_ / "o";
  const std::u16string folder = Wide(out.u8string());
  EXPECT_EQ(ExtractMedia(folder.c_str(), &media_, &observer_, Extract::kExtractKeepGoing),
            kErrorHandleEof);
  EXPECT_TRUE(media_.open.empty());
  EXPECT_EQ(observer_.failed, (std::vector<std::pair<std::string, uint32_t>>{
                                  {"bad.bin", kErrorHandleEof}, {"sub/big.bin", kErrorBadFormat}}));
  EXPECT_EQ(observer_.extracted, (std::vector<std::string>{"sub", "sub/later.txt", "z.txt"}));
  EXPECT_FALSE(fs::exists(out / "bad.bin"));
  EXPECT_FALSE(fs::exists(out / "sub" / "big.bin"));
  EXPECT_EQ(ReadAll(out / "sub" / "later.txt"), "later");
  EXPECT_EQ(ReadAll(out / "z.txt"), "z");
}

TEST_F(ExtractTest, TimesOfZeroKeepWhatTheSystemGave) {
  media_.root->Add(FileNode("untimed.txt", "x", 0, 0));
  ASSERT_EQ(Run(base_ / "o"), 0u);
  EXPECT_GT(WriteTime(base_ / "o" / "untimed.txt"), kTime1);  // now, not 1601
}

TEST_F(ExtractTest, AFileInTheWayOfADirectoryFails) {
  { std::ofstream(base_ / "taken") << "file"; }
  EXPECT_EQ(Run(base_ / "taken"), kErrorFileExists);
  EXPECT_EQ(observer_.failedPath, "");

  media_.root->Add(Dir("sub"))->Add(FileNode("a.txt", "a"));
  fs::create_directories(base_ / "o");
  { std::ofstream(base_ / "o" / "sub") << "file"; }
  EXPECT_EQ(Run(base_ / "o"), kErrorFileExists);
  EXPECT_EQ(observer_.failedPath, "sub");
}

TEST_F(ExtractTest, AFileThatCannotBeCreatedEndsTheExtraction) {
  media_.root->Add(FileNode("a.txt", "a"));
  media_.root->Add(FileNode("b.txt", "b"));
  fs::create_directories(base_ / "o" / "a.txt");  // a directory where the file must go
  EXPECT_NE(Run(base_ / "o"), 0u);
  EXPECT_EQ(observer_.failedPath, "a.txt");
  EXPECT_FALSE(fs::exists(base_ / "o" / "b.txt"));
}

// The plan lists every problem with its path, in the order of the walk, and nothing is written.
TEST_F(ExtractTest, ThePlanListsEveryProblemBeforeWriting) {
  Node* root = media_.root.get();
  root->Add(FileNode("ok.txt", "fine"));
  Node* a = root->Add(Dir("a"));
  a->place = 100;
  a->Add(FileNode("far.bin", "x"))->outside = true;
  Node* again = root->Add(Dir("again"));
  again->place = 100;  // the same data as "a": a second link to it
  again->Add(FileNode("never.txt", "x"));
  Node* names = root->Add(Dir("names"));
  names->Add(FileNode("Same", "1"));
  names->Add(FileNode("bad:name", "2"));
  names->Add(FileNode("SAME", "3"));

  EXPECT_EQ(Run(base_ / "o"), Extract::kErrorOutsideImage);
  EXPECT_EQ(observer_.problems, (std::vector<std::pair<std::string, uint32_t>>{
                                    {"a/far.bin", Extract::kErrorOutsideImage},
                                    {"again", Extract::kErrorReachedTwice},
                                    {"names/bad:name", kErrorInvalidName},
                                    {"names/SAME", kErrorAlreadyExists}}));
  EXPECT_EQ(observer_.written, 0u);
  EXPECT_FALSE(fs::exists(base_ / "o"));
}

TEST_F(ExtractTest, ATotalBeyondTheFreeSpaceIsRefusedBeforeWriting) {
  media_.root->Add(FileNode("small.txt", "x"));
  media_.root->Add(FileNode("huge.bin", ""))->claimedSize = uint64_t{1} << 62;
  const Status result = Run(base_ / "o");
  EXPECT_EQ(result, kErrorDiskFull);
  // The free space is the volume's, whatever it holds now.
  const std::string need = std::to_string((uint64_t{1} << 62) + 1) + " bytes to write, ";
  EXPECT_EQ(result.words().substr(0, need.size()), need);
  EXPECT_EQ(result.words().substr(result.words().size() - 5), " free");
  EXPECT_EQ(observer_.failedPath, "");
  EXPECT_EQ(observer_.failedWords, result.words());
  EXPECT_EQ(observer_.total, (uint64_t{1} << 62) + 1);
  EXPECT_FALSE(fs::exists(base_ / "o"));
}

TEST_F(ExtractTest, FoldersGetTheirTimesAfterTheirContents) {
  Node* docs = media_.root->Add(Dir("docs"));
  docs->modificationTime = kTime2;
  docs->Add(FileNode("a.txt", "a"));
  docs->Add(Dir("empty"))->modificationTime = kTime1;
  ASSERT_EQ(Run(base_ / "o"), 0u);
  EXPECT_EQ(WriteTime(base_ / "o" / "docs"), kTime2);
  EXPECT_EQ(WriteTime(base_ / "o" / "docs" / "empty"), kTime1);
}

TEST_F(ExtractTest, NeverWritesThroughALinkInTheFolder) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "a.txt") << "keep"; }
  media_.root->Add(Dir("sub"))->Add(FileNode("a.txt", "new"));
  media_.root->Add(FileNode("a.txt", "new"));
  const std::u16string folder = Wide((base_ / "o").u8string());
  struct LinkCase {
    const char* name;
    bool directory;
    const char* failedAt;
  };
  // A plain file is replaced only when asked.
  fs::remove_all(base_ / "o");
  fs::create_directories(base_ / "o");
  { std::ofstream(base_ / "o" / "a.txt") << "old"; }
  EXPECT_EQ(Run(base_ / "o"), kErrorFileExists);
  EXPECT_EQ(ReadAll(base_ / "o" / "a.txt"), "old");
  EXPECT_EQ(ExtractMedia(folder.c_str(), &media_, nullptr, Extract::kExtractReplaceFiles), 0u);
  EXPECT_EQ(ReadAll(base_ / "o" / "a.txt"), "new");
  for (const LinkCase& c : {LinkCase{"sub", true, "sub"}, LinkCase{"a.txt", false, "a.txt"}}) {
    for (uint32_t flags : {0u, uint32_t{Extract::kExtractReplaceFiles}}) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? " replacing" : ""));
      fs::remove_all(base_ / "o");
      fs::create_directories(base_ / "o");
      if (!MakeLink(c.directory ? outside : outside / "a.txt", base_ / "o" / c.name, c.directory)) {
        GTEST_SKIP() << "no symbolic link can be made here";
      }
      Observer observer;
      EXPECT_EQ(ExtractMedia(folder.c_str(), &media_, &observer, flags), kErrorFileExists);
      EXPECT_EQ(observer.failedPath, c.failedAt);
      EXPECT_EQ(Tree(outside), (std::vector<std::string>{"f a.txt 4"}));
    }
  }
}

// Counts the read-backs: reads of exactly 4096 bytes.
std::atomic<int> g_readBacks{0};
Status (*g_realRead)(FileHandle, void*, uint32_t, uint32_t*) = nullptr;
Status CountingRead(FileHandle h, void* buffer, uint32_t length, uint32_t* done) {
  if (length == Extract::kReadBackSize) ++g_readBacks;
  return g_realRead(h, buffer, length, done);
}

TEST_F(ExtractTest, EveryWrittenFileIsClosedAndReadBackBeforeItReturns) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    media_.root->Add(FileNode("f" + std::to_string(100 + i), Pattern(5000 + i, i)));
  }
  g_realRead = g_file_io.read;
  g_file_io.read = CountingRead;
  g_readBacks = 0;
  const Status result = Run(base_ / "o");
  g_file_io.read = g_realRead;
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(g_readBacks.load(), kFiles);
  // Closed: every file can be removed, and the folder with them.
  EXPECT_EQ(fs::remove_all(base_ / "o"), static_cast<uintmax_t>(kFiles + 1));
}

// Writes of data that begins with "!FULL" come out short, as on a full disk; the first such write
// tells its thread.
Status (*g_realWrite)(FileHandle, const void*, uint32_t, uint32_t*) = nullptr;
std::mutex g_fullMutex;
std::condition_variable g_fullWritten;
bool g_fullWrite = false;
std::thread::id g_fullWriteThread;
Status FullDiskWrite(FileHandle h, const void* data, uint32_t length, uint32_t* done) {
  if (length >= 5 && std::memcmp(data, "!FULL", 5) == 0) {
    *done = length / 2;
    {
      std::lock_guard<std::mutex> hold(g_fullMutex);
      if (!g_fullWrite) g_fullWriteThread = std::this_thread::get_id();
      g_fullWrite = true;
    }
    g_fullWritten.notify_all();
    return kErrorSuccess;
  }
  return g_realWrite(h, data, length, done);
}

// Replaces the file layer's write with FullDiskWrite while it lives.
class FullDiskWrites {
 public:
  FullDiskWrites() {
    g_fullWrite = false;
    g_fullWriteThread = std::thread::id();
    g_realWrite = g_file_io.write;
    g_file_io.write = FullDiskWrite;
  }
  ~FullDiskWrites() { g_file_io.write = g_realWrite; }
  FullDiskWrites(const FullDiskWrites&) = delete;
  FullDiskWrites& operator=(const FullDiskWrites&) = delete;
};

TEST_F(ExtractTest, AFailedWriteBehindTheWalkStopsItAndNamesTheFile) {
  // Small files are written on the finish workers; the walk learns of the failure later.
  Node* sub = media_.root->Add(Dir("sub"));
  sub->Add(FileNode("a.txt", "fine"));
  sub->Add(FileNode("full.txt", "!FULL" + Pattern(5000, 3)));
  for (int i = 0; i < 30; ++i) media_.root->Add(FileNode("z" + std::to_string(i), "later"));
  Status result;
  {
    const FullDiskWrites full;
    result = Run(base_ / "o");
  }
  EXPECT_EQ(result, kErrorDiskFull);
  EXPECT_EQ(result.words(), "'sub/full.txt': only 2502 of 5005 bytes could be written");
  EXPECT_EQ(observer_.failures, 1);
  EXPECT_EQ(observer_.failedError, kErrorDiskFull);
  EXPECT_EQ(observer_.failedPath, "sub/full.txt");
  EXPECT_FALSE(fs::exists(base_ / "o" / "sub" / "full.txt"));
  EXPECT_EQ(ReadAll(base_ / "o" / "sub" / "a.txt"), "fine");
}

// A write that fails on a finish worker reaches ExtractMedia's result and the observer whole: its
// number and its words, with the entry's path in front on the way up. The walk waits in the read
// of the next file until the write has failed, so that only a worker can have made it.
TEST_F(ExtractTest, AFailedWriteOnAWorkerReachesTheResultWhole) {
  // A piece of data or more wakes a worker at once.
  media_.root->Add(Dir("sub"))
      ->Add(FileNode("full.bin", "!FULL" + Pattern(Extract::kPieceSize, 3)));
  media_.root->Add(FileNode("next.txt", "next"));
  media_.beforeRead = [](const Node& node) {
    if (node.name != "next.txt") return;
    std::unique_lock<std::mutex> hold(g_fullMutex);
    // Bounded only so that a worker that never starts fails the test instead of hanging it.
    g_fullWritten.wait_for(hold, std::chrono::minutes(2), [] { return g_fullWrite; });
  };
  Status result;
  {
    const FullDiskWrites full;
    result = Run(base_ / "o");
  }
  EXPECT_NE(g_fullWriteThread, std::thread::id());
  EXPECT_NE(g_fullWriteThread, std::this_thread::get_id());
  const std::string words = "only 131072 of 262144 bytes could be written";
  EXPECT_EQ(result.code(), kErrorDiskFull);
  EXPECT_EQ(result.words(), "'sub/full.bin': " + words);
  EXPECT_EQ(observer_.failures, 1);
  EXPECT_EQ(observer_.failedPath, "sub/full.bin");
  EXPECT_EQ(observer_.failedWords, words);
  EXPECT_EQ(observer_.failedOrigin, Extract::kFailedInFolder);
  EXPECT_FALSE(fs::exists(base_ / "o" / "sub" / "full.bin"));
}

TEST_F(ExtractTest, FilesBeyondTheWriteBehindRingAndLimitArriveWhole) {
  // More small-file data than the ring holds at once, and one file the walk writes itself.
  constexpr int kFiles = 24;
  constexpr size_t kSize = 1u << 20;
  for (int i = 0; i < kFiles; ++i) {
    media_.root->Add(FileNode("f" + std::to_string(100 + i), Pattern(kSize + i, i)));
  }
  const size_t big = static_cast<size_t>(Extract::kWriteBehindLimit) + 1;
  media_.root->Add(FileNode("big.bin", Pattern(big, 99)));
  static_assert(kFiles * kSize > Extract::kWriteBehindBuffer, "the ring fills");
  ASSERT_EQ(Run(base_ / "o"), 0u);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    EXPECT_EQ(ReadAll(base_ / "o" / name), Pattern(kSize + i, i)) << name;
    EXPECT_EQ(WriteTime(base_ / "o" / name), kTime1) << name;
  }
  EXPECT_EQ(ReadAll(base_ / "o" / "big.bin"), Pattern(big, 99));
  EXPECT_EQ(WriteTime(base_ / "o" / "big.bin"), kTime1);
}

TEST(FinishQueueTest, DrainsItemsWhoseFileWasNeverCreated) {
  Extract::FinishQueue queue;
  const std::u16string missing =
      Wide(testenv::NewTempDir("finish") + testenv::Native("/no/such/file"));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(Extract::EnqueueFinish(&queue, missing.c_str(), kInvalidFile), 0u);
  }
  Extract::DrainFinishQueue(&queue);
  EXPECT_EQ(queue.head, nullptr);
  EXPECT_EQ(queue.active, 0);
  EXPECT_EQ(queue.done.is_set(), 1);
}

// ---- Names from the image ---------------------------------------------------------------------

struct NameCase {
  const char* name;  // UTF-8
  bool safe;
};

const NameCase kNames[] = {
    {"readme.txt", true},
    {"a", true},
    {".profile", true},
    {"...x", true},
    {"con-test", true},
    {"CONSOLE", true},
    {"com10", true},
    {"lpt", true},
    {"conin", true},
    {"CONIN$x", true},
    {"xCONOUT$", true},
    {"com\xE2\x81\xB0", true},  // superscript zero: Windows takes only one to three
    {"dollar$", true},
    {"a+b=c,d;e[f]g{h}'#%&@!~^`", true},
    {"x.con", true},
    {"caf\xC3\xA9", true},
    {"space inside", true},
    {"", false},
    {".", false},
    {"..", false},
    {"a\\..\\..\\x", false},
    {"..\\..\\..\\escaped", false},
    {"../../../escaped", false},
    {"/etc", false},
    {"C:x", false},
    {"x:stream", false},
    {"tab\tname", false},
    {"bell\x07", false},
    {"del\x7F", false},
    {"dot.", false},
    {"space ", false},
    {"cut at a space .txt ", false},
    {"dots...", false},
    {"star*", false},
    {"what?", false},
    {"\"quoted\"", false},
    {"<less", false},
    {"more>", false},
    {"pipe|name", false},
    {"CON", false},
    {"con", false},
    {"Prn", false},
    {"aux.h", false},
    {"nul.txt", false},
    {"NUL.tar.gz", false},
    {"nul .txt", false},
    {"COM0", false},
    {"lpt0.txt", false},
    {"COM1", false},
    {"com9.log", false},
    {"LPT1", false},
    {"lpt9", false},
    {"COM\xC2\xB9", false},
    {"lpt\xC2\xB3.txt", false},
    {"CONIN$", false},
    {"conout$", false},
    {"CONIN$.txt", false},
    {"ConOut$ .log.gz", false},
};

TEST(SafeNameTest, RefusesWhatWindowsCannotHold) {
  for (const NameCase& c : kNames) {
    const std::u16string w = Wide(c.name);
    EXPECT_EQ(Extract::IsSafeEntryName(w.c_str(), w.size()), c.safe) << "'" << c.name << "'";
  }
  const char16_t withNul[] = {u'a', 0, u'b'};
  EXPECT_FALSE(Extract::IsSafeEntryName(withNul, 3));
}

// The host's rule on POSIX refuses only what would leave the folder or cannot be a name there;
// on Windows it is the Windows rule. Every name above keeps its Windows verdict under
// kNamesWindows.
TEST(SafeNameTest, TheHostRuleRefusesOnlyWhatLeavesTheFolder) {
  const bool posix = Extract::HostNameRule() == Extract::kNamesHost;
  // '\\' too: the path layer takes it for a separator, so "..\\x" would leave the folder.
  const std::vector<std::string> hostRefuses = {
      "", ".", "..", "a\\..\\..\\x", "..\\..\\..\\escaped", "../../../escaped", "/etc"};
  for (const NameCase& c : kNames) {
    const std::u16string w = Wide(c.name);
    EXPECT_EQ(Extract::IsEntryNameAllowed(w.c_str(), w.size(), Extract::kNamesWindows), c.safe)
        << "'" << c.name << "'";
    const bool refused =
        std::find(hostRefuses.begin(), hostRefuses.end(), std::string(c.name)) != hostRefuses.end();
    EXPECT_EQ(Extract::IsEntryNameAllowed(w.c_str(), w.size(), Extract::kNamesHost),
              posix ? !refused : c.safe)
        << "'" << c.name << "'";
  }
  const struct {
    const char* name;
    bool host;
  } more[] = {{"...", true},  {". ", true},         {".x", true},  {"x/..", false},
              {"a/b", false}, {"trailing/", false}, {"\\", false}, {"\x01\x1F", true}};
  for (const auto& c : more) {
    const std::u16string w = Wide(c.name);
    EXPECT_EQ(Extract::IsEntryNameAllowed(w.c_str(), w.size(), Extract::kNamesHost),
              posix ? c.host : Extract::IsSafeEntryName(w.c_str(), w.size()))
        << "'" << c.name << "'";
  }
  const char16_t withNul[] = {u'a', 0, u'b'};
  EXPECT_FALSE(Extract::IsEntryNameAllowed(withNul, 3, Extract::kNamesHost));
  EXPECT_FALSE(Extract::IsEntryNameAllowed(nullptr, 0, Extract::kNamesHost));
}

// sub/ with before.txt, a folder named `name` holding files at two levels, and after.txt, whose
// data is `after`.
void AddFolderWithRefusedName(FakeMedia* media, const char* name, const char* after) {
  Node* sub = media->root->Add(Dir("sub"));
  sub->Add(FileNode("before.txt", "ok"));
  Node* bad = sub->Add(Dir(name));
  bad->Add(FileNode("payload.txt", "escaped"));
  bad->Add(Dir("x"))->Add(FileNode("payload.txt", "escaped"));
  sub->Add(FileNode("after.txt", after));
}

TEST_F(ExtractTest, AnUnsafeNameEndsTheExtractionWithNothingOutside) {
  for (const NameCase& c : kNames) {
    if (c.safe || c.name[0] == '\0') continue;
    SCOPED_TRACE(c.name);
    FakeMedia media;
    AddFolderWithRefusedName(&media, c.name, "never");

    const fs::path scratch = fs::u8path(testenv::NewTempDir("unsafe"));
    const fs::path out = scratch / "a" / "b" / "out";
    Observer observer;
    const std::u16string folder = Wide(out.u8string());
    EXPECT_EQ(ExtractMedia(folder.c_str(), &media, &observer), kErrorInvalidName);
    EXPECT_EQ(observer.failedPath, std::string("sub/") + c.name);
    // Found by the plan: nothing at all is written.
    EXPECT_TRUE(Tree(scratch).empty());
    EXPECT_TRUE(media.open.empty());
  }
}

// Going on past failures, an entry whose name alone is refused is left out with all below it and
// the rest is written; the result is the plan's first refused name, also when a later entry
// fails while it is written.
TEST_F(ExtractTest, KeepGoingLeavesOutRefusedNamesAndWritesTheRest) {
  for (const NameCase& c : kNames) {
    if (c.safe || c.name[0] == '\0') continue;
    SCOPED_TRACE(c.name);
    FakeMedia media;
    AddFolderWithRefusedName(&media, c.name, "after");
    Node* broken = media.root->Add(FileNode("z.bin", Pattern(10, 2)));
    broken->failAt = 0;
    broken->readError = kErrorBadFormat;

    const fs::path scratch = fs::u8path(testenv::NewTempDir("unsafe_kept"));
    const fs::path out = scratch / "out";
    Observer observer;
    const std::u16string folder = Wide(out.u8string());
    const Status result =
        ExtractMedia(folder.c_str(), &media, &observer, Extract::kExtractKeepGoing);
    EXPECT_EQ(result, kErrorInvalidName);
    EXPECT_EQ(result.words().rfind("'sub/", 0), 0u) << result;
    EXPECT_EQ(observer.problems, (std::vector<std::pair<std::string, uint32_t>>{
                                     {std::string("sub/") + c.name, kErrorInvalidName}}));
    // Told once, by the plan; the write pass adds only the entry that failed while written.
    EXPECT_EQ(observer.failed,
              (std::vector<std::pair<std::string, uint32_t>>{
                  {std::string("sub/") + c.name, kErrorInvalidName}, {"z.bin", kErrorBadFormat}}));
    EXPECT_EQ(observer.extracted,
              (std::vector<std::string>{"sub", "sub/before.txt", "sub/after.txt"}));
    EXPECT_EQ(ReadAll(out / "sub" / "before.txt"), "ok");
    EXPECT_EQ(ReadAll(out / "sub" / "after.txt"), "after");
    EXPECT_EQ(Tree(scratch).size(), 4u) << "out, sub and its two files";
    EXPECT_TRUE(media.open.empty());
  }

  // A problem of another kind leaves out the entry it concerns too: the first of two names equal
  // without regard to case is written, the second is not; the refused name never is.
  FakeMedia media;
  media.root->Add(FileNode("a|b", "x"));
  media.root->Add(FileNode("Same", "1"));
  media.root->Add(FileNode("SAME", "2"));
  const std::u16string folder = Wide((base_ / "mixed").u8string());
  EXPECT_EQ(ExtractMedia(folder.c_str(), &media, &observer_, Extract::kExtractKeepGoing),
            kErrorInvalidName);
  EXPECT_EQ(observer_.problems.size(), 2u);
  EXPECT_EQ(Tree(base_ / "mixed"), (std::vector<std::string>{"f Same 1"}));
  EXPECT_EQ(ReadAll(base_ / "mixed" / "Same"), "1");
  EXPECT_TRUE(media.open.empty());
}

TEST_F(ExtractTest, ATopLevelNameOfTheHiddenFolderIsRefused) {
  media_.hidden.Add(FileNode("image.iso", "the whole image"));
  media_.root->Add(Dir(".$MEDIA"))->Add(FileNode("x.txt", "x"));
  EXPECT_EQ(Run(base_ / "o"), kErrorInvalidName);
  EXPECT_EQ(observer_.failedPath, ".$MEDIA");
  EXPECT_FALSE(fs::exists(base_ / "o"));

  // Further down it is an ordinary name.
  FakeMedia media;
  media.root->Add(Dir("d"))->Add(Dir(".$media"))->Add(FileNode("x.txt", "x"));
  const std::u16string folder = Wide((base_ / "p").u8string());
  ASSERT_EQ(ExtractMedia(folder.c_str(), &media), 0u);
  EXPECT_EQ(ReadAll(base_ / "p" / "d" / ".$media" / "x.txt"), "x");
}

}  // namespace

namespace {

constexpr uint32_t kTemporaryNames = Extract::kExtractThroughTemporaryNames;

// A tree with files of every kind of writing: empty, small ones written behind the walk, one of
// several pieces, and one beyond the write-behind limit that the walk writes itself.
void AddMixedTree(Node* root) {
  root->Add(FileNode("empty.txt", ""));
  Node* sub = root->Add(Dir("sub"));
  for (int i = 0; i < 6; ++i) sub->Add(FileNode("s" + std::to_string(i), Pattern(3000 + i, i)));
  root->Add(FileNode("pieces.bin", Pattern(3 * Extract::kPieceSize + 5, 7)));
  root->Add(FileNode("large.bin", Pattern(static_cast<size_t>(Extract::kWriteBehindLimit) + 9, 8)));
}

// The files under `folder`, by path from it, with their contents.
std::map<std::string, std::string> FilesIn(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      files[fs::relative(e.path(), folder).generic_u8string()] = ReadAll(e.path());
    }
  }
  return files;
}

// Every file under `folder` is one of `whole` with all its bytes: none is cut short, none is
// left under a temporary name.
void ExpectOnlyWholeFiles(const fs::path& folder, const std::map<std::string, std::string>& whole) {
  for (const auto& [path, data] : FilesIn(folder)) {
    EXPECT_EQ(path.find(".korvo-"), std::string::npos) << "a temporary file is left: " << path;
    const auto it = whole.find(path);
    ASSERT_NE(it, whole.end()) << path;
    EXPECT_EQ(data.size(), it->second.size()) << path;
    EXPECT_TRUE(data == it->second) << path;
  }
}

// Writes of the file layer, counted; the `g_failAt`-th fails as a full disk does.
std::atomic<uint64_t> g_writes{0};
uint64_t g_failAt = 0;
Status (*g_systemWrite)(FileHandle, const void*, uint32_t, uint32_t*) = nullptr;
Status FailingWrite(FileHandle h, const void* data, uint32_t length, uint32_t* done) {
  if (++g_writes == g_failAt) {
    *done = 0;
    return Status(kErrorDiskFull, "no space left (injected)");
  }
  return g_systemWrite(h, data, length, done);
}

}  // namespace

// Written under temporary names, the tree arrives whole and no temporary file stays.
TEST_F(ExtractTest, TemporaryNamesGiveTheWholeTree) {
  AddMixedTree(media_.root.get());
  ASSERT_EQ(Run(base_ / "o", kTemporaryNames), 0u);
  const std::map<std::string, std::string> files = FilesIn(base_ / "o");
  EXPECT_EQ(files.size(), 9u);
  EXPECT_EQ(observer_.ended, 9u);
  ExpectOnlyWholeFiles(base_ / "o", files);
  EXPECT_EQ(files.at("large.bin"), Pattern(static_cast<size_t>(Extract::kWriteBehindLimit) + 9, 8));
  EXPECT_EQ(files.at("sub/s5"), Pattern(3005, 5));
  EXPECT_EQ(WriteTime(base_ / "o" / "large.bin"), kTime1);
  EXPECT_EQ(WriteTime(base_ / "o" / "sub" / "s1"), kTime1);
}

// A write that fails at any point of the extraction (on the walk or behind it, going on past
// failures or not) leaves no file under its own name that is not whole, and no temporary file.
// Going on past failures the walk writes every file itself, so the file beyond the write-behind
// limit adds nothing there and is left out.
TEST_F(ExtractTest, AFailedWriteAnywhereLeavesOnlyWholeFiles) {
  AddMixedTree(media_.root.get());
  g_systemWrite = g_file_io.write;
  for (const uint32_t more : {0u, uint32_t{Extract::kExtractKeepGoing}}) {
    if (more != 0) {
      auto& children = media_.root->children;
      children.erase(std::remove_if(children.begin(), children.end(),
                                    [](const auto& n) { return n->name == "large.bin"; }),
                     children.end());
    }
    fs::remove_all(base_ / "whole");
    ASSERT_EQ(Run(base_ / "whole", kTemporaryNames), 0u);
    const std::map<std::string, std::string> whole = FilesIn(base_ / "whole");
    g_file_io.write = FailingWrite;
    g_failAt = 0;
    g_writes = 0;
    const std::u16string counted = Wide((base_ / "count").u8string());
    fs::remove_all(base_ / "count");
    EXPECT_EQ(ExtractMedia(counted.c_str(), &media_, nullptr, kTemporaryNames | more), 0u);
    const uint64_t writes = g_writes.load();
    EXPECT_GE(writes, 10u);
    for (uint64_t at = 1; at <= writes; ++at) {
      SCOPED_TRACE("write " + std::to_string(at) + (more != 0 ? " going on" : ""));
      const fs::path folder = base_ / "o";
      fs::remove_all(folder);
      g_writes = 0;
      g_failAt = at;
      Observer observer;
      const std::u16string wide = Wide(folder.u8string());
      const Status result = ExtractMedia(wide.c_str(), &media_, &observer, kTemporaryNames | more);
      EXPECT_EQ(result.code(), kErrorDiskFull);
      ExpectOnlyWholeFiles(folder, whole);
      EXPECT_EQ(observer.ended, FilesIn(folder).size());
      if (more != 0) {
        EXPECT_EQ(FilesIn(folder).size(), whole.size() - 1);
      }
    }
    g_file_io.write = g_systemWrite;
  }
}

// Told to stop at any point, the extraction ends with 1223, keeps the files it wrote whole, and
// removes the one it was writing.
TEST_F(ExtractTest, StoppingLeavesOnlyWholeFiles) {
  AddMixedTree(media_.root.get());
  ASSERT_EQ(Run(base_ / "whole", kTemporaryNames), 0u);
  const std::map<std::string, std::string> whole = FilesIn(base_ / "whole");
  int asked = 0;
  observer_.stop = [&] { return ++asked, false; };
  ASSERT_EQ(Run(base_ / "count", kTemporaryNames), 0u);
  const int questions = asked;
  ASSERT_GT(questions, 12);
  for (int at = 1; at <= questions; ++at) {
    SCOPED_TRACE("stopped at question " + std::to_string(at));
    const fs::path folder = base_ / "o";
    fs::remove_all(folder);
    asked = 0;
    Observer observer;
    observer.stop = [&] { return ++asked >= at; };
    const std::u16string wide = Wide(folder.u8string());
    EXPECT_EQ(ExtractMedia(wide.c_str(), &media_, &observer, kTemporaryNames), kErrorCancelled);
    EXPECT_EQ(observer.failures, 0);
    ExpectOnlyWholeFiles(folder, whole);
    EXPECT_EQ(observer.ended, FilesIn(folder).size());
    EXPECT_TRUE(media_.open.empty());
  }
}

// The rename takes a name only when it is free, or, when files are replaced, from a plain file:
// a link or a folder in the place fails the entry, and everything stays as it was.
TEST_F(ExtractTest, TemporaryNamesReplaceOnlyPlainFilesWhenAsked) {
  media_.root->Add(FileNode("a.txt", "new"));
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "a.txt") << "keep"; }
  const struct {
    const char* what;
    bool replace;
    uint32_t error;
  } kCases[] = {
      {"file", false, kErrorFileExists},   {"file", true, 0},
      {"link", false, kErrorFileExists},   {"link", true, kErrorFileExists},
      {"folder", false, kErrorFileExists}, {"folder", true, kErrorFileExists},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + (c.replace ? " replacing" : ""));
    const fs::path folder = base_ / "o";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string what = c.what;
    if (what == "file") std::ofstream(folder / "a.txt") << "old";
    if (what == "folder") fs::create_directories(folder / "a.txt");
    if (what == "link" && !MakeLink(outside / "a.txt", folder / "a.txt", false)) continue;
    const uint32_t flags = kTemporaryNames | (c.replace ? Extract::kExtractReplaceFiles : 0u);
    Observer observer;
    const std::u16string wide = Wide(folder.u8string());
    EXPECT_EQ(ExtractMedia(wide.c_str(), &media_, &observer, flags).code(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(ReadAll(folder / "a.txt"), "new");
    } else {
      EXPECT_EQ(observer.failedPath, "a.txt");
      const fs::path place = folder / "a.txt";
      EXPECT_TRUE(what == "file"   ? ReadAll(place) == "old"
                  : what == "link" ? fs::is_symlink(place)
                                   : fs::is_directory(place));
    }
    EXPECT_EQ(ReadAll(outside / "a.txt"), "keep");
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().u8string().find(".korvo-"), std::string::npos) << e.path();
    }
  }
}

namespace {

// The volume the free-space seam describes: its free bytes and its allocation unit.
uint64_t g_volumeFree = 0;
uint32_t g_volumeUnit = 0;
Status SmallVolume(const char16_t*, uint64_t* bytes, uint32_t* unit) {
  *bytes = g_volumeFree;
  *unit = g_volumeUnit;
  return Status::Ok();
}

}  // namespace

// Many small files on a small volume with a large allocation unit take far more than their bytes:
// each file a whole unit, each folder one, each entry its record. Such a tree is refused before a
// byte is written; the same tree fits with a small unit.
TEST_F(ExtractTest, SpaceIsCountedInAllocationUnits) {
  constexpr int kFiles = 100;
  Node* sub = media_.root->Add(Dir("sub"));
  for (int i = 0; i < kFiles; ++i) sub->Add(FileNode("f" + std::to_string(i), Pattern(100, i)));
  sub->Add(FileNode("empty", ""));
  const Extract::FreeSpaceQuery saved = Extract::g_free_space;
  Extract::g_free_space = SmallVolume;
  g_volumeFree = 1u << 20;
  const struct {
    uint32_t unit;
    uint64_t space;  // files rounded up, the empty one none, two folders, 103 records
  } kCases[] = {
      {65536, kFiles * 65536ull + 2 * 65536 + 103 * Extract::kEntryAllowance},
      {512, kFiles * 512ull + 2 * 512 + 103 * Extract::kEntryAllowance},
      {0, kFiles * 100ull + 2 + 103 * Extract::kEntryAllowance},  // a unit not told: bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    fs::remove_all(base_ / "o");
    g_volumeUnit = c.unit;
    Observer observer;
    const std::u16string folder = Wide((base_ / "o").u8string());
    const Status result = ExtractMedia(folder.c_str(), &media_, &observer, kTemporaryNames);
    if (c.space > g_volumeFree) {
      EXPECT_EQ(result, kErrorDiskFull);
      EXPECT_EQ(result.words(), std::to_string(kFiles * 100) + " bytes to write, " +
                                    std::to_string(c.space) +
                                    " on the disk in whole allocation units with the folder "
                                    "records, 1048576 free");
      EXPECT_EQ(observer.failedPath, "");
      EXPECT_EQ(observer.written, 0u);
      EXPECT_FALSE(fs::exists(base_ / "o"));
    } else {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(FilesIn(base_ / "o").size(), kFiles + 1u);
    }
  }
  Extract::g_free_space = saved;
}
