#include "pack/pe_resource_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/pool.h"
#include "base/status.h"
#include "image/pe_format.h"

namespace {

// Limits the entries read over the whole tree. Several entries may point at one directory, which
// is then read again each time, so the file's size alone does not bound the work.
constexpr uint32_t kMaxVisitedEntries = 65536;
constexpr uint32_t kTreeLevels = 3;
constexpr uint32_t kMaxNameUnits = 256;
constexpr uint32_t kMaxSections = 96;
// Offsets within the tree share their field with a flag in the top bit, so they have to fit in 31
// bits.
constexpr uint64_t kMaxTreeSize = 0x7FFFFFFFu;

// Works for an `a` that is not a power of two, but `a` must not be zero. AlignUp(13, 8) is 20 / 8
// * 8 = 16.
constexpr uint64_t AlignUp(uint64_t v, uint64_t a) {
  return (v + a - 1) / a * a;
}

// A refusal: its number (87 for a name the caller gave, 11 for the executable), and its sentence
// as the words.
Status Refuse(PeResourceProblem why, PeResourceProblem* problem) {
  if (problem != nullptr) *problem = why;
  switch (why) {
    case PeResourceProblem::kNone: return Status();
    case PeResourceProblem::kBadName:
      return Status(kErrorInvalidParameter, PeResourceProblemText(why));
    default: return Status(kErrorBadFormat, PeResourceProblemText(why));
  }
}

// ---- Keys and their order -----------------------------------------------------------------------

// Named entries come first, in UTF-16 code-unit order; then ids, ascending.
int CompareKeys(const PeResourceKey& a, const PeResourceKey& b) {
  if ((a.name != nullptr) != (b.name != nullptr)) return a.name != nullptr ? -1 : 1;
  if (a.name == nullptr) return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  // The common prefix decides first; if it is equal, the shorter name sorts first, so "AB"
  // precedes "ABC".
  const uint16_t n = std::min(a.length, b.length);
  for (uint16_t i = 0; i < n; ++i) {
    if (a.name[i] != b.name[i]) return a.name[i] < b.name[i] ? -1 : 1;
  }
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

// Compares only the first `levels` keys: 1 asks whether two leaves share a type, 2 a type and
// name, 3 also the language. The grouping code relies on these prefixes.
int CompareLeaves(const PeResourceLeaf& a, const PeResourceLeaf& b, uint32_t levels) {
  for (uint32_t l = 0; l < levels; ++l) {
    if (int c = CompareKeys(a.key[l], b.key[l])) return c;
  }
  return 0;
}

char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// True when the stored key names `upper` (an upper-case name, or an id) without regard to ASCII
// case.
bool KeyNames(const PeResourceKey& key, const PeResourceKey& upper) {
  if (upper.name == nullptr) return key.name == nullptr && key.id == upper.id;
  if (key.name == nullptr || key.length != upper.length) return false;
  for (uint16_t i = 0; i < key.length; ++i) {
    if (AsciiUpper(key.name[i]) != upper.name[i]) return false;
  }
  return true;
}

// ---- Reading ------------------------------------------------------------------------------------

struct TreeReader {
  // The file bytes of the section holding the tree. `viewRva` is the address of its first byte
  // once loaded, and `root` is the offset of the tree's root directory within it.
  ByteReader view;
  uint32_t viewRva;
  uint32_t root;
  zr_mp_c* pool;
  PeResourceTree* tree;
  uint32_t visited = 0;
  // Separates a failed allocation from a malformed tree, as the reading methods return false for
  // both.
  bool outOfMemory = false;

  // With the top bit set, the field is the offset of a name string counted from the root;
  // otherwise it is the id itself. Names are copied into the pool, so the pool must outlive the
  // tree.
  bool ReadKey(ByteReader& dir, uint64_t entry, PeResourceKey* key) {
    const uint32_t field = dir.Le32(entry + kResEntryName);
    *key = PeResourceKey{nullptr, 0, field};
    if ((field & kResHighBit) == 0) return true;
    const uint64_t at = uint64_t{root} + (field & ~kResHighBit);
    const uint16_t length = view.Le16(at + kResNameLength);
    // An empty name is refused, as is one whose units run past the section.
    if (length == 0 || !view.Has(at + kResNameUnits, uint64_t{length} * 2)) return false;
    auto* units = static_cast<char16_t*>(pool->alloc(uint32_t{length} * 2));
    if (units == nullptr) {
      outOfMemory = true;
      return false;
    }
    for (uint16_t i = 0; i < length; ++i) units[i] = view.Le16(at + kResNameUnits + 2u * i);
    *key = PeResourceKey{units, length, 0};
    return true;
  }

  // Reads one directory and recurses into its subdirectories. All levels share `path`: each
  // overwrites its own key slot, so on reaching a data entry the path holds the type, name and
  // language that led there.
  bool ReadDirectory(uint64_t offset, uint32_t level, PeResourceLeaf* path) {
    ByteReader dir = view.From(uint64_t{root} + offset);
    const uint32_t count = uint32_t{dir.Le16(kResDirNamedCount)} + dir.Le16(kResDirIdCount);
    // The two counts add up to at most 131070, and the entries they promise must fit in the view
    // before any is read.
    if (!dir.ok() || !dir.Has(kResDirectorySize, uint64_t{count} * kResEntrySize)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      if (++visited > kMaxVisitedEntries) return false;
      const uint64_t entry = kResDirectorySize + uint64_t{i} * kResEntrySize;
      if (!ReadKey(dir, entry, &path->key[level])) return false;
      const uint32_t target = dir.Le32(entry + kResEntryTarget);
      const bool isDirectory = (target & kResHighBit) != 0;
      // Types and names must lead to directories, and languages to data. This also ends the
      // recursion at the third level, even when an offset points back to a parent.
      if (isDirectory != (level + 1 < kTreeLevels)) return false;
      if (isDirectory) {
        if (!ReadDirectory(target & ~kResHighBit, level + 1, path)) return false;
        continue;
      }
      // The data entry is found by an offset from the root, but the data it describes is given by
      // RVA. With `viewRva` 0x5000, an RVA of 0x5120 means offset 0x120 in the view. Data lying
      // outside this section is refused.
      ByteReader data = view.From(uint64_t{root} + target);
      const uint32_t rva = data.Le32(kResDataRva);
      const uint32_t size = data.Le32(kResDataSize);
      const uint32_t codePage = data.Le32(kResDataCodePage);
      if (!data.Has(0, kResDataEntrySize) || rva < viewRva ||
          !view.Has(uint64_t{rva} - viewRva, size)) {
        return false;
      }
      auto* leaf = static_cast<PeResourceLeaf*>(pool->alloc(sizeof(PeResourceLeaf)));
      if (leaf == nullptr) {
        outOfMemory = true;
        return false;
      }
      *leaf = *path;
      leaf->codePage = codePage;
      // Points into the file's bytes rather than copying them.
      leaf->data = view.data() + (rva - viewRva);
      leaf->size = size;
      // Prepending leaves the list in reverse file order; that does no harm because the layout
      // sorts it.
      leaf->next = tree->first;
      tree->first = leaf;
      tree->count++;
    }
    return true;
  }
};

// ---- Writing ------------------------------------------------------------------------------------

// The bytes a key's name string takes (none for an id).
uint64_t NameBytes(const PeResourceKey& key) {
  // A four-letter name takes 2 + 4 * 2 = 10 bytes.
  return key.name == nullptr ? 0 : kResNameUnits + uint64_t{key.length} * 2;
}

// The writing pass over sorted leaves. Sorting puts leaves with equal leading keys next to each
// other, so each directory corresponds to one unbroken run of the array.
struct TreeLayout {
  PeResourceLeaf** leaf;
  uint32_t count;
  uint32_t rva;
  ByteWriter* w;
  // Offset of the next free name string; it must be set to the start of the string area before the
  // first call to Entry.
  uint64_t nameCursor = 0;

  // Counts the distinct keys at `level` among leaves [begin, end) that share the levels above.
  void CountGroups(uint32_t begin, uint32_t end, uint32_t level, uint32_t* named,
                   uint32_t* ids) const {
    *named = *ids = 0;
    for (uint32_t i = begin; i < end; ++i) {
      // Only the first leaf of each run counts. Two languages of one icon are a single entry at
      // the name level but two at the language level.
      if (i != begin && CompareLeaves(*leaf[i - 1], *leaf[i], level + 1) == 0) continue;
      ++*(leaf[i]->key[level].name != nullptr ? named : ids);
    }
  }
  // The end of the group that starts at `begin` and shares levels [0, level].
  uint32_t GroupEnd(uint32_t begin, uint32_t level) const {
    // Starting at `begin + 1` makes the result exceed `begin`, so loops stepping from group to
    // group always advance.
    uint32_t end = begin + 1;
    while (end < count && CompareLeaves(*leaf[begin], *leaf[end], level + 1) == 0) ++end;
    return end;
  }
  void Header(uint64_t at, uint32_t named, uint32_t ids) {
    w->Le16(at + kResDirNamedCount, static_cast<uint16_t>(named));
    w->Le16(at + kResDirIdCount, static_cast<uint16_t>(ids));
  }
  // Writes one directory entry. A named key also puts its string at `nameCursor` and moves the
  // cursor on, so calling this twice for one entry would use more string space than was reserved.
  void Entry(uint64_t at, const PeResourceKey& key, uint64_t target) {
    if (key.name == nullptr) {
      w->Le32(at + kResEntryName, key.id);
    } else {
      w->Le32(at + kResEntryName, static_cast<uint32_t>(nameCursor) | kResHighBit);
      w->Le16(nameCursor + kResNameLength, key.length);
      for (uint16_t i = 0; i < key.length; ++i) {
        w->Le16(nameCursor + kResNameUnits + 2u * i, key.name[i]);
      }
      nameCursor += NameBytes(key);
    }
    w->Le32(at + kResEntryTarget, static_cast<uint32_t>(target));
  }
};

}  // namespace

const char* PeResourceProblemText(PeResourceProblem problem) {
  switch (problem) {
    case PeResourceProblem::kNone: return "no problem";
    case PeResourceProblem::kNotExecutable:
      return "not a Windows executable with its sections in order inside the file";
    case PeResourceProblem::kSigned:
      return "the executable is signed; resources can only be set before signing";
    case PeResourceProblem::kSymbolTable:
      return "the executable carries a COFF symbol table (it was linked without -s); strip it "
             "first";
    case PeResourceProblem::kDataAfterSections:
      return "the executable has data after its last section";
    case PeResourceProblem::kSectionAfterResources:
      return "a section other than .reloc follows the resource section";
    case PeResourceProblem::kReferencesIntoMoved:
      return "relocations or data directories point into the sections behind the resources";
    case PeResourceProblem::kNoRoomForSection: return "no room for another section header";
    case PeResourceProblem::kBadResourceTree: return "the resource tree is malformed";
    case PeResourceProblem::kBadName:
      return "a resource type or name is empty, not printable ASCII, or starts with '#'";
    case PeResourceProblem::kTooLarge: return "the resources are too large";
  }
  return "unknown problem";
}

Status ReadPeResourceTree(ByteReader view, uint32_t viewRva, uint32_t root, zr_mp_c* pool,
                          PeResourceTree* tree, PeResourceProblem* problem) {
  *tree = PeResourceTree{};
  TreeReader reader{view, viewRva, root, pool, tree};
  PeResourceLeaf path{};
  if (reader.ReadDirectory(0, 0, &path)) return Status();
  *tree = PeResourceTree{};
  if (reader.outOfMemory) return kErrorOutOfMemory;
  return Refuse(PeResourceProblem::kBadResourceTree, problem);
}

// Returns the tree's size in bytes, and writes it as well when `writer` is given. `order` needs
// room for `tree.count` pointers and receives the sorted leaves. Zero means failure: two leaves
// with the same three keys, a tree that is too large, or a writer without enough room. An empty
// tree still yields a root directory, so its size is not zero.
uint32_t LayOutPeResourceTree(const PeResourceTree& tree, PeResourceLeaf** order, uint32_t rva,
                              ByteWriter* writer) {
  uint32_t n = 0;
  for (PeResourceLeaf* l = tree.first; l != nullptr && n < tree.count; l = l->next) order[n++] = l;
  std::sort(order, order + n, [](const PeResourceLeaf* a, const PeResourceLeaf* b) {
    return CompareLeaves(*a, *b, kTreeLevels) < 0;
  });
  TreeLayout t{order, n, rva, writer};
  // Sizes: directory tables, data entries, names.
  uint64_t types = 0, names = 0, nameBytes = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Duplicates are neighbours after sorting, so comparing with the previous leaf finds them all.
    if (i != 0 && CompareLeaves(*order[i - 1], *order[i], kTreeLevels) == 0) return 0;
    const bool newType = i == 0 || CompareLeaves(*order[i - 1], *order[i], 1) != 0;
    const bool newName = newType || CompareLeaves(*order[i - 1], *order[i], 2) != 0;
    // A name string is counted once for each entry that will carry it, which matches what Entry
    // writes later. A type shared by ten leaves adds its string once.
    if (newType) types++, nameBytes += NameBytes(order[i]->key[0]);
    if (newName) names++, nameBytes += NameBytes(order[i]->key[1]);
    nameBytes += NameBytes(order[i]->key[2]);
  }
  // Each value is the offset where an area starts: type directories, name directories, data
  // entries, strings. For one leaf with type "DATA", name "A" and a language id these are 24, 48,
  // 72 and 88. The strings take 10 + 4 bytes and end at 102, so the data starts at 104.
  const uint64_t typeDirs = kResDirectorySize + kResEntrySize * types;
  const uint64_t nameDirs = typeDirs + kResDirectorySize * types + kResEntrySize * names;
  const uint64_t dataEntries = nameDirs + kResDirectorySize * names + kResEntrySize * uint64_t{n};
  const uint64_t nameStrings = dataEntries + kResDataEntrySize * uint64_t{n};
  uint64_t end = AlignUp(nameStrings + nameBytes, kResDataAlignment);
  // Each leaf's data starts on a multiple of 8, but no padding is added after the last one.
  for (uint32_t i = 0; i < n; ++i) end = AlignUp(end, kResDataAlignment) + order[i]->size;
  // Data entries hold 32-bit addresses, so the end of the tree has to fit below 4 GiB once `rva`
  // is added.
  if (end > kMaxTreeSize || uint64_t{rva} + end > 0xFFFFFFFFu) return 0;
  if (writer == nullptr) return static_cast<uint32_t>(end);

