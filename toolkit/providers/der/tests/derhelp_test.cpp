// DER headers, the streaming element collector and the toolkit's ASN.1 value types.
#include <openssl/asn1.h>

#include <cstring>

#include "dertestutil.h"
#include "providers/der/source/derhelp.h"

namespace {

struct HeaderCase {
    const char* hex;
    uint32_t maxOctets;
    int status;
    uint32_t tag, fieldSize, low, high;
};

TEST_F(LibCtxFixture, DecodeTagAndLenTable)
{
    const HeaderCase cases[] = {
        {"30820100", 8, 0, 0x30, 3, 256, 0},
        {"047F", 8, 0, 0x04, 1, 127, 0},
        {"0481FF", 8, 0, 0x04, 2, 255, 0},
        {"30880000000100000002", 8, 0, 0x30, 9, 2, 1},
        {"3080", 8, TN_ERROR_INVALID_ENCODING, 0, 0, 0, 0},    // indefinite form
        {"308900", 8, TN_ERROR_INVALID_ENCODING, 0, 0, 0, 0},  // nine length octets
        {"309000", 8, TN_ERROR_INVALID_ENCODING, 0, 0, 0, 0},
        {"308400000001", 2, TN_ERROR_INVALID_ENCODING, 0, 0, 0, 0},
        {"308400000001", 4, 0, 0x30, 5, 1, 0},
        {"3082 01", 8, TN_ERROR_INVALID_INPUT_LENGTH, 0, 0, 0, 0},  // truncated length field
        {"30", 8, TN_ERROR_INVALID_INPUT_LENGTH, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes in = Hex(c.hex);
        uint32_t tag = 0, size = 0, low = 0, high = 0;
        ASSERT_EQ(c.status, TarnDecodeTagAndLen(ctx, in.data(), in.size(), &tag, &size, &low, &high, c.maxOctets));
        if (c.status == 0) {
            EXPECT_EQ(c.tag, tag);
            EXPECT_EQ(c.fieldSize, size);
            EXPECT_EQ(c.low, low);
            EXPECT_EQ(c.high, high);
        }
    }
    EXPECT_EQ(TN_ERROR_INVALID_ENCODING, TarnDecodeTagAndLen(ctx, nullptr, 4, nullptr, nullptr, nullptr, nullptr, 8));
}

TEST(DerHeader, EncodeAndLengthSize)
{
    struct {
        uint64_t length;
        uint32_t size;
        const char* header;
    } cases[] = {
        {0, 1, "0400"},
        {127, 1, "047F"},
        {128, 2, "048180"},
        {255, 2, "0481FF"},
        {65535, 3, "0482FFFF"},
        {65536, 4, "0483010000"},
        {16777215, 4, "0483FFFFFF"},
        {0xFFFFFFFFull, 5, "0484FFFFFFFF"},
        {0x100000000ull, 6, "04850100000000"},
    };
    for (const auto& c : cases) {
        uint32_t low = static_cast<uint32_t>(c.length), high = static_cast<uint32_t>(c.length >> 32);
        EXPECT_EQ(c.size, TarnDerLengthSize(low, high)) << c.length;
        unsigned char out[16];
        uint32_t n = TarnDerEncodeTagAndLen(out, 0x04, low, high);
        EXPECT_EQ(c.header, ToHex(out, n));
        EXPECT_EQ(1 + c.size, n);
    }
}

// Feeds data in pieces of the given size and returns the collector state.
int Collect(TnLibCtx* ctx, const Bytes& data, size_t piece, uint32_t outerTag, uint32_t tag, TarnDerElement* el,
            size_t* totalConsumed)
{
    size_t pos = 0;
    *totalConsumed = 0;
    while (!el->complete && pos < data.size()) {
        uint32_t n = static_cast<uint32_t>(std::min(piece, data.size() - pos));
        uint32_t consumed = 0;
        int status = TarnGetNextDerElement(ctx, data.data() + pos, n, outerTag, tag, 1, el, &consumed);
        if (status) return status;
        pos += consumed;
        *totalConsumed = pos;
        if (consumed == 0 && !el->complete) return -1;  // no progress
    }
    return 0;
}

TEST_F(LibCtxFixture, LargeElementInPiecesMatchesWholeFeed)
{
    const uint32_t contentLength = 10 * 1024 * 1024;
    Bytes data(6 + contentLength);
    uint32_t h = TarnDerEncodeTagAndLen(data.data(), 0x04, contentLength, 0);
    data.resize(h + contentLength);
    for (uint32_t i = 0; i < contentLength; ++i) data[h + i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    data.push_back(0x99);  // a following byte the collector must not take

    for (size_t piece : {data.size(), size_t(1), size_t(4096)}) {
        SCOPED_TRACE(piece);
        TarnDerElement el{};
        size_t consumed = 0;
        ASSERT_EQ(0, Collect(ctx, data, piece, 0, 0x04, &el, &consumed));
        ASSERT_TRUE(el.complete);
        EXPECT_EQ(data.size() - 1, consumed);
        ASSERT_EQ(data.size() - 1, el.collected);
        EXPECT_EQ(el.totalSize, el.collected);
        EXPECT_EQ(contentLength, el.contentLength);
        EXPECT_EQ(0, memcmp(el.buffer, data.data(), el.collected));
        // A known-length element is sized once: the buffer is exactly the element.
        EXPECT_EQ(el.collected, el.capacity);
        TnFree(ctx, &el.buffer);
    }
}

TEST_F(LibCtxFixture, CollectorReusesBufferAndReadsInsideOuter)
{
    // SEQUENCE { OID 1.2.3, OCTET STRING 'ab' } read element by element inside the outer header.
    Bytes data = Hex("3009 06022A03 0403616263");
    TarnDerElement el{};
    uint32_t consumed = 0;
    ASSERT_EQ(0, TarnGetNextDerElement(ctx, data.data(), 3, 0x30, 0x06, 1, &el, &consumed));
    EXPECT_EQ(3u, consumed);  // outer header and the inner tag
    EXPECT_EQ(0x30u, el.outerTag);
    EXPECT_EQ(9u, el.outerLength);
    EXPECT_FALSE(el.complete);
    uint32_t more = 0;
    ASSERT_EQ(0, TarnGetNextDerElement(ctx, data.data() + 3, data.size() - 3, 0x30, 0x06, 1, &el, &more));
    EXPECT_EQ(3u, more);
    ASSERT_TRUE(el.complete);
    EXPECT_EQ("06022A03", ToHex(el.buffer, el.collected));

    TarnClearDerElement(&el);
    el.outerTag = 0x30;  // keep reading inside the same outer element
    ASSERT_EQ(0, TarnGetNextDerElement(ctx, data.data() + 6, data.size() - 6, 0x30, 0x04, 1, &el, &more));
    ASSERT_TRUE(el.complete);
    EXPECT_EQ("0403616263", ToHex(el.buffer, el.collected));

    // Header only: contents are left for the caller.
    TarnClearDerElement(&el);
    ASSERT_EQ(0, TarnGetNextDerElement(ctx, data.data(), data.size(), 0, 0x30, 0, &el, &more));
    EXPECT_EQ(2u, more);
    EXPECT_TRUE(el.complete);
    EXPECT_EQ(9u, el.contentLength);

    // An empty element is complete at once.
    Bytes empty = Hex("0400");
    TarnClearDerElement(&el);
    ASSERT_EQ(0, TarnGetNextDerElement(ctx, empty.data(), empty.size(), 0, 0x04, 1, &el, &more));
    EXPECT_TRUE(el.complete);
    EXPECT_EQ(2u, more);
    TnFree(ctx, &el.buffer);
}

TEST_F(LibCtxFixture, CollectorRefusesInnerElementLongerThanItsOuter)
{
    // SEQUENCE of 5 octets announcing an OCTET STRING of 7: whole, in pieces, with and without contents.
    Bytes data = Hex("3005 0407 01020304050607");
    for (size_t piece : {data.size(), size_t(1)}) {
        for (int contents : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << " contents " << contents);
            TarnDerElement el{};
            size_t pos = 0;
            int status = 0;
            while (!el.complete && pos < data.size() && status == 0) {
                uint32_t n = static_cast<uint32_t>(std::min(piece, data.size() - pos)), consumed = 0;
                status = TarnGetNextDerElement(ctx, data.data() + pos, n, 0x30, 0x04, contents, &el, &consumed);
                pos += consumed;
            }
            EXPECT_EQ(TN_ERROR_INVALID_ENCODING, status);
            EXPECT_FALSE(el.complete);
            TnFree(ctx, &el.buffer);
        }
    }
    // Exactly filling the outer is fine.
    Bytes exact = Hex("3005 0403 010203");
    TarnDerElement el{};
    uint32_t consumed = 0;
    EXPECT_EQ(0, TarnGetNextDerElement(ctx, exact.data(), exact.size(), 0x30, 0x04, 1, &el, &consumed));
    EXPECT_TRUE(el.complete);
    TnFree(ctx, &el.buffer);
}

TEST(Asn1Values, EmptyOrCutOffValuesAreRefused)
{
    for (const char* hex : {"0600", "060180", "06022A86"}) {
        Bytes der = Hex(hex);
        const unsigned char* p = der.data();
        ASN1_VALUE* value = ASN1_item_d2i(nullptr, &p, der.size(), ASN1_ITEM_rptr(Asn1ObjectId));
        EXPECT_EQ(nullptr, value) << hex;
        ASN1_item_free(value, ASN1_ITEM_rptr(Asn1ObjectId));
    }
    // A form octet without coordinates.
    for (const char* hex : {"040104", "040102", "040103"}) {
        Bytes der = Hex(hex);
        const unsigned char* p = der.data();
        ASN1_VALUE* value = ASN1_item_d2i(nullptr, &p, der.size(), ASN1_ITEM_rptr(Asn1EcPoint));
        EXPECT_EQ(nullptr, value) << hex;
        ASN1_item_free(value, ASN1_ITEM_rptr(Asn1EcPoint));
    }
    Bytes good = Hex("06022A03");
    const unsigned char* p = good.data();
    ASN1_VALUE* value = ASN1_item_d2i(nullptr, &p, good.size(), ASN1_ITEM_rptr(Asn1ObjectId));
    EXPECT_NE(nullptr, value);
    ASN1_item_free(value, ASN1_ITEM_rptr(Asn1ObjectId));
}

TEST_F(LibCtxFixture, CollectorRefusesMalformedAndOversizeInput)
{
    struct Case {
        const char* name;
        const char* hex;
        uint32_t tag;
        uint64_t cap;
        int status;
    } cases[] = {
        {"indefinite length", "3080000000", 0x30, 0, TN_ERROR_INVALID_ENCODING},
        {"nine length octets", "3089010203040506070809", 0x30, 0, TN_ERROR_INVALID_ENCODING},
        {"wrong tag", "0401AA", 0x30, 0, TN_ERROR_INVALID_ENCODING},
        {"4 GiB announced", "04850100000000", 0x04, 0, TN_ERROR_INVALID_INPUT_LENGTH},
        {"over the default cap", "048404000001", 0x04, 0, TN_ERROR_INVALID_INPUT_LENGTH},
        {"over a set cap", "04820101", 0x04, 256, TN_ERROR_INVALID_INPUT_LENGTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = Hex(c.hex);
        TarnDerElement el{};
        el.maxContentLength = c.cap;
        size_t consumed = 0;
        EXPECT_EQ(c.status, Collect(ctx, data, 1, 0, c.tag, &el, &consumed));
        EXPECT_FALSE(el.complete);
        // Nothing was allocated for announced contents.
        EXPECT_LE(el.capacity, 16u);
        // Going on after the refusal is refused again, never reported complete.
        uint32_t more = 0;
        Bytes tail(8, 0);
        int again = TarnGetNextDerElement(ctx, tail.data(), tail.size(), 0, c.tag, 1, &el, &more);
        if (el.tag != 0) {
            EXPECT_NE(0, again);
        }
        EXPECT_FALSE(el.complete);
        TnFree(ctx, &el.buffer);
    }

    // A set cap admits an element exactly at the cap.
    Bytes data = Hex("04820100");
    data.resize(4 + 256, 0x11);
    TarnDerElement el{};
    el.maxContentLength = 256;
    size_t consumed = 0;
    EXPECT_EQ(0, Collect(ctx, data, 4096, 0, 0x04, &el, &consumed));
    EXPECT_TRUE(el.complete);
    TnFree(ctx, &el.buffer);

    // Truncated input leaves the element incomplete without error.
    Bytes truncated = Hex("040A0102");
    TarnDerElement el2{};
    EXPECT_EQ(0, Collect(ctx, truncated, 4096, 0, 0x04, &el2, &consumed));
    EXPECT_FALSE(el2.complete);
    EXPECT_EQ(4u, consumed);
    TnFree(ctx, &el2.buffer);
}

// A SEQUENCE of the three value types, to drive them through the template engine.
struct ValueProbe {
    Asn1ObjectId* oid;
    Asn1EcPoint* point;
    Asn1Encoded* any;
    Asn1ObjectId* tagged;
};
ASN1_SEQUENCE(ValueProbe) =
    {
        ASN1_SIMPLE(ValueProbe, oid, Asn1ObjectId),
        ASN1_SIMPLE(ValueProbe, point, Asn1EcPoint),
        ASN1_OPT(ValueProbe, any, Asn1Encoded),
        ASN1_IMP_OPT(ValueProbe, tagged, Asn1ObjectId, 0),
} ASN1_SEQUENCE_END(ValueProbe)

        TEST(Asn1Values, RoundTripThroughTemplates)
{
    ValueProbe* probe = reinterpret_cast<ValueProbe*>(ASN1_item_new(ASN1_ITEM_rptr(ValueProbe)));
    ASSERT_NE(nullptr, probe);
    Bytes oid = Hex("2A864886F70D");
    ASSERT_EQ(1, TarnAsn1StringSetData(probe->oid, oid.data(), oid.size()));
    // y shorter than the coordinate size is written with zero octets in front.
    Bytes x = Hex("0102030405060708"), y = Hex("0A0B");
    ASSERT_EQ(1, TarnAsn1EcPointSet(probe->point, 0, 8, x.data(), x.size(), y.data(), y.size()));
    Bytes any = Hex("A003020101");
    ASSERT_EQ(1, TarnAsn1StringSetDataAlloc(&probe->any, any.data(), any.size()));

    unsigned char* der = nullptr;
    int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(probe), &der, ASN1_ITEM_rptr(ValueProbe));
    ASSERT_GT(len, 0);
    Bytes encoded(der, der + len);
    OPENSSL_free(der);
    EXPECT_EQ(
        "3020"
        "06062A864886F70D"
        "0411"
        "04"
        "0102030405060708"
        "0000000000000A0B"
        "A003020101",
        ToHex(encoded));
    EXPECT_EQ(0, RunAsn1Parse(encoded));
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(probe), ASN1_ITEM_rptr(ValueProbe));

    const unsigned char* p = encoded.data();
    ValueProbe* back =
        reinterpret_cast<ValueProbe*>(ASN1_item_d2i(nullptr, &p, encoded.size(), ASN1_ITEM_rptr(ValueProbe)));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(encoded.data() + encoded.size(), p);
    EXPECT_EQ("2A864886F70D", ToHex(back->oid->data, back->oid->length));
    EXPECT_EQ(0u, back->point->form);
    EXPECT_EQ("0000000000000A0B", ToHex(back->point->y, back->point->yLength));  // full width
    EXPECT_EQ("A003020101", ToHex(back->any->data, back->any->length));          // verbatim
    EXPECT_EQ(nullptr, back->tagged);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(back), ASN1_ITEM_rptr(ValueProbe));
}

