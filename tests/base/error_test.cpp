// The one errno table and the failures the POSIX layer makes from errno.
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/posix_support.h"
#include "base/status.h"

namespace {

// Each errno and the Windows number the contracts expect in its place: the table is checked
// against the numbers themselves, not against the names it is written with.
TEST(ErrnoTableTest, EachErrnoHasItsNearestWindowsNumber) {
  struct Case {
    int e;
    uint32_t code;
  } cases[] = {
      {0, 0},
      {ENOENT, 2},
      {ENOTDIR, 3},
      {EMFILE, 4},
      {ENFILE, 4},
      {EACCES, 5},
      {EPERM, 5},
      {EISDIR, 5},
      {EBADF, 6},
      {ENOMEM, 14},
      {EXDEV, 17},
      {EROFS, 19},
      {ETXTBSY, 32},
      {ENOSYS, 50},
      {EOPNOTSUPP, 50},
      {ENODEV, 55},
      {ENXIO, 55},
      {ECONNRESET, 64},
      {EEXIST, 80},
      {EINVAL, 87},
      {EPIPE, 109},
      {ENOSPC, 112},
      {EDQUOT, 112},
      {ESPIPE, 132},
      {ENOTEMPTY, 145},
      {EBUSY, 170},
      {ENAMETOOLONG, 206},
      {EFBIG, 223},
      {EOVERFLOW, 534},
      {EFAULT, 998},
      {EILSEQ, 1113},
      {EIO, 1117},
      {ECANCELED, 1223},
      {ECONNABORTED, 1236},
      {ETIMEDOUT, 1460},
      {ELOOP, 1921},
      // Without a nearer number: a device that does not work.
      {EDOM, 31},
      {ECHILD, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorFromErrno(c.e), c.code) << "errno " << c.e << " (" << std::strerror(c.e) << ")";
    if (c.e == 0) continue;
    // Every number the table gives has words of its own.
    EXPECT_NE(SystemErrorText(c.code), "unknown error") << c.code;
  }
}

TEST(ErrnoTableTest, FailuresCarryErrnosOwnWords) {
  struct Case {
    int e;
    uint32_t code;
  } cases[] = {{ENOENT, 2}, {EROFS, 19}, {EIO, 1117}, {ELOOP, 1921}, {EDQUOT, 112}};
  for (const Case& c : cases) {
    const Status s = ErrnoStatus(c.e);
    EXPECT_EQ(s, c.code) << c.e;
    const std::string text = std::strerror(c.e);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(s.words(), text);
    EXPECT_TRUE(s.hasOnlySystemWords());
    EXPECT_EQ(ErrnoText(c.e), text);
    // Context makes them a description: what was done, then the system's words.
    EXPECT_EQ(Status(s).Context("cannot read part 2").words(), "cannot read part 2: " + text);
    EXPECT_FALSE(Status(s).Context("cannot read part 2").hasOnlySystemWords());
  }
  // A number chosen by the caller keeps errno's words.
  const Status missing_folder = PathErrnoStatus(kErrorPathNotFound, ENOENT);
  EXPECT_EQ(missing_folder, kErrorPathNotFound);
  EXPECT_EQ(missing_folder.words(), std::strerror(ENOENT));
}

TEST(SystemErrorTextTest, EveryNamedNumberHasItsText) {
  const uint32_t named[] = {
      kErrorSuccess,
      kErrorInvalidFunction,
      kErrorFileNotFound,
      kErrorPathNotFound,
      kErrorTooManyOpenFiles,
      kErrorAccessDenied,
      kErrorInvalidHandle,
      kErrorNotEnoughMemory,
      kErrorBadFormat,
      kErrorInvalidAccess,
      kErrorInvalidData,
      kErrorOutOfMemory,
      kErrorNotSameDevice,
      kErrorNoMoreFiles,
      kErrorWriteProtect,
      kErrorGenFailure,
      kErrorSharingViolation,
      kErrorLockViolation,
      kErrorHandleEof,
      kErrorHandleDiskFull,
      kErrorNotSupported,
      kErrorDevNotExist,
      kErrorUnexpectedNetworkError,
      kErrorNetnameDeleted,
      kErrorFileExists,
      kErrorInvalidParameter,
      kErrorBrokenPipe,
      kErrorDiskFull,
      kErrorInsufficientBuffer,
      kErrorInvalidName,
      kErrorSeekOnDevice,
      kErrorDirNotEmpty,
      kErrorBusy,
      kErrorAlreadyExists,
      kErrorFilenameExcedRange,
      kErrorFileTooLarge,
      kErrorNoData,
      kErrorMoreData,
      kErrorNoMoreItems,
      kErrorDirectory,
      kErrorArithmeticOverflow,
      kErrorNoAccess,
      kErrorNoUnicodeTranslation,
      kErrorIoDevice,
      kErrorNotFound,
      kErrorCancelled,
      kErrorConnectionAborted,
      kErrorUnknownRevision,
      kErrorFileCorrupt,
      kErrorTimeout,
      kErrorCantResolveFilename,
  };
  for (uint32_t code : named) {
    const std::string text = SystemErrorText(code);
    EXPECT_NE(text, "unknown error") << code;
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '.') << code;
  }
  EXPECT_EQ(SystemErrorText(4242), "unknown error");
}

}  // namespace
