// The resource tree as the writer lays it out and reads it back, hostile trees the reader must
// refuse, and the user-text and option encodings of launcher packing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/pool.h"
#include "image/pe_format.h"
#include "lzma/LzmaDec.h"
#include "pack/launcher_pack.h"
#include "pack/pe_resource_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Data entries hold RVAs while directory targets are offsets from the start of the tree. A base
// other than zero makes a mix-up of the two visible.
constexpr uint32_t kRva = 0x5000;

// The key points at the caller's characters, so the name must outlive it; the tests pass literals.
// The length leaves out the terminator.
PeResourceKey Named(const char16_t* name) {
  return PeResourceKey{name, static_cast<uint16_t>(std::char_traits<char16_t>::length(name)), 0};
}
PeResourceKey Id(uint32_t id) {
  return PeResourceKey{nullptr, 0, id};
}

// A tree given in no particular order, whose loader order is known.
struct TreeFixture {
  std::vector<PeResourceLeaf> leaves;
  PeResourceTree tree;
  std::vector<std::string> data;

  void Add(PeResourceKey type, PeResourceKey name, PeResourceKey language, std::string bytes) {
    data.push_back(bytes);
    // Data pointer and size stay empty until Link, because a later push_back can move the strings
    // and leave earlier pointers dangling.
    leaves.push_back(PeResourceLeaf{{type, name, language}, 0, nullptr, 0, nullptr});
  }
  // Rebuilds the list from scratch, so it can run again after more Adds. Each leaf is put in
  // front, which makes the list the reverse of the order of adding. The links point into the
  // vectors and hold until the next Add.
  void Link() {
    tree = PeResourceTree{};
    for (size_t i = 0; i < leaves.size(); ++i) {
      leaves[i].data = reinterpret_cast<const uint8_t*>(data[i].data());
      leaves[i].size = static_cast<uint32_t>(data[i].size());
      leaves[i].next = tree.first;
      tree.first = &leaves[i];
      tree.count++;
    }
  }
  Bytes Lay() {
    Link();
    std::vector<PeResourceLeaf*> order(tree.count);
    // Without a writer the call only returns the size. The second call writes into a buffer of
    // exactly that size and has to arrive at the same number.
    const uint32_t size = LayOutPeResourceTree(tree, order.data(), kRva, nullptr);
    Bytes out(size);
    ByteWriter w(out.data(), out.size());
    EXPECT_EQ(LayOutPeResourceTree(tree, order.data(), kRva, &w), size);
    return out;
  }
};

// The keys of a directory's entries in file order: names as text, ids as numbers.
std::vector<std::string> Keys(ByteReader tree, uint32_t dir) {
  std::vector<std::string> keys;
  const uint32_t count = tree.Le16(dir + kResDirNamedCount) + tree.Le16(dir + kResDirIdCount);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t field = tree.Le32(dir + kResDirectorySize + i * kResEntrySize + kResEntryName);
    // A clear high bit means the field is the id itself; a set one means the rest is the offset of
    // a name.
    if ((field & kResHighBit) == 0) {
      keys.push_back(std::to_string(field));
      continue;
    }
    const uint32_t at = field & ~kResHighBit;
    std::string name;
    // A name is a 16-bit count of code units followed by the units. Narrowing each to char suits
    // the ASCII names used here.
    for (uint32_t u = 0; u < tree.Le16(at); ++u)
      name += static_cast<char>(tree.Le16(at + 2 + 2 * u));
    keys.push_back(name);
  }
  return keys;
}
// Drops the high bit, so subdirectories and data entries both come back as plain offsets:
// 0x80000018 gives 24. A caller has to know from the level which of them it gets.
uint32_t Target(ByteReader tree, uint32_t dir, uint32_t index) {
  return tree.Le32(dir + kResDirectorySize + index * kResEntrySize + kResEntryTarget) &
         ~kResHighBit;
}

