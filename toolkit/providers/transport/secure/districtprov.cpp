// The district provider: the parameter download and the filling of district objects.
#include "providers/transport/secure/districtprov.h"

#include <cstring>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "crypto/ibecache/ibecache.h"
#include "ibe/cert/certobj.h"
#include "ibe/district/distobj.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "providers/der/coders/dsakeyber.h"
#include "providers/transport/transctx.h"
#include "tn/cert.h"
#include "tn/der.h"
#include "tn/ibe.h"
#include "tn/memory.h"
#include "tn/parameter.h"
#include "tn/storage.h"

// Downloads a district's parameter text and fills a district object from it, or fills one from a
// text held already. TarnDownloadParametersOperation hands its request to
// TarnDefaultDownloadParameters, which retrieves the text and its parsed form into a
// TarnQxDistrict and passes both to TarnSetDistFromQxParams; TarnSetDistFromParamsText parses its
// text itself and joins there. The parsed form decides between FillIetf and FillOld, which add the
// parameter sets and then share CommonSteps for the name, certificates, extensions and text. They
// work on a scratch district, and SwapFilled hands the result over only after the last step has
// succeeded.
static constexpr const char* kTarnModule = "providers/transport/secure/districtprov";

namespace {

// Parameter-set identifiers 2.16.840.1.114334.1.2.8.n (content bytes; n is the last byte).
const unsigned char kParamSetArc[10] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x02, 0x08};
// Type marks of the sets kept undecoded (.5, .6, .7).
const uint32_t kKeptSetMarks[3] = {0xA0000A41u, 0xA0000A42u, 0xA0000A43u};

// The length is compared before the bytes, so memcmp stays within both arrays. oid->data is
// compared as bare content bytes, without tag and length, and a null oid matches nothing.
bool SameOid(const Asn1ObjectId* oid, const unsigned char* bytes, uint32_t length)
{
    return oid && oid->length == length && std::memcmp(oid->data, bytes, length) == 0;
}

TnItem ItemOf(const ASN1_STRING* s)
{
    // The item is a view, not a copy, so it holds only as long as the string does. The cast is
    // there because TnItem takes a non-const pointer.
    return TnItem{const_cast<unsigned char*>(ASN1_STRING_get0_data(s)), static_cast<uint32_t>(ASN1_STRING_length(s))};
}

// The header and content of the single DER element that fills bytes.
int WholeElement(const unsigned char* bytes, uint32_t length, uint32_t* outTag, uint32_t* outHeader,
                 uint32_t* outContent)
{
    // Only an element that runs past length is refused. Bytes after it are let through, and the
    // list loops below rely on that to step from one element to the next.
    uint32_t fieldSize = 0, low = 0, high = 0;
    // With 06 03 2A 03 04 and length 5 the sum is 1 + 1 + 3 = 5, which just fits. It is taken in
    // 64 bits because a content length near 2^32 would wrap in 32 bits and pass the test.
    if (TarnDecodeTagAndLen(nullptr, bytes, length, outTag, &fieldSize, &low, &high, 4) != TN_SUCCESS || high ||
        uint64_t(1) + fieldSize + low > length)
        return TN_ERROR_INVALID_ENCODING;
    *outHeader = 1 + fieldSize;
    *outContent = low;
    return TN_SUCCESS;
}

// Splits an encoded point: 04 x y with coordinates as long as p is split, anything else is x.
TnIBEPoint PointOf(const ASN1_OCTET_STRING* point, uint32_t pLength)
{
    TnItem whole = ItemOf(point);
    TnIBEPoint out{};
    // With a 64-byte p, 129 bytes starting with 04 give x from bytes 1 to 64 and y from bytes 65
    // to 128. The length is tested first, so data[0] is not read from an empty string. In the
    // other case y stays empty.
    if (whole.len == 2 * pLength + 1 && whole.data[0] == 4) {
        out.x = TnItem{whole.data + 1, pLength};
        out.y = TnItem{whole.data + 1 + pLength, pLength};
    } else {
        out.x = whole;
    }
    return out;
}

