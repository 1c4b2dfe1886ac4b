// Images made by real mastering tools, read by `korvo` and by the extractors a user would use
// instead: the extracted trees and the listings must agree in paths, sizes, bytes and
// modification times. Each tool that is not installed skips the cases that need it.
//
// Images are rebuilt on every run from trees written here (a few hundred KB each):
//   xorriso -as mkisofs -J -R | -iso-level 3, genisoimage -J | -J -udf, mkudffs (empty UDF 2.01
//   and 2.50 of 512 to 4096-byte blocks, CD-RW sparable and CD-R virtual ones), and some of them
//   packed with `korvo pack`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

const std::string kKorvo = KORVO_TOOL;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command; its exit code, and its standard output when asked for.
int Sh(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Have(const std::string& tool) {
  return Sh("command -v " + tool + " >/dev/null 2>&1") == 0;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u + seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

void Spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetTime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

time_t ModificationTime(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

std::string Utc(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// One entry of an extracted tree.
struct Item {
  bool directory;
  std::string bytes;
  time_t mtime;
};
using Scan = std::map<std::string, Item>;

Scan ScanTree(const fs::path& root) {
  Scan scan;
  if (!fs::exists(root)) return scan;  // a tool that found nothing to write
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    const bool dir = it->is_directory();
    scan[rel] = Item{dir, dir ? std::string() : Slurp(it->path()), ModificationTime(it->path())};
  }
  return scan;
}

// Same paths and kinds, same bytes, and the same modification time for files (the extraction
// gives directories no times).
void ExpectSameTrees(const Scan& ours, const Scan& theirs, const std::string& tool) {
  for (const auto& [path, item] : theirs) {
    auto it = ours.find(path);
    if (it == ours.end()) {
      ADD_FAILURE() << tool << " extracted '" << path << "', korvo did not";
      continue;
    }
    EXPECT_EQ(it->second.directory, item.directory) << path;
    if (item.directory) continue;
    EXPECT_EQ(it->second.bytes.size(), item.bytes.size()) << path;
    EXPECT_TRUE(it->second.bytes == item.bytes) << path << ": bytes differ from " << tool;
    EXPECT_EQ(Utc(it->second.mtime), Utc(item.mtime)) << path << " (" << tool << ")";
  }
  for (const auto& entry : ours) {
    EXPECT_TRUE(theirs.count(entry.first) != 0)
        << "korvo extracted '" << entry.first << "', " << tool << " did not";
  }
}

// `korvo ls -l` of every directory of `theirs` against what that tool wrote: names, kinds, file
// sizes and modification times (the tool gives directories the image's times too).
void ExpectListingsMatch(const std::string& image, const Scan& theirs, const std::string& tool) {
  std::map<std::string, std::map<std::string, const Item*>> byDir;
  byDir[""];
  for (const auto& [path, item] : theirs) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    byDir[parent][slash == std::string::npos ? path : path.substr(slash + 1)] = &item;
  }
  for (const auto& [dir, children] : byDir) {
    std::string out;
    ASSERT_EQ(Sh(Quote(kKorvo) + " ls -l " + Quote(image) + " " + Quote(dir), &out), 0) << dir;
    std::map<std::string, std::string> listed;  // name -> "MODE SIZE MODIFIED"
    size_t start = 0;
    while (start < out.size()) {
      const size_t end = out.find('\n', start);
      const std::string line = out.substr(start, end - start);
      start = end == std::string::npos ? out.size() : end + 1;
      // Fixed columns: mode, size, modified, created, name.
      ASSERT_GT(line.size(), 62u) << line;
      std::string name = line.substr(62);
      const bool isDir = line[0] == 'd';
      if (isDir) name.pop_back();  // the trailing '/'
      std::string size = line.substr(6, 12);
      size.erase(0, size.find_first_not_of(' '));
      listed[name] =
          std::string(isDir ? "d " : "f ") + (isDir ? "-" : size) + " " + line.substr(20, 19);
    }
    std::map<std::string, std::string> expected;
    for (const auto& [name, item] : children) {
      expected[name] = std::string(item->directory ? "d " : "f ") +
                       (item->directory ? "-" : std::to_string(item->bytes.size())) + " " +
                       Utc(item->mtime);
    }
    EXPECT_EQ(listed, expected) << "directory '" << dir << "' against " << tool;
  }
}

// ---- Listings: `korvo ls -R --json` against `7zz l -slt` ------------------------------------

// Every entry of a tree listing: its path and its size, -1 for a directory. A reader may show
// two entries under one path (7zz with some Rock Ridge names).
using Listing = std::multimap<std::string, long long>;

// The JSON string literal at text[*at] (its opening quote), decoded; *at moves past it. Our
// output escapes only quotes, backslashes and control characters.
std::string JsonText(const std::string& text, size_t* at) {
  std::string out;
  size_t i = *at + 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char e = text[++i];
    if (e == 'u' && i + 4 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else {
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    }
  }
  *at = i + 1;
  return out;
}

// The entries of `korvo ls -R --json`: one object a line below the document's, "path" first.
Listing KorvoListing(const std::string& json) {
  Listing listing;
  const std::string key = "\n  {\"path\": ";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    at += key.size();
    const std::string path = JsonText(json, &at);
    const size_t line = json.find('\n', at);
    const std::string rest = json.substr(at, line - at);
    const bool directory = rest.find("\"type\": \"directory\"") != std::string::npos;
    const size_t size = rest.find("\"size\": ");
    listing.emplace(path, directory ? -1 : std::stoll(rest.substr(size + 8)));
  }
  return listing;
}

// The entries of `7zz l -slt`: blocks of "Key = value" lines after the "----------" line, one
// block an entry. The El Torito boot images it shows as "[BOOT]/..." are no entries of a tree.
Listing SevenZipListing(const std::string& slt) {
  Listing listing;
  const size_t start = slt.find("\n----------\n");
  if (start == std::string::npos) return listing;
  std::string path, size;
  bool directory = false;
  auto flush = [&] {
    if (!path.empty() && path.rfind("[BOOT]", 0) != 0) {
      listing.emplace(path, directory ? -1 : (size.empty() ? 0 : std::stoll(size)));
    }
    path.clear();
    size.clear();
    directory = false;
  };
  size_t at = start + 12;
  while (at < slt.size()) {
    const size_t end = slt.find('\n', at);
    const std::string line = slt.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? slt.size() : end + 1;
    if (line.empty()) flush();
    if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
    if (line.rfind("Size = ", 0) == 0) size = line.substr(7);
    if (line == "Folder = +") directory = true;
  }
  flush();
  return listing;
}

// Both listings of `image` (korvo's of `ours`, 7zz's of `image`); false when 7zz cannot open it.
bool ListBoth(const std::string& ours, const std::string& image, Listing* korvo, Listing* sevenZip,
              int* korvoCode) {
  std::string out;
  *korvoCode = Sh(Quote(kKorvo) + " ls -R --json " + Quote(ours) + " 2>/dev/null", &out);
  *korvo = KorvoListing(out);
  if (Sh("7zz l -slt " + Quote(image) + " 2>/dev/null", &out) != 0) return false;
  *sevenZip = SevenZipListing(out);
  return true;
}

// 7zz shows the relocation folder of a deep Rock Ridge tree as it is recorded ("rr_moved/dir8/...",
// with a file of 0 bytes "dir1/.../dir7/dir8" where the directory was); korvo, like bsdtar, puts
// the relocated directories back in their places and hides the folder. The listing 7zz's would be
// with that done.
Listing RelocatedPutBack(const Listing& sevenZip) {
  Listing moved, out;
  for (const auto& entry : sevenZip) {
    if (entry.first.rfind("rr_moved/", 0) == 0) moved.insert(entry);
  }
  if (moved.empty()) return sevenZip;
  for (const auto& entry : sevenZip) {
    if (entry.first == "rr_moved" || moved.count(entry.first) != 0) continue;
    const size_t slash = entry.first.rfind('/');
    const std::string leaf = entry.first.substr(slash == std::string::npos ? 0 : slash + 1);
    if (entry.second == 0 && moved.count("rr_moved/" + leaf) != 0) {
      for (const auto& m : moved) {
        const std::string rest = m.first.substr(9);  // after "rr_moved/"
        if (rest == leaf || rest.rfind(leaf + "/", 0) == 0) {
          out.emplace(entry.first + rest.substr(leaf.size()), m.second);
        }
      }
      continue;
    }
    out.insert(entry);
  }
  return out;
}

// The paths of a listing, without sizes.
std::multiset<std::string> Paths(const Listing& listing) {
  std::multiset<std::string> paths;
  for (const auto& entry : listing) paths.insert(entry.first);
  return paths;
}

// The kinds and sizes of a listing, without names.
std::multiset<long long> Sizes(const Listing& listing) {
  std::multiset<long long> sizes;
  for (const auto& entry : listing) sizes.insert(entry.second);
  return sizes;
}

// Fixtures where 7zz and korvo differ for a known reason, and what they still agree on.
enum class Agree { kPaths, kSizes };
struct KnownDifference {
  const char* image;
  Agree agree;
  const char* why;
};
const KnownDifference kKnownDifferences[] = {
    {"test_read_format_iso_zisofs", Agree::kPaths,
     "7zz shows (and extracts) a zisofs file's stored, compressed bytes; korvo decompresses it as "
     "bsdtar does"},
    {"test_read_format_iso_rockridge_ce", Agree::kSizes,
     "7zz reads only the part of a Rock Ridge name in the record itself and not its rest in a "
     "continuation area, so its long names are cut short; korvo reads the whole names, as bsdtar "
     "does"},
};

// Every real-world image of tests/fixtures, listed by both tools (UDF of 512 to 4096-byte blocks
// too); both read Rock Ridge names and show a symbolic link as an entry of 0 bytes. Known
// differences, besides the relocation folder and kKnownDifferences above: 7zz cannot open some
// images korvo reads (an anchor at block 256 only, multi-session UDF, UDF of 1024 or 4096-byte
// blocks), which are then not compared. Where an image holds UDF beside
// Joliet (genisoimage -udf, Nero), 7zz reads the Joliet tree and korvo the UDF one: the same
// paths and sizes. Both drop ";1" version suffixes of primary-volume names.
TEST(FixtureListings, KorvoAndSevenZipListTheSamePathsAndSizes) {
  if (!Have("7zz")) GTEST_SKIP() << "7zz is not installed (Debian package 7zip)";
  if (!Have("xz")) GTEST_SKIP() << "xz is not installed";
  const fs::path dir = testenv::NewTempDir("interop-fixtures");
  size_t compared = 0;
  for (const char* folder : {"blkid", "libarchive"}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(KORVO_FIXTURES) / folder)) {
      if (entry.path().extension() == ".xz") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& xz : files) {
      const std::string name = xz.stem().stem().string();
      SCOPED_TRACE(name);
      const std::string image = (dir / "image").string();
      ASSERT_EQ(Sh("xz -dc " + Quote(xz.string()) + " > " + Quote(image)), 0);
      Listing korvo, sevenZip;
      int code = 0;
      const bool opened = ListBoth(image, image, &korvo, &sevenZip, &code);
      if (code != 0) {
        ADD_FAILURE() << "korvo refused it";
        continue;
      }
      if (!opened) continue;
      ++compared;
      const KnownDifference* known = nullptr;
      for (const KnownDifference& k : kKnownDifferences) {
        if (name == k.image) known = &k;
      }
      const Listing expectedListing = RelocatedPutBack(sevenZip);
      if (known == nullptr) {
        EXPECT_EQ(korvo, expectedListing);
      } else if (known->agree == Agree::kPaths) {
        EXPECT_EQ(Paths(korvo), Paths(expectedListing)) << known->why;
      } else {
        EXPECT_EQ(Sizes(korvo), Sizes(expectedListing)) << known->why;
      }
    }
  }
  EXPECT_GE(compared, 25u);
}

