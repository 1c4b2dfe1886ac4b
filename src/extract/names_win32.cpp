#include "extract/names.h"

namespace Extract {

// Windows holds no name the Windows rule refuses.
NameRule HostNameRule() {
  return kNamesWindows;
}

}  // namespace Extract