// Brings a stored math context of these parameters into the library's cache, so that building
// the parameter object does not prepare it again. Not stored is no failure.
int LookUpCacheEntry(TnLibCtx* lib, TnMpIntCtx* mp, TnStorageCtx* storage, const TnBFType1IBEParamsInfo* info)
{
    // Without a storage context or a library cache there is nothing to read from or into, so the
    // step is skipped and building goes on.
    TnIBECacheCtx* cache = storage ? TarnGetLibCtxIBECache(lib) : nullptr;
    if (!cache) return TN_SUCCESS;
    unsigned char* ref = nullptr;
    uint32_t refLength = 0;
    int status = TarnBuildIBECacheRefAlloc(lib, info, nullptr, &ref, &refLength);
    if (status == TN_SUCCESS && ref) {
        TnIBECacheReference reference{ref, refLength, mp};
        status = TnRetrieveEntry(lib, storage, TN_ENTRY_IBE_CACHE, 0, &reference, cache, nullptr);
        // Only "not found" becomes success; another storage failure is passed on and stops
        // BuildParamObject.
        if (status == TN_ERROR_ENTRY_NOT_FOUND) status = TN_SUCCESS;
    }
    TnFree(lib, &ref);
    return status;
}

int BuildParamObject(TnLibCtx* lib, TnMpIntCtx* mp, TnStorageCtx* storage, const ASN1_OCTET_STRING* reference,
                     const QxEcParameters* ec, TnParameterObject** out)
{
    // The parts must be present before ItemOf reads them, and fieldId is tested before its own p.
    if (!ec->fieldId || !ec->fieldId->p || !ec->order || !ec->base || !reference) return TN_ERROR_INVALID_DIST_PARAMS;
    TnBFType1IBEParamsInfo info{};
    info.p = ItemOf(ec->fieldId->p);
    info.q = ItemOf(ec->order);
    // Both points are split by the length of p, so info.p has to be set first.
    info.basePoint = PointOf(ec->base, info.p.len);
    info.pubPoint = PointOf(reference, info.p.len);
    int status = LookUpCacheEntry(lib, mp, storage, &info);
    if (status != TN_SUCCESS) return status;
    TnParameterObject* params = nullptr;
    status = TnCreateParameterObject(lib, TnParameterImplMpCtx, mp, &params);
    if (status == TN_SUCCESS) status = TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &info);
    // A half-built object is destroyed here and out is written only on success, so the caller gets
    // nothing to free from a failed call.
    if (status != TN_SUCCESS) {
        TnDestroyParameterObject(&params);
        return status;
    }
    *out = params;
    return TN_SUCCESS;
}

int BuildParamObjFromParamSet(TnLibCtx* lib, TnMpIntCtx* mp, const Asn1IBEPubParameter* set, TnParameterObject** out)
{
    // The identifier must be 11 bytes long, the ten of the arc and one for n. Testing the length
    // first keeps memcmp and the read of n inside it.
    if (!set->oid || set->oid->length != sizeof kParamSetArc + 1 ||
        std::memcmp(set->oid->data, kParamSetArc, sizeof kParamSetArc) != 0)
        return TN_ERROR_INVALID_DIST_PARAMS;
    const unsigned char n = set->oid->data[sizeof kParamSetArc];
    if (n < 1 || n > 7) return TN_ERROR_INVALID_DIST_PARAMS;
    TnParameterObject* params = nullptr;
    int status = TnCreateParameterObject(lib, TnParameterImplMpCtx, mp, &params);
    const TnItem data = ItemOf(set->paramData);
    // Sets 1 to 4 are decoded at once. Two coders are offered, so the data may be in either of
    // their forms.
    if (status == TN_SUCCESS && n <= 4) {
        TnDerCoder coders[2] = {TnDerCoderBFType1IBEParamsIETF, TnDerCoderBBType1IBEParams};
        TnBerInfo ber{coders, 2, data.data, data.len};
        status = TnSetParameterParam(params, TnParameterParamBer, &ber);
    } else if (status == TN_SUCCESS) {
        // Kept as received, for a later reader that knows the form.
        params->paramType = kKeptSetMarks[n - 5];
        // The bytes are duplicated because they belong to the parsed text, which is freed apart
        // from the parameter object. Empty data makes no copy and gives length 0. For the mark
        // above, n = 6 gives index 1 and so 0xA0000A42; the range check keeps the index between 0
        // and 2.
        if (data.len) {
            params->bytes1 = static_cast<unsigned char*>(TarnDupBytes(lib, data.data, data.len, 0, __func__, __LINE__));
            if (!params->bytes1) status = TN_ERROR_MEMORY;
        }
        params->bytes1Length = data.len;
    }
    if (status != TN_SUCCESS) {
        TnDestroyParameterObject(&params);
        return status;
    }
    *out = params;
    return TN_SUCCESS;
}

