// A small child program for the process launcher tests.
//   child_echo echo ARGS...   prints every argument after the program name as "<arg>", one a line
//   child_echo cat            copies standard input to standard output
//   child_echo exit N         exits with code N (a full 32-bit value)
//   child_echo sleep MS [N]   sleeps MS milliseconds, then exits with code N (0)
//   child_echo env NAME       prints "<value>" of NAME, or "(none)"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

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
  return 101;
}
