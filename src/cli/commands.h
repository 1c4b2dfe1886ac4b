// The tool's subcommands. Each lives in its own cmd_NAME.cpp and is listed in cli.cpp's table.
#pragma once

#include "cli/cli.h"

namespace cli {

// One declaration per subcommand: int RunNAME(const Args& args);

// Runs a user-text script and shows the texts it defines (cmd_text.cpp).
int RunText(const Args& args);

}  // namespace cli
