// The toolkit's ASN.1 value types driven by OpenSSL's template engine over arbitrary DER. The first
// input byte picks the type. An OBJECT IDENTIFIER or an undecoded element that reads must write
// back to the bytes it was read from (the readers also take a long-form length where a shorter
// one would do, and the writers write the shortest: then the contents must match); a point that
// reads has a known form and coordinates that fit its encoding, and writes back the same way once
// given its coordinate size.
#include <openssl/asn1t.h>

#include <cstring>
#include <vector>

#include "krfuzz.h"
#include "providers/der/source/derhelp.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes the template engine consumed and what it writes back for the value.
template <class T>
bool RoundTrip(const ASN1_ITEM* item, const unsigned char* data, size_t size, T** out, size_t* consumed)
{
    const unsigned char* cursor = data;
    ASN1_VALUE* value = ASN1_item_d2i(nullptr, &cursor, static_cast<long>(size), item);
    if (!value) return false;
    *consumed = static_cast<size_t>(cursor - data);
    KR_FUZZ_CHECK(*consumed >= 2 && *consumed <= size);
    *out = reinterpret_cast<T*>(value);
    return true;
}

// The element with its length field made minimal.
Bytes Minimal(const unsigned char* element, size_t length)
{
    uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
    KR_FUZZ_CHECK(
        TarnDecodeTagAndLen(nullptr, element, static_cast<uint32_t>(length), &tag, &fieldSize, &low, &high, 8) == 0);
    Bytes out(10);
    out.resize(TarnDerEncodeTagAndLen(out.data(), tag, low, high));
    out.insert(out.end(), element + 1 + fieldSize, element + length);
    return out;
}

Bytes Encode(const ASN1_ITEM* item, void* value)
{
    unsigned char* der = nullptr;
    int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(value), &der, item);
    Bytes out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 1) return 0;
    const int kind = data[0] % 3;
    ++data;
    --size;
    size_t consumed = 0;
    if (kind == 0 || kind == 1) {
        const ASN1_ITEM* item = kind == 0 ? ASN1_ITEM_rptr(Asn1ObjectId) : ASN1_ITEM_rptr(Asn1Encoded);
        Asn1String* value = nullptr;
        if (!RoundTrip(item, data, size, &value, &consumed)) return 0;
        if (kind == 0) KR_FUZZ_CHECK(data[0] == 0x06 && value->length + 2 <= consumed);
        const Bytes written = Encode(item, value);
        KR_FUZZ_CHECK(written == Bytes(data, data + consumed) || (kind == 0 && written == Minimal(data, consumed)));
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(value), item);
        return 0;
    }
    const ASN1_ITEM* item = ASN1_ITEM_rptr(Asn1EcPoint);
    Asn1EcPoint* point = nullptr;
    if (!RoundTrip(item, data, size, &point, &consumed)) return 0;
    KR_FUZZ_CHECK(point->form == 0 || point->form == 2 || point->form == 3);
    KR_FUZZ_CHECK(point->x && point->xLength >= 1);
    if (point->form == 0) {
        KR_FUZZ_CHECK(point->y && point->yLength == point->xLength);
        // Given its coordinate size, the point writes what was read.
        Bytes x(point->x, point->x + point->xLength), y(point->y, point->y + point->yLength);
        KR_FUZZ_CHECK(TarnAsn1EcPointSet(point, 0, point->xLength, x.data(), x.size(), y.data(), y.size()) == 1);
        KR_FUZZ_CHECK(Encode(item, point) == Minimal(data, consumed));
    }
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(point), item);
    return 0;
}