TEST(PeResourceTree, LaysOutInLoaderOrderAndReadsBack) {
  TreeFixture f;
  f.Add(Id(24), Id(1), Id(0), "<manifest/>");
  f.Add(Named(u"OPTION"), Named(u"b"), Id(1033), "lower");
  f.Add(Id(3), Id(2), Id(0), "icon");
  f.Add(Named(u"OPTION"), Named(u"B"), Id(1033), "upper");
  f.Add(Id(16), Id(1), Id(1033), "version, English");
  f.Add(Named(u"OPTION"), Named(u"AB"), Id(1033), "ab");
  f.Add(Id(16), Id(1), Id(0), "version, neutral");
  f.Add(Named(u"OPTION"), Named(u"A"), Id(1033), "a");
  // LZMAFILE sorts first, so these 17 bytes lead the data, and the next item can start no earlier
  // than 24 bytes after them.
  f.Add(Named(u"LZMAFILE"), Named(u"USERTEXT"), Id(1033), "12345678901234567");
  const Bytes out = f.Lay();
  ByteReader tree(out.data(), out.size());

  // Named entries first in UTF-16 code-unit order (so "B" before "a"), then ids ascending.
  EXPECT_EQ(Keys(tree, 0), (std::vector<std::string>{"LZMAFILE", "OPTION", "3", "16", "24"}));
  const uint32_t option = Target(tree, 0, 1);
  EXPECT_EQ(Keys(tree, option), (std::vector<std::string>{"A", "AB", "B", "b"}));
  // Index 3 of the root is id 16. Its only name leads to the directory with both languages, which
  // were added in the opposite order.
  const uint32_t version = Target(tree, Target(tree, 0, 3), 0);
  EXPECT_EQ(Keys(tree, version), (std::vector<std::string>{"0", "1033"}));

  // Directory tables, then data entries, then names, then data on multiples of 8, as RVAs.
  uint32_t lastData = 0;
  // Walks the types, names and languages in file order. Offsets must grow from each directory to
  // what it points at, and the data must come in the same order as the walk.
  for (uint32_t t = 0; t < 5; ++t) {
    const uint32_t typeDir = Target(tree, 0, t);
    EXPECT_GT(typeDir, 0u);
    for (uint32_t n = 0; n < Keys(tree, typeDir).size(); ++n) {
      const uint32_t nameDir = Target(tree, typeDir, n);
      EXPECT_GT(nameDir, typeDir);
      for (uint32_t l = 0; l < Keys(tree, nameDir).size(); ++l) {
        const uint32_t entry = Target(tree, nameDir, l);
        EXPECT_GT(entry, nameDir);
        const uint32_t rva = tree.Le32(entry + kResDataRva);
        EXPECT_EQ(rva % kResDataAlignment, 0u);
        // The strict comparison also rules out two leaves sharing a position, and data at offset
        // 0, where the root directory is.
        EXPECT_GT(rva - kRva, lastData);
        lastData = rva - kRva;
      }
    }
  }

  zr_mp_c pool;
  PeResourceTree back;
  ASSERT_EQ(ReadPeResourceTree(tree, kRva, 0, &pool, &back, nullptr), 0u);
  ASSERT_EQ(back.count, f.leaves.size());
  std::vector<std::string> read;
  for (PeResourceLeaf* l = back.first; l != nullptr; l = l->next) {
    read.emplace_back(reinterpret_cast<const char*>(l->data), l->size);
  }
  std::vector<std::string> want = f.data;
  // Only the set of payloads is compared, so the order in which the reader links its leaves does
  // not matter.
  std::sort(read.begin(), read.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(read, want);
  ASSERT_TRUE(tree.ok());
}

TEST(PeResourceTree, RepeatedKeyIsNotLaidOut) {
  TreeFixture f;
  f.Add(Id(16), Id(1), Id(1033), "one");
  f.Add(Id(16), Id(1), Id(1033), "two");
  f.Link();
  std::vector<PeResourceLeaf*> order(2);
  // Zero is how the layout reports a refusal. The tree is linked by hand here because Lay would go
  // on to write with that size.
  EXPECT_EQ(LayOutPeResourceTree(f.tree, order.data(), kRva, nullptr), 0u);
}

// Directory header with `ids` numbered entries, then the entries as (name, target) pairs.
Bytes Directory(std::vector<std::pair<uint32_t, uint32_t>> entries) {
  Bytes b(kResDirectorySize + kResEntrySize * entries.size());
  ByteWriter w(b.data(), b.size());
  // Every entry is counted as an id, even where a test gives it a name field with the high bit
  // set. The named count stays 0.
  w.Le16(kResDirIdCount, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    w.Le32(kResDirectorySize + kResEntrySize * i + kResEntryName, entries[i].first);
    w.Le32(kResDirectorySize + kResEntrySize * i + kResEntryTarget, entries[i].second);
  }
  return b;
}
// Joins the parts without padding, so the offsets the tests write into entries depend on the order
// and exact size of the parts.
Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes DataEntry(uint32_t rva, uint32_t size) {
  Bytes b(kResDataEntrySize);
  ByteWriter w(b.data(), b.size());
  // Takes a complete RVA, so callers add kRva to the offset themselves.
  w.Le32(kResDataRva, rva);
  w.Le32(kResDataSize, size);
  return b;
}

TEST(PeResourceTree, HostileTreesAreRefused) {
  constexpr uint32_t D = kResHighBit;
  // Offsets: root at 0 (24 bytes), type dir at 24, name dir at 48, data entry at 72, data at 88.
  const Bytes good = Cat({Directory({{16, D | 24}}), Directory({{1, D | 48}}),
                          Directory({{1033, 72}}), DataEntry(kRva + 88, 4), Bytes{1, 2, 3, 4}});
  // Each case breaks one rule of the valid tree. For data outside the section, three 24-byte
  // directories and a 16-byte entry make 88 bytes, while the data claims 80 to 144. For the entry
  // count, the header promises 9 entries but the tree ends right after its 16 bytes.
  const struct {
    const char* what;
    Bytes tree;
  } cases[] = {
      {"directory that contains itself", Cat({Directory({{16, D | 0}}), Bytes(64)})},
      {"a fourth level", Cat({Directory({{16, D | 24}}), Directory({{1, D | 48}}),
                              Directory({{1033, D | 0}}), Bytes(16)})},
      {"data entry where a directory belongs", Cat({Directory({{16, 24}}), DataEntry(kRva, 4)})},
      {"data outside the section", Cat({Directory({{16, D | 24}}), Directory({{1, D | 48}}),
                                        Directory({{1033, 72}}), DataEntry(kRva + 80, 64)})},
      {"data before the section", Cat({Directory({{16, D | 24}}), Directory({{1, D | 48}}),
                                       Directory({{1033, 72}}), DataEntry(kRva - 8, 4)})},
      {"name beyond the section", Cat({Directory({{D | 4000, D | 0}})})},
      {"empty name", Cat({Directory({{D | 24, D | 0}}), Bytes(8)})},
      {"entry count beyond the section", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0}},
      {"truncated header", Bytes{0, 0, 0}},
  };
  zr_mp_c pool;
  PeResourceTree tree;
  // The valid tree has to be accepted first; otherwise the refusals below could come from a flaw
  // common to all the cases.
  ASSERT_EQ(
      ReadPeResourceTree(ByteReader(good.data(), good.size()), kRva, 0, &pool, &tree, nullptr), 0u);
  EXPECT_EQ(tree.count, 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeResourceProblem problem = PeResourceProblem::kNone;
    EXPECT_EQ(ReadPeResourceTree(ByteReader(c.tree.data(), c.tree.size()), kRva, 0, &pool, &tree,
                                 &problem),
              kErrorBadFormat);
    EXPECT_EQ(problem, PeResourceProblem::kBadResourceTree);
    // `tree` still holds one leaf from the valid read when the first case runs, so this shows that
    // a refusal also resets the output.
    EXPECT_EQ(tree.count, 0u);
  }
}