int GetKeySchemas(TnDistrictObject* district, const unsigned char* bytes, uint32_t length)
{
    // Schemas already present win. FillIetf adds the text's own schema field first, so this
    // extension counts only when that field was empty, and a second such extension adds nothing to
    // the first. Fewer than five bytes are ignored without an error.
    if (district->schemas.count || length < 5) return TN_SUCCESS;
    uint32_t tag = 0, header = 0, content = 0;
    int status = WholeElement(bytes, length, &tag, &header, &content);
    if (status != TN_SUCCESS) return status;
    // The identifiers may come wrapped in a SEQUENCE or bare. In 30 05 06 03 2A 03 04 the wrapper
    // is skipped and 5 bytes are left; the identifier has header 2 and content 3, so the length
    // falls to 0 and the loop ends. Without a wrapper the loop reads the first element again.
    if (tag == 0x30) {
        bytes += header;
        length = content;
    }
    while (length > 0) {
        status = WholeElement(bytes, length, &tag, &header, &content);
        if (status != TN_SUCCESS || tag != 0x06) return TN_ERROR_INVALID_ENCODING;
        // Only the content bytes are passed, the same form in which FillIetf hands over the schema
        // field.
        status = TarnDistrictAddSupportedSchema(district, bytes + header, content);
        if (status != TN_SUCCESS) return status;
        bytes += header + content;
        // WholeElement has made sure that header + content is no more than length, so the
        // subtraction cannot wrap. The header is at least one byte, so the loop always moves on.
        length -= header + content;
    }
    return TN_SUCCESS;
}

int GetDSAParams(TnDistrictObject* district, const unsigned char* bytes, uint32_t length)
{
    const unsigned char* at = bytes;
    Asn1DsaParams* dsa = d2i_Asn1DsaParams(nullptr, &at, static_cast<long>(length));
    // d2i moves at past what it has read, so comparing it with the end refuses bytes that follow
    // the structure.
    if (!dsa || at != bytes + length) {
        Asn1DsaParams_free(dsa);
        return TN_ERROR_UNKNOWN_BER;
    }
    const TnItem p = ItemOf(dsa->prime), q = ItemOf(dsa->subprime), g = ItemOf(dsa->base);
    TnDsaParamsInfo info{p.data, p.len, q.data, q.len, g.data, g.len};
    int status = TarnDistrictSetDsaParams(district, &info);
    // p, q and g point into dsa, so it may be freed only after the district has been given them.
    Asn1DsaParams_free(dsa);
    return status;
}

int AddCert(TnDistrictObject* district, TnMpIntCtx* mp, const unsigned char* der, uint32_t length)
{
    TnCertObject* cert = nullptr;
    int status = qxDistrictCertFromDer(district->header.libCtx, mp, der, length, &cert);
    if (status == TN_SUCCESS) status = TarnDistrictAddTrustedCert(district, cert);
    // The object is destroyed after success as well as failure; the district is not relied on to
    // take it over.
    TnDestroyCertObject(&cert);
    return status;
}

int GetCertsFromExt(TnDistrictObject* district, TnMpIntCtx* mp, const unsigned char* bytes, uint32_t length)
{
    uint32_t tag = 0, header = 0, content = 0;
    int status = WholeElement(bytes, length, &tag, &header, &content);
    // Unlike in GetKeySchemas, the outer SEQUENCE is required. An empty one is accepted and adds
    // nothing.
    if (status != TN_SUCCESS || tag != 0x30) return TN_ERROR_INVALID_ENCODING;
    bytes += header;
    length = content;
    while (length > 0) {
        status = WholeElement(bytes, length, &tag, &header, &content);
        if (status != TN_SUCCESS) return status;
        // The header is included because the certificate is handed on as a complete DER element.
        status = AddCert(district, mp, bytes, header + content);
        if (status != TN_SUCCESS) return status;
        bytes += header + content;
        length -= header + content;
    }
    return TN_SUCCESS;
}