// The trees the images are made from. Times are whole seconds, as ISO 9660 records them.
void MakeTree(const fs::path& root, bool isoNames) {
  auto name = [isoNames](const std::string& mixed, const std::string& upper) {
    return isoNames ? upper : mixed;
  };
  const fs::path docs = root / name("Docs", "DOCS");
  const fs::path inner = docs / name("inner dir", "INNER_DIR");
  fs::create_directories(inner);
  fs::create_directories(root / name("empty", "EMPTY"));
  struct {
    fs::path path;
    size_t size;
    time_t mtime;
  } files[] = {
      {root / name("readme.txt", "README.TXT"), 6, 1614834367},           // 2021-03-04
      {docs / name("big.bin", "BIG.BIN"), 300001, 946684799},             // 1999-12-31
      {docs / name("empty.txt", "EMPTY.TXT"), 0, 1262304000},             // 2010-01-01
      {docs / name("one block.dat", "ONE_BLOCK.DAT"), 2048, 1700000000},  // 2023-11-14
      {inner / name("caf\xC3\xA9 \xE2\x82\xAC long name.txt", "A_LONGER_NAME_31.TEXT"), 5000,
       1500000000},  // 2017-07-14
  };
  unsigned seed = 1;
  for (const auto& f : files) {
    Spit(f.path, Pattern(f.size, seed++));
    SetTime(f.path, f.mtime);
  }
  SetTime(inner, 1400000000);
  SetTime(docs, 1300000000);
}

