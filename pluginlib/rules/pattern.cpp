// Wildcard patterns of the rules: '*' any run, '?' one character, '\' before '*', '?' or '\' makes
// it literal; letters compare without regard to ASCII case. Matching keeps a single back-track
// point (the last star), so a pattern costs at most its length per character of the value, never
// an exponential search.
#include <cstring>

#include "rules_internal.h"

namespace tgrules {

namespace {

// Bytes of the sequence a lead byte starts; 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    if ((lead & 0xFC) == 0xF8) return 5;
    if ((lead & 0xFE) == 0xFC) return 6;
    return 0;
}

unsigned char Upper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

bool IsUtf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t length = SequenceLength(static_cast<unsigned char>(text[i]));
        if (length == 0 || length > text.size() - i) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

Pattern::Pattern(std::string text, bool utf8) : text_(std::move(text)), utf8_(utf8)
{
    for (size_t i = 0; i < text_.size(); ++i) {
        const char c = text_[i];
        if (c == '*') {
            // A run of stars means what one star means.
            if (pieces_.empty() || pieces_.back().kind != kStar) pieces_.push_back({kStar, 0, 0});
        } else if (c == '?') {
            pieces_.push_back({kOne, 0, 0});
        } else if (c == '\\' && i + 1 < text_.size() &&
                   (text_[i + 1] == '*' || text_[i + 1] == '?' || text_[i + 1] == '\\')) {
            ++i;
            pieces_.push_back({kLiteral, 1, static_cast<uint32_t>(i)});
        } else {
            const size_t length = utf8_ ? Unit(text_, i) : 1;
            pieces_.push_back({kLiteral, static_cast<uint8_t>(length), static_cast<uint32_t>(i)});
            i += length - 1;
        }
    }
}

// One character of the value: a byte, or in UTF-8 mode the sequence its lead byte announces (cut
// at the end of the value; a byte that cannot lead stands alone).
size_t Pattern::Unit(std::string_view value, size_t at) const
{
    if (!utf8_) return 1;
    const size_t length = SequenceLength(static_cast<unsigned char>(value[at]));
    if (length == 0) return 1;
    return length < value.size() - at ? length : value.size() - at;
}

bool Pattern::Matches(std::string_view value) const
{
    const size_t n = pieces_.size();
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t vi = 0, pi = 0, starPi = kNone, starVi = 0;
    while (vi < value.size()) {
        if (pi < n && pieces_[pi].kind == kStar) {
            starPi = pi++;
            starVi = vi;
            continue;
        }
        if (pi < n) {
            const Piece& piece = pieces_[pi];
            const size_t unit = Unit(value, vi);
            bool same = piece.kind == kOne;
            if (piece.kind == kLiteral) {
                if (piece.length == 1 && unit == 1)
                    same = Upper(static_cast<unsigned char>(text_[piece.offset])) ==
                           Upper(static_cast<unsigned char>(value[vi]));
                else
                    same =
                        piece.length == unit && std::memcmp(text_.data() + piece.offset, value.data() + vi, unit) == 0;
            }
            if (same) {
                ++pi;
                vi += unit;
                continue;
            }
        }
        if (starPi == kNone) return false;
        // Let the last star take one more character and try the rest again from there.
        pi = starPi + 1;
        starVi += Unit(value, starVi);
        vi = starVi;
    }
    while (pi < n && pieces_[pi].kind == kStar) ++pi;
    return pi == n;
}

}  // namespace tgrules
