#include "support/test_env.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  std::string dir = KORVO_SHARED_DIR;
  if (IsWindows() && !dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  return Native(dir);
}

std::string NewTempDir(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  auto base = std::filesystem::temp_directory_path();
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    auto dir = base / ("korvo-test-" + tag + "-" + std::to_string(stamp) + "-" +
                       std::to_string(counter++));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
  }
}

}  // namespace testenv
