// Printing a Status on a stream, apart from the rest of status.cpp: a program that links Status
// but never prints one (the launcher) then links none of the stream and locale machinery, which
// would more than double its size.
#include <ostream>

#include "base/status.h"

std::ostream& operator<<(std::ostream& out, const Status& s) {
  out << "error " << s.code();
  if (s.hasWords()) out << " (" << s.words() << ")";
  return out;
}
