/*
 * Answers FormatMessage calls from two built-in English tables or from a string the caller
 * supplies, and keeps a locale value for each thread. Both entry points first have Message build
 * the whole text as UTF-16, then pass it to Deliver, which copies it into the caller's buffer or
 * into a block it allocates. The narrow entry point converts the text to UTF-8 between the two
 * steps, so lengths and sizes there count bytes. A failure returns 0 with the last error set at
 * the step that failed. The thread locale is held apart from this and plays no part in choosing a
 * text.
 */
#include "platform/core_message.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/core_errors.h"
#include "platform/core_string.h"
#include "platform/kernel.h"  // LocalAlloc: callers free system message buffers with LocalFree

namespace {

// One row of a table. The text is a string literal, so it lives as long as the program and nobody
// frees it. It is stored without a line break, because Message appends one.
struct Text {
    // Unsigned, so HRESULT constants are cast on entry to the table and compare equal to the id a
    // caller passes.
    DWORD code;
    const char16_t* text;
};

// Texts of the codes this layer and its users report.
const Text kWin32[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, u"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, u"The file cannot be found."},
    {ERROR_PATH_NOT_FOUND, u"The path cannot be found."},
    {ERROR_TOO_MANY_OPEN_FILES, u"Too many files are open."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"There is not enough memory to complete the operation."},
    {ERROR_BAD_FORMAT, u"The file is not in a format that can be loaded."},
    {ERROR_INVALID_DATA, u"The data is not valid."},
    {ERROR_OUTOFMEMORY, u"There is not enough memory to complete the operation."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_WRITE_PROTECT, u"The medium is write-protected."},
    {ERROR_SHARING_VIOLATION, u"The file is in use by another process."},
    {ERROR_LOCK_VIOLATION, u"A part of the file is locked by another process."},
    {ERROR_HANDLE_EOF, u"The end of the file has been reached."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_FILE_EXISTS, u"The file already exists."},
    {ERROR_INVALID_PARAMETER, u"A parameter is not valid."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_FILE_TOO_LARGE, u"The file size exceeds the limit allowed."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported here."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed is too small."},
    {ERROR_INVALID_NAME, u"The file name, folder name or volume label syntax is not valid."},
    {ERROR_MOD_NOT_FOUND, u"The specified module cannot be found."},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure cannot be found."},
    {ERROR_NEGATIVE_SEEK, u"An attempt was made to move the file pointer before the start of the file."},
    {ERROR_DIR_NOT_EMPTY, u"The folder is not empty."},
    {ERROR_BAD_PATHNAME, u"The path is not valid."},
    {ERROR_BUSY, u"The resource is in use."},
    {ERROR_ALREADY_EXISTS, u"The object already exists."},
    {ERROR_ENVVAR_NOT_FOUND, u"The environment variable cannot be found."},
    {ERROR_FILENAME_EXCED_RANGE, u"The file name is too long."},
    {ERROR_MORE_DATA, u"More data is available."},
    {ERROR_NO_MORE_ITEMS, u"There are no more items."},
    {ERROR_DIRECTORY, u"The folder name is not valid."},
    {ERROR_FILE_SYSTEM_LIMITATION, u"The file system there cannot do what the operation needs."},
    {ERROR_OPERATION_ABORTED, u"The operation was aborted."},
    {ERROR_NOACCESS, u"The memory location cannot be accessed."},
    {ERROR_INVALID_FLAGS, u"The flags are not valid."},
    {ERROR_BADDB, u"The configuration registry database is corrupt."},
    {ERROR_BADKEY, u"The configuration registry key is not valid."},
    {ERROR_CANTOPEN, u"The configuration registry key cannot be opened."},
    {ERROR_CANTREAD, u"The configuration registry key cannot be read."},
    {ERROR_CANTWRITE, u"The configuration registry key cannot be written."},
    {ERROR_REGISTRY_CORRUPT, u"The registry is corrupt."},
    {ERROR_REGISTRY_IO_FAILED, u"The registry could not read or write its files."},
    {ERROR_KEY_DELETED, u"The registry key has been marked for deletion."},
    {ERROR_NO_UNICODE_TRANSLATION, u"The text has no mapping in the target character set."},
    {ERROR_DLL_INIT_FAILED, u"The initialisation routine of a library failed."},
    {ERROR_NOT_FOUND, u"Element not found."},
    {ERROR_CANCELLED, u"The operation was cancelled by the user."},
    {ERROR_CONNECTION_REFUSED, u"The remote computer refused the network connection."},
    {ERROR_NETWORK_UNREACHABLE, u"The network location cannot be reached."},
    {ERROR_BAD_NETPATH, u"The network path was not found."},
    {ERROR_HOST_UNREACHABLE, u"The remote host cannot be reached."},
    {ERROR_CONNECTION_ABORTED, u"The network connection was aborted by the local system."},
    {ERROR_TIMEOUT, u"The operation returned because the time-out period expired."},
    {ERROR_INVALID_STATE, u"The group or resource is not in the correct state."},
};

// Codes of the form 0x8007xxxx do not belong here: Lookup reduces them to their low 16 bits before
// it picks a table, so such a row would never match. Their texts go in kWin32.
const Text kHresults[] = {
    {static_cast<DWORD>(S_FALSE), u"The operation completed, with a negative answer."},
    {static_cast<DWORD>(E_UNEXPECTED), u"Catastrophic failure."},
    {static_cast<DWORD>(E_NOTIMPL), u"Not implemented."},
    {static_cast<DWORD>(E_NOINTERFACE), u"No such interface is supported."},
    {static_cast<DWORD>(E_POINTER), u"The pointer is not valid."},
    {static_cast<DWORD>(E_ABORT), u"The operation was aborted."},
    {static_cast<DWORD>(E_FAIL), u"Unspecified error."},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION), u"The class does not support aggregation."},
    {static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE), u"The class factory cannot supply the requested class."},
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), u"The class is not registered."},
    {static_cast<DWORD>(CO_E_NOTINITIALIZED), u"COM has not been initialised on this thread."},
    {static_cast<DWORD>(CO_E_CLASSSTRING), u"The class string is not valid."},
    {static_cast<DWORD>(CO_E_DLLNOTFOUND), u"The in-process server library cannot be found."},
    {static_cast<DWORD>(CO_E_ERRORINDLL), u"The in-process server library is not valid."},
    {static_cast<DWORD>(RPC_E_CHANGED_MODE), u"The threading model of the thread cannot be changed after it was set."},
    {static_cast<DWORD>(DISP_E_UNKNOWNNAME), u"Unknown name."},
    {static_cast<DWORD>(DISP_E_MEMBERNOTFOUND), u"Member not found."},
    {static_cast<DWORD>(DISP_E_PARAMNOTFOUND), u"Parameter not found."},
    {static_cast<DWORD>(DISP_E_TYPEMISMATCH), u"Type mismatch."},
    {static_cast<DWORD>(DISP_E_BADVARTYPE), u"The variant type is not valid."},
    {static_cast<DWORD>(DISP_E_EXCEPTION), u"An exception occurred."},
    {static_cast<DWORD>(DISP_E_OVERFLOW), u"Out of present range."},
    {static_cast<DWORD>(DISP_E_BADINDEX), u"The index is not valid."},
    {static_cast<DWORD>(DISP_E_ARRAYISLOCKED), u"The memory is locked."},
    {static_cast<DWORD>(DISP_E_BADPARAMCOUNT), u"The number of parameters is not valid."},
    {static_cast<DWORD>(STG_E_FILENOTFOUND), u"The file cannot be found."},
    {static_cast<DWORD>(STG_E_ACCESSDENIED), u"Access is denied."},
    {static_cast<DWORD>(STG_E_SHAREVIOLATION), u"The file is in use by another process."},
    {static_cast<DWORD>(STG_E_INVALIDFUNCTION), u"The function is not valid here."},
    {static_cast<DWORD>(CONNECT_E_NOCONNECTION), u"There is no such connection."},
    {static_cast<DWORD>(CONNECT_E_CANNOTCONNECT), u"The sink does not support the connection's interface."},
};

