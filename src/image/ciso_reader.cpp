#include "image/ciso_reader.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/format.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "image/ciso_format.h"
#include "image/pe_format.h"

namespace {

// The chunk a read without destination covers in direct mode: what the verification pass asks
// for at a time.
constexpr size_t kDirectChunk = 262144;

constexpr uint64_t AlignUp32(uint64_t v) {
  return (v + 31) & ~uint64_t{31};
}
constexpr uint64_t AlignDown32(uint64_t v) {
  return v & ~uint64_t{31};
}

// Magic and the CRC-32 of bytes 8 to the end, stored at 4.
bool StructureHolds(ByteReader s, const char magic[4]) {
  const uint8_t* sealed = s.Bytes(kCisoChecksummedStart, s.size() - kCisoChecksummedStart);
  return s.Equals(0, magic, 4) && sealed != nullptr &&
         s.Le32(kCisoChecksum) == CisoCrc32(0, sealed, s.size() - kCisoChecksummedStart);
}

static_assert(uint32_t{kCisoTrVersion} == uint32_t{kCisoPhVersion} &&
                  uint32_t{kCisoTrLevel} == uint32_t{kCisoPhLevel} &&
                  uint32_t{kCisoTrContentType} == uint32_t{kCisoPhContentType},
              "part header and trailer share their revision fields");

// Format version at least 1, level at most 1, content type "iso" (case ignored), NUL-padded.
bool KnownRevision(ByteReader s) {
  if (s.U8(kCisoPhVersion) < 1 || s.U8(kCisoPhLevel) > 1) return false;
  const uint32_t type = kCisoPhContentType;
  return ascii_lower(s.U8(type)) == 'i' && ascii_lower(s.U8(type + 1)) == 's' &&
         ascii_lower(s.U8(type + 2)) == 'o' && s.U8(type + 3) == 0 && s.U8(type + 4) == 0 && s.ok();
}

// Reads exactly `length` bytes at `offset` (a positional read: workers read one handle at once);
// a short read gives 38.
Status ReadAt(FileHandle file, uint64_t offset, void* dst, size_t length) {
  size_t got = 0;
  if (Status s = ReadFileBytesAt(file, offset, dst, length, &got)) return s;
  return got == length ? Status::Ok() : Status(kErrorHandleEof);
}

// One open file handle, closed with its owner.
class OwnedFile {
 public:
  explicit OwnedFile(FileHandle file = kInvalidFile) : file_(file) {}
  OwnedFile(OwnedFile&& other) noexcept : file_(other.release()) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~OwnedFile() { reset(); }

  FileHandle get() const { return file_; }
  bool valid() const { return file_ != kInvalidFile; }
  FileHandle release() {
    const FileHandle file = file_;
    file_ = kInvalidFile;
    return file;
  }
  void reset(FileHandle file = kInvalidFile) {
    if (file_ != kInvalidFile) CloseFileHandle(file_).Ignore();  // only read
    file_ = file;
  }

 private:
  FileHandle file_;
};

// Opens `path` for probing and locates its host region; 11 when it does not open.
Status OpenAndLocate(const char16_t* path, OwnedFile* file, CisoHostRegion* region) {
  FileHandle opened = kInvalidFile;
  if (OpenFileByPath(path, kOpenProbe, &opened) != kErrorSuccess) return Status(kErrorBadFormat);
  file->reset(opened);
  return LocateHostRegion(opened, nullptr, 0, region);
}

// The region as the container's structures sit in it: starts and ends on multiples of 32.
CisoHostRegion Aligned(CisoHostRegion region) {
  region.start = AlignUp32(region.start);
  region.end = AlignDown32(region.end);
  region.secondary = AlignUp32(region.secondary);
  return region;
}

// ---- Words for errors -------------------------------------------------------------------------

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Hex32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return "0x" + Hex(bytes, sizeof bytes);
}

// The file name of a path (after its last backslash or slash), as UTF-8 in quotes.
std::string NameOf(const char16_t* path) {
  if (path == nullptr) return "''";
  const char16_t* name = path;
  for (const char16_t* c = path; *c != 0; ++c) {
    if (*c == u'\\' || *c == u'/') name = c + 1;
  }
  std::string out(utf16_to_utf8(nullptr, 0, name, kUntilNul), '\0');
  utf16_to_utf8(&out[0], out.size() + 1, name, kUntilNul);
  return "'" + out + "'";
}

