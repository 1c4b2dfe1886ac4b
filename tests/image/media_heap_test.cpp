// The growable array of the image library's heap: growth, failed growth and element lifetimes.
#include "image/media_heap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Counts the live elements, so that a test sees every one destroyed exactly once.
struct Counted {
  static int live;
  int value = 0;
  Counted() { ++live; }
  explicit Counted(int v) : value(v) { ++live; }
  // A moved-from element still runs its destructor, so the move adds one to the count; declaring
  // it also deletes the copy operations, so elements can only be moved.
  Counted(Counted&& other) noexcept : value(other.value) { ++live; }
  ~Counted() { --live; }
};
int Counted::live = 0;

class MediaArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { Counted::live = 0; }
  void TearDown() override {
    // A test that stops at a failed ASSERT could leave allocation failure switched on, so it is
    // reset for the tests that follow.
    SetMediaAllocFailure(-1);
    EXPECT_EQ(Counted::live, 0);
  }
};

TEST_F(MediaArrayTest, AppendKeepsOrderAcrossGrowthAndDestroysEveryElement) {
  {
    MediaArray<Counted> a;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(a.Append(Counted(i)));
    ASSERT_EQ(a.size(), 40u);
    for (uint32_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].value, static_cast<int>(i));
    // Checked while the array is alive: the temporaries and any elements moved from during growth
    // must already be gone.
    EXPECT_EQ(Counted::live, 40);
  }
}

TEST_F(MediaArrayTest, ResizeAddsValueInitialisedElementsAndNeverShrinks) {
  MediaArray<Counted> a;
  ASSERT_TRUE(a.Append(Counted(7)));
  ASSERT_TRUE(a.Resize(5));
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].value, 7);
  for (uint32_t i = 1; i < 5; ++i) EXPECT_EQ(a[i].value, 0);
  ASSERT_TRUE(a.Resize(2));
  EXPECT_EQ(a.size(), 5u);
}

TEST_F(MediaArrayTest, FailedGrowthLeavesTheArrayAsItWas) {
  MediaArray<Counted> a;
  ASSERT_TRUE(a.Resize(3));
  a[2].value = 9;
  // Both calls below need room for a fourth element, so the test relies on Resize(3) leaving no
  // spare capacity.
  SetMediaAllocFailure(0);
  EXPECT_FALSE(a.Resize(4));
  EXPECT_FALSE(a.Append(Counted(1)));
  SetMediaAllocFailure(-1);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].value, 9);
  EXPECT_EQ(Counted::live, 3);
}

}  // namespace