  // The tables, breadth first: the root, every type's directory, every name's directory.
  t.nameCursor = nameStrings;
  // From here on, every cursor must advance exactly as the sizing above assumed, or tables,
  // strings and data would overlap.
  uint64_t data = AlignUp(nameStrings + nameBytes, kResDataAlignment);
  // `typeDir` and `nameDir` point at the directory being filled. `nameDir` is not reset for a new
  // type, because the name directories of all types lie in one area.
  uint64_t typeDir = typeDirs, nameDir = nameDirs;
  uint32_t named = 0, ids = 0, typeIndex = 0;
  t.CountGroups(0, n, 0, &named, &ids);
  t.Header(0, named, ids);
  for (uint32_t ti = 0; ti < n; ti = t.GroupEnd(ti, 0)) {
    const uint32_t typeEnd = t.GroupEnd(ti, 0);
    // The top bit in the target marks a subdirectory; targets of language entries go without it
    // and so lead to data entries.
    t.Entry(kResDirectorySize + kResEntrySize * uint64_t{typeIndex++}, order[ti]->key[0],
            typeDir | kResHighBit);
    t.CountGroups(ti, typeEnd, 1, &named, &ids);
    t.Header(typeDir, named, ids);
    uint32_t nameIndex = 0;
    for (uint32_t ni = ti; ni < typeEnd; ni = t.GroupEnd(ni, 1)) {
      const uint32_t nameEnd = t.GroupEnd(ni, 1);
      t.Entry(typeDir + kResDirectorySize + kResEntrySize * uint64_t{nameIndex++},
              order[ni]->key[1], nameDir | kResHighBit);
      t.CountGroups(ni, nameEnd, 2, &named, &ids);
      t.Header(nameDir, named, ids);
      // Repeated keys were refused above, so each leaf in the group is one language entry.
      for (uint32_t li = ni; li < nameEnd; ++li) {
        const PeResourceLeaf& leaf = *order[li];
        // Data entries follow the global sort order, so `li` indexes them directly, while `li -
        // ni` is the position within this directory.
        const uint64_t entry = dataEntries + kResDataEntrySize * uint64_t{li};
        t.Entry(nameDir + kResDirectorySize + kResEntrySize * uint64_t{li - ni}, leaf.key[2],
                entry);
        data = AlignUp(data, kResDataAlignment);
        // Unlike the other offsets, this one is an RVA: with the tree at 0x5000 and data at offset
        // 104, it is 0x5068.
        writer->Le32(entry + kResDataRva, static_cast<uint32_t>(rva + data));
        writer->Le32(entry + kResDataSize, leaf.size);
        writer->Le32(entry + kResDataCodePage, leaf.codePage);
        writer->Le32(entry + kResDataReserved, 0);
        writer->Bytes(data, leaf.data, leaf.size);
        data += leaf.size;
      }
      // Step past the directory just written, header and entries, to where the next name's
      // directory belongs.
      nameDir += kResDirectorySize + kResEntrySize * uint64_t{nameEnd - ni};
    }
    typeDir += kResDirectorySize + kResEntrySize * uint64_t{nameIndex};
  }
  return writer->ok() ? static_cast<uint32_t>(end) : 0;
}