// The revision fields of a part header or trailer: "format version 1, level 0 and content type
// 'iso'" (bytes of the content type that are not printable ASCII show as '?').
std::string Revision(ByteReader s) {
  std::string type;
  for (uint32_t i = 0; i < 5 && s.U8(kCisoPhContentType + i) != 0; ++i) {
    const uint8_t c = s.U8(kCisoPhContentType + i);
    type += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return "format version " + std::to_string(s.U8(kCisoPhVersion)) + ", level " +
         std::to_string(s.U8(kCisoPhLevel)) + " and content type '" + type + "'";
}

const char* HashName(uint32_t hashSize) {
  return hashSize == 4 ? "CRC-32" : "SHA-256";
}

// Why a structure at `at` of `file` that carries `magic` is not sound, or "" when it does not
// look like one at all (neither its magic nor its checksum holds).
std::string StructureProblem(ByteReader s, const char magic[4], const char* what, uint64_t at,
                             const char16_t* file) {
  const uint8_t* sealed = s.Bytes(kCisoChecksummedStart, s.size() - kCisoChecksummedStart);
  if (sealed == nullptr) return "";
  const uint32_t stored = s.Le32(kCisoChecksum);
  const uint32_t computed = CisoCrc32(0, sealed, s.size() - kCisoChecksummedStart);
  const bool magicHolds = s.Equals(0, magic, 4);
  if (!magicHolds && stored != computed) return "";
  const std::string place =
      std::string(what) + " at byte " + std::to_string(at) + " of " + NameOf(file);
  if (!magicHolds) return place + " is damaged: its magic is not '" + std::string(magic, 4) + "'";
  if (stored != computed) {
    return place + " is damaged: its checksum is " + Hex32(stored) + ", its bytes give " +
           Hex32(computed);
  }
  return "";
}

// ---- Host region ------------------------------------------------------------------------------

// The examination of a prefix of the file. `need` collects the furthest byte a structure reaches;
// when that lies beyond the prefix the verdict is "more bytes".
class Prefix {
 public:
  Prefix(const uint8_t* bytes, size_t count) : bytes_(bytes, count) {}
  // True when [offset, offset + length) is within the prefix; otherwise notes the need.
  bool Has(uint64_t offset, uint64_t length) {
    if (bytes_.Has(offset, length)) return true;
    Need(offset + length);
    return false;
  }
  void Need(uint64_t end) {
    if (end > need_) need_ = end;
  }
  ByteReader& bytes() { return bytes_; }
  uint64_t need() const { return need_; }

 private:
  ByteReader bytes_;
  uint64_t need_ = 0;
};

enum class Verdict { kHost, kNotHost, kMore, kBadStub };

// An executable host: the region starts where the sections end and ends at the first certificate
// table entry; an entry after one with revision and type marks a secondary container.
Verdict ExamineExecutable(Prefix& p, CisoHostRegion* region) {
  PeLayout pe;
  uint64_t need = 0;
  switch (ParsePeLayout(p.bytes(), &pe, &need)) {
    case PeParse::kNotPe: return Verdict::kNotHost;
    case PeParse::kNeedMore: p.Need(need); return Verdict::kMore;
    case PeParse::kOk: break;
  }

  ByteReader& b = p.bytes();
  CisoHostRegion found = {kCisoHostExecutable, pe.sectionsEnd, 0, 0};
  const uint64_t certDirectory = pe.Directory(kPeDirCertificate);
  const uint64_t certStart = b.Le32(certDirectory + kPeDirAddress);
  const uint64_t certEnd = certStart + b.Le32(certDirectory + kPeDirSize);
  if (certStart % 4 == 0 && certEnd % 4 == 0 && certEnd < 0xFFFFFFFFu &&
      certStart + kPeCertHeaderSize <= certEnd) {
    uint64_t pos = certStart;
    bool first = true;
    while (pos + kPeCertHeaderSize <= certEnd) {
      if (!p.Has(pos, kPeCertHeaderSize)) return Verdict::kMore;
      const uint64_t length = b.Le32(pos + kCertLength);
      if (pos + length <= pos || pos + length > certEnd) break;
      if (first) found.end = pos;
      first = false;
      const uint16_t revision = b.Le16(pos + kCertRevision);
      const uint16_t type = b.Le16(pos + kCertType);
      pos = (pos + length + kPeCertAlign - 1) & ~uint64_t{kPeCertAlign - 1};
      if (revision != 0 && type != 0) found.secondary = pos + kPeCertHeaderSize;
    }
  }
  *region = found;
  return Verdict::kHost;
}

// A cabinet stub: the region and the secondary container as its fields say.
Verdict ExamineCabinet(Prefix& p, CisoHostRegion* region) {
  ByteReader& b = p.bytes();
  if (!p.Has(0, sizeof(kCisoCabMagic))) return Verdict::kMore;
  if (!b.Equals(0, kCisoCabMagic, sizeof(kCisoCabMagic))) return Verdict::kNotHost;
  if (!p.Has(0, kCisoCabStubSize)) return Verdict::kMore;
  if (!b.Equals(kCisoCabTag, kCisoCabStubTag, sizeof(kCisoCabStubTag))) return Verdict::kNotHost;
  CisoHostRegion found = {kCisoHostCabinet, kCisoCabStubSize, b.Le32(kCisoCabRegionEnd),
                          b.Le32(kCisoCabSecondaryStart)};
  if (found.secondary == 0 && found.end != 0) {
    found.secondary = uint64_t{b.Le32(kCisoCabSecondaryLength)} + found.end + 32;
  }
  if (found.end != 0 && found.end < kCisoCabStubSize) return Verdict::kBadStub;
  if (found.secondary != 0 && (found.end == 0 || found.secondary < found.end)) {
    return Verdict::kBadStub;
  }
  *region = found;
  return Verdict::kHost;
}

}  // namespace

Status LocateHostRegion(FileHandle file, const uint8_t* bytes, size_t count,
                        CisoHostRegion* region) {
  *region = {};
  HeapPtr<uint8_t[]> own;
  Status rc(kErrorBadFormat);
  for (;;) {
    Prefix p(bytes, count);
    Verdict v = Verdict::kMore;
    if (p.Has(0, 128)) {
      v = ExamineExecutable(p, region);
      if (v == Verdict::kNotHost) v = ExamineCabinet(p, region);
    }
    if (v == Verdict::kHost) {
      rc = Status::Ok();
      break;
    }
    if (v == Verdict::kNotHost || v == Verdict::kBadStub) {
      *region = {};
      rc = Status(kErrorBadFormat);
      break;
    }
    // More bytes are needed than there are at hand: re-read the file's start.
    const uint64_t need = p.need();
    if (file == kInvalidFile || need > SIZE_MAX / 2) {
      rc = Status(kErrorHandleEof);
      break;
    }
    // A forged offset may point gigabytes past the end of a small file: that read could only come
    // up short, so it is not tried (nor its buffer taken).
    uint64_t length = 0;
    const bool known = GetFileLength(file, &length) == kErrorSuccess;
    if (known && length < need) {
      rc = Status(kErrorHandleEof);
      break;
    }
    uint64_t want = need > 4096 ? need : 4096;
    // At least twice the bytes examined so far (as far as the file goes): a certificate table of
    // many tiny entries would otherwise cost one re-read of the file per entry.
    if (known) {
      const uint64_t grown = uint64_t{count} * 2 < length ? uint64_t{count} * 2 : length;
      if (grown > want && grown <= SIZE_MAX / 4) want = grown;
    }
    own.reset();
    own.reset(static_cast<uint8_t*>(MediaAlloc(static_cast<size_t>(want))));
    if (own == nullptr) {
      rc = Status(kErrorOutOfMemory);
      break;
    }
    size_t got = 0;
    rc = SetFilePosition(file, 0, nullptr);
    if (!rc) rc = ReadFileBytes(file, own.get(), static_cast<size_t>(want), &got);
    if (rc) break;
    if (got < need) {
      rc = Status(kErrorHandleEof);
      break;
    }
    bytes = own.get();
    count = got;
  }
  if (rc) *region = {};
  return rc;
}

// ---- The reader -------------------------------------------------------------------------------

struct CisoReader::Part {
  HeapPtr<char16_t[]> path;  // null while missing
  OwnedFile file;
  uint64_t dataStart = 0;
  uint64_t dataEnd = 0;
  uint64_t logicalOffset = 0;
};

struct CisoReader::Patch {
  uint64_t start;
  uint32_t length;  // not 0
  const uint8_t* data;
};

CisoReader::CisoReader() = default;

// The workers go first: they use the tables and the ring.
CisoReader::~CisoReader() {
  StopAhead();
}

void CisoReader::CloseFiles() {
  CollectAllAhead();  // no worker reads a handle that goes
  for (uint32_t i = 0; i < parts_.size(); ++i) parts_[i].file.reset();
}

// Takes the probed file when it holds a first part (at the start of its host region).
Status CisoReader::Attach(const char16_t* path, FileHandle file, const uint8_t* header,
                          size_t headerLength) {
  CisoHostRegion region;
  uint64_t start = 0;
  Status located = LocateHostRegion(file, header, headerLength, &region);
  // Running out of memory is no verdict on the file.
  if (located == kErrorOutOfMemory) return located;
  if (!located) start = AlignUp32(region.start);
  uint8_t ph[kCisoPartHeaderSize] = {};
  ByteReader given(header, headerLength);
  if (given.Has(start, kCisoPartHeaderSize)) {
    given.Copy(start, ph, sizeof(ph));
  } else if (start == 0) {
    return Status(kErrorHandleEof);
  } else {
    // A failed or short read leaves zeros, which the magic check refuses.
    ReadAt(file, start, ph, sizeof(ph)).Ignore();
  }
  ByteReader h(ph, sizeof(ph));
  if (!StructureHolds(h, kCisoPartMagic)) {
    return Status(kErrorBadFormat,
                  StructureProblem(h, kCisoPartMagic, "the part header", start, path));
  }
  if (!KnownRevision(h)) {
    return Status(kErrorUnknownRevision, "the part header at byte " + std::to_string(start) +
                                             " has " + Revision(h) +
                                             ": a revision this reader does not know");
  }
  if (start == 0 && h.Le32(kCisoPhPartIndex) != 0) {
    return Status(kErrorHandleEof, "this is part " + std::to_string(h.Le32(kCisoPhPartIndex)) +
                                       " of a container; open its first part");
  }
  h.Copy(kCisoPhImageId, imageId_, sizeof(imageId_));
  h.Copy(kCisoPhPartSetId, partSetId_, sizeof(partSetId_));

  zr_mp_c pool;
  const char16_t* full = FullPath(&pool, nullptr, path);
  if (full == nullptr) return Status(kErrorInvalidParameter, "the path cannot be made absolute");
  path_ = MediaCopyText(full);
  return path_ == nullptr ? Status(kErrorOutOfMemory) : Status::Ok();
}

