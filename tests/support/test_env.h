// Where tests find their data and scratch space, the same natively and under wine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testenv {

// The tests folder of the repository (its fixtures/ holds the real-world images) as a native
// path: a POSIX path natively, a Z: path under wine.
std::string SharedDir();

// A new empty scratch folder for one test, as a native path, under the temporary folder; removed
// with its contents when the test process exits.
std::string NewTempDir(const std::string& tag);

// Converts a path made of '/' separators into the native form ('\' on Windows).
std::string Native(const std::string& path);

// The whole content of a file (empty when it cannot be read).
std::string ReadAll(const std::filesystem::path& path);

// Every entry below `dir` as "d name/" or "f name size", sorted, with '/' between names.
std::vector<std::string> Tree(const std::filesystem::path& dir);

// A tree path split at '/' (empty names between slashes are kept out).
std::vector<std::string> SplitPath(const std::string& path);

// Runs on Windows builds (under wine in CI).
bool IsWindows();

// UTF-8 as UTF-16, for the paths and names the code under test takes.
std::u16string Wide(const std::string& utf8);

// What a file-layer failure adds after the caller's description: errno's own words on POSIX
// (": No such file or directory"), nothing on Windows, whose failures the number's text tells.
inline std::string SystemWords(const char* posixWords) {
  return IsWindows() ? std::string() : std::string(": ") + posixWords;
}

// Makes `link` a symbolic link to `target`; false where this system cannot make one that reads
// as a link (wine cannot).
bool MakeLink(const std::filesystem::path& target, const std::filesystem::path& link,
              bool directory);

}  // namespace testenv
