// Host files of the container: the executable and cabinet-stub locator, certificate tables, and
// containers inside signed executables (signed byte by byte here, and by osslsigncode natively).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "ciso_test_util.h"
#include "image/ciso_reader.h"
#include "support/ciso_fixture.h"
#include "support/test_env.h"

namespace {

using cisofix::Bytes;
using cisofix::Container;
using cisotest::Opened;
using cisotest::ProbeAndOpen;
using cisotest::ReadsAs;

std::string At(const std::string& dir, const std::string& name) {
  return testenv::Native(dir + "/" + name);
}

CisoHostRegion Locate(const Bytes& file, uint32_t* rc) {
  CisoHostRegion r;
  *rc = LocateHostRegion(kInvalidFile, file.data(), file.size(), &r).code();
  return r;
}

// The 4-byte little-endian field at offset 60 of the DOS header holds the position of the PE
// signature.
size_t PeOffset(const Bytes& pe) {
  return cisofix::GetLe(&pe[60], 4);
}

// ---- The executable host ------------------------------------------------------------------------

TEST(LocateHostRegionTest, ExecutableWhereSectionsEnd) {
  for (bool pe64 : {true, false}) {
    cisofix::PeSpec spec;
    spec.pe64 = pe64;
    spec.sections = 3;
    Bytes pe = cisofix::MinimalPe(spec);
    uint32_t rc = 1;
    CisoHostRegion r = Locate(pe, &rc);
    ASSERT_EQ(rc, 0u) << pe64;
    EXPECT_EQ(r.kind, kCisoHostExecutable);
    // With no certificate table the region starts right behind the last section. An end of 0 means
    // open-ended, and a secondary of 0 means that there is none.
    EXPECT_EQ(r.start, pe.size());
    EXPECT_EQ(r.end, 0u);
    EXPECT_EQ(r.secondary, 0u);

    // The largest raw end counts, not the last section's.
    const size_t table = PeOffset(pe) + 24 + (pe64 ? 240 : 224);
    cisofix::PutLe(&pe[table + 20], 0x10000, 4);  // first section's raw data far behind
    r = Locate(pe, &rc);
    EXPECT_EQ(rc, 0u);
    // The start is computed from the headers: the moved raw pointer, 0x10000, plus the section's
    // raw size.
    EXPECT_EQ(r.start, 0x10000u + spec.sectionRaw);
  }
}

// Every case damages one header field of an otherwise valid file, and each must be refused as a
// bad format. This keeps the accepted layouts narrow: exact optional header sizes, sixteen data
// directories, section alignment from 4 to 16384, and section ends that fit in 32 bits.
TEST(LocateHostRegionTest, NotAnExecutable) {
  struct Case {
    const char* name;
    bool pe64;
    // Receives the file with the offsets of the PE signature, the optional header and the section
    // table, so a case can address fields relative to them.
    std::function<void(Bytes&, size_t pe, size_t opt, size_t table)> edit;
  };
  // Behind the signature, +6 is the section count and +20 the optional header size. In the
  // optional header, +32 and +36 are the section and file alignment, and +92 (32-bit) or +108
  // (64-bit) the number of directories. Section headers are 40 bytes each, so t + 40 is the second
  // one; +12 is the virtual address. 0xC00 is 3072, not a power of two.
  const Case cases[] = {
      {"NoMZ", true, [](Bytes& b, size_t, size_t, size_t) { b[1] = 'X'; }},
      {"PeOffsetUnaligned", true, [](Bytes& b, size_t, size_t, size_t) { b[60] = 0x82; }},
      {"NoPeSignature", true, [](Bytes& b, size_t pe, size_t, size_t) { b[pe + 2] = 1; }},
      {"NoSections", true,
       [](Bytes& b, size_t pe, size_t, size_t) { cisofix::PutLe(&b[pe + 6], 0, 2); }},
      {"OptionalHeader220", false,
       [](Bytes& b, size_t pe, size_t, size_t) { cisofix::PutLe(&b[pe + 20], 220, 2); }},
      {"OptionalHeader226", false,
       [](Bytes& b, size_t pe, size_t, size_t) { cisofix::PutLe(&b[pe + 20], 226, 2); }},
      {"Pe64With224", true,
       [](Bytes& b, size_t pe, size_t, size_t) { cisofix::PutLe(&b[pe + 20], 224, 2); }},
      {"MagicRom", false,
       [](Bytes& b, size_t, size_t opt, size_t) { cisofix::PutLe(&b[opt], 0x107, 2); }},
      {"FifteenDirectories32", false,
       [](Bytes& b, size_t, size_t opt, size_t) { cisofix::PutLe(&b[opt + 92], 15, 4); }},
      {"FifteenDirectories64", true,
       [](Bytes& b, size_t, size_t opt, size_t) { cisofix::PutLe(&b[opt + 108], 15, 4); }},
      {"SectionAlignment2", true,
       [](Bytes& b, size_t, size_t opt, size_t) { cisofix::PutLe(&b[opt + 32], 2, 4); }},
      {"SectionAlignment32K", true,
       [](Bytes& b, size_t, size_t opt, size_t) { cisofix::PutLe(&b[opt + 32], 32768, 4); }},
      {"FileAlignment3K", true,
       [](Bytes& b, size_t, size_t opt, size_t) { cisofix::PutLe(&b[opt + 36], 0xC00, 4); }},
      {"RawEndBeyond32Bits", true,
       [](Bytes& b, size_t, size_t, size_t t) { cisofix::PutLe(&b[t + 40 + 20], 0xFFFFFF00u, 4); }},
      {"VirtualEndBeyond32Bits", true,
       [](Bytes& b, size_t, size_t, size_t t) { cisofix::PutLe(&b[t + 12], 0xFFFFFF00u, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cisofix::PeSpec spec;
    spec.pe64 = c.pe64;
    Bytes pe = cisofix::MinimalPe(spec);
    const size_t p = PeOffset(pe);
    c.edit(pe, p, p + 24, p + 24 + (c.pe64 ? 240 : 224));
    // The result starts at the opposite of what is expected, here 0 for a failure, so a value that
    // was never set cannot pass.
    uint32_t rc = 0;
    const CisoHostRegion r = Locate(pe, &rc);
    EXPECT_EQ(rc, kErrorBadFormat);
    // A refused file must not leave a half-computed start behind.
    EXPECT_EQ(r.start, 0u);
  }
  // The limits themselves are fine.
  for (uint32_t align : {4u, 16384u}) {
    Bytes pe = cisofix::MinimalPe({});
    cisofix::PutLe(&pe[PeOffset(pe) + 24 + 32], align, 4);
    uint32_t rc = 1;
    Locate(pe, &rc);
    EXPECT_EQ(rc, 0u) << align;
  }
}

TEST(LocateHostRegionTest, RereadsTheFileWhenTheBytesAtHandAreTooFew) {
  const std::string dir = testenv::NewTempDir("locate-prefix");
  Bytes pe = cisofix::MinimalPe({});
  const uint64_t table = cisofix::AppendCertificateTable(pe, {{0x200, 2, Bytes(5000, 7)}});
  const std::string path = At(dir, "host.exe");
  cisofix::WriteFile(path, pe);
  FileHandle file = kInvalidFile;
  ASSERT_EQ(OpenFileByPath(cisofix::U16(path).c_str(), kOpenProbe, &file), 0u);
  CisoHostRegion r;
  // 200 bytes at hand: without the file no verdict, with it the whole certificate walk.
  EXPECT_EQ(LocateHostRegion(kInvalidFile, pe.data(), 200, &r), kErrorHandleEof);
  EXPECT_EQ(LocateHostRegion(kInvalidFile, pe.data(), 100, &r), kErrorHandleEof);
  EXPECT_EQ(LocateHostRegion(file, pe.data(), 200, &r), 0u);
  EXPECT_EQ(r.end, table);
  EXPECT_EQ(LocateHostRegion(file, nullptr, 0, &r), 0u);
  EXPECT_EQ(r.end, table);
  CloseFileHandle(file).Ignore();

  // A PE header offset beyond the end of the file.
  Bytes bad = cisofix::MinimalPe({});
  cisofix::PutLe(&bad[60], 0x100000, 4);
  cisofix::WriteFile(path, bad);
  ASSERT_EQ(OpenFileByPath(cisofix::U16(path).c_str(), kOpenProbe, &file), 0u);
  EXPECT_EQ(LocateHostRegion(file, nullptr, 0, &r), kErrorHandleEof);
  CloseFileHandle(file).Ignore();
  // Something short: neither host kind can tell.
  cisofix::WriteFile(path, Bytes(100, 'M'));
  ASSERT_EQ(OpenFileByPath(cisofix::U16(path).c_str(), kOpenProbe, &file), 0u);
  EXPECT_EQ(LocateHostRegion(file, nullptr, 0, &r), kErrorHandleEof);
  CloseFileHandle(file).Ignore();
}

uint64_t g_bytesRead = 0;
Status (*g_realRead)(FileHandle, void*, uint32_t, uint32_t*) = nullptr;
Status CountingRead(FileHandle h, void* buffer, uint32_t length, uint32_t* done) {
  Status rc = g_realRead(h, buffer, length, done);
  g_bytesRead += *done;
  return rc;
}

TEST(LocateHostRegionTest, ManyTinyCertificateEntriesCostFewRereads) {
  // 20,000 entries of a bare header each: every entry lies beyond the bytes read so far, yet the
  // file is read only a few times over, not once per entry.
  const std::string dir = testenv::NewTempDir("locate-tiny");
  Bytes pe = cisofix::MinimalPe({});
  const uint64_t table =
      cisofix::AppendCertificateTable(pe, std::vector<cisofix::CertEntry>(20000, {0, 0, {}}));
  const std::string path = At(dir, "tiny.exe");
  cisofix::WriteFile(path, pe);
  FileHandle file = kInvalidFile;
  ASSERT_EQ(OpenFileByPath(cisofix::U16(path).c_str(), kOpenProbe, &file), 0u);
  g_realRead = g_file_io.read;
  g_file_io.read = &CountingRead;
  g_bytesRead = 0;
  CisoHostRegion r;
  const Status rc = LocateHostRegion(file, nullptr, 0, &r);
  g_file_io.read = g_realRead;
  CloseFileHandle(file).Ignore();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(r.end, table);
  EXPECT_LT(g_bytesRead, 8 * pe.size());
}

// Entries are an 8-byte header plus data, rounded up to a multiple of 8: 100 bytes of data make
// 108, so 112. The secondary start is 8 bytes past the next entry's place, 112 + 8 = 120. With two
// typed entries the second adds 60 + 8 = 68, so 72, which gives 112 + 72 + 8 = 192.
TEST(LocateHostRegionTest, CertificateTableWalk) {
  struct Case {
    const char* name;
    std::vector<cisofix::CertEntry> entries;
    std::function<void(Bytes&, uint64_t table)> edit;
    // Expected, relative to the table start (-1: 0 absolute).
    int64_t end;
    // The -1 is a marker for "expect 0" and not an offset, so it must be tested before the table
    // start is added.
    int64_t secondary;
  };
  const Case cases[] = {
      // One signature: the region ends at it; the place behind it is the secondary start.
      {"OneEntry", {{0x200, 2, Bytes(100, 1)}}, nullptr, 0, 112 + 8},
      // A second entry without revision and type: its data is the secondary start.
      {"ExtraEntry", {{0x200, 2, Bytes(100, 1)}, {0, 0, Bytes(64, 2)}}, nullptr, 0, 112 + 8},
      // Both typed: the last one sets it.
      {"TwoTyped", {{0x200, 2, Bytes(100, 1)}, {0x100, 1, Bytes(60, 2)}}, nullptr, 0, 112 + 72 + 8},
      {"UntypedFirst", {{0, 2, Bytes(24, 1)}}, nullptr, 0, -1},
      {"ZeroLength",
       {{0x200, 2, Bytes(100, 1)}},
       [](Bytes& b, uint64_t t) { cisofix::PutLe(&b[t], 0, 4); },
       -1,
       -1},
      {"BeyondTable",
       {{0x200, 2, Bytes(100, 1)}},
       [](Bytes& b, uint64_t t) { cisofix::PutLe(&b[t], 1000, 4); },
       -1,
       -1},
      {"SecondBeyondTable",
       {{0x200, 2, Bytes(100, 1)}, {0, 0, Bytes(64, 2)}},
       [](Bytes& b, uint64_t t) { cisofix::PutLe(&b[t + 112], 1000, 4); },
       0,
       112 + 8},
      {"TableUnaligned",
       {{0x200, 2, Bytes(100, 1)}},
       [](Bytes& b, uint64_t) {
         const size_t d = cisofix::CertificateDirectoryOffset(b);
         cisofix::PutLe(&b[d], cisofix::GetLe(&b[d], 4) + 2, 4);
       },
       -1,
       -1},
      {"TableTooSmall",
       {{0x200, 2, Bytes(100, 1)}},
       [](Bytes& b, uint64_t) {
         cisofix::PutLe(&b[cisofix::CertificateDirectoryOffset(b) + 4], 4, 4);
       },
       -1,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pe = cisofix::MinimalPe({});
    // Taken before the table is appended: the region still starts here, whatever the table looks
    // like.
    const size_t sections = pe.size();
    const uint64_t table = cisofix::AppendCertificateTable(pe, c.entries);
    if (c.edit) c.edit(pe, table);
    uint32_t rc = 1;
    const CisoHostRegion r = Locate(pe, &rc);
    // A damaged table is no error. The walk keeps what it learned before the bad entry: a bad
    // first entry leaves the region open-ended, while a bad second one leaves the results of the
    // first in place.
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(r.start, sections);
    EXPECT_EQ(r.end, c.end < 0 ? 0 : table + c.end);
    EXPECT_EQ(r.secondary, c.secondary < 0 ? 0 : table + c.secondary);
  }
}

// ---- The cabinet stub ---------------------------------------------------------------------------

TEST(LocateHostRegionTest, CabinetStub) {
  // The first three numbers go into the stub, the rest is what the locator must answer. A
  // secondary start that is given is taken as it is; otherwise it is end + length + 32, so 4096 +
  // 1000 + 32 = 5128, or 192 + 0 + 32 = 224. It may equal the end but not precede it, and it needs
  // an end.
  struct Case {
    const char* name;
    uint32_t end, length, secondary;
    uint32_t rc;
    uint64_t wantEnd, wantSecondary;
  };
  const Case cases[] = {
      {"OpenEnded", 0, 0, 0, 0, 0, 0},
      {"Closed", 4096, 0, 8192, 0, 4096, 8192},
      {"SecondaryFromLength", 4096, 1000, 0, 0, 4096, 4096 + 1000 + 32},
      {"SecondaryAtEnd", 4096, 0, 4096, 0, 4096, 4096},
      {"EndInsideStub", 100, 0, 0, kErrorBadFormat, 0, 0},
      {"EndAtStub", 192, 0, 0, 0, 192, 192 + 32},
      {"SecondaryWithoutEnd", 0, 0, 5000, kErrorBadFormat, 0, 0},
      {"SecondaryBeforeEnd", 4096, 0, 4000, kErrorBadFormat, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stub = cisofix::CabinetStub(c.end, c.length, c.secondary);
    // Only 300 bytes exist, yet an end of 4096 is accepted: the fields are checked against each
    // other and not against the file's size.
    stub.resize(300, 0);
    uint32_t rc = 1;
    const CisoHostRegion r = Locate(stub, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.kind, kCisoHostCabinet);
      // The stub is 192 bytes long, so the container starts right behind it, and an end below 192
      // is refused.
      EXPECT_EQ(r.start, 192u);
      EXPECT_EQ(r.end, c.wantEnd);
      EXPECT_EQ(r.secondary, c.wantSecondary);
    }
  }
  uint32_t rc = 0;
  Bytes notStub = cisofix::CabinetStub(0, 0, 0);
  // Byte 180 still lies inside the stub, and changing it is enough for the stub to be rejected.
  notStub[180] = 'X';
  Locate(notStub, &rc);
  EXPECT_EQ(rc, kErrorBadFormat);
  Bytes shortStub = cisofix::CabinetStub(0, 0, 0);
  // A stub cut to 150 bytes cannot be judged yet and gives end of file, whereas 4096 zero bytes
  // are plenty to say bad format.
  shortStub.resize(150);
  Locate(shortStub, &rc);
  EXPECT_EQ(rc, kErrorHandleEof);
  Locate(Bytes(4096, 0), &rc);
  EXPECT_EQ(rc, kErrorBadFormat);
}

// ---- Containers in signed hosts -----------------------------------------------------------------

Container TwoParts(uint8_t hash) {
  Container c;
  c.method = 1;
  c.hashType = hash;
  c.image = cisofix::SampleImage(8 * 2048, 21);
  // Builds twice: the first pass only finds out where the tables start, so that the split can be
  // set near the middle of the data, rounded to a multiple of 32. The second pass produces the two
  // parts. The split has to be set before it.
  cisofix::Build(c);
  c.splits = {cisofix::Align32(c.tablesStart / 2)};
  cisofix::Build(c);
  return c;
}

// A PE whose sections are followed by `part` and then a certificate table with a signature entry
// and, when `extra` is given, an untyped entry holding it at a multiple of 32.
Bytes SignedPe(const Bytes& part, const Bytes* extra) {
  Bytes pe = cisofix::HostInPe({}, part);
  std::vector<cisofix::CertEntry> entries = {{0x200, 2, Bytes(200, 0x30)}};
  if (extra != nullptr) {
    // The signature entry is 8 + 200 = 208 bytes, already a multiple of 8, so the next entry
    // follows directly.
    const uint64_t second = pe.size() + 208;  // behind the 208-byte signature entry
    // Zeros fill the gap between the entry's header and the next multiple of 32. If the file
    // before the table has P bytes, P being a multiple of 32, the data starts at P + 216 and 8
    // zeros bring the part to P + 224.
    Bytes data(cisofix::Align32(second + 8) - (second + 8), 0);
    data.insert(data.end(), extra->begin(), extra->end());
    entries.push_back({0, 0, data});
  }
  const uint64_t table = cisofix::AppendCertificateTable(pe, entries);
  // The padding was computed from the file size before the table, so it holds only if the table
  // needs no filler in front of it.
  EXPECT_EQ(table, cisofix::Align32(table));
  return pe;
}

TEST(SignedHostTest, CompleteContainerOpens) {
  for (uint8_t hash : {1, 2}) {
    SCOPED_TRACE(int(hash));
    Container c;
    c.method = 3;
    c.hashType = hash;
    c.image = cisofix::SampleImage(20 * 2048, 22);
    // The start of an ISO 9660 primary volume descriptor: type 1, the identifier CD001 and version
    // 1.
    const uint8_t descriptor[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
    std::memcpy(&c.image[16 * 2048], descriptor, 7);
    // The descriptor has to be in the image before Build, which packs the image as it stands at
    // that moment.
    cisofix::Build(c);
    const std::string dir = testenv::NewTempDir("signed-complete");
    const Bytes exe = SignedPe(c.parts[0], nullptr);
    cisofix::WriteFile(At(dir, "launcher.exe"), exe);

    // Through the registry: the raw reader refuses the executable, the container reader takes it,
    // and the image's volume descriptors begin in sector 16.
    IsoReader* any = nullptr;
    ASSERT_EQ(OpenImageReader(&any, cisofix::U16(At(dir, "launcher.exe")).c_str(), kInvalidFile,
                              nullptr, 0),
              0u);
    // Takes ownership of the raw pointer at once, so a failing assertion below still frees the
    // reader.
    cisotest::ReaderPtr viaRegistry(any);
    ASSERT_NE(dynamic_cast<CisoReader*>(any), nullptr);
    ASSERT_EQ(any->Open(nullptr), 0u);
    uint8_t sector16[7];
    ASSERT_EQ(any->Read(16 * 2048, sector16, 7), 0u);
    EXPECT_EQ(std::memcmp(sector16, descriptor, 7), 0);

    Opened o = ProbeAndOpen(At(dir, "launcher.exe"));
    ASSERT_EQ(o.open, 0u);
    CisoInfo info;
    o.ciso()->GetInfo(&info);
    EXPECT_TRUE(info.isSigned);
    EXPECT_EQ(info.host.kind, kCisoHostExecutable);
    // The trailer's last byte is the byte before the certificate table.
    EXPECT_EQ(info.host.end, cisofix::MinimalPe({}).size() + c.parts[0].size());
    EXPECT_TRUE(ReadsAs(o.reader.get(), 0, static_cast<uint32_t>(c.image.size()), c.image));
  }
}

TEST(SignedHostTest, PartsBesideASignedFile) {
  struct Case {
    const char* name;
    uint8_t hash;
    bool sign;
    uint32_t open;
    bool part0Readable;
  };
  const Case cases[] = {
      // Unsigned: the part beside it is taken.
      {"UnsignedCrc", 1, false, 0, true},
      // Signed: a loose part is not covered by the signature. With CRC-32 the open fails; with
      // SHA-256 the part is ignored and only its data is unreadable.
      {"SignedCrc", 1, true, kErrorBadFormat, false},
      {"SignedNoHash", 0, true, kErrorBadFormat, false},
      {"SignedSha256", 2, true, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Container c = TwoParts(k.hash);
    const std::string dir = testenv::NewTempDir("signed-beside");
    // The executable holds the last part (with the trailer); part 0 lies beside it.
    const Bytes exe = k.sign ? SignedPe(c.parts[1], nullptr) : cisofix::HostInPe({}, c.parts[1]);
    cisofix::WriteFile(At(dir, "setup.exe"), exe);
    cisofix::WriteFile(At(dir, "setup.exe.000"), c.parts[0]);
    Opened o = ProbeAndOpen(At(dir, "setup.exe"));
    ASSERT_EQ(o.probe, 0u);
    EXPECT_EQ(o.open, k.open);
    // An open that failed as expected leaves nothing to read from, so the remaining checks apply
    // to the successful cases only.
    if (o.open != 0) continue;
    Bytes buf(2048);
    // The last sector's data is stored in the part inside the executable, so it must be readable
    // whether or not part 0 was accepted.
    const uint64_t last = c.image.size() - 2048;
    EXPECT_TRUE(ReadsAs(o.reader.get(), last, 2048, c.image));
    if (k.part0Readable) {
      EXPECT_TRUE(ReadsAs(o.reader.get(), 0, 2048, c.image));
    } else {
      EXPECT_EQ(o.reader->Read(0, buf.data(), 2048), kErrorHandleEof);
    }
  }
}

// Here the executable carries the first part and the trailer sits in the loose file. Being signed,
// the file must contain the trailer itself, so not even SHA-256 lets it open.
TEST(SignedHostTest, SignedFileWithoutItsTrailer) {
  Container c = TwoParts(2);
  const std::string dir = testenv::NewTempDir("signed-notrailer");
  cisofix::WriteFile(At(dir, "a.exe"), SignedPe(c.parts[0], nullptr));
  cisofix::WriteFile(At(dir, "a.exe.1"), c.parts[1]);
  EXPECT_EQ(ProbeAndOpen(At(dir, "a.exe")).open, kErrorBadFormat);
}

TEST(SignedHostTest, PartInAnExtraCertificateEntry) {
  // SHA-256 vouches for a part kept behind the signature, in an entry of its own.
  Container c = TwoParts(2);
  const std::string dir = testenv::NewTempDir("signed-secondary");
  // The parts go in reverse: the last one, with the trailer, behind the sections, and part 0 in
  // the extra certificate entry.
  const Bytes exe = SignedPe(c.parts[1], &c.parts[0]);
  cisofix::WriteFile(At(dir, "b.exe"), exe);
  Opened o = ProbeAndOpen(At(dir, "b.exe"));
  ASSERT_EQ(o.open, 0u);
  CisoInfo info;
  o.ciso()->GetInfo(&info);
  // Part 0 was found through the secondary region, as no part file lies beside the executable.
  EXPECT_EQ(info.missingParts, 0u);
  EXPECT_TRUE(ReadsAs(o.reader.get(), 0, static_cast<uint32_t>(c.image.size()), c.image));

  // With CRC-32 the same layout is refused.
  Container crc = TwoParts(1);
  cisofix::WriteFile(At(dir, "c.exe"), SignedPe(crc.parts[1], &crc.parts[0]));
  EXPECT_EQ(ProbeAndOpen(At(dir, "c.exe")).open, kErrorBadFormat);
}

TEST(SignedHostTest, CabinetStubWithTwoRegions) {
  // A closed stub region counts as signed too; its secondary region holds part 0.
  Container c = TwoParts(2);
  // The region ends where part 1 does, 192 stub bytes further on. The secondary start is put 64
  // bytes later.
  const uint32_t end = static_cast<uint32_t>(192 + c.parts[1].size());
  Bytes cab = cisofix::CabinetStub(end, 0, end + 64);
  cab.insert(cab.end(), c.parts[1].begin(), c.parts[1].end());
  // Fills those 64 bytes with zeros so that part 0 lands exactly on the secondary start written
  // into the stub.
  cab.resize(end + 64, 0);
  cab.insert(cab.end(), c.parts[0].begin(), c.parts[0].end());
  const std::string dir = testenv::NewTempDir("cab-two");
  cisofix::WriteFile(At(dir, "d.cab"), cab);
  Opened o = ProbeAndOpen(At(dir, "d.cab"));
  ASSERT_EQ(o.open, 0u);
  EXPECT_TRUE(ReadsAs(o.reader.get(), 0, static_cast<uint32_t>(c.image.size()), c.image));
}

// ---- Signed by osslsigncode
// ----------------------------------------------------------------------

bool HaveTool(const char* name) {
  // The shell's own lookup exits with 0 when the tool is on the path; its output is discarded
  // because only the status matters.
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Returns the raw status of std::system, so callers can only compare it with 0 for success.
int RunQuietly(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

class OsslsigncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform is checked first so that the shell lookup is not tried on Windows. A skip in
    // SetUp keeps the test body from running.
    if (testenv::IsWindows()) GTEST_SKIP() << "osslsigncode runs natively only";
    if (!HaveTool("osslsigncode") || !HaveTool("openssl")) GTEST_SKIP() << "no osslsigncode";
    dir_ = testenv::NewTempDir("osslsigncode");
    // SetUp runs before each test, so each gets its own key and self-signed certificate in a new
    // folder. The key is left unencrypted (-nodes) because a passphrase prompt would block the
    // run.
    ASSERT_EQ(
        RunQuietly(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=korvo-test -keyout '" +
            At(dir_, "key.pem") + "' -out '" + At(dir_, "cert.pem") + "'"),
        0);
  }

  // Signs `exe` into `name` in the test folder.
  void Sign(const Bytes& exe, const std::string& name) {
    cisofix::WriteFile(At(dir_, "unsigned.exe"), exe);
    // Tests sign into the same name once per hash type, so the output of the previous round is
    // removed first.
    std::remove(At(dir_, name).c_str());
    // A failing ASSERT leaves only this helper and not the test that called it; the caller goes on
    // with whatever file is there.
    ASSERT_EQ(RunQuietly("osslsigncode sign -certs '" + At(dir_, "cert.pem") + "' -key '" +
                         At(dir_, "key.pem") + "' -n korvo -in '" + At(dir_, "unsigned.exe") +
                         "' -out '" + At(dir_, name) + "'"),
              0);
    const Bytes signedExe = cisofix::ReadFile(At(dir_, name));
    // The signature went right behind the container.
    uint32_t rc = 1;
    const CisoHostRegion r = Locate(signedExe, &rc);
    ASSERT_EQ(rc, 0u);
    // The region must end at the unsigned size, which shows that signing added nothing between the
    // container and the certificate table.
    ASSERT_EQ(r.end, exe.size());
  }

  std::string dir_;
};

TEST_F(OsslsigncodeTest, SignedLauncherStillOpens) {
  for (uint8_t hash : {1, 2}) {
    SCOPED_TRACE(int(hash));
    Container c;
    c.method = 3;
    c.hashType = hash;
    c.image = cisofix::SampleImage(12 * 2048, 23);
    // The image has 12 * 2048 = 24576 bytes, so the offset becomes 34824 - 24576 = 10248. The 174
    // patched bytes lie entirely within sector 5, which starts at 10240.
    c.patches = {{34824 % c.image.size(), Bytes(174, 0x41)}};
    cisofix::Build(c);
    Sign(cisofix::HostInPe({}, c.parts[0]), "launcher.exe");
    Opened o = ProbeAndOpen(At(dir_, "launcher.exe"));
    ASSERT_EQ(o.open, 0u);
    CisoInfo info;
    o.ciso()->GetInfo(&info);
    EXPECT_TRUE(info.isSigned);
    // Compares with the expected content of the patched container and not with the plain image,
    // since reads have to deliver the patch.
    EXPECT_TRUE(
        ReadsAs(o.reader.get(), 0, static_cast<uint32_t>(c.image.size()), cisotest::Expected(c)));
    // A read of the whole image without a buffer is accepted too and must report success.
    EXPECT_EQ(o.reader->Read(0, nullptr, static_cast<uint32_t>(c.image.size())), 0u);
  }
}

TEST_F(OsslsigncodeTest, SignedLauncherWithAPartMissing) {
  // CRC-32: refused. SHA-256: opens, and the part file beside it is ignored.
  for (uint8_t hash : {1, 2}) {
    SCOPED_TRACE(int(hash));
    Container c = TwoParts(hash);
    // The signed executable holds the last part, so the trailer is covered by the signature and
    // only part 0 is loose.
    Sign(cisofix::HostInPe({}, c.parts[1]), "split.exe");
    cisofix::WriteFile(At(dir_, "split.exe.000"), c.parts[0]);
    Opened o = ProbeAndOpen(At(dir_, "split.exe"));
    ASSERT_EQ(o.probe, 0u);
    if (hash == 1) {
      EXPECT_EQ(o.open, kErrorBadFormat);
      continue;
    }
    ASSERT_EQ(o.open, 0u);
    Bytes buf(2048);
    EXPECT_EQ(o.reader->Read(0, buf.data(), 2048), kErrorHandleEof);
    // Data from the part inside the executable stays readable although the other part was ignored.
    EXPECT_TRUE(ReadsAs(o.reader.get(), c.image.size() - 2048, 2048, c.image));
  }
}

}  // namespace