Status CisoReaderProbe(IsoReader** reader, const char16_t* path, FileHandle file,
                       const uint8_t* header, size_t headerLength) {
  *reader = nullptr;
  std::unique_ptr<CisoReader> r(new (std::nothrow) CisoReader());
  if (r == nullptr) return Status(kErrorOutOfMemory);
  if (Status s = r->Attach(path, file, header, headerLength)) return s;
  *reader = r.release();
  return Status::Ok();
}

bool CisoReader::CheckTrailer(const uint8_t* trailer) const {
  ByteReader t(trailer, kCisoTrailerSize);
  return StructureHolds(t, kCisoTrailerMagic) && t.Equals(kCisoTrImageId, imageId_, 16) &&
         KnownRevision(t);
}

// Takes one candidate part. `expected` < 0: none; `taken` receives the index or -1.
Status CisoReader::AddPart(const char16_t* path, FileHandle handle, uint64_t s, uint64_t e,
                           int64_t expected, int64_t* taken) {
  *taken = -1;
  OwnedFile file(handle);
  if (!file.valid() && OpenFileByPath(path, kOpenImage, &handle) == kErrorSuccess) {
    file.reset(handle);
  }
  uint8_t ph[kCisoPartHeaderSize] = {};
  bool haveHeader = false;
  uint64_t dataStart = s;
  if (file.valid()) {
    if (e == 0 && GetFileLength(file.get(), &e) != kErrorSuccess) e = 0;
    if (e >= s && e - s >= kCisoPartHeaderSize) {
      haveHeader = ReadAt(file.get(), s, ph, sizeof(ph)).ok();
      dataStart = s + kCisoPartHeaderSize;
    }
  }
  ByteReader h(ph, sizeof(ph));
  const bool genuine =
      file.valid() && e % 32 == 0 && haveHeader && StructureHolds(h, kCisoPartMagic) &&
      h.Equals(kCisoPhImageId, imageId_, 16) && h.Equals(kCisoPhPartSetId, partSetId_, 16);
  if (!genuine) return Status::Ok();
  const uint32_t index = h.Le32(kCisoPhPartIndex);
  // The format sets no bound; without one a single header could make the part table take
  // gigabytes.
  if (index > kCisoMaxPartIndex) {
    return Status(kErrorBadFormat, "part " + NameOf(path) + " has part index " +
                                       std::to_string(index) +
                                       ", above the highest this reader takes (" +
                                       std::to_string(kCisoMaxPartIndex) + ")");
  }
  bool take;
  if (expected >= 0) {
    take = index == static_cast<uint64_t>(expected);
  } else {
    const bool free = index >= parts_.size() || parts_[index].path == nullptr;
    take = free && !(trailerFound_ && index >= parts_.size());
  }
  if (!take) return Status::Ok();

  if (index >= parts_.size()) {
    const uint32_t before = parts_.size();
    if (!parts_.Resize(index + 1)) return Status(kErrorOutOfMemory);
    missingParts_ += parts_.size() - before;
  }

  // The trailer is looked for in the part that is last so far.
  if (!trailerFound_ && e >= dataStart && e - dataStart >= kCisoTrailerSize &&
      index + 1 == parts_.size()) {
    FindTrailer(path, file.get(), dataStart, &e);
  }

  Part& slot = parts_[index];
  if (slot.path == nullptr) {
    slot.path = MediaCopyText(path);
    if (slot.path == nullptr) return Status(kErrorOutOfMemory);
    --missingParts_;
  }
  slot.file = std::move(file);
  slot.dataStart = dataStart;
  slot.dataEnd = e;
  slot.logicalOffset = h.Le64(kCisoPhLogicalOffset);
  *taken = index;
  return Status::Ok();
}

// Keeps why the 192 bytes at `at` of `path` are no trailer of this container, when they look
// like one (their magic or their checksum holds).
void CisoReader::NoteTrailerProblem(const uint8_t* trailer, uint64_t at, const char16_t* path) {
  ByteReader t(trailer, kCisoTrailerSize);
  std::string problem = StructureProblem(t, kCisoTrailerMagic, "the trailer", at, path);
  if (problem.empty() && StructureHolds(t, kCisoTrailerMagic)) {
    const std::string place = "the trailer at byte " + std::to_string(at) + " of " + NameOf(path);
    problem = !t.Equals(kCisoTrImageId, imageId_, 16)
                  ? place + " belongs to another container (its image identifier differs)"
                  : place + " has " + Revision(t) + ": a revision this reader does not know";
  }
  if (!problem.empty()) trailerProblem_ = problem;
}

// Looks for the trailer at the end `*end` of a part's data, or where a locator there points; when
// found keeps it and moves `*end` back to where the part data ends.
void CisoReader::FindTrailer(const char16_t* path, FileHandle file, uint64_t dataStart,
                             uint64_t* end) {
  const uint64_t e = *end;
  uint8_t t[kCisoTrailerSize];
  uint64_t trailerEnd = 0;
  if (ReadAt(file, e - kCisoTrailerSize, t, sizeof(t)).ok() && CheckTrailer(t)) {
    trailerEnd = e;
  } else {
    // Kept as the words of a later "no trailer"; of no account when a trailer turns up after all.
    NoteTrailerProblem(t, e - kCisoTrailerSize, path);
    uint8_t loc[kCisoLocatorSize];
    ByteReader l(loc, sizeof(loc));
    if (e - dataStart >= kCisoLocatorSize &&
        ReadAt(file, e - kCisoLocatorSize, loc, sizeof(loc)).ok()) {
      const std::string problem = StructureProblem(l, kCisoExtensionMagic, "the locator record",
                                                   e - kCisoLocatorSize, path);
      if (!problem.empty()) trailerProblem_ = problem;
    }
    if (e - dataStart >= kCisoLocatorSize && StructureHolds(l, kCisoExtensionMagic) &&
        l.Le32(kCisoExLength) == kCisoLocatorSize && l.U8(kCisoExType) == kCisoLocatorType &&
        l.Equals(kCisoLoImageId, imageId_, 16)) {
      const uint64_t distance = l.Le64(kCisoLoDistance);
      const uint64_t candidate = distance <= e ? e - distance : 0;
      if (distance <= e && candidate % 32 == 0 && candidate >= dataStart + kCisoTrailerSize &&
          candidate < e && ReadAt(file, candidate - kCisoTrailerSize, t, sizeof(t)).ok() &&
          CheckTrailer(t)) {
        trailerEnd = candidate;
      } else {
        trailerProblem_ = "the locator record at byte " + std::to_string(e - kCisoLocatorSize) +
                          " of " + NameOf(path) + " points " + std::to_string(distance) +
                          " bytes back from the end of its region, where no trailer ends";
        if (candidate >= kCisoTrailerSize && candidate <= e &&
            ReadAt(file, candidate - kCisoTrailerSize, t, sizeof(t)).ok()) {
          NoteTrailerProblem(t, candidate - kCisoTrailerSize, path);
        }
      }
    }
  }
  if (trailerEnd == 0) return;
  std::memcpy(trailer_, t, sizeof(t));
  trailerFound_ = true;
  trailerEnd_ = trailerEnd;
  trailerRegionEnd_ = e;
  *end = trailerEnd - kCisoTrailerSize;
}

