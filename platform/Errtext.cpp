/*
 * Turns a Windows error code into a fixed English sentence through one switch, with no state and
 * no lookup in the system's own message tables.
 */
#include "platform/Platform.h"

namespace platform {

// Two constants with the same value would not compile here, so a code added to the list must
// differ in number from those present.
std::string errorText(DWORD code) {
    switch (code) {
    // Success has a text of its own, so an empty result does not mean that nothing went wrong.
    case ERROR_SUCCESS:
        return "Success.";
    case ERROR_INVALID_FUNCTION:
        return "Function not supported by the device.";
    case ERROR_FILE_NOT_FOUND:
        return "File or device not found.";
    case ERROR_PATH_NOT_FOUND:
        return "Path not found.";
    case ERROR_ACCESS_DENIED:
        return "Access denied: no read-write access to the device node (check the udev rules or group "
               "membership).";
    case ERROR_INVALID_HANDLE:
        return "Invalid handle.";
    case ERROR_HOTKEY_ALREADY_REGISTERED:
        return "Hot key is already registered.";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "Out of memory.";
    case ERROR_NOT_READY:
        return "Device not ready.";
    case ERROR_BAD_COMMAND:
        return "Command not recognised by the device.";
    case ERROR_CRC:
        return "Data error (cyclic redundancy check).";
    case ERROR_BAD_LENGTH:
        return "Command length is wrong.";
    case ERROR_WRITE_FAULT:
        return "Device write failed.";
    case ERROR_READ_FAULT:
        return "Device read failed.";
    case ERROR_GEN_FAILURE:
        return "Device attached to the system is not working.";
    // openScsiNode gives this code when an sg node opened exclusively answers EBUSY, which is why
    // the text speaks of another program and not of a broken device.
    case ERROR_SHARING_VIOLATION:
        return "In use by another program.";
    case ERROR_NOT_SUPPORTED:
        return "Request not supported.";
    case ERROR_DEV_NOT_EXIST:
        return "Device no longer available.";
    case ERROR_FILE_EXISTS:
        return "File exists.";
    case ERROR_INVALID_PARAMETER:
        return "Invalid parameter.";
    case ERROR_BROKEN_PIPE:
        return "Pipe ended.";
    case ERROR_SEM_TIMEOUT:
        return "Timed out.";
    case ERROR_INSUFFICIENT_BUFFER:
        return "Buffer too small.";
    // LoadLibraryA sets this after any failed dlopen, so the file may exist and still not be
    // loadable.
    case ERROR_MOD_NOT_FOUND:
        return "Module not found.";
    case ERROR_PROC_NOT_FOUND:
        return "Procedure not found in the module.";
    case ERROR_BUSY:
        return "Resource busy.";
    case ERROR_ALREADY_EXISTS:
        return "Already exists.";
    // A wait call hands this back as its result, whereas ERROR_SEM_TIMEOUT above is a separate
    // code with its own text.
    case WAIT_TIMEOUT:
        return "Wait timed out.";
    case ERROR_NO_MORE_ITEMS:
        return "No more data.";
    case ERROR_OPERATION_ABORTED:
        return "I/O aborted.";
    case ERROR_IO_INCOMPLETE:
        return "Overlapped I/O not complete.";
    case ERROR_IO_PENDING:
        return "Overlapped I/O in progress.";
    case ERROR_NOACCESS:
        return "Invalid memory access.";
    case ERROR_IO_DEVICE:
        return "I/O device error.";
    case ERROR_DEVICE_NOT_CONNECTED:
        return "Device not connected.";
    case ERROR_NOT_FOUND:
        return "Element not found.";
    // Unlisted codes give an empty string, which lets a caller notice them and show the bare
    // number instead.
    default:
        return std::string();
    }
}

} // namespace platform
