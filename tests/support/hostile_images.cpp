/*
 * Makes small ISO 9660, Joliet, Rock Ridge and UDF images in memory and pairs the malformed ones
 * with the error code, path and message text expected for them. ISO defects are laid out block by
 * block or passed in as a Joliet tree. Most UDF defects start as a well-formed volume from
 * udffix::Build, whose descriptors are then patched at fixed byte offsets or whose end is cut off.
 * Cases runs these builders and gathers the results in one list. RockRidgeLinks and SoundImage
 * stand outside that list and return their images without an expected error.
 */
#include "support/hostile_images.h"

#include <functional>
#include <utility>

#include "support/iso_builder.h"
#include "support/udf_builder.h"

namespace hostile {

namespace {

using isofix::Record;

// These are the codes a Case expects next to its path and message text. kTruncated goes with the
// path "/", because it concerns the image as a whole and not one entry.
constexpr uint32_t kReachedTwice = 1921;
constexpr uint32_t kOutsideImage = 1392;
constexpr uint32_t kSameName = 183;
constexpr uint32_t kTooDeep = 206;
constexpr uint32_t kUnsafeName = 123;
constexpr uint32_t kTruncated = 38;
constexpr uint32_t kBadFormat = 11;

// The data length is fixed at one block, so the records of a hand-made directory must fit in a
// single block. Flag 2 marks a directory. The identifiers {0} and {1} are the ISO 9660 forms of
// "." and "..".
Record DirRecord(isofix::Bytes id, uint32_t extent) {
  Record r;
  r.id = std::move(id);
  r.extent = extent;
  r.dataLength = isofix::kBlock;
  r.flags = 2;
  return r;
}

// Extent and length are taken as given, with no check against the image, which lets a case name
// data that is not there. Callers write the ";1" version suffix themselves, while the paths
// expected in Cases leave it out.
Record FileRecord(const std::string& name, uint32_t extent, uint32_t length) {
  Record r;
  r.id = isofix::Text(name);
  r.extent = extent;
  r.dataLength = length;
  return r;
}

// A primary volume whose root lies at block 20, with directories laid out by hand: each pair is
// a block and the records of the directory there ("." and ".." added).
Bytes HandMadeIso(const std::vector<std::pair<uint32_t, std::vector<Record>>>& directories,
                  uint32_t endBlock) {
  isofix::Image image;
  isofix::VolumeDescriptor primary;
  primary.volumeId = isofix::Text("HOSTILE");
  // The root is fixed at block 20, so `directories` must hold an entry for block 20.
  primary.root = DirRecord({0}, 20);
  primary.spaceBlocks = endBlock;
  image.Put(16, isofix::EncodeVolumeDescriptor(primary));
  // Type 255 ends the descriptor set, so a reader finds the primary volume and no Joliet one.
  image.Put(17, isofix::OtherDescriptor(255, "CD001", 1));
  for (const auto& d : directories) {
    // ".." names block 20 for each directory, which is right for the root and for folders directly
    // below it. A deeper folder would need its real parent here.
    std::vector<Record> records = {DirRecord({0}, d.first), DirRecord({1}, 20)};
    records.insert(records.end(), d.second.begin(), d.second.end());
    image.Put(d.first, isofix::DirectoryData(records));
  }
  // Fills the last declared block so that the image's size agrees with spaceBlocks and a case does
  // not fail as truncated instead. The zeros go over whatever lies at endBlock - 1, so no
  // directory may be placed there.
  image.Put(endBlock - 1, isofix::Bytes(isofix::kBlock, 0));
  return image.bytes;
}

// The primary tree is left empty and the entries exist in the Joliet tree alone, so a reported
// path must have come from the Joliet names.
Bytes JolietImage(const isofix::Entry& root) {
  return isofix::BuildImage(
      {isofix::PrimaryVolume(isofix::Dir("", {})), isofix::JolietVolume(root)});
}

// UDF: "a/b" names the root's own file entry.
Bytes UdfLoop() {
  udffix::Volume volume;
  volume.root = udffix::Dir("", {udffix::Dir("a", {udffix::Dir("b", {})}), udffix::File("f", "x")});
  udffix::Layout layout = udffix::Build(volume);
  // The entry's ICB, a long allocation descriptor, begins 20 bytes into the file identifier
  // descriptor, and its block number 4 bytes further on. That number counts from the partition's
  // start, hence the subtraction.
  const uint64_t fid = layout.identifierOffset.at("a/b");
  uint8_t* icb = layout.image.data() + fid + 20;
  udffix::Put32(icb + 4, layout.entryBlock.at("") - layout.partitionStart);
  // The descriptor's tag carries a CRC and a checksum, so resealing must follow the edit.
  // Otherwise a reader could reject the descriptor as damaged before it meets the loop.
  udffix::Reseal(layout.image.data() + fid);
  return layout.image;
}

// UDF: the partition descriptors claim fewer blocks than the data of "data.bin" needs.
// A file whose entry declares a byte more than its extents hold.
Bytes UdfExtentsShort() {
  udffix::Node file = udffix::File("short.bin", std::string(udffix::kBlock, 'S'));
  // The content fills exactly one block and the entry claims one byte more, the smallest possible
  // shortfall.
  file.declared = udffix::kBlock + 1;
  udffix::Volume volume;
  volume.root = udffix::Dir("", {udffix::Dir("d", {file})});
  return udffix::Build(volume).image;
}

// Shrinks the partition until it ends inside the file's data. The data is located by its content,
// and then each partition descriptor is rewritten to end just after the first data block.
Bytes UdfPastPartition() {
  udffix::Volume volume;
  volume.root = udffix::Dir("", {udffix::File("data.bin", std::string(3 * udffix::kBlock, 'Q'))});
  udffix::Layout layout = udffix::Build(volume);
  const std::string marker(udffix::kBlock, 'Q');
  const std::string bytes(layout.image.begin(), layout.image.end());
  // The search finds the first full block of 'Q' bytes, and the division turns its byte offset
  // into a block number.
  const uint32_t dataBlock = static_cast<uint32_t>(bytes.find(marker) / udffix::kBlock);
  const uint32_t blocks = static_cast<uint32_t>(layout.image.size() / udffix::kBlock);
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t* d = layout.At(b);
    // Tag identifier 5 is a partition descriptor. The tag also records its own block at offset 12,
    // and comparing that with b keeps out data that merely begins with the same value. The loop
    // goes on after a match because a volume can hold a main and a reserve copy, which must agree.
    if (udffix::Get16(d) != 5 || udffix::Get32(d + 12) != b) continue;
    // The new length takes in the first data block and no more. With the partition at 257 and the
    // data at 262 it is 6, covering 257 to 262, so the file's blocks 263 and 264 fall outside.
    udffix::Put32(d + 192, dataBlock - layout.partitionStart + 1);
    udffix::Reseal(d);
  }
  return layout.image;
}

// UDF: the data of "wrap.bin" named at a logical block of the metadata partition (whose length
// no descriptor tells) that, added to the partition's start, passes 32 bits: summed in 32 bits it
// would come back to block 24, the volume descriptors.
Bytes UdfWrapsAt32Bits() {
  udffix::Node file = udffix::File("wrap.bin", std::string(udffix::kBlock, 'W'));
  // A long descriptor has a field for the partition reference, which is set below; a short one has
  // none.
  file.ad = udffix::Ad::kLong;
  udffix::Volume volume;
  volume.revision = 0x0250;
  volume.maps = udffix::Maps::kMetadata;
  volume.extendedEntries = true;
  volume.root = udffix::Dir("", {file});
  udffix::Layout layout = udffix::Build(volume);
  uint8_t* entry = layout.At(layout.entryBlock.at("wrap.bin"));
  // The length of the extended attributes is at 208, and the allocation descriptors follow those
  // attributes from 216, so this length must be added to reach the first one.
  const uint32_t attributes = udffix::Get32(entry + 208);  // extended file entry
  uint8_t* ad = entry + 216 + attributes;
  // The unsigned subtraction wraps on purpose. With metadataStart 300 it stores 4294967020; adding
  // 300 gives 4294967320 in 64 bits, far outside the image, but 24 in 32 bits.
  udffix::Put32(ad + 4, 24u - layout.metadataStart);
  udffix::Put16(ad + 8, 1);
  udffix::Reseal(entry);
  return layout.image;
}

// UDF: a volume of revision 2.01 whose tree lies in a virtual partition ("d/v.bin"), `edit`
// applied to its virtual allocation table's entries (embedded in the table's entry: 176 bytes of
// file entry, 152 of header) and to the header itself.
Bytes UdfVirtual(
    const std::function<void(udffix::Layout*, uint8_t* header, uint8_t* entries)>& edit) {
  udffix::Volume volume;
  volume.maps = udffix::Maps::kVirtual;
  volume.root = udffix::Dir("", {udffix::Dir("d", {udffix::File("v.bin", "virtual")})});
  udffix::Layout layout = udffix::Build(volume);
  // Both pointers handed to `edit` point into layout.image, so an edit may overwrite bytes but
  // must not resize the image.
  uint8_t* header = layout.At(layout.vatBlock) + 176;
  edit(&layout, header, header + 152);
  return layout.image;
}

// UDF: a sound volume cut short inside its partition; *declared receives the partition's end.
Bytes UdfTruncated(uint64_t* declared) {
  udffix::Volume volume;
  volume.root = udffix::Dir("", {udffix::File("data.bin", std::string(3 * udffix::kBlock, 'U'))});
  udffix::Layout layout = udffix::Build(volume);
  *declared = 0;
  const uint32_t blocks = static_cast<uint32_t>(layout.image.size() / udffix::kBlock);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint8_t* d = layout.At(b);
    if (udffix::Get16(d) != 5 || udffix::Get32(d + 12) != b) continue;
    // Start and length are widened to 64 bits before the sum and the multiplication. A start of
    // 257 and a length of 100 give 357 blocks, or 731136 bytes at 2048 bytes a block.
    const uint64_t end =
        (uint64_t{udffix::Get32(d + 188)} + udffix::Get32(d + 192)) * udffix::kBlock;
    if (end > *declared) *declared = end;
  }
  // Cuts one block and 100 bytes before the partition's end, so the image stops in the middle of a
  // block that the partition still claims.
  layout.image.resize(static_cast<size_t>(*declared - udffix::kBlock - 100));
  return layout.image;
}

