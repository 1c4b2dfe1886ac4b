#include "extract/run_exe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

TEST(RunExeTest, MustStayInsideTheFolder) {
  struct Case {
    const char16_t* path;
    bool inside;
  };
  const Case cases[] = {
      {u"autorun.exe", true},
      {u"bin\\setup.exe", true},
      {u"bin/setup.exe", true},
      {u".\\setup.exe", true},
      {u"a..b\\c.exe", true},
      {u"..\\evil.exe", false},
      {u"bin\\..\\..\\x", false},
      {u"bin/../x.exe", false},
      {u"...\\x.exe", false},
      {u".. \\x.exe", false},
      {u"\\x.exe", false},
      {u"/x.exe", false},
      {u"C:\\x.exe", false},
      {u"C:x.exe", false},
      {u"\\\\srv\\share\\x", false},
      {u"a.exe:stream", false},
      {u"", false},
      {u"bin\\..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(IsRunExeInsideFolder(c.path), c.inside);
  }
}

}  // namespace
