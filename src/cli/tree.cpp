#include "cli/tree.h"

#include <set>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_util.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "image/iso_reader.h"

namespace cli {

namespace {

// Takes every entry in one listing call.
class Collector final : public IsoFs::SeListResult {
 public:
  explicit Collector(std::vector<TreeEntry>* entries) : entries_(entries) {}
  bool AddEntry(const IsoFs::NodeEntry* entry, const char* name, uint8_t* more) override {
    // Name and entry are both copied, so the list does not depend on the caller's memory after
    // this call.
    entries_->push_back(TreeEntry{name, *entry});
    *more = 1;
    return true;
  }
  void EndOfList() override { ended = true; }
  bool ended = false;

 private:
  std::vector<TreeEntry>* entries_;
};

// The state of one whole-tree walk.
struct Walk {
  IsoFs::SeVolume* media;
  std::vector<std::string> names;
  std::set<uint64_t> seen;  // data starts of the directories entered
  // Each open in the walk takes a fresh id, counting up from 1.
  uint64_t nextId;
  std::vector<TreeEntry>* entries;
  std::string* failedPath;
};

// The entries of the directory at walk->names, into *children; none for a directory whose data
// was reached before.
Status ListDirectory(Walk* walk, std::vector<TreeEntry>* children) {
  const std::vector<IsoFs::PathComponent> components = PathComponents(walk->names);
  IsoFs::NodeInfo info{};
  if (Status s = walk->media->OpenPath(components.data(), components.size(), walk->nextId++, &info,
                                       nullptr)) {
    return s;
  }
  IsoFs::DataPlace place{};
  bool first = true;
  // A directory whose place cannot be told is entered: only a place seen before marks a loop.
  if (Status s = walk->media->QueryDataPlace(info.id, &place); s.ok() && place.start != 0) {
    first = walk->seen.insert(place.start).second;
  }
  Status listed;
  if (first && info.entry.type == IsoFs::kNodeDirectory) {
    listed = ListWhole(walk->media, info.id, 1, children);
  }
  CloseNode(walk->media, info.id);
  return listed;
}

// Lists the directory at walk->names, then enters its directories.
Status WalkDirectory(Walk* walk, size_t depth) {
  std::vector<TreeEntry> children;
  if (Status s = ListDirectory(walk, &children)) {
    *walk->failedPath = JoinNames(walk->names);
    return s;
  }
  const std::string prefix = walk->names.empty() ? std::string() : JoinNames(walk->names) + "/";
  for (const TreeEntry& child : children) {
    walk->entries->push_back(TreeEntry{child.name, child.entry, prefix + child.name});
    if (child.entry.type != IsoFs::kNodeDirectory || depth + 1 >= kMaxWalkDepth) continue;
    walk->names.push_back(child.name);
    Status s = WalkDirectory(walk, depth + 1);
    walk->names.pop_back();
    if (s) return s;
  }
  return Status::Ok();
}

}  // namespace

void CloseNode(IsoFs::SeVolume* media, uint64_t id) {
  Status(media->Close(id, kCloseCompletely)).Ignore();
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& n : names) path += (path.empty() ? "" : "/") + n;
  return path;
}

Status WalkTree(IsoFs::SeVolume* media, const std::vector<std::string>& names,
                std::vector<TreeEntry>* entries, std::string* failedPath) {
  Walk walk{media, names, {}, 1, entries, failedPath};
  return WalkDirectory(&walk, 0);
}

int CheckSeekableInput(const std::string& file) {
  // "-" is standard input, which other tools take it for.
  bool seekable = false;
  if (file != "-") {
    if (QueryPathSeekable(Wide(file).c_str(), &seekable)) return kExitOk;
    if (seekable) return kExitOk;
  }
  return Fail("", Status(kErrorSeekOnDevice, "'" + file +
                                                 "' is not a file that can be read at any offset: "
                                                 "save it to a file first"));
}

RefPtr<IsoFs::Media> OpenMediaForReading(const std::string& file, int* exitCode, Status* failure) {
  *exitCode = CheckSeekableInput(file);
  if (*exitCode != kExitOk) {
    if (failure != nullptr) *failure = Status(kErrorSeekOnDevice);
    return nullptr;
  }
  const std::u16string path = Wide(file);
  IsoFs::Media* media = nullptr;
  Status s = IsoFs::Media::OpenMedia(&media, path.c_str(), kInvalidFile, kInvalidFile);
  if (s.ok()) return RefPtr<IsoFs::Media>(media);
  *exitCode = Fail(file,
                   s == kErrorBadFormat ? "cannot read as a container or disc image"
                                        : "cannot open as a container or disc image",
                   s);
  if (failure != nullptr) *failure = std::move(s);
  return nullptr;
}

std::string PartName(const std::string& file, const char16_t* part) {
  zr_mp_c pool;
  const char16_t* full = FullPath(&pool, nullptr, Wide(file).c_str());
  const size_t base = full != nullptr ? wtext_len(full) : 0;
  if (full != nullptr && wtext_len(part) >= base && wtext_cmp_n(part, base, full, base) == 0) {
    return file + Narrow(part + base);
  }
  return Narrow(part);
}

void UseReadThreads(IsoFs::Media* media, uint32_t threads) {
  media->reader->SetReadAheadThreads(threads);
}

std::string NotReadable(const Status& failure) {
  switch (failure.code()) {
    case kErrorFileNotFound: return "no such file or folder in the tree";
    case kErrorPathNotFound: return "a folder on the way is not in the tree";
    default: return "cannot be read";
  }
}

// Runs of separators and those at either end add no names: "/docs//a\b/" gives docs, a, b. The
// names "." and ".." get no special treatment.
std::vector<std::string> TreePathNames(const std::string& path) {
  std::vector<std::string> names;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) names.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) names.push_back(current);
  return names;
}

std::vector<IsoFs::PathComponent> PathComponents(const std::vector<std::string>& names) {
  std::vector<IsoFs::PathComponent> components;
  components.reserve(names.size());
  for (const std::string& n : names) {
    components.push_back(
        IsoFs::PathComponent{nullptr, 0, n.c_str(), static_cast<uint32_t>(n.size())});
  }
  return components;
}

Status ListWhole(IsoFs::SeVolume* media, uint64_t id, uint64_t cursor,
                 std::vector<TreeEntry>* entries) {
  Collector collector(entries);
  while (!collector.ended) {
    const size_t before = entries->size();
    if (Status s = media->List(id, cursor, &collector)) return s;
    if (entries->size() == before && !collector.ended) break;
  }
  // A directory whose records could not all be read (a truncated image, a missing part) is not
  // listed as if it were whole.
  Status failure = collector.ended ? media->QueryDirectoryFailure(id) : Status::Ok();
  // The entries are all here; a listing the media no longer knows needs no ending.
  Status(media->EndList(id, cursor)).Ignore();
  return failure;
}

}  // namespace cli
