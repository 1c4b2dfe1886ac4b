#include "cli/tree.h"

#include <set>

#include "base/error.h"
#include "base/error_detail.h"
#include "base/files.h"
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
  uint64_t nextId;
  std::vector<TreeEntry>* entries;
  std::string* failedPath;
};

// Lists the directory at walk->names, then enters its directories.
uint32_t WalkDirectory(Walk* walk, size_t depth) {
  const std::vector<IsoFs::PathComponent> components = PathComponents(walk->names);
  IsoFs::NodeInfo info{};
  uint32_t error =
      walk->media->OpenPath(components.data(), components.size(), walk->nextId++, &info, nullptr);
  std::vector<TreeEntry> children;
  if (error == kErrorSuccess) {
    IsoFs::DataPlace place{};
    bool first = true;
    if (walk->media->QueryDataPlace(info.id, &place) == kErrorSuccess && place.start != 0) {
      first = walk->seen.insert(place.start).second;
    }
    if (first && info.entry.type == IsoFs::kNodeDirectory) {
      error = ListWhole(walk->media, info.id, 1, &children);
    }
    walk->media->Close(info.id, kCloseCompletely);
  }
  if (error != kErrorSuccess) {
    *walk->failedPath = JoinNames(walk->names);
    return error;
  }
  const std::string prefix = walk->names.empty() ? std::string() : JoinNames(walk->names) + "/";
  for (const TreeEntry& child : children) {
    walk->entries->push_back(TreeEntry{child.name, child.entry, prefix + child.name});
    if (child.entry.type != IsoFs::kNodeDirectory || depth + 1 >= kMaxWalkDepth) continue;
    walk->names.push_back(child.name);
    error = WalkDirectory(walk, depth + 1);
    walk->names.pop_back();
    if (error != kErrorSuccess) return error;
  }
  return kErrorSuccess;
}

}  // namespace

std::string JoinNames(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& n : names) path += (path.empty() ? "" : "/") + n;
  return path;
}

uint32_t WalkTree(IsoFs::SeVolume* media, const std::vector<std::string>& names,
                  std::vector<TreeEntry>* entries, std::string* failedPath) {
  Walk walk{media, names, {}, 1, entries, failedPath};
  return WalkDirectory(&walk, 0);
}

RefPtr<IsoFs::Media> OpenMediaForReading(const std::string& file, int* exitCode,
                                         uint32_t* openError) {
  const std::u16string path = Wide(file);
  IsoFs::Media* media = nullptr;
  ClearErrorDetail();
  const uint32_t error = IsoFs::Media::OpenMedia(&media, path.c_str(), kInvalidFile, kInvalidFile);
  if (error == kErrorSuccess) return RefPtr<IsoFs::Media>(media);
  if (openError != nullptr) *openError = error;
  *exitCode = Fail(file,
                   error == kErrorBadFormat ? "cannot read as a container or disc image"
                                            : "cannot open as a container or disc image",
                   error);
  return nullptr;
}

void UseReadThreads(IsoFs::Media* media, uint32_t threads) {
  media->reader->SetReadAheadThreads(threads);
}

std::string NotReadable(uint32_t error) {
  switch (error) {
    case kErrorFileNotFound: return "no such file or folder in the tree";
    case kErrorPathNotFound: return "a folder on the way is not in the tree";
    default: return "cannot be read";
  }
}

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

uint32_t ListWhole(IsoFs::SeVolume* media, uint64_t id, uint64_t cursor,
                   std::vector<TreeEntry>* entries) {
  Collector collector(entries);
  while (!collector.ended) {
    const size_t before = entries->size();
    const uint32_t error = media->List(id, cursor, &collector);
    if (error != kErrorSuccess) return error;
    if (entries->size() == before && !collector.ended) break;
  }
  media->EndList(id, cursor);
  return kErrorSuccess;
}

}  // namespace cli
