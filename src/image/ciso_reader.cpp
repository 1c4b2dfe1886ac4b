#include "image/ciso_reader.h"

#include <cstring>

#include "base/error.h"
#include "base/format.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_util.h"
#include "image/ciso_format.h"

namespace {

constexpr uint32_t kCacheEntries = 6;
// The chunk a read without destination covers in direct mode: what the verification pass asks
// for at a time.
constexpr size_t kDirectChunk = 262144;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint64_t Le64(const uint8_t* p) {
  return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32;
}

constexpr uint64_t AlignUp32(uint64_t v) {
  return (v + 31) & ~uint64_t{31};
}
constexpr uint64_t AlignDown32(uint64_t v) {
  return v & ~uint64_t{31};
}

// Magic and the CRC-32 of bytes 8 to the end, stored at 4.
bool StructureHolds(const uint8_t* p, size_t size, const char magic[4]) {
  return std::memcmp(p, magic, 4) == 0 && Le32(p + 4) == CisoCrc32(0, p + 8, size - 8);
}

// Format version at least 1, level at most 1, content type "iso" (case ignored), NUL-padded.
bool KnownRevision(const uint8_t* p) {
  if (p[0] < 1 || p[1] > 1) return false;
  const uint8_t* type = p + 3;
  return ascii_lower(type[0]) == 'i' && ascii_lower(type[1]) == 's' &&
         ascii_lower(type[2]) == 'o' && type[3] == 0 && type[4] == 0;
}

// Reads exactly `length` bytes at `offset`; a short read gives 38.
uint32_t ReadAt(FileHandle file, uint64_t offset, void* dst, size_t length) {
  uint32_t rc = SetFilePosition(file, offset, nullptr);
  if (rc != kErrorSuccess) return rc;
  size_t got = 0;
  rc = ReadFileBytes(file, dst, length, &got);
  if (rc != kErrorSuccess) return rc;
  return got == length ? kErrorSuccess : kErrorHandleEof;
}

char16_t* CopyText(const char16_t* text) {
  const size_t n = wtext_len(text);
  auto* copy = static_cast<char16_t*>(MediaAlloc((n + 1) * sizeof(char16_t)));
  if (copy != nullptr) std::memcpy(copy, text, n * sizeof(char16_t));
  return copy;
}

// ---- Host region ------------------------------------------------------------------------------

// The examination of a prefix of the file. `need` collects the furthest byte a structure reaches;
// when that lies beyond the prefix the verdict is "more bytes".
class Prefix {
 public:
  Prefix(const uint8_t* bytes, size_t count) : bytes_(bytes), count_(count) {}
  // True when [offset, offset + length) is within the prefix; otherwise notes the need.
  bool Has(uint64_t offset, uint64_t length) {
    const uint64_t end = offset + length;
    if (end <= count_) return true;
    if (end > need_) need_ = end;
    return false;
  }
  const uint8_t* At(uint64_t offset) const { return bytes_ + offset; }
  uint64_t need() const { return need_; }

