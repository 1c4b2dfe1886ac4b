// What the plan and the write pass share about the tree they walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/pool.h"
#include "media/media.h"

namespace Extract {

// Closes a node whatever its open count (SeVolume::Close).
constexpr uint64_t kCloseCompletely = ~uint64_t{0};
// The hidden folder's name, which no entry of the main root may take.
extern const char kMediaFolderName[];

// The names of the first `count` components joined with "/", from `pool`; null without memory.
char* JoinedPath(malloc_i* pool, const IsoFs::PathComponent* components, size_t count);

}  // namespace Extract