namespace {

struct Section {
  uint32_t va, virtualSize, raw, rawSize;
  char name[kSecNameSize];
  // A virtual size of zero means that the raw size counts. The sum is 64-bit so that a section
  // near 4 GiB cannot wrap.
  uint64_t VirtualEnd() const { return uint64_t{va} + (virtualSize != 0 ? virtualSize : rawSize); }
};

// Up to `limit` bytes of `text` as printable ASCII ('?' for anything else), for the words of a
// refusal: the text comes from a file or a caller and may be anything.
std::string Printable(const char* text, size_t limit) {
  std::string out;
  for (size_t i = 0; text != nullptr && i < limit && text[i] != 0; ++i) {
    const char c = text[i];
    out += c >= 0x20 && c <= 0x7E ? c : '?';
  }
  return out;
}
std::string Printable(const char* text) {
  return Printable(text, 64);
}

// "section 3 ('.data')", for the words of a refusal that one section caused.
std::string SectionWhere(uint32_t index, const char (&name)[kSecNameSize]) {
  return "section " + std::to_string(index) + " ('" + Printable(name, kSecNameSize) + "')";
}

// The image checksum: 16-bit one's-complement-style sum of the file with the checksum field
// skipped, folded, plus the file length.
uint32_t PeChecksum(ByteReader file, uint64_t checksumAt) {
  uint64_t sum = 0;
  for (uint64_t at = 0; at < file.size(); at += 2) {
    if (at == checksumAt || at == checksumAt + 2) continue;
    // In a file of odd length the last byte counts as a word whose high half is zero.
    sum += at + 1 < file.size() ? file.Le16(at) : file.U8(at);
    // Adds the carry back in: 0xFFFF + 2 gives 0x10001, which folds to 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

// Makes an update's type or name into an upper-case key taken from `pool`, or, without a text,
// into the id `id` (which must not be 0).
bool UpperKey(const char* text, uint16_t id, zr_mp_c* pool, PeResourceKey* key) {
  if (text == nullptr) {
    *key = PeResourceKey{nullptr, 0, id};
    return id != 0;
  }
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length == 0 || length > kMaxNameUnits || text[0] == '#') return false;
  auto* units = static_cast<char16_t*>(pool->alloc(static_cast<uint32_t>(length * 2)));
  if (units == nullptr) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
    units[i] = AsciiUpper(c);
  }
  *key = PeResourceKey{units, static_cast<uint16_t>(length), 0};
  return true;
}

// True when some base relocation patches an address at or above `rva`.
bool RelocationsReach(ByteReader relocs, uint32_t rva) {
  uint64_t at = 0;
  while (relocs.Has(at, kRelocBlockHeaderSize)) {
    const uint32_t page = relocs.Le32(at + kRelocBlockPage);
    const uint32_t size = relocs.Le32(at + kRelocBlockSize);
    // A size of zero is taken as the end of the list. Any other size that is too small or runs
    // past the data counts as reaching `rva`, which makes the caller refuse the file.
    if (size < kRelocBlockHeaderSize || !relocs.Has(at, size)) return size != 0;
    for (uint64_t e = kRelocBlockHeaderSize; e + kRelocEntrySize <= size; e += kRelocEntrySize) {
      const uint16_t entry = relocs.Le16(at + e);
      const uint32_t type = entry >> 12;
      const uint32_t width = type == kRelocTypeHighLow ? 4 : 8;
      // The width catches a patch that starts below `rva` but ends beyond it: page 0x4000, offset
      // 0xFFE and 4 bytes end at 0x5002, which reaches into 0x5000. Padding entries patch nothing.
      if (type != kRelocTypeAbsolute && uint64_t{page} + (entry & 0xFFF) + width > rva) {
        return true;
      }
    }
    at += size;
  }
  return false;
}

// One rewrite of an executable's resources: what its steps learn and pass on.
struct ResourceEdit {
  const uint8_t* exe;
  size_t length;
  PeResourceProblem* problem;
  ByteReader file;
  PeLayout pe;
  zr_mp_c pool;
  Section* sec = nullptr;
  // The number of sections in the input; it stays the same even when a section is appended.
  uint32_t n = 0;
  // Lowest file offset of any section's data, or all ones when no section has data.
  uint32_t firstRaw = 0xFFFFFFFFu;
  ByteReader optional;
  uint32_t sizeOfHeaders = 0;
  uint32_t resourceRva = 0;
  uint32_t relocRva = 0;
  uint32_t relocSize = 0;
  PeResourceTree tree;
  uint32_t inPlace = 0;  // index of the .rsrc section rewritten in place, n when appending
  bool hasReloc = false;
  // First RVA whose memory the edit alters. It is 64-bit because rounding up can pass 4 GiB;
  // LayOut refuses that case.
  uint64_t changed = 0;
  Section rsrc{};
  Section reloc{};
  PeResourceLeaf** order = nullptr;
  // Size of the new tree without file padding.
  uint32_t treeSize = 0;
  uint32_t oldRsrcRaw = 0;
  uint64_t outLength = 0;
  uint64_t imageEnd = 0;