 private:
  const uint8_t* bytes_;
  size_t count_;
  uint64_t need_ = 0;
};

enum class Verdict { kHost, kNotHost, kMore, kBadStub };

constexpr bool PowerOfTwoIn(uint32_t v, uint32_t lo, uint32_t hi) {
  return v >= lo && v <= hi && (v & (v - 1)) == 0;
}

Verdict ExamineExecutable(Prefix& p, CisoHostRegion* region) {
  if (!p.Has(0, 64)) return Verdict::kMore;
  if (p.At(0)[0] != 'M' || p.At(0)[1] != 'Z') return Verdict::kNotHost;
  const uint64_t pe = Le32(p.At(60));
  if (pe % 4 != 0) return Verdict::kNotHost;
  if (!p.Has(pe, 24)) return Verdict::kMore;
  if (std::memcmp(p.At(pe), "PE\0\0", 4) != 0) return Verdict::kNotHost;
  const uint32_t sections = Le16(p.At(pe + 6));
  const uint32_t optSize = Le16(p.At(pe + 20));
  if (sections == 0 || optSize % 4 != 0 || optSize < 224) return Verdict::kNotHost;
  const uint64_t opt = pe + 24;
  if (!p.Has(opt, optSize)) return Verdict::kMore;
  const uint16_t magic = Le16(p.At(opt));
  uint64_t directories = 0;
  uint64_t certDirectory = 0;
  if (magic == 0x10B) {
    directories = Le32(p.At(opt + 92));
    certDirectory = opt + 96 + 4 * 8;
  } else if (magic == 0x20B && optSize >= 240) {
    directories = Le32(p.At(opt + 108));
    certDirectory = opt + 112 + 4 * 8;
  } else {
    return Verdict::kNotHost;
  }
  if (directories < 16) return Verdict::kNotHost;
  if (!PowerOfTwoIn(Le32(p.At(opt + 32)), 4, 16384) ||
      !PowerOfTwoIn(Le32(p.At(opt + 36)), 4, 16384)) {
    return Verdict::kNotHost;
  }
  const uint64_t table = opt + optSize;
  if (!p.Has(table, uint64_t{40} * sections)) return Verdict::kMore;
  uint64_t sectionsEnd = 0;
  for (uint32_t i = 0; i < sections; ++i) {
    const uint8_t* s = p.At(table + uint64_t{40} * i);
    const uint64_t virtualAddress = Le32(s + 12);
    const uint64_t rawSize = Le32(s + 16);
    const uint64_t rawPointer = Le32(s + 20);
    if (rawPointer + rawSize > 0xFFFFFFFFu || virtualAddress + rawSize > 0xFFFFFFFFu) {
      return Verdict::kNotHost;
    }
    if (rawPointer + rawSize > sectionsEnd) sectionsEnd = rawPointer + rawSize;
  }

  CisoHostRegion found = {kCisoHostExecutable, sectionsEnd, 0, 0};
  const uint64_t certStart = Le32(p.At(certDirectory));
  const uint64_t certEnd = certStart + Le32(p.At(certDirectory + 4));
  if (certStart % 4 == 0 && certEnd % 4 == 0 && certEnd < 0xFFFFFFFFu && certStart + 8 <= certEnd) {
    uint64_t pos = certStart;
    bool first = true;
    while (pos + 8 <= certEnd) {
      if (!p.Has(pos, 8)) return Verdict::kMore;
      const uint64_t length = Le32(p.At(pos));
      if (pos + length <= pos || pos + length > certEnd) break;
      if (first) found.end = pos;
      first = false;
      const uint16_t revision = Le16(p.At(pos + 4));
      const uint16_t type = Le16(p.At(pos + 6));
      pos = (pos + length + 7) & ~uint64_t{7};
      if (revision != 0 && type != 0) found.secondary = pos + 8;
    }
  }
  *region = found;
  return Verdict::kHost;
}

Verdict ExamineCabinet(Prefix& p, CisoHostRegion* region) {
  if (!p.Has(0, 4)) return Verdict::kMore;
  if (std::memcmp(p.At(0), "MSCF", 4) != 0) return Verdict::kNotHost;
  if (!p.Has(0, kCisoCabStubSize)) return Verdict::kMore;
  if (std::memcmp(p.At(kCisoCabTag), "cabstub1", 8) != 0) return Verdict::kNotHost;
  CisoHostRegion found = {kCisoHostCabinet, kCisoCabStubSize, Le32(p.At(kCisoCabRegionEnd)),
                          Le32(p.At(kCisoCabSecondaryStart))};
  if (found.secondary == 0 && found.end != 0) {
    found.secondary = uint64_t{Le32(p.At(kCisoCabSecondaryLength))} + found.end + 32;
  }
  if (found.end != 0 && found.end < kCisoCabStubSize) return Verdict::kBadStub;
  if (found.secondary != 0 && (found.end == 0 || found.secondary < found.end)) {
    return Verdict::kBadStub;
  }
  *region = found;
  return Verdict::kHost;
}

}  // namespace

uint32_t LocateHostRegion(FileHandle file, const uint8_t* bytes, size_t count,
                          CisoHostRegion* region) {
  *region = {};
  uint8_t* own = nullptr;
  uint32_t rc = kErrorBadFormat;
  for (;;) {
    Prefix p(bytes, count);
    Verdict v = Verdict::kMore;
    if (p.Has(0, 128)) {
      v = ExamineExecutable(p, region);
      if (v == Verdict::kNotHost) v = ExamineCabinet(p, region);
    }
    if (v == Verdict::kHost) {
      rc = kErrorSuccess;
      break;
    }
    if (v == Verdict::kNotHost || v == Verdict::kBadStub) {
      *region = {};
      rc = kErrorBadFormat;
      break;
    }
    // More bytes are needed than there are at hand: re-read the file's start.
    const uint64_t need = p.need();
    if (file == kInvalidFile || need > SIZE_MAX / 2) {
      rc = kErrorHandleEof;
      break;
    }
    // A forged offset may point gigabytes past the end of a small file: that read could only come
    // up short, so it is not tried (nor its buffer taken).
    uint64_t length = 0;
    const bool known = GetFileLength(file, &length) == kErrorSuccess;
    if (known && length < need) {
      rc = kErrorHandleEof;
      break;
    }
    uint64_t want = need > 4096 ? need : 4096;
    // At least twice the bytes examined so far (as far as the file goes): a certificate table of
    // many tiny entries would otherwise cost one re-read of the file per entry.
    if (known) {
      const uint64_t grown = uint64_t{count} * 2 < length ? uint64_t{count} * 2 : length;
      if (grown > want && grown <= SIZE_MAX / 4) want = grown;
    }
    MediaFree(own);
    own = static_cast<uint8_t*>(MediaAlloc(static_cast<size_t>(want)));
    if (own == nullptr) {
      rc = kErrorOutOfMemory;
      break;
    }
    size_t got = 0;
    rc = SetFilePosition(file, 0, nullptr);
    if (rc == kErrorSuccess) rc = ReadFileBytes(file, own, static_cast<size_t>(want), &got);
    if (rc != kErrorSuccess) break;
    if (got < need) {
      rc = kErrorHandleEof;
      break;
    }
    bytes = own;
    count = got;
  }
  MediaFree(own);
  if (rc != kErrorSuccess) *region = {};
  return rc;
}

