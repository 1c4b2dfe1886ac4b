/*
 * Checks that the bounds-checked reader and writer decode both byte orders, refuse any access that
 * crosses the end, and remember a refusal until Status is asked. Sub-views are checked for whose
 * failure reaches whom.
 */
#include "base/byte_reader.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace {

const uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteReaderTest, ReadsBothByteOrders) {
  ByteReader r(kBytes, sizeof kBytes);
  EXPECT_EQ(r.U8(8), 0x09);
  EXPECT_EQ(r.Le16(0), 0x0201);
  EXPECT_EQ(r.Be16(0), 0x0102);
  EXPECT_EQ(r.Le32(1), 0x05040302u);
  EXPECT_EQ(r.Be32(1), 0x02030405u);
  EXPECT_EQ(r.Le64(1), 0x0908070605040302ull);
  EXPECT_TRUE(r.Equals(2, "\x03\x04", 2));
  EXPECT_EQ(r.Status(kErrorBadFormat), kErrorSuccess);
}

TEST(ByteReaderTest, ReadOutsideIsZeroAndSticky) {
  struct Case {
    uint64_t offset;
    // The fourth offset is 2^64 - 2: adding its width of 4 wraps round to 2, so a plain sum
    // compared with the size would let it through.
    int width;
  } cases[] = {{6, 4}, {9, 1}, {2, 8}, {~uint64_t{0} - 1, 4}, {8, 2}};
  for (const Case& c : cases) {
    ByteReader r(kBytes, sizeof kBytes);
    uint64_t v = c.width == 1   ? r.U8(c.offset)
                 : c.width == 2 ? r.Le16(c.offset)
                 : c.width == 4 ? r.Le32(c.offset)
                                : r.Le64(c.offset);
    EXPECT_EQ(v, 0u) << c.offset;
    EXPECT_EQ(r.Le16(0), 0x0201);  // later reads inside still work ...
    EXPECT_EQ(r.Status(kErrorHandleEof), kErrorHandleEof) << c.offset;  // ... the failure stays
  }
}

TEST(ByteReaderTest, SubViewsAreBoundedAndFailTheirParent) {
  ByteReader r(kBytes, sizeof kBytes);
  ByteReader s = r.Sub(4, 3);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.Le16(1), 0x0706);
  // Four bytes overrun the three-byte view although the parent has them. That failure stays in s;
  // only asking r for a view outside its range, as below, fails r itself.
  EXPECT_EQ(s.Le32(0), 0u);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(r.ok());
  ByteReader bad = r.Sub(8, 2);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.size(), 0u);
  EXPECT_FALSE(r.ok());
  ByteReader tail = ByteReader(kBytes, sizeof kBytes).From(9);
  EXPECT_TRUE(tail.ok());
  EXPECT_EQ(tail.size(), 0u);
}

TEST(ByteWriterTest, WritesInsideAndFailsOutside) {
  uint8_t buf[8] = {};
  ByteWriter w(buf, sizeof buf);
  w.Le32(0, 0x04030201);
  w.Be16(4, 0x0506);
  w.U8(6, 7);
  EXPECT_EQ(w.Status(kErrorInvalidParameter), kErrorSuccess);
  // One of the two bytes would fit at index 7, but a refused write stores neither.
  w.Le16(7, 0xFFFF);
  EXPECT_EQ(buf[7], 0);
  EXPECT_EQ(w.Status(kErrorInvalidParameter), kErrorInvalidParameter);
  ByteReader r = w.Reader();
  EXPECT_EQ(r.Le64(0), 0x0007060504030201ull);
}

}  // namespace
