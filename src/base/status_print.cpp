// Kept apart from status.cpp: a program that never prints a Status (the launcher) links no
// stream code for it.
#include <ostream>

#include "base/status.h"

std::ostream& operator<<(std::ostream& out, const Status& s) {
  out << "error " << s.code();
  if (s.hasWords()) out << " (" << s.words() << ")";
  return out;
}
