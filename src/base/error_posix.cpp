/*
 * Turns errno values into Windows error numbers and readable words, and joins the two in a Status.
 * The number comes from the switch in ErrorFromErrno and the words from the C library through
 * ErrnoText; ErrnoStatus derives both from one errno, while PathErrnoStatus lets the caller choose
 * the number. SystemErrorText starts from a Windows number instead and needs no errno. Only
 * LastOsError reads errno itself; the other functions take the value as an argument, so a caller
 * has to save it before another call can overwrite it.
 */
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/posix_support.h"
#include "base/status.h"

namespace {

// strerror_r comes in two forms, chosen by the C library's feature macros: the GNU one returns
// the text, the XSI one fills the buffer and returns 0.
[[maybe_unused]] const char* StrerrorText(const char* returned, const char*) {
  return returned;
}
// Overload resolution on the type strerror_r returns picks one of the two helpers at compile time,
// so the other stays unused in that build. Here a nonzero result means failure, and null sends
// ErrnoText to its fallback.
[[maybe_unused]] const char* StrerrorText(int returned, const char* buffer) {
  return returned == 0 ? buffer : nullptr;
}

}  // namespace

// Several errno values share a number, so the mapping cannot be reversed: EACCES, EPERM and EISDIR
// all give 5, and only the words kept in the Status still tell them apart.
uint32_t ErrorFromErrno(int e) {
  // The nearest Windows number for each errno; what has none is a failing device (31).
  switch (e) {
    case 0: return kErrorSuccess;
    // POSIX also reports ENOENT when a parent folder is missing, so that case gives 2 here; 3
    // comes only from ENOTDIR. Code that asks whether a path is gone has to accept both.
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE: return kErrorTooManyOpenFiles;
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES: return kErrorAccessDenied;
    case EPERM: return kErrorAccessDenied;
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorOutOfMemory;
    case EXDEV: return kErrorNotSameDevice;
    case EROFS: return kErrorWriteProtect;
    case ETXTBSY: return kErrorSharingViolation;
    case ENOSYS: return kErrorNotSupported;
    case EOPNOTSUPP: return kErrorNotSupported;
    case ENODEV: return kErrorDevNotExist;
    case ENXIO: return kErrorDevNotExist;
    // Transfer in files.cpp takes this number, like those for EPIPE and ECONNABORTED, as the other
    // side closing and not as a failed transfer.
    case ECONNRESET: return kErrorNetnameDeleted;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOSPC: return kErrorDiskFull;
    // A used-up quota counts as a full disk, so Transfer ends a partly done write with the count
    // moved so far instead of an error.
    case EDQUOT: return kErrorDiskFull;
    case ESPIPE: return kErrorSeekOnDevice;
    // DeleteTree depends on this number: it is the answer that makes it list a folder and delete
    // the contents first.
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EBUSY: return kErrorBusy;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EFBIG: return kErrorFileTooLarge;
    case EOVERFLOW: return kErrorArithmeticOverflow;
    case EFAULT: return kErrorNoAccess;
    case EILSEQ: return kErrorNoUnicodeTranslation;
    case EIO: return kErrorIoDevice;
    case ECANCELED: return kErrorCancelled;
    case ECONNABORTED: return kErrorConnectionAborted;
    case ETIMEDOUT: return kErrorTimeout;
    case ELOOP: return kErrorCantResolveFilename;
    default: return kErrorGenFailure;
  }
}

std::string ErrnoText(int e) {
  char buffer[256];
  // The XSI form may leave the buffer untouched; starting with an empty text makes that case
  // detectable below.
  buffer[0] = 0;
  const char* text = StrerrorText(strerror_r(e, buffer, sizeof(buffer)), buffer);
  // Without a usable text the number itself is shown, so 9999 would read "errno 9999".
  if (text == nullptr || text[0] == 0) return "errno " + std::to_string(e);
  return text;
}

Status ErrnoStatus(int e) {
  return PathErrnoStatus(ErrorFromErrno(e), e);
}

// Takes the number apart from errno, for a caller that knows better than the table:
// kErrorPathNotFound with ENOENT gives 3 together with the system's words for ENOENT.
Status PathErrnoStatus(uint32_t code, int e) {
  try {
    return Status::FromSystem(code, ErrnoText(e));
  } catch (const std::bad_alloc&) {
    // Building the words can run out of memory; the failure is then still reported by its number,
    // without words.
    return Status(code);
  }
}

// Call it directly after the failing call, since later library calls may change errno.
uint32_t LastOsError() {
  return ErrorFromErrno(errno);
}

// Expects a Windows number, not an errno: on Linux EEXIST is 17, which would read here as a move
// to a different disk drive. A number added to error.h needs a case here too, or it reads "unknown
// error".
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
    case kErrorNotSameDevice: return "the file cannot be moved to a different disk drive";
    case kErrorNoMoreFiles: return "there are no more files";
    case kErrorWriteProtect: return "the media is write protected";
    case kErrorGenFailure: return "a device attached to the system is not functioning";
    case kErrorSharingViolation: return "the file is being used by another process";
    case kErrorLockViolation: return "another process has locked a portion of the file";
    case kErrorHandleEof: return "reached the end of the file";
    case kErrorHandleDiskFull: return "the disk is full";
    case kErrorNotSupported: return "the request is not supported";
    case kErrorDevNotExist: return "the device is no longer available";
    case kErrorUnexpectedNetworkError: return "an unexpected network error occurred";
    case kErrorNetnameDeleted: return "the network name is no longer available";
    case kErrorFileExists: return "the file exists";
    case kErrorInvalidParameter: return "the parameter is incorrect";
    case kErrorBrokenPipe: return "the pipe has been ended";
    case kErrorDiskFull: return "there is not enough space on the disk";
    case kErrorInsufficientBuffer: return "the data area passed is too small";
    case kErrorInvalidName: return "the file name, folder name or volume label syntax is incorrect";
    case kErrorSeekOnDevice: return "the file pointer cannot be set on the device or file";
    case kErrorDirNotEmpty: return "the folder is not empty";
    case kErrorBusy: return "the requested resource is in use";
    case kErrorAlreadyExists: return "a file that already exists cannot be created";
    case kErrorFilenameExcedRange: return "the file name or extension is too long";
    case kErrorFileTooLarge: return "the file size exceeds the limit allowed";
    case kErrorNoData: return "the pipe is being closed";
    case kErrorMoreData: return "more data is available";
    case kErrorNoMoreItems: return "no more data is available";
    case kErrorDirectory: return "the folder name is invalid";
    case kErrorArithmeticOverflow: return "arithmetic result exceeded 32 bits";
    case kErrorNoAccess: return "invalid access to memory location";
    case kErrorNoUnicodeTranslation: return "no mapping for the Unicode character exists";
    case kErrorIoDevice: return "the request could not be performed because of an I/O device error";
    case kErrorNotFound: return "element not found";
    case kErrorCancelled: return "the operation was cancelled by the user";
    case kErrorConnectionAborted: return "the network connection was aborted by the local system";
    case kErrorUnknownRevision: return "the revision level is unknown";
    case kErrorFileCorrupt: return "the file or folder is corrupted and unreadable";
    case kErrorTimeout: return "the operation returned because the timeout period expired";
    case kErrorCantResolveFilename: return "the name of the file cannot be resolved by the system";
    default: return "unknown error";
  }
}
