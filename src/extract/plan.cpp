#include "extract/plan.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/owned.h"
#include "base/path.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "extract/names.h"
#include "extract/tree_path.h"

namespace Extract {

namespace {

using IsoFs::DataPlace;
using IsoFs::NodeEntry;
using IsoFs::NodeInfo;
using IsoFs::PathComponent;

// One listed entry of the directory being planned.
struct PlanEntry {
  const char* name;
  uint32_t length;
  NodeEntry entry;
};

// Takes a whole listing in one call, names copied into `pool`.
class PlanListing final : public IsoFs::SeListResult {
 public:
  explicit PlanListing(zr_mp_c* pool) : pool_(pool) {}
  PlanListing(const PlanListing&) = delete;
  PlanListing& operator=(const PlanListing&) = delete;
  ~PlanListing() { free(entries); }

  bool AddEntry(const NodeEntry* entry, const char* name, uint8_t* more) override {
    *more = 1;
    if (count == capacity) {
      const size_t grown = capacity == 0 ? 16 : capacity * 2;
      void* bigger = realloc(entries, grown * sizeof(PlanEntry));
      if (bigger == nullptr) return Refuse(more);
      entries = static_cast<PlanEntry*>(bigger);
      capacity = grown;
    }
    const size_t length = text_len(name);
    char* copy = text_dup_alloc(pool_, name, length);
    if (copy == nullptr) return Refuse(more);
    entries[count++] = {copy, static_cast<uint32_t>(length), *entry};
    return true;
  }
  void EndOfList() override { ended = true; }

  PlanEntry* entries = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  bool ended = false;
  bool outOfMemory = false;