// ---- The reader -------------------------------------------------------------------------------

struct CisoReader::Part {
  char16_t* path;  // null while missing
  FileHandle file;
  uint64_t dataStart;
  uint64_t dataEnd;
  uint64_t logicalOffset;
};

struct CisoReader::Patch {
  uint64_t start;
  uint32_t length;  // not 0
  const uint8_t* data;
};

struct CisoReader::CacheEntry {
  CacheEntry* next;
  uint64_t start;
  uint64_t end;
  uint32_t result;
  bool pending;  // read and hash-checked, not decoded
  uint8_t* data;
};

CisoReader::CisoReader() = default;

CisoReader::~CisoReader() {
  CloseFiles();
  for (uint32_t i = 0; i < partCount_; ++i) MediaFree(parts_[i].path);
  MediaFree(parts_);
  MediaFree(path_);
  delete decompressor_;
  delete hasher_;
  MediaFree(blockStarts_);
  MediaFree(hashTable_);
  MediaFree(records_);
  MediaFree(patches_);
  MediaFree(scratch_);
  for (CacheEntry* e = cacheHead_; e != nullptr;) {
    CacheEntry* next = e->next;
    MediaFree(e->data);
    MediaFree(e);
    e = next;
  }
}

void CisoReader::CloseFiles() {
  for (uint32_t i = 0; i < partCount_; ++i) {
    CloseFileHandle(parts_[i].file);
    parts_[i].file = kInvalidFile;
  }
}

// A. Attaching to the probed file.
uint32_t CisoReader::Attach(const char16_t* path, FileHandle file, const uint8_t* header,
                            size_t headerLength) {
  CisoHostRegion region;
  uint64_t start = 0;
  const uint32_t located = LocateHostRegion(file, header, headerLength, &region);
  // Running out of memory is no verdict on the file.
  if (located == kErrorOutOfMemory) return located;
  if (located == kErrorSuccess) start = AlignUp32(region.start);
  uint8_t ph[kCisoPartHeaderSize] = {};
  if (start + kCisoPartHeaderSize <= headerLength) {
    std::memcpy(ph, header + start, kCisoPartHeaderSize);
  } else if (start == 0) {
    return kErrorHandleEof;
  } else {
    // A failed or short read leaves zeros, which the magic check refuses.
    (void)ReadAt(file, start, ph, sizeof(ph));
  }
  if (!StructureHolds(ph, sizeof(ph), kCisoPartMagic)) return kErrorBadFormat;
  if (!KnownRevision(ph + kCisoPhVersion)) return kErrorUnknownRevision;
  if (start == 0 && Le32(ph + kCisoPhPartIndex) != 0) return kErrorHandleEof;
  std::memcpy(imageId_, ph + kCisoPhImageId, 16);
  std::memcpy(partSetId_, ph + kCisoPhPartSetId, 16);

  zr_mp_c pool;
  const char16_t* full = FullPath(&pool, nullptr, path);
  if (full == nullptr) return kErrorInvalidParameter;
  path_ = CopyText(full);
  return path_ == nullptr ? kErrorOutOfMemory : kErrorSuccess;
}

uint32_t CisoReaderProbe(IsoReader** reader, const char16_t* path, FileHandle file,
                         const uint8_t* header, size_t headerLength) {
  *reader = nullptr;
  auto* r = new (std::nothrow) CisoReader();
  if (r == nullptr) return kErrorOutOfMemory;
  const uint32_t rc = r->Attach(path, file, header, headerLength);
  if (rc != kErrorSuccess) {
    delete r;
    return rc;
  }
  *reader = r;
  return kErrorSuccess;
}

bool CisoReader::CheckTrailer(const uint8_t* t) const {
  return StructureHolds(t, kCisoTrailerSize, kCisoTrailerMagic) &&
         std::memcmp(t + kCisoTrImageId, imageId_, 16) == 0 && KnownRevision(t + kCisoTrVersion);
}

