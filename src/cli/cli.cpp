#include "cli/cli.h"

#include <iterator>

#include "cli/commands.h"
#include "cli/console.h"

namespace cli {

namespace {

// Subcommands, in the order --help lists them.
const Command* const kCommands[] = {&kPackCommand, &kMasterCommand,    &kInfoCommand,   &kTextCommand, &kLsCommand,
                                    &kExtractCommand, &kVerifyCommand, &kCatCommand};

const char kHelpHead[] =
    "korvo - packs disc images (ISO 9660 / UDF) into compact containers and self-extracting\n"
    "launchers, and lists, extracts and verifies containers, launchers and plain images.\n"
    "\n"
    "Usage: korvo COMMAND [ARGS...]\n"
    "       korvo --help | --version\n";

const char kHelpTree[] =
    "\nFILE is a container (its first part when split), a launcher .exe or a plain ISO 9660 /\n"
    "UDF image. PATH is a path in its file tree, '/' or '\\' between names, without regard to\n"
    "case. Plain paths name the main tree (UDF when the image has it, else Joliet, else ISO\n"
    "9660); the hidden folder .$media holds the image itself and every volume:\n"
    "  .$media/image.iso          the raw image, block by block\n"
    "  .$media/volume01, ...      the root of each ISO 9660 or Joliet volume, in the order of\n"
    "                             their descriptors (session01volume01, ... with several "
    "sessions)\n"
    "  .$media/udf                the root of the UDF file set\n"
    "  .$media/udf_metadata_N     the metadata file of UDF partition N\n"
    "  .$media/udf_metadata_mirror_N  its mirror, where the metadata file cannot be read whole\n";

const char kHelpSizes[] =
    "\nSizes are bytes, or a number with K, M, G or T, each also as KB/KiB, MB/MiB, GB/GiB or\n"
    "TB/TiB and in either case: every form means a power of two (M = MB = MiB = 2^20 bytes).\n"
    "A size may have a fraction (1.5G), rounded down to whole bytes.\n";

const char kHelpExitCodes[] =
    "\nExit codes: 0 done, 1 failed (the reason on standard error), 2 usage error.\n";

// Matches the whole name, case included, and gives null when no command has it; callers must check
// before using the result.
const Command* FindCommand(const std::string& name) {
  for (const Command* c : kCommands) {
    if (name == c->name) return c;
  }
  return nullptr;
}

std::string HelpText() {
  std::string text = kHelpHead;
  text += "\nCommands:\n";
  for (const Command* c : kCommands) {
    // A summary starts six columns in. One that spans several lines has to carry the same six
    // spaces after its own line breaks, as the summary of extract does.
    text += std::string("  ") + c->usage + "\n      " + c->summary + "\n";
  }
  text += "\nRun 'korvo COMMAND --help' for a command's options.\n";
  text += kHelpTree;
  text += kHelpSizes;
  text += kHelpExitCodes;
  return text;
}

// A command's own --help: its synopsis, what it does, its options and its exit codes.
std::string CommandHelp(const Command& c) {
  std::string text = std::string("usage: korvo ") + c.usage + "\n\n      " + c.summary + "\n\n" +
                     OptionHelp(c.options);
  if (c.details != nullptr) text += std::string("\n") + c.details;
  return text + kHelpExitCodes;
}

// Parses the command's arguments against its option table and runs it.
int RunCommand(const Command& c, const Args& args) {
  Arguments parsed;
  std::string error;
  // Only kRun reaches the command. A help request ends here as a success, and a usage error names
  // the command so that UsageError can show its synopsis.
  switch (ParseArguments(c.options, args, &parsed, &error)) {
    case ParseOutcome::kHelp: Write(Stream::kOut, CommandHelp(c)); return kExitOk;
    case ParseOutcome::kUsageError: return UsageError(error, c.name);
    case ParseOutcome::kRun: break;
  }
  return c.run(parsed);
}

}  // namespace

std::vector<const Command*> Commands() {
  return std::vector<const Command*>(std::begin(kCommands), std::end(kCommands));
}

std::string FailureLine(const std::string& file, const std::string& what, const Status& failure) {
  std::string line = "korvo: ";
  if (!file.empty()) line += file + ": ";
  return line + failure.Describe(what) + " (" + ErrorNumberText(failure.code()) + ")\n";
}

std::string FailureLine(const std::string& file, const Status& failure) {
  return FailureLine(file, std::string(), failure);
}

int Fail(const std::string& file, const std::string& what, const Status& failure) {
  Write(Stream::kErr, FailureLine(file, what, failure));
  return kExitFailure;
}

int Fail(const std::string& file, const Status& failure) {
  return Fail(file, std::string(), failure);
}

int UsageError(const std::string& message, const char* command) {
  std::string text = "korvo: " + message + "\n";
  // The null test has to come first, because FindCommand takes a std::string and building one from
  // null is undefined.
  const Command* c = command != nullptr ? FindCommand(command) : nullptr;
  if (c != nullptr) {
    text += std::string("usage: korvo ") + c->usage + "\n";
  } else {
    text += "Run 'korvo --help' for the list of commands.\n";
  }
  Write(Stream::kErr, text);
  return kExitUsage;
}

namespace {

int Dispatch(const Args& argv) {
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
  return RunCommand(*c, Args(argv.begin() + 2, argv.end()));
}

// A command whose output did not all arrive has failed, whatever it says itself.
int CheckedOutput(int code) {
  const Status out = OutputFailure(Stream::kOut);
  if (out) Write(Stream::kErr, FailureLine("standard output", "cannot write", out));
  const bool failed = out || OutputFailure(Stream::kErr);
  return failed && code == kExitOk ? kExitFailure : code;
}

}  // namespace

int Main(const Args& argv) {
  PrepareOutput();
  ResetOutputFailures();
  return CheckedOutput(Dispatch(argv));
}

int EndProcess(int code) {
  const Status closed = CloseStandardOutput();
  if (!closed) return code;
  Write(Stream::kErr, FailureLine("standard output", "cannot write", closed));
  return code == kExitOk ? kExitFailure : code;
}

}  // namespace cli