// Names, trusted certificates, extensions and the text.
int CommonSteps(TnDistrictObject* district, TnMpIntCtx* mp, QxDistrictParams* params, STACK_OF(ASN1_VALUE) * exts,
                const char* text, uint32_t length)
{
    TnLibCtx* lib = district->header.libCtx;
    const int count = exts ? sk_ASN1_VALUE_num(exts) : 0;
    int status = TN_SUCCESS;
    // The extension is needed only when the district has no qualified name yet; otherwise it is
    // not looked up here at all.
    if (!district->qualifiedName) {
        std::string_view qualified;
        bool found = false;
        status = qxDistrictQualifiedNameOf(exts, &qualified, &found);
        if (status == TN_SUCCESS && !found) status = TN_ERROR_INVALID_ENCODING;
        char* name = nullptr;
        if (status == TN_SUCCESS) {
            // The name found is a view without a terminating NUL, so it is copied into a buffer
            // one byte longer before it is set as a C string.
            name = static_cast<char*>(TarnAlloc(lib, qualified.size() + 1, 0, __func__, __LINE__));
            status = name ? TN_SUCCESS : TN_ERROR_MEMORY;
        }
        if (status == TN_SUCCESS) {
            std::memcpy(name, qualified.data(), qualified.size());
            name[qualified.size()] = '\0';
            status = TnSetDistrictParam(district, TnDistrictParamQualifiedName, name);
        }
        TnFree(lib, &name);
        if (status != TN_SUCCESS) return status;
    }
    const char* domain = nullptr;
    // Only the status is used: a district whose domain name cannot be given fails before any
    // certificate is added.
    status = TarnDistrictGetDomainName(district, &domain, nullptr);
    for (uint32_t i = 0; status == TN_SUCCESS && i < params->certCount; ++i)
        status = TarnDistrictAddTrustedCert(district, params->certs[i]);
    for (int i = 0; status == TN_SUCCESS && i < count; ++i) {
        auto* e = reinterpret_cast<Asn1X509Extension*>(sk_ASN1_VALUE_value(exts, i));
        if (!e->oid || !e->value) continue;
        const TnItem value = ItemOf(e->value);
        // An extension is recorded as received even when its content is read below, and one with
        // another OID is only recorded. A negative critical value counts as not critical, just as
        // zero does.
        status = TarnDistrictAddExtension(district, e->oid->data, e->oid->length, e->critical > 0 ? 1u : 0u, value.data,
                                          value.len);
        // Without this break a reader below could succeed and overwrite the failed status.
        if (status != TN_SUCCESS) break;
        if (SameOid(e->oid, kQxExtSchemasOid, sizeof kQxExtSchemasOid))
            status = GetKeySchemas(district, value.data, value.len);
        else if (SameOid(e->oid, kQxExtDsaParamsOid, sizeof kQxExtDsaParamsOid))
            status = GetDSAParams(district, value.data, value.len);
        else if (SameOid(e->oid, kQxExtCertsOid, sizeof kQxExtCertsOid))
            status = GetCertsFromExt(district, mp, value.data, value.len);
    }
    if (status == TN_SUCCESS) {
        // The text is taken by its length and need not end in NUL. Widening before adding one
        // keeps the largest 32-bit length from wrapping to 0 where size_t is 64 bits.
        char* copy = static_cast<char*>(TarnAlloc(lib, size_t(length) + 1, 0, __func__, __LINE__));
        if (!copy) return TN_ERROR_MEMORY;
        std::memcpy(copy, text, length);
        copy[length] = '\0';
        status = TarnDistrictSetProviderText(district, copy);
        TnFree(lib, &copy);
    }
    return status;
}

