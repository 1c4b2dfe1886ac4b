// Sets environment variables of the test process for one scope and puts the old values back.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace uttest {

// value null removes the variable.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // _putenv_s keeps the C runtime's copy and the process environment block in step.
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      SetEnv(it->first.c_str(), it->second.first ? it->second.second.c_str() : nullptr);
    }
  }
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, {old != nullptr, old != nullptr ? old : ""}});
    SetEnv(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

}  // namespace uttest