// C. Takes one candidate part. `expected` < 0: none; `taken` receives the index or -1.
uint32_t CisoReader::AddPart(const char16_t* path, FileHandle file, uint64_t s, uint64_t e,
                             int64_t expected, int64_t* taken) {
  *taken = -1;
  if (file == kInvalidFile) {
    if (OpenFileByPath(path, kOpenImage, &file) != kErrorSuccess) file = kInvalidFile;
  }
  uint8_t ph[kCisoPartHeaderSize] = {};
  bool haveHeader = false;
  uint64_t dataStart = s;
  if (file != kInvalidFile) {
    if (e == 0 && GetFileLength(file, &e) != kErrorSuccess) e = 0;
    if (e >= s && e - s >= kCisoPartHeaderSize) {
      haveHeader = ReadAt(file, s, ph, sizeof(ph)) == kErrorSuccess;
      dataStart = s + kCisoPartHeaderSize;
    }
  }
  const bool genuine = file != kInvalidFile && e % 32 == 0 && haveHeader &&
                       StructureHolds(ph, sizeof(ph), kCisoPartMagic) &&
                       std::memcmp(ph + kCisoPhImageId, imageId_, 16) == 0 &&
                       std::memcmp(ph + kCisoPhPartSetId, partSetId_, 16) == 0;
  if (!genuine) {
    CloseFileHandle(file);
    return kErrorSuccess;
  }
  const uint32_t index = Le32(ph + kCisoPhPartIndex);
  // The format sets no bound; without one a single header could make the part table take
  // gigabytes.
  if (index > kCisoMaxPartIndex) {
    CloseFileHandle(file);
    return kErrorBadFormat;
  }
  bool take;
  if (expected >= 0) {
    take = index == static_cast<uint64_t>(expected);
  } else {
    const bool free = index >= partCount_ || parts_[index].path == nullptr;
    take = free && !(trailerFound_ && index >= partCount_);
  }
  if (!take) {
    CloseFileHandle(file);
    return kErrorSuccess;
  }

  if (index >= partCount_) {
    const uint32_t count = index + 1;
    auto* grown = static_cast<Part*>(MediaAlloc(sizeof(Part) * count));
    if (grown == nullptr) {
      CloseFileHandle(file);
      return kErrorOutOfMemory;
    }
    if (partCount_ != 0) std::memcpy(grown, parts_, sizeof(Part) * partCount_);
    for (uint32_t i = partCount_; i < count; ++i) grown[i] = {nullptr, kInvalidFile, 0, 0, 0};
    MediaFree(parts_);
    parts_ = grown;
    missingParts_ += count - partCount_;
    partCount_ = count;
  }

  // The trailer is looked for in the part that is last so far.
  if (!trailerFound_ && e >= dataStart && e - dataStart >= kCisoTrailerSize &&
      index + 1 == partCount_) {
    uint8_t t[kCisoTrailerSize];
    uint64_t trailerEnd = 0;
    if (ReadAt(file, e - kCisoTrailerSize, t, sizeof(t)) == kErrorSuccess && CheckTrailer(t)) {
      trailerEnd = e;
    } else if (e - dataStart >= kCisoLocatorSize) {
      uint8_t loc[kCisoLocatorSize];
      if (ReadAt(file, e - kCisoLocatorSize, loc, sizeof(loc)) == kErrorSuccess &&
          StructureHolds(loc, sizeof(loc), kCisoExtensionMagic) &&
          Le32(loc + kCisoExLength) == kCisoLocatorSize && loc[kCisoExType] == kCisoLocatorType &&
          std::memcmp(loc + kCisoLoImageId, imageId_, 16) == 0) {
        const uint64_t distance = Le64(loc + kCisoLoDistance);
        if (distance <= e) {
          const uint64_t end = e - distance;
          if (end % 32 == 0 && end >= dataStart + kCisoTrailerSize && end < e &&
              ReadAt(file, end - kCisoTrailerSize, t, sizeof(t)) == kErrorSuccess &&
              CheckTrailer(t)) {
            trailerEnd = end;
          }
        }
      }
    }
    if (trailerEnd != 0) {
      std::memcpy(trailer_, t, sizeof(t));
      trailerFound_ = true;
      trailerEnd_ = trailerEnd;
      trailerRegionEnd_ = e;
      e = trailerEnd - kCisoTrailerSize;
    }
  }

  Part& slot = parts_[index];
  if (slot.path == nullptr) {
    slot.path = CopyText(path);
    if (slot.path == nullptr) {
      CloseFileHandle(file);
      return kErrorOutOfMemory;
    }
    --missingParts_;
  }
  CloseFileHandle(slot.file);
  slot.file = file;
  slot.dataStart = dataStart;
  slot.dataEnd = e;
  slot.logicalOffset = Le64(ph + kCisoPhLogicalOffset);
  *taken = index;
  return kErrorSuccess;
}

uint32_t CisoReader::OpenParts() {
  FileHandle file = kInvalidFile;
  if (OpenFileByPath(path_, kOpenProbe, &file) != kErrorSuccess) file = kInvalidFile;
  CisoHostRegion region;
  int64_t taken = -1;
  const uint32_t located =
      file != kInvalidFile ? LocateHostRegion(file, nullptr, 0, &region) : kErrorBadFormat;
  if (located == kErrorOutOfMemory) {
    CloseFileHandle(file);
    return located;
  }
  if (located == kErrorSuccess) {
    host_ = region;
    region.start = AlignUp32(region.start);
    region.end = AlignDown32(region.end);
    region.secondary = AlignUp32(region.secondary);
    uint32_t rc = AddPart(path_, file, region.start, region.end, -1, &taken);
    if (rc != kErrorSuccess) return rc;
    if (region.end != 0) {
      // A signed file: the signature covers only this file's own region, so a container that
      // needs parts from elsewhere is trusted only as far as SHA-256 vouches for them.
      signed_ = true;
      if (!trailerFound_) return kErrorBadFormat;
      if (missingParts_ != 0) {
        if (trailer_[kCisoTrHashType] != kCisoHashSha256) return kErrorBadFormat;
        if (region.secondary != 0 && region.secondary != region.start) {
          rc = AddPart(path_, kInvalidFile, region.secondary, 0, 0, &taken);
          if (rc != kErrorSuccess) return rc;
        }
      }
    }
  } else {
    host_ = {};
    const uint32_t rc = AddPart(path_, file, 0, 0, -1, &taken);
    if (rc != kErrorSuccess) return rc;
  }

  if (missingParts_ != 0 || !trailerFound_) {
    const uint32_t rc = SearchSiblings();
    if (rc != kErrorSuccess) return rc;
  }
  return trailerFound_ ? kErrorSuccess : kErrorHandleEof;
}

