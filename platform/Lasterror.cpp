/*
 * Holds the Windows-style last error and translates errno values into such codes. The translation
 * only returns its result; storing it is up to the caller.
 */
#include "platform/Platform.h"

#include <cerrno>

namespace {
// One value per thread, so a failure in one thread does not overwrite another's code.
thread_local DWORD tLastError = ERROR_SUCCESS;
}

DWORD GetLastError() {
    return tLastError;
}

void SetLastError(DWORD code) {
    tLastError = code;
}

namespace platform {

// Several errno values can share a code: EROFS and EPERM both give ERROR_ACCESS_DENIED. Unlisted
// ones, such as EIO, give ERROR_GEN_FAILURE.
DWORD errorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
    case ENXIO:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
        return ERROR_BUSY;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
    case EFAULT:
        return ERROR_INVALID_PARAMETER;
    case ENODEV:
        return ERROR_DEV_NOT_EXIST;
    case ETIMEDOUT:
        return ERROR_SEM_TIMEOUT;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EINTR:
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace platform
