#include "base/text_codec.h"
