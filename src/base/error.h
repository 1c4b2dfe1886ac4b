// Windows error numbers as the whole system uses them: every operation that can fail returns one
// of these as a plain 32-bit value, 0 for success. The POSIX layer maps errno onto the same
// numbers in one place (error_posix.cpp), so portable code never sees errno.
#pragma once

#include <cstdint>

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
  kErrorNoMoreFiles = 18,
  kErrorWriteProtect = 19,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
  kErrorDirectory = 267,
  kErrorNoUnicodeTranslation = 1113,
  kErrorUnknownRevision = 1305,
  kErrorCancelled = 1223,
  kErrorTimeout = 1460,
};

// The calling thread's last OS error as a Windows error number: GetLastError() on Windows, errno
// mapped by the one table in error_posix.cpp on POSIX.
uint32_t LastOsError();
