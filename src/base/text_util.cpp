#include "base/text_util.h"