TEST(Asn1Values, DecodeRefusals)
{
    const char* bad[] = {
        "3005 0401AA 0400",            // OID field holds an OCTET STRING
        "3008 06012A 040404AABBCC",    // uncompressed point that does not split in two
        "3005 06012A 0400",            // empty point
        "3008 06012A 040305AABB",      // point form octet 5
        "300A 06012A 0484000000050A",  // point length field longer than the input
    };
    for (const char* hex : bad) {
        SCOPED_TRACE(hex);
        Bytes in = Hex(hex);
        const unsigned char* p = in.data();
        ValueProbe* v =
            reinterpret_cast<ValueProbe*>(ASN1_item_d2i(nullptr, &p, in.size(), ASN1_ITEM_rptr(ValueProbe)));
        EXPECT_EQ(nullptr, v);
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(v), ASN1_ITEM_rptr(ValueProbe));
    }
    // A compressed point keeps its form octet; the implicit [0] OID is read by its tag.
    Bytes in = Hex("300D 06012A 040303AABB 80032A0304");
    const unsigned char* p = in.data();
    ValueProbe* v = reinterpret_cast<ValueProbe*>(ASN1_item_d2i(nullptr, &p, in.size(), ASN1_ITEM_rptr(ValueProbe)));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(3u, v->point->form);
    EXPECT_EQ("AABB", ToHex(v->point->x, v->point->xLength));
    ASSERT_NE(nullptr, v->any);  // the ANY field takes the element after the point, whatever its tag
    EXPECT_EQ("80032A0304", ToHex(v->any->data, v->any->length));
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(v), ASN1_ITEM_rptr(ValueProbe));

    // A compressed point over a prime of odd byte length has content of even length.
    in = Hex("3009 06012A 040402AABBCC");
    p = in.data();
    v = reinterpret_cast<ValueProbe*>(ASN1_item_d2i(nullptr, &p, in.size(), ASN1_ITEM_rptr(ValueProbe)));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(2u, v->point->form);
    EXPECT_EQ("AABBCC", ToHex(v->point->x, v->point->xLength));
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(v), ASN1_ITEM_rptr(ValueProbe));
}