int FillIetf(TnDistrictObject* district, TnMpIntCtx* mp, QxDistrictParams* params, const char* text, uint32_t length)
{
    TnLibCtx* lib = district->header.libCtx;
    const Asn1IETFDistrict* d = params->ietf;
    // The version must be exactly 2. The type is tested too because a negative ASN.1 integer keeps
    // its magnitude in the data: -2 also has the single byte 02, but another type.
    if (ASN1_STRING_length(d->version) != 1 || ASN1_STRING_get0_data(d->version)[0] != 2 ||
        ASN1_STRING_type(d->version) != V_ASN1_INTEGER)
        return TN_ERROR_INVALID_INPUT;
    int status =
        TarnReadX509Validity(lib, d->validity->data, d->validity->length, &district->validFrom, &district->validUntil);
    if (status == TN_SUCCESS && d->schema && d->schema->length)
        status = TarnDistrictAddSupportedSchema(district, d->schema->data, d->schema->length);
    const int count = d->pubParams ? sk_ASN1_VALUE_num(d->pubParams) : 0;
    // A missing list counts as an empty one, and a text without a single parameter set is refused.
    if (status == TN_SUCCESS && count < 1) status = TN_ERROR_INVALID_DIST_PARAMS;
    for (int i = 0; status == TN_SUCCESS && i < count; ++i) {
        TnParameterObject* set = nullptr;
        status = BuildParamObjFromParamSet(
            lib, mp, reinterpret_cast<const Asn1IBEPubParameter*>(sk_ASN1_VALUE_value(d->pubParams, i)), &set);
        if (status == TN_SUCCESS) status = TarnDistrictAddParameterSet(district, set);
        // This runs after a failure too, so a set that was built but could not be added is not
        // leaked.
        TnDestroyParameterObject(&set);
    }
    if (status != TN_SUCCESS) return status;
    return CommonSteps(district, mp, params, d->extensions, text, length);
}

int FillOld(TnDistrictObject* district, TnMpIntCtx* mp, TnStorageCtx* storage, QxDistrictParams* params,
            const char* text, uint32_t length)
{
    TnLibCtx* lib = district->header.libCtx;
    const QxPublicParameters* d = params->oldForm;
    // Tested first, so that another curve type is refused before anything is written to the
    // district.
    if (!d->defECParams->curve || !SameOid(d->defECParams->curve->type, kQxOldCurveOid, sizeof kQxOldCurveOid))
        return TN_ERROR_CURVE_TYPE_NOT_SUPPORTED;
    int status =
        TarnReadX509Validity(lib, d->validity->data, d->validity->length, &district->validFrom, &district->validUntil);
    TnParameterObject* set = nullptr;
    // The default set is added first, as a plain parameter set; the sets of the loop below are
    // filed under their usage identifier.
    if (status == TN_SUCCESS) status = BuildParamObject(lib, mp, storage, d->defReference, d->defECParams, &set);
    if (status == TN_SUCCESS) status = TarnDistrictAddParameterSet(district, set);
    TnDestroyParameterObject(&set);
    const int count = d->usageParams ? sk_ASN1_VALUE_num(d->usageParams) : 0;
    for (int i = 0; status == TN_SUCCESS && i < count; ++i) {
        auto* usage = reinterpret_cast<const QxUsageParams*>(sk_ASN1_VALUE_value(d->usageParams, i));
        // A usage brings its own reference, which becomes the public point, but may leave out the
        // curve parameters. The default ones then stand in.
        status = BuildParamObject(lib, mp, storage, usage->reference,
                                  usage->ecParams ? usage->ecParams : d->defECParams, &set);
        if (status == TN_SUCCESS)
            status = TarnDistrictAddEncodedParameterSet(district, usage->usage->data, usage->usage->length, set);
        TnDestroyParameterObject(&set);
    }
    if (status != TN_SUCCESS) return status;
    return CommonSteps(district, mp, params, d->extensions, text, length);
}

// Swapping instead of copying leaves each pointer with one owner, so destroying the source later
// does not free what the destination now holds.
template <class T>
void SwapField(T& a, T& b)
{
    T t = a;
    a = b;
    b = t;
}

