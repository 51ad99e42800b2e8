// District Params: names, serial number, extensions and what is derived from them (key server,
// supported algorithms), DSA parameters and trusted certificates.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "providers/der/source/derhelp.h"
#include "providers/qxlib/source/qxhost.h"
#include "tn/memory.h"

// Implements the district's Params and the name helpers behind them. A Param first lets CheckCode
// verify the object and the get or set code, then works on the district's fields and reports
// errors through Fail. The two names are stored once, after validation; serial number, domain
// name, key server and algorithm mask are worked out on demand from the names or extensions and
// kept in the district. Getters hand out pointers to the district's own fields, so callers must
// not free them or use them after the district is gone.
static constexpr const char* kTarnModule = "ibe/district/disttypes";

namespace {

// Identifier content bytes only, without tag and length, which is the form FindExtension compares.
const unsigned char kKeyServerOid[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x07};
const unsigned char kSupportedIbeOid[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x0B};
// The fixed array size is also the length an identifier must have to match in
// TarnDistrictParamSupportedIBE.
struct AlgorithmBit {
    unsigned char oid[11];
    uint32_t bit;
};
// Identifiers that are not in this table add no bit to the mask. A new algorithm needs a row here
// and an unused bit.
const AlgorithmBit kAlgorithmBits[] = {
    {{0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x01, 0x02, 0x01}, TARN_DISTRICT_IBE_BF},
    {{0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x01, 0x02, 0x06}, TARN_DISTRICT_IBE_BF_SHA256},
    {{0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x01, 0x02, 0x05}, TARN_DISTRICT_IBE_BB},
};

// Common checks of a Param: the kind and which of the two codes is allowed. Returns 0 to go on.
int CheckCode(void* object, int code, bool settable, bool gettable)
{
    int status = TN_SUCCESS;
    // The kind is tested first because callers touch the district's fields only once this has
    // returned success.
    if (!TarnIsKind(object, TN_KIND_DISTRICT))
        status = TN_ERROR_INVALID_DIST_OBJ;
    else if (code == TN_CODE_DISTRICT_SET)
        status = settable ? TN_SUCCESS : TN_ERROR_INVALID_SET;
    else if (code == TN_CODE_DISTRICT_GET)
        status = gettable ? TN_SUCCESS : TN_ERROR_INVALID_GET;
    else
        status = TN_ERROR_INVALID_TYPE;
    return status;
}

// Returns the status it was given, so a Param can log and leave in one statement. With origin true
// the error starts here; with false it was returned by a called function. The object is passed to
// the log only if TarnIsObject accepts it, since a failed kind check also ends up here.
int Fail(TnDistrictObject* district, int status, bool origin, const char* function)
{
    TarnLogErrorFromContext(nullptr, TarnIsObject(district) ? district : nullptr, status, 0,
                            origin ? TN_LOG_ORIGIN : 0u, kTarnModule, function, __LINE__, nullptr);
    return status;
}

// A name from outside: no control characters (they would end up in requests, file names and logs).
bool HasControlCharacter(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters, refusing UTF-8 names.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Returns the first match, so a duplicate further down the list has no effect. The pointer leads
// into the district's own list and must not be kept across a change to it.
const TnDistrictExtension* FindExtension(const TnDistrictObject* district, const unsigned char* oid, uint32_t oidLength)
{
    for (uint32_t i = 0; i < district->extensions.count; ++i) {
        const TnDistrictExtension& e = district->extensions.entries[i];
        // Lengths are compared first, so memcmp stays within both identifiers.
        if (e.oidLength == oidLength && std::memcmp(e.oid, oid, oidLength) == 0) return &e;
    }
    return nullptr;
}

// Reads the header at data and checks that the element lies within length.
int ElementAt(TnLibCtx* lib, const unsigned char* data, uint32_t length, uint32_t* outTag, uint32_t* outHeader,
              uint32_t* outContent)
{
    uint32_t fieldSize = 0, low = 0, high = 0;
    int status = TarnDecodeTagAndLen(lib, data, length, outTag, &fieldSize, &low, &high, 4);
    if (status != TN_SUCCESS) return status;
    // The whole element is one tag byte, the length field and the content. The sum is made in 64
    // bits: with a 5-byte length field and content of 4294967292, 32-bit arithmetic would wrap to
    // 2 and pass the check.
    if (high != 0 || 1ull + fieldSize + low > length) return TN_ERROR_INVALID_ENCODING;
    *outHeader = 1 + fieldSize;
    *outContent = low;
    return TN_SUCCESS;
}

}  // namespace

int TarnUnqualFromQual(TnLibCtx* libCtx, const char* qualifiedName, char** outDomain, uint32_t* outLength)
{
    if (!qualifiedName) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_DISTRICT_INFO_UNKNOWN);
        return TN_ERROR_DISTRICT_INFO_UNKNOWN;
    }
    const char* hash = std::strchr(qualifiedName, '#');
    if (!hash) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    // For "example.com#12" the length is 11 and 12 bytes are allocated, the last for the
    // terminator.
    uint32_t length = static_cast<uint32_t>(hash - qualifiedName);
    auto* domain = static_cast<char*>(TarnAlloc(libCtx, length + 1, 0, __func__, __LINE__));
    if (!domain) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    std::memcpy(domain, qualifiedName, length);
    domain[length] = '\0';
    *outDomain = domain;
    if (outLength) *outLength = length;
    return TN_SUCCESS;
}

