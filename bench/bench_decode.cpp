// Decode and verify throughput of container blocks, against plain zlib on the same blocks.
//
//   bench_decode DATA [--block-size N] [--rounds N] [--container FILE]
//
// DATA is cut into blocks (4 MiB by default); each block is compressed once with the LZMA SDK
// encoder (level 6, lc=3 lp=0 pb=2, dictionary = block size, as containers hold them) and with
// raw deflate (level 6). Then, per method, the best of --rounds passes over all blocks:
//   decode          our block decompressor into a block-sized destination
//   zlib            plain zlib inflate of the same deflate blocks (the reference for deflate)
//   verify sha256   SHA-256 of the stored blocks, what a verification pass costs per block
//   verify crc32    the same with CRC-32
// Throughput is uncompressed megabytes (10^6 bytes) per second for decoding and stored bytes per
// second for hashing. With --container, a container (or any image) is also read end to end
// through the reader registry: sequential 256 KiB reads with destination (extraction) and
// without (verification).
// bench/run_decode.sh runs this next to `xz -d -T1` and `openssl speed` on the same data.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image/ciso_codecs.h"
#include "image/iso_reader.h"
#include "lzma/LzmaEnc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

void* Alloc(ISzAllocPtr, size_t n) {
  return std::malloc(n);
}
void Free(ISzAllocPtr, void* p) {
  std::free(p);
}
ISzAlloc g_alloc = {&Alloc, &Free};

Bytes LzmaBlock(const uint8_t* p, size_t n, uint32_t dict) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 6;
  props.dictSize = dict;
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.numThreads = 1;
  Bytes out(n + n / 2 + 1024);
  SizeT outLen = out.size();
  Byte header[LZMA_PROPS_SIZE];
  SizeT headerLen = sizeof(header);
  if (LzmaEncode(out.data(), &outLen, p, n, &props, header, &headerLen, 0, nullptr, &g_alloc,
                 &g_alloc) != SZ_OK) {
    std::fprintf(stderr, "LzmaEncode failed\n");
    std::exit(1);
  }
  out.resize(outLen);
  return out;
}

Bytes DeflateBlock(const uint8_t* p, size_t n) {
  z_stream s;
  std::memset(&s, 0, sizeof(s));
  deflateInit2(&s, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&s, n));
  s.next_in = const_cast<Bytef*>(p);
  s.avail_in = static_cast<uInt>(n);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