// Moves what the provider filled from one district to the other (names only where the
// destination has none), leaving the source with the destination's old content.
void SwapFilled(TnDistrictObject* from, TnDistrictObject* to)
{
    // A field that the filling steps newly write must be listed here too, or its content is lost
    // with the scratch object.
    SwapField(from->validFrom, to->validFrom);
    SwapField(from->validUntil, to->validUntil);
    SwapField(from->extensions, to->extensions);
    SwapField(from->keyServer, to->keyServer);
    SwapField(from->supportedIBE, to->supportedIBE);
    SwapField(from->schemas, to->schemas);
    SwapField(from->dsaParams, to->dsaParams);
    SwapField(from->currentParams, to->currentParams);
    // Each count has to move together with its array, here and for the encoded sets, or one side
    // would walk an array with the other's count.
    SwapField(from->paramCount, to->paramCount);
    SwapField(from->params, to->params);
    SwapField(from->encodedCount, to->encodedCount);
    SwapField(from->encoded, to->encoded);
    SwapField(from->trustedCerts, to->trustedCerts);
    SwapField(from->providerText, to->providerText);
    // Name, length and serial number move as one group, so that they still belong together. The
    // domain name is decided separately, since a district may have one name without the other.
    if (!to->qualifiedName) {
        SwapField(from->qualifiedName, to->qualifiedName);
        SwapField(from->qualifiedNameLength, to->qualifiedNameLength);
        SwapField(from->serialNumber, to->serialNumber);
    }
    if (!to->domainName) {
        SwapField(from->domainName, to->domainName);
        SwapField(from->domainNameLength, to->domainNameLength);
        SwapField(from->domainDerived, to->domainDerived);
    }
}

}  // namespace

int TarnSetDistFromQxParams(const char* text, uint32_t length, QxDistrictParams* params, TnMpIntCtx* mpCtx,
                            TnStorageCtx* storage, TnDistrictObject* district)
{
    // The kind is tested before the header is read for the library context, which is why this
    // failure is logged without one.
    if (!TarnIsKind(district, TN_KIND_DISTRICT)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_DIST_OBJ);
        return TN_ERROR_INVALID_DIST_OBJ;
    }
    TnLibCtx* lib = district->header.libCtx;
    if (!text || !params || (!params->ietf && !params->oldForm)) {
        TARN_LOG_ORIGIN(lib, district, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // A caller without a math context of its own gets the district's.
    TnMpIntCtx* mp = mpCtx ? mpCtx : district->mpCtx;
    // Filled aside and moved over whole, so that a text that fails half-way changes nothing.
    TnDistrictObject* scratch = nullptr;
    int status = TarnCloneDistrictObject(district, &scratch);
    if (status == TN_SUCCESS) {
        TarnResetDistrictObject(scratch, 1);
        // If both forms are present, the IETF one is used. Only the old form takes the storage
        // context.
        status = params->ietf ? FillIetf(scratch, mp, params, text, length)
                              : FillOld(scratch, mp, storage, params, text, length);
    }
    if (status == TN_SUCCESS) {
        // This is the first change to the caller's district, and no step from here on reports a
        // failure.
        TarnResetDistrictObject(district, 1);
        SwapFilled(scratch, district);
    }
    // Runs on every path. After a swap the scratch object holds what the district had in those
    // fields, and that ends here.
    TnDestroyDistrictObject(&scratch);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(lib, district, status);
    return status;
}

int TarnSetDistFromParamsText(const char* text, uint32_t length, TnDistrictObject* district, TnMpIntCtx* mpCtx,
                              TnStorageCtx* storage, TnLibCtx* libCtx)
{
    QxDistrictParams* params = nullptr;
    int status = qxDistrictParametersNew(&params, text, length, mpCtx, libCtx);
    if (status == TN_SUCCESS) status = TarnSetDistFromQxParams(text, length, params, mpCtx, storage, district);
    // The parsed form is freed on success and failure alike, so whatever the district keeps must
    // not point into it.
    qxDistrictParametersFree(&params, libCtx);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

// The object borrows the transport context and the window: mQxDistrictDestroyObject frees only
// params, text and the object itself. Both results start as null, so it can be destroyed before
// anything was retrieved. outObject is written only on success.
int mQxDistrictCreateObject(TnLibCtx* libCtx, TnTransportCtx* transport, TnHttpFunction http, void* parentWindow,
                            uint32_t reserved, uint32_t timeoutMs, TarnQxDistrict** outObject)
{
    if (!transport || !http || !outObject) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    auto* object = static_cast<TarnQxDistrict*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnQxDistrict), 0));
    if (!object) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    *object = TarnQxDistrict{libCtx, transport, http, parentWindow, reserved, timeoutMs, nullptr, nullptr};
    *outObject = object;
    return TN_SUCCESS;
}