// A tree whose directories all share one name directory: few bytes, very many paths.
TEST(PeResourceTree, SharedDirectoriesCannotMultiplyWithoutBound) {
  constexpr uint32_t D = kResHighBit;
  constexpr uint32_t kFan = 1000;
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  // 16 + 8 * 1000 = 8016 bytes, so the second directory starts at 8016 and the data entry at
  // 16032.
  const uint32_t dirSize = kResDirectorySize + kResEntrySize * kFan;
  for (uint32_t i = 0; i < kFan; ++i) entries.push_back({i, D | dirSize});
  std::vector<std::pair<uint32_t, uint32_t>> langs;
  for (uint32_t i = 0; i < kFan; ++i) langs.push_back({i, 2 * dirSize});
  const Bytes tree = Cat({Directory(entries), Directory(langs), DataEntry(kRva, 0)});
  zr_mp_c pool;
  PeResourceTree out;
  PeResourceProblem problem = PeResourceProblem::kNone;
  EXPECT_EQ(
      ReadPeResourceTree(ByteReader(tree.data(), tree.size()), kRva, 0, &pool, &out, &problem),
      kErrorBadFormat);
  EXPECT_EQ(problem, PeResourceProblem::kBadResourceTree);
}

// ---- Launcher resources -------------------------------------------------------------------------

