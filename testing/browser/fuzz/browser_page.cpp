// The form reader and the page text on arbitrary pages: a form, once read whole, is not changed
// by what follows it; a page cut short gives no form or that same whole form; the text is never
// longer than the page.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string page(reinterpret_cast<const char*>(data), size);
    const auto form = krbrowser::ReadPostForm(page);
    auto same = [&form](const std::optional<std::vector<krbrowser::FormField>>& other) {
        if (!other || other->size() != form->size()) return false;
        for (std::size_t i = 0; i < form->size(); ++i) {
            if ((*form)[i].type != (*other)[i].type || (*form)[i].name != (*other)[i].name ||
                (*form)[i].value != (*other)[i].value)
                return false;
        }
        return true;
    };
    // A cut page has no form, or the whole form when its end tag came before the cut.
    for (std::size_t cut : {size / 2, size ? size - 1 : 0}) {
        const auto part = krbrowser::ReadPostForm(page.substr(0, cut));
        if (part && !(form && same(part))) __builtin_trap();
    }
    // What follows a whole form does not change it.
    if (form && !same(krbrowser::ReadPostForm(page + "<input name=\"late\"></form><form method=post>")))
        __builtin_trap();
    if (krbrowser::PageText(page).size() > page.size()) __builtin_trap();
    return 0;
}
