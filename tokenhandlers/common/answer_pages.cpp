// The answer pages and how the address goes into them.
#include <cstring>

#include "baselib/KrBase.h"
#include "tokenhandlers/TokenHandling.h"

namespace krtoken {

namespace {

// The success page is read printf-style by the MIME filter, so its literal percent signs are
// doubled.
constexpr char kSuccess[] =
    "<html><head><title>Orvanta Encryption</title>\n"
    "<style type=\"text/css\">body { font-family: Verdana, Arial, sans-serif; font-size: 10pt; margin: 0; }\n"
    "table.frame { width: 700px; border: 1px solid #6d87a8; } td.top { height: 100%%; padding: 12px; }</style>\n"
    "</head><body>\n<table class=\"frame\" width=\"700\" cellspacing=\"0\" cellpadding=\"0\"><tr><td class=\"top\">\n"
    "<p>Your key for %s has been stored successfully.</p>\n"
    "<p>You can now create and view secure messages and files with that address.</p>\n"
    "<p>You may close this window.</p>\n"
    "</td></tr></table>\n</body></html>\n";

// This text holds no percent sign, so it reads the same whether or not a reader collapses doubled
// ones. Keep that in mind when adding a style such as a percentage height.
constexpr char kFailure[] =
    "<html><head><title>Orvanta Encryption</title>\n"
    "<style type=\"text/css\">body { font-family: Verdana, Arial, sans-serif; font-size: 10pt; margin: 0; }\n"
    "table.frame { width: 700px; border: 1px solid #6d87a8; } td.top { padding: 12px; }</style>\n"
    "</head><body>\n<table class=\"frame\" width=\"700\" cellspacing=\"0\" cellpadding=\"0\"><tr><td class=\"top\">\n"
    "<p>An error has occurred while trying to retrieve your key.</p>\n"
    "<p>Please try again later.</p>\n"
    "<p>You may close this window.</p>\n"
    "</td></tr></table>\n</body></html>\n";

std::vector<BYTE> Bytes(const char* text)
{
    // The terminating zero is left out, so the resource is exactly the page's text.
    return std::vector<BYTE>(text, text + std::strlen(text));
}

}  // namespace

void FillAnswerPages(platform::ResourceTable& table)
{
    table.Data(platform::ResourceId::From(RT_HTML), static_cast<int>(kSuccessPage), Bytes(kSuccess));
    table.Data(platform::ResourceId::From(RT_HTML), static_cast<int>(kFailurePage), Bytes(kFailure));
}

std::optional<std::string> LoadHtml(HMODULE module, UINT id)
{
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), RT_HTML);
    if (!found) return std::nullopt;
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    if (!bytes) return std::nullopt;
    // The resource's size bounds the copy, because resource data need not end in a zero byte. The
    // string supplies its own terminator, which is what stops the strlen below when the data has
    // none.
    std::string text(bytes, SizeofResource(module, found));
    // The page is text up to its first zero byte.
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string PlaceIdentity(std::string_view page, std::string_view identity, bool collapsePercents)
{
    std::string out;
    // This is only a first guess at the size. Escaping can more than double a character, as "<"
    // becomes the four characters of "&lt;", and the string then grows by itself.
    out.reserve(page.size() + identity.size() * 2);
    bool placed = false;
    for (std::size_t i = 0; i < page.size(); ++i) {
        // A percent sign at the very end has no partner to examine and is copied as it is.
        if (page[i] == '%' && i + 1 < page.size()) {
            // This test must come before the one for "%s", and it skips both characters. For "%%s"
            // the pair yields "%" and the "s" is then copied plainly. Without collapsing, the
            // first "%" is copied and the second one starts a "%s", so the address lands after a
            // percent sign.
            if (collapsePercents && page[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (!placed && page[i + 1] == 's') {
                // The address goes straight to the output while the loop walks only the page, so a
                // "%s" inside the address is not scanned again.
                out += KrBase::EscapeHTML(std::string(identity));
                placed = true;
                ++i;
                continue;
            }
        }
        out += page[i];
    }
    return out;
}

std::string DataAddress(std::string_view page)
{
    return "data:text/html;base64," + KrBase::Base64Encode(std::string(page));
}

HMODULE ModuleOf(const void* address)
{
    // The lookup leaves the module's reference count alone, so callers must not free the handle,
    // and it holds only as long as the module stays loaded.
    HMODULE self = nullptr;
    // An address the library table does not know lies in the program itself.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &self) ||
        !self)
        return GetModuleHandleW(nullptr);
    WCHAR own[4096], program[4096];
    const DWORD n = GetModuleFileNameW(self, own, 4096);
    const DWORD m = GetModuleFileNameW(nullptr, program, 4096);
    // The lookup can give the program under a handle other than the one GetModuleHandleW(nullptr)
    // returns. Equal paths reveal that case, and callers then get the same handle for the program
    // either way. If a path cannot be read its length is 0 and the handle found is kept.
    if (n && n == m && std::u16string_view(own, n) == std::u16string_view(program, m)) return GetModuleHandleW(nullptr);
    return self;
}

}  // namespace krtoken