Status CisoReader::OpenParts() {
  OwnedFile file;
  CisoHostRegion region;
  Status located = OpenAndLocate(path_.get(), &file, &region);
  if (located == kErrorOutOfMemory) return located;
  int64_t taken = -1;
  // The words of a missing trailer: why the last candidate was none, when one looked like it.
  const auto noTrailer = [this](std::string otherwise) {
    return trailerProblem_.empty() ? otherwise : trailerProblem_;
  };
  if (!located) {
    host_ = region;
    region = Aligned(region);
    if (Status s = AddPart(path_.get(), file.release(), region.start, region.end, -1, &taken)) {
      return s;
    }
    if (region.end != 0) {
      // A signed file: the signature covers only this file's own region, so a container that
      // needs parts from elsewhere is trusted only as far as SHA-256 vouches for them.
      signed_ = true;
      if (!trailerFound_) {
        return Status(kErrorBadFormat,
                      noTrailer("the signed executable holds no container trailer in its own "
                                "region, before its certificate table"));
      }
      if (missingParts_ != 0) {
        if (ByteReader(trailer_, sizeof(trailer_)).U8(kCisoTrHashType) != kCisoHashSha256) {
          return Status(kErrorBadFormat,
                        "the signed executable's container needs " + std::to_string(missingParts_) +
                            " more part(s) from other files, which only SHA-256 block hashes "
                            "could vouch for");
        }
        if (region.secondary != 0 && region.secondary != region.start) {
          if (Status s = AddPart(path_.get(), kInvalidFile, region.secondary, 0, 0, &taken)) {
            return s;
          }
        }
      }
    }
  } else {
    host_ = {};
    if (Status s = AddPart(path_.get(), file.release(), 0, 0, -1, &taken)) return s;
  }

  if (missingParts_ != 0 || !trailerFound_) {
    if (Status s = SearchSiblings()) return s;
  }
  // Candidates refused on the way are no error of the container.
  if (trailerFound_) return Status::Ok();
  if (parts_.size() > 1 && parts_[parts_.size() - 1].path != nullptr) {
    return Status(
        kErrorHandleEof,
        noTrailer("no container trailer at the end of part " + std::to_string(parts_.size() - 1) +
                  " " + NameOf(parts_[parts_.size() - 1].path.get()) +
                  ", the last part found: it is cut short, or a part after it is "
                  "missing"));
  }
  if (parts_.size() == 0) {
    // The probed header is there, yet the file is no part: its region does not end on a
    // multiple of 32 (bytes added or cut), or the file changed since.
    return Status(kErrorHandleEof,
                  noTrailer(NameOf(path_.get()) +
                            " holds no whole container part: its length is not a multiple of 32"));
  }
  return Status(kErrorHandleEof,
                noTrailer(parts_.size() > 1
                              ? "no container trailer among the parts found: the last is missing"
                              : "no container trailer at the end of " + NameOf(path_.get()) +
                                    ": the file is cut short, or further part files are "
                                    "missing"));
}

// Takes the parts among the files named like the first one plus a dot and any suffix.
Status CisoReader::SearchSiblings() {
  zr_mp_c pool;
  char16_t* pattern = wtext_format_alloc(&pool, u"%s.*", path_.get());
  if (pattern == nullptr) return Status(kErrorOutOfMemory);
  char16_t* slash = const_cast<char16_t*>(wtext_find_last(pattern, kUntilNul, u'\\'));
  if (slash == nullptr) return Status::Ok();
  const char16_t* namePattern = slash + 1;
  char16_t* folder = wtext_dup_alloc(&pool, pattern, static_cast<size_t>(namePattern - pattern));
  if (folder == nullptr) return Status(kErrorOutOfMemory);

  dir_enum_t* e = nullptr;
  // A folder that cannot be listed has no siblings to offer.
  if (OpenDirectoryEnum(folder, 0, &e) != kErrorSuccess) return Status::Ok();
  Status rc;
  while (missingParts_ != 0 || !trailerFound_) {
    const char16_t* full = nullptr;
    size_t namePos = 0;
    const file_info_t* info = nullptr;
    if (NextDirectoryEntry(e, &full, &namePos, &info) != kErrorSuccess) break;
    if (info == nullptr || info->is_directory) continue;
    if (!wtext_glob_ascii_i(namePattern, kUntilNul, full + namePos, kUntilNul)) continue;
    OwnedFile file;
    CisoHostRegion region;
    Status located = OpenAndLocate(full, &file, &region);
    if (!file.valid()) continue;
    int64_t taken = -1;
    if (located == kErrorOutOfMemory) {
      rc = std::move(located);
      break;
    }
    if (!located) {
      region = Aligned(region);
      rc = AddPart(full, file.release(), region.start, region.end, -1, &taken);
      if (!rc && taken >= 0 && region.secondary > region.start) {
        int64_t again = -1;
        rc = AddPart(full, kInvalidFile, region.secondary, 0, taken, &again);
      }
    } else if (signed_) {
      // Next to a signed file only hosts count: a loose part file is not covered by anything.
      continue;
    } else {
      rc = AddPart(full, file.release(), 0, 0, -1, &taken);
    }
    if (rc) break;
  }
  ReleaseDirectoryEnum(e);
  return rc;
}

// Every present part must sit where the parts before it end.
Status CisoReader::LayOutParts() {
  uint64_t total = 0;
  bool afterMissing = false;
  for (uint32_t i = 0; i < parts_.size(); ++i) {
    Part& p = parts_[i];
    if (p.path == nullptr) {
      p.logicalOffset = total;
      p.dataStart = p.dataEnd = 0;
      afterMissing = true;
      continue;
    }
    if (afterMissing ? p.logicalOffset % 32 != 0 || p.logicalOffset < total
                     : p.logicalOffset != total) {
      std::string detail = "part " + std::to_string(i) + " " + NameOf(p.path.get()) +
                           " starts at logical offset " + std::to_string(p.logicalOffset) +
                           ", but the parts before it end at " + std::to_string(total);
      if (!afterMissing && i > 0 && p.logicalOffset > total) {
        detail += ": part " + std::to_string(i - 1) + " " + NameOf(parts_[i - 1].path.get()) +
                  " is short by " + std::to_string(p.logicalOffset - total) + " bytes";
      }
      return Status(kErrorBadFormat, std::move(detail));
    }
    afterMissing = false;
    const uint64_t length = p.dataEnd - p.dataStart;
    if (p.dataEnd < p.dataStart || p.logicalOffset + length < p.logicalOffset) {
      return Status(kErrorBadFormat, "part " + std::to_string(i) + " " + NameOf(p.path.get()) +
                                         " places its data out of range");
    }
    total = p.logicalOffset + length;
  }
  totalLength_ = total;
  return Status::Ok();
}

