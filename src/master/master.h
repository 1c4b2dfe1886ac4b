// The mastering of a disc image from a host folder: one image that holds the folder three ways,
// an ISO 9660 primary volume (8.3 names of d-characters), a Joliet volume (the names as they are,
// UCS-2, cut to 103 units where longer) and a UDF 1.02 volume over the same file data (the names
// as they are, files of any size), the tree readers that prefer UDF take as the main one.
//
// MasterImage::Plan walks the folder once and checks every name by the rule extraction uses (the
// same names the launcher would refuse are refused here, before anything is written), listing
// every problem. The image is then produced on demand, in order: Read hands out its bytes, the
// directories and descriptors from memory and the file data straight from the files, so that the
// image never exists as a whole anywhere. The same folder with the same volume time gives the same
// bytes; file times (to the second) come from the folder.
//
// Failures are Status values (base/status.h). Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace Master {

struct MasterOptions {
  // The volumes' own times (seconds since 1970-01-01 UTC): SOURCE_DATE_EPOCH for a reproducible
  // image, or the current time.
  int64_t volumeTime = 0;
};

// One problem of the folder that stops the mastering: the entry's path ("/" between names, from
// the folder; "" for the folder itself), a Windows error number and what is wrong.
struct MasterProblem {
  std::string path;
  uint32_t error;
  std::string words;
};

class MasterTree;

class MasterImage {
 public:
  ~MasterImage();
  MasterImage(const MasterImage&) = delete;
  MasterImage& operator=(const MasterImage&) = delete;

  // Walks `folder` and lays the image out. With problems in the folder, *problems lists each (in
  // path order) and the result is the first of them as a Status; *image is then null. 14 when
  // memory runs out.
  static Status Plan(const char16_t* folder, const MasterOptions& options,
                     std::unique_ptr<MasterImage>* image, std::vector<MasterProblem>* problems);

  // The image's length in bytes (a multiple of 2048).
  uint64_t Size() const;
  // Reads `length` bytes at `offset` (within the size). Reads should come in increasing order of
  // offsets (any order works, slower). A file that is shorter than when the folder was walked
  // fails with 38, one that cannot be read with its error, each naming the file.
  Status Read(uint64_t offset, void* buffer, uint32_t length);

  uint64_t FileCount() const;
  uint64_t DirectoryCount() const;  // the root included
  uint64_t DataBytes() const;       // the files' bytes
  // True when `names` (UTF-8 names from the root) is a file of the tree, the case of letters
  // aside, as the launcher looks programs up.
  bool IsFile(const std::vector<std::string>& names) const;

 private:
  explicit MasterImage(MasterTree* tree);
  MasterTree* tree_;
};

}  // namespace Master
