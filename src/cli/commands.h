// The tool's subcommands. Each lives in its own cmd_NAME.cpp and is listed in cli.cpp's table.
#pragma once

#include "cli/cli.h"

namespace cli {

// Packs a disc image into a container (cmd_pack.cpp).
extern const Command kPackCommand;
extern const Command kMasterCommand;
// Describes a container or disc image (cmd_info.cpp).
extern const Command kInfoCommand;
// Runs a user-text script and shows the texts it defines (cmd_text.cpp).
extern const Command kTextCommand;
// Lists a directory of a container's or image's file tree (cmd_ls.cpp).
extern const Command kLsCommand;
// Extracts the file tree into a folder (cmd_extract.cpp).
extern const Command kExtractCommand;
// Checks every stored block of a container (cmd_verify.cpp).
extern const Command kVerifyCommand;
// Writes one file of the tree to standard output (cmd_cat.cpp).
extern const Command kCatCommand;

}  // namespace cli