 private:
  bool Refuse(uint8_t* more) {
    *more = 0;
    outOfMemory = true;
    return false;
  }
  zr_mp_c* pool_;
};

struct PlanWalk {
  IsoFs::SeVolume* media;
  ExtractionPlan* plan;
  const EntryFilter* filter;  // null: every entry
  PathComponent components[kMaxDepth + 1];
  uint64_t counter;
  bool writeLinks;
  NameRule names;
  bool caseApart;  // names equal without regard to case are two names on the target
  uint64_t* seen;  // data starts of the directories reached so far, ascending
  size_t seenCount;
  size_t seenCapacity;
  bool outOfMemory;
};

uint32_t ErrorOfKind(ProblemKind kind, uint32_t mediaError) {
  switch (kind) {
    case kProblemUnsafeName: return kErrorInvalidName;
    case kProblemSameName: return kErrorAlreadyExists;
    case kProblemTooDeep: return kErrorFilenameExcedRange;
    case kProblemReachedTwice: return kErrorReachedTwice;
    case kProblemOutsideImage: return kErrorOutsideImage;
    case kProblemTruncated: return kErrorHandleEof;
    case kProblemLink: return kErrorNotSupported;
    case kProblemLinkOutside: return kErrorCantResolveFilename;
    case kProblemMedia: break;
  }
  return mediaError;
}

// Lists a problem at the entry named by the first `count` components; `media` is the media's
// failure for kProblemMedia.
PlanProblem* AddProblem(PlanWalk* walk, size_t count, ProblemKind kind,
                        const Status& media = Status::Ok()) {
  ExtractionPlan* plan = walk->plan;
  auto* problem = static_cast<PlanProblem*>(plan->pool.alloc(sizeof(PlanProblem)));
  const char* path = JoinedPath(&plan->pool, walk->components, count);
  if (problem == nullptr || path == nullptr) {
    walk->outOfMemory = true;
    return nullptr;
  }
  *problem = PlanProblem{};
  problem->next = nullptr;
  problem->path = path;
  problem->words = "";
  if (media.hasWords()) {
    const char* copy = text_dup_alloc(&plan->pool, media.words().c_str(), media.words().size());
    if (copy != nullptr) problem->words = copy;
  }
  problem->error = ErrorOfKind(kind, media.code());
  problem->kind = kind;
  *plan->tail = problem;
  plan->tail = &problem->next;
  ++plan->problemCount;
  return problem;
}

// Remembers a directory's data start; false when it was reached before.
bool FirstVisit(PlanWalk* walk, uint64_t start) {
  if (start == 0) return true;  // no data, so nothing below it either
  // Kept sorted: a binary search finds the place.
  size_t low = 0, high = walk->seenCount;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (walk->seen[mid] < start) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < walk->seenCount && walk->seen[low] == start) return false;
  if (walk->seenCount == walk->seenCapacity) {
    const size_t grown = walk->seenCapacity == 0 ? 64 : walk->seenCapacity * 2;
    void* bigger = realloc(walk->seen, grown * sizeof(uint64_t));
    if (bigger == nullptr) {
      walk->outOfMemory = true;
      return true;
    }
    walk->seen = static_cast<uint64_t*>(bigger);
    walk->seenCapacity = grown;
  }
  memmove(walk->seen + low + 1, walk->seen + low, (walk->seenCount - low) * sizeof(uint64_t));
  walk->seen[low] = start;
  ++walk->seenCount;
  return true;
}

int CompareFolded(const void* a, const void* b) {
  const PlanEntry* x = *static_cast<const PlanEntry* const*>(a);
  const PlanEntry* y = *static_cast<const PlanEntry* const*>(b);
  const int c = text_cmp_fold_n(x->name, x->length, y->name, y->length);
  if (c != 0) return c;
  // Equal names keep their listing order, so the later one is the one reported.
  return x < y ? -1 : x > y ? 1 : 0;
}

int CompareExact(const PlanEntry* x, const PlanEntry* y) {
  const size_t shorter = x->length < y->length ? x->length : y->length;
  const int c = memcmp(x->name, y->name, shorter);
  if (c != 0) return c;
  return x->length < y->length ? -1 : x->length > y->length ? 1 : 0;
}

int CompareExactThenOrder(const void* a, const void* b) {
  const PlanEntry* x = *static_cast<const PlanEntry* const*>(a);
  const PlanEntry* y = *static_cast<const PlanEntry* const*>(b);
  const int c = CompareExact(x, y);
  if (c != 0) return c;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Marks (in `refused`) every entry whose name equals an earlier one without regard to case (or,
// on a target that keeps such names apart, exactly).
void FindSameNames(PlanWalk* walk, const PlanListing& listing, size_t depth, bool* refused) {
  if (listing.count < 2) return;
  HeapPtr<const PlanEntry*> order(
      static_cast<const PlanEntry**>(malloc(listing.count * sizeof(const PlanEntry*))));
  if (order == nullptr) {
    walk->outOfMemory = true;
    return;
  }
  for (size_t i = 0; i < listing.count; ++i) order.get()[i] = &listing.entries[i];
  qsort(order.get(), listing.count, sizeof(const PlanEntry*),
        walk->caseApart ? CompareExactThenOrder : CompareFolded);
  for (size_t i = 1; i < listing.count; ++i) {
    const PlanEntry* before = order.get()[i - 1];
    const PlanEntry* entry = order.get()[i];
    const bool same = walk->caseApart ? CompareExact(before, entry) == 0
                                      : text_cmp_fold_n(before->name, before->length, entry->name,
                                                        entry->length) == 0;
    if (!same) continue;
    const size_t index = static_cast<size_t>(entry - listing.entries);
    if (refused[index]) continue;
    refused[index] = true;
    walk->components[depth] = {nullptr, 0, entry->name, entry->length};
    AddProblem(walk, depth + 1, kProblemSameName);
  }
}

bool NameIsSafe(const PlanEntry& entry, size_t depth, NameRule rule) {
  zr_mp_c scratch;
  const char16_t* wide = utf8_to_utf16_alloc(&scratch, entry.name, entry.length);
  if (wide == nullptr) return false;
  if (!IsEntryNameAllowed(wide, wtext_len(wide), rule)) return false;
  return depth != 0 ||
         text_cmp_ascii_i_n(entry.name, entry.length, kMediaFolderName, kUntilNul) != 0;
}

// Where the open node `id` keeps its data; a media that cannot tell counts as sound.
DataPlace PlaceOf(PlanWalk* walk, uint64_t id) {
  DataPlace place{};
  const Status told = walk->media->QueryDataPlace(id, &place);
  if (told) place = DataPlace{};
  return place;
}

// Adds to the space the tree takes an entry of `bytes` of data (a directory: one unit), rounded up
// to whole allocation units, with its record's allowance. Saturates: a total that does not fit
// fits in no free space either.
void CountSpace(ExtractionPlan* plan, uint64_t bytes, bool directory) {
  const uint64_t unit = plan->allocationUnit != 0 ? plan->allocationUnit : 1;
  const uint64_t units = directory ? 1 : bytes / unit + (bytes % unit != 0 ? 1 : 0);
  const uint64_t data = units > (UINT64_MAX - kEntryAllowance) / unit ? UINT64_MAX : units * unit;
  const uint64_t entry = data > UINT64_MAX - kEntryAllowance ? UINT64_MAX : data + kEntryAllowance;
  plan->spaceBytes = plan->spaceBytes > UINT64_MAX - entry ? UINT64_MAX : plan->spaceBytes + entry;
}

// True when the first `count` components name an entry of the tree (a directory when
// `directory`).
bool Resolves(PlanWalk* walk, const PathComponent* components, size_t count, bool directory) {
  if (count == 0) return true;
  NodeInfo info{};
  if (walk->media->OpenPath(components, count, ++walk->counter, &info, nullptr)) return false;
  const bool found = !directory || info.entry.type == IsoFs::kNodeDirectory;
  (void)walk->media->Close(info.id, kCloseCompletely);
  return found;
}

// Whether `target`, taken from the folder of the link at components[depth], names an entry of the
// tree through directories of it only: never above the top, never absolute, never through a link.
bool TargetInside(PlanWalk* walk, size_t depth, const char* target) {
  if (target[0] == 0 || target[0] == '/') return false;
  PathComponent resolved[kMaxDepth + 1];
  size_t count = depth;
  for (size_t i = 0; i < depth; ++i) resolved[i] = walk->components[i];
  const char* p = target;
  while (*p != 0) {
    const char* end = p;
    while (*end != 0 && *end != '/') ++end;
    const size_t length = static_cast<size_t>(end - p);
    const bool last = *end == 0 || end[1] == 0;
    if (length == 2 && p[0] == '.' && p[1] == '.') {
      if (count == 0) return false;
      --count;
    } else if (length != 0 && !(length == 1 && p[0] == '.')) {
      if (count == kMaxDepth) return false;
      resolved[count++] = {nullptr, 0, p, static_cast<uint32_t>(length)};
      // What the system goes through must be a directory here, not a link to anywhere.
      if (!last && !Resolves(walk, resolved, count, true)) return false;
    }
    p = *end == 0 ? end : end + 1;
  }
  // The hidden folder is no part of what is written.
  if (count != 0 &&
      text_cmp_ascii_i_n(resolved[0].name, resolved[0].length, kMediaFolderName, kUntilNul) == 0) {
    return false;
  }
  return Resolves(walk, resolved, count, false);
}

// Plans the link at components[depth].
void PlanLink(PlanWalk* walk, size_t depth) {
  if (!walk->writeLinks) {
    AddProblem(walk, depth + 1, kProblemLink);
    return;
  }
  NodeInfo info{};
  if (Status opened =
          walk->media->OpenPath(walk->components, depth + 1, ++walk->counter, &info, nullptr)) {
    AddProblem(walk, depth + 1, kProblemMedia, opened);
    return;
  }
  const char* target = nullptr;
  const Status told = walk->media->QueryLinkTarget(info.id, &target);
  // The target stays the media's until it is destroyed; the id is not needed for it.
  (void)walk->media->Close(info.id, kCloseCompletely);
  if (told) {
    AddProblem(walk, depth + 1, kProblemMedia, told);
  } else if (!TargetInside(walk, depth, target)) {
    AddProblem(walk, depth + 1, kProblemLinkOutside);
  } else {
    ++walk->plan->linkCount;
  }
}

// Plans the open directory `id` at `depth` (its name in components[depth - 1]).
void PlanDirectory(PlanWalk* walk, uint64_t id, size_t depth) {
  ++walk->plan->directoryCount;
  CountSpace(walk->plan, 0, true);
  zr_mp_c names;
  PlanListing listing(&names);
  const uint64_t cursor = ++walk->counter;
  Status listed;
  while (!listed && !listing.ended && !listing.outOfMemory) {
    const size_t before = listing.count;
    listed = walk->media->List(id, cursor, &listing);
    // A listing that neither ends nor moves would never end.
    if (!listed && !listing.ended && listing.count == before) {
      listed = kErrorGenFailure;
    }
  }
  // A directory whose records could not all be read would be written incomplete.
  if (!listed && listing.ended) listed = walk->media->QueryDirectoryFailure(id);
  // Ending a listing only frees the media's books of it.
  (void)walk->media->EndList(id, cursor);
  if (listing.outOfMemory) {
    walk->outOfMemory = true;
    return;
  }
  if (listed) {
    AddProblem(walk, depth, kProblemMedia, listed);
    return;
  }
  if (walk->filter != nullptr) {
    // Only the wanted entries are planned, in their listing order.
    size_t kept = 0;
    for (size_t i = 0; i < listing.count; ++i) {
      const PlanEntry& entry = listing.entries[i];
      walk->components[depth] = {nullptr, 0, entry.name, entry.length};
      if (walk->filter->Wanted(walk->components, depth + 1)) listing.entries[kept++] = entry;
    }
    listing.count = kept;
  }
  if (listing.count == 0) return;
  if (depth >= kMaxDepth) {
    walk->components[depth] = {nullptr, 0, listing.entries[0].name, listing.entries[0].length};
    AddProblem(walk, depth + 1, kProblemTooDeep);
    return;
  }
  HeapPtr<bool> refused(static_cast<bool*>(calloc(listing.count, sizeof(bool))));
  if (refused == nullptr) {
    walk->outOfMemory = true;
    return;
  }
  for (size_t i = 0; i < listing.count; ++i) {
    const PlanEntry& entry = listing.entries[i];
    walk->components[depth] = {nullptr, 0, entry.name, entry.length};
    if (!NameIsSafe(entry, depth, walk->names)) {
      refused.get()[i] = true;
      AddProblem(walk, depth + 1, kProblemUnsafeName);
    }
  }
  FindSameNames(walk, listing, depth, refused.get());
  for (size_t i = 0; i < listing.count && !walk->outOfMemory; ++i) {
    if (refused.get()[i]) continue;
    const PlanEntry& entry = listing.entries[i];
    walk->components[depth] = {nullptr, 0, entry.name, entry.length};
    if (entry.entry.type == IsoFs::kNodeLink) {
      PlanLink(walk, depth);
      continue;
    }
    if (entry.entry.type != IsoFs::kNodeFile && entry.entry.type != IsoFs::kNodeDirectory) continue;
    NodeInfo info{};
    if (Status opened =
            walk->media->OpenPath(walk->components, depth + 1, ++walk->counter, &info, nullptr)) {
      AddProblem(walk, depth + 1, kProblemMedia, opened);
      continue;
    }
    const DataPlace place = PlaceOf(walk, info.id);
    if (place.outsideImage) {
      AddProblem(walk, depth + 1, kProblemOutsideImage);
    } else if (info.entry.type == IsoFs::kNodeFile) {
      ++walk->plan->fileCount;
      walk->plan->totalBytes += info.entry.size;
      CountSpace(walk->plan, info.entry.size, false);
    } else if (info.entry.type == IsoFs::kNodeDirectory) {
      if (!FirstVisit(walk, place.start)) {
        AddProblem(walk, depth + 1, kProblemReachedTwice);
      } else {
        PlanDirectory(walk, info.id, depth + 1);
      }
    }
    (void)walk->media->Close(info.id, kCloseCompletely);
    walk->components[depth] = {nullptr, 0, entry.name, entry.length};
  }
}

}  // namespace

}  // namespace Extract

Status Extract::PlanExtraction(IsoFs::SeVolume* media, ExtractionPlan* plan,
                               const EntryFilter* filter, bool writeLinks, NameRule names,
                               bool caseApart) {
  PlanWalk walk{};
  walk.names = names;
  walk.caseApart = caseApart;
  walk.media = media;
  walk.writeLinks = writeLinks;
  walk.plan = plan;
  walk.filter = filter;
  uint64_t imageBytes = 0, declaredBytes = 0;
  const Status extent = media->QueryImageExtent(&imageBytes, &declaredBytes);
  // A media that cannot tell its extent counts as whole.
  if (!extent && imageBytes < declaredBytes) {
    PlanProblem* truncated = AddProblem(&walk, 0, kProblemTruncated);
    if (truncated != nullptr) {
      truncated->imageBytes = imageBytes;
      truncated->declaredBytes = declaredBytes;
    }
  }
  NodeInfo root{};
  if (Status opened = media->OpenPath(walk.components, 0, ++walk.counter, &root, nullptr)) {
    AddProblem(&walk, 0, kProblemMedia, opened);
  } else {
    FirstVisit(&walk, PlaceOf(&walk, root.id).start);
    PlanDirectory(&walk, root.id, 0);
    (void)media->Close(root.id, kCloseCompletely);
  }
  free(walk.seen);
  plan->outOfMemory = walk.outOfMemory;
  if (walk.outOfMemory) return kErrorOutOfMemory;
  const PlanProblem* first = plan->problems;
  if (first == nullptr) return Status::Ok();
  return Status(first->error, first->words).Context(EntryContext(first->path));
}

bool Extract::OnlyNamesRefused(const ExtractionPlan& plan) {
  if (plan.outOfMemory || plan.problems == nullptr) return false;
  for (const PlanProblem* p = plan.problems; p != nullptr; p = p->next) {
    if (p->kind != kProblemUnsafeName) return false;
  }
  return true;
}

bool Extract::PlanCanBeSalvaged(const ExtractionPlan& plan) {
  return !plan.outOfMemory;
}
