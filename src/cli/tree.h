// What the commands that read a file tree share: the media of a container, launcher or plain
// image, tree paths, and whole directory listings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/owned.h"
#include "base/status.h"
#include "media/media.h"

namespace cli {

// Closes every reference of an id at once.
constexpr uint64_t kCloseCompletely = ~uint64_t{0};

// Takes the node's id away with every reference of it. Its only failure, an id the media does
// not know, changes nothing for a caller that is done with the node.
void CloseNode(IsoFs::SeVolume* media, uint64_t id);

// Refuses an input that cannot be read at any offset (the tools read images and containers out of
// order): "-", a pipe, a FIFO, a character device. kExitOk, or the exit code after the failure
// line. A path that cannot be queried is left to its opening, which tells why.
[[nodiscard]] int CheckSeekableInput(const std::string& file);

// The media of a container, launcher or plain image (refused by CheckSeekableInput first); null
// after reporting the failure, with
// *exitCode set (and *failure, when given, to the failure).
RefPtr<IsoFs::Media> OpenMediaForReading(const std::string& file, int* exitCode,
                                         Status* failure = nullptr);

// A part of the container in `file`, by its full path, as the user would name it: `file` and the
// part's suffix when it is named after the file, as parts are ("disc.kvo.001"), else its full path.
std::string PartName(const std::string& file, const char16_t* part);

// Sets the read-ahead workers of the media's container reader (0: the reader's default); a
// plain image has none.
void UseReadThreads(IsoFs::Media* media, uint32_t threads);

// The words for a path of the tree that `failure` kept from being opened or read, for a failure
// that has no words of its own: "no such file or folder in the tree" and the like.
std::string NotReadable(const Status& failure);

// The names of a tree path split at '/' and '\' (empty names dropped).
std::vector<std::string> TreePathNames(const std::string& path);

// The names as path components for OpenPath; they point into `names`, which must outlive them.
std::vector<IsoFs::PathComponent> PathComponents(const std::vector<std::string>& names);

struct TreeEntry {
  std::string name;
  IsoFs::NodeEntry entry;
  // From the top of the tree, '/' between names; set by WalkTree and by the commands that show
  // paths.
  std::string path = {};
  // A symbolic link's target, as the image records it; set by the commands that show it.
  std::string target = {};
};

// One whole listing of an open directory id.
Status ListWhole(IsoFs::SeVolume* media, uint64_t id, uint64_t cursor,
                 std::vector<TreeEntry>* entries);

// Levels below its start that a whole-tree walk descends.
constexpr size_t kMaxWalkDepth = 64;

// The names joined with '/'.
std::string JoinNames(const std::vector<std::string>& names);

// Every entry below the directory at `names`, depth first, each directory before its contents
// and in name order, with its path from the tree's top ("docs/big.bin"; names of `names` first).
// A directory whose data was reached before (a loop) is listed but not entered; nothing deeper
// than kMaxWalkDepth levels is. The first failure ends the walk, with *failedPath naming the
// directory that could not be opened or listed.
Status WalkTree(IsoFs::SeVolume* media, const std::vector<std::string>& names,
                std::vector<TreeEntry>* entries, std::string* failedPath);

}  // namespace cli
