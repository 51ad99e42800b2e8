/*
 * Builds DER elements as byte strings and reads them back in place. The writers wrap content that
 * is already finished, so a nested structure is made from the inside out and each length is known
 * when it is written. Read works on a cursor owned by the caller, which moves only when an element
 * is accepted. The Element it fills points into the caller's buffer, so that buffer must outlive
 * it.
 */
#include "der.h"

#include <stdexcept>
#include <string>

namespace krdistrict::der {

Bytes Tlv(unsigned char tag, const Bytes& content)
{
    Bytes out;
    out.reserve(content.size() + 6);
    out.push_back(tag);
    const size_t n = content.size();
    // Below 128 the length is one byte; above, a count of length bytes comes first, so 300 content
    // bytes give 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        int bytes = 0;
        for (size_t v = n; v; v >>= 8) ++bytes;
        out.push_back(static_cast<unsigned char>(0x80 | bytes));
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes UnsignedInt(const Bytes& magnitude)
{
    // The last byte is kept even when zero, so 00 00 becomes a single 00.
    size_t first = 0;
    while (first + 1 < magnitude.size() && magnitude[first] == 0) ++first;
    Bytes content;
    // A set top bit would read as a negative number, so 80 becomes 00 80; an empty magnitude
    // becomes zero.
    if (magnitude.empty() || (magnitude[first] & 0x80)) content.push_back(0);
    content.insert(content.end(), magnitude.begin() + static_cast<long>(first), magnitude.end());
    return Tlv(kInteger, content);
}

Bytes Int(uint64_t value)
{
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[7 - i] = static_cast<unsigned char>(value >> (8 * i));
    return UnsignedInt(b);
}

Bytes OidContent(std::string_view dotted)
{
    std::vector<uint64_t> arcs;
    size_t i = 0;
    // The bound is inclusive so that a trailing dot yields an empty last arc, on which stoull
    // throws.
    while (i <= dotted.size()) {
        size_t dot = dotted.find('.', i);
        if (dot == std::string_view::npos) dot = dotted.size();
        arcs.push_back(std::stoull(std::string(dotted.substr(i, dot - i))));
        i = dot + 1;
    }
    if (arcs.size() < 2) throw std::invalid_argument("object identifier");
    Bytes out;
    auto put = [&out](uint64_t v) {
        unsigned char tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v);
        while (n > 1) out.push_back(static_cast<unsigned char>(tmp[--n] | 0x80));
        out.push_back(tmp[0]);
    };
    // The first two arcs share one number: 1.2.840 gives 1 * 40 + 2 = 42 (2A), then 840 as 86 48.
    put(arcs[0] * 40 + arcs[1]);
    for (size_t k = 2; k < arcs.size(); ++k) put(arcs[k]);
    return out;
}

Bytes Time(time_t t)
{
    std::string g = GeneralizedTimeText(t);
    const int year = std::stoi(g.substr(0, 4));
    if (year >= 1950 && year < 2050) return Text(kUtcTime, UtcTimeText(t));
    return Text(kGeneralizedTime, g);
}

bool Read(const unsigned char*& pos, const unsigned char* end, Element* out)
{
    const unsigned char* p = pos;
    if (end - p < 2) return false;
    const unsigned char tag = *p++;
    if ((tag & 0x1F) == 0x1F) return false;
    size_t length = *p++;
    if (length & 0x80) {
        const int count = static_cast<int>(length & 0x7F);
        // A count of zero is the indefinite form; four bytes at most keep the length within 32
        // bits.
        if (count == 0 || count > 4 || end - p < count) return false;
        length = 0;
        for (int i = 0; i < count; ++i) length = (length << 8) | *p++;
        // Shortest form only.
        if (length < 0x80 || (count > 1 && (length >> (8 * (count - 1))) == 0)) return false;
    }
    if (static_cast<size_t>(end - p) < length) return false;
    out->tag = tag;
    out->content = p;
    out->length = length;
    out->begin = pos;
    out->total = static_cast<size_t>(p - pos) + length;
    pos = p + length;
    return true;
}

bool Reader::Optional(unsigned char tag, Element* out)
{
    // Next moves the position even when the tag turns out to differ, so it has to be put back.
    const unsigned char* save = pos_;
    if (Next(out) && out->tag == tag) return true;
    pos_ = save;
    return false;
}

bool ReadUint32(const Element& integer, uint32_t* out)
{
    if (integer.tag != kInteger || integer.length == 0) return false;
    const unsigned char* p = integer.content;
    size_t n = integer.length;
    if (p[0] & 0x80) return false;
    if (n > 1 && p[0] == 0 && !(p[1] & 0x80)) return false;  // not minimal
    // The sign byte is dropped before the size check, so 00 FF FF FF FF still fits in 32 bits.
    if (p[0] == 0 && n > 1) {
        ++p;
        --n;
    }
    if (n > 4) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    *out = v;
    return true;
}

}  // namespace krdistrict::der
