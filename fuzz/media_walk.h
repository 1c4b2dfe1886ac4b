// The part of the volume fuzz targets that walks an opened media: every listing is taken whole
// and must come to its end, every file gets a read at its start and at its end that never
// delivers more than was asked for, and the walk stops at a depth and a node count because
// directories that name an ancestor make an endless tree.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/media_heap.h"
#include "media/media.h"

namespace fuzzwalk {

constexpr size_t kMaxDepth = 8;
constexpr size_t kMaxNodes = 4000;
constexpr uint32_t kReadBytes = 4096;

inline void Check(bool ok) {
  if (!ok) std::abort();
}

struct Child {
  std::string name;
  IsoFs::NodeEntry entry;
};

class Collector final : public IsoFs::SeListResult {
 public:
  bool AddEntry(const IsoFs::NodeEntry* entry, const char* name, uint8_t* more) override {
    Check(*more == 0);
    children.push_back({name, *entry});
    *more = 1;
    return true;
  }
  void EndOfList() override { ended = true; }

  std::vector<Child> children;
  bool ended = false;
};

struct Walker {
  IsoFs::Media* media;
  uint64_t nextId = 1;
  size_t nodes = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kReadBytes);

  // Opens the path; 0 when it cannot be resolved.
  uint64_t Open(const std::vector<std::string>& path, IsoFs::NodeInfo* info) {
    std::vector<IsoFs::PathComponent> components;
    for (const std::string& p : path) {
      components.push_back({nullptr, 0, p.c_str(), static_cast<uint32_t>(p.size())});
    }
    const uint64_t id = nextId++;
    if (media->OpenPath(components.data(), components.size(), id, info, nullptr) != 0) return 0;
    return info->id;
  }

  void ReadSome(uint64_t id, uint64_t size) {
    const uint64_t offsets[] = {0, size > kReadBytes ? size - kReadBytes : 0};
    for (uint64_t offset : offsets) {
      uint32_t got = 0;
      // A failed read still tells what it delivered.
      media->ReadData(id, offset, buffer.data(), kReadBytes, &got).Ignore();
      Check(got <= kReadBytes);
    }
  }

  void Walk(std::vector<std::string>* path) {
    if (++nodes > kMaxNodes) return;
    IsoFs::NodeInfo info;
    const uint64_t id = Open(*path, &info);
    if (id == 0) return;
    if (info.entry.type == IsoFs::kNodeLink) {
      // A link's target is a terminated text the media keeps.
      const char* target = nullptr;
      Check(media->QueryLinkTarget(id, &target) == 0 && target != nullptr &&
            strlen(target) < 65536);
    }
    if (info.entry.type != IsoFs::kNodeDirectory) {
      ReadSome(id, info.entry.size);
      media->Close(id, ~uint64_t{0}).Ignore();
      return;
    }
    Collector collector;
    Check(media->List(id, 1, &collector) == 0 && collector.ended);
    media->Close(id, ~uint64_t{0}).Ignore();
    if (path->size() >= kMaxDepth) return;
    for (const Child& c : collector.children) {
      // The raw image is the input itself.
      if (path->size() == 1 && c.name == "image.iso") continue;
      path->push_back(c.name);
      Walk(path);
      path->pop_back();
    }
  }
};

// Reads the volume information, walks the hidden folder and the main root, and releases the media.
inline void WalkAndRelease(IsoFs::Media* media) {
  uint64_t created = 0;
  char16_t* label = nullptr;
  if (media->QueryVolumeInfo(0, &created, &label) == 0) MediaFree(label);
  Walker walker{media};
  std::vector<std::string> path = {".$media"};
  walker.Walk(&path);
  path.clear();
  walker.Walk(&path);
  media->Release();
}

}  // namespace fuzzwalk
