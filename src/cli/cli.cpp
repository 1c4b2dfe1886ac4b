#include "cli/cli.h"

#include <cstring>

#include "cli/commands.h"
#include "cli/console.h"

namespace cli {

namespace {

// Subcommands, in the order --help lists them. Each later piece of the tool adds its entry here.
const Command kCommands[] = {
    {"pack",
     "pack IMAGE -o OUT [--block-size N] [--method store|deflate|lzma] [--level 0-9]\n"
     "        [--hash none|crc32|sha256] [--split SIZE] [--host EXE | --cab-stub]\n"
     "        [--patch OFFSET:FILE]... [--extension TYPE:FILE]... [--locator]\n"
     "        [--lzma-props LC:LP:PB] [--lzma-end-marker] [--threads N] [--deterministic]",
     "packs a disc image into a compact container (4M LZMA blocks, SHA-256 by default), in\n"
     "      part files OUT, OUT.001, ... of at most SIZE bytes, after an executable or a stub",
     RunPack},
    {"info", "info FILE [--json]",
     "shows a container's host, parts, blocks, method, hash and patches, or a plain image's size",
     RunInfo},
    {"text", "text SCRIPT [--lang CODE] [KEY]...",
     "runs a user-text script as the launcher would and shows the texts it defines", &RunText},
    {"ls", "ls [-l] [--json] FILE [PATH]",
     "lists a directory of the file tree (the main root, or a path such as .$media/volume01);\n"
     "      -l adds type, attributes, size and times (UTC)",
     RunLs},
    {"extract", "extract FILE [-o DIR] [--verify]",
     "extracts the file tree into DIR (default: FILE's name without its extension, which must\n"
     "      not exist yet), after checking every block with --verify",
     RunExtract},
    {"verify", "verify FILE", "checks every stored block of a container against its hashes",
     RunVerify},
    {"cat", "cat FILE PATH",
     "writes one file of the tree to standard output (.$media/image.iso: the raw image)", RunCat},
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
