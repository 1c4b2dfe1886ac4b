#include "cli/master_folder.h"

#include <ctime>

#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/process_info.h"
#include "base/text_util.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/console.h"
#include "cli/options.h"

namespace cli {

bool IsFolder(const std::string& path) {
  bool directory = false;
  return QueryPathExists(Wide(path).c_str(), &directory).ok() && directory;
}

namespace {

// SOURCE_DATE_EPOCH: whole seconds since 1970; false when unset or not a number.
bool SourceDateEpoch(int64_t* seconds) {
  const char16_t* value = GetEnvironmentValue(u"SOURCE_DATE_EPOCH");
  if (value == nullptr || value[0] == 0) return false;
  int64_t v = 0;
  bool negative = false;
  size_t i = 0;
  if (value[0] == u'-') {
    negative = true;
    i = 1;
  }
  if (value[i] == 0) return false;
  for (; value[i] != 0; ++i) {
    if (value[i] < u'0' || value[i] > u'9' || v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (value[i] - u'0');
  }
  *seconds = negative ? -v : v;
  return true;
}

}  // namespace

int PlanFolder(const std::string& folder, const char* command,
               std::unique_ptr<Master::MasterImage>* image) {
  Master::MasterOptions options;
  if (!SourceDateEpoch(&options.volumeTime)) {
    if (GetEnvironmentValue(u"SOURCE_DATE_EPOCH") != nullptr) {
      return UsageError("SOURCE_DATE_EPOCH must be a number of seconds", command);
    }
    options.volumeTime = static_cast<int64_t>(time(nullptr));
  }
  zr_mp_c pool;
  const char16_t* full = FullPath(&pool, nullptr, Wide(folder).c_str());
  if (full == nullptr) return Fail(folder, Status(kErrorInvalidName, "cannot make it a full path"));
  std::vector<Master::MasterProblem> problems;
  const Status s = Master::MasterImage::Plan(full, options, image, &problems);
  if (s.ok()) return kExitOk;
  if (problems.empty()) return Fail(folder, "cannot make an image of the folder", s);
  for (const Master::MasterProblem& p : problems) {
    Write(Stream::kErr, FailureLine(folder + ": '" + (p.path.empty() ? "/" : p.path) + "'",
                                    Status(p.error, p.words)));
  }
  return Fail(folder, Status(kErrorInvalidData,
                             std::to_string(problems.size()) +
                                 " problem(s) above: nothing written"));
}

int CheckOutsideFolder(const std::string& folder, const std::string& out, const char* command) {
  zr_mp_c pool;
  const char16_t* f = FullPath(&pool, nullptr, Wide(folder).c_str());
  const char16_t* o = FullPath(&pool, nullptr, Wide(out).c_str());
  if (f == nullptr || o == nullptr) return kExitOk;  // the writing tells what is wrong
  size_t n = wtext_len(f);
  while (n > 0 && f[n - 1] == u'\\') --n;
  if (wtext_len(o) > n && wtext_cmp_fold_n(o, n, f, n) == 0 && o[n] == u'\\') {
    return UsageError("the output '" + out + "' lies inside the folder '" + folder +
                          "': it would be read into its own image",
                      command);
  }
  return kExitOk;
}

}  // namespace cli
