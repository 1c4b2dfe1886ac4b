#include "pack/ciso_stale_parts.h"

#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/status.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "image/ciso_codecs.h"
#include "image/ciso_format.h"
#include "pack/pack_platform.h"

namespace {

// The part index that `name` gives as a part of `base` ("BASE.001" is 1, "BASE.1234" 1234), or
// -1 when it is not named so: exactly as the writer formats it, three digits at least.
int64_t PartIndexOfName(const char16_t* name, const char16_t* base, zr_mp_c* pool) {
  // The last dot is used because the base may hold dots itself: "a.iso.002" splits before "002".
  const char16_t* dot = wtext_find_last(name, kUntilNul, u'.');
  if (dot == nullptr) return -1;
  uint64_t index = 0;
  const char16_t* p = dot + 1;
  // The bound on index ends the loop soon after the limit is passed, so a long run of digits
  // cannot overflow it.
  for (; *p >= u'0' && *p <= u'9' && index <= kCisoMaxPartIndex; ++p)
    index = index * 10 + (*p - u'0');
  if (*p != 0 || p == dot + 1 || index == 0 || index > kCisoMaxPartIndex) return -1;
  // Formatting the index again checks the base and the digit count together: "OUT.7" parses as 7
  // but is compared with "OUT.007" and rejected.
  const char16_t* expected =
      wtext_format_alloc(pool, u"%s.%03u", base, static_cast<unsigned>(index));
  if (expected == nullptr || !PackSamePath(name, expected)) return -1;
  return static_cast<int64_t>(index);
}

// True when the file starts with a part header whose checksum holds and whose index is `index`.
bool HoldsPartHeader(const char16_t* path, uint32_t index) {
  FileHandle f = kInvalidFile;
  // A file that cannot be opened or read is no part of ours to delete.
  if (Status s = OpenFileByPath(path, kOpenProbe, &f)) return false;
  uint8_t header[kCisoPartHeaderSize];
  size_t got = 0;
  Status s = ReadFileBytes(f, header, sizeof(header), &got);
  Status(CloseFileHandle(f)).Ignore();  // only read
  if (s || got != sizeof(header)) return false;
  ByteReader h(header, sizeof(header));
  return h.Equals(kCisoPhMagic, kCisoPartMagic, sizeof(kCisoPartMagic)) &&
         h.Le32(kCisoChecksum) ==
             CisoCrc32(0, header + kCisoChecksummedStart, sizeof(header) - kCisoChecksummedStart) &&
         h.Le32(kCisoPhPartIndex) == index;
}

// The suffix of a temporary file's name after the part's name.
constexpr char16_t kTemporaryMark[] = u".korvo-";
constexpr size_t kTemporaryMarkUnits = 7;
constexpr size_t kTemporaryRandomUnits = 6;

// True when `name` is that of the temporary file of a part of `base`.
bool IsTemporaryName(const char16_t* name, const char16_t* base, zr_mp_c* pool) {
  const size_t units = wtext_len(name);
  const size_t tail = kTemporaryMarkUnits + kTemporaryRandomUnits;
  if (units < tail + 2 || name[0] != u'.') return false;
  const char16_t* mark = name + units - tail;
  if (wtext_cmp_n(mark, kTemporaryMarkUnits, kTemporaryMark, kTemporaryMarkUnits) != 0) {
    return false;
  }
  for (const char16_t* p = mark + kTemporaryMarkUnits; *p != 0; ++p) {
    if (!((*p >= u'a' && *p <= u'z') || (*p >= u'0' && *p <= u'9'))) return false;
  }
  const char16_t* part = wtext_dup_alloc(pool, name + 1, units - tail - 1);
  return part != nullptr && (PackSamePath(part, base) || PartIndexOfName(part, base, pool) > 0);
}

// The folder of the output (with its final separator) and the output's name in it, in `pool`;
// both null for a path that names no folder.
Status SplitOutputPath(zr_mp_c* pool, const char16_t* outPath, const char16_t** folder,
                       const char16_t** base) {
  *folder = nullptr;
  *base = nullptr;
  const char16_t* full = FullPath(pool, nullptr, outPath);
  if (full == nullptr) return kErrorOutOfMemory;
  const char16_t* slash = wtext_find_last(full, kUntilNul, u'\\');
  if (slash == nullptr) return Status();
  const char16_t* name = slash + 1;
  const char16_t* dir = wtext_dup_alloc(pool, full, static_cast<size_t>(name - full));
  if (dir == nullptr) return kErrorOutOfMemory;
  *folder = dir;
  *base = name;
  return Status();
}

struct Stale {
  const char16_t* path;
  Stale* next;
};

// Calls `visit(path, name, info)` for each entry of the output's folder that is not a folder
// (nor, without kEnumLinkItself in `enumFlags`, reached through a link), with `base`, the output's
// own name, set; the first failure of `visit` ends the listing and is the result. A folder that
// cannot be listed has nothing to visit.
template <class Visit>
Status ForEachBesideOutput(zr_mp_c* pool, const char16_t* outPath, uint32_t enumFlags,
                           const char16_t** base, Visit visit) {
  const char16_t* folder = nullptr;
  if (Status s = SplitOutputPath(pool, outPath, &folder, base)) return s;
  if (folder == nullptr) return Status();
  dir_enum_t* e = nullptr;
  if (Status s = OpenDirectoryEnum(folder, enumFlags, &e)) return Status();
  Status result;
  for (;;) {
    const char16_t* path = nullptr;
    size_t namePos = 0;
    const file_info_t* info = nullptr;
    if (Status s = NextDirectoryEntry(e, &path, &namePos, &info)) break;
    if (info == nullptr || info->is_directory) continue;
    result = visit(path, path + namePos, *info);
    if (result) break;
  }
  ReleaseDirectoryEnum(e);
  return result;
}

// Whether `path` is one of the `keepCount` paths of `keep`.
bool IsKept(const char16_t* path, const char16_t* const* keep, size_t keepCount) {
  for (size_t i = 0; i < keepCount; ++i) {
    if (keep[i] != nullptr && PackSamePath(path, keep[i])) return true;
  }
  return false;
}

// Puts a copy of `path` in front of `list`; 14 without memory.
Status Gather(zr_mp_c* pool, const char16_t* path, Stale** list) {
  Stale* s = static_cast<Stale*>(pool->alloc(sizeof(Stale)));
  const char16_t* copy = wtext_dup_alloc(pool, path);
  if (s == nullptr || copy == nullptr) return kErrorOutOfMemory;
  *s = Stale{copy, *list};
  *list = s;
  return Status();
}

}  // namespace

