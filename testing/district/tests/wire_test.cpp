// The district's readers of outside input, checked against fixed bytes: identity encodings,
// request documents and forms, HTTP heads, Base64, tokens.
#include <gtest/gtest.h>

#include "der.h"
#include "district.h"
#include "identity.h"
#include "kribetesting.h"
#include "protocol.h"
#include "tn/identity.h"
#include "tn/status.h"
#include "tokens.h"

namespace krdistrict {
namespace {

// Pins the district's encoders and decoders to literal bytes, so that a mistake shared by a writer
// and its reader cannot pass a round trip unseen. kV1, kV2 and kV4 hold one identity in three
// encodings; kV2 is also the base for damaged variants, the identity inside key requests and the
// one tokens are checked against. Refusals are tabled, and a failure prints the case's label or
// its input. The tests share only constants, so their order does not matter.
Bytes Hex(const char* h)
{
    return *HexDecode(h);
}

// alice@example.com, district example.com#1, key period starting 2026-12-06 00:00:00 UTC.
const char kV1[] =
    "3054300C060A6086480186FD1E0201010C0D6578616D706C652E636F6D23313035301A0C096E6F744265666F7265040D32363132303630"
    "30303030305A30170C0269640411616C696365406578616D706C652E636F6D";
// Version 2 leads with INTEGER 2, then holds the district and its '#1' in one string. The time is
// a GeneralizedTime (tag 18) with a four-digit year, where version 1 keeps a two-digit year in an
// octet string beside the name notBefore.
const char kV2[] =
    "30480201020C0D6578616D706C652E636F6D23313034060A6086480186FD1E02010104263024180F323032363132303630303030303"
    "05A0C11616C696365406578616D706C652E636F6D";
// Version 4 has no leading version number: it starts with the string example.com and carries
// serial 1 as a separate INTEGER. From the bytes 3034 on it equals version 2.
const char kV4[] =
    "30520C0B6578616D706C652E636F6D020101060A6086480186FD1E0201013034060A6086480186FD1E02010104263024180F32303236"
    "313230363030303030305A0C11616C696365406578616D706C652E636F6D";
// The moment the encodings spell as 261206000000Z or 20261206000000Z, a Sunday.
constexpr time_t kStart = 1796515200;

TEST(IdentityEncoding, ReadsTheThreeVersionsFromFixedBytes)
{
    for (auto [hex, version] : {std::pair{kV1, 1}, {kV2, 2}, {kV4, 4}}) {
        Identity id;
        std::string why;
        ASSERT_TRUE(DecodeIdentity(Hex(hex), &id, &why)) << version << ": " << why;
        EXPECT_EQ(version, id.version);
        EXPECT_EQ("example.com", id.domain);
        EXPECT_EQ(1u, id.serial);
        EXPECT_EQ("alice@example.com", id.address);
        EXPECT_EQ(kStart, id.keyPeriodStart);
        EXPECT_TRUE(IsKeyPeriodStart(id.address, id.keyPeriodStart));
        // The encoder writes the same bytes for any moment of that key period.
        EXPECT_EQ(Hex(hex), EncodeIdentity(version, "example.com", 1, "alice@example.com", kStart + 3 * 86400 + 17));
    }
}

// The toolkit's own decoder names the same district for what the server writes and reads.
TEST(IdentityEncoding, TheToolkitReadsTheSameDistrict)
{
    kribetesting::Env env;
    for (int version : {1, 2, 4}) {
        const Bytes encoding = EncodeIdentity(version, "example.com", 17, "bob@example.com", kStart);
        uint32_t length = 0;
        // Asking without a buffer yields the needed length, here 15: the 14 characters of
        // example.com#17 and a closing NUL.
        ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL,
                  TnDecodeIdentityDistrict(env.lib(), encoding.data(), static_cast<uint32_t>(encoding.size()), nullptr,
                                           0, &length));
        std::string name(length, '\0');
        ASSERT_EQ(0, TnDecodeIdentityDistrict(env.lib(), encoding.data(), static_cast<uint32_t>(encoding.size()),
                                              name.data(), length, &length));
        // Version 4 stores the serial as a number, yet the toolkit returns the same joined name.
        EXPECT_EQ(std::string("example.com#17") + '\0', name) << version;

        // The e-mail schema decoder reads versions 1 and 2 and declines version 4.
        TnIdentityObject* identity = nullptr;
        ASSERT_EQ(0, TnCreateIdentityObject(env.lib(), TnIdentityImplMpCtx, env.mp(), &identity));
        TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        const int status =
            TnDecodeIdentity(encoding.data(), static_cast<uint32_t>(encoding.size()), decoders, 1, nullptr, identity);
        if (version == 4) {
            EXPECT_EQ(TN_ERROR_INVALID_ENCODING, status);
        } else {
            EXPECT_EQ(0, status) << version;
            TnIdentityCommonName* cn = nullptr;
            ASSERT_EQ(0, TnGetIdentityParam(identity, TnIdentityParamCommonName, &cn));
            EXPECT_EQ("bob@example.com", std::string(cn->name, cn->length));
        }
        TnDestroyIdentityObject(&identity);
    }
}

TEST(IdentityEncoding, RefusesMalformedEncodings)
{
    const Bytes v2 = Hex(kV2);
    // Changes one byte in a copy of v2. Offset 4 is the version value, 18 the '#' and 19 the
    // serial digit, 24 to 33 the outer object identifier, 40 to 54 the time.
    auto with = [&v2](size_t at, unsigned char value) {
        Bytes b = v2;
        b[at] = value;
        return b;
    };
    Bytes trailing = v2;
    trailing.push_back(0);
    Bytes truncated(v2.begin(), v2.end() - 1);
    // Offset 45 is the second month digit, so '3' turns 12 into 13. A length byte of 0x80 means
    // indefinite length, and 0x81 0x48 spells 72 in two bytes; DER forbids both, since a length
    // under 128 takes the one-byte form.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"trailing byte", trailing},
        {"truncated", truncated},
        {"version 3", with(4, 3)},
        {"no '#' in the district", with(18, 'x')},
        {"letter in the serial", with(19, 'x')},
        {"unknown schema", with(33, 0x02)},
        {"month 13", with(45, '3')},
        {"time without Z", with(54, 'Y')},
        {"indefinite length", with(1, 0x80)},
        {"long form for a short length", Hex("3081480201020C0D")},
        {"version 1 profiles with two oids",
         Hex("3060300C060A6086480186FD1E020101060A6086480186FD1E0201010C0D6578616D706C652E636F6D2331")},
    };
    for (const auto& [what, bytes] : cases) {
        Identity id;
        EXPECT_FALSE(DecodeIdentity(bytes, &id, nullptr)) << what;
    }
}