// The records behind the trailer must chain up to the region end.
Status CisoReader::CheckExtensionChain() {
  const FileHandle file = parts_[parts_.size() - 1].file.get();
  uint64_t pos = trailerEnd_;
  while (pos + kCisoExtensionHeaderSize < trailerRegionEnd_) {
    uint8_t header[kCisoExtensionHeaderSize];
    if (Status s = ReadAt(file, pos, header, sizeof(header))) return s;
    ByteReader h(header, sizeof(header));
    const uint32_t length = h.Le32(kCisoExLength);
    if (!h.Equals(kCisoExMagic, kCisoExtensionMagic, 4) || length % 32 != 0 ||
        length <= kCisoExtensionHeaderSize || pos + length > trailerRegionEnd_) {
      return Status(kErrorBadFormat,
                    "the extension record at byte " + std::to_string(pos) + " of " +
                        NameOf(parts_[parts_.size() - 1].path.get()) +
                        (h.Equals(kCisoExMagic, kCisoExtensionMagic, 4)
                             ? " has length " + std::to_string(length) +
                                   ": not a multiple of 32 above 16 that ends within its region"
                             : std::string(" is damaged: its magic is not 'ci%x'")));
    }
    pos += length;
  }
  return Status::Ok();
}

// Checks the trailer's codes and geometry and makes its hasher and decompressor.
Status CisoReader::ReadGeometry() {
  ByteReader t(trailer_, sizeof(trailer_));
  CisoHasher* hasher = nullptr;
  Status rc = CreateCisoHasher(t.U8(kCisoTrHashType), &hasher);
  hasher_.reset(hasher);
  if (rc) {
    if (rc == kErrorOutOfMemory) return rc;
    return std::move(rc).Context("the trailer's hash type is " +
                                 std::to_string(t.U8(kCisoTrHashType)) +
                                 ": only 0 (none), 1 (CRC-32) and 2 (SHA-256) are known");
  }
  hashSize_ = hasher_ != nullptr ? hasher_->HashSize() : 0;
  if (Status s = CheckCisoCipher(t.U8(kCisoTrCipherType))) {
    return std::move(s).Context("the trailer's cipher type is " +
                                std::to_string(t.U8(kCisoTrCipherType)) +
                                ": enciphered images cannot be read");
  }

  blockCount_ = t.Le64(kCisoTrBlockCount);
  blockSize_ = t.Le32(kCisoTrBlockSize);
  lastBlockSize_ = t.Le32(kCisoTrLastBlockSize);
  recordsSize_ = t.Le32(kCisoTrRecordsSize);
  if (blockSize_ % 32 != 0 || blockSize_ < kCisoMinBlockSize || blockSize_ > kCisoMaxBlockSize ||
      lastBlockSize_ < 1 || lastBlockSize_ > blockSize_ || blockCount_ == 0 ||
      recordsSize_ % 32 != 0) {
    const bool blockSizeBad =
        blockSize_ % 32 != 0 || blockSize_ < kCisoMinBlockSize || blockSize_ > kCisoMaxBlockSize;
    return Status(kErrorBadFormat,
                  blockSizeBad
                      ? "the trailer's block size is " + std::to_string(blockSize_) +
                            ": not a multiple of 32 from " + std::to_string(kCisoMinBlockSize) +
                            " to " + std::to_string(kCisoMaxBlockSize)
                  : lastBlockSize_ < 1 || lastBlockSize_ > blockSize_
                      ? "the trailer's last block size is " + std::to_string(lastBlockSize_) +
                            ": not from 1 to the block size " + std::to_string(blockSize_)
                  : blockCount_ == 0 ? std::string("the trailer's block count is 0")
                                     : "the trailer's records size is " +
                                           std::to_string(recordsSize_) + ": not a multiple of 32");
  }
  if (blockCount_ >= 0xFFFFFFFFu) {
    return Status(kErrorUnknownRevision, "the trailer's block count is " +
                                             std::to_string(blockCount_) +
                                             ": more than this reader can address");
  }
  imageSize_ = (blockCount_ - 1) * blockSize_ + lastBlockSize_;

  CisoDecompressor* decompressor = nullptr;
  rc = CreateCisoDecompressor(t.U8(kCisoTrMethod), blockSize_, t.U8(kCisoTrLzmaProperties),
                              &decompressor);
  decompressor_.reset(decompressor);
  if (rc == kErrorUnknownRevision) {
    rc.Context("the trailer's compression method is " + std::to_string(t.U8(kCisoTrMethod)) +
               ": only " + CisoKnownMethods() + " are known");
  } else if (rc && rc != kErrorOutOfMemory) {
    rc.Context(std::string("the trailer's ") +
               (t.U8(kCisoTrMethod) == kCisoMethodLzma2 ? "LZMA2 dictionary byte" : "LZMA properties byte") + " is " +
               std::to_string(t.U8(kCisoTrLzmaProperties)) + ": not valid");
  }
  return rc;
}

// Reads the block hash table, the block size table (into `*sizes`) and the records region from
// the end of the logical stream, and checks the trailer's table hash over them.
Status CisoReader::ReadTables(uint64_t hashTableSize, uint64_t sizeTableSize,
                              HeapPtr<uint8_t[]>* sizes) {
  const auto take = [](HeapPtr<uint8_t[]>* owner, uint64_t size) {
    if (size != 0) owner->reset(static_cast<uint8_t*>(MediaAlloc(static_cast<size_t>(size))));
    return size == 0 || *owner != nullptr;
  };
  if (!take(sizes, sizeTableSize) || !take(&hashTable_, hashTableSize) ||
      !take(&records_, recordsSize_)) {
    return Status(kErrorOutOfMemory);
  }

  const struct {
    uint8_t* data;
    uint64_t size;
  } tables[] = {{hashTable_.get(), hashTableSize},
                {sizes->get(), sizeTableSize},
                {records_.get(), recordsSize_}};
  uint64_t pos = totalLength_ - (hashTableSize + sizeTableSize + recordsSize_);
  if (hasher_ != nullptr) hasher_->Reset();
  for (const auto& table : tables) {
    if (table.size == 0) continue;
    if (Status s = ReadLogical(pos, table.data, table.size)) return s;
    if (hasher_ != nullptr) hasher_->Update(table.data, static_cast<size_t>(table.size));
    pos += table.size;
  }
  if (hasher_ == nullptr) return Status::Ok();
  ByteReader t(trailer_, sizeof(trailer_));
  hasher_->Update(t.Bytes(kCisoTrHashedStart, kCisoTrHashedEnd - kCisoTrHashedStart),
                  kCisoTrHashedEnd - kCisoTrHashedStart);
  uint8_t hash[32];
  hasher_->Final(hash);
  if (t.Equals(kCisoTrTableHash, hash, hashSize_)) return Status::Ok();
  return Status(
      kErrorBadFormat,
      "the tables are damaged: the block hash table, block size table and records region (" +
          std::to_string(hashTableSize + sizeTableSize + recordsSize_) +
          " bytes at logical offset " +
          std::to_string(totalLength_ - (hashTableSize + sizeTableSize + recordsSize_)) +
          ") and the trailer give " + HashName(hashSize_) + " " + Hex(hash, hashSize_) +
          ", the trailer holds " + Hex(t.Bytes(kCisoTrTableHash, hashSize_), hashSize_));
}

