// Status on a stream, for test failures and logs of our own. In a file of its own: a program that
// never prints a Status (the launcher) links none of the stream library for it.
#include <ostream>

#include "base/status.h"

std::ostream& operator<<(std::ostream& out, const Status& s) {
  out << "error " << s.code();
  if (s.hasWords()) out << " (" << s.words() << ")";
  return out;
}