TEST(IdentityEncoding, KeyPeriodsStartOnTheAddressesOwnWeekday)
{
    // The first period starts at the base plus the address's offset; one second before it has none.
    const std::string address = "alice@example.com";
    // 1300 weeks of 604800 seconds before kStart is 2002-01-06 00:00 UTC, the earliest period for
    // this address.
    const time_t first = kStart - 604800 * 1300;
    EXPECT_EQ(first, KeyPeriodStart(address, first));
    EXPECT_FALSE(KeyPeriodStart(address, first - 1).has_value());
    // The last second of the week still belongs to the period that began at kStart.
    EXPECT_EQ(kStart, KeyPeriodStart(address, kStart + 604799));
    EXPECT_FALSE(IsKeyPeriodStart(address, kStart + 86400));
}

TEST(DistrictBase64, StrictDecoding)
{
    EXPECT_EQ(ToBytes("any carnal pleas"), Base64Decode("YW55IGNhcm5hbCBwbGVhcw=="));
    EXPECT_EQ(ToBytes("any carnal pleasu"), Base64Decode("YW55IGNhcm5hbCBwbGVhc3U="));
    EXPECT_EQ(Bytes{}, Base64Decode(""));
    // Padding must be exact and last, and whitespace is refused. So are spare bits that are not
    // zero: an ending of cx== would give the same last byte, 0x73, as cw==, and one value would
    // have two spellings.
    for (const char* bad : {"YW55IGNhcm5hbCBwbGVhcw=", "YW55IGNhcm5hbCBwbGVhcx==", "YW5 5", "YW55\nIGNh", "=YW5",
                            "YW=5", "YW55IGNhcm5hbCBwbGVhc3U=YW55", "Y==="})
        EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
    // 256 bytes are 85 groups of three and one left over, so the final 0xFF encodes as /w==, which
    // exercises both padding and a character that the URL alphabet replaces.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(all, Base64Decode(Base64Encode(all)));
    EXPECT_EQ(all, Base64UrlDecode(Base64UrlEncode(all)));
}