  ResourceEdit(const uint8_t* bytes, size_t size, PeResourceProblem* why)
      : exe(bytes), length(size), problem(why), file(bytes, size) {}

  Status ReadSections();
  Status ReadTree();
  Status CheckWhatFollows();
  Status CheckReferences();
  Status MergeUpdates(const PeResourceUpdate* updates, size_t updateCount);
  Status LayOut();
  void WriteSections(ByteWriter* w, uint8_t* bytes);
  void FixHeaders(ByteWriter* w);
};

// Checks that the file is an unsigned executable that ends with its sections, and reads them.
Status ResourceEdit::ReadSections() {
  if (ParsePeLayout(file, &pe, nullptr) != PeParse::kOk || length > 0xFFFFFFFFu) {
    return Refuse(PeResourceProblem::kNotExecutable, problem);
  }
  if (file.Le32(pe.Directory(kPeDirCertificate)) != 0 ||
      file.Le32(pe.Directory(kPeDirCertificate) + 4) != 0) {
    return Refuse(PeResourceProblem::kSigned, problem);
  }
  if (pe.sectionsEnd > length) return Refuse(PeResourceProblem::kNotExecutable, problem);
  const uint32_t symbols = file.Le32(pe.pe + kPeSymbolTable);
  if (symbols != 0 && symbols >= pe.sectionsEnd)
    return Refuse(PeResourceProblem::kSymbolTable, problem);
  if (pe.sectionsEnd < length) return Refuse(PeResourceProblem::kDataAfterSections, problem);

  n = pe.sectionCount;
  sec = static_cast<Section*>(pool.alloc(static_cast<uint32_t>(sizeof(Section) * n)));
  if (sec == nullptr) return kErrorOutOfMemory;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t h = pe.Section(i);
    sec[i] = Section{file.Le32(h + kSecVirtualAddress),
                     file.Le32(h + kSecVirtualSize),
                     file.Le32(h + kSecRawPointer),
                     file.Le32(h + kSecRawSize),
                     {}};
    file.Copy(h + kSecName, sec[i].name, kSecNameSize);
    // Sections must follow each other in memory and, where they have file data, in the file.
    if (i != 0 && sec[i].va < sec[i - 1].VirtualEnd()) {
      return Refuse(PeResourceProblem::kNotExecutable, problem)
          .Context(SectionWhere(i, sec[i].name));
    }
    if (sec[i].rawSize != 0) {
      if (sec[i].raw < pe.headersEnd) {
        return Refuse(PeResourceProblem::kNotExecutable, problem)
            .Context(SectionWhere(i, sec[i].name));
      }
      for (uint32_t j = 0; j < i; ++j) {
        if (sec[j].rawSize != 0 && sec[i].raw < uint64_t{sec[j].raw} + sec[j].rawSize) {
          return Refuse(PeResourceProblem::kNotExecutable, problem)
              .Context(SectionWhere(i, sec[i].name));
        }
      }
      firstRaw = std::min(firstRaw, sec[i].raw);
    }
  }
  optional = file.Sub(pe.optional, pe.optionalSize);
  sizeOfHeaders = optional.Le32(kOptSizeOfHeaders);
  resourceRva = file.Le32(pe.Directory(kPeDirResource));
  relocRva = file.Le32(pe.Directory(kPeDirBaseReloc));
  relocSize = file.Le32(pe.Directory(kPeDirBaseReloc) + 4);
  return Status();
}