uint32_t CisoReader::SearchSiblings() {
  zr_mp_c pool;
  char16_t* pattern = wtext_format_alloc(&pool, u"%s.*", path_);
  if (pattern == nullptr) return kErrorOutOfMemory;
  char16_t* slash = const_cast<char16_t*>(wtext_find_last(pattern, kUntilNul, u'\\'));
  if (slash == nullptr) return kErrorSuccess;
  const char16_t* namePattern = slash + 1;
  char16_t* folder = wtext_dup_alloc(&pool, pattern, static_cast<size_t>(namePattern - pattern));
  if (folder == nullptr) return kErrorOutOfMemory;

  dir_enum_t* e = nullptr;
  if (OpenDirectoryEnum(folder, 0, &e) != kErrorSuccess) return kErrorSuccess;
  uint32_t rc = kErrorSuccess;
  while (missingParts_ != 0 || !trailerFound_) {
    const char16_t* full = nullptr;
    size_t namePos = 0;
    const file_info_t* info = nullptr;
    if (NextDirectoryEntry(e, &full, &namePos, &info) != kErrorSuccess) break;
    if (info == nullptr || info->is_directory) continue;
    if (!wtext_glob_ascii_i(namePattern, kUntilNul, full + namePos, kUntilNul)) continue;
    FileHandle file = kInvalidFile;
    if (OpenFileByPath(full, kOpenProbe, &file) != kErrorSuccess) continue;
    CisoHostRegion region;
    int64_t taken = -1;
    const uint32_t located = LocateHostRegion(file, nullptr, 0, &region);
    if (located == kErrorOutOfMemory) {
      CloseFileHandle(file);
      rc = located;
      break;
    }
    if (located == kErrorSuccess) {
      region.start = AlignUp32(region.start);
      region.end = AlignDown32(region.end);
      region.secondary = AlignUp32(region.secondary);
      rc = AddPart(full, file, region.start, region.end, -1, &taken);
      if (rc == kErrorSuccess && taken >= 0 && region.secondary > region.start) {
        int64_t again = -1;
        rc = AddPart(full, kInvalidFile, region.secondary, 0, taken, &again);
      }
    } else if (signed_) {
      // Next to a signed file only hosts count: a loose part file is not covered by anything.
      CloseFileHandle(file);
      continue;
    } else {
      rc = AddPart(full, file, 0, 0, -1, &taken);
    }
    if (rc != kErrorSuccess) break;
  }
  ReleaseDirectoryEnum(e);
  return rc;
}

// D2. Every present part must sit where the parts before it end.
uint32_t CisoReader::LayOutParts() {
  uint64_t total = 0;
  bool afterMissing = false;
  for (uint32_t i = 0; i < partCount_; ++i) {
    Part& p = parts_[i];
    if (p.path == nullptr) {
      p.logicalOffset = total;
      p.dataStart = p.dataEnd = 0;
      afterMissing = true;
      continue;
    }
    if (afterMissing) {
      if (p.logicalOffset % 32 != 0 || p.logicalOffset < total) return kErrorBadFormat;
    } else if (p.logicalOffset != total) {
      return kErrorBadFormat;
    }
    afterMissing = false;
    if (p.dataEnd < p.dataStart) return kErrorBadFormat;
    const uint64_t length = p.dataEnd - p.dataStart;
    if (p.logicalOffset + length < p.logicalOffset) return kErrorBadFormat;
    total = p.logicalOffset + length;
  }
  totalLength_ = total;
  return kErrorSuccess;
}

// D3. The records behind the trailer must chain up to the region end.
uint32_t CisoReader::CheckExtensionChain() {
  const FileHandle file = parts_[partCount_ - 1].file;
  uint64_t pos = trailerEnd_;
  while (pos + kCisoExtensionHeaderSize < trailerRegionEnd_) {
    uint8_t h[kCisoExtensionHeaderSize];
    const uint32_t rc = ReadAt(file, pos, h, sizeof(h));
    if (rc != kErrorSuccess) return rc;
    const uint32_t length = Le32(h + kCisoExLength);
    if (std::memcmp(h, kCisoExtensionMagic, 4) != 0 || length % 32 != 0 ||
        length <= kCisoExtensionHeaderSize || pos + length > trailerRegionEnd_) {
      return kErrorBadFormat;
    }
    pos += length;
  }
  return kErrorSuccess;
}

