// The symbolic links of an extraction: kept by the walk, made after every file is written and
// before the folders get their times (making an entry changes its folder's write time).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/pool.h"
#include "base/status.h"
#include "media/media.h"

namespace Extract {

struct PendingLink {
  const char16_t* path;   // where it goes
  const char* entryPath;  // UTF-8, from the main root, for the observer and failures
  const char* target;     // UTF-8, as the image records it
  IsoFs::NodeEntry entry;
};

struct LinkList {
  LinkList() = default;
  LinkList(const LinkList&) = delete;
  LinkList& operator=(const LinkList&) = delete;
  ~LinkList();

  PendingLink* links = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  zr_mp_c pool;  // paths and targets
};

// Keeps the link open in `media` as `id` (closed here in every case) for MakeLink; 14 when memory
// runs out, or the media's failure to tell its target.
Status KeepLink(LinkList* list, IsoFs::SeVolume* media, uint64_t id, const char16_t* path,
                const char* entryPath, const IsoFs::NodeEntry& entry);

// Makes one kept link, new, with its write time where it has one.
Status MakeLink(const PendingLink& link);

}  // namespace Extract
