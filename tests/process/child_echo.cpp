// A small child program for the process launcher tests.
//   child_echo echo ARGS...   prints every argument after the program name as "<arg>", one a line
//   child_echo cat            copies standard input to standard output
//   child_echo exit N         exits with code N (a full 32-bit value)
//   child_echo sleep MS [N]   sleeps MS milliseconds, then exits with code N (0)
//   child_echo env NAME       prints "<value>" of NAME, or "(none)"
//   child_echo spawn MS GATE FILE
//                             starts "child_echo late MS GATE FILE" and exits with 3 at once
//   child_echo late MS GATE FILE
//                             sleeps MS milliseconds, waits (up to a minute) until GATE exists,
//                             then copies FILE to FILE.seen ("(none)" when FILE cannot be read)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <spawn.h>
extern char** environ;
#endif

namespace {

bool Exists(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

// Starts this program again with `args` (argv[0] first) and does not wait for it.
bool SpawnDetached(char** args) {
#ifdef _WIN32
  // The run-time joins the arguments with spaces: quote the ones that hold spaces.
  std::string quoted[8];
  const char* list[9] = {};
  for (int i = 0; i < 8 && args[i] != nullptr; ++i) {
    quoted[i] = std::string("\"") + args[i] + "\"";
    list[i] = quoted[i].c_str();
  }
  return _spawnv(_P_NOWAIT, args[0], list) != -1;
#else
  // argv[0] is the path as the launcher spells it, which need not be a POSIX one.
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ);
  if (rc != 0) std::fprintf(stderr, "child_echo: posix_spawn failed: %d\n", rc);
  return rc == 0;
#endif
}

int Late(char** argv) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10)));
  for (int i = 0; i < 6000 && !Exists(argv[3]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = "(none)";
  if (std::FILE* in = std::fopen(argv[4], "rb")) {
    text.clear();
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) text.append(buffer, n);
    std::fclose(in);
  }
  const std::string seen = std::string(argv[4]) + ".seen";
  std::FILE* out = std::fopen((seen + ".part").c_str(), "wb");
  if (out == nullptr) return 1;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  // Whole or not at all for a reader that polls for it.
  return std::rename((seen + ".part").c_str(), seen.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (argc < 2) return 100;
  const char* mode = argv[1];
  if (std::strcmp(mode, "echo") == 0) {
    for (int i = 1; i < argc; ++i) std::printf("<%s>\n", argv[i]);
    return 0;
  }
  if (std::strcmp(mode, "cat") == 0) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0)
      std::fwrite(buffer, 1, n, stdout);
    return 0;
  }
  if (std::strcmp(mode, "exit") == 0 && argc > 2) {
    std::fflush(stdout);
    std::exit(static_cast<int>(static_cast<unsigned>(std::strtoull(argv[2], nullptr, 10))));
  }
  if (std::strcmp(mode, "sleep") == 0 && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10)));
    return argc > 3 ? static_cast<int>(std::strtoul(argv[3], nullptr, 10)) : 0;
  }
  if (std::strcmp(mode, "env") == 0 && argc > 2) {
    const char* value = std::getenv(argv[2]);
    if (value == nullptr) {
      std::printf("(none)\n");
    } else {
      std::printf("<%s>\n", value);
    }
    return 0;
  }
  if (std::strcmp(mode, "spawn") == 0 && argc > 4) {
    char late[] = "late";
    char* args[] = {argv[0], late, argv[2], argv[3], argv[4], nullptr};
    return SpawnDetached(args) ? 3 : 102;
  }
  if (std::strcmp(mode, "late") == 0 && argc > 4) return Late(argv);
  return 101;
}