// The start of every stored block in the logical stream, from the block size table; the blocks
// and the tables must fill the stream exactly.
Status CisoReader::BuildBlockStarts(const uint8_t* sizes, uint64_t sizeTableSize,
                                    uint64_t tablesSize) {
  blockStarts_.reset(
      static_cast<uint64_t*>(MediaAlloc(static_cast<size_t>((blockCount_ + 1) * 8))));
  if (blockStarts_ == nullptr) return Status(kErrorOutOfMemory);
  ByteReader table(sizes, static_cast<size_t>(sizeTableSize));
  uint64_t start = 0;
  blockStarts_[0] = 0;
  // LoadTables made sure that the size table and the start table fit the address space, so that
  // every entry's offset and index fits a size_t.
  for (size_t i = 0; i < blockCount_; ++i) {
    const uint32_t stored = table.Le32(4 * i);
    if (stored % 32 != 0 || stored > blockSize_) {
      return Status(kErrorBadFormat, "block size table entry " + std::to_string(i) + " is " +
                                         std::to_string(stored) +
                                         ": not a multiple of 32 up to the block size " +
                                         std::to_string(blockSize_));
    }
    start += stored;
    blockStarts_[i + 1] = start;
  }
  if (start + tablesSize == totalLength_) return Status::Ok();
  return Status(kErrorBadFormat, "the block size table's sizes add up to " + std::to_string(start) +
                                     " bytes, but the blocks take " +
                                     std::to_string(totalLength_ - tablesSize));
}

// Collects the patch records of the records region; records of other tags are skipped.
Status CisoReader::ReadPatches() {
  ByteReader records(records_.get(), recordsSize_);
  for (uint64_t pos = 0; pos < recordsSize_;) {
    const uint64_t length = records.Le32(pos + kCisoRcLength);
    const uint64_t imageOffset = records.Le64(pos + kCisoRcImageOffset);
    // The data must lie within the region and its image range end at or below 2^64.
    if (pos + kCisoRecordHeaderSize + length > recordsSize_ ||
        (length != 0 && imageOffset > UINT64_MAX - (length - 1))) {
      return Status(kErrorBadFormat,
                    "the record at byte " + std::to_string(pos) +
                        " of the records region has length " + std::to_string(length) +
                        ": it runs past the region or past the end of the image range");
    }
    if (length == 0) break;
    if (records.Equals(pos + kCisoRcTag, kCisoPatchTag, 4) &&
        !patches_.Append({imageOffset, static_cast<uint32_t>(length),
                          records.Bytes(pos + kCisoRcData, length)})) {
      return Status(kErrorOutOfMemory);
    }
    pos = AlignUp32(pos + kCisoRecordHeaderSize + length);
  }
  return Status::Ok();
}

// The decoding scratch block and the block cache.
Status CisoReader::MakeCache() {
  if (decompressor_ != nullptr) {
    scratch_.reset(static_cast<uint8_t*>(MediaAlloc(blockSize_)));
    if (scratch_ == nullptr) return Status(kErrorOutOfMemory);
    scratchCapacity_ = blockSize_;
  }
  uint64_t entries = kCacheBytes / blockSize_;
  if (entries < kCacheEntries) entries = kCacheEntries;
  if (entries > kMaxCacheEntries) entries = kMaxCacheEntries;
  // Never moved once made: the list links them.
  if (!cache_.Resize(static_cast<uint32_t>(entries))) return Status(kErrorOutOfMemory);
  // Every entry is attempted, so that the list is whole even when one fails.
  bool failed = false;
  for (uint32_t i = 0; i < kCacheEntries; ++i) {
    CacheEntry& e = cache_[i];
    e.data.reset(static_cast<uint8_t*>(MediaAlloc(blockSize_)));
    if (e.data == nullptr) failed = true;
    e.next = cacheHead_;
    cacheHead_ = &e;
  }
  cacheUsed_ = kCacheEntries;
  return failed ? Status(kErrorOutOfMemory) : Status::Ok();
}

CisoReader::CacheEntry* CisoReader::GrowCache() {
  if (cacheUsed_ >= cache_.size()) return nullptr;
  CacheEntry* e = &cache_[cacheUsed_];
  e->data.reset(static_cast<uint8_t*>(MediaAlloc(blockSize_)));
  if (e->data == nullptr) return nullptr;
  ++cacheUsed_;
  return e;
}

CisoReader::CacheEntry* CisoReader::CachedBlock(uint64_t k, bool decoded) {
  const uint64_t start = k * blockSize_;
  for (CacheEntry* e = cacheHead_; e != nullptr; e = e->next) {
    if (e->start == start && e->end > e->start) {
      return e->result.ok() && (!decoded || !e->pending) ? e : nullptr;
    }
  }
  return nullptr;
}

// Checks the trailer, reads and checks the tables and makes the block cache.
Status CisoReader::LoadTables() {
  if (Status s = ReadGeometry()) return s;

  // Table sizes must fit 32 bits (and the address space), in every build alike.
  const uint64_t sizeTable = decompressor_ != nullptr ? AlignUp32(blockCount_ * 4) : 0;
  const uint64_t hashTable = hasher_ != nullptr ? AlignUp32(blockCount_ * hashSize_) : 0;
  const uint64_t startTable = decompressor_ != nullptr ? (blockCount_ + 1) * 8 : 0;
  if (sizeTable > 0xFFFFFFFFu || hashTable > 0xFFFFFFFFu || sizeTable > SIZE_MAX ||
      hashTable > SIZE_MAX || startTable > SIZE_MAX) {
    return Status(kErrorUnknownRevision, "the trailer's block count " +
                                             std::to_string(blockCount_) +
                                             " makes tables larger than this reader can hold");
  }
  // Checked before the tables are allocated, so that a forged block count cannot make the
  // reader ask for gigabytes that the file does not hold.
  const uint64_t tables = hashTable + sizeTable + recordsSize_;
  if (tables > totalLength_) {
    return Status(kErrorBadFormat, "the tables of " + std::to_string(blockCount_) +
                                       " blocks take " + std::to_string(tables) +
                                       " bytes, more than the container's " +
                                       std::to_string(totalLength_) + " bytes of data");
  }

  HeapPtr<uint8_t[]> sizes;
  if (Status s = ReadTables(hashTable, sizeTable, &sizes)) return s;
  if (decompressor_ != nullptr) {
    if (Status s = BuildBlockStarts(sizes.get(), sizeTable, tables)) return s;
  }
  if (Status s = ReadPatches()) return s;
  return MakeCache();
}