// A Rock Ridge volume whose folder SUB holds a record whose continuation area at block 22 names
// itself as the next one.
Bytes ContinuationLoop() {
  isofix::Image image;
  isofix::VolumeDescriptor primary;
  primary.volumeId = isofix::Text("HOSTILE");
  primary.root = DirRecord({0}, 20);
  primary.spaceBlocks = 24;
  image.Put(16, isofix::EncodeVolumeDescriptor(primary));
  image.Put(17, isofix::OtherDescriptor(255, "CD001", 1));
  Record self = DirRecord({0}, 20);
  // The root's "." record carries the entry that announces Rock Ridge; without it a reader may
  // ignore the system use areas, and the loop with them.
  self.systemUse = isofix::RockRidgeStart();
  image.Put(20,
            isofix::DirectoryData({self, DirRecord({1}, 20), DirRecord(isofix::Text("SUB"), 21)}));
  Record looping = FileRecord("F.TXT;1", 23, 1);
  // A continuation entry is itself 28 bytes long, so this one names an area at block 22, offset 0,
  // just large enough for another such entry.
  looping.systemUse = isofix::Ce(22, 0, 28);
  image.Put(21, isofix::DirectoryData({DirRecord({0}, 21), DirRecord({1}, 20), looping}));
  // The area holds the same entry again, so following it leads back to block 22 each time. The
  // expected error names the folder SUB, not the file.
  isofix::Bytes area = isofix::Ce(22, 0, 28);
  area.resize(isofix::kBlock, 0);
  image.Put(22, area);
  image.Put(23, isofix::Bytes(isofix::kBlock, 'x'));
  return image.bytes;
}

