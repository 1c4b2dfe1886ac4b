#include <cerrno>

#include "base/error.h"
#include "base/posix_support.h"

uint32_t ErrorFromErrno(int e) {
  switch (e) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES: return kErrorAccessDenied;
    case EPERM: return kErrorAccessDenied;
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorOutOfMemory;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EPIPE: return kErrorBrokenPipe;
    case EISDIR: return kErrorAccessDenied;
    case EMFILE: return kErrorTooManyOpenFiles;
    case ENFILE: return kErrorTooManyOpenFiles;
    default: return kErrorGenFailure;
  }
}

uint32_t LastOsError() {
  return ErrorFromErrno(errno);
}
