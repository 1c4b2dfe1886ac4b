// Outside input as a resource tree and as a whole executable: the first byte picks which (a tree
// is preceded by the 32-bit RVA it is mapped at). A tree
// that reads must lay out again and read back with the same number of resources; an executable
// that the resource writer accepts must come out as one it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/pool.h"
#include "pack/pe_resource_writer.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzTree(const uint8_t* data, size_t size) {
  ByteReader input(data, size);
  const uint32_t rva = input.Le32(0);
  if (!input.ok() || rva > 0x7FFFFFFFu) return;
  data += 4;
  size -= 4;
  zr_mp_c pool;
  PeResourceTree tree;
  const Status rc = ReadPeResourceTree(ByteReader(data, size), rva, 0, &pool, &tree, nullptr);
  Check(rc == 0 || rc == kErrorBadFormat);
  if (rc) return;
  std::vector<PeResourceLeaf*> order(tree.count + 1);
  const uint32_t length = LayOutPeResourceTree(tree, order.data(), rva, nullptr);
  if (length == 0) return;  // a key that repeats
  std::vector<uint8_t> out(length);
  ByteWriter w(out.data(), out.size());
  Check(LayOutPeResourceTree(tree, order.data(), rva, &w) == length);
  PeResourceTree back;
  Check(ReadPeResourceTree(ByteReader(out.data(), out.size()), rva, 0, &pool, &back, nullptr) ==
        0u);
  Check(back.count == tree.count);
}

void FuzzExecutable(const uint8_t* data, size_t size) {
  static const uint8_t kText[] = {'1', 0, 0, 0};
  const PeResourceUpdate update = {"OPTION", "USE_STDERR", kText, sizeof kText};
  zr_heap_ma_c heap;
  uint8_t* out = nullptr;
  size_t length = 0;
  PeResourceProblem problem = PeResourceProblem::kNone;
  const Status rc = WritePeResources(data, size, &update, 1, &heap, &out, &length, &problem);
  Check(rc == 0 || rc == kErrorBadFormat || rc == kErrorOutOfMemory);
  Check((rc == kErrorBadFormat) == (problem != PeResourceProblem::kNone));
  if (rc != 0) return;
  uint8_t* again = nullptr;
  size_t againLength = 0;
  Check(WritePeResources(out, length, &update, 1, &heap, &again, &againLength, nullptr) == 0u);
  std::free(again);
  std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  if (data[0] & 1) {
    FuzzExecutable(data + 1, size - 1);
  } else {
    FuzzTree(data + 1, size - 1);
  }
  return 0;
}
