// What the commands that read a file tree share: the media of a container, launcher or plain
// image, tree paths, and whole directory listings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/owned.h"
#include "media/media.h"

namespace cli {

// Closes every reference of an id at once.
constexpr uint64_t kCloseCompletely = ~uint64_t{0};

// The media of a container, launcher or plain image; null after reporting the failure, with
// *exitCode set.
RefPtr<IsoFs::Media> OpenMediaForReading(const std::string& file, int* exitCode);

// The words for a path of the tree that `error` kept from being opened or read, when the
// failing code recorded none: "no such file or folder in the tree" and the like.
std::string NotReadable(uint32_t error);

// The names of a tree path split at '/' and '\' (empty names dropped).
std::vector<std::string> TreePathNames(const std::string& path);

// The names as path components for OpenPath; they point into `names`, which must outlive them.
std::vector<IsoFs::PathComponent> PathComponents(const std::vector<std::string>& names);

struct TreeEntry {
  std::string name;
  IsoFs::NodeEntry entry;
};

// One whole listing of an open directory id.
[[nodiscard]] uint32_t ListWhole(IsoFs::SeVolume* media, uint64_t id, uint64_t cursor,
                                 std::vector<TreeEntry>* entries);

}  // namespace cli
