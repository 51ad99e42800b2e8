// The form reader and the page text on arbitrary pages: a form, once read whole, is not changed
// by what follows it; a form is never read from a page cut before its end tag; the text is never
// longer than the page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string page(reinterpret_cast<const char*>(data), size);
    const auto form = krbrowser::ReadPostForm(page);
    if (form) {
        const auto longer = krbrowser::ReadPostForm(page + "<input name=\"late\"></form><form method=post>");
        if (!longer || longer->size() != form->size()) __builtin_trap();
        for (std::size_t i = 0; i < form->size(); ++i) {
            if ((*form)[i].name != (*longer)[i].name || (*form)[i].value != (*longer)[i].value) __builtin_trap();
        }
        // Without its last character the end tag is incomplete, so the form is not whole.
        if (page.back() == '>' && page.size() >= 7 && page.compare(page.size() - 7, 7, "</form>") == 0 &&
            krbrowser::ReadPostForm(page.substr(0, page.size() - 1)))
            __builtin_trap();
    }
    if (krbrowser::PageText(page).size() > page.size()) __builtin_trap();
    return 0;
}