void mQxDistrictDestroyObject(TarnQxDistrict** object)
{
    // Accepting a null object lets TarnDefaultDownloadParameters clean up the same way when
    // creation has failed.
    if (!object || !*object) return;
    // Read out first, because the object that holds the library context is itself freed with it.
    TnLibCtx* lib = (*object)->libCtx;
    qxDistrictParametersFree(&(*object)->params, lib);
    TnFree(lib, &(*object)->text);
    TnFree(lib, object);
}

// Pass the library context the object was created with: results are freed with libCtx here but
// with the object's own in mQxDistrictDestroyObject. Apart from the not-verified case, the cause
// of a failed retrieval is not kept, so even a lack of memory comes back as an unknown district.
int mQxDistrictRetrieveParams(const char* domain, const char* qualifiedName, TarnQxDistrict* object, TnMpIntCtx* mpCtx,
                              TnLibCtx* libCtx)
{
    if (!object) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The results of an earlier retrieval are dropped first, so the object can be used again
    // without leaking them.
    qxDistrictParametersFree(&object->params, libCtx);
    TnFree(libCtx, &object->text);
    int status = qxRetrieveDistrictParameters(&object->params, &object->text, domain, qualifiedName, object->http,
                                              object->parentWindow, object->reserved, object->timeout,
                                              object->transport, mpCtx, libCtx);
    // A text that is not the district's own is told apart from a district that cannot be reached,
    // so that nobody falls back on it as on an unknown district.
    if (status != TN_SUCCESS && status != TN_ERROR_DISTRICT_NOT_VERIFIED) status = TN_ERROR_UNKNOWN_DISTRICT;
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

int TarnDefaultDownloadParameters(TnTransportCtx* transport, TnDistrictObject* district, uint32_t* outFlags)
{
    if (!transport || !outFlags) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outFlags = 0;
    if (!TarnIsKind(district, TN_KIND_DISTRICT)) {
        TARN_LOG_ORIGIN(nullptr, transport, TN_ERROR_INVALID_DIST_OBJ);
        return TN_ERROR_INVALID_DIST_OBJ;
    }
    TnLibCtx* lib = transport->header.libCtx;
    // Progress is reported only when a surrender record is set. A report that fails ends the
    // download before anything is allocated, so a plain return is enough.
    int status = transport->header.surrender ? TarnSurrenderReport(transport, 32, 2, 1) : TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    // The delegated provider keeps no window or reserved word.
    const TarnHttpsProvider* provider = TarnTransportHttpsProvider(transport);
    TarnQxDistrict* object = nullptr;
    status = mQxDistrictCreateObject(lib, transport, TarnTransportHttpFunction(transport),
                                     provider ? provider->parentWindow : nullptr, provider ? provider->reserved : 0u,
                                     transport->timeout, &object);
    if (status == TN_SUCCESS)
        status = mQxDistrictRetrieveParams(district->domainName, district->qualifiedName, object, district->mpCtx, lib);
    if (status == TN_SUCCESS) {
        // No storage context is passed, so LookUpCacheEntry does nothing on this path.
        status = TarnSetDistFromQxParams(object->text, static_cast<uint32_t>(std::strlen(object->text)), object->params,
                                         district->mpCtx, nullptr, district);
    }
    if (status == TN_SUCCESS) {
        *outFlags = TARN_DOWNLOAD_PARAMS_DONE;
        if (transport->header.surrender) status = TarnSurrenderReport(transport, 32, 2, 2);
    }
    mQxDistrictDestroyObject(&object);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, transport, status);
    return status;
}

// Unpacks the untyped request. Only the record itself is tested here; its district and outFlags
// are checked by the function it calls.
int TarnDownloadParametersOperation(TnTransportCtx* transport, void* request)
{
    auto* r = static_cast<TarnDownloadParametersRequest*>(request);
    if (!r) {
        TARN_LOG_ORIGIN(nullptr, transport, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    return TarnDefaultDownloadParameters(transport, r->district, r->outFlags);
}
