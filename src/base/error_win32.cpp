#include "base/error.h"
#include "base/win32_support.h"

uint32_t LastOsError() {
  return GetLastError();
}
