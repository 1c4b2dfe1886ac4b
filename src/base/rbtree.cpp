#include "base/rbtree.h"
