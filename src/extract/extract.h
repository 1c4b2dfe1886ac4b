// The extraction to disk, as the tool and the launcher use it: the plan (extract/plan.h), the
// write pass with its finish workers (extract/write.h, extract/finish_queue.h), the name rule
// (extract/names.h) and the check of the program a package runs (extract/run_exe.h).
#pragma once

#include "extract/finish_queue.h"
#include "extract/names.h"
#include "extract/plan.h"
#include "extract/run_exe.h"
#include "extract/write.h"