// Reads the existing tree, if any; its section is rewritten in place when the tree starts it.
Status ResourceEdit::ReadTree() {
  inPlace = n;
  if (resourceRva != 0) {
    uint32_t s = 0;
    while (s < n && !(resourceRva >= sec[s].va && resourceRva < sec[s].VirtualEnd())) ++s;
    if (s == n) {
      return Refuse(PeResourceProblem::kBadResourceTree, problem)
          .Context("its resource directory lies in no section");
    }
    const uint32_t mapped =
        sec[s].virtualSize != 0 ? std::min(sec[s].virtualSize, sec[s].rawSize) : sec[s].rawSize;
    ByteReader view = file.Sub(sec[s].raw, mapped);
    if (Status e =
            ReadPeResourceTree(view, sec[s].va, resourceRva - sec[s].va, &pool, &tree, problem)) {
      return e.Context(SectionWhere(s, sec[s].name));
    }
    if (resourceRva == sec[s].va) inPlace = s;
  }
  hasReloc = inPlace + 1 < n;
  return Status();
}

// Checks that only .reloc follows a section rewritten in place, or that a new header fits.
Status ResourceEdit::CheckWhatFollows() {
  if (inPlace != n) {
    // Only .reloc may follow, holding the relocation directory.
    const Section& r = sec[inPlace];
    if (inPlace + 2 < n || r.rawSize == 0 ||
        (hasReloc &&
         (std::memcmp(sec[n - 1].name, ".reloc\0", kSecNameSize) != 0 || relocRva < sec[n - 1].va ||
          relocRva >= sec[n - 1].VirtualEnd() || sec[n - 1].rawSize == 0))) {
      return Refuse(PeResourceProblem::kSectionAfterResources, problem)
          .Context(SectionWhere(n - 1, sec[n - 1].name));
    }
  } else {
    // The new header goes into the padding after the section table, which must be unused.
    const uint64_t end = pe.headersEnd + kPeSectionHeaderSize;
    bool unused = end <= std::min(sizeOfHeaders, firstRaw) && n < kMaxSections;
    for (uint64_t at = pe.headersEnd; unused && at < end; ++at) unused = file.U8(at) == 0;
    if (!unused) return Refuse(PeResourceProblem::kNoRoomForSection, problem);
  }
  return Status();
}

