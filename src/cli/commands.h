// The tool's subcommands. Each lives in its own cmd_NAME.cpp and is listed in cli.cpp's table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "media/media.h"

namespace cli {

// One declaration per subcommand: int RunNAME(const Args& args);

// Packs a disc image into a container (cmd_pack.cpp).
int RunPack(const Args& args);
// Describes a container or disc image (cmd_info.cpp).
int RunInfo(const Args& args);
// Runs a user-text script and shows the texts it defines (cmd_text.cpp).
int RunText(const Args& args);
// Lists a directory of a container's or image's file tree (cmd_ls.cpp).
int RunLs(const Args& args);
// Extracts the file tree into a folder (cmd_extract.cpp).
int RunExtract(const Args& args);
// Checks every stored block of a container (cmd_verify.cpp).
int RunVerify(const Args& args);
// Writes one file of the tree to standard output (cmd_cat.cpp).
int RunCat(const Args& args);

// Shared by the commands that read a file tree (cmd_ls.cpp): the media of a container, launcher
// or plain image (null after reporting the failure, with *exitCode set; Release when done); the
// names of a tree path split at '/' and '\'; one whole listing of an open directory id.
IsoFs::Media* OpenMediaForReading(const std::string& file, int* exitCode);
std::vector<std::string> TreePathNames(const std::string& path);
struct TreeEntry {
  std::string name;
  IsoFs::NodeEntry entry;
};
uint32_t ListWhole(IsoFs::SeVolume* media, uint64_t id, uint64_t cursor,
                   std::vector<TreeEntry>* entries);

// A one-line progress bar on standard error, drawn only when that is a terminal (cmd_verify.cpp).
class ProgressBar {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar();
  void Update(uint64_t done, uint64_t total);
  // Ends the line of a bar that was drawn.
  void Finish();

 private:
  std::string label_;
  bool enabled_;
  bool shown_ = false;
  int last_ = -1;
};

}  // namespace cli
