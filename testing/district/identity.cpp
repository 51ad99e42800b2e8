/*
 * Decodes DER identity encodings of three layouts into one Identity, writes the same layouts back,
 * and does the key-period arithmetic. DecodeIdentity picks the layout from the tag of the first
 * field, has SplitQualified take the district name apart where it is qualified, and hands the last
 * field to ReadSchemaV1 or ReadSchemaV2. The time in an encoding is taken as written; whether it
 * begins a period of the address is a separate question for IsKeyPeriodStart. EncodeIdentity first
 * rounds its time down through KeyPeriodStart.
 */
#include "identity.h"

#include <openssl/sha.h>

#include "der.h"

namespace krdistrict {

const char kEmailSchemaOid[] = "2.16.840.1.114334.2.1.1";

namespace {

// The caller must have made sure that s holds from + n characters, as ParseTime does with its
// length check. *out is set only when all n are digits, and at most four are asked for, so v
// cannot overflow.
bool Digits(std::string_view s, size_t from, size_t n, int* out)
{
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// YYMMDDHHMMSSZ (years below 50 are 20xx) or YYYYMMDDHHMMSSZ.
std::optional<time_t> ParseTime(std::string_view s, bool generalized)
{
    const size_t yearDigits = generalized ? 4 : 2;
    // Eleven is the five two-digit fields after the year plus the Z, so the length must be 13 or
    // 15; the fixed offsets below rely on it.
    if (s.size() != yearDigits + 11 || s.back() != 'Z') return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!Digits(s, 0, yearDigits, &year) || !Digits(s, yearDigits, 2, &month) || !Digits(s, yearDigits + 2, 2, &day) ||
        !Digits(s, yearDigits + 4, 2, &hour) || !Digits(s, yearDigits + 6, 2, &minute) ||
        !Digits(s, yearDigits + 8, 2, &second))
        return std::nullopt;
    if (!generalized) year += year < 50 ? 2000 : 1900;
    return UtcFromFields(year, month, day, hour, minute, second);
}

bool IsEmailSchema(const der::Element& oid)
{
    // Built once, on the first call. The comparison is on the OID's encoded content, so nothing is
    // turned back into text.
    static const Bytes expected = der::OidContent(kEmailSchemaOid);
    return oid.tag == der::kOid && oid.bytes() == expected;
}

// Asn1SchemaV2 { oid, OCTET STRING { SEQUENCE { GeneralizedTime, UTF8String } } }
bool ReadSchemaV2(const der::Element& schema, Identity* out, std::string* why)
{
    der::Element oid, value, inner, time, address;
    der::Reader r(schema);
    if (schema.tag != der::kSequence || !r.Expect(der::kOid, &oid) || !r.Expect(der::kOctetString, &value) || !r.done())
        return Fail(why, "schema is not an oid and a value");
    if (!IsEmailSchema(oid)) return Fail(why, "unknown schema");
    // The octet string holds DER of its own, so a second reader goes over its content and must use
    // it up.
    der::Reader v(value.content, value.length);
    if (!v.Expect(der::kSequence, &inner) || !v.done()) return Fail(why, "e-mail value is not one sequence");
    der::Reader e(inner);
    if (!e.Expect(der::kGeneralizedTime, &time) || !e.Expect(der::kUtf8String, &address) || !e.done())
        return Fail(why, "e-mail value is not a time and an address");
    auto t = ParseTime(time.text(), true);
    if (!t) return Fail(why, "bad key-period time");
    out->keyPeriodStart = *t;
    out->address = std::string(address.text());
    return true;
}

// Asn1AttributeListV1 { { "notBefore", YYMMDDHHMMSSZ }, { "id", address } }
bool ReadSchemaV1(const der::Element& schema, Identity* out, std::string* why)
{
    der::Reader list(schema);
    std::string_view ids[2], values[2];
    // The two attributes are gathered by position and their names checked afterwards, so the same
    // pair in the other order is refused.
    for (int i = 0; i < 2; ++i) {
        der::Element attr, id, value;
        if (!list.Expect(der::kSequence, &attr)) return Fail(why, "attribute list too short");
        der::Reader a(attr);
        if (!a.Expect(der::kUtf8String, &id) || !a.Expect(der::kOctetString, &value) || !a.done())
            return Fail(why, "attribute is not an id and a value");
        ids[i] = id.text();
        values[i] = value.text();
    }
    if (schema.tag != der::kSequence || !list.done()) return Fail(why, "attribute list too long");
    if (ids[0] != "notBefore" || ids[1] != "id") return Fail(why, "attributes are not notBefore and id");
    auto t = ParseTime(values[0], false);
    if (!t) return Fail(why, "bad key-period time");
    out->keyPeriodStart = *t;
    out->address = std::string(values[1]);
    return true;
}

bool SplitQualified(std::string_view name, Identity* out)
{
    const size_t hash = name.find('#');
    // At most ten digits may follow the '#', enough for 4294967295, and uint64_t holds any ten
    // digits, so the range test can wait until after the loop. For "a.example#7" hash is 9 and the
    // size 11, which passes; an empty domain or serial does not.
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == name.size() || hash + 11 < name.size()) return false;
    uint64_t serial = 0;
    for (char c : name.substr(hash + 1)) {
        if (c < '0' || c > '9') return false;
        serial = serial * 10 + static_cast<uint64_t>(c - '0');
    }
    if (serial > 0xFFFFFFFFu) return false;
    out->domain = std::string(name.substr(0, hash));
    out->serial = static_cast<uint32_t>(serial);
    return true;
}

uint32_t Offset(const std::string& address)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(address.data()), address.size(), digest);
    // One segment is 604800 / 7 = 86400 seconds. A first digest byte of 16 gives 16 % 7 = 2, a
    // shift of 172800 seconds. The address is hashed as given, so another letter case can give
    // another shift.
    return (digest[0] % kPeriodSegments) * (kKeyPeriod / kPeriodSegments);
}

}  // namespace

