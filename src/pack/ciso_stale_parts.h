// Clean-up after a pack into fewer parts than an earlier one of the same name: the part files the
// earlier pack left behind (OUT.003, OUT.004, ... when the new container ends at OUT.002) belong
// to a container that no longer exists, and only confuse whoever looks at the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

// Deletes the files beside `outPath` named as the writer names parts (`outPath` + ".%03u") with an
// index from `firstStale` to the last one readers take, that begin with a sound part header of
// that same index. Any other file is left alone, and so are the paths in `keep` (full paths: the
// image being packed, say). *removed counts the files deleted. Returns 0, 14, or the error of a
// deletion that failed, naming its file (the rest are still tried).
Status RemoveStaleCisoParts(const char16_t* outPath, uint32_t firstStale,
                            const char16_t* const* keep, size_t keepCount, uint32_t* removed);

// The full paths of the files beside `outPath` that are named as the writer names parts, index 1
// to the last one readers take, whatever they hold: every name but `outPath` itself that a pack
// into `outPath` may write or delete. Returns 0 (a folder that cannot be listed has none), or 14.
Status FindCisoPartNames(const char16_t* outPath, std::vector<std::u16string>* paths);

// Deletes the temporary files that a pack into `outPath` killed before it could clean up left
// beside it: plain files named as the writer names the temporary file of a part,
// "." + the part's name + ".korvo-" + six letters or digits, but for the paths in `keep` (full
// paths, as for RemoveStaleCisoParts). *removed counts them. Returns 0 or 14; a file that cannot
// be deleted is left (the next pack tries again).
Status RemoveCisoTemporaries(const char16_t* outPath, const char16_t* const* keep, size_t keepCount,
                             uint32_t* removed);