// D4-D13.
uint32_t CisoReader::LoadTables() {
  const uint8_t* t = trailer_;
  uint32_t rc = CreateCisoHasher(t[kCisoTrHashType], &hasher_);
  if (rc != kErrorSuccess) return rc;
  hashSize_ = hasher_ != nullptr ? hasher_->HashSize() : 0;
  rc = CheckCisoCipher(t[kCisoTrCipherType]);
  if (rc != kErrorSuccess) return rc;

  blockCount_ = Le64(t + kCisoTrBlockCount);
  blockSize_ = Le32(t + kCisoTrBlockSize);
  lastBlockSize_ = Le32(t + kCisoTrLastBlockSize);
  recordsSize_ = Le32(t + kCisoTrRecordsSize);
  if (blockSize_ % 32 != 0 || blockSize_ < kCisoMinBlockSize || blockSize_ > kCisoMaxBlockSize ||
      lastBlockSize_ < 1 || lastBlockSize_ > blockSize_ || blockCount_ == 0 ||
      recordsSize_ % 32 != 0) {
    return kErrorBadFormat;
  }
  if (blockCount_ >= 0xFFFFFFFFu) return kErrorUnknownRevision;
  imageSize_ = (blockCount_ - 1) * blockSize_ + lastBlockSize_;

  rc = CreateCisoDecompressor(t[kCisoTrMethod], blockSize_, t[kCisoTrLzmaProperties],
                              &decompressor_);
  if (rc != kErrorSuccess) return rc;

  // Table sizes must fit 32 bits (and the address space), in every build alike.
  const uint64_t sizeTable = decompressor_ != nullptr ? AlignUp32(blockCount_ * 4) : 0;
  const uint64_t hashTable = hasher_ != nullptr ? AlignUp32(blockCount_ * hashSize_) : 0;
  const uint64_t startTable = decompressor_ != nullptr ? (blockCount_ + 1) * 8 : 0;
  if (sizeTable > 0xFFFFFFFFu || hashTable > 0xFFFFFFFFu || sizeTable > SIZE_MAX ||
      hashTable > SIZE_MAX || startTable > SIZE_MAX) {
    return kErrorUnknownRevision;
  }
  // Checked before the tables are allocated, so that a forged block count cannot make the
  // reader ask for gigabytes that the file does not hold.
  const uint64_t tables = hashTable + sizeTable + recordsSize_;
  if (tables > totalLength_) return kErrorBadFormat;

  uint8_t* sizes = nullptr;
  if (sizeTable != 0 && (sizes = static_cast<uint8_t*>(MediaAlloc(sizeTable))) == nullptr) {
    return kErrorOutOfMemory;
  }
  struct Release {
    uint8_t* p;
    ~Release() { MediaFree(p); }
  } releaseSizes{sizes};
  if (hashTable != 0 && (hashTable_ = static_cast<uint8_t*>(MediaAlloc(hashTable))) == nullptr) {
    return kErrorOutOfMemory;
  }
  if (recordsSize_ != 0 &&
      (records_ = static_cast<uint8_t*>(MediaAlloc(recordsSize_))) == nullptr) {
    return kErrorOutOfMemory;
  }

  const uint64_t tablesStart = totalLength_ - tables;
  if (hasher_ != nullptr) hasher_->Reset();
  const struct {
    uint8_t* data;
    uint64_t size;
  } parts[] = {{hashTable_, hashTable}, {sizes, sizeTable}, {records_, recordsSize_}};
  uint64_t pos = tablesStart;
  for (const auto& part : parts) {
    if (part.size == 0) continue;
    rc = ReadLogical(pos, part.data, part.size);
    if (rc != kErrorSuccess) return rc;
    if (hasher_ != nullptr) hasher_->Update(part.data, static_cast<size_t>(part.size));
    pos += part.size;
  }
  if (hasher_ != nullptr) {
    hasher_->Update(t + kCisoTrHashedStart, kCisoTrHashedEnd - kCisoTrHashedStart);
    uint8_t hash[32];
    hasher_->Final(hash);
    if (std::memcmp(hash, t + kCisoTrTableHash, hashSize_) != 0) return kErrorBadFormat;
  }

  if (decompressor_ != nullptr) {
    blockStarts_ = static_cast<uint64_t*>(MediaAlloc(static_cast<size_t>(startTable)));
    if (blockStarts_ == nullptr) return kErrorOutOfMemory;
    uint64_t start = 0;
    blockStarts_[0] = 0;
    for (uint64_t i = 0; i < blockCount_; ++i) {
      const uint32_t stored = Le32(sizes + 4 * i);
      if (stored % 32 != 0 || stored > blockSize_) return kErrorBadFormat;
      start += stored;
      blockStarts_[i + 1] = start;
    }
    if (start + tables != totalLength_) return kErrorBadFormat;
  }

  for (uint64_t pos = 0; pos < recordsSize_;) {
    const uint8_t* r = records_ + pos;
    const uint64_t length = Le32(r + kCisoRcLength);
    const uint64_t imageOffset = Le64(r + kCisoRcImageOffset);
    // The data must lie within the region and its image range end at or below 2^64.
    if (pos + kCisoRecordHeaderSize + length > recordsSize_ ||
        (length != 0 && imageOffset > UINT64_MAX - (length - 1))) {
      return kErrorBadFormat;
    }
    if (length == 0) break;
    if (std::memcmp(r + kCisoRcTag, kCisoPatchTag, 4) == 0) {
      if (patchCount_ == patchCapacity_) {
        const uint32_t capacity = patchCapacity_ + patchCapacity_ / 4 + 3;
        auto* grown = static_cast<Patch*>(MediaAlloc(sizeof(Patch) * capacity));
        if (grown == nullptr) return kErrorOutOfMemory;
        if (patchCount_ != 0) std::memcpy(grown, patches_, sizeof(Patch) * patchCount_);
        MediaFree(patches_);
        patches_ = grown;
        patchCapacity_ = capacity;
      }
      patches_[patchCount_++] = {imageOffset, static_cast<uint32_t>(length), r + kCisoRcData};
    }
    pos = AlignUp32(pos + kCisoRecordHeaderSize + length);
  }

  if (decompressor_ != nullptr) {
    scratch_ = static_cast<uint8_t*>(MediaAlloc(blockSize_));
    if (scratch_ == nullptr) return kErrorOutOfMemory;
    scratchCapacity_ = blockSize_;
  }

  // Every entry is attempted, so that the list is whole even when one fails.
  bool failed = false;
  for (uint32_t i = 0; i < kCacheEntries; ++i) {
    auto* e = static_cast<CacheEntry*>(MediaAlloc(sizeof(CacheEntry)));
    if (e == nullptr) {
      failed = true;
      continue;
    }
    e->data = static_cast<uint8_t*>(MediaAlloc(blockSize_));
    if (e->data == nullptr) failed = true;
    e->next = cacheHead_;
    cacheHead_ = e;
  }
  return failed ? kErrorOutOfMemory : kErrorSuccess;
}

