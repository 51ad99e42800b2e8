// The text of a note's recipient field, as anyone typing or pasting into it may leave it (the
// input's bytes are its UTF-16 code units). Read whole it gives what its ";"-separated entries
// give one after the other, up to the first entry that opens "<" without closing it; every entry
// gives at most one address, bracketed addresses hold no ">", and each name without an address
// lands in exactly one of the two name lists.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "KrRecipientHandler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The address book lives below the platform root: a folder of the run's own (an empty book).
    char folder[] = "/tmp/kr-fuzz-oe-recipients-XXXXXX";
    if (mkdtemp(folder)) setenv("KR_PLATFORM_ROOT", folder, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096) return 0;
    std::u16string text(size / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
    KrRecipientHandler handler(nullptr, nullptr, nullptr, nullptr);
    KrStringList addresses, lists, unresolved;
    bool whole = handler.ExtractAndValidateRecipientAddresses(text, addresses, lists, unresolved);

    KrStringList pieceAddresses, pieceLists, pieceUnresolved;
    bool pieces = true;
    std::size_t start = 0, entries = 0, names = 0;
    while (pieces && start <= text.size()) {
        std::size_t end = text.find(u';', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        ++entries;
        std::size_t open = entry.find(u'<');
        if (open == std::u16string::npos) ++names;
        if (open != std::u16string::npos && entry.find(u'>', open + 1) == std::u16string::npos) pieces = false;
        bool ok = handler.ExtractAndValidateRecipientAddresses(entry, pieceAddresses, pieceLists, pieceUnresolved);
        if (ok != pieces) __builtin_trap();
    }
    if (whole != pieces || addresses != pieceAddresses || lists != pieceLists || unresolved != pieceUnresolved)
        __builtin_trap();
    if (addresses.size() > entries) __builtin_trap();
    if (whole && lists.size() + unresolved.size() != names) __builtin_trap();
    if (!lists.empty()) __builtin_trap();  // the book is empty: no name is a list
    for (const auto& a : addresses)
        if (a.find(u';') != std::u16string::npos) __builtin_trap();
    return 0;
}
