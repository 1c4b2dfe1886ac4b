// Windows error numbers as the whole system uses them: every failure (a Status, base/status.h)
// carries one of these, 0 for success. The POSIX layer maps errno onto the same numbers in one
// place (error_posix.cpp), so portable code never sees errno. Every number this system uses has
// its name here.
#pragma once

#include <cstdint>
#include <string>

enum : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorBadFormat = 11,
  kErrorInvalidAccess = 12,
  kErrorInvalidData = 13,
  kErrorOutOfMemory = 14,
  kErrorNotSameDevice = 17,
  kErrorNoMoreFiles = 18,
  kErrorWriteProtect = 19,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorHandleDiskFull = 39,
  kErrorNotSupported = 50,
  kErrorDevNotExist = 55,
  kErrorUnexpectedNetworkError = 59,
  kErrorNetnameDeleted = 64,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorSeekOnDevice = 132,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorFileTooLarge = 223,
  kErrorNoData = 232,  // the pipe is being closed
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
  kErrorDirectory = 267,
  kErrorArithmeticOverflow = 534,
  kErrorNoAccess = 998,  // invalid access to memory
  kErrorNoUnicodeTranslation = 1113,
  kErrorIoDevice = 1117,
  kErrorNotFound = 1168,
  kErrorCancelled = 1223,
  kErrorConnectionAborted = 1236,
  kErrorUnknownRevision = 1305,
  kErrorFileCorrupt = 1392,
  kErrorTimeout = 1460,
  kErrorCantResolveFilename = 1921,
};

// The calling thread's last OS error as a Windows error number: GetLastError() on Windows, errno
// mapped by the one table in error_posix.cpp on POSIX.
uint32_t LastOsError();

// The system's own words for a Windows error number, as one line without a final period:
// FormatMessage's text on Windows, this system's table for the numbers above on POSIX.
// "unknown error" for a number the system has no text for.
std::string SystemErrorText(uint32_t error);
