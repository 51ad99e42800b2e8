// Message texts of error codes (FormatMessage).
#pragma once

#include <cstdarg>

#include "platform/core_types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) (static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))

// Supported: FORMAT_MESSAGE_FROM_SYSTEM (the text of a Win32 error code or an HRESULT, ending in
// "\r\n" as system texts do; an HRESULT of facility 7 gives its Win32 code's text) and
// FORMAT_MESSAGE_FROM_STRING, both with FORMAT_MESSAGE_IGNORE_INSERTS only (inserts are left as
// written). With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really an LPWSTR* that receives a
// block from LocalAlloc (free it with LocalFree) and `size` is a minimum. Returns the number of
// characters written without the NUL; 0 with the last error ERROR_MR_MID_NOT_FOUND for a code
// without a text, ERROR_INSUFFICIENT_BUFFER for a short buffer, ERROR_INVALID_PARAMETER for
// unsupported flags or inserts that would have to be filled.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);

// The calling thread's locale: a number kept per thread that nothing of the platform reads (texts
// are not localised here); LOCALE_USER_DEFAULT (0x0400) until the thread sets one. SetThreadLocale
// always succeeds.
LCID GetThreadLocale();
BOOL SetThreadLocale(LCID locale);
