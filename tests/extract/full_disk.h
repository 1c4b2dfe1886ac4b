// While it lives, the extraction's free-space query answers that no byte is free: a full disk.
#pragma once

#include <cstdint>

#include "extract/extract.h"

namespace korvotest {

class FullDisk {
 public:
  FullDisk() {
    Extract::g_free_space = [](const char16_t*, uint64_t* bytes, uint32_t* unit) -> Status {
      *bytes = 0;
      *unit = 0;
      return Status::Ok();
    };
  }
  ~FullDisk() { Extract::g_free_space = saved_; }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  Extract::FreeSpaceQuery saved_ = Extract::g_free_space;
};

}  // namespace korvotest