// Nothing but the resource and relocation directories may point at or beyond the place where
// the new tree goes: that memory changes, and in place whatever follows it moves.
Status ResourceEdit::CheckReferences() {
  changed = inPlace != n ? sec[inPlace].va : AlignUp(sec[n - 1].VirtualEnd(), pe.sectionAlignment);
  for (uint32_t d = 0; d < std::min(pe.dirCount, kPeMinDirectories); ++d) {
    if (d == kPeDirResource || d == kPeDirCertificate || d == kPeDirBaseReloc) continue;
    if (file.Le32(pe.Directory(d)) >= changed) {
      return Refuse(PeResourceProblem::kReferencesIntoMoved, problem)
          .Context("data directory " + std::to_string(d));
    }
  }
  if (relocRva != 0) {
    uint32_t rs = 0;
    while (rs < n && !(relocRva >= sec[rs].va && relocRva < sec[rs].VirtualEnd())) ++rs;
    if (rs == n || rs == inPlace) {
      return Refuse(PeResourceProblem::kNotExecutable, problem)
          .Context("its relocation directory lies in no section of its own");
    }
    ByteReader relocs = file.Sub(sec[rs].raw, sec[rs].rawSize).From(relocRva - sec[rs].va);
    if (RelocationsReach(relocs.Sub(0, std::min<uint64_t>(relocSize, relocs.size())),
                         static_cast<uint32_t>(std::min<uint64_t>(changed, 0xFFFFFFFFu)))) {
      return Refuse(PeResourceProblem::kReferencesIntoMoved, problem)
          .Context("the base relocations");
    }
  }
  return Status();
}

