#include "extract/tree_path.h"

#include <cstring>
#include <new>

namespace Extract {

const char kMediaFolderName[] = ".$media";

char* JoinedPath(malloc_i* pool, const IsoFs::PathComponent* components, size_t count) {
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += components[i].length + 1;
  char* path = static_cast<char*>(pool->alloc(static_cast<uint32_t>(length + 1)));
  if (path == nullptr) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) path[at++] = '/';
    memcpy(path + at, components[i].name, components[i].length);
    at += components[i].length;
  }
  path[at] = 0;
  return path;
}

std::string EntryContext(const char* path) noexcept {
  if (path == nullptr || path[0] == 0) return std::string();
  try {
    return "'" + std::string(path) + "'";
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace Extract
