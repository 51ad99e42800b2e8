// Text: strict UTF-8 <-> UTF-16 conversion, the code-page conversion functions built on it, and
// the few UTF-16 string helpers the layers above need.
//
// UTF-8 conversion is strict in both directions: an ill-formed byte sequence (overlong form,
// surrogate code point, value above U+10FFFF, truncated sequence) or an unpaired surrogate is an
// error (ERROR_NO_UNICODE_TRANSLATION) and never a replacement character, so that text that
// reaches a file name, a registry key or a wire format is exactly the text that was meant.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/core_types.h"

// ---------------------------------------------------------------------------------------------
// Code-page conversion
// ---------------------------------------------------------------------------------------------
#define CP_ACP 0         // the "ANSI" code page: a setting, default 1252 (KR_ANSI_CODE_PAGE)
#define CP_OEMCP 1       // treated as 437
#define CP_THREAD_ACP 3  // same as CP_ACP
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// Counts follow the system rules: a source length of -1 means NUL-terminated (the NUL is converted
// and counted), a destination size of 0 asks for the size needed. Returns the number of units
// written (or needed); 0 on failure with the last error set:
//   ERROR_INVALID_PARAMETER (null source, source length 0 or below -1, destination size negative,
//     a default character with UTF-8), ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER,
//   ERROR_NO_UNICODE_TRANSLATION (ill-formed UTF-8 or UTF-16; for other code pages only with
//     MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS, otherwise the system's substitution applies).
// Code pages other than UTF-8 are converted through ICU; unknown ones give ERROR_INVALID_PARAMETER.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar);
UINT GetACP();
UINT GetOEMCP();
BOOL IsValidCodePage(UINT codePage);

// ---------------------------------------------------------------------------------------------
// String functions
// ---------------------------------------------------------------------------------------------
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

// Null pointers count as empty texts.
int lstrlenW(LPCWSTR s);
int lstrlenA(LPCSTR s);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
// Copies at most max-1 units and always terminates (max > 0). Returns dst, or null on bad input.
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
// Ordinal comparison, by UTF-16 unit; with ignoreCase both sides are upper-cased first (simple
// Unicode case mapping). A length of -1 means NUL-terminated. 0 on bad input.
int CompareStringOrdinal(LPCWSTR a, int aLen, LPCWSTR b, int bLen, BOOL ignoreCase);

// Bounded copies (sizes in characters including the NUL). On truncation the destination holds
// the truncated, terminated text and STRSAFE_E_INSUFFICIENT_BUFFER is returned.
HRESULT StringCchCopyW(LPWSTR dst, size_t cchDst, LPCWSTR src);
HRESULT StringCchCatW(LPWSTR dst, size_t cchDst, LPCWSTR src);
HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t* length);
HRESULT StringCchCopyA(LPSTR dst, size_t cchDst, LPCSTR src);
HRESULT StringCchCatA(LPSTR dst, size_t cchDst, LPCSTR src);
// printf-style formatting with the conventions of the wide system functions (see FormatW).
HRESULT StringCchPrintfW(LPWSTR dst, size_t cchDst, LPCWSTR format, ...);

namespace platform {

// Strict conversions. Return false (and leave `out` empty) on ill-formed input.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
bool Utf16ToUtf8(std::u16string_view in, std::string& out);
bool IsValidUtf8(std::string_view in);
bool IsValidUtf16(std::u16string_view in);
// The system's lenient reading, for text to be shown whatever it holds (a path that is not UTF-8):
// each maximal ill-formed subpart becomes one U+FFFD.
std::u16string Utf8ToUtf16Replacing(std::string_view in);

// Convenience forms for text known to be well formed (literals, names built by the program):
// throw std::invalid_argument on ill-formed input.
std::u16string U16(std::string_view utf8);
std::string U8(std::u16string_view utf16);

// Case mapping by simple Unicode rules, one UTF-16 unit at a time (surrogates unchanged).
char16_t ToUpper(char16_t c);
char16_t ToLower(char16_t c);
std::u16string UpperCase(std::u16string_view s);
std::u16string LowerCase(std::u16string_view s);
// Case-insensitive ordinal comparison: <0, 0, >0.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    return CompareNoCase(a, b) == 0;
}

// Length of a NUL-terminated wide text (0 for null).
std::size_t WideLength(const char16_t* s);

// printf-style formatting into a wide string, with the conventions of the wide system functions:
//   %s and %ls take const char16_t*, %hs and %S take const char* (UTF-8); %c takes a wide
//   character, %hc a narrow one; "(null)" prints for null strings;
//   integer sizes are those of the platform's types: no prefix and %l take 32 bits (int, LONG,
//   DWORD), %ll and %I64 take 64 bits, %z and %I take size_t;
//   flags, width, precision and '*' as in printf; %e %f %g %a take double; %p a pointer.
// An unknown conversion is copied as it stands.
std::u16string FormatW(const char16_t* format, ...);
std::u16string VFormatW(const char16_t* format, std::va_list args);

// The "ANSI" code page used for CP_ACP: the environment variable KR_ANSI_CODE_PAGE read at start,
// default 1252.
void SetAnsiCodePage(UINT codePage);

}  // namespace platform
