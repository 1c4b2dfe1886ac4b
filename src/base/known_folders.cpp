#include "base/known_folders.h"