uint32_t CisoReader::Open(IsoPasswordIterator*) {
  uint32_t rc = OpenParts();
  if (rc == kErrorSuccess) rc = LayOutParts();
  if (rc == kErrorSuccess) rc = CheckExtensionChain();
  if (rc == kErrorSuccess) rc = LoadTables();
  ready_ = rc == kErrorSuccess;
  return rc;
}

// E.
uint32_t CisoReader::ReadLogical(uint64_t position, uint8_t* dst, uint64_t length) {
  for (uint32_t i = 0; i < partCount_ && length != 0; ++i) {
    Part& p = parts_[i];
    if (position < p.logicalOffset) return kErrorHandleEof;  // in a missing part
    const uint64_t into = position - p.logicalOffset;
    if (p.dataEnd <= p.dataStart || into >= p.dataEnd - p.dataStart) continue;
    const uint64_t available = p.dataEnd - p.dataStart - into;
    const uint64_t n = length < available ? length : available;
    if (p.file == kInvalidFile) {
      const uint32_t rc = OpenFileByPath(p.path, kOpenImage, &p.file);
      if (rc != kErrorSuccess) {
        p.file = kInvalidFile;
        return rc;
      }
    }
    const uint32_t rc = ReadAt(p.file, p.dataStart + into, dst, static_cast<size_t>(n));
    if (rc != kErrorSuccess) return rc;
    position += n;
    dst += n;
    length -= n;
  }
  return length == 0 ? kErrorSuccess : kErrorHandleEof;
}

uint32_t CisoReader::ReadDirect(uint64_t offset, uint8_t* dst, uint32_t length) {
  uint8_t* target = dst;
  uint64_t limit = length;
  if (dst == nullptr) {
    if (scratchCapacity_ < kDirectChunk) {
      auto* bigger = static_cast<uint8_t*>(MediaAlloc(kDirectChunk));
      if (bigger != nullptr) {
        MediaFree(scratch_);
        scratch_ = bigger;
        scratchCapacity_ = kDirectChunk;
      }
    }
    if (scratchCapacity_ == 0) return kErrorOutOfMemory;
    target = scratch_;
    limit = scratchCapacity_;
  }
  uint64_t done = 0;
  if (offset < imageSize_) {
    uint64_t n = length;
    if (n > imageSize_ - offset) n = imageSize_ - offset;
    if (n > limit) n = limit;
    const uint32_t rc = ReadLogical(offset, target, n);
    if (rc != kErrorSuccess) return rc;
    done = n;
  }
  if (done < length) {
    if (dst == nullptr) return kErrorSuccess;
    std::memset(dst + done, 0, length - done);
  }
  return kErrorSuccess;
}

