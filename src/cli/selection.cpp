#include "cli/selection.h"

#include <cstdint>
#include <unordered_map>

#include "base/error.h"
#include "cli/cli.h"

namespace cli {

Status CheckPatterns(const std::vector<std::string>& includes,
                     const std::vector<std::string>& excludes) {
  auto empty = [](const std::string& p) { return TreePathNames(p).empty(); };
  for (const std::string& p : includes) {
    if (empty(p)) return Status(kErrorInvalidParameter, "'" + p + "' names no entry of the tree");
  }
  for (const std::string& p : excludes) {
    if (empty(p)) return Status(kErrorInvalidParameter, "-x '" + p + "' names no entry of the tree");
  }
  return Status::Ok();
}

std::string ShellHint(const std::string& path) {
  if (path.size() < 2 || path[0] != '.' || (path[1] != '/' && path[1] != '\\')) return "";
  return "; if '.$media" + path.substr(1) +
         "' was meant, quote it: the shell took $media for a variable";
}

Status NothingMatched(const std::string& file, const std::vector<std::string>& unmatched) {
  Status first;
  for (const std::string& p : unmatched) {
    Status s(kErrorFileNotFound, "'" + p + "' matches nothing in the tree" + ShellHint(p));
    (void)Fail(file, s);
    if (first.ok()) first = std::move(s);
  }
  return first;
}

Selection::Selection(const std::vector<std::string>& includes,
                     const std::vector<std::string>& excludes) {
  for (const std::string& i : includes) includes_.emplace_back(i);
  for (const std::string& x : excludes) excludes_.emplace_back(x, true);
}

Status Selection::Select(IsoFs::SeVolume* media, std::vector<TreeEntry>* selected,
                         std::vector<std::string>* unmatched, std::string* failedPath) {
  std::vector<TreeEntry> all;
  if (Status s = WalkTree(media, {}, &all, failedPath)) return s;
  // What each folder's contents inherit: taken by an operand, left out by -x.
  struct Inherited {
    bool taken;
    bool leftOut;
  };
  std::unordered_map<std::string, Inherited> folders;
  std::vector<bool> matched(includes_.size(), false);
  wanted_.clear();
  for (TreeEntry& t : all) {
    const size_t slash = t.path.rfind('/');
    Inherited state{includes_.empty(), false};
    if (slash != std::string::npos) {
      const auto parent = folders.find(t.path.substr(0, slash));
      if (parent != folders.end()) state = parent->second;
    }
    for (size_t i = 0; i < includes_.size(); ++i) {
      if (includes_[i].Matches(t.path)) {
        matched[i] = true;
        state.taken = true;
      }
    }
    for (size_t i = 0; i < excludes_.size() && !state.leftOut; ++i) {
      state.leftOut = excludes_[i].Matches(t.path);
    }
    if (t.entry.type == IsoFs::kNodeDirectory) folders[t.path] = state;
    if (!state.taken || state.leftOut) continue;
    // The folders above it are made too; once one is in, so are those above it.
    for (std::string p = t.path; wanted_.insert(p).second;) {
      const size_t up = p.rfind('/');
      if (up == std::string::npos) break;
      p.resize(up);
    }
    selected->push_back(std::move(t));
  }
  for (size_t i = 0; i < includes_.size(); ++i) {
    if (!matched[i]) unmatched->push_back(includes_[i].text());
  }
  return Status::Ok();
}

}  // namespace cli
