// Conversions between rich text and plain UTF-16 text through a hidden rich-edit control.
#include <algorithm>
#include <cstring>

#include "baselib/KrBase.h"
#include "platform/ui.h"

namespace {

constexpr WPARAM kRtfFormat = SF_RTF;                        // 2
constexpr WPARAM kTextOutFormat = SF_UNICODE | SF_TEXTIZED;  // 0x14
constexpr WPARAM kTextInFormat = SF_UNICODE | SF_TEXT;       // 0x11
constexpr WPARAM kRtfOutFormat = SF_USECODEPAGE | SF_RTF;    // 0x22, code page in the high word
constexpr char kCodePageWord[] = "\\ansicpg";

// Owns a window and destroys it at the end of the scope, also when an exception leaves the
// conversion early.
class Window {
public:
    explicit Window(HWND hwnd) : hwnd_(hwnd) {}
    ~Window()
    {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_;
};

// The hidden host window and its rich-edit child; the host goes last, taking the child with it.
struct RichEditPair {
    // When the host can't be made, edit stays null, so callers need to test only edit.
    explicit RichEditPair(HINSTANCE instance)
        : host(CreateWindowExW(0, u"STATIC", u"Static Window", WS_CAPTION, 0, 0, 320, 240, nullptr, nullptr, instance,
                               nullptr))
    {
        if (!host.get()) return;
        InitCommonControls();
        // Loading the library registers the RichEdit20W class, so it has to come before the
        // control is created.
        LoadLibraryW(u"Riched20.dll");
        edit =
            CreateWindowExW(0, u"RichEdit20W", u"RichEdit Window", WS_CHILD | WS_BORDER | ES_WANTRETURN | ES_MULTILINE,
                            0, 0, 320, 240, host.get(), nullptr, instance, nullptr);
    }
    Window host;
    HWND edit = nullptr;
};

// The cookie of RtfStreamIn. The position remembers how much the control has taken, as it asks for
// the text in several pieces.
struct RtfSource {
    std::string text;  // up to its first NUL, as a C string would be read
    std::uint32_t position = 0;
};

}  // namespace

// Streams the rich text into the control and reads it back as plain text. The output is cleared
// only once the control exists, so a false at that point leaves the caller's text as it was.
bool KrBase::RtfToText(HINSTANCE instance, const std::string& rtf, std::u16string& text)
{
    try {
        RichEditPair pair(instance);
        if (!pair.edit) return false;
        text.clear();
        RtfSource source{rtf.substr(0, std::strlen(rtf.c_str())), 0};
        EDITSTREAM in{reinterpret_cast<DWORD_PTR>(&source), 0, &KrBase::RtfStreamIn};
        // SendMessageW returns after the whole stream has been read, so the local source outlives
        // every callback.
        SendMessageW(pair.edit, EM_STREAMIN, kRtfFormat, reinterpret_cast<LPARAM>(&in));
        EDITSTREAM out{reinterpret_cast<DWORD_PTR>(&text), 0, &KrBase::TextStreamOut};
        SendMessageW(pair.edit, EM_STREAMOUT, kTextOutFormat, reinterpret_cast<LPARAM>(&out));
        return true;
    } catch (...) {
        return false;
    }
}

// The way back, with one side effect: TextStreamIn eats the text it passes on, so the caller's
// string is used up by the call. Pass a copy if the text is needed later.
bool KrBase::TextToRtf(HINSTANCE instance, std::u16string& text, std::string& rtf, UINT codePage)
{
    try {
        RichEditPair pair(instance);
        if (!pair.edit) return false;
        rtf.clear();
        EDITSTREAM in{reinterpret_cast<DWORD_PTR>(&text), 0, &KrBase::TextStreamIn};
        SendMessageW(pair.edit, EM_STREAMIN, kTextInFormat, reinterpret_cast<LPARAM>(&in));
        EDITSTREAM out{reinterpret_cast<DWORD_PTR>(&rtf), 0, &KrBase::RtfStreamOut};
        // The code page goes into the high word beside the format flags: 1252 is 0x4E4 and gives
        // 0x04E40022. The mask keeps larger values from spilling over.
        SendMessageW(pair.edit, EM_STREAMOUT, kRtfOutFormat | (static_cast<WPARAM>(codePage & 0xFFFF) << 16),
                     reinterpret_cast<LPARAM>(&out));
        return true;
    } catch (...) {
        return false;
    }
}

// Reads the number after the first \ansicpg and falls back to the system's ANSI code page when the
// word is missing or the number is 0 or absent.
UINT KrBase::CodePageFromRtf(const std::string& rtf)
{
    std::size_t at = rtf.find(kCodePageWord);
    if (at != std::string::npos) {
        // The array size counts the ending NUL, hence the minus one. Five characters cover the
        // largest 16-bit code page; from "1252\" the loop stops at the backslash with 1252.
        std::string digits = rtf.substr(at + sizeof kCodePageWord - 1, 5);
        UINT value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') break;
            value = value * 10 + static_cast<UINT>(c - '0');
        }
        if (value != 0) return value;
    }
    return GetACP();
}