// Appends in order, so the system use area holds the NM entry first and the SL entry after it.
Bytes Joined(isofix::Bytes a, const isofix::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// A Rock Ridge volume without Joliet: "readme.txt" (NM) at block 40, the link "latest" to it, the
// link "away" to a place outside the tree, and "HIDDEN" with the hidden flag.
Bytes RockRidgeLinks(bool withAway) {
  isofix::Image image;
  isofix::Record self{{0}, 20, isofix::kBlock, 2};
  self.systemUse = isofix::RockRidgeStart();
  std::vector<isofix::Record> records = {self, isofix::Record{{1}, 20, isofix::kBlock, 2}};
  // The length 6 matches the "hello\n" written at block 40 below; the two must change together.
  isofix::Record readme{isofix::Text("README.TXT;1"), 40, 6};
  readme.recorded = isofix::MakeDate7(2021, 6, 15, 12, 30, 45);
  readme.systemUse = isofix::Nm("readme.txt");
  // A link has no data of its own, so extent and length are left at their defaults and the target
  // is carried by the SL entry.
  isofix::Record latest{isofix::Text("LATEST.;1")};
  latest.recorded = readme.recorded;
  latest.systemUse = Joined(isofix::Nm("latest"), isofix::Sl("readme.txt"));
  isofix::Record away{isofix::Text("AWAY.;1")};
  away.recorded = readme.recorded;
  away.systemUse = Joined(isofix::Nm("away"), isofix::Sl("../../etc/passwd"));
  // Shares block 40 with README.TXT, so two files have the same data. It has no NM entry and keeps
  // its ISO name.
  isofix::Record hidden{isofix::Text("HIDDEN.;1"), 40, 6};
  hidden.recorded = readme.recorded;
  hidden.flags = 1;
  // Records go in ascending order of identifier, as ISO 9660 requires: AWAY, HIDDEN, LATEST,
  // README. This is why the optional one is added first.
  if (withAway) records.push_back(away);
  for (const isofix::Record& r : {hidden, latest, readme}) records.push_back(r);
  image.Put(20, isofix::DirectoryData(records));
  image.Put(40, isofix::Text("hello\n"));
  isofix::VolumeDescriptor d;
  d.volumeId = isofix::Text("ROCK");
  d.root.extent = 20;
  d.root.dataLength = isofix::kBlock;
  d.spaceBlocks = 42;
  image.Put(16, isofix::EncodeVolumeDescriptor(d));
  image.Put(17, isofix::OtherDescriptor(255, "CD001", 1));
  // Block 41 is the last of the 42 declared, and writing it brings the image up to that size.
  image.Put(41, isofix::Bytes(isofix::kBlock, 0));
  return image.bytes;
}

// Each case gives a title, the image, the expected code, the path at fault and the message text.
// Paths use "/" and are relative to the root, with "/" alone for the whole image.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"ISO directory loop",
                   HandMadeIso({{20, {DirRecord(isofix::Text("LOOP"), 20)}}}, 24), kReachedTwice,
                   "LOOP", "this folder was reached before (a loop, or a folder linked twice)"});
  // A and B both name block 21. The first visit, through A, is legitimate, so the error is
  // expected on B.
  cases.push_back(
      {"ISO directory linked twice",
       HandMadeIso({{20, {DirRecord(isofix::Text("A"), 21), DirRecord(isofix::Text("B"), 21)}},
                    {21, {FileRecord("F.TXT;1", 22, 5)}}},
                   24),
       kReachedTwice, "B", "this folder was reached before (a loop, or a folder linked twice)"});
  // The extent starts inside the image, at block 21 of 24, and it is the length that runs past the
  // end. The next case has a short length and a start that is already outside.
  cases.push_back({"ISO record far larger than the image",
                   HandMadeIso({{20, {FileRecord("BIG.BIN;1", 21, 200000000)}}}, 24), kOutsideImage,
                   "BIG.BIN", "its data lies outside the image"});
  cases.push_back({"ISO extent past the end",
                   HandMadeIso({{20, {FileRecord("FAR.BIN;1", 5000, 10)}}}, 24), kOutsideImage,
                   "FAR.BIN", "its data lies outside the image"});
  // Block numbers summed in 64 bits: 0xFFFFFFFF and an attribute record of 2 blocks would wrap
  // around to block 1, inside the image.
  Record wrappedFile = FileRecord("WRAP.BIN;1", 0xFFFFFFFF, 10);
  wrappedFile.earLength = 2;
  cases.push_back({"ISO file location wrapping at 32 bits", HandMadeIso({{20, {wrappedFile}}}, 24),
                   kOutsideImage, "WRAP.BIN", "its data lies outside the image"});
  Record wrappedDir = DirRecord(isofix::Text("WRAP"), 0xFFFFFFFF);
  // The same sum as for the file, but reached when a directory's location is worked out.
  wrappedDir.earLength = 2;
  cases.push_back({"ISO folder location wrapping at 32 bits", HandMadeIso({{20, {wrappedDir}}}, 24),
                   kOutsideImage, "WRAP", "its data lies outside the image"});
  cases.push_back({"Rock Ridge continuation loop", ContinuationLoop(), kBadFormat, "SUB",
                   "its Rock Ridge continuation areas loop back to block 22"});
  cases.push_back({"UDF directory loop", UdfLoop(), kReachedTwice, "a/b",
                   "this folder was reached before (a loop, or a folder linked twice)"});
  cases.push_back({"UDF data past the end of its partition", UdfPastPartition(), kOutsideImage,
                   "data.bin", "its data lies outside the image"});
  cases.push_back({"UDF partition-relative block that wraps at 32 bits", UdfWrapsAt32Bits(),
                   kOutsideImage, "wrap.bin", "its data lies outside the image"});
  cases.push_back({"UDF virtual block mapped past its partition",
                   UdfVirtual([](udffix::Layout* l, uint8_t*, uint8_t* entries) {
                     // The table is indexed by block number within the partition, at 4 bytes an
                     // entry. An entry block of 262 in a partition starting at 257 gives v = 5,
                     // stored at bytes 20 to 23.
                     const uint32_t v = l->entryBlock.at("d/v.bin") - l->partitionStart;
                     udffix::Put32(entries + 4 * v, 0x00FFFFFF);
                   }),
                   kOutsideImage, "d/v.bin", "its data lies outside the image"});
  cases.push_back({"UDF virtual block of a folder unused in the table",
                   UdfVirtual([](udffix::Layout* l, uint8_t*, uint8_t* entries) {
                     const uint32_t v = l->entryBlock.at("d") - l->partitionStart;
                     // All ones marks an unused entry, so the folder has no location at all. The
                     // error names "d" itself, since the file below it cannot be reached.
                     udffix::Put32(entries + 4 * v, 0xFFFFFFFF);
                   }),
                   kOutsideImage, "d", "its data lies outside the image"});
  cases.push_back({"UDF extents short of the declared size", UdfExtentsShort(), kOutsideImage,
                   "d/short.bin", "its data lies outside the image"});
  cases.push_back(
      {"names equal without case",
       JolietImage(isofix::Dir("", {isofix::File("Read.txt", "1"), isofix::File("READ.TXT", "2")})),
       kSameName, "READ.TXT", "its name differs from another name in its folder only in case"});
  isofix::Entry deep = isofix::File("leaf.txt", "x");
  std::string deepPath = "leaf.txt";
  // Wraps the file in 50 nested folders, building the matching path from the inside out.
  for (int i = 0; i < 50; ++i) {
    deep = isofix::Dir("d", {deep});
    deepPath = "d/" + deepPath;
  }
  // The expected path drops "/leaf.txt", so the error belongs to the deepest folder and not to the
  // file in it.
  cases.push_back({"too deep", JolietImage(isofix::Dir("", {deep})), kTooDeep,
                   deepPath.substr(0, deepPath.size() - std::string("/leaf.txt").size()),
                   "folders below the top"});
  cases.push_back({"unsafe name",
                   JolietImage(isofix::Dir("", {isofix::Dir("sub", {isofix::File("CON", "x")})})),
                   kUnsafeName, "sub/CON", "its name cannot be used as a file name"});
  // Names POSIX holds but Windows does not: refused everywhere, so that a tree extracts alike.
  const char* const windowsRefuses[] = {"a*b?.txt", "pipe|\"quoted\"", "COM0.log", "CONIN$.txt",
                                        "cut by a mastering tool "};
  // Each name gets an image of its own, so that one refusal cannot hide another. The titles are
  // the same, and the path tells the cases apart.
  for (const char* name : windowsRefuses) {
    cases.push_back({"a name Windows cannot hold",
                     JolietImage(isofix::Dir("", {isofix::Dir("sub", {isofix::File(name, "x")})})),
                     kUnsafeName, std::string("sub/") + name,
                     "its name cannot be used as a file name"});
  }
  // A sound image of 26 blocks, cut short at three points.
  const Bytes whole = HandMadeIso(
      {{20, {FileRecord("DATA.BIN;1", 22, 3 * isofix::kBlock), DirRecord(isofix::Text("SUB"), 21)}},
       {21, {FileRecord("IN.TXT;1", 25, 5)}}},
      26);
  // Directories lie at blocks 20 and 21, DATA.BIN at 22 to 24 and IN.TXT at 25. The cuts fall in
  // DATA.BIN's second block, inside SUB's directory, and before the root directory at block 20.
  const struct {
    const char* what;
    size_t keep;
  } cuts[] = {
      {"ISO truncated inside a file's data", 23 * isofix::kBlock + 100},
      {"ISO truncated inside its directories", 21 * isofix::kBlock + 500},
      {"ISO truncated just after its descriptors", 18 * isofix::kBlock},
  };
  // The truncation itself must be reported, not the first file outside the image. With 2048-byte
  // blocks the first cut reads "47204 of 53248 bytes".
  for (const auto& cut : cuts) {
    cases.push_back({cut.what, Bytes(whole.begin(), whole.begin() + cut.keep), kTruncated, "/",
                     "the image is truncated: " + std::to_string(cut.keep) + " of " +
                         std::to_string(whole.size()) + " bytes"});
  }
  uint64_t udfDeclared = 0;
  Bytes udfCut = UdfTruncated(&udfDeclared);
  // The size is taken before the bytes are moved into the case, because the message built after
  // the move still needs it.
  const size_t udfKept = udfCut.size();
  // The total in this message is the end of the partition in bytes, as its descriptors declare it,
  // and not the size of the uncut image.
  cases.push_back({"UDF truncated inside its partition", std::move(udfCut), kTruncated, "/",
                   "the image is truncated: " + std::to_string(udfKept) + " of " +
                       std::to_string(udfDeclared) + " bytes"});
  return cases;
}

// The counterpart to Cases: a small Joliet tree with distinct names, one file at the top and one
// in a folder.
Bytes SoundImage() {
  return JolietImage(
      isofix::Dir("", {isofix::File("autorun.exe", "MZ program"),
                       isofix::Dir("docs", {isofix::File("readme.txt", "hello\n")})}));
}

}  // namespace hostile
