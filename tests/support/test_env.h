// Where tests find their data and scratch space, the same natively and under wine.
#pragma once

#include <string>

namespace testenv {

// The shared fixtures folder (a sibling of the repository) as a native path: a POSIX path
// natively, a Z: path under wine.
std::string SharedDir();

// A new empty scratch folder for one test, as a native path; removed by nobody (it lives under
// the build's temporary folder).
std::string NewTempDir(const std::string& tag);

// Converts a path made of '/' separators into the native form ('\' on Windows).
std::string Native(const std::string& path);

// Runs on Windows builds (under wine in CI).
bool IsWindows();

}  // namespace testenv
