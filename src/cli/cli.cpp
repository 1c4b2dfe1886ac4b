#include "cli/cli.h"

#include <cstring>

#include "cli/commands.h"
#include "cli/console.h"

namespace cli {

namespace {

// Subcommands, in the order --help lists them. Each later piece of the tool adds its entry here.
const Command kCommands[] = {
    {"text", "text SCRIPT [--lang CODE] [KEY]...",
     "runs a user-text script as the launcher would and shows the texts it defines",
     &RunText},
};

const char kHelpHead[] =
    "korvo - packs disc images (ISO 9660 / UDF) into compact containers and self-extracting\n"
    "launchers, and lists, extracts and verifies containers, launchers and plain images.\n"
    "\n"
    "Usage: korvo COMMAND [ARGS...]\n"
    "       korvo --help | --version\n";

const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (c.name != nullptr && name == c.name) return &c;
  }
  return nullptr;
}

std::string HelpText() {
  std::string text = kHelpHead;
  bool any = false;
  for (const Command& c : kCommands) {
    if (c.name == nullptr) continue;
    if (!any) text += "\nCommands:\n";
    any = true;
    text += "  ";
    text += c.usage;
    text += "\n      ";
    text += c.summary;
    text += "\n";
  }
  return text;
}

}  // namespace

int Fail(const std::string& message, unsigned error) {
  Write(Stream::kErr, "korvo: " + message + " (error " + std::to_string(error) + ")\n");
  return kExitFailure;
}

int UsageError(const std::string& message, const char* command) {
  std::string text = "korvo: " + message + "\n";
  const Command* c = command != nullptr ? FindCommand(command) : nullptr;
  if (c != nullptr) {
    text += std::string("usage: korvo ") + c->usage + "\n";
  } else {
    text += "Run 'korvo --help' for the list of commands.\n";
  }
  Write(Stream::kErr, text);
  return kExitUsage;
}

int Main(const Args& argv) {
  if (argv.size() < 2) {
    Write(Stream::kErr, HelpText());
    return kExitUsage;
  }
  const std::string& first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    Write(Stream::kOut, HelpText());
    return kExitOk;
  }
  if (first == "--version") {
    Write(Stream::kOut, std::string("korvo ") + KORVO_VERSION + "\n");
    return kExitOk;
  }
  const Command* c = FindCommand(first);
  if (c == nullptr) return UsageError("unknown command '" + first + "'");
  return c->run(Args(argv.begin() + 2, argv.end()));
}

}  // namespace cli
