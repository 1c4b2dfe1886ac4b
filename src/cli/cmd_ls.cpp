// korvo ls: one directory of a container's, launcher's or plain image's file tree, read through
// the same media the launcher uses.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/selection.h"
#include "cli/tree.h"
#include "media/media.h"

namespace cli {

namespace {

// Prints a directory of an image's tree, or the entries that a set of patterns selects, as text or
// as one JSON document. RunLs checks the operands before it opens the media, then takes one of two
// routes: ListSelection for several paths, a wildcard or an exclusion, and ListPath for a single
// plain path. Both gather TreeEntry records and hand them to Listing, which alone decides the
// layout through LongLine and JsonEntry. On the plain route FillTargets has to run between the
// two, because ListPath sets no link targets itself.
const char kCommand[] = "ls";
constexpr uint64_t kListId = 1;

// The long names are the keys that RunLs and ListSelection look up in the arguments, so a name
// changed here has to change there too.
const Option kOptions[] = {
    {"long", 'l', nullptr, "adds type, attributes, size and times (UTC)", false, nullptr},
    {"recursive", 'R', nullptr, "lists the whole tree below PATH, each entry by its full path",
     false, nullptr},
    {"exclude", 'x', "PATTERN",
     "leaves out what PATTERN matches (one name: at any depth), a folder with all below it", true,
     "a pattern"},
    {"json", 0, nullptr, "prints the listing as one JSON document (see below)", false, nullptr},
};

// Text already at or over the width comes back whole, never cut: a 13-digit size in a 12-column
// field pushes the rest of its line right. The early return also keeps the unsigned subtraction
// below from wrapping.
std::string Pad(std::string s, size_t width, bool right) {
  if (s.size() >= width) return s;
  const std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

// "d", "l" or "-", then r h s a for the read-only, hidden, system and archive bits.
std::string Mode(const IsoFs::NodeEntry& e) {
  // Five characters in every case, so the columns after it line up: a hidden, read-only folder
  // gives "drh--", a plain file with only the archive bit "----a".
  std::string m = e.type == IsoFs::kNodeDirectory ? "d" : e.type == IsoFs::kNodeLink ? "l" : "-";
  m += (e.attributes & kFileAttributeReadOnly) ? 'r' : '-';
  m += (e.attributes & kFileAttributeHidden) ? 'h' : '-';
  m += (e.attributes & kFileAttributeSystem) ? 's' : '-';
  m += (e.attributes & kFileAttributeArchive) ? 'a' : '-';
  return m;
}

std::string LongLine(const TreeEntry& t) {
  const IsoFs::NodeEntry& e = t.entry;
  const bool dir = e.type == IsoFs::kNodeDirectory;
  // A time of 0 means none recorded and prints as a dash padded to 19 columns, so that the next
  // column stays in line with rows whose time text is 19 characters long.
  auto time = [](uint64_t ft) { return ft == 0 ? Pad("-", 19, false) : FormatTime(ft, false); };
  return Mode(e) + " " + Pad(dir ? "-" : std::to_string(e.size), 12, true) + "  " +
         time(e.modificationTime) + "  " + time(e.creationTime) + "  " + t.name + (dir ? "/" : "") +
         (e.type == IsoFs::kNodeLink ? " -> " + t.target : std::string()) + "\n";
}

std::string JsonEntry(const TreeEntry& t) {
  const IsoFs::NodeEntry& e = t.entry;
  const std::string& path = t.path;
  const std::string& name = t.name;
  // The quotes belong to the time text, not to the caller, since a missing time has to come out as
  // a bare null and not as the string "null".
  auto time = [](uint64_t ft) {
    return ft == 0 ? std::string("null") : "\"" + FormatTime(ft, true) + "\"";
  };
  const bool link = e.type == IsoFs::kNodeLink;
  // Only a link gets a "target" key, and it gets one even when the target could not be read; the
  // value is then an empty string.
  return "{\"path\": " + JsonString(path) + ", \"name\": " + JsonString(name) + ", \"type\": \"" +
         (e.type == IsoFs::kNodeDirectory ? "directory"
          : link                          ? "link"
                                          : "file") +
         "\"" + (link ? ", \"target\": " + JsonString(t.target) : std::string()) +
         ", \"attributes\": " + std::to_string(e.attributes) +
         ", \"size\": " + std::to_string(e.size) + ", \"modified\": " + time(e.modificationTime) +
         ", \"created\": " + time(e.creationTime) + "}";
}

// The entries of the directory (or the one file) at `names`, named by their paths from the top
// of the tree; the whole tree below it when `recursive`. Its failure, with *failedPath naming the
// directory that could not be listed.
Status ListPath(IsoFs::Media* media, const std::vector<std::string>& names, bool recursive,
                std::vector<TreeEntry>* entries, std::string* failedPath) {
  const std::vector<IsoFs::PathComponent> components = PathComponents(names);
  IsoFs::NodeInfo info{};
  char16_t* ownName = nullptr;
  // Opens the whole path once to learn whether it exists and what it is; a Status tests true on
  // failure. With no names the component count is 0, which opens the root.
  if (Status s = media->OpenPath(components.data(), components.size(), kListId, &info, &ownName)) {
    return s;
  }
  const bool directory = info.entry.type == IsoFs::kNodeDirectory;
  media->FreeName(ownName);
  CloseNode(media, info.id);
  // The names as the tree spells them, which may differ in case from those asked for.
  std::vector<std::string> spelled = names;
  // Each prefix is opened in turn to get the stored spelling of its last name: for docs/big.bin
  // first "docs", then "docs/big.bin". Every node but the last is closed again, so that on leaving
  // the loop `info` holds the open node that the listing below reads.
  for (size_t i = 1; i <= names.size(); ++i) {
    if (Status s = media->OpenPath(components.data(), i, kListId, &info, &ownName)) return s;
    spelled[i - 1] = Narrow(ownName);
    media->FreeName(ownName);
    if (i < names.size()) CloseNode(media, info.id);
  }
  // The loop above does not run for an empty path, so the root is opened here to leave an open
  // node in `info` in this case as well.
  if (names.empty()) {
    if (Status s = media->OpenPath(nullptr, 0, kListId, &info, nullptr)) return s;
  }
  const std::string path = JoinNames(spelled);
  Status listed;
  if (!directory) {
    // A file is its own single entry. Taking the last name counts on `names` not being empty,
    // which holds as long as the root is a directory.
    entries->push_back(TreeEntry{spelled.back(), info.entry, path});
  } else if (!recursive) {
    listed = ListWhole(media, info.id, 1, entries);
    // Paths are built from the stored spelling: "a.txt" below docs becomes "docs/a.txt", while in
    // the root it stays "a.txt" with no leading slash.
    for (TreeEntry& t : *entries) t.path = path.empty() ? t.name : path + "/" + t.name;
  }
  CloseNode(media, info.id);
  // The walk starts from names, not from the node id, so it can run after the node is closed.
  // `failedPath` is set by this call alone; every earlier failure leaves it empty, and RunLs
  // relies on that to word its message.
  if (listed.ok() && directory && recursive) listed = WalkTree(media, spelled, entries, failedPath);
  return listed;
}

// The targets of the links among `entries`, each opened by its path; a target that cannot be
// had stays empty.
void FillTargets(IsoFs::SeVolume* media, std::vector<TreeEntry>* entries) {
  constexpr uint64_t kLinkId = 2;
  for (TreeEntry& t : *entries) {
    if (t.entry.type != IsoFs::kNodeLink) continue;
    const std::vector<std::string> names = TreePathNames(t.path);
    const std::vector<IsoFs::PathComponent> components = PathComponents(names);
    IsoFs::NodeInfo info{};
    // A link that will not open is skipped and does not fail the listing: its row still appears,
    // without a target.
    if (media->OpenPath(components.data(), components.size(), kLinkId, &info, nullptr)) continue;
    const char* target = nullptr;
    // The target text is copied into the entry before the node is closed, so the entry does not
    // depend on the pointer afterwards.
    if (media->QueryLinkTarget(info.id, &target).ok() && target != nullptr) t.target = target;
    CloseNode(media, info.id);
  }
}

std::string Listing(const std::string& treePath, const std::vector<TreeEntry>& entries, bool json,
                    bool longForm, bool recursive) {
  std::string out;
  if (json) {
    out = "{\"path\": " + JsonString(treePath) +
          ", \"recursive\": " + (recursive ? "true" : "false") + ", \"entries\": [";
    // The separator goes before each entry, not after it, so no comma trails the last one. An
    // empty listing closes on the same line as "entries": []}.
    for (size_t i = 0; i < entries.size(); ++i) {
      out += (i == 0 ? "\n  " : ",\n  ") + JsonEntry(entries[i]);
    }
    out += entries.empty() ? "]}\n" : "\n]}\n";
  } else {
    for (const TreeEntry& t : entries) {
      // The text forms print only `name`, so a recursive listing puts the full path there: big.bin
      // in docs shows as "docs/big.bin". JSON needs no such copy, as it carries both fields.
      const TreeEntry shown{recursive ? t.path : t.name, t.entry, t.path, t.target};
      if (longForm) {
        out += LongLine(shown);
      } else {
        out += shown.name + (t.entry.type == IsoFs::kNodeDirectory ? "/\n" : "\n");
      }
    }
  }
  return out;
}

// What `extract` with the same operands and -x would take: every selected entry by its path.
int ListSelection(IsoFs::Media* media, const std::string& file,
                  const std::vector<std::string>& patterns, const std::vector<std::string>& excludes,
                  const Arguments& args) {
  Selection selection(patterns, excludes);
  std::vector<TreeEntry> selected;
  std::vector<std::string> unmatched;
  std::string failedPath;
  if (Status s = selection.Select(media, &selected, &unmatched, &failedPath)) {
    return Fail(file + ": '" + failedPath + "'", NotReadable(s), s);
  }
  // One pattern without a match fails the command before anything is printed, even if the others
  // matched.
  if (!unmatched.empty()) {
    (void)NothingMatched(file, unmatched);
    return kExitFailure;
  }
  std::string shown;
  // The document's "path" is the patterns joined by spaces, and empty when only exclusions were
  // given.
  for (const std::string& p : patterns) shown += (shown.empty() ? "" : " ") + p;
  // The last argument is true whether or not -R was given, since selected entries can come from
  // different folders and need their full paths.
  Write(Stream::kOut, Listing(shown, selected, args.Has("json"), args.Has("long"), true));
  return kExitOk;
}

int RunLs(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  const std::string file = operands.empty() ? std::string() : operands[0];
  const std::string treePath = operands.size() > 1 ? operands[1] : std::string();
  if (file.empty()) return UsageError("no file given", kCommand);
  const std::vector<std::string> excludes = args.Values("exclude");
  // Stepping past the first operand is valid only because the check above has returned when there
  // is none.
  const std::vector<std::string> patterns(operands.begin() + 1, operands.end());
  // "docs" alone is listed as a folder; "docs src", or "docs" with one -x, becomes a selection.
  const bool selecting = patterns.size() > 1 || !excludes.empty() || HasWildcard(treePath);
  if (selecting) {
    if (Status s = CheckPatterns(patterns, excludes); s) return UsageError(s.words(), kCommand);
  }

  int code = kExitOk;
  // On a null result `code` holds the exit code to return.
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;
  if (selecting) return ListSelection(media.get(), file, patterns, excludes, args);
  const std::vector<std::string> names = TreePathNames(treePath);
  const bool recursive = args.Has("recursive");
  std::vector<TreeEntry> entries;
  std::string failedPath;
  if (Status s = ListPath(media.get(), names, recursive, &entries, &failedPath)) {
    // A walk can fail in a folder below the one asked for, and the message then names that folder;
    // otherwise it quotes the path as it was typed.
    if (!failedPath.empty() && failedPath != JoinNames(names)) {
      return Fail(file + ": '" + failedPath + "'", NotReadable(s), s);
    }
    if (names.empty()) return Fail(file, "holds no file tree", s);
    return Fail(file + ": '" + treePath + "'", NotReadable(s) + ShellHint(treePath), s);
  }
  FillTargets(media.get(), &entries);
  Write(Stream::kOut, Listing(treePath, entries, args.Has("json"), args.Has("long"), recursive));
  return kExitOk;
}

}  // namespace

// KORVO_PATTERN_HELP has to expand to a string literal, because it is joined with its neighbours
// at compile time. The attribute numbers in the help describe the raw value JsonEntry prints, not
// the letters of Mode.
const Command kLsCommand = {
    kCommand,
    "ls [-l] [-R] [--json] FILE [PATH | PATH|PATTERN... [-x PATTERN]...]",
    "lists a directory of the file tree (the main root, or a path such as .$media/volume01);\n"
    "      -l adds type, attributes, size and times (UTC); -R lists the whole tree below it;\n"
    "      with patterns, several paths or -x: what extract would take, by full paths",
    {kOptions, std::size(kOptions)},
    RunLs,
    "With -R every entry below PATH is listed by its full path from the top of the tree,\n"
    "each folder before its contents, in name order.\n"
    "\n"
    "One PATH without a wildcard lists that folder (or file), .$media paths included. A PATTERN,\n"
    "several PATHs or -x list instead every entry that `korvo extract` would take with the same\n"
    "operands, by its full path, in tree order.\n"
    KORVO_PATTERN_HELP
    "\n"
    "--json prints one document:\n"
    "  {\"path\": PATH as given, \"recursive\": true|false, \"entries\": [\n"
    "    {\"path\": \"docs/big.bin\", \"name\": \"big.bin\", \"type\": "
    "\"file\"|\"directory\"|\"link\",\n"
    "     \"target\": a link's target (links only), \"attributes\": Windows bits (1 read-only, 2 "
    "hidden, 4 system, 32 archive),\n"
    "     \"size\": bytes (0 for a folder), \"modified\": time, \"created\": time}]}\n"
    "  Times are UTC, \"YYYY-MM-DDTHH:MM:SS[.fffffff]Z\", or null when the image records none.\n"};

}  // namespace cli