int TarnDistrictGetDomainName(TnDistrictObject* district, const char** outName, uint32_t* outLength)
{
    // The name is derived at most once; later calls return the stored copy, which the district
    // owns.
    if (!district->domainName) {
        if (!district->qualifiedName) {
            TARN_LOG_ORIGIN(nullptr, district, TN_ERROR_GET_INFO_UNAVAILABLE);
            return TN_ERROR_GET_INFO_UNAVAILABLE;
        }
        int status = TarnUnqualFromQual(district->header.libCtx, district->qualifiedName, &district->domainName,
                                        &district->domainNameLength);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, district, status);
            return status;
        }
        // Marks the domain name as cut from the qualified name rather than set by a caller.
        district->domainDerived = 1;
    }
    *outName = district->domainName;
    if (outLength) *outLength = district->domainNameLength;
    return TN_SUCCESS;
}

int TarnDistrictGetQualifiedName(TnDistrictObject* district, const char** outName, uint32_t* outLength)
{
    if (!district->qualifiedName) {
        TARN_LOG_ORIGIN(nullptr, district, TN_ERROR_GET_INFO_UNAVAILABLE);
        return TN_ERROR_GET_INFO_UNAVAILABLE;
    }
    *outName = district->qualifiedName;
    if (outLength) *outLength = district->qualifiedNameLength;
    return TN_SUCCESS;
}

