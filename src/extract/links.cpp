/*
 * Copies each link's strings into the list's pool and its entry into a heap array, so that
 * MakeLink can create it later without the media.
 */
#include "extract/links.h"

#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/files.h"
#include "base/text_util.h"
#include "extract/tree_path.h"

namespace Extract {

LinkList::~LinkList() {
  free(links);
}

Status KeepLink(LinkList* list, IsoFs::SeVolume* media, uint64_t id, const char16_t* path,
                const char* entryPath, const IsoFs::NodeEntry& entry) {
  const char* target = nullptr;
  // Asked while the id is still open; the close comes before the check so that a failure closes it
  // too.
  const Status told = media->QueryLinkTarget(id, &target);
  (void)media->Close(id, kCloseCompletely);
  if (told) return told;
  if (list->count == list->capacity) {
    // Room goes 16, 32, 64: the 17th link doubles it. A failed realloc leaves the old array for
    // the destructor to free.
    const size_t grown = list->capacity == 0 ? 16 : list->capacity * 2;
    void* bigger = realloc(list->links, grown * sizeof(PendingLink));
    if (bigger == nullptr) return kErrorOutOfMemory;
    list->links = static_cast<PendingLink*>(bigger);
    list->capacity = grown;
  }
  // Includes the terminator: a two-unit path takes 6 bytes.
  const size_t pathBytes = (wtext_len(path) + 1) * sizeof(char16_t);
  auto* pathCopy = static_cast<char16_t*>(list->pool.alloc(static_cast<uint32_t>(pathBytes)));
  const char* entryCopy = text_dup_alloc(&list->pool, entryPath, text_len(entryPath));
  const char* targetCopy = text_dup_alloc(&list->pool, target, text_len(target));
  if (pathCopy == nullptr || entryCopy == nullptr || targetCopy == nullptr) {
    return kErrorOutOfMemory;
  }
  memcpy(pathCopy, path, pathBytes);
  // Counted only once all three copies exist, so a failure adds no partial entry.
  list->links[list->count++] = {pathCopy, entryCopy, targetCopy, entry};
  return Status::Ok();
}

Status MakeLink(const PendingLink& link) {
  if (Status s = MakeSymbolicLink(link.path, link.target)) return s;
  // A time that cannot be set leaves the system's, as for files.
  (void)SetPathTimes(link.path, 0, link.entry.modificationTime);
  return Status::Ok();
}

}  // namespace Extract