// The edits: every language of each named resource gives way to the new data.
Status ResourceEdit::MergeUpdates(const PeResourceUpdate* updates, size_t updateCount) {
  for (size_t u = 0; u < updateCount; ++u) {
    PeResourceLeaf* leaf = static_cast<PeResourceLeaf*>(pool.alloc(sizeof(PeResourceLeaf)));
    if (leaf == nullptr) return kErrorOutOfMemory;
    if (!UpperKey(updates[u].type, updates[u].typeId, &pool, &leaf->key[0]) ||
        !UpperKey(updates[u].name, updates[u].nameId, &pool, &leaf->key[1])) {
      if (pool.failure_count() != 0) return kErrorOutOfMemory;
      return Refuse(PeResourceProblem::kBadName, problem)
          .Context("update " + std::to_string(u) + " (" + Printable(updates[u].type) + "/" +
                   Printable(updates[u].name) + ")");
    }
    for (PeResourceLeaf** p = &tree.first; *p != nullptr;) {
      if (KeyNames((*p)->key[0], leaf->key[0]) &&
          (updates[u].wholeType || KeyNames((*p)->key[1], leaf->key[1]))) {
        *p = (*p)->next;
        tree.count--;
      } else {
        p = &(*p)->next;
      }
    }
    leaf->key[2] = PeResourceKey{nullptr, 0, updates[u].language};
    leaf->data = updates[u].data;
    leaf->size = updates[u].size;
    leaf->next = tree.first;
    tree.first = leaf;
    tree.count++;
  }
  return Status();
}

// Where the new section and a moved .reloc go, and how large the result is.
Status ResourceEdit::LayOut() {
  const uint64_t fileAlign = pe.fileAlignment, sectionAlign = pe.sectionAlignment;
  if (inPlace != n) {
    rsrc = sec[inPlace];
  } else {
    if (changed > 0xFFFFFFFFu) return Refuse(PeResourceProblem::kTooLarge, problem);
    rsrc.va = static_cast<uint32_t>(changed);
    rsrc.raw = static_cast<uint32_t>(AlignUp(pe.sectionsEnd, fileAlign));
    std::memcpy(rsrc.name, ".rsrc\0\0", kSecNameSize);
  }
  order = static_cast<PeResourceLeaf**>(
      pool.alloc(static_cast<uint32_t>(sizeof(PeResourceLeaf*) * (tree.count + 1))));
  if (order == nullptr) return kErrorOutOfMemory;
  treeSize = LayOutPeResourceTree(tree, order, rsrc.va, nullptr);
  // Zero when a key repeats (only a hostile tree has that) or the tree does not fit.
  if (treeSize == 0) return Refuse(PeResourceProblem::kBadResourceTree, problem);
  oldRsrcRaw = inPlace != n ? rsrc.rawSize : 0;
  rsrc.virtualSize = treeSize;
  rsrc.rawSize = static_cast<uint32_t>(AlignUp(treeSize, fileAlign));
  reloc = hasReloc ? sec[n - 1] : Section{};
  if (hasReloc) {
    const uint64_t relocVa = AlignUp(rsrc.VirtualEnd(), sectionAlign);
    if (relocVa > 0xFFFFFFFFu) return Refuse(PeResourceProblem::kTooLarge, problem);
    reloc.va = static_cast<uint32_t>(relocVa);
    reloc.raw = rsrc.raw + rsrc.rawSize;
  }
  const Section& last = hasReloc ? reloc : rsrc;
  outLength = uint64_t{last.raw} + last.rawSize;
  imageEnd = AlignUp(last.VirtualEnd(), sectionAlign);
  if (outLength > 0x7FFFFFFFu || imageEnd > 0xFFFFFFFFu) {
    return Refuse(PeResourceProblem::kTooLarge, problem);
  }
  return Status();
}

// Copies what stays, writes the new tree and moves .reloc behind it.
void ResourceEdit::WriteSections(ByteWriter* w, uint8_t* bytes) {
  const size_t kept = inPlace != n ? size_t{rsrc.raw} : length;
  w->Bytes(0, exe, kept);
  ByteWriter section(bytes + rsrc.raw, rsrc.rawSize);
  LayOutPeResourceTree(tree, order, rsrc.va, &section);
  if (hasReloc) w->Bytes(reloc.raw, exe + sec[n - 1].raw, reloc.rawSize);
}