Status FindCisoPartNames(const char16_t* outPath, std::vector<std::u16string>* paths) {
  paths->clear();
  zr_mp_c pool;
  const char16_t* base = nullptr;
  // Nothing can be found in a folder that cannot be listed, nor written there.
  return ForEachBesideOutput(&pool, outPath, kEnumLinkItself, &base,
                             [&](const char16_t* path, const char16_t* name, const file_info_t&) {
                               if (PartIndexOfName(name, base, &pool) > 0)
                                 paths->emplace_back(path);
                               return Status();
                             });
}

Status RemoveStaleCisoParts(const char16_t* outPath, uint32_t firstStale,
                            const char16_t* const* keep, size_t keepCount, uint32_t* removed) {
  *removed = 0;
  zr_mp_c pool;
  const char16_t* base = nullptr;
  // The candidates are gathered first: the folder is not changed while it is being listed.
  Stale* stale = nullptr;
  if (Status s =
          ForEachBesideOutput(&pool, outPath, 0, &base,
                              [&](const char16_t* path, const char16_t* name, const file_info_t&) {
                                const int64_t index = PartIndexOfName(name, base, &pool);
                                if (index < 0 || index < int64_t{firstStale}) return Status();
                                if (IsKept(path, keep, keepCount)) return Status();
                                if (!HoldsPartHeader(path, static_cast<uint32_t>(index)))
                                  return Status();
                                return Gather(&pool, path, &stale);
                              })) {
    return s;
  }

  Status first;
  for (Stale* s = stale; s != nullptr; s = s->next) {
    Status deleted = DeleteFileByPath(s->path);
    if (!deleted) {
      ++*removed;
    } else if (!first) {
      const size_t units = wtext_len(s->path);
      std::string name(units * 3 + 1, '\0');
      name.resize(utf16_to_utf8(&name[0], name.size(), s->path, units));
      first = std::move(deleted.Context("deleting '" + name + "'"));
    }
  }
  return first;
}

Status RemoveCisoTemporaries(const char16_t* outPath, const char16_t* const* keep, size_t keepCount,
                             uint32_t* removed) {
  *removed = 0;
  zr_mp_c pool;
  const char16_t* base = nullptr;
  // Gathered first: the folder is not changed while it is being listed.
  Stale* found = nullptr;
  if (Status s = ForEachBesideOutput(
          &pool, outPath, kEnumLinkItself, &base,
          [&](const char16_t* path, const char16_t* name, const file_info_t& info) {
            if (info.is_link || !IsTemporaryName(name, base, &pool)) return Status();
            if (IsKept(path, keep, keepCount)) return Status();
            return Gather(&pool, path, &found);
          })) {
    return s;
  }
  for (Stale* s = found; s != nullptr; s = s->next) {
    if (DeleteFileByPath(s->path).ok()) ++*removed;
  }
  return Status();
}
