// A small DER writer and reader for the structures the district builds and checks: parameter
// sets, private keys, identity encodings. Single-byte tags only; definite, minimal lengths.
#ifndef TESTING_DISTRICT_DER_H
#define TESTING_DISTRICT_DER_H

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "util.h"

namespace krdistrict::der {

enum Tag : unsigned char {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8String = 0x0C,
    kPrintableString = 0x13,
    kT61String = 0x14,
    kIa5String = 0x16,
    kUtcTime = 0x17,
    kGeneralizedTime = 0x18,
    kSequence = 0x30,
    kSet = 0x31,
};

Bytes Tlv(unsigned char tag, const Bytes& content);
Bytes Cat(std::initializer_list<Bytes> parts);
inline Bytes Seq(std::initializer_list<Bytes> parts)
{
    return Tlv(kSequence, Cat(parts));
}
inline Bytes Set(std::initializer_list<Bytes> parts)
{
    return Tlv(kSet, Cat(parts));
}
// INTEGER of an unsigned big-endian magnitude (leading zeros dropped, a 00 added when needed).
Bytes UnsignedInt(const Bytes& magnitude);
Bytes Int(uint64_t value);
// OBJECT IDENTIFIER from dotted text; OidContent gives the content octets only.
Bytes OidContent(std::string_view dotted);
inline Bytes Oid(std::string_view dotted)
{
    return Tlv(kOid, OidContent(dotted));
}
inline Bytes Octets(const Bytes& b)
{
    return Tlv(kOctetString, b);
}
inline Bytes Text(unsigned char tag, std::string_view s)
{
    return Tlv(tag, ToBytes(s));
}
inline Bytes Bool(bool v)
{
    return Tlv(kBoolean, Bytes{static_cast<unsigned char>(v ? 0xFF : 0x00)});
}
// UTCTime for years 1950-2049, GeneralizedTime otherwise (as X.509 validity is written).
Bytes Time(time_t t);

// One element read from a buffer.
struct Element {
    unsigned char tag = 0;
    const unsigned char* content = nullptr;
    size_t length = 0;
    const unsigned char* begin = nullptr;  // the whole element
    size_t total = 0;
    Bytes bytes() const { return Bytes(content, content + length); }
    std::string_view text() const { return {reinterpret_cast<const char*>(content), length}; }
    Bytes whole() const { return Bytes(begin, begin + total); }
};

// Reads the element at `pos` and advances it. Fails on high tag numbers, indefinite or
// non-minimal lengths, and lengths that run past `end`.
bool Read(const unsigned char*& pos, const unsigned char* end, Element* out);

// Reads the children of a constructed element in order.
class Reader {
public:
    explicit Reader(const Element& e) : pos_(e.content), end_(e.content + e.length) {}
    Reader(const unsigned char* data, size_t length) : pos_(data), end_(data + length) {}
    bool Next(Element* out) { return pos_ < end_ && Read(pos_, end_, out); }
    // Next element, which must carry `tag`.
    bool Expect(unsigned char tag, Element* out) { return Next(out) && out->tag == tag; }
    // Next element when it carries `tag`; the position is kept otherwise.
    bool Optional(unsigned char tag, Element* out);
    bool done() const { return pos_ == end_; }

private:
    const unsigned char* pos_;
    const unsigned char* end_;
};

// The magnitude of a non-negative minimal INTEGER's content as a 32-bit number.
bool ReadUint32(const Element& integer, uint32_t* out);

}  // namespace krdistrict::der

#endif  // TESTING_DISTRICT_DER_H
