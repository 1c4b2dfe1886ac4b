/*
 * Lets IsEntryNameAllowed apply its looser check when asked for kNamesHost.
 */
#include "extract/names.h"

namespace Extract {

NameRule HostNameRule() {
  return kNamesHost;
}

}  // namespace Extract
