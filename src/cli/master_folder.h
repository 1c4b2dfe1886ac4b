// What `master` and `pack` share to make an image of a folder: the plan of the folder, with
// every problem reported, and the check that no output lies inside it.
#pragma once

#include <memory>
#include <string>

#include "master/master.h"

namespace cli {

// True when `path` names a folder.
bool IsFolder(const std::string& path);

// Plans the image of `folder` (volume times from SOURCE_DATE_EPOCH when set, else now): kExitOk,
// or the exit code of the failure, each problem of the folder reported on its own line.
[[nodiscard]] int PlanFolder(const std::string& folder, const char* command,
                             std::unique_ptr<Master::MasterImage>* image);

// A usage error when `out` would lie inside `folder` (it would be read into its own image).
[[nodiscard]] int CheckOutsideFolder(const std::string& folder, const std::string& out,
                                     const char* command);

}  // namespace cli