void* Alloc(ISzAllocPtr, size_t size) {
  return std::malloc(size);
}
void Free(ISzAllocPtr, void* p) {
  std::free(p);
}

TEST(LauncherUserText, HeaderAndStreamDecodeToTheScript) {
  const std::string big = [] {
    std::string s;
    // The keys repeat after 97 lines, which gives the compressor long matches at a distance.
    for (int i = 0; i < 5000; ++i) s += "key_" + std::to_string(i % 97) + " = \"text\"\n";
    return s;
  }();
  for (const std::string& script : {std::string(), std::string("a = \"b\""), big}) {
    SCOPED_TRACE(script.size());
    zr_heap_ma_c heap;
    uint8_t* packed = nullptr;
    size_t length = 0;
    ASSERT_EQ(CompressLauncherUserText(reinterpret_cast<const uint8_t*>(script.data()),
                                       script.size(), &heap, &packed, &length),
              0u);
    ByteReader r(packed, length);
    // The properties byte is 3 + 9 * 10 = 93.
    EXPECT_EQ(r.U8(0), 3 + 9 * (0 + 5 * 2));  // lc 3, lp 0, pb 2
    // A dictionary no smaller than the script lets a match reach back to its first byte.
    EXPECT_GE(r.Le32(1), script.size());
    EXPECT_EQ(r.Le64(5), script.size());
    std::string decoded(script.size(), '\0');
    SizeT outLength = decoded.size();
    // The header takes 1 + 4 + 8 = 13 bytes: properties, dictionary size and unpacked size. The
    // stream is the rest.
    SizeT inLength = length - 13;
    ELzmaStatus status;
    ISzAlloc alloc = {Alloc, Free};
    // The first five header bytes serve as the decoder's properties. LZMA_FINISH_END makes it
    // require that the stream ends where the output is full, and both lengths come back as the
    // amounts actually used.
    EXPECT_EQ(LzmaDecode(reinterpret_cast<Byte*>(&decoded[0]), &outLength, packed + 13, &inLength,
                         packed, 5, LZMA_FINISH_END, &status, &alloc),
              SZ_OK);
    EXPECT_EQ(decoded, script);
    EXPECT_EQ(inLength, length - 13) << "the stream fills the resource";
    // The buffer came from `heap`, so this relies on zr_heap_ma_c handing out blocks that
    // std::free accepts.
    std::free(packed);
  }
}

TEST(LauncherOptionText, Utf16LittleEndianWithNul) {
  zr_heap_ma_c heap;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(EncodeLauncherOptionText("z\xc3\xbc\xf0\x9f\x98\x80", &heap, &data, &size), 0u);
  // The input is z, U+00FC and U+1F600. The last lies beyond 16 bits and becomes the surrogates
  // D83D DE00, low byte first. The size of 10 includes the two bytes of the terminator.
  EXPECT_EQ(Bytes(data, data + size), (Bytes{'z', 0, 0xFC, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  std::free(data);
}

}  // namespace
