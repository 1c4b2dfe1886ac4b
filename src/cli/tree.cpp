#include "cli/tree.h"

#include "base/error.h"
#include "base/error_detail.h"
#include "base/files.h"
#include "cli/cli.h"
#include "cli/cli_text.h"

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

}  // namespace

RefPtr<IsoFs::Media> OpenMediaForReading(const std::string& file, int* exitCode) {
  const std::u16string path = Wide(file);
  IsoFs::Media* media = nullptr;
  ClearErrorDetail();
  const uint32_t error = IsoFs::Media::OpenMedia(&media, path.c_str(), kInvalidFile, kInvalidFile);
  if (error == kErrorSuccess) return RefPtr<IsoFs::Media>(media);
  *exitCode = Fail(file,
                   error == kErrorBadFormat ? "cannot read as a container or disc image"
                                            : "cannot open as a container or disc image",
                   error);
  return nullptr;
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
