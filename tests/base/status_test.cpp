/*
 * Checks how a failure carries its error number and words from the call that met it up to the text
 * shown for it. ReadBlock and ReadPart form a small two-layer call chain: block 7 fails with
 * words, the layer above puts the block number in front, and other blocks succeed. The tests
 * either run that chain or build statuses directly. They share no state, so their order does not
 * matter.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "base/error.h"

namespace {

Status ReadBlock(uint32_t block) {
  if (block == 7) return Status(kErrorInvalidData, "SHA-256 mismatch");
  return Status::Ok();
}

Status ReadPart(uint32_t block) {
  // A Status converts to true when it holds a failure, so this branch is the error path.
  if (Status s = ReadBlock(block)) return s.Context("block " + std::to_string(block));
  return Status::Ok();
}

TEST(StatusTest, SuccessHasNoWordsAndIgnoresContext) {
  Status s = ReadPart(3);
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(s);
  EXPECT_EQ(s, kErrorSuccess);
  s.Context("part 2");
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.words(), "");
}

TEST(StatusTest, ContextGoesInFrontOnTheWayUp) {
  // The innermost layer adds its context first: "block 7" is already in front when the part name
  // goes before it.
  Status s = ReadPart(7).Context("part 'disc.kvo.002'");
  EXPECT_TRUE(s);
  EXPECT_EQ(s.code(), kErrorInvalidData);
  EXPECT_EQ(s.words(), "part 'disc.kvo.002': block 7: SHA-256 mismatch");
}

TEST(StatusTest, ABareNumberTakesContextAsItsWords) {
  Status s = Status(kErrorFileNotFound).Context("'docs/a.txt'");
  EXPECT_EQ(s, kErrorFileNotFound);
  EXPECT_EQ(s.words(), "'docs/a.txt'");
  EXPECT_EQ(Status(kErrorDiskFull).WordsOr("writing"), "writing");
}

// The words a failure line shows beside the caller's own description of what it did.
TEST(StatusTest, DescribeShowsTheCallersWhatBeforeTheSystemsWords) {
  EXPECT_EQ(Status(kErrorFileNotFound).Describe("cannot open the image"), "cannot open the image");
  const Status system = Status::FromSystem(kErrorFileNotFound, "No such file or directory");
  EXPECT_EQ(system.Describe("cannot open the image"),
            "cannot open the image: No such file or directory");
  // With an empty description there is no leading ": " either.
  EXPECT_EQ(Status(system).Describe(""), "No such file or directory");
  // Words that say what happened stand alone, as do the system's once context was added.
  EXPECT_EQ(ReadPart(7).Describe("cannot read"), "block 7: SHA-256 mismatch");
  EXPECT_EQ(Status(system).Context("part 2").Describe("cannot read"),
            "part 2: No such file or directory");
  Status copy = system;
  EXPECT_TRUE(copy.hasOnlySystemWords());
}

TEST(StatusTest, CopiesAndMovesKeepTheWords) {
  Status a(kErrorAccessDenied, "cannot open");
  Status b = a;
  Status c = std::move(a);
  EXPECT_EQ(b.words(), "cannot open");
  EXPECT_EQ(c.words(), "cannot open");
  EXPECT_EQ(c.code(), kErrorAccessDenied);
  EXPECT_TRUE(a.ok());  // a moved-from status is a success, never a second report
}

TEST(StatusTest, AFailureCrossesThreadsWhole) {
  Status fromWorker;
  // The worker writes fromWorker by reference, so it may be read only after join.
  std::thread worker([&] { fromWorker = ReadPart(7); });
  worker.join();
  EXPECT_EQ(fromWorker.code(), kErrorInvalidData);
  EXPECT_EQ(fromWorker.Context("read-ahead").words(), "read-ahead: block 7: SHA-256 mismatch");
}

TEST(StatusTest, ExpectedHoldsAValueOrTheFailure) {
  // The return type must be spelled out: the two returns have different types and each converts to
  // Expected.
  auto half = [](uint32_t n) -> Expected<uint32_t> {
    if (n % 2 != 0) return Status(kErrorInvalidParameter, "odd");
    return n / 2;
  };
  Expected<uint32_t> good = half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4u);
  Expected<uint32_t> bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.status().words(), "odd");
  EXPECT_EQ(bad.takeStatus().code(), kErrorInvalidParameter);
}

TEST(StatusTest, ErrorNumberTextNamesTheNumberAndItsText) {
  // rfind limited to position 0 matches only a prefix, which leaves the wording after the number
  // open.
  EXPECT_EQ(ErrorNumberText(kErrorFileNotFound).rfind("error 2: ", 0), 0u);
}

}  // namespace
