#include "base/process_info.h"
