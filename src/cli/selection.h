// What `extract` and `ls` take of a tree when paths or patterns are named: each operand selects
// the entries it matches, a folder with everything below it; each -x pattern leaves out what it
// matches, a folder with everything below it. An -x pattern of one name ("*.log") matches that
// name at any depth; one with several names is a path from the top of the tree.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "cli/glob.h"
#include "cli/tree.h"
#include "media/media.h"

// The help text on patterns that `extract` and `ls` share.
#define KORVO_PATTERN_HELP                                                                      \
  "PATHs and PATTERNs name entries of the main tree from its top, '/' or '\\' between names, \n"   \
  "without regard to case; each takes what it matches, a folder with all below it. In a\n"      \
  "PATTERN '*' matches any run of characters within a name, '?' one character, and '**' as\n"  \
  "a whole name any number of names ('docs/**/*.txt'). -x leaves out what its PATTERN\n"       \
  "matches; one of a single name ('*.log') matches that name at any depth. A PATH or\n"        \
  "PATTERN that matches nothing is an error (exit code 1) and nothing is written. Quote\n"     \
  "patterns, and .$media paths, so that the shell leaves them alone.\n"

namespace cli {

// The usage error of operands and -x values that name no entry at all ("", "/"); success when
// there is none.
Status CheckPatterns(const std::vector<std::string>& includes,
                     const std::vector<std::string>& excludes);

// Reports each of the `unmatched` operands on its own line, as not found in `file`'s tree, and
// returns the first failure.
Status NothingMatched(const std::string& file, const std::vector<std::string>& unmatched);

// For a tree path the shell may have changed: a path that begins with "./" was most likely
// ".$media/..." unquoted, its "$media" taken for a variable. The hint to add to its error
// (beginning with "; "), else "".
std::string ShellHint(const std::string& path);

class Selection {
 public:
  Selection(const std::vector<std::string>& includes, const std::vector<std::string>& excludes);

  // True when neither paths nor -x were given: the whole tree.
  bool Whole() const { return includes_.empty() && excludes_.empty(); }

  // Walks the main tree and selects. *selected gets the selected entries by path, in tree order
  // (each folder before its contents); wanted() then holds their paths and the paths of every
  // folder above them. The walk's failure, with *failedPath naming the folder that could not be
  // listed; *unmatched names the operands that matched nothing, in the order given.
  Status Select(IsoFs::SeVolume* media, std::vector<TreeEntry>* selected,
                std::vector<std::string>* unmatched, std::string* failedPath);

  // The selected paths and the folders above them, as the tree spells them.
  const std::unordered_set<std::string>& wanted() const { return wanted_; }

 private:
  std::vector<PathPattern> includes_;
  std::vector<PathPattern> excludes_;
  std::unordered_set<std::string> wanted_;
};

}  // namespace cli