uint32_t CisoReader::LoadBlock(CacheEntry* e, uint64_t k, bool withDestination) {
  e->pending = false;
  e->start = k * blockSize_;
  e->end = e->start + blockSize_;
  uint64_t from = e->start;
  uint64_t size = blockSize_;
  if (decompressor_ != nullptr) {
    from = blockStarts_[k];
    size = blockStarts_[k + 1] - from;
  }
  if (size == 0) {
    std::memset(e->data, 0, blockSize_);
    return kErrorSuccess;
  }
  const bool encoded = decompressor_ != nullptr && size != blockSize_;
  uint8_t* stored = encoded ? scratch_ : e->data;
  uint32_t rc = ReadLogical(from, stored, size);
  if (rc != kErrorSuccess) return rc;
  if (hasher_ != nullptr) {
    uint8_t hash[32];
    hasher_->Reset();
    hasher_->Update(stored, static_cast<size_t>(size));
    hasher_->Final(hash);
    if (std::memcmp(hash, hashTable_ + k * hashSize_, hashSize_) != 0) return kErrorBadFormat;
  }
  if (!encoded) return kErrorSuccess;
  if (!withDestination && hasher_ != nullptr) {
    // Verified; decoding waits until somebody wants the bytes.
    e->pending = true;
    return kErrorSuccess;
  }
  return decompressor_->Decode(stored, static_cast<size_t>(size), e->data, blockSize_, nullptr);
}

uint32_t CisoReader::ReadBlocks(uint64_t offset, uint8_t* dst, uint32_t length) {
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
    if (!hit) link = lastLink;
    CacheEntry* e = *link;
    *link = e->next;

    if (!hit || (dst != nullptr && e->pending)) {
      e->result = LoadBlock(e, offset / blockSize_, dst != nullptr);
    }
    e->next = cacheHead_;
    cacheHead_ = e;
    if (e->result != kErrorSuccess) return e->result;

    uint64_t count = e->end - offset;
    if (count > remaining) count = remaining;
    if (count > imageSize_ - offset) count = imageSize_ - offset;
    if (dst != nullptr) {
      std::memcpy(dst, e->data + (offset - e->start), static_cast<size_t>(count));
      dst += count;
    }
    offset += count;
    remaining -= count;
  }
  return kErrorSuccess;
}

void CisoReader::ApplyPatches(uint64_t offset, uint8_t* dst, uint32_t length) const {
  if (length == 0) return;
  // Inclusive last positions: a range may end exactly at 2^64.
  const uint64_t last = offset > UINT64_MAX - (length - 1) ? UINT64_MAX : offset + (length - 1);
  for (uint32_t i = 0; i < patchCount_; ++i) {
    const Patch& p = patches_[i];
    const uint64_t patchLast = p.start + (p.length - 1);
    const uint64_t from = p.start > offset ? p.start : offset;
    const uint64_t to = patchLast < last ? patchLast : last;
    if (from > to) continue;
    std::memcpy(dst + (from - offset), p.data + (from - p.start),
                static_cast<size_t>(to - from + 1));
  }
}

uint32_t CisoReader::Read(uint64_t offset, void* buffer, uint32_t length) {
  // Only a reader whose Open succeeded has its tables and cache.
  if (!ready_) return kErrorInvalidParameter;
  auto* dst = static_cast<uint8_t*>(buffer);
  const uint32_t rc = decompressor_ == nullptr && hasher_ == nullptr
                          ? ReadDirect(offset, dst, length)
                          : ReadBlocks(offset, dst, length);
  if (rc != kErrorSuccess) return rc;
  if (dst != nullptr) ApplyPatches(offset, dst, length);
  return kErrorSuccess;
}

void CisoReader::GetInfo(CisoInfo* info) const {
  const uint8_t* t = trailer_;
  *info = {};
  info->host = host_;
  info->isSigned = signed_;
  info->trailerFound = trailerFound_;
  info->partCount = partCount_;
  info->missingParts = missingParts_;
  info->logicalLength = totalLength_;
  info->imageSize = imageSize_;
  if (trailerFound_) {
    info->blockCount = Le64(t + kCisoTrBlockCount);
    info->blockSize = Le32(t + kCisoTrBlockSize);
    info->lastBlockSize = Le32(t + kCisoTrLastBlockSize);
    info->recordsSize = Le32(t + kCisoTrRecordsSize);
    info->method = t[kCisoTrMethod];
    info->lzmaProperties = t[kCisoTrLzmaProperties];
    info->hashType = t[kCisoTrHashType];
    info->cipherType = t[kCisoTrCipherType];
  }
  info->patchCount = patchCount_;
}

bool CisoReader::GetPartInfo(uint32_t index, CisoPartInfo* info) const {
  if (index >= partCount_) return false;
  const Part& p = parts_[index];
  *info = {p.path, p.dataStart, p.dataEnd, p.logicalOffset};
  return true;
}

bool CisoReader::GetPatchInfo(uint32_t index, CisoPatchInfo* info) const {
  if (index >= patchCount_) return false;
  const Patch& p = patches_[index];
  *info = {p.start, p.length};
  return true;
}