// Finds the fixed text for a code, or null when neither table's row fits. The id is normalised
// first and the table chosen from the result, so the order of the first two statements matters.
const char16_t* Lookup(DWORD id)
{
    // For example, 0x80070005 becomes 5, which is ERROR_ACCESS_DENIED, and yields "Access is
    // denied."
    if ((id & 0xFFFF0000u) == 0x80070000u) id &= 0xFFFF;  // facility 7: the Win32 code's text
    // The high bit marks a failure HRESULT. S_FALSE has that bit clear although its text is kept
    // with the HRESULTs, hence the separate test.
    const Text* begin = (id & 0x80000000u) || id == static_cast<DWORD>(S_FALSE) ? kHresults : kWin32;
    const Text* end = begin == kHresults ? kHresults + std::size(kHresults) : kWin32 + std::size(kWin32);
    // A linear scan in which the first match wins, so the rows need no sorting, but a second row
    // for the same code would stay hidden.
    for (const Text* t = begin; t != end; ++t) {
        if (t->code == id) return t->text;
    }
    return nullptr;
}

// The message as it will be written, or false with the last error set.
bool Message(DWORD flags, LPCVOID source, DWORD id, std::u16string* out, bool narrowSource)
{
    // A flag outside this set, such as one asking for a module's message table or for an argument
    // array, makes the call fail instead of being ignored. The width bits are let through, but the
    // text is not wrapped to them.
    const DWORD known = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_STRING |
                        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    bool fromSystem = flags & FORMAT_MESSAGE_FROM_SYSTEM, fromString = flags & FORMAT_MESSAGE_FROM_STRING;
    // The two source flags are equal when both or neither are given; exactly one must be set.
    if ((flags & ~known) || fromSystem == fromString) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // For a system message the source pointer is not looked at, and the insert check further down
    // is skipped; the table texts contain no percent sign.
    if (fromSystem) {
        const char16_t* text = Lookup(id);
        if (!text) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return false;
        }
        *out = text;
        *out += u"\r\n";
        return true;
    }
    // Must come before the casts below, which read the source as a terminated string.
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The untyped pointer does not tell its character width, so the entry point does: bytes of
    // UTF-8 from FormatMessageA, UTF-16 units from FormatMessageW. A wrong flag would read the
    // string in the wrong unit.
    if (narrowSource) {
        if (!platform::Utf8ToUtf16(static_cast<const char*>(source), *out)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
    } else {
        *out = static_cast<const char16_t*>(source);
    }
    // Inserts would need the arguments, which are not supported: they must be ignored.
    if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && out->find(u'%') != std::u16string::npos) {
        // A lone percent sign is enough: "50% done" is refused here, yet passes through unchanged
        // with FORMAT_MESSAGE_IGNORE_INSERTS.
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// Hands the text over with its terminator and returns its length without it. Sizes count units of
// Ch, not bytes. An empty text also returns 0, and Deliver sets no error for it.
template <typename Ch>
DWORD Deliver(DWORD flags, const std::basic_string<Ch>& text, Ch* buffer, DWORD size)
{
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // With this flag the buffer argument is really the address of the caller's pointer, which
        // is written only once the block is filled; on failure it keeps its old value.
        auto** target = reinterpret_cast<Ch**>(buffer);
        if (!target) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Here size is a minimum, not a limit: a text of 10 units gets 11 with size 0, and 64 with
        // size 64.
        std::size_t count = std::max<std::size_t>(text.size() + 1, size);
        auto* block = static_cast<Ch*>(LocalAlloc(LMEM_ZEROINIT, count * sizeof(Ch)));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(Ch));
        *target = block;
        return static_cast<DWORD>(text.size());
    }
    // A text of 5 units needs a size of at least 6. A shorter buffer is left untouched; the text
    // is never truncated.
    if (!buffer || size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Ch));
    return static_cast<DWORD>(text.size());
}

}  // namespace

// The unnamed parameters, the language and the insert arguments, have no influence on the result.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, va_list*)
{
    std::u16string text;
    if (!Message(flags, source, messageId, &text, false)) return 0;
    return Deliver(flags, text, buffer, size);
}

// A string source goes from UTF-8 to UTF-16 and back, so Message can apply the same checks to both
// entry points.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*)
{
    std::u16string text;
    if (!Message(flags, source, messageId, &text, true)) return 0;
    std::string narrow;
    if (!platform::Utf16ToUtf8(text, narrow)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // The size is compared with the converted text, so a character beyond ASCII takes two to four
    // units of the caller's buffer.
    return Deliver(flags, narrow, buffer, size);
}

namespace {
// Each thread starts with this default, and a change made on one thread is not seen by another.
thread_local LCID t_threadLocale = 0x0400;  // LOCALE_USER_DEFAULT
}  // namespace

LCID GetThreadLocale()
{
    return t_threadLocale;
}

// Stores the value as given for the calling thread and reports success whatever it is; a later
// GetThreadLocale on that thread returns it.
BOOL SetThreadLocale(LCID locale)
{
    t_threadLocale = locale;
    return TRUE;
}