int TnDistrictParamDomainName(void* object, void* info, int code)
{
    auto* district = static_cast<TnDistrictObject*>(object);
    int status = CheckCode(object, code, true, true);
    if (status != TN_SUCCESS) return Fail(district, status, true, __func__);
    if (code == TN_CODE_DISTRICT_GET) {
        status = TarnDistrictGetDomainName(district, static_cast<const char**>(info), nullptr);
        return status ? Fail(district, status, false, __func__) : TN_SUCCESS;
    }
    // The domain name can be set once, and only before a qualified name, which brings its own
    // domain name along. The reverse order, domain first and qualified name second, is allowed.
    if (district->domainName || district->qualifiedName) return Fail(district, TN_ERROR_INVALID_SET, true, __func__);
    auto* text = static_cast<const char*>(info);
    TnLibCtx* lib = district->header.libCtx;
    size_t length = text ? lib->memory->textLength(text) : 0;
    // A null text counts as length 0 and is refused like an empty one. The upper limit leaves room
    // for the terminator in a 32-bit size.
    if (length == 0 || length > UINT32_MAX - 1 || HasControlCharacter(text, length))
        return Fail(district, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    district->domainName = TarnDupText(lib, text, __func__, __LINE__);
    if (!district->domainName) return Fail(district, TN_ERROR_MEMORY, true, __func__);
    district->domainNameLength = static_cast<uint32_t>(length);
    // Reached only once the name is stored, so a refused name leaves the district unconfigured.
    TarnSetConfigured(district);
    return TN_SUCCESS;
}

int TnDistrictParamQualifiedName(void* object, void* info, int code)
{
    auto* district = static_cast<TnDistrictObject*>(object);
    int status = CheckCode(object, code, true, true);
    if (status != TN_SUCCESS) return Fail(district, status, true, __func__);
    if (code == TN_CODE_DISTRICT_GET) {
        status = TarnDistrictGetQualifiedName(district, static_cast<const char**>(info), nullptr);
        return status ? Fail(district, status, false, __func__) : TN_SUCCESS;
    }
    // A second qualified name is refused, even an identical one, so values derived from the first
    // cannot go stale.
    if (district->qualifiedName) return Fail(district, TN_ERROR_INVALID_SET, true, __func__);
    auto* text = static_cast<const char*>(info);
    TnLibCtx* lib = district->header.libCtx;
    size_t length = text ? lib->memory->textLength(text) : 0;
    if (length == 0 || length > UINT32_MAX - 1 || HasControlCharacter(text, length))
        return Fail(district, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    const char* hash = std::strchr(text, '#');
    // At least one character must precede the '#', otherwise the domain name would be empty.
    if (!hash || hash == text) return Fail(district, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    // The serial is a 32-bit number: one past that would wrap round to another generation's.
    uint64_t serial = 0;
    // Everything after the first '#' must be a digit, so a second '#' is refused too. No digits at
    // all is accepted and means serial 0, and leading zeros do no harm.
    for (const char* p = hash + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return Fail(district, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
        serial = serial * 10u + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so the 64-bit value never exceeds 4294967295 * 10 + 9 and
        // cannot overflow, however many digits follow.
        if (serial > UINT32_MAX) return Fail(district, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    }
    district->qualifiedName = TarnDupText(lib, text, __func__, __LINE__);
    if (!district->qualifiedName) return Fail(district, TN_ERROR_MEMORY, true, __func__);
    district->qualifiedNameLength = static_cast<uint32_t>(length);
    // The value just checked is not kept; 0 stands for not parsed yet, and
    // TnDistrictParamSerialNumber parses the stored name on first use.
    district->serialNumber = 0;
    // A domain name set earlier stays as it is and is not compared with the part before the '#'.
    if (!district->domainName) {
        status = TarnUnqualFromQual(lib, district->qualifiedName, &district->domainName, &district->domainNameLength);
        if (status != TN_SUCCESS) return Fail(district, status, false, __func__);
        district->domainDerived = 1;
    }
    TarnSetConfigured(district);
    return TN_SUCCESS;
}

int TnDistrictParamSerialNumber(void* object, void* out, int code)
{
    auto* district = static_cast<TnDistrictObject*>(object);
    int status = CheckCode(object, code, false, true);
    if (status != TN_SUCCESS) return Fail(district, status, true, __func__);
    // A real serial of 0 looks the same as one not parsed yet, so "x#0" is simply parsed again on
    // each call with the same result.
    if (district->serialNumber == 0) {
        const char* hash = district->qualifiedName ? std::strchr(district->qualifiedName, '#') : nullptr;
        if (!hash) return Fail(district, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
        uint32_t serial = 0;
        for (const char* p = hash + 1; *p; ++p) {
            if (*p < '0' || *p > '9') return Fail(district, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
            // Stays within 32 bits for names stored by TnDistrictParamQualifiedName, which refuses
            // larger serials.
            serial = serial * 10u + static_cast<uint32_t>(*p - '0');
        }
        district->serialNumber = serial;
    }
    *static_cast<uint32_t**>(out) = &district->serialNumber;
    return TN_SUCCESS;
}

// Gives the live list, not a copy. A district without extensions yields a list with count 0 rather
// than an error.
int TnDistrictParamExtensions(void* object, void* out, int code)
{
    auto* district = static_cast<TnDistrictObject*>(object);
    int status = CheckCode(object, code, false, true);
    if (status != TN_SUCCESS) return Fail(district, status, true, __func__);
    *static_cast<TnDistrictExtensionList**>(out) = &district->extensions;
    return TN_SUCCESS;
}

int TnDistrictParamDSAParams(void* object, void* out, int code)
{
    auto* district = static_cast<TnDistrictObject*>(object);
    int status = CheckCode(object, code, false, true);
    // Missing parameters are an error here, unlike the empty lists the extension and certificate
    // getters return, because there would be only a null pointer to hand out.
    if (status == TN_SUCCESS && !district->dsaParams) status = TN_ERROR_GET_INFO_UNAVAILABLE;
    if (status != TN_SUCCESS) return Fail(district, status, true, __func__);
    *static_cast<TnDsaParamsInfo**>(out) = district->dsaParams;
    return TN_SUCCESS;
}

// Like the extensions, this is the district's own list and may be empty.
int TnDistrictParamTrustedCerts(void* object, void* out, int code)
{
    auto* district = static_cast<TnDistrictObject*>(object);
    int status = CheckCode(object, code, false, true);
    if (status != TN_SUCCESS) return Fail(district, status, true, __func__);
    *static_cast<TnCertList**>(out) = &district->trustedCerts;
    return TN_SUCCESS;
}

int TnDistrictParamKeyServer(void* object, void* out, int code)
{
    auto* district = static_cast<TnDistrictObject*>(object);
    int status = CheckCode(object, code, false, true);
    if (status != TN_SUCCESS) return Fail(district, status, true, __func__);
    TnLibCtx* lib = district->header.libCtx;
    if (!district->keyServer) {
        // An extension takes precedence over the name. If it is present but malformed the call
        // fails; it does not fall back to the host derived from the name.
        const TnDistrictExtension* e = FindExtension(district, kKeyServerOid, sizeof kKeyServerOid);
        if (e) {
            uint32_t tag = 0, header = 0, content = 0;
            status = ElementAt(lib, e->value, e->valueLength, &tag, &header, &content);
            if (status != TN_SUCCESS) return Fail(district, status, false, __func__);
            const char* host = reinterpret_cast<const char*>(e->value + header);
            // The address goes into an https URL as the host: refuse anything but a host name
            // (with an optional port) before a URL can be made of it.
            if (!qxIsValidHostAndPort(host, content)) return Fail(district, TN_ERROR_URL, true, __func__);
            // The content has a length but no terminator, so one extra byte is allocated for it.
            // The field is assigned only after the text is complete, so a failure leaves the cache
            // empty.
            auto* text = static_cast<char*>(TarnAlloc(lib, content + 1, 0, __func__, __LINE__));
            if (!text) return Fail(district, TN_ERROR_MEMORY, true, __func__);
            std::memcpy(text, host, content);
            text[content] = '\0';
            district->keyServer = text;
        } else {
            // Without the extension the host is derived from the district and stored straight into
            // the cache; "Example.COM#4" gives "keys.example.com".
            status = mQxDistrictToServerAlloc(lib, district, &district->keyServer);
            if (status != TN_SUCCESS) return Fail(district, status, false, __func__);
        }
    }
    *static_cast<const char**>(out) = district->keyServer;
    return TN_SUCCESS;
}

int TarnDistrictParamSupportedIBE(void* object, void* out, int code)
{
    auto* district = static_cast<TnDistrictObject*>(object);
    int status = CheckCode(object, code, false, true);
    if (status != TN_SUCCESS) return Fail(district, status, true, __func__);
    *static_cast<uint32_t**>(out) = &district->supportedIBE;
    if (district->supportedIBE) return TN_SUCCESS;
    // A district without the extension is taken to support this one algorithm, and that answer is
    // cached.
    district->supportedIBE = TARN_DISTRICT_IBE_BF;
    const TnDistrictExtension* e = FindExtension(district, kSupportedIbeOid, sizeof kSupportedIbeOid);
    if (!e) return TN_SUCCESS;
    // Clears the default before decoding, so a malformed extension is not remembered as a valid
    // answer and the next call decodes again.
    district->supportedIBE = 0;
    TnLibCtx* lib = district->header.libCtx;
    uint32_t tag = 0, header = 0, content = 0;
    status = ElementAt(lib, e->value, e->valueLength, &tag, &header, &content);
    // The value must be a SEQUENCE (tag 0x30) of object identifiers (tag 0x06).
    if (status == TN_SUCCESS && tag != 0x30) status = TN_ERROR_INVALID_ENCODING;
    const unsigned char* at = e->value + header;
    uint32_t left = content;
    uint32_t mask = 0;
    // Walks the elements inside the sequence. ElementAt confirms that each fits in left, so the
    // subtraction below cannot go under zero, and each element takes at least its tag and length
    // bytes, so the loop ends.
    while (status == TN_SUCCESS && left > 0) {
        uint32_t elementHeader = 0, elementContent = 0;
        status = ElementAt(lib, at, left, &tag, &elementHeader, &elementContent);
        if (status != TN_SUCCESS) break;
        // Other identifiers and other element types are skipped, not refused. A list naming the
        // second algorithm, an unknown one and the third gives 2 | 4 = 6.
        for (const AlgorithmBit& a : kAlgorithmBits)
            if (tag == 0x06 && elementContent == sizeof a.oid && std::memcmp(at + elementHeader, a.oid, 11) == 0)
                mask |= a.bit;
        at += elementHeader + elementContent;
        left -= elementHeader + elementContent;
    }
    if (status != TN_SUCCESS) return Fail(district, status, false, __func__);
    // Stored only after the whole list has been decoded, so a broken tail does not leave a partial
    // mask behind.
    district->supportedIBE = mask;
    return TN_SUCCESS;
}
