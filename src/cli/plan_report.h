// The problems an extraction plan found, told to the user one line each.
#pragma once

#include <string>

#include "base/status.h"
#include "extract/extract.h"

namespace cli {

// What is wrong with the entry, in words: "its name cannot be used as a file name", ...
std::string ProblemText(const Extract::PlanProblem& problem);
// The problem as a failure: its error number with ProblemText for words.
Status PlanFailure(const Extract::PlanProblem& problem);
// Writes "korvo: FILE: 'PATH': TEXT (error N: ...)" for every problem to standard error.
void ReportPlanProblems(const std::string& file, const Extract::ExtractionPlan& plan);

}  // namespace cli
