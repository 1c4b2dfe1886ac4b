/*
 * Gives tests their paths, scratch folders and file helpers in a form that works in POSIX and
 * Windows builds alike, with IsWindows as the switch that Native and SharedDir consult. NewTempDir
 * makes a folder and hands its name to a process-wide list, whose destructor deletes the folders
 * at exit. The other helpers read files and folder trees back as strings, make symbolic links and
 * convert UTF-8 text.
 */
#include "support/test_env.h"

#include "base/text_codec.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace testenv {

bool IsWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string Native(const std::string& path) {
  std::string out = path;
  if (IsWindows()) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

std::string SharedDir() {
  std::string dir = KORVO_TESTS_DIR;
  // The drive is added before Native turns the slashes, so /src/tests becomes Z:\src\tests.
  if (IsWindows() && !dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  return Native(dir);
}

namespace {

// The scratch folders this test process made, removed with everything in them when it exits, so
// that a test run leaves nothing in the temporary folder.
class ScratchFolders {
 public:
  ~ScratchFolders() {
    for (const std::string& dir : dirs_) {
      // Errors land in ec, so a folder that cannot be removed does not stop the ones after it.
      // Owner rights come back first because a test may have taken them from the folder, and its
      // entries could not be deleted then.
      std::error_code ec;
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
      std::filesystem::remove_all(dir, ec);
    }
  }
  void Add(const std::string& dir) {
    std::lock_guard<std::mutex> hold(lock_);
    dirs_.push_back(dir);
  }

 private:
  std::mutex lock_;
  std::vector<std::string> dirs_;
};

ScratchFolders& Scratch() {
  static ScratchFolders folders;
  return folders;
}

}  // namespace

std::string NewTempDir(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  ScratchFolders& scratch = Scratch();
  auto base = std::filesystem::temp_directory_path();
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    auto dir = base / ("korvo-test-" + tag + "-" + std::to_string(stamp) + "-" +
                       std::to_string(counter++));
    std::error_code ec;
    // The call returns false for a name that already exists, and the loop then tries the next
    // counter value, so a returned folder is newly made.
    if (std::filesystem::create_directory(dir, ec)) {
      scratch.Add(dir.string());
      return dir.string();
    }
  }
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_u8string();
    out.push_back(it->is_directory() ? "d " + rel + "/"
                                     : "f " + rel + " " + std::to_string(it->file_size()));
  }
  // Directory iteration has no fixed order. Sorting gives one, with the "d " lines before the "f "
  // lines.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t from = 0;
  // A slash at the end adds no part: "a/b/" gives "a" and "b", since from then equals the size.
  while (from < path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

bool MakeLink(const std::filesystem::path& target, const std::filesystem::path& link,
              bool directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (directory) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  // The link itself is queried, not its target, so a link whose target is missing still counts.
  return !ec && fs::is_symlink(fs::symlink_status(link, ec));
}

std::u16string Wide(const std::string& utf8) {
  // The first call, without a buffer, yields the length; the second fills the string. The extra
  // unit of capacity is the terminator slot that the string keeps behind its characters.
  std::u16string out(utf8_to_utf16(nullptr, 0, utf8.data(), utf8.size()), u'\0');
  utf8_to_utf16(&out[0], out.size() + 1, utf8.data(), utf8.size());
  return out;
}

}  // namespace testenv