Status CisoReader::Open(IsoPasswordIterator*) {
  Status rc = OpenParts();
  if (!rc) rc = LayOutParts();
  if (!rc) rc = CheckExtensionChain();
  if (!rc) rc = LoadTables();
  ready_ = rc.ok();
  return rc;
}

// Reads the logical data stream across the parts.
void CisoReader::OpenPartsFor(uint64_t position, uint64_t length) {
  const uint64_t end = position + length;
  for (uint32_t i = 0; i < parts_.size(); ++i) {
    Part& p = parts_[i];
    if (p.path == nullptr || p.file.valid() || p.dataEnd <= p.dataStart) continue;
    const uint64_t partEnd = p.logicalOffset + (p.dataEnd - p.dataStart);
    if (p.logicalOffset >= end || partEnd <= position) continue;
    FileHandle opened = kInvalidFile;
    if (OpenFileByPath(p.path.get(), kOpenImage, &opened).ok()) p.file.reset(opened);
  }
}

// The parts the read needs are opened first, up to a missing one, which the read reports.
Status CisoReader::ReadLogical(uint64_t position, uint8_t* dst, uint64_t length) {
  uint64_t at = position;
  uint64_t left = length;
  for (uint32_t i = 0; i < parts_.size() && left != 0; ++i) {
    Part& p = parts_[i];
    if (at < p.logicalOffset) break;
    const uint64_t into = at - p.logicalOffset;
    if (p.dataEnd <= p.dataStart || into >= p.dataEnd - p.dataStart) continue;
    if (!p.file.valid()) {
      FileHandle opened = kInvalidFile;
      if (Status s = OpenFileByPath(p.path.get(), kOpenImage, &opened)) {
        return std::move(s).Context("cannot open part " + std::to_string(i) + " " +
                                    NameOf(p.path.get()));
      }
      p.file.reset(opened);
    }
    const uint64_t available = p.dataEnd - p.dataStart - into;
    const uint64_t n = left < available ? left : available;
    at += n;
    left -= n;
  }
  return ReadOpenParts(position, dst, length);
}

Status CisoReader::ReadOpenParts(uint64_t position, uint8_t* dst, uint64_t length) const {
  for (uint32_t i = 0; i < parts_.size() && length != 0; ++i) {
    const Part& p = parts_[i];
    if (position < p.logicalOffset) {
      // In a missing part: the first missing slot before this one holds the position.
      uint32_t missing = i;
      while (missing > 0 && parts_[missing - 1].path == nullptr) --missing;
      std::string siblings = NameOf(path_.get());
      siblings.insert(siblings.size() - 1, ".*");
      return Status(kErrorHandleEof,
                    "part " + std::to_string(missing) + " of " + std::to_string(parts_.size()) +
                        " is missing: the data at logical offset " + std::to_string(position) +
                        " lies in it, and no file " + siblings + " beside " + NameOf(path_.get()) +
                        " holds it whole");
    }
    const uint64_t into = position - p.logicalOffset;
    if (p.dataEnd <= p.dataStart || into >= p.dataEnd - p.dataStart) continue;
    const uint64_t available = p.dataEnd - p.dataStart - into;
    const uint64_t n = length < available ? length : available;
    if (!p.file.valid()) {
      // Not opened for this read (OpenPartsFor could not open it): the failure of the open.
      FileHandle opened = kInvalidFile;
      Status s = OpenFileByPath(p.path.get(), kOpenImage, &opened);
      if (s.ok()) {
        CloseFileHandle(opened).Ignore();
        s = Status(kErrorInvalidHandle);
      }
      return std::move(s).Context("cannot open part " + std::to_string(i) + " " +
                                  NameOf(p.path.get()));
    }
    if (Status s = ReadAt(p.file.get(), p.dataStart + into, dst, static_cast<size_t>(n))) {
      return PartReadFailure(i, p.dataStart + into + n, std::move(s));
    }
    position += n;
    dst += n;
    length -= n;
  }
  if (length == 0) return Status::Ok();
  return Status(kErrorHandleEof, "the data at logical offset " + std::to_string(position) +
                                     " lies past the end of the last part: the container holds " +
                                     std::to_string(totalLength_) + " bytes of data");
}

// Says why reading part `index` up to file offset `needed` failed.
Status CisoReader::PartReadFailure(uint32_t index, uint64_t needed, Status failure) const {
  const Part& p = parts_[index];
  const std::string part = "part " + std::to_string(index) + " " + NameOf(p.path.get());
  uint64_t length = 0;
  if (failure == kErrorHandleEof && GetFileLength(p.file.get(), &length) == kErrorSuccess &&
      length < needed) {
    return Status(kErrorHandleEof, part + " is truncated: " + std::to_string(length) + " of " +
                                       std::to_string(p.dataEnd) + " bytes");
  }
  return std::move(failure).Context("cannot read " + part);
}

Status CisoReader::ReadDirect(uint64_t offset, uint8_t* dst, uint32_t length) {
  uint8_t* target = dst;
  uint64_t limit = length;
  if (dst == nullptr) {
    if (scratchCapacity_ < kDirectChunk) {
      HeapPtr<uint8_t[]> bigger(static_cast<uint8_t*>(MediaAlloc(kDirectChunk)));
      if (bigger != nullptr) {
        scratch_ = std::move(bigger);
        scratchCapacity_ = kDirectChunk;
      }
    }
    if (scratchCapacity_ == 0) return Status(kErrorOutOfMemory);
    target = scratch_.get();
    limit = scratchCapacity_;
  }
  uint64_t done = 0;
  if (offset < imageSize_) {
    uint64_t n = length;
    if (n > imageSize_ - offset) n = imageSize_ - offset;
    if (n > limit) n = limit;
    if (Status s = ReadLogical(offset, target, n)) return s;
    done = n;
  }
  if (done < length && dst != nullptr) {
    std::memset(dst + done, 0, static_cast<size_t>(length - done));
  }
  return Status::Ok();
}

void CisoReader::StoredRange(uint64_t k, uint64_t* from, uint64_t* size) const {
  if (decompressor_ != nullptr) {
    // Below the block count, whose start table LoadTables made sure fits the address space.
    const size_t i = static_cast<size_t>(k);
    *from = blockStarts_[i];
    *size = blockStarts_[i + 1] - blockStarts_[i];
  } else {
    *from = k * blockSize_;
    *size = blockSize_;
  }
}

Status CisoReader::CheckAndDecode(uint64_t k, const uint8_t* stored, uint64_t size, uint8_t* out,
                                  bool decode, CisoHasher* hasher, CisoDecompressor* decompressor,
                                  bool* pending) const {
  *pending = false;
  if (hasher != nullptr) {
    if (Status s = CheckBlockHash(k, stored, size, hasher)) return s;
  }
  if (stored == out) return Status::Ok();
  if (!decode) {
    // Verified; decoding waits until somebody wants the bytes.
    *pending = true;
    return Status::Ok();
  }
  Status s = decompressor->Decode(stored, static_cast<size_t>(size), out, blockSize_, nullptr);
  if (s && s != kErrorOutOfMemory) {
    s.Context(BlockPlace(k) + " (" + std::to_string(size) + " bytes stored) does not decode");
  }
  return s;
}

