// Packing throughput of the container writer.
//
//   bench_pack DATA OUT [--block-size N] [--method store|deflate|lzma] [--level N]
//                       [--hash none|crc32|sha256] [--threads N] [--rounds N]
//
// DATA is packed into OUT (LZMA level 6, 4 MiB blocks, SHA-256 and one worker per processor by
// default, as `korvo pack` does), --rounds times (3 by default); the best round is reported as
// megabytes (10^6 bytes) of image per second, with the container's size against the image's.
// bench/run_pack.sh runs this next to `xz -T0` on the same data.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text_codec.h"
#include "pack/ciso_writer.h"

namespace {

std::u16string Wide(const char* s) {
  const size_t n = std::strlen(s);
  std::u16string out(utf8_to_utf16(nullptr, 0, s, n), u'\0');
  utf8_to_utf16(&out[0], out.size() + 1, s, n);
  return out;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench_pack DATA OUT [--block-size N] [--method store|deflate|lzma]"
               " [--level N] [--hash none|crc32|sha256] [--threads N] [--rounds N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage();
  CisoWriterOptions o;
  int rounds = 3;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (a == "--block-size") {
      o.blockSize = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    } else if (a == "--method") {
      o.method = std::strcmp(v, "store") == 0 ? 0 : std::strcmp(v, "deflate") == 0 ? 1 : 3;
    } else if (a == "--level") {
      o.level = static_cast<uint8_t>(std::atoi(v));
    } else if (a == "--hash") {
      o.hashType = std::strcmp(v, "none") == 0 ? 0 : std::strcmp(v, "crc32") == 0 ? 1 : 2;
    } else if (a == "--threads") {
      o.threads = static_cast<uint32_t>(std::atoi(v));
    } else if (a == "--rounds") {
      rounds = std::atoi(v);
    } else {
      Usage();
    }
  }
  const std::u16string data = Wide(argv[1]);
  const std::u16string out = Wide(argv[2]);

  double best = 0;
  CisoWriteSummary s{};
  for (int r = 0; r < rounds; ++r) {
    CisoImageSource* source = nullptr;
    Status err = OpenCisoFileSource(data.c_str(), &source);
    if (err) {
      std::fprintf(stderr, "cannot open %s (error %u: %s)\n", argv[1], err.code(),
                   err.words().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    err = CisoWriter(o).Write(source, out.c_str(), &s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    delete source;
    if (err) {
      std::fprintf(stderr, "packing failed (error %u: %s)\n", err.code(), err.words().c_str());
      return 1;
    }
    if (r == 0 || seconds < best) best = seconds;
  }
  static const char* const kMethods[] = {"store", "deflate", "?", "lzma"};
  static const char* const kHashes[] = {"none", "crc32", "sha256"};
  std::printf("%-8s level %u, %7u-byte blocks, %-6s, %3u thread(s) %10.1f MB/s   %5.1f%% of %llu\n",
              kMethods[o.method], o.level, o.blockSize, kHashes[o.hashType], s.threads,
              static_cast<double>(s.imageSize) / best / 1e6,
              100.0 * static_cast<double>(s.containerBytes) / static_cast<double>(s.imageSize),
              static_cast<unsigned long long>(s.imageSize));
  return 0;
}
