#include <gtest/gtest.h>

#include "cli/cli.h"

TEST(CliTest, DispatchesAndReportsUsage) {
  EXPECT_EQ(cli::Main({"korvo", "--version"}), cli::kExitOk);
  EXPECT_EQ(cli::Main({"korvo", "--help"}), cli::kExitOk);
  EXPECT_EQ(cli::Main({"korvo"}), cli::kExitUsage);
  EXPECT_EQ(cli::Main({"korvo", "no-such-command"}), cli::kExitUsage);
}