struct ImageKind {
  const char* name;
  const char* tool;  // the mastering program that must be installed
  const char* make;  // command with SRC and OUT
  bool isoNames;     // the tree uses names a plain ISO 9660 volume keeps as they are
  const char* pack;  // korvo pack options, or null for the plain image
};

const ImageKind kKinds[] = {
    {"xorriso_joliet_rr", "xorriso", "xorriso -as mkisofs -quiet -J -R -o OUT SRC", false, nullptr},
    {"xorriso_iso_level_3", "xorriso", "xorriso -as mkisofs -quiet -iso-level 3 -o OUT SRC", true,
     nullptr},
    {"genisoimage_joliet", "genisoimage", "genisoimage -quiet -J -o OUT SRC", false, nullptr},
    {"genisoimage_udf", "genisoimage", "genisoimage -quiet -J -udf -o OUT SRC", false, nullptr},
    {"xorriso_packed_lzma_sha256", "xorriso", "xorriso -as mkisofs -quiet -J -R -o OUT SRC", false,
     ""},
    {"genisoimage_udf_packed_deflate_split", "genisoimage", "genisoimage -quiet -J -udf -o OUT SRC",
     false, "--method deflate --hash crc32 --block-size 65536 --split 1M"},
};

// The mastering command for `src` and `out`. The tools run in a zone east of UTC by a quarter
// hour's multiple, so that the offsets stored with the times must be applied; names are UTF-8.
std::string Fill(std::string command, const std::string& src, const std::string& out) {
  command.replace(command.find("SRC"), 3, "-input-charset utf-8 " + Quote(src));
  command.replace(command.find("OUT"), 3, Quote(out));
  return "TZ=XST-5:45 " + command;
}

