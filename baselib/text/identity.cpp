// Identity names and e-mail address syntax.
#include <cstring>

#include "baselib/KrBase.h"

namespace {

// '.' is not listed because IsValidEmailAddress checks its position separately.
constexpr char kSpecials[] = "()<>@,;:\\\"[]&";

// Leaves out the space, control characters, DEL and bytes above 127.
bool Printable(unsigned char c)
{
    return c > 32 && c < 127;
}

bool Special(unsigned char c)
{
    // strchr also finds the terminating zero, so without the first test a zero byte would count as
    // special.
    return c != 0 && std::strchr(kSpecials, c) != nullptr;
}

}  // namespace

void KrBase::SplitAccountAndDistrict(const std::u16string& name, std::u16string& account, std::u16string& district)
{
    std::size_t bang = name.find(u'!');
    // Without a '!' the outputs are these fixed names, not empty strings, so a caller has to
    // compare against them to notice a bad name.
    if (bang == std::u16string::npos) {
        account = u"INVALID_ACCOUNT_NAME";
        district = u"INVALID_DISTRICT_NAME";
        return;
    }
    // The first '!' divides the name: "a!b!c" gives "a" and "b!c". A name built by
    // JoinAccountAndDistrict therefore splits back correctly only if the account has no '!'.
    account = name.substr(0, bang);
    district = name.substr(bang + 1);
}

std::u16string KrBase::JoinAccountAndDistrict(const std::u16string& account, const std::u16string& district)
{
    return account + u"!" + district;
}

bool KrBase::LooksLikeEmailAddress(const std::u16string& address)
{
    std::size_t at = address.find(u'@');
    if (at == std::u16string::npos) return false;
    // A loose test, far weaker than IsValidEmailAddress: the first dot after the '@' must not be
    // the last character. Nothing is asked of the other characters.
    std::size_t dot = address.find(u'.', at);
    return dot != std::u16string::npos && dot + 1 < address.size();
}

bool KrBase::IsValidEmailAddress(const std::u16string& address)
{
    if (!address.empty() && address.back() == u'.') return false;
    const std::string text = AStringFromW(address);
    if (text.empty()) return false;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    // Local part.
    std::size_t i = 0;
    std::size_t at = std::string::npos;
    while (at == std::string::npos) {
        if (i >= text.size()) return false;
        unsigned char c = byte(i);
        // A quote may open a quoted string at the start or after a dot. Elsewhere, as in a"b, it
        // reaches the test below and is refused as a special character.
        if (c == '"' && (i == 0 || byte(i - 1) == '.' || byte(i - 1) == '"')) {
            // A quoted string: printable characters, and a backslash that carries the next one.
            for (++i;; ++i) {
                if (i >= text.size()) return false;
                unsigned char q = byte(i);
                if (q == '"') break;
                if (q == '\\') {
                    if (++i >= text.size()) return false;
                    // A space is accepted only behind a backslash; a bare one inside the quotes
                    // fails.
                    if (byte(i) != ' ' && !Printable(byte(i))) return false;
                } else if (!Printable(q)) {
                    return false;
                }
            }
            if (++i >= text.size()) return false;
            // After the closing quote only '@' or '.' may follow. A dot is stepped over and the
            // next piece starts afresh, quoted or not.
            if (byte(i) == '@') {
                at = i;
            } else if (byte(i) != '.') {
                return false;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '@') {
            at = i;
            break;
        }
        if (!Printable(c) || Special(c)) return false;
        ++i;
    }
    // The local part must not be empty or end in a dot. The first test also keeps at - 1 in range.
    if (at == 0 || byte(at - 1) == '.') return false;

    // Domain.
    std::size_t dots = 0;
    if (at + 1 >= text.size()) return false;
    for (std::size_t d = at + 1; d < text.size(); ++d) {
        unsigned char c = byte(d);
        // '@' is among the specials, so a second one fails here.
        if (!Printable(c) || Special(c)) return false;
        if (c == '.') {
            // Refuses a dot right after the '@' and two in a row, as in "a@.b" and "a@b..c".
            if (d == at + 1 || byte(d - 1) == '.') return false;
            ++dots;
        }
    }
    return dots > 0;
}
