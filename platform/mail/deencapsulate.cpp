// HTML and text carried in RTF, taken out again as the mail client's extended library does it: a
// tokenizer over groups, control words and text that keeps the text of \htmltag destinations and
// of the document outside \htmlrtf runs and skipped destinations.
#include <vector>

#include "platform/core_string.h"
#include "platform/mapi.h"

namespace {

struct GroupState {
    bool skip = false;    // inside a destination whose text is not the body
    bool hidden = false;  // inside a \htmlrtf run
    bool tag = false;     // inside a \htmltag or \mhtmltag destination
    int fallback = 1;     // \ucN: characters that stand in for each \uN
};

bool IsLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

int HexValue(unsigned char c)
{
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSkippedDestination(std::string_view word)
{
    static const std::string_view kWords[] = {"fonttbl", "colortbl", "stylesheet", "info",   "pict",
                                              "pntext",  "header",   "footer",     "object", "listtable"};
    for (std::string_view w : kWords) {
        if (word == w) return true;
    }
    return false;
}

// Good for one Run, which moves the output away and leaves the flags set. It holds a view of the
// RTF, so the caller's bytes must outlive it.
class Deencapsulator {
public:
    Deencapsulator(std::string_view rtf, UINT codePage) : rtf_(rtf), codePage_(codePage) {}

    std::u16string Run(ULONG* type)
    {
        std::vector<GroupState> stack;
        GroupState state;
        bool groupStart = false;
        bool ignorable = false;
        const std::size_t n = rtf_.size();
        std::size_t i = 0;
        int skipChars = 0;  // fallback characters of a \uN still to drop
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(rtf_[i]);
            if (c == '{') {
                stack.push_back(state);
                groupStart = true;
                ignorable = false;
                ++i;
                continue;
            }
            if (c == '}') {
                if (!stack.empty()) {
                    state = stack.back();
                    stack.pop_back();
                }
                groupStart = ignorable = false;
                skipChars = 0;
                ++i;
                continue;
            }
            // Raw line breaks are RTF layout, not text: they use up no fallback character and
            // leave groupStart alone.
            if (c == '\r' || c == '\n') {
                ++i;
                continue;
            }
            if (c != '\\') {
                groupStart = false;
                Char(state, c, skipChars);
                ++i;
                continue;
            }
            // A control symbol or word.
            if (i + 1 >= n) break;
            unsigned char s = static_cast<unsigned char>(rtf_[i + 1]);
            if (s == '\\' || s == '{' || s == '}') {
                Char(state, s, skipChars);
                i += 2;
                continue;
            }
            if (s == '\'') {
                int hi = i + 2 < n ? HexValue(static_cast<unsigned char>(rtf_[i + 2])) : -1;
                int lo = i + 3 < n ? HexValue(static_cast<unsigned char>(rtf_[i + 3])) : -1;
                if (hi >= 0 && lo >= 0) {
                    // \'e9 gives 14 * 16 + 9 = 233. The byte is buffered, not decoded here, so a
                    // double-byte character written as two escapes is converted whole.
                    Char(state, static_cast<unsigned char>(hi * 16 + lo), skipChars);
                    i += 4;
                } else {
                    i += 2;
                }
                continue;
            }
            if (s == '*') {
                // groupStart stays set, so the word after \* still counts as the first of its
                // group.
                ignorable = groupStart;
                i += 2;
                continue;
            }
            if (s == '\r' || s == '\n') {
                Word(state, "par", false, 0, skipChars);
                i += 2;
                continue;
            }
            if (!IsLetter(s)) {
                i += 2;  // other control symbols carry no text here
                continue;
            }
            std::size_t start = i + 1, j = start;
            while (j < n && IsLetter(static_cast<unsigned char>(rtf_[j]))) ++j;
            std::string_view word = rtf_.substr(start, j - start);
            bool negative = false, hasNumber = false;
            long number = 0;
            if (j < n && rtf_[j] == '-') {
                negative = true;
                ++j;
            }
            while (j < n && IsDigit(static_cast<unsigned char>(rtf_[j]))) {
                hasNumber = true;
                // Digits past the cap are read but not added, which keeps number at 999999999 or
                // less, within a 32-bit long.
                if (number < 100000000) number = number * 10 + (rtf_[j] - '0');
                ++j;
            }
            if (negative) number = -number;
            // One space after a control word is its delimiter; a second one is text.
            if (j < n && rtf_[j] == ' ') ++j;
            i = j;

            // The first \fromhtml or \fromtext settles the type, and later ones have no effect on
            // it. \fromhtml0 counts as a mark but leaves html_ false.
            if (word == "fromhtml" && !sawFrom_) {
                sawFrom_ = true;
                html_ = !hasNumber || number != 0;
            } else if (word == "fromtext" && !sawFrom_) {
                sawFrom_ = true;
                text_ = true;
            } else if (word == "ansicpg" && hasNumber && !sawCodePage_) {
                sawCodePage_ = true;
                if (number > 0) codePage_ = static_cast<UINT>(number);
            }
            // Tested before the ignorable case, since a tag group opened with \* would otherwise
            // be skipped.
            if (groupStart && (word == "htmltag" || word == "mhtmltag")) {
                state.tag = true;
                if (word == "mhtmltag") {
                    pendingTag_ = hasNumber ? number : -1;
                } else {
                    // After \mhtmltag84, a directly following \htmltag84 is skipped, so the text
                    // of the pair appears once. Any \htmltag clears the pending number, and -1
                    // matches none.
                    if (pendingTag_ >= 0 && hasNumber && number == pendingTag_) state.skip = true;
                    pendingTag_ = -1;
                }
            } else if (groupStart && (ignorable || IsSkippedDestination(word))) {
                state.skip = true;
            } else {
                Word(state, word, hasNumber, number, skipChars);
            }
            groupStart = false;
            ignorable = false;
        }
        Flush();
        if (html_) {
            *type = MAPI_NATIVE_BODY_TYPE_HTML;
        } else if (text_) {
            *type = MAPI_NATIVE_BODY_TYPE_PLAINTEXT;
        } else {
            *type = MAPI_NATIVE_BODY_TYPE_RTF;
            return {};
        }
        return std::move(out_);
    }

private:
    // Tag text shows even inside a hidden run, but a skipped destination hides everything.
    bool Visible(const GroupState& state) const { return !state.skip && (state.tag || !state.hidden); }

    void Char(const GroupState& state, unsigned char c, int& skipChars)
    {
        // Counted before the visibility test, so an escaped character such as \'3f uses up one
        // fallback place just as a plain one does.
        if (skipChars > 0) {
            --skipChars;
            return;
        }
        if (Visible(state)) bytes_.push_back(static_cast<char>(c));
    }

    void Word(GroupState& state, std::string_view word, bool hasNumber, long number, int& skipChars)
    {
        if (word == "htmlrtf") {
            state.hidden = !hasNumber || number != 0;
        } else if (word == "uc" && hasNumber && number >= 0) {
            state.fallback = static_cast<int>(number);
        } else if (!Visible(state)) {
            return;
        } else if (word == "par" || word == "line") {
            bytes_ += "\r\n";
        } else if (word == "tab") {
            bytes_ += '\t';
        } else if (word == "u" && hasNumber) {
            // Earlier bytes must be decoded first, or this character would land ahead of them.
            Flush();
            out_.push_back(static_cast<char16_t>(number < 0 ? number + 65536 : number));
            skipChars = state.fallback;
        }
    }

    // Bytes of the document's code page become UTF-16.
    void Flush()
    {
        if (bytes_.empty()) return;
        int len = static_cast<int>(bytes_.size());
        // The first call only measures, and the second writes into the grown output. Bytes that
        // yield no length are dropped.
        int wide = MultiByteToWideChar(codePage_, 0, bytes_.data(), len, nullptr, 0);
        if (wide > 0) {
            std::size_t at = out_.size();
            out_.resize(at + static_cast<std::size_t>(wide));
            MultiByteToWideChar(codePage_, 0, bytes_.data(), len, out_.data() + at, wide);
        }
        bytes_.clear();
    }

    std::string_view rtf_;
    UINT codePage_;
    bool sawFrom_ = false, sawCodePage_ = false, html_ = false, text_ = false;
    long pendingTag_ = -1;
    std::string bytes_;
    std::u16string out_;
};

}  // namespace

namespace platform::mail {

std::u16string DeencapsulateRtf(std::string_view rtf, UINT defaultCodePage, ULONG* type)
{
    ULONG ignored = 0;
    return Deencapsulator(rtf, defaultCodePage).Run(type ? type : &ignored);
}

}  // namespace platform::mail
