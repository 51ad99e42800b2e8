// The multi-language service the code-page functions are built on: the table of code pages with
// their web charset and family, the charset names with their internet encoding, strict
// conversion (through the platform's code-page conversion, with UTF-16 byte forms handled here)
// and detection (ICU's charset detector). Internal to the base library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core.h"

namespace krbase::multilang {

struct CodePageInfo {
    UINT codePage;
    UINT family;
    const char16_t* webCharset;
};

struct CharsetInfo {
    const char* name;
    UINT codePage;
    UINT internetEncoding;
};

// Whether the service can be reached; tests switch it off to exercise the fallbacks.
bool Available();
void SetAvailableForTesting(bool available);

// Largest input (bytes or UTF-16 units) the conversions accept; tests lower it.
std::size_t MaxUnits();
void SetMaxUnitsForTesting(std::size_t units);

// Null when the code page (resp. the charset name, any letter case) is not known.
const CodePageInfo* FindCodePage(UINT codePage);
const CharsetInfo* FindCharset(std::u16string_view name);

// S_OK when both code pages are known and text can move between them.
HRESULT IsConvertible(UINT from, UINT to);
// Strict conversions: E_INVALIDARG for an unknown code page, E_OUTOFMEMORY above MaxUnits,
// HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) for ill-formed input. `out` is written only
// on success.
HRESULT ToUnicode(UINT codePage, std::string_view in, std::u16string& out);
HRESULT FromUnicode(UINT codePage, std::u16string_view in, std::string& out);
HRESULT Convert(UINT from, UINT to, std::string_view in, std::string& out);
// S_OK with the family; E_INVALIDARG for an unknown code page.
HRESULT GetFamilyCodePage(UINT codePage, UINT* family);
// S_OK with the best candidate's code page; S_FALSE when nothing could be detected. `html`
// ignores markup.
HRESULT DetectCodePage(std::string_view text, bool html, UINT* codePage);

}  // namespace krbase::multilang