bool DecodeIdentity(const Bytes& encoding, Identity* out, std::string* why)
{
    const unsigned char* pos = encoding.data();
    const unsigned char* end = pos + encoding.size();
    der::Element outer;
    if (!der::Read(pos, end, &outer) || outer.tag != der::kSequence) return Fail(why, "not a DER sequence");
    if (pos != end) return Fail(why, "bytes after the identity");
    // Filled here and moved to *out only at the end, so a failed decode leaves the caller's
    // Identity as it was.
    Identity id;
    der::Reader r(outer);
    der::Element first, name, schema;
    if (!r.Next(&first)) return Fail(why, "empty identity");
    if (first.tag == der::kInteger) {
        uint32_t v = 0;
        if (!der::ReadUint32(first, &v) || v != 2) return Fail(why, "unknown identity version");
        if (!r.Expect(der::kUtf8String, &name) || !SplitQualified(name.text(), &id))
            return Fail(why, "bad qualified district name");
        if (!r.Next(&schema) || !ReadSchemaV2(schema, &id, why)) return false;
        id.version = 2;
    } else if (first.tag == der::kSequence) {
        der::Reader profiles(first);
        der::Element oid;
        if (!profiles.Expect(der::kOid, &oid) || !IsEmailSchema(oid) || !profiles.done())
            return Fail(why, "profiles are not the e-mail schema");
        if (!r.Expect(der::kUtf8String, &name) || !SplitQualified(name.text(), &id))
            return Fail(why, "bad qualified district name");
        if (!r.Next(&schema) || !ReadSchemaV1(schema, &id, why)) return false;
        id.version = 1;
    } else if (first.tag == der::kUtf8String) {
        der::Element serial, oid;
        if (first.length == 0) return Fail(why, "empty district name");
        id.domain = std::string(first.text());
        // QualifiedName joins domain and serial with '#', so the domain must not bring one of its
        // own; in this layout the serial is a separate field.
        if (id.domain.find('#') != std::string::npos) return Fail(why, "version-4 district name is qualified");
        if (!r.Expect(der::kInteger, &serial) || !der::ReadUint32(serial, &id.serial))
            return Fail(why, "bad district serial");
        if (!r.Expect(der::kOid, &oid) || !IsEmailSchema(oid)) return Fail(why, "unknown schema");
        if (!r.Next(&schema) || !ReadSchemaV2(schema, &id, why)) return false;
        id.version = 4;
    } else {
        return Fail(why, "unknown identity layout");
    }
    if (!r.done()) return Fail(why, "extra fields in the identity");
    // IssueUserCert compares these exact bytes with the ones carried in a certificate request.
    id.encoding = encoding;
    *out = std::move(id);
    return true;
}

std::optional<time_t> KeyPeriodStart(const std::string& address, time_t t)
{
    const time_t start = kValidityBase + Offset(address);
    if (t < start) return std::nullopt;
    // Integer division drops the part of a week already gone. With a shift of two days start is
    // 1010448000; a t 700000 seconds later is one whole period in, giving 1011052800.
    return start + kKeyPeriod * ((t - start) / kKeyPeriod);
}

bool IsKeyPeriodStart(const std::string& address, time_t t)
{
    auto k = KeyPeriodStart(address, t);
    return k && *k == t;
}

Bytes EncodeIdentity(int version, const std::string& domain, uint32_t serial, const std::string& address, time_t t)
{
    // A t before the address's first period is written as kValidityBase, without the address's
    // shift.
    const time_t k = KeyPeriodStart(address, t).value_or(kValidityBase);
    const std::string qualified = domain + "#" + std::to_string(serial);
    using namespace der;
    if (version == 1) {
        Bytes schema = Seq({Seq({Text(kUtf8String, "notBefore"), Octets(ToBytes(UtcTimeText(k)))}),
                            Seq({Text(kUtf8String, "id"), Octets(ToBytes(address))})});
        return Seq({Seq({Oid(kEmailSchemaOid)}), Text(kUtf8String, qualified), schema});
    }
    Bytes value = Seq({Text(kGeneralizedTime, GeneralizedTimeText(k)), Text(kUtf8String, address)});
    Bytes schema = Seq({Oid(kEmailSchemaOid), Octets(value)});
    if (version == 4) return Seq({Text(kUtf8String, domain), Int(serial), Oid(kEmailSchemaOid), schema});
    // Reached for version 2 and for any number other than 1 and 4.
    return Seq({Int(2), Text(kUtf8String, qualified), schema});
}

}  // namespace krdistrict
