// The folder as MasterImage holds it: the tree, its layout and the image's metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/status.h"
#include "master/master.h"

namespace Master {

constexpr uint32_t kBlock = 2048;

struct MasterNode {
  std::u16string name;      // the host name
  std::u16string hostPath;  // full path on the host
  bool directory = false;
  bool link = false;     // a symbolic link or a junction: never followed, refused
  bool refused = false;  // it has a problem: nothing below it is looked at
  uint64_t size = 0;  // a file's bytes
  int64_t mtime = 0;  // seconds since 1970-01-01 UTC
  MasterNode* parent = nullptr;
  std::vector<MasterNode*> children;  // by host name, in code unit order: the path order

  // ISO 9660 and Joliet identifiers as recorded (files with ";1").
  std::string isoId;
  std::u16string jolietId;
  // Directories: the records' order, the blocks and bytes of each tree's directory, its number
  // in the path table.
  std::vector<MasterNode*> isoOrder, jolietOrder;
  uint32_t isoBlock = 0, isoBytes = 0, jolietBlock = 0, jolietBytes = 0;
  uint16_t isoNumber = 0, jolietNumber = 0;
  // UDF: the file entry's block and, for directories, the identifiers' blocks and bytes (all
  // logical blocks of the partition); the identifier as recorded.
  uint32_t udfEntry = 0, udfDirBlock = 0, udfDirBytes = 0;
  uint64_t uniqueId = 0;
  std::vector<uint8_t> udfName;
  // Files: the first block of the data (absolute), 0 for an empty file.
  uint32_t dataBlock = 0;
};

class MasterTree {
 public:
  ~MasterTree();
  MasterOptions options;
  MasterNode* root = nullptr;
  std::vector<MasterNode*> all;         // every node, root first, in path order
  std::vector<MasterNode*> files;       // files with data, in path order (and block order)
  std::vector<MasterNode*> isoDirs;     // directories in the primary path table's order
  std::vector<MasterNode*> jolietDirs;  // and in the Joliet one's
  uint64_t fileCount = 0, directoryCount = 0, dataBytes = 0;

  // The image: metadata blocks 0 to dataStart - 1, file data to tailBlock - 1, then one block.
  // The metadata is kept but for the UDF file entries, blocks entryStart to entryEnd - 1 (one a
  // node, in the order of `all`), which are made when read.
  std::vector<uint8_t> meta, metaAfterEntries;
  uint32_t entryStart = 0, entryEnd = 0, dataStart = 0, tailBlock = 0, totalBlocks = 0;
  uint8_t tail[kBlock] = {};

  // The file being read.
  size_t openIndex = SIZE_MAX;
  FileHandle handle = kInvalidFile;
  uint64_t position = 0;

  // Lays the image out and writes its metadata; problems (a volume too large) are added.
  void Lay(std::vector<MasterProblem>* problems);
  // The file entry block `block` (from entryStart to entryEnd - 1) into `out` (2048 bytes).
  void EntryBlock(uint32_t block, uint8_t* out) const;
};

// The largest file UDF can describe here: allocation descriptors in the file entry only.
uint64_t MaxUdfFileBytes();

}  // namespace Master