// The section headers, directories, sizes and checksum of the result.
void ResourceEdit::FixHeaders(ByteWriter* w) {
  // Index `n` is the slot just behind the old section table, which CheckWhatFollows found empty.
  const uint32_t index = inPlace != n ? inPlace : n;
  const uint64_t h = pe.Section(index);
  w->Bytes(h + kSecName, rsrc.name, kSecNameSize);
  w->Le32(h + kSecVirtualSize, rsrc.virtualSize);
  w->Le32(h + kSecVirtualAddress, rsrc.va);
  w->Le32(h + kSecRawSize, rsrc.rawSize);
  w->Le32(h + kSecRawPointer, rsrc.raw);
  w->Le32(h + kSecCharacteristics, kSecResourceCharacteristics);
  if (hasReloc) {
    w->Le32(pe.Section(n - 1) + kSecVirtualAddress, reloc.va);
    w->Le32(pe.Section(n - 1) + kSecRawPointer, reloc.raw);
    if (relocRva != 0) {
      // The directory keeps its distance from the start of its section. The unsigned arithmetic
      // also comes out right when .reloc moves down.
      w->Le32(pe.Directory(kPeDirBaseReloc), relocRva - sec[n - 1].va + reloc.va);
    }
  }
  if (inPlace == n) w->Le16(pe.pe + kPeSectionCount, static_cast<uint16_t>(n + 1));
  w->Le32(pe.Directory(kPeDirResource), rsrc.va);
  w->Le32(pe.Directory(kPeDirResource) + 4, treeSize);
  w->Le32(pe.optional + kOptSizeOfImage, static_cast<uint32_t>(imageEnd));
  const uint32_t initialized = optional.Le32(kOptSizeOfInitializedData);
  // Swaps the old section's raw size for the new one; when appending, the old size is zero and the
  // new one is simply added.
  w->Le32(pe.optional + kOptSizeOfInitializedData, initialized - oldRsrcRaw + rsrc.rawSize);
  w->Le32(pe.optional + kOptChecksum, 0);
  // Has to come last, as the sum covers every header field and section written before it.
  w->Le32(pe.optional + kOptChecksum, PeChecksum(w->Reader(), pe.optional + kOptChecksum));
}

}  // namespace

Status WritePeResources(const uint8_t* exe, size_t length, const PeResourceUpdate* updates,
                        size_t updateCount, malloc_i* out, uint8_t** result, size_t* resultLength,
                        PeResourceProblem* problem) {
  *result = nullptr;
  *resultLength = 0;
  if (problem != nullptr) *problem = PeResourceProblem::kNone;
  ResourceEdit edit(exe, length, problem);
  if (Status e = edit.ReadSections()) return e;
  if (Status e = edit.ReadTree()) return e;
  if (Status e = edit.CheckWhatFollows()) return e;
  if (Status e = edit.CheckReferences()) return e;
  if (Status e = edit.MergeUpdates(updates, updateCount)) return e;
  if (Status e = edit.LayOut()) return e;

  // LayOut keeps the result below 2 GiB.
  const size_t outLength = static_cast<size_t>(edit.outLength);
  auto* bytes = static_cast<uint8_t*>(out->alloc(static_cast<uint32_t>(outLength)));
  if (bytes == nullptr) return kErrorOutOfMemory;
  ByteWriter w(bytes, outLength);
  edit.WriteSections(&w, bytes);
  edit.FixHeaders(&w);
  if (Status e = w.Status(kErrorBadFormat)) return e;
  *result = bytes;
  *resultLength = outLength;
  return Status();
}

Status ReadExecutableResources(const uint8_t* exe, size_t length, zr_mp_c* pool,
                               PeResourceTree* tree) {
  *tree = PeResourceTree{};
  ByteReader file(exe, length);
  PeLayout pe;
  if (ParsePeLayout(file, &pe, nullptr) != PeParse::kOk) {
    return Status(kErrorBadFormat, PeResourceProblemText(PeResourceProblem::kNotExecutable));
  }
  const uint32_t resourceRva = file.Le32(pe.Directory(kPeDirResource));
  if (resourceRva == 0) return Status();
  for (uint32_t i = 0; i < pe.sectionCount; ++i) {
    const uint64_t h = pe.Section(i);
    const uint32_t va = file.Le32(h + kSecVirtualAddress);
    const uint32_t virtualSize = file.Le32(h + kSecVirtualSize);
    const uint32_t rawSize = file.Le32(h + kSecRawSize);
    const uint32_t mapped = virtualSize != 0 ? std::min(virtualSize, rawSize) : rawSize;
    if (resourceRva < va || resourceRva - va >= mapped) continue;
    ByteReader view = file.Sub(file.Le32(h + kSecRawPointer), mapped);
    if (!view.ok()) {
      return Status(kErrorBadFormat, "its resource section runs past the end of the file");
    }
    return ReadPeResourceTree(view, va, resourceRva - va, pool, tree, nullptr);
  }
  return Status(kErrorBadFormat, "its resource directory lies in no section");
}
