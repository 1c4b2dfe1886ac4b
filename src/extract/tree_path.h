// What the plan and the write pass share about the tree they walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/pool.h"
#include "media/media.h"

namespace Extract {

// Closes a node whatever its open count (SeVolume::Close).
constexpr uint64_t kCloseCompletely = ~uint64_t{0};
// The hidden folder's name, which no entry of the main root may take.
extern const char kMediaFolderName[];

// The names of the first `count` components joined with "/", from `pool`; null without memory.
char* JoinedPath(malloc_i* pool, const IsoFs::PathComponent* components, size_t count);

// The context that names an entry in a failure's words: "'docs/a.txt'"; empty (no context) for
// the main root's "" and when memory runs out, so that the failure still goes up whole.
std::string EntryContext(const char* path) noexcept;

}  // namespace Extract
