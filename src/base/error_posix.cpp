/*
 * Translates errno values into the Windows numbers of base/error.h and gives such numbers their
 * words. A failed system call leaves errno, LastOsError maps it, and SystemErrorText can later
 * turn the number into text. Several errno values share one number, so the text cannot tell them
 * apart.
 */
#include <cerrno>

#include "base/error.h"
#include "base/error_detail.h"
#include "base/posix_support.h"

uint32_t ErrorFromErrno(int e) {
  switch (e) {
    case 0: return kErrorSuccess;
    // A missing parent directory also arrives as ENOENT and so gives 2, not 3; IsVanished in
    // files.cpp accepts both.
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES: return kErrorAccessDenied;
    case EPERM: return kErrorAccessDenied;
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorOutOfMemory;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    // Transfer in files.cpp takes 112 as an end, not a failure: a 20 MiB write whose second piece
    // fails this way returns 0 with 16 MiB counted.
    case ENOSPC: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    // DeleteTree relies on exactly this number, 145, to decide that it must list a directory and
    // empty it first.
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EPIPE: return kErrorBrokenPipe;
    case EISDIR: return kErrorAccessDenied;
    case EMFILE: return kErrorTooManyOpenFiles;
    case ENFILE: return kErrorTooManyOpenFiles;
    // Any errno without a case, such as EIO or EBUSY, becomes 31, so a new case changes what
    // callers see for it.
    default: return kErrorGenFailure;
  }
}

// Call this straight after the failed call, since another library call in between may overwrite
// errno.
uint32_t LastOsError() {
  return ErrorFromErrno(errno);
}

// Takes a Windows number, never an errno, so strerror would give wrong words: 5 is access denied
// here but EIO on Linux.
std::string SystemErrorText(uint32_t error) {
  switch (error) {
    case kErrorSuccess: return "the operation completed successfully";
    case kErrorInvalidFunction: return "incorrect function";
    case kErrorFileNotFound: return "the file cannot be found";
    case kErrorPathNotFound: return "the path cannot be found";
    case kErrorTooManyOpenFiles: return "too many files are open";
    case kErrorAccessDenied: return "access is denied";
    case kErrorInvalidHandle: return "the handle is invalid";
    case kErrorNotEnoughMemory: return "not enough memory to process this command";
    case kErrorBadFormat: return "the data is not in a format that can be read";
    case kErrorInvalidAccess: return "the access code is invalid";
    case kErrorInvalidData: return "the data is invalid";
    case kErrorOutOfMemory: return "not enough memory to complete this operation";
    case kErrorNoMoreFiles: return "there are no more files";
    case kErrorWriteProtect: return "the media is write protected";
    case kErrorGenFailure: return "a device attached to the system is not functioning";
    case kErrorSharingViolation: return "the file is being used by another process";
    case kErrorLockViolation: return "another process has locked a portion of the file";
    case kErrorHandleEof: return "reached the end of the file";
    case kErrorNotSupported: return "the request is not supported";
    case kErrorFileExists: return "the file exists";
    case kErrorInvalidParameter: return "the parameter is incorrect";
    case kErrorBrokenPipe: return "the pipe has been ended";
    case kErrorDiskFull: return "there is not enough space on the disk";
    case kErrorInsufficientBuffer: return "the data area passed is too small";
    case kErrorInvalidName: return "the file name, folder name or volume label syntax is incorrect";
    case kErrorDirNotEmpty: return "the folder is not empty";
    case kErrorBusy: return "the requested resource is in use";
    case kErrorAlreadyExists: return "a file that already exists cannot be created";
    case kErrorFilenameExcedRange: return "the file name or extension is too long";
    case kErrorMoreData: return "more data is available";
    case kErrorNoMoreItems: return "no more data is available";
    case kErrorDirectory: return "the folder name is invalid";
    case kErrorNoUnicodeTranslation: return "no mapping for the Unicode character exists";
    case kErrorUnknownRevision: return "the revision level is unknown";
    case kErrorCancelled: return "the operation was cancelled by the user";
    case kErrorTimeout: return "the operation returned because the timeout period expired";
    // This number and 1921 have no name in base/error.h, hence the literals.
    case 1392: return "the file or folder is corrupted and unreadable";
    case 1921: return "the name of the file cannot be resolved by the system";
    default: return "unknown error";
  }
}
