// Rich text read by the rich edit control: any input is taken without harm, and what the control
// writes back reads to the same text again (one pass settles the text).
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ui.h"

namespace {

// Feeds each input to one rich edit control, streams the contents back out and traps if a second
// pass changes anything. RoundTrip joins the two stream callbacks: one hands the control bytes
// from a Source, which keeps the read position between calls, and the other appends what the
// control emits to a string. Later passes start from RTF the control itself wrote.
struct Source {
    const std::string* bytes;
    std::size_t pos;
};

DWORD Read(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    auto* s = reinterpret_cast<Source*>(cookie);
    // Clamped to what is left: with 10 bytes and pos 8, a request for 4 copies 2, and the next
    // call reports 0, which ends the stream.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), s->bytes->size() - s->pos);
    std::memcpy(buffer, s->bytes->data() + s->pos, n);
    s->pos += n;
    *done = static_cast<LONG>(n);
    return 0;
}

DWORD Write(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    reinterpret_cast<std::string*>(cookie)->append(reinterpret_cast<const char*>(buffer),
                                                   static_cast<std::size_t>(bytes));
    *done = bytes;
    return 0;
}

std::string RoundTrip(HWND rich, const std::string& in, WPARAM inFormat, WPARAM outFormat)
{
    Source source{&in, 0};
    EDITSTREAM es{reinterpret_cast<DWORD_PTR>(&source), 0, &Read};
    // Without SFF_SELECTION the stream replaces the whole contents, so one control serves every
    // pass.
    SendMessageW(rich, EM_STREAMIN, inFormat, reinterpret_cast<LPARAM>(&es));
    std::string out;
    EDITSTREAM os{reinterpret_cast<DWORD_PTR>(&out), 0, &Write};
    SendMessageW(rich, EM_STREAMOUT, outFormat, reinterpret_cast<LPARAM>(&os));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static HWND rich =
        CreateWindowExW(0, u"RichEdit20W", u"", ES_MULTILINE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    std::string input(reinterpret_cast<const char*>(data), size);
    const WPARAM rtf = SF_RTF | SF_USECODEPAGE | (1252u << 16);
    // The raw input is never compared; its first rewriting is the baseline.
    std::string first = RoundTrip(rich, input, SF_RTF, rtf);
    std::string text1 = RoundTrip(rich, first, SF_RTF, SF_TEXT | SF_UNICODE);
    std::string second = RoundTrip(rich, first, SF_RTF, rtf);
    std::string text2 = RoundTrip(rich, second, SF_RTF, SF_TEXT | SF_UNICODE);
    if (text1 != text2 || first != second) __builtin_trap();
    return 0;
}