// The request document exactly as the client writes it.
TEST(KeyRequestDocument, MatchesTheClientsBytesAndReadsBack)
{
    KeyRequest r;
    r.clientVersion = "ZIVEV/1.0";
    r.attributes = {{"brand", "acme"}};
    r.tokens = {"a\"b"};
    r.identity = Hex(kV2);
    // The comparison is exact, so line breaks and indentation count. The quote in the token
    // becomes &quot; because it sits inside an attribute value.
    const std::string expected =
        "<kr:request xmlns:kr=\"http://www.orvanta.com/xmlns/krpv1\">\n  <kr:header>\n    <kr:client "
        "version=\"ZIVEV/1.0\"/>\n    <kr:brand>acme</kr:brand>\n    <kr:authToken value=\"a&quot;b\"/>\n  "
        "</kr:header>\n  <kr:body>\n    <kr:keyRequest>\n      <kr:id>\n        " +
        Base64Encode(r.identity) + "\n      </kr:id>\n    </kr:keyRequest>\n  </kr:body>\n</kr:request>\n";
    EXPECT_EQ(expected, BuildKeyRequestXml(r));

    // Five bytes give eight Base64 characters with one '='. A filled pkcs10 adds an element after
    // keyRequest, not inside it.
    r.pkcs10 = Bytes{0x30, 0x03, 0x02, 0x01, 0x00};
    const std::string xml = BuildKeyRequestXml(r);
    EXPECT_NE(std::string::npos, xml.find("</kr:keyRequest>\n    <kr:pkcs10>\n      MAMCAQA=\n    </kr:pkcs10>\n"));
    const std::string form = FormBody(xml);
    EXPECT_EQ(0u, form.find("request="));
    // In form encoding a bare '+' reads back as a space, so one from Base64 has to travel escaped.
    EXPECT_EQ(std::string::npos, form.find('+', 0));
    // Position 8 is just past "request=", so the value itself holds no bare '='.
    EXPECT_EQ(std::string::npos, form.find('=', 8));

    KeyRequest back;
    std::string why;
    ASSERT_TRUE(ParseKeyRequestBody(form, &back, &why)) << why;
    EXPECT_EQ("ZIVEV/1.0", back.clientVersion);
    EXPECT_EQ(std::vector<std::string>{"a\"b"}, back.tokens);
    ASSERT_EQ(1u, back.attributes.size());
    EXPECT_EQ("brand", back.attributes[0].first);
    EXPECT_EQ("acme", back.attributes[0].second);
    EXPECT_EQ(r.identity, back.identity);
    EXPECT_EQ(r.pkcs10, back.pkcs10);
}

TEST(KeyRequestDocument, RefusesMalformedBodies)
{
    KeyRequest good;
    good.identity = Hex(kV2);
    const std::string xml = BuildKeyRequestXml(good);
    // Replaces the first match only. If the text is missing, find gives npos and replace throws,
    // so a case cannot run on an unaltered document.
    auto replaced = [&xml](const std::string& from, const std::string& to) {
        std::string x = xml;
        x.replace(x.find(from), from.size(), to);
        return FormBody(x);
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no request field", "other=abc"},
        {"empty request", "request="},
        {"Base64 with garbage", "request=" + Base64Encode(ToBytes(xml)) + "*"},
        {"bad escape", "request=%ZZ"},
        {"not XML", FormBody("<kr:request")},
        {"other root", replaced("kr:request xmlns", "kr:answer xmlns")},
        {"other namespace", replaced("/xmlns/krpv1", "/xmlns/other")},
        {"identity not Base64", replaced("<kr:id>\n", "<kr:id>\n!!")},
        {"no identity", FormBody("<kr:request xmlns:kr=\"http://x/xmlns/krpv1\"><kr:body/></kr:request>")},
        {"document type", FormBody("<!DOCTYPE kr:request [<!ENTITY a \"b\">]>" + xml)},
    };
    for (const auto& [what, body] : cases) {
        KeyRequest out;
        EXPECT_FALSE(ParseKeyRequestBody(body, &out, nullptr)) << what;
    }
}

