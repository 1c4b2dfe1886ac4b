// The progress line's text: byte counts, rate, time left, and how it fits a narrow terminal.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Progress, FormatsBytesAndTimes) {
  const struct {
    uint64_t bytes;
    const char* text;
  } kBytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1023 KiB"},  // rounded down, never "1024 KiB"
      {20ull << 20, "20.0 MiB"},
      {(3ull << 30) + (1ull << 28), "3.25 GiB"},
      {(4ull << 30) + 1, "4.00 GiB"},
      {15ull << 60, "15.0 EiB"},
  };
  for (const auto& c : kBytes) EXPECT_EQ(cli::FormatBytes(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(cli::FormatDuration(0), "0:00");
  EXPECT_EQ(cli::FormatDuration(7.9), "0:07");
  EXPECT_EQ(cli::FormatDuration(754), "12:34");
  EXPECT_EQ(cli::FormatDuration(3723), "1:02:03");
  EXPECT_EQ(cli::FormatDuration(-1), "0:00");
  EXPECT_EQ(cli::FormatElapsed(0.44), "0.4 s");
  EXPECT_EQ(cli::FormatElapsed(75), "1:15");
}

TEST(Progress, TellsCountsPercentRateAndTimeLeft) {
  const uint64_t total = 3ull << 30, half = total / 2;
  // Half done in 15 s: 102 MiB/s, 15 s to go.
  EXPECT_EQ(cli::ProgressText("extracting", half, total, 15, 0),
            "extracting  1.50 GiB of 3.00 GiB  50%  102 MiB/s  0:15 left");
  // Too soon for a rate, or nothing done yet: no rate and no time left.
  EXPECT_EQ(cli::ProgressText("packing", half, total, 0.1, 0), "packing  1.50 GiB of 3.00 GiB  50%");
  EXPECT_EQ(cli::ProgressText("packing", 0, total, 5, 0), "packing  0 B of 3.00 GiB  0%");
  // Done, more than done, and nothing to do are all 100%.
  EXPECT_EQ(cli::ProgressText("v", total, total, 10, 0), "v  3.00 GiB of 3.00 GiB  100%  307 MiB/s  0:00 left");
  EXPECT_EQ(cli::ProgressText("v", total + 5, total, 10, 0),
            cli::ProgressText("v", total, total, 10, 0));
  EXPECT_EQ(cli::ProgressText("v", 0, 0, 1, 0), "v  0 B of 0 B  100%");
}

// A narrow terminal drops the time left, then the rate, then the counts, and at last cuts the
// line: it always stays below the width, so the terminal never wraps it.
TEST(Progress, FitsTheTerminalsWidth) {
  const uint64_t total = 3ull << 30, half = total / 2;
  const std::string full = "extracting  1.50 GiB of 3.00 GiB  50%  102 MiB/s  0:15 left";
  EXPECT_EQ(cli::ProgressText("extracting", half, total, 15, full.size() + 1), full);
  EXPECT_EQ(cli::ProgressText("extracting", half, total, 15, full.size()),
            "extracting  1.50 GiB of 3.00 GiB  50%  102 MiB/s");
  EXPECT_EQ(cli::ProgressText("extracting", half, total, 15, 40),
            "extracting  1.50 GiB of 3.00 GiB  50%");
  EXPECT_EQ(cli::ProgressText("extracting", half, total, 15, 20), "extracting  50%");
  EXPECT_EQ(cli::ProgressText("extracting", half, total, 15, 8), "extract");
  EXPECT_EQ(cli::ProgressText("extracting", half, total, 15, 1), "");
  for (size_t width = 1; width < 80; ++width) {
    EXPECT_LT(cli::ProgressText("extracting", half, total, 15, width).size(), width);
  }
}

}  // namespace