template <typename F>
double BestSeconds(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

void Report(const char* what, double bytes, double seconds) {
  std::printf("%-28s %10.1f MB/s\n", what, bytes / seconds / 1e6);
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

void ReadContainer(const std::string& path, int rounds) {
  const std::u16string p(path.begin(), path.end());
  IsoReader* raw = nullptr;
  if (OpenImageReader(&raw, p.c_str(), -1, nullptr, 0)) Fail("cannot open the container");
  std::unique_ptr<IsoReader> r(raw);
  if (r->Open(nullptr)) Fail("cannot open the container's parts");
  const uint64_t size = r->Size();
  Bytes buf(262144);
  const double extract = BestSeconds(rounds, [&] {
    for (uint64_t off = 0; off < size; off += buf.size()) {
      if (r->Read(off, buf.data(), static_cast<uint32_t>(buf.size()))) Fail("read failed");
    }
  });
  const double verify = BestSeconds(rounds, [&] {
    for (uint64_t off = 0; off < size; off += buf.size()) {
      if (r->Read(off, nullptr, static_cast<uint32_t>(buf.size()))) Fail("check failed");
    }
  });
  Report("container read (extract)", static_cast<double>(size), extract);
  Report("container check (verify)", static_cast<double>(size), verify);
}

// The blocks of the data, compressed as containers hold them.
struct Blocks {
  std::vector<Bytes> lzma, deflate;
  double lzmaBytes = 0, deflateBytes = 0;
};

Blocks CompressBlocks(const Bytes& data, size_t blocks, uint32_t blockSize) {
  Blocks b;
  for (size_t i = 0; i < blocks; ++i) {
    b.lzma.push_back(LzmaBlock(&data[i * blockSize], blockSize, blockSize));
    b.deflate.push_back(DeflateBlock(&data[i * blockSize], blockSize));
    b.lzmaBytes += static_cast<double>(b.lzma.back().size());
    b.deflateBytes += static_cast<double>(b.deflate.back().size());
  }
  return b;
}

// Our decoders and plain zlib over the same blocks.
void BenchDecode(const Blocks& blocks, uint32_t blockSize, double total, int rounds,
                 double* tLzma) {
  // lc=3 lp=0 pb=2, as the blocks were encoded.
  constexpr uint8_t kLzmaProperties = 3 + 9 * (0 + 5 * 2);
  Bytes out(blockSize);
  CisoDecompressor* d = nullptr;
  if (CreateCisoDecompressor(kCisoMethodLzma, blockSize, kLzmaProperties, &d)) {
    Fail("no LZMA decoder");
  }
  std::unique_ptr<CisoDecompressor> lz(d);
  if (CreateCisoDecompressor(kCisoMethodDeflate, blockSize, 0, &d)) Fail("no deflate decoder");
  std::unique_ptr<CisoDecompressor> zip(d);

  *tLzma = BestSeconds(rounds, [&] {
    for (const Bytes& b : blocks.lzma) {
      if (lz->Decode(b.data(), b.size(), out.data(), out.size(), nullptr)) Fail("lzma");
    }
  });
  const double tDeflate = BestSeconds(rounds, [&] {
    for (const Bytes& b : blocks.deflate) {
      if (zip->Decode(b.data(), b.size(), out.data(), out.size(), nullptr)) Fail("deflate");
    }
  });
  const double tZlib = BestSeconds(rounds, [&] {
    for (const Bytes& b : blocks.deflate) {
      z_stream s;
      std::memset(&s, 0, sizeof(s));
      inflateInit2(&s, -15);
      s.next_in = const_cast<Bytef*>(b.data());
      s.avail_in = static_cast<uInt>(b.size());
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      if (inflate(&s, Z_FINISH) != Z_STREAM_END) Fail("zlib");
      inflateEnd(&s);
    }
  });
  Report("lzma decode", total, *tLzma);
  Report("deflate decode", total, tDeflate);
  Report("zlib inflate (reference)", total, tZlib);
}

// The hashes of a verification pass over the stored blocks, and SHA-256 over the raw ones.
void BenchHash(const Bytes& data, const Blocks& blocks, uint32_t blockSize, double total,
               int rounds, double tLzma) {
  CisoHasher* h = nullptr;
  if (CreateCisoHasher(kCisoHashSha256, &h)) Fail("no SHA-256");
  std::unique_ptr<CisoHasher> sha(h);
  if (CreateCisoHasher(kCisoHashCrc32, &h)) Fail("no CRC-32");
  std::unique_ptr<CisoHasher> crc(h);
  uint8_t digest[32];
  auto hashAll = [&](CisoHasher* hasher, const std::vector<Bytes>& stored) {
    for (const Bytes& b : stored) {
      hasher->Reset();
      hasher->Update(b.data(), b.size());
      hasher->Final(digest);
    }
  };
  const double tShaLzma = BestSeconds(rounds, [&] { hashAll(sha.get(), blocks.lzma); });
  const double tCrcLzma = BestSeconds(rounds, [&] { hashAll(crc.get(), blocks.lzma); });
  const double tShaRaw = BestSeconds(rounds, [&] {
    for (size_t b = 0; b < blocks.lzma.size(); ++b) {
      sha->Reset();
      sha->Update(&data[b * blockSize], blockSize);
      sha->Final(digest);
    }
  });
  Report("verify sha256 (lzma blocks)", blocks.lzmaBytes, tShaLzma);
  Report("verify crc32 (lzma blocks)", blocks.lzmaBytes, tCrcLzma);
  Report("sha256 (raw blocks)", total, tShaRaw);
  Report("lzma decode + sha256", total, tLzma + tShaLzma);
}

void BenchData(const std::string& dataPath, uint32_t blockSize, int rounds) {
  std::ifstream in(dataPath, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t count = data.size() / blockSize;
  if (count == 0) Fail("the data holds no whole block");
  const double total = static_cast<double>(count) * blockSize;
  std::printf("data: %s, %zu blocks of %u bytes\n", dataPath.c_str(), count, blockSize);

  const Blocks blocks = CompressBlocks(data, count, blockSize);
  std::printf("stored: lzma %.1f%%, deflate %.1f%% of the data\n", 100 * blocks.lzmaBytes / total,
              100 * blocks.deflateBytes / total);
  double tLzma = 0;
  BenchDecode(blocks, blockSize, total, rounds, &tLzma);
  BenchHash(data, blocks, blockSize, total, rounds, tLzma);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataPath, container;
  uint32_t blockSize = 4194304;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--block-size" && i + 1 < argc) {
      blockSize = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--container" && i + 1 < argc) {
      container = argv[++i];
    } else {
      dataPath = a;
    }
  }
  if (dataPath.empty() && container.empty()) {
    std::fprintf(stderr,
                 "usage: bench_decode DATA [--block-size N] [--rounds N] [--container FILE]\n");
    return 2;
  }

  if (!dataPath.empty()) BenchData(dataPath, blockSize, rounds);
  if (!container.empty()) ReadContainer(container, rounds);
  return 0;
}