// Every tool reads and writes names as UTF-8, whatever the machine's locale.
class Utf8Locale : public testing::Environment {
 public:
  void SetUp() override { setenv("LC_ALL", "C.UTF-8", 1); }
};
const testing::Environment* const kLocale = testing::AddGlobalTestEnvironment(new Utf8Locale);

// Extracts `image` with each other tool into dir/<tool>; the trees that could be made.
std::map<std::string, Scan> OtherExtractions(const fs::path& dir, const std::string& image) {
  std::map<std::string, Scan> scans;
  if (Have("7zz")) {
    const fs::path out = dir / "7zz";
    if (Sh("7zz x -y " + Quote("-o" + out.string()) + " " + Quote(image) + " >/dev/null 2>&1") ==
        0) {
      scans["7zz"] = ScanTree(out);
    }
  }
  if (Have("bsdtar")) {
    const fs::path out = dir / "bsdtar";
    fs::create_directories(out);
    if (Sh("bsdtar -xf " + Quote(image) + " -C " + Quote(out.string()) + " 2>/dev/null") == 0) {
      scans["bsdtar"] = ScanTree(out);
    }
  }
  return scans;
}

class ToolImages : public testing::TestWithParam<ImageKind> {};

TEST_P(ToolImages, ExtractAndListingAgreeWithOtherExtractors) {
  const ImageKind& kind = GetParam();
  if (!Have(kind.tool)) GTEST_SKIP() << kind.tool << " is not installed";
  if (!Have("7zz") && !Have("bsdtar")) GTEST_SKIP() << "neither 7zz nor bsdtar is installed";
  const fs::path dir = testenv::NewTempDir(std::string("interop-") + kind.name);
  MakeTree(dir / "src", kind.isoNames);
  const std::string iso = (dir / "disc.iso").string();
  ASSERT_EQ(Sh(Fill(kind.make, (dir / "src").string(), iso) + " >/dev/null 2>&1"), 0);

  std::string ours = iso;
  if (kind.pack != nullptr) {
    ours = (dir / "disc.kvo").string();
    ASSERT_EQ(Sh(Quote(kKorvo) + " pack " + Quote(iso) + " -o " + Quote(ours) + " " + kind.pack +
                 " >/dev/null"),
              0);
    std::string out;
    ASSERT_EQ(Sh(Quote(kKorvo) + " verify " + Quote(ours), &out), 0) << out;
  }
  const fs::path extracted = dir / "korvo";
  ASSERT_EQ(Sh(Quote(kKorvo) + " extract " + Quote(ours) + " -o " + Quote(extracted.string()) +
               " >/dev/null"),
            0);
  const Scan mine = ScanTree(extracted);
  EXPECT_EQ(mine.size(), 8u);  // every directory and file of the tree

  const std::map<std::string, Scan> others = OtherExtractions(dir, iso);
  ASSERT_FALSE(others.empty()) << "no other tool could read " << iso;
  for (const auto& [tool, scan] : others) {
    ExpectSameTrees(mine, scan, tool);
    ExpectListingsMatch(ours, scan, tool);
  }
  // The whole tree in one listing, packed or not, as 7zz lists the plain image.
  if (Have("7zz")) {
    Listing korvo, sevenZip;
    int code = 0;
    ASSERT_TRUE(ListBoth(ours, iso, &korvo, &sevenZip, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(korvo.size(), 8u);
    EXPECT_EQ(korvo, sevenZip);
  }
}

INSTANTIATE_TEST_SUITE_P(Interop, ToolImages, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<ImageKind>& info) {
                           return std::string(info.param.name);
                         });

// mkudffs makes only empty file systems (filling one needs a mount): the tree is empty, the
// volume root is there with the block size it was made with, and the other tools that can open
// the image agree (7zz opens the 512-byte one, not those of 1024 or 4096-byte blocks).
TEST(EmptyUdf, RevisionsAndBlockSizes) {
  if (!Have("mkudffs")) GTEST_SKIP() << "mkudffs is not installed";
  const struct {
    const char* name;
    const char* options;
    const char* blockSize;
  } kRevisions[] = {
      {"udf201", "--media-type=hd --udfrev=0x0201", "2048"},
      {"udf250", "--media-type=bdr --udfrev=0x0250", "2048"},
      {"udf201-512", "--media-type=hd --udfrev=0x0201", "512"},
      {"udf201-1024", "--media-type=hd --udfrev=0x0201", "1024"},
      {"udf201-4096", "--media-type=hd --udfrev=0x0201", "4096"},
      {"udf250-512", "--media-type=bdr --udfrev=0x0250", "512"},
      {"udf201-cdrw-sparable", "--media-type=cdrw --udfrev=0x0201", "2048"},
      {"udf201-cdr-virtual", "--media-type=cdr --udfrev=0x0201", "2048"},
  };
  for (const auto& rev : kRevisions) {
    SCOPED_TRACE(rev.name);
    const fs::path dir = testenv::NewTempDir(std::string("interop-") + rev.name);
    const std::string image = (dir / "empty.img").string();
    ASSERT_EQ(Sh("truncate -s 8M " + Quote(image) + " && mkudffs " + rev.options + " -b " +
                 rev.blockSize + " " + Quote(image) + " >/dev/null 2>&1"),
              0);
    std::string out;
    ASSERT_EQ(Sh(Quote(kKorvo) + " info --json " + Quote(image), &out), 0);
    EXPECT_NE(
        out.find(std::string("\"format\": \"udf\", \"udfRevision\": \"") +
                 (std::string(rev.options).find("0250") != std::string::npos ? "2.50" : "2.01") +
                 "\", \"blockSize\": " + rev.blockSize + ","),
        std::string::npos)
        << out;
    ASSERT_EQ(Sh(Quote(kKorvo) + " ls " + Quote(image), &out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(Sh(Quote(kKorvo) + " ls " + Quote(image) + " .\\$media", &out), 0);
    // A write-once medium's tree is read through the virtual allocation table that mkudffs
    // writes at its last recorded block (the file set and root are virtual blocks).
    const bool writeOnce = std::string(rev.options).find("=cdr ") != std::string::npos ||
                           std::string(rev.options).find("=bdr ") != std::string::npos;
    EXPECT_EQ(out, writeOnce ? "image.iso\nudf/\nudf_vat_1\n" : "image.iso\nudf/\n");
    // The anchors at the end stand in for the one at block 256 (mkudffs writes all three for a
    // disk, one at 256 for a BD-R): without it the last block's is found, without both the one
    // 256 blocks before it.
    if (std::string(rev.options).find("=hd") != std::string::npos) {
      const std::string whole = Slurp(image);
      const uint64_t size = std::stoul(rev.blockSize);
      const uint64_t blocks = whole.size() / size;
      std::string edited = whole;
      for (const uint64_t wiped : {uint64_t{256}, blocks - 1}) {
        std::fill(edited.begin() + static_cast<std::ptrdiff_t>(wiped * size),
                  edited.begin() + static_cast<std::ptrdiff_t>((wiped + 1) * size), '\0');
        const std::string fewer = (dir / "fewer-anchors.img").string();
        Spit(fewer, edited);
        // mkudffs leaves out the one 256 blocks before the end where that block is in use.
        const uint64_t third = (blocks - 257) * size;
        const bool anchorLeft =
            wiped == 256 || (static_cast<uint8_t>(edited[third]) == 2 && edited[third + 1] == 0);
        ASSERT_EQ(Sh(Quote(kKorvo) + " ls " + Quote(fewer) + " .\\$media", &out), 0) << wiped;
        EXPECT_EQ(out, anchorLeft ? "image.iso\nudf/\n" : "image.iso\n") << wiped;
      }
      edited = whole;
      for (const uint64_t wiped : {uint64_t{256}, blocks - 1, blocks - 257}) {
        std::fill(edited.begin() + static_cast<std::ptrdiff_t>(wiped * size),
                  edited.begin() + static_cast<std::ptrdiff_t>((wiped + 1) * size), '\0');
      }
      const std::string none = (dir / "no-anchor.img").string();
      Spit(none, edited);
      EXPECT_NE(Sh(Quote(kKorvo) + " ls " + Quote(none) + " 2>/dev/null", &out), 0);
      fs::remove(none);
      fs::remove(dir / "fewer-anchors.img");
    }

    const std::string packed = (dir / "empty.kvo").string();
    ASSERT_EQ(Sh(Quote(kKorvo) + " pack --method deflate " + Quote(image) + " -o " + Quote(packed) +
                 " >/dev/null"),
              0);
    for (const std::string& file : {image, packed}) {
      const fs::path extracted = dir / ("korvo-" + fs::path(file).extension().string().substr(1));
      ASSERT_EQ(Sh(Quote(kKorvo) + " extract " + Quote(file) + " -o " + Quote(extracted.string()) +
                   " >/dev/null"),
                0);
      EXPECT_TRUE(fs::is_directory(extracted));
      EXPECT_TRUE(fs::is_empty(extracted));
    }
    // 7zz opens the 2.01 image but not this mkudffs's 2.50 one (a single anchor at 256);
    // whatever a tool can open must be empty too.
    for (const auto& [tool, scan] : OtherExtractions(dir, image)) {
      EXPECT_TRUE(scan.empty()) << tool;
    }
  }
}

// Names the mastering tools store as they are and the extraction must refuse: each in an image
// of its own, written to a folder below a scratch folder so that any escape would show.
TEST(UnsafeNames, RefusedWith123AndNothingWrittenOutside) {
  const char* const kNames[] = {"CON",         "nul.txt", "Aux",   "com1.log",
                                "LPT9.tar.gz", "dot.",    "space "};
  const struct {
    const char* tool;
    const char* make;
  } kMakers[] = {
      {"genisoimage", "genisoimage -quiet -J -udf -o OUT SRC"},
      {"xorriso", "xorriso -as mkisofs -quiet -J -R -o OUT SRC"},
  };
  bool any = false;
  for (const auto& maker : kMakers) {
    if (!Have(maker.tool)) continue;
    any = true;
    for (const char* name : kNames) {
      SCOPED_TRACE(std::string(maker.tool) + " '" + name + "'");
      const fs::path dir = testenv::NewTempDir("interop-unsafe");
      fs::create_directories(dir / "src" / "ok");
      fs::create_directories(dir / "src" / "sub");
      Spit(dir / "src" / "ok" / "ok.txt", "ok");
      Spit(dir / "src" / "sub" / name, "escaped");
      const fs::path scratch = dir / "scratch";
      fs::create_directories(scratch);
      const std::string image = (scratch / "bad.iso").string();
      ASSERT_EQ(Sh(Fill(maker.make, (dir / "src").string(), image) + " >/dev/null 2>&1"), 0);
      std::string err;
      const int code = Sh(Quote(kKorvo) + " extract " + Quote(image) + " -o " +
                              Quote((scratch / "x" / "out").string()) + " 2>&1 >/dev/null",
                          &err);
      EXPECT_EQ(code, 1);
      const std::string tail = " (error 123: " + SystemErrorText(kErrorInvalidName) + ")\n";
      EXPECT_EQ(err, "korvo: " + image + ": 'sub/" + name +
                         "': its name cannot be used as a file name" + tail + "korvo: " + image +
                         ": cannot be extracted: 1 problem, nothing written" + tail);
      // Refused by the plan: nothing is written at all.
      std::vector<std::string> paths;
      for (const auto& entry : ScanTree(scratch)) paths.push_back(entry.first);
      EXPECT_EQ(paths, (std::vector<std::string>{"bad.iso"}));
    }
  }
  if (!any) GTEST_SKIP() << "neither genisoimage nor xorriso is installed";
}


// ---- Folders mastered by korvo ------------------------------------------------------------------

// A tree with what mastering must get right: folders 12 levels deep, long ASCII and Unicode
// names (up to the 103 characters Joliet keeps whole), names that clash in 8.3 form, empty files
// and folders, files of 0, 1, 2047, 2048 and 2049 bytes and one over many directory blocks,
// times before 1970 and after 2038.
void MakeMasterTree(const fs::path& root) {
  fs::path deep = root;
  for (int i = 0; i < 12; ++i) deep /= "level" + std::to_string(i);
  fs::create_directories(deep);
  Spit(deep / "bottom.txt", "at the bottom");
  fs::create_directories(root / "empty folder");
  fs::create_directories(root / "many");
  const std::string longAscii(96, 'x');
  std::string longUnicode;
  for (int i = 0; i < 40; ++i) longUnicode += "\xC3\xA9\xE2\x82\xAC";  // 80 characters
  struct {
    fs::path path;
    size_t size;
    time_t mtime;
  } files[] = {
      {root / "zero", 0, 1262304000},
      {root / "one.bin", 1, -300000000},        // 1960-06-29
      {root / "a block.dat", 2048, 2300000000},  // 2042-11-17
      {root / "block less one", 2047, 946684799},
      {root / "block and one.txt", 2049, 1700000000},
      {root / (longAscii + ".txt"), 10, 1500000000},
      {root / (longUnicode + ".doc"), 3000, 1400000000},
      {root / "many" / "Long file name number one.txt", 5, 1300000000},
      {root / "many" / "Long file name number two.txt", 6, 1300000001},
      {root / "caf\xC3\xA9 \xE2\x82\xAC.txt", 100000, 1600000000},
  };
  unsigned seed = 7;
  for (const auto& f : files) {
    Spit(f.path, Pattern(f.size, seed++));
    SetTime(f.path, f.mtime);
  }
  for (int i = 0; i < 150; ++i) {
    const fs::path f = root / "many" / ("entry " + std::to_string(i) + ".log");
    Spit(f, Pattern(static_cast<size_t>(i), seed++));
    SetTime(f, 1000000000 + i);
  }
  SetTime(root / "empty folder", -1000000000);  // 1938
}

std::string Master(const fs::path& src, const fs::path& image, const char* epoch = "1700000000") {
  std::string out;
  const int code = Sh("SOURCE_DATE_EPOCH=" + std::string(epoch) + " " + Quote(kKorvo) +
                          " master " + Quote(src.string()) + " -o " + Quote(image.string()) +
                          " 2>&1",
                      &out);
  return code == 0 ? std::string() : "exit " + std::to_string(code) + ": " + out;
}

// Extracts with xorriso (which leaves its folders read-only) into dir/xorriso.
bool XorrisoExtract(const fs::path& dir, const std::string& image, Scan* scan) {
  const fs::path out = dir / "xorriso";
  if (Sh("xorriso -osirrox on -indev " + Quote(image) + " -extract / " + Quote(out.string()) +
         " >/dev/null 2>&1") != 0) {
    return false;
  }
  Sh("chmod -R u+w " + Quote(out.string()));
  *scan = ScanTree(out);
  return true;
}

// The folder itself, as the trees extracted from its image must be.
TEST(MasteredFolder, ReadsAsTheFolderInEveryReader) {
  const fs::path dir = testenv::NewTempDir("master-tree");
  MakeMasterTree(dir / "src");
  const Scan source = ScanTree(dir / "src");
  const fs::path image = dir / "disc.iso";
  ASSERT_EQ(Master(dir / "src", image), "");

  // Our own reader, of the image and of a container packed straight from the folder.
  const fs::path packed = dir / "disc.kvo";
  ASSERT_EQ(Sh("SOURCE_DATE_EPOCH=1700000000 " + Quote(kKorvo) + " pack --deterministic " +
               Quote((dir / "src").string()) + " -o " + Quote(packed.string()) + " >/dev/null"),
            0);
  for (const fs::path& file : {image, packed}) {
    SCOPED_TRACE(file.string());
    const fs::path out = dir / ("korvo" + file.extension().string());
    ASSERT_EQ(Sh(Quote(kKorvo) + " extract " + Quote(file.string()) + " -o " +
                 Quote(out.string()) + " >/dev/null"),
              0);
    ExpectSameTrees(ScanTree(out), source, "the folder");
    ExpectListingsMatch(file.string(), source, "the folder");
    fs::remove_all(out);
  }
  // The container packed from the folder is the one packed from its image.
  const fs::path fromImage = dir / "image.kvo";
  ASSERT_EQ(Sh(Quote(kKorvo) + " pack --deterministic " + Quote(image.string()) + " -o " +
               Quote(fromImage.string()) + " >/dev/null"),
            0);
  EXPECT_TRUE(Slurp(packed) == Slurp(fromImage));

  bool any = false;
  for (const auto& [tool, scan] : OtherExtractions(dir, image.string())) {
    any = true;
    ExpectSameTrees(scan, source, tool);
  }
  if (Have("xorriso")) {
    any = true;
    Scan scan;
    ASSERT_TRUE(XorrisoExtract(dir, image.string(), &scan));
    ExpectSameTrees(scan, source, "xorriso");
  }
  if (Have("7zz")) {
    Listing korvo, sevenZip;
    int code = 0;
    ASSERT_TRUE(ListBoth(image.string(), image.string(), &korvo, &sevenZip, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(korvo, sevenZip);
    EXPECT_EQ(korvo.size(), source.size());
  }
  if (!any) GTEST_SKIP() << "none of 7zz, bsdtar and xorriso is installed: only korvo compared";
}

// The same folder and SOURCE_DATE_EPOCH give the same bytes; another epoch changes only the
// volume's own times and identifiers.
TEST(MasteredFolder, SameFolderSameBytes) {
  const fs::path dir = testenv::NewTempDir("master-twice");
  MakeMasterTree(dir / "src");
  ASSERT_EQ(Master(dir / "src", dir / "a.iso"), "");
  ASSERT_EQ(Master(dir / "src", dir / "b.iso"), "");
  ASSERT_EQ(Master(dir / "src", dir / "c.iso", "1800000000"), "");
  const std::string a = Slurp(dir / "a.iso"), b = Slurp(dir / "b.iso"), c = Slurp(dir / "c.iso");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.size(), c.size());
  EXPECT_FALSE(a == c);
}

// Names the extraction refuses are refused before anything is written, every one of them listed;
// so are an output inside the folder and a folder that is not there.
TEST(MasteredFolder, RefusedNamesAreListedAndNothingIsWritten) {
  const fs::path dir = testenv::NewTempDir("master-refused");
  const fs::path src = dir / "src";
  fs::create_directories(src / "sub");
  Spit(src / "sub" / "nul.txt", "x");
  Spit(src / "sub" / "dot.", "x");
  Spit(src / "Same", "x");
  Spit(src / "same", "x");
  Spit(src / "fine.txt", "x");
  fs::create_symlink("fine.txt", src / "link");
  // Too deep from level 50 on: one problem, nothing below it looked at.
  fs::path deep = src;
  for (int i = 0; i < 53; ++i) deep /= "d";
  fs::create_directories(deep);
  for (const char* command : {"master", "pack"}) {
    SCOPED_TRACE(command);
    std::string err;
    const fs::path out = dir / "out" / "image";
    fs::create_directories(out.parent_path());
    EXPECT_EQ(Sh(Quote(kKorvo) + " " + command + " " + Quote(src.string()) + " -o " +
                     Quote(out.string()) + " 2>&1 >/dev/null",
                 &err),
              1);
    const std::string head = "korvo: " + src.string() + ": '";
    EXPECT_NE(err.find(head + "same': its name differs from another name in its folder only in "
                              "case ('Same') (error 183"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(head + "sub/dot.': its name cannot be used as a file name (error 123"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(head + "sub/nul.txt': its name cannot be used as a file name (error 123"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(head + "link': it is a link: an image holds files and folders only (error 50"),
              std::string::npos)
        << err;
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += i == 0 ? "d" : "/d";
    EXPECT_NE(err.find(head + fifty + "': it lies more than 49 folders below the top (error 206"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("5 problem(s) above: nothing written"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_EQ(Sh(Quote(kKorvo) + " " + command + " " + Quote(src.string()) + " -o " +
                 Quote((src / "inside.iso").string()) + " 2>/dev/null"),
              2);
    EXPECT_EQ(Sh(Quote(kKorvo) + " " + command + " " + Quote((dir / "missing").string()) +
                 " -o " + Quote(out.string()) + " 2>/dev/null"),
              1);
  }
}

// Names longer than Joliet keeps whole: UDF holds them as they are, Joliet cut to 103 characters
// with the extension kept, each still unique.
TEST(MasteredFolder, NamesPastJolietLengthAreWholeInUdf) {
  const fs::path dir = testenv::NewTempDir("master-long");
  const fs::path src = dir / "src";
  fs::create_directories(src);
  const std::vector<std::string> names = {std::string(150, 'a') + ".txt",
                                          std::string(120, 'a') + ".txt",
                                          std::string(104, 'b') + ".txt"};
  for (const std::string& name : names) Spit(src / name, name);
  ASSERT_EQ(Master(src, dir / "long.iso"), "");
  std::string out;
  ASSERT_EQ(Sh(Quote(kKorvo) + " ls " + Quote((dir / "long.iso").string()), &out), 0);
  EXPECT_EQ(out, names[1] + "\n" + names[0] + "\n" + names[2] + "\n");
  if (!Have("7zz")) GTEST_SKIP() << "7zz is not installed: the Joliet names are not read";
  ASSERT_EQ(Sh("7zz l -slt -tiso " + Quote((dir / "long.iso").string()), &out), 0);
  const Listing joliet = SevenZipListing(out);
  ASSERT_EQ(joliet.size(), 3u) << out;
  std::set<std::string> seen;
  for (const auto& [path, size] : joliet) {
    EXPECT_EQ(path.size(), 103u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".txt") << path;
    seen.insert(path);
  }
  EXPECT_EQ(seen.size(), 3u);
}

// Whether the temporary folder keeps holes: a 1 GiB hole takes (almost) no room.
bool SparseFilesWork(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  const int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return false;
  const bool truncated = ftruncate(fd, off_t{1} << 30) == 0;
  close(fd);
  struct stat st {};
  const bool sparse = truncated && stat(probe.c_str(), &st) == 0 && st.st_blocks < 2048;
  fs::remove(probe);
  return sparse;
}

// A file of 4 GiB + 1 (sparse, with bytes at its start and end): ISO 9660 records it in two
// extents, UDF in five. The image and the container are written with holes / zero blocks left
// out, the extracted copies are compared as they stream and never written.
TEST(MasteredFolder, FileOverFourGiB) {
  const fs::path dir = testenv::NewTempDir("master-large");
  if (!SparseFilesWork(dir)) GTEST_SKIP() << "the temporary folder keeps no sparse files";
  const fs::path src = dir / "src";
  fs::create_directories(src);
  const fs::path big = src / "big.bin";
  const off_t size = (off_t{4} << 30) + 1;
  {
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail!", 5, size - 5), 5);
    close(fd);
  }
  SetTime(big, 1700000000);
  Spit(src / "small.txt", "small");
  const fs::path image = dir / "big.iso";
  ASSERT_EQ(Master(src, image), "");
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_GT(static_cast<uint64_t>(st.st_size), (uint64_t{4} << 30) + 2048);
  EXPECT_LT(st.st_blocks, 8192) << "the image's zero blocks should be holes";
  const std::string expect = std::to_string(size);

  std::string out;
  ASSERT_EQ(Sh(Quote(kKorvo) + " ls -l " + Quote(image.string()), &out), 0);
  EXPECT_NE(out.find(expect), std::string::npos) << out;
  // The bytes, streamed: korvo's reader, then each other tool's.
  const std::string cmpTo = " | cmp - " + Quote(big.string());
  EXPECT_EQ(Sh(Quote(kKorvo) + " cat " + Quote(image.string()) + " big.bin" + cmpTo), 0);
  if (Have("7zz")) {
    ASSERT_EQ(Sh("7zz l -slt " + Quote(image.string()), &out), 0);
    EXPECT_NE(out.find("Size = " + expect), std::string::npos) << out;
    EXPECT_EQ(Sh("7zz x -so " + Quote(image.string()) + " big.bin 2>/dev/null" + cmpTo), 0);
  }
  if (Have("bsdtar")) {
    ASSERT_EQ(Sh("bsdtar -tvf " + Quote(image.string()), &out), 0);
    EXPECT_NE(out.find(expect), std::string::npos) << out;
    EXPECT_EQ(Sh("bsdtar -xOf " + Quote(image.string()) + " big.bin" + cmpTo), 0);
  }
  if (Have("xorriso")) {
    ASSERT_EQ(Sh("xorriso -indev " + Quote(image.string()) +
                     " -find / -type f -exec lsdl 2>/dev/null",
                 &out),
              0);
    EXPECT_NE(out.find(expect), std::string::npos) << out;
  }
  fs::remove(image);
  // Packed straight from the folder: the zero blocks are left out of the container.
  const fs::path packed = dir / "big.kvo";
  ASSERT_EQ(Sh(Quote(kKorvo) + " pack --method deflate " + Quote(src.string()) + " -o " +
               Quote(packed.string()) + " >/dev/null"),
            0);
  ASSERT_EQ(stat(packed.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);
  EXPECT_EQ(Sh(Quote(kKorvo) + " cat " + Quote(packed.string()) + " big.bin" + cmpTo), 0);
}

}  // namespace
