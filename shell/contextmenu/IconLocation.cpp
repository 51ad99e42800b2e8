// The icon of PDF containers: the icon of the file type inside, the PDF icon for a plain PDF.
#include <algorithm>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "context_menu_module.h"
#include "platform/shell.h"
#include "shell/KrContextMenuImpl.h"

namespace {

// An icon location "file,index": the file and the (signed) index; false without a file.
bool SplitLocation(const std::u16string& location, std::u16string* file, int* index)
{
    // Tokens are trimmed and blank ones dropped, so the first text found is the file: "a.exe, -154
    // " gives "a.exe" and -154. Tokens after the second are ignored.
    std::vector<std::u16string> tokens;
    std::size_t start = 0;
    // The "<=" gives an empty location one pass with an empty token; comma + 1 then exceeds the
    // size and ends the loop.
    while (start <= location.size()) {
        std::size_t comma = location.find(u',', start);
        if (comma == std::u16string::npos) comma = location.size();
        std::u16string token = KrBase::TrimString(location.substr(start, comma - start), u" \t\r\n");
        if (!token.empty()) tokens.push_back(std::move(token));
        start = comma + 1;
    }
    if (tokens.empty()) return false;
    *file = tokens[0];
    *index = 0;
    if (tokens.size() > 1) {
        // std::stoi throws when the text is no number or does not fit an int; the file is then
        // kept with index 0.
        try {
            *index = std::stoi(KrBase::AStringFromW(tokens[1]));
        } catch (const std::exception&) {
            *index = 0;
        }
    }
    return true;
}

// The registered icon of an extension; false when the lookup failed.
bool IconOfExtension(const std::u16string& extension, std::u16string* file, int* index)
{
    if (extension.empty()) return false;
    const std::u16string answer = KrBase::GetDefaultIconForExtension(extension);
    // An answer that contains "<LOG>" counts as a failed lookup, just like an empty one.
    if (answer.empty() || answer.find(u"<LOG>") != std::u16string::npos) return false;
    // Variables are expanded before the split, so the file handed back holds no known variable any
    // more.
    return SplitLocation(KrBase::ExpandEnvironmentStrings(answer), file, index);
}

}  // namespace

extern "C" KR_SHELL_EXPORT HRESULT fnGetIconLocation(UINT, LPWSTR iconFile, UINT size, int* index, UINT* outFlags,
                                                     LPCWSTR path)
{
    int ownIndex = 0;
    UINT ownFlags = 0;
    // Null out-pointers are redirected to locals, so the writes below need no checks of their own.
    if (!index) index = &ownIndex;
    if (!outFlags) outFlags = &ownFlags;
    *index = 0;
    *outFlags = 0;
    try {
        const std::u16string file = path ? path : u"";
        std::u16string icon;
        int at = 0;
        std::u16string inner;
        // A container whose inner type has no icon does not fall back to the PDF icon; it gets the
        // generic one below.
        const bool found = KrFileTools::FilePathIsKrPDFWithExtension(file, false, &inner)
                               ? IconOfExtension(KrBase::LoweredString(inner), &icon, &at)
                               : IconOfExtension(u"pdf", &icon, &at);
        if (!found) {
            icon = KrBase::ExpandEnvironmentStrings(u"%SystemRoot%\\system32\\shell32.dll");
            at = 0;
        }
        // The out values are set only after the copy, the last step before success.
        shell::CopyToBuffer(icon, iconFile, size);
        *index = at;
        *outFlags = GIL_DONTCACHE;
        return S_OK;
    } catch (...) {
        *index = 0;
        *outFlags = 0;
        return S_FALSE;
    }
}
