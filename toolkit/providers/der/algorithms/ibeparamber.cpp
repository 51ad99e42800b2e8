// DER coders of identity-based parameters: the toolkit's BF form (OID inside), the BF form found
// inside district parameters, and the BB form.
#include <openssl/asn1.h>

#include <cstring>
#include <vector>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "providers/der/algorithms/ibeder.h"
#include "providers/der/source/derlog.h"
#include "tn/memory.h"

namespace {

// Converts identity-based parameter objects to and from DER in three layouts. The public entry
// points at the end each fix a Form and go to ParamCoder, which switches on the request code.
// Encoding reads the numbers out of the object, fills an ASN.1 structure, serialises it and caches
// the bytes in the object, so a size query followed by the real call encodes once. Decoding
// parses, checks the curve and passes the numbers to the setter of the matching family.
// TN_ERROR_UNKNOWN_BER means that the input belongs to some other coder.
const char kModuleBF[] = "providers/der/algorithms/ibeparamber";
const char kModuleIETF[] = "providers/der/algorithms/ietfbfparamber";
const char kModuleBB[] = "providers/der/algorithms/bbparamber";

enum Form { kToolkitBF, kIetfBF, kBB };

const char* ModuleOf(Form form)
{
    return form == kToolkitBF ? kModuleBF : form == kIetfBF ? kModuleIETF : kModuleBB;
}
const char* NameOf(Form form)
{
    return form == kToolkitBF ? "TnDerCoderBFType1IBEParams"
           : form == kIetfBF  ? "TnDerCoderBFType1IBEParamsIETF"
                              : "TnDerCoderBBType1IBEParams";
}
// Both BF layouts map to the same family, so one BF object can be encoded by either BF coder.
uint32_t FamilyOf(Form form)
{
    return form == kBB ? TARN_IBE_TYPE_BB : TARN_IBE_TYPE_BF;
}

// Drops leading zero octets by moving the pointer, so the result still points into the caller's
// memory. 00 00 1F becomes 1F with length 1, and an all-zero value ends with length 0, which
// SetInteger has to handle.
TnItem Strip(const TnItem& item)
{
    TnItem out = item;
    while (out.len && out.data && *out.data == 0) {
        ++out.data;
        --out.len;
    }
    return out;
}

// Stores the bare magnitude. A stripped zero has no octets left, so a single 00 is written in its
// place. The sign octet is added by i2d: a magnitude of 80 goes out as 02 02 00 80.
bool SetInteger(ASN1_INTEGER* value, const TnItem& item)
{
    TnItem s = Strip(item);
    static const unsigned char kZero = 0;
    return s.len ? ASN1_STRING_set(value, s.data, static_cast<int>(s.len)) == 1
                 : ASN1_STRING_set(value, &kZero, 1) == 1;
}

bool SetPoint(Asn1EcPoint* point, uint32_t n, const TnIBEPoint& in)
{
    return TarnAsn1EcPointSet(point, 0, n, in.x.data, in.x.len, in.y.data, in.y.len) == 1;
}

// Describes y^2 = x^3 + 1 with coefficients padded to the field length n. For n = 4, a is 00 00 00
// 00 and b is 00 00 00 01, which is what IsThisCurve accepts on the way back in. The chain stops
// at the first setter that fails, and the callers report that as TN_ERROR_MEMORY.
bool FillEcParameters(Asn1EcParameters* ec, uint32_t n, const TnItem& p, const TnItem& q, const TnIBEPoint& base)
{
    std::vector<unsigned char> a(n, 0), b(n, 0);
    b[n - 1] = 0x01;
    return ASN1_INTEGER_set(ec->version, 1) == 1 &&
           TarnAsn1StringSetData(ec->fieldId->oid, kOidPrimeField, sizeof kOidPrimeField) == 1 &&
           SetInteger(ec->fieldId->prime, p) && ASN1_OCTET_STRING_set(ec->curve->coeffA, a.data(), n) == 1 &&
           ASN1_OCTET_STRING_set(ec->curve->coeffB, b.data(), n) == 1 && SetPoint(ec->basePoint, n, base) &&
           SetInteger(ec->subprime, q);
}

// Runs i2d twice: with a null output it only measures, then it writes into a block of exactly that
// size. On success the caller owns the block; on failure the outputs are left untouched.
template <class T>
int EncodeStructure(TnLibCtx* libCtx, T* structure, int (*i2d)(const T*, unsigned char**), unsigned char** out,
                    uint32_t* outLength)
{
    int length = i2d(structure, nullptr);
    if (length <= 0) return TN_ERROR_INVALID_INPUT;
    auto* buf = static_cast<unsigned char*>(TARN_ALLOC(libCtx, length, 0));
    if (!buf) return TN_ERROR_MEMORY;
    // i2d moves the pointer it is given past the written bytes, so it gets a copy and buf keeps
    // the start of the block.
    unsigned char* p = buf;
    if (i2d(structure, &p) != length) {
        TnFree(libCtx, &buf);
        return TN_ERROR_INVALID_INPUT;
    }
    *out = buf;
    *outLength = static_cast<uint32_t>(length);
    return 0;
}

// The object's DER in this form. Each form keeps its own cached encoding (the toolkit and BB forms
// in the first attached string, the district form in the second), so asking one object for two
// forms never hands out the other's bytes.
int EncodeParams(TnParameterObject* params, Form form, const unsigned char** out, uint32_t* outLength)
{
    TnLibCtx* libCtx = TarnObjectLibCtx(params);
    unsigned char** cache = form == kIetfBF ? &params->bytes2 : &params->bytes1;
    uint32_t* cacheLength = form == kIetfBF ? &params->bytes2Length : &params->bytes1Length;
    // The bytes handed out here and at the end stay owned by the object. Callers copy them and
    // must not free them.
    if (*cache) {
        *out = *cache;
        *outLength = *cacheLength;
        return 0;
    }
    // Filling the cache changes the object, which a fixed one does not allow. Such an object can
    // only give out an encoding that was made earlier.
    if (params->header.typeWord & TARN_OBJECT_FIXED) return TN_ERROR_GET_INFO_UNAVAILABLE;
    int status = 0;
    unsigned char* der = nullptr;
    uint32_t derLength = 0;
    if (form == kBB) {
        TnBBType1IBEParamsInfo* r = nullptr;
        status = TnGetParameterParam(params, TnParameterParamBBType1IBEParams, &r);
        if (status) return TN_ERROR_INVALID_PARAM_OBJ;
        // The field length is taken from the prime without its leading zeros, so a prime stored as
        // 00 followed by 64 octets gives n = 64 and 64-octet coefficients.
        uint32_t n = Strip(r->p).len;
        Asn1BBParams* s = Asn1BBParams_new();
        if (!s) return TN_ERROR_MEMORY;
        // A failure is only noted in status, so that the structure is still freed on the single
        // path below.
        if (!FillEcParameters(s->ecParams, n, r->p, r->q, r->basePoint) || !SetPoint(s->pubPointAlpha, n, r->alpha) ||
            !SetPoint(s->pubPointBeta, n, r->beta) || !SetPoint(s->pubPointGamma, n, r->gamma))
            status = TN_ERROR_MEMORY;
        if (!status) status = EncodeStructure(libCtx, s, i2d_Asn1BBParams, &der, &derLength);
        Asn1BBParams_free(s);
    } else {
        TnBFType1IBEParamsInfo* r = nullptr;
        status = TnGetParameterParam(params, TnParameterParamBFType1IBEParams, &r);
        if (status) return TN_ERROR_INVALID_PARAM_OBJ;
        uint32_t n = Strip(r->p).len;
        if (form == kToolkitBF) {
            Asn1IBEParams* s = Asn1IBEParams_new();
            if (!s) return TN_ERROR_MEMORY;
            // This layout writes its OID into the structure itself. The other BF branch fills in
            // the same public point and curve but sets no OID.
            if (!TarnAsn1StringSetData(s->oid, kOidIbeParamsBF, sizeof kOidIbeParamsBF) ||
                !SetPoint(s->pubPoint, n, r->pubPoint) || !FillEcParameters(s->ecParams, n, r->p, r->q, r->basePoint))
                status = TN_ERROR_MEMORY;
            if (!status) status = EncodeStructure(libCtx, s, i2d_Asn1IBEParams, &der, &derLength);
            Asn1IBEParams_free(s);
        } else {
            Asn1BFIETFParams* s = Asn1BFIETFParams_new();
            if (!s) return TN_ERROR_MEMORY;
            if (!SetPoint(s->pubPoint, n, r->pubPoint) || !FillEcParameters(s->ecParams, n, r->p, r->q, r->basePoint))
                status = TN_ERROR_MEMORY;
            if (!status) status = EncodeStructure(libCtx, s, i2d_Asn1BFIETFParams, &der, &derLength);
            Asn1BFIETFParams_free(s);
        }
    }
    // The cache slot is written only after complete success, so a failed attempt leaves it empty
    // and the next call starts afresh.
    if (status) return status;
    *cache = der;
    *cacheLength = derLength;
    *out = der;
    *outLength = derLength;
    return 0;
}

// A record point from a decoded point: both coordinates, or a compressed x (form octet first).
bool PointFrom(const Asn1EcPoint* in, std::vector<unsigned char>* hold, TnIBEPoint* out)
{
    *out = {};
    // The output was cleared first, so on success an empty y marks a compressed point.
    if (!in || !in->x || !in->xLength) return false;
    // The form octet is joined to x in hold, so form 3 with x = 05 becomes 03 05. The output then
    // points into hold, which must outlive it and stay unchanged; an uncompressed point borrows
    // from the decoded structure instead.
    if (in->form == 2 || in->form == 3) {
        hold->assign(1, static_cast<unsigned char>(in->form));
        hold->insert(hold->end(), in->x, in->x + in->xLength);
        out->x = {hold->data(), static_cast<uint32_t>(hold->size())};
        return true;
    }
    if (!in->y || !in->yLength) return false;
    out->x = {in->x, in->xLength};
    out->y = {in->y, in->yLength};
    return true;
}

// Borrows the integer's octets without copying. The item is valid only until the ASN.1 structure
// around it is freed.
TnItem IntegerItem(const ASN1_INTEGER* value)
{
    return {const_cast<unsigned char*>(ASN1_STRING_get0_data(value)), static_cast<uint32_t>(ASN1_STRING_length(value))};
}

// Big-endian octets whose value is v (any number of leading zero octets).
bool OctetsAre(const ASN1_OCTET_STRING* value, unsigned char v)
{
    const unsigned char* d = ASN1_STRING_get0_data(value);
    int length = ASN1_STRING_length(value);
    // An empty string is refused even when v is 0, so a coefficient has to be spelled out with at
    // least one octet.
    if (!d || length <= 0) return false;
    // Checks all octets except the last. With v = 1, 00 00 01 passes, while 01 01 fails at the
    // first octet.
    for (int i = 0; i + 1 < length; ++i)
        if (d[i]) return false;
    return d[length - 1] == v;
}

// OpenSSL keeps the sign of an integer in its type, with V_ASN1_NEG_INTEGER for negative values,
// so comparing the type is the sign test.
bool Positive(const ASN1_INTEGER* value)
{
    return value && ASN1_STRING_type(value) == V_ASN1_INTEGER && ASN1_STRING_length(value) > 0;
}

// The only curve these forms describe is y^2 = x^3 + 1 over a prime field, version 1: a form that
// parses but names another curve (other coefficients, another field, a negative modulus) must not
// load as this one.
bool IsThisCurve(const Asn1EcParameters* ec)
{
    // The order matters, since each parent pointer is tested before its members are read. The
    // cofactor is optional: a missing one is accepted, but one that is present must not be
    // negative.
    return ec && ec->version && ASN1_STRING_type(ec->version) == V_ASN1_INTEGER && ASN1_INTEGER_get(ec->version) == 1 &&
           ec->fieldId && ec->fieldId->oid && ec->fieldId->oid->length == sizeof kOidPrimeField &&
           memcmp(ec->fieldId->oid->data, kOidPrimeField, sizeof kOidPrimeField) == 0 && Positive(ec->fieldId->prime) &&
           Positive(ec->subprime) && ec->curve && OctetsAre(ec->curve->coeffA, 0) && OctetsAre(ec->curve->coeffB, 1) &&
           (!ec->cofactor || Positive(ec->cofactor));
}

// Two kinds of refusal are kept apart. Input that does not parse as this layout gives
// TN_ERROR_UNKNOWN_BER, which lets another coder try, while a layout that parses but names another
// curve gives TN_ERROR_INVALID_PARAMS, which ParamCoder logs as a real error.
int DecodeParams(TnParameterObject* params, Form form, const unsigned char* der, uint32_t derLength)
{
    const unsigned char* cursor = der;
    // One buffer for each point that may arrive compressed: four in the BB form, two in the BF
    // forms. They live to the end of the function because the info structure points into them
    // during the setter call.
    std::vector<unsigned char> hold[4];
    int status = 0;
    if (form == kBB) {
        Asn1BBParams* s = d2i_Asn1BBParams(nullptr, &cursor, derLength);
        if (!s) return TN_ERROR_UNKNOWN_BER;
        if (!IsThisCurve(s->ecParams)) {
            Asn1BBParams_free(s);
            return TN_ERROR_INVALID_PARAMS;
        }
        TnBBType1IBEParamsInfo r{};
        r.p = IntegerItem(s->ecParams->fieldId->prime);
        r.q = IntegerItem(s->ecParams->subprime);
        if (!PointFrom(s->ecParams->basePoint, &hold[0], &r.basePoint) ||
            !PointFrom(s->pubPointAlpha, &hold[1], &r.alpha) || !PointFrom(s->pubPointBeta, &hold[2], &r.beta) ||
            !PointFrom(s->pubPointGamma, &hold[3], &r.gamma))
            status = TN_ERROR_UNKNOWN_BER;
        if (!status) status = TnParameterParamBBType1IBEParams(params, &r, TN_CODE_PARAMETER_SET);
        // The info structure borrows p, q and uncompressed coordinates from s, so s may be freed
        // only after the setter has returned.
        Asn1BBParams_free(s);
        return status;
    }
    // Both BF layouts are reduced to ec and pub so that the rest is shared. Just one of toolkit
    // and ietf becomes non-null, and the OpenSSL free functions ignore the null one.
    Asn1EcParameters* ec = nullptr;
    Asn1EcPoint* pub = nullptr;
    Asn1IBEParams* toolkit = nullptr;
    Asn1BFIETFParams* ietf = nullptr;
    if (form == kToolkitBF) {
        toolkit = d2i_Asn1IBEParams(nullptr, &cursor, derLength);
        if (!toolkit) return TN_ERROR_UNKNOWN_BER;
        // The length is compared first so that memcmp cannot read past a shorter OID.
        if (toolkit->oid->length != sizeof kOidIbeParamsBF ||
            memcmp(toolkit->oid->data, kOidIbeParamsBF, sizeof kOidIbeParamsBF) != 0) {
            Asn1IBEParams_free(toolkit);
            return TN_ERROR_UNKNOWN_BER;
        }
        ec = toolkit->ecParams;
        pub = toolkit->pubPoint;
    } else {
        ietf = d2i_Asn1BFIETFParams(nullptr, &cursor, derLength);
        if (!ietf) return TN_ERROR_UNKNOWN_BER;
        ec = ietf->ecParams;
        pub = ietf->pubPoint;
    }
    if (!IsThisCurve(ec)) {
        Asn1IBEParams_free(toolkit);
        Asn1BFIETFParams_free(ietf);
        return TN_ERROR_INVALID_PARAMS;
    }
    TnBFType1IBEParamsInfo r{};
    r.p = IntegerItem(ec->fieldId->prime);
    r.q = IntegerItem(ec->subprime);
    if (!PointFrom(ec->basePoint, &hold[0], &r.basePoint) || !PointFrom(pub, &hold[1], &r.pubPoint))
        status = TN_ERROR_UNKNOWN_BER;
    if (!status) status = TnParameterParamBFType1IBEParams(params, &r, TN_CODE_PARAMETER_SET);
    Asn1IBEParams_free(toolkit);
    Asn1BFIETFParams_free(ietf);
    return status;
}

bool IsMine(void* object, Form form)
{
    if (!TarnIsKind(object, TN_KIND_PARAMETER)) return false;
    auto* params = static_cast<TnParameterObject*>(object);
    // A zero paramType means that the object holds no parameters yet, so no form claims it. The
    // low byte carries the family.
    return params->paramType && (params->paramType & 0xFF) == FamilyOf(form);
}

int ParamCoder(void* coderInfo, void* object, int code, Form form)
{
    const char* module = ModuleOf(form);
    const char* name = NameOf(form);
    switch (code) {
        case TN_DER_CODER_ENCODE: {
            auto* enc = static_cast<TnDerCoderEncodeInfo*>(coderInfo);
            TnLibCtx* libCtx = enc ? enc->libCtx : nullptr;
            // Encode and OID requests carry their subject inside coderInfo, so object must be null
            // for them. For decoding, object is the parameter object to be filled.
            if (object) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, module, name);
            if (!enc || !enc->object || !enc->outLength)
                return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_NULL_ARG, true, module, name);
            if (!IsMine(enc->object, form))
                return TARN_DER_FAIL(libCtx, enc->object, TN_ERROR_INVALID_PARAM_OBJ, true, module, name);
            const unsigned char* der = nullptr;
            uint32_t length = 0;
            int status = EncodeParams(static_cast<TnParameterObject*>(enc->object), form, &der, &length);
            if (status) return TARN_DER_FAIL(libCtx, enc->object, status, true, module, name);
            *enc->outLength = length;
            // The length has already been stored, so a call with no buffer or a short one fails
            // with TN_ERROR_BUFFER_TOO_SMALL but still learns the size needed. The repeated call
            // then copies from the cache.
            if (!enc->output || enc->outputSize < length)
                return TARN_DER_FAIL(libCtx, enc->object, TN_ERROR_BUFFER_TOO_SMALL, true, module, name);
            memcpy(enc->output, der, length);
            return 0;
        }
        case TN_DER_CODER_DECODE: {
            auto* dec = static_cast<TnDerCoderDecodeInfo*>(coderInfo);
            if (!dec || dec->inputKind != TN_DER_INPUT_PARAMS) return TN_ERROR_UNKNOWN_BER;
            auto* ber = static_cast<TnBerInfo*>(dec->callerInfo);
            if (!TarnIsKind(object, TN_KIND_PARAMETER) || !ber || !ber->der)
                return TARN_DER_FAIL(nullptr, object, TN_ERROR_NULL_ARG, true, module, name);
            int status = DecodeParams(static_cast<TnParameterObject*>(object), form, ber->der, ber->derLength);
            if (status == TN_ERROR_UNKNOWN_BER) return status;  // not this form: the next coder tries
            if (status) return TARN_DER_FAIL(nullptr, object, status, false, module, name);
            return 0;
        }
        case TN_DER_CODER_MATCH_OID: {
            auto* match = static_cast<TnDerCoderMatchInfo*>(coderInfo);
            TnLibCtx* libCtx = match ? match->libCtx : nullptr;
            if (object) return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_NON_NULL_ARG, true, module, name);
            if (!match || !match->oid || !match->outAlgorithm)
                return TARN_DER_FAIL(libCtx, nullptr, TN_ERROR_NULL_ARG, true, module, name);
            if (match->oidLength != 11) return TN_ERROR_UNKNOWN_BER;
            uint32_t number = 0;
            if (form == kToolkitBF) {
                if (memcmp(match->oid, kOidIbeParamsBF, 11) != 0) return TN_ERROR_UNKNOWN_BER;
                number = TN_DER_ALG_BF_TYPE1_IBE_PARAMS;
            } else if (form == kIetfBF) {
                if (memcmp(match->oid, kOidIbeParamsIETF, 11) != 0) return TN_ERROR_UNKNOWN_BER;
                number = TN_DER_ALG_BF_TYPE1_IBE_PARAMS;
            } else {
                // Only the first ten octets are compared, because the eleventh selects the
                // algorithm number: 3 and 4 have their own, and any other value gets the general
                // BB number.
                if (memcmp(match->oid, kOidIbeParamsBB, 10) != 0) return TN_ERROR_UNKNOWN_BER;
                number = match->oid[10] == 3   ? TN_DER_ALG_BB_TYPE1_IBE_PARAMS_3
                         : match->oid[10] == 4 ? TN_DER_ALG_BB_TYPE1_IBE_PARAMS_4
                                               : TN_DER_ALG_BB_TYPE1_IBE_PARAMS;
            }
            *match->outAlgorithm = number;
            match->further1 = nullptr;
            match->further2 = nullptr;
            return 0;
        }
        case TN_DER_CODER_IS_MINE:
            return IsMine(object, form) ? 0 : TN_ERROR_UNKNOWN_BER;
        default:
            return TN_ERROR_UNKNOWN_BER;
    }
}

}  // namespace

int TnDerCoderBFType1IBEParams(void* coderInfo, void* object, int code)
{
    return ParamCoder(coderInfo, object, code, kToolkitBF);
}

int TnDerCoderBFType1IBEParamsIETF(void* coderInfo, void* object, int code)
{
    return ParamCoder(coderInfo, object, code, kIetfBF);
}

int TnDerCoderBBType1IBEParams(void* coderInfo, void* object, int code)
{
    return ParamCoder(coderInfo, object, code, kBB);
}