// An optional field the engine looked at (and found absent) ahead of a value type, then a
// standard field after it: the value type must not leave the engine's cached header behind.
struct OptProbe {
    ASN1_INTEGER* version;
    Asn1ObjectId* oid;
    ASN1_OCTET_STRING* octets;
};
ASN1_SEQUENCE(OptProbe) =
    {
        ASN1_OPT(OptProbe, version, ASN1_INTEGER),
        ASN1_SIMPLE(OptProbe, oid, Asn1ObjectId),
        ASN1_SIMPLE(OptProbe, octets, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(OptProbe)

        TEST(Asn1Values, StandardFieldAfterValueTypeFollowingAnAbsentOptional)
{
    Bytes in = Hex("3008 06012A 0403AABBCC");
    const unsigned char* p = in.data();
    auto* v = reinterpret_cast<OptProbe*>(ASN1_item_d2i(nullptr, &p, in.size(), ASN1_ITEM_rptr(OptProbe)));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(nullptr, v->version);
    EXPECT_EQ(3, ASN1_STRING_length(v->octets));
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(v), ASN1_ITEM_rptr(OptProbe));
}

TEST(Asn1Values, ReferenceModeAndSetters)
{
    Asn1String* s = TarnAsn1StringCreate();
    ASSERT_NE(nullptr, s);
    Bytes data = Hex("0102");
    TarnAsn1StringSetReferenceMode(s, 1);
    ASSERT_EQ(1, TarnAsn1StringSetData(s, data.data(), data.size()));
    EXPECT_EQ(data.data(), s->data);  // pointer kept, not copied
    TarnAsn1StringSetReferenceMode(s, 0);
    EXPECT_TRUE(s->flags & TARN_ASN1_FLAG_REFERENCE);  // never cleared
    TarnAsn1StringFree(s);                             // must not free the caller's buffer

    Asn1String* t = nullptr;
    EXPECT_EQ(1, TarnAsn1StringSetDataAlloc(&t, nullptr, 0));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(1, TarnAsn1StringSetDataAlloc(&t, data.data(), data.size()));
    ASSERT_NE(nullptr, t);
    EXPECT_NE(data.data(), t->data);
    TarnAsn1StringSetReferenceMode(t, 1);  // already set: refused
    EXPECT_FALSE(t->flags & TARN_ASN1_FLAG_REFERENCE);
    TarnAsn1StringFree(t);

    Asn1EcPoint* pt = TarnAsn1EcPointCreate();
    Bytes x = Hex("01020304"), y = Hex("0506070809");
    EXPECT_EQ(0, TarnAsn1EcPointSet(pt, 0, 4, x.data(), x.size(), y.data(), y.size()));  // y wider than size
    EXPECT_EQ(1, TarnAsn1EcPointSet(pt, 1, 5, x.data(), x.size(), y.data(), y.size()));
    EXPECT_EQ(3u, pt->form);  // 2 + parity of y's last octet
    TarnAsn1EcPointFree(pt);
}

}  // namespace
