// Outside input as the launcher's own resources: the same bytes as an option text (read as text
// and as a flag) and as the LZMA-compressed "usertext" resource (header, size limits, decoding).
// The decoded script is not run here; fuzz_usertext covers it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "base/pool.h"
#include "image/ciso_codecs.h"
#include "extract/run_exe.h"
#include "launcher/launcher_main.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
// The resource may declare a script of up to 2 GiB, which the launcher then allocates; the fuzzer
// decodes only what fits its memory limit.
constexpr uint64_t kMaxDeclared = 64u << 20;

const uint8_t* g_data = nullptr;
uint32_t g_size = 0;

const void* FuzzResource(const char16_t*, const char16_t*, uint32_t* size) {
  *size = g_size;
  return g_data;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  g_data = data;
  g_size = static_cast<uint32_t>(size);
  g_launcher_seams.find_resource = FuzzResource;

  UtPool pool;
  const char16_t* text = ReadOptionText(&pool, u"run_exe");
  Check(text != nullptr);
  size_t units = 0;
  while (text[units] != 0) ++units;
  Check(units <= size / 2);
  bool flag = false;
  ReadOptionFlag(u"use_stderr", &flag);
  IsRunExeInsideFolder(text);

  ByteReader header(data, size);
  if (header.Le64(kLzmaHeaderSize - 8) > kMaxDeclared) {
    ResetLauncherSeams();
    return 0;
  }
  size_t length = 0;
  const auto* script = static_cast<const uint8_t*>(ReadLzmaResource(&pool, u"usertext", &length));
  if (script == nullptr) {
    Check(length == 0);
  } else {
    Check(length > 0 && length < 0x7FFFFFFF);
    Check(std::memcmp(script + length, "\0\0\0\0", 4) == 0);
  }
  ResetLauncherSeams();
  return 0;
}
