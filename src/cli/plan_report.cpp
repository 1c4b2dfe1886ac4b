#include "cli/plan_report.h"

#include "base/files.h"
#include "cli/cli.h"
#include "cli/console.h"

namespace cli {

std::string ProblemText(const Extract::PlanProblem& problem) {
  switch (problem.kind) {
    case Extract::kProblemUnsafeName: return "its name cannot be used as a file name";
    case Extract::kProblemSameName:
      return "its name differs from another name in its folder only in case";
    case Extract::kProblemTooDeep:
      return "it lies more than " + std::to_string(Extract::kMaxDepth) + " folders below the top";
    case Extract::kProblemReachedTwice:
      return "this folder was reached before (a loop, or a folder linked twice)";
    case Extract::kProblemOutsideImage: return "its data lies outside the image";
    case Extract::kProblemTruncated:
      return "the image is truncated: " + std::to_string(problem.imageBytes) + " of " +
             std::to_string(problem.declaredBytes) + " bytes";
    case Extract::kProblemLink:
      return std::string("it is a symbolic link, which ") +
             (SymbolicLinksWritable() ? "a launcher or a pack does not write"
                                      : "this system does not write");
    case Extract::kProblemLinkOutside:
      return "it is a symbolic link whose target is not inside the tree";
    case Extract::kProblemMedia: break;
  }
  if (problem.words != nullptr && problem.words[0] != 0) return problem.words;
  return problem.path[0] == 0 ? "holds no file tree" : "it cannot be read";
}

Status PlanFailure(const Extract::PlanProblem& problem) {
  return Status(problem.error, ProblemText(problem));
}

void ReportPlanProblems(const std::string& file, const Extract::ExtractionPlan& plan) {
  for (const Extract::PlanProblem* p = plan.problems; p != nullptr; p = p->next) {
    const std::string path = p->path[0] != 0 ? std::string(p->path) : std::string("/");
    Write(Stream::kErr, FailureLine(file + ": '" + path + "'", PlanFailure(*p)));
  }
}

}  // namespace cli