Status CisoReader::LoadBlock(CacheEntry* e, uint64_t k, bool withDestination) {
  e->pending = false;
  e->start = k * blockSize_;
  e->end = e->start + blockSize_;
  uint64_t from = 0;
  uint64_t size = 0;
  StoredRange(k, &from, &size);
  if (size == 0) {
    std::memset(e->data.get(), 0, blockSize_);
    return Status::Ok();
  }
  const bool encoded = decompressor_ != nullptr && size != blockSize_;
  uint8_t* stored = encoded ? scratch_.get() : e->data.get();
  if (Status s = ReadLogical(from, stored, size)) return std::move(s).Context(BlockPlace(k));
  const bool decode = withDestination || hasher_ == nullptr;
  if (decode || !encoded) blocksDecoded_.fetch_add(1, std::memory_order_relaxed);
  return CheckAndDecode(k, stored, size, e->data.get(), decode, hasher_.get(), decompressor_.get(),
                        &e->pending);
}

Status CisoReader::FetchBlock(CacheEntry* e, uint64_t k, bool withDestination) {
  if (InAheadWindow(k)) return TakeAhead(e, k, withDestination);
  // A read that starts at block 0 or runs on from the block before: the workers take this block
  // and the next ones, and the read waits for this one.
  const bool forward = lastLoaded_ == kNoBlock ? k == 0 : lastLoaded_ + 1 == k;
  lastLoaded_ = k;
  if (forward) {
    StartAhead(k, withDestination);
    if (InAheadWindow(k)) return TakeAhead(e, k, withDestination);
  }
  return LoadBlock(e, k, withDestination);
}

std::string CisoReader::BlockPlace(uint64_t k) const {
  return "block " + std::to_string(k) + " at image offset " + std::to_string(k * blockSize_);
}

// Compares the hash of block `k`'s stored bytes with its entry in the block hash table.
Status CisoReader::CheckBlockHash(uint64_t k, const uint8_t* stored, uint64_t size,
                                  CisoHasher* hasher) const {
  uint8_t hash[32];
  hasher->Reset();
  hasher->Update(stored, static_cast<size_t>(size));
  hasher->Final(hash);
  const uint8_t* expected = hashTable_.get() + k * hashSize_;
  if (std::memcmp(hash, expected, hashSize_) == 0) return Status::Ok();
  return Status(kErrorBadFormat, BlockPlace(k) + " failed its " + HashName(hashSize_) +
                                     " check: expected " + Hex(expected, hashSize_) + ", found " +
                                     Hex(hash, hashSize_));
}

Status CisoReader::ReadBlocks(uint64_t offset, uint8_t* dst, uint32_t length) {
  uint64_t remaining = length;
  while (remaining != 0) {
    if (offset >= imageSize_) {
      if (dst != nullptr) std::memset(dst, 0, static_cast<size_t>(remaining));
      break;
    }
    CacheEntry** link = &cacheHead_;
    CacheEntry** lastLink = link;
    while (*link != nullptr && !(offset >= (*link)->start && offset < (*link)->end)) {
      lastLink = link;
      link = &(*link)->next;
    }
    const bool hit = *link != nullptr;
    CacheEntry* e = hit ? nullptr : GrowCache();
    if (e == nullptr) {
      if (!hit) link = lastLink;
      e = *link;
      *link = e->next;
    }

    if (!hit || (dst != nullptr && e->pending)) {
      e->result = FetchBlock(e, offset / blockSize_, dst != nullptr);
    }
    e->next = cacheHead_;
    cacheHead_ = e;
    if (e->result) return e->result;

    uint64_t count = e->end - offset;
    if (count > remaining) count = remaining;
    if (count > imageSize_ - offset) count = imageSize_ - offset;
    if (dst != nullptr) {
      std::memcpy(dst, e->data.get() + (offset - e->start), static_cast<size_t>(count));
      dst += count;
    }
    offset += count;
    remaining -= count;
  }
  return Status::Ok();
}

void CisoReader::ApplyPatches(uint64_t offset, uint8_t* dst, uint32_t length) const {
  if (length == 0) return;
  // Inclusive last positions: a range may end exactly at 2^64.
  const uint64_t last = offset > UINT64_MAX - (length - 1) ? UINT64_MAX : offset + (length - 1);
  for (uint32_t i = 0; i < patches_.size(); ++i) {
    const Patch& p = patches_[i];
    const uint64_t patchLast = p.start + (p.length - 1);
    const uint64_t from = p.start > offset ? p.start : offset;
    const uint64_t to = patchLast < last ? patchLast : last;
    if (from > to) continue;
    std::memcpy(dst + (from - offset), p.data + (from - p.start),
                static_cast<size_t>(to - from + 1));
  }
}

Status CisoReader::Read(uint64_t offset, void* buffer, uint32_t length) {
  // Only a reader whose Open succeeded has its tables and cache.
  if (!ready_) return Status(kErrorInvalidParameter);
  auto* dst = static_cast<uint8_t*>(buffer);
  if (Status s = decompressor_ == nullptr && hasher_ == nullptr ? ReadDirect(offset, dst, length)
                                                                : ReadBlocks(offset, dst, length)) {
    return s;
  }
  if (dst != nullptr) ApplyPatches(offset, dst, length);
  return Status::Ok();
}

void CisoReader::GetInfo(CisoInfo* info) const {
  ByteReader t(trailer_, sizeof(trailer_));
  *info = {};
  info->host = host_;
  info->isSigned = signed_;
  info->trailerFound = trailerFound_;
  info->partCount = parts_.size();
  info->missingParts = missingParts_;
  info->logicalLength = totalLength_;
  info->imageSize = imageSize_;
  if (trailerFound_) {
    info->blockCount = t.Le64(kCisoTrBlockCount);
    info->blockSize = t.Le32(kCisoTrBlockSize);
    info->lastBlockSize = t.Le32(kCisoTrLastBlockSize);
    info->recordsSize = t.Le32(kCisoTrRecordsSize);
    info->method = t.U8(kCisoTrMethod);
    info->lzmaProperties = t.U8(kCisoTrLzmaProperties);
    info->hashType = t.U8(kCisoTrHashType);
    info->cipherType = t.U8(kCisoTrCipherType);
  }
  info->patchCount = patches_.size();
  info->blocksDecoded = blocksDecoded_.load(std::memory_order_relaxed);
}

bool CisoReader::GetPartInfo(uint32_t index, CisoPartInfo* info) const {
  if (index >= parts_.size()) return false;
  const Part& p = parts_[index];
  *info = {p.path.get(), p.dataStart, p.dataEnd, p.logicalOffset};
  return true;
}

bool CisoReader::GetPatchInfo(uint32_t index, CisoPatchInfo* info) const {
  if (index >= patches_.size()) return false;
  const Patch& p = patches_[index];
  *info = {p.start, p.length};
  return true;
}

bool CisoReader::DescribeContainer(ImageContainerInfo* info) const {
  GetInfo(&info->info);
  info->parts.resize(parts_.size());
  for (uint32_t i = 0; i < parts_.size(); ++i) {
    if (!GetPartInfo(i, &info->parts[i])) break;
  }
  info->patches.resize(patches_.size());
  for (uint32_t i = 0; i < patches_.size(); ++i) {
    if (!GetPatchInfo(i, &info->patches[i])) break;
  }
  return true;
}