TEST(ResponseDocument, WritesWhatTheClientsReaderTakes)
{
    KeyResponse r;
    r.code = 201;
    // The quotes are dropped from the message attribute, unlike those of a request's token, which
    // become &quot;.
    r.message = "Authentication \"required\"";
    r.identity = Bytes{1, 2, 3};
    r.location = "https://keys.example.com/v1/auth?id=AQID";
    EXPECT_EQ(
        "<kr:response xmlns:kr=\"http://www.orvanta.com/xmlns/krpv1\" code=\"201\" message=\"Authentication "
        "required\">\n  <kr:header>\n    <kr:id>AQID</kr:id>\n  </kr:header>\n  <kr:body>\n    <kr:location "
        "url=\"https://keys.example.com/v1/auth?id=AQID\"/>\n  </kr:body>\n</kr:response>\n",
        BuildResponseXml(r));
}

TEST(HttpHead, ParsesAndBoundsRequests)
{
    HttpRequest r;
    size_t head = 0, body = 0;
    const std::string ok =
        "POST /params/a%23b.pem?form=ietf&x=%41 HTTP/1.1\r\nHost: Keys.Example.COM:443\r\nContent-Length: "
        "5\r\n\r\nhello";
    ASSERT_EQ(HeadStatus::kOk, ParseHead(ok, &r, &head, &body));
    EXPECT_EQ("POST", r.method);
    EXPECT_EQ("/params/a#b.pem", r.path);
    EXPECT_EQ("ietf", r.query["form"]);
    EXPECT_EQ("A", r.query["x"]);
    // Host names ignore case, so the reader lower-cases them; it also drops the port.
    EXPECT_EQ("keys.example.com", r.host);
    // head counts the bytes through the blank line and body is the announced Content-Length, so
    // their sum is where the request ends.
    EXPECT_EQ(ok.size() - 5, head);
    EXPECT_EQ(5u, body);
    EXPECT_EQ(HeadStatus::kIncomplete, ParseHead("GET / HTTP/1.1\r\nHost: a\r\n", &r, &head, &body));

    // Two differing lengths would leave the body's end ambiguous. A huge Content-Length is refused
    // from the head alone, before any body arrives. In the last case the head has no closing blank
    // line, yet its size makes it kTooLarge; kIncomplete would keep the caller waiting for more.
    const std::vector<std::pair<HeadStatus, std::string>> cases = {
        {HeadStatus::kBad, "GET / HTTP/1.1\r\n\r\n"},  // no host
        {HeadStatus::kBad, "GET / HTTP/1.1\r\nHost: :443\r\n\r\n"},
        {HeadStatus::kBad, "GET  / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {HeadStatus::kBad, "get / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {HeadStatus::kBad, "GET x HTTP/1.1\r\nHost: a\r\n\r\n"},
        {HeadStatus::kBad, "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n"},
        {HeadStatus::kBad, "GET /%00 HTTP/1.1\r\nHost: a\r\n\r\n"},
        {HeadStatus::kBad, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {HeadStatus::kBad, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
        {HeadStatus::kBad, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"},
        {HeadStatus::kBad, "GET / HTTP/1.1\r\nHost: a\r\nBad Header: x\r\n\r\n"},
        {HeadStatus::kTooLarge, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999\r\n\r\n"},
        {HeadStatus::kTooLarge, "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n"},
        {HeadStatus::kTooLarge, "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadSize, 'a')},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status, ParseHead(text, &r, &head, &body)) << text.substr(0, 60);
}

TEST(Tokens, DelegatedTokensFollowTheClientsFormAndWindow)
{
    Identity id;
    ASSERT_TRUE(DecodeIdentity(Hex(kV2), &id, nullptr));
    DistrictSettings s;
    s.domain = "example.com";
    s.delegated = {{"*@example.com", ToBytes("shared secret")}};
    s.tokenWindow = 300;
    const Bytes serverKey(32, 7);
    const time_t now = 1796600000;  // 2026-12-06 23:33:20
    const std::string token = MakeDelegatedToken(ToBytes("shared secret"), "Alice@Example.com", "example.com#1", now);
    EXPECT_EQ(0u, token.find("alice@example.com:example.com#1:20261206233320:"));
    // The window's edge is included: 300 seconds late is valid, 301 late or early is kExpired, so
    // tokens dated ahead are bounded too.
    EXPECT_EQ(TokenVerdict::kValid, CheckToken(token, id, s, serverKey, now + 300));
    EXPECT_EQ(TokenVerdict::kExpired, CheckToken(token, id, s, serverKey, now + 301));
    EXPECT_EQ(TokenVerdict::kExpired, CheckToken(token, id, s, serverKey, now - 301));
    EXPECT_EQ(TokenVerdict::kForged,
              CheckToken(MakeDelegatedToken(ToBytes("guess"), "alice@example.com", "example.com#1", now), id, s,
                         serverKey, now));
    // Made with the right secret but for another address, which gives kNotMine; kForged is for a
    // token that names this identity and fails its proof.
    EXPECT_EQ(TokenVerdict::kNotMine,
              CheckToken(MakeDelegatedToken(ToBytes("shared secret"), "bob@example.com", "example.com#1", now), id, s,
                         serverKey, now));
    for (const char* junk : {"", ":", ":::", "a:b:c:d", "alice@example.com:example.com#1:2026:x", "session:"})
        EXPECT_EQ(TokenVerdict::kNotMine, CheckToken(junk, id, s, serverKey, now)) << junk;

    s.users["alice@example.com"] = "record one";
    // The token is bound to the server key and the user's password record. Its end is exclusive,
    // unlike the delegated window: with expiry now + 60, a check at now + 60 already gives
    // kExpired.
    const std::string session = MakeSessionToken(serverKey, "alice@example.com", "example.com", now + 60, "record one");
    EXPECT_EQ(TokenVerdict::kValid, CheckToken(session, id, s, serverKey, now));
    EXPECT_EQ(TokenVerdict::kExpired, CheckToken(session, id, s, serverKey, now + 60));
    EXPECT_EQ(TokenVerdict::kForged, CheckToken(session, id, s, Bytes(32, 8), now));
    // A session ends with its user's password record: changed, or the user removed.
    DistrictSettings changed = s;
    changed.users["alice@example.com"] = "record two";
    EXPECT_EQ(TokenVerdict::kForged, CheckToken(session, id, changed, serverKey, now));
    changed.users.clear();
    EXPECT_EQ(TokenVerdict::kForged, CheckToken(session, id, changed, serverKey, now));
    // A changed address no longer names this identity, and that verdict wins over kForged.
    std::string altered = session;
    altered.replace(altered.find("alice"), 5, "carol");
    EXPECT_EQ(TokenVerdict::kNotMine, CheckToken(altered, id, s, serverKey, now));
}

TEST(Der, WritesMinimalLengthsAndReadsThemBack)
{
    EXPECT_EQ(Hex("020100"), der::Int(0));
    // 128 is 0x80, whose top bit would mark a negative INTEGER, so a zero byte goes in front and
    // the length becomes 2.
    EXPECT_EQ(Hex("02020080"), der::Int(128));
    // The first two arcs share a byte: 1 * 40 + 2 = 42, or 0x2A. Later arcs take seven bits per
    // byte, so 840 = 6 * 128 + 72 becomes 86 48.
    EXPECT_EQ(Hex("06092A864886F70D010901"), der::Oid("1.2.840.113549.1.9.1"));
    const Bytes big = der::Octets(Bytes(300, 1));
    // 300 is over 127, so 0x82 announces two length bytes, 0x012C.
    EXPECT_EQ(Hex("0482012C"), Bytes(big.begin(), big.begin() + 4));
    const unsigned char* pos = big.data();
    der::Element e;
    ASSERT_TRUE(der::Read(pos, big.data() + big.size(), &e));
    EXPECT_EQ(300u, e.length);
    // Read moves pos past the whole element, here 4 header bytes and 300 of content, so a next
    // call would start at the following element.
    EXPECT_EQ(big.data() + big.size(), pos);
}

}  // namespace
}  // namespace krdistrict