// Hands the control the next piece of the source. Returning 0 with no bytes done marks the end of
// the text, while a non-zero result would abort the stream; exceptions become that 1, since they
// must not pass through the control.
DWORD KrBase::RtfStreamIn(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    try {
        *done = 0;
        auto* source = reinterpret_cast<RtfSource*>(cookie);
        if (!source) return 0;
        std::size_t left = source->text.size() - std::min<std::size_t>(source->position, source->text.size());
        std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max<LONG>(bytes, 0)), left);
        std::memcpy(buffer, source->text.data() + source->position, count);
        source->position += static_cast<std::uint32_t>(count);
        *done = static_cast<LONG>(count);
        return 0;
    } catch (...) {
        return 1;
    }
}

// Works without a position: what was handed over is erased from the front, so the next call starts
// at the beginning and an empty string ends the stream.
DWORD KrBase::TextStreamIn(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    try {
        *done = 0;
        auto* text = reinterpret_cast<std::u16string*>(cookie);
        if (!text) return 0;
        // Counts whole UTF-16 units, so an odd buffer size never splits one: 5 bytes take 2 units
        // and report 4.
        std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max<LONG>(bytes, 0)) / 2, text->size());
        std::memcpy(buffer, text->data(), count * 2);
        text->erase(0, count);
        *done = static_cast<LONG>(count * 2);
        return 0;
    } catch (...) {
        return 1;
    }
}

DWORD KrBase::TextStreamOut(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    try {
        *done = 0;
        auto* text = reinterpret_cast<std::u16string*>(cookie);
        if (!text) return 0;
        std::size_t even = static_cast<std::size_t>(std::max<LONG>(bytes, 0)) & ~std::size_t{1};
        // Copied into a string of its own first, because the byte buffer need not be aligned for
        // char16_t and has no ending NUL.
        std::u16string received(even / 2, u'\0');
        std::memcpy(received.data(), buffer, even);
        // Appends up to the first NUL of this piece only; c_str() supplies the end when there is
        // none.
        text->append(received.c_str());
        *done = static_cast<LONG>(even);
        return 0;
    } catch (...) {
        return 1;
    }
}

DWORD KrBase::RtfStreamOut(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    try {
        *done = 0;
        auto* rtf = reinterpret_cast<std::string*>(cookie);
        if (!rtf) return 0;
        std::size_t count = static_cast<std::size_t>(std::max<LONG>(bytes, 0));
        const char* bytesIn = reinterpret_cast<const char*>(buffer);
        // Stops at the first NUL in the piece, or takes all of it when there is none.
        rtf->append(bytesIn, std::find(bytesIn, bytesIn + count, '\0'));
        *done = bytes;
        return 0;
    } catch (...) {
        return 1;
    }
}
