// The default certificate verifiers: the elements of one certificate (validity, key usage, the
// current-district check) and its signature, found one chain level at a time among the
// certificate itself and the trusted and other lists.
#include <cstring>
#include <initializer_list>
#include <string>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/api/ibeprotocol.h"
#include "ibe/cert/certobj.h"
#include "ibe/cert/certvfy.h"
#include "ibe/cert/x500name.h"
#include "ibe/district/distobj.h"
#include "providers/time/tntime.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/der.h"
#include "tn/district.h"
#include "tn/key.h"
#include "tn/memory.h"

// Judges a certificate in two independent ways. The element check compares its validity, key usage
// and, if the context asks for it, its district's current name. The signature check hashes the
// inner certificate, looks for a signer in the certificate itself and then in four lists, and
// climbs to that signer until a trusted one is met or the chain gives out. The two meet where a
// signer is found, since its elements are checked as well. Verdicts come back through an out flag
// and the failure list, while the returned status is kept for errors that prevented a verdict.
static constexpr const char* kTarnModule = "providers/certvfy/default/defcertvfy";

namespace {

// CheckBasicVerifyInfo refuses a usage with any bit outside this mask: 0x0400 passes, 0x0040 does
// not, and zero passes as asking for nothing.
constexpr uint32_t kAllowedUsageBits = 0xFF80u;
// A chain longer than this is refused rather than followed: issuers that name each other would
// otherwise be climbed without end.
constexpr uint32_t kMaxChainDepth = 16;
constexpr uint32_t kDigestMax = 64;

// Hands back the status it was given, so callers can log and return in one statement. Pass origin
// as true only where the error first arises, not where a callee reported it.
int Fail(const void* object, int status, bool origin, const char* function)
{
    TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u,
                            kTarnModule, function, __LINE__, nullptr);
    return status;
}

// Matches on the same object or on identical DER, so a separately loaded copy of a certificate
// still counts. A null list is treated as empty.
bool InLists(const TnCertObject* cert, const TnCertList* first, const TnCertList* second)
{
    for (const TnCertList* list : {first, second}) {
        for (uint32_t i = 0; list && i < list->count; ++i) {
            const TnCertObject* other = list->certs[i];
            // Lengths are compared first, which keeps memcmp within both buffers.
            if (other == cert ||
                (other->der.len == cert->der.len && std::memcmp(other->der.data, cert->der.data, cert->der.len) == 0))
                return true;
        }
    }
    return false;
}

// A null cert means that no candidate has been recorded. The trusted flag tells whether the climb
// may end at this one.
struct Candidate {
    TnCertObject* cert;
    bool trusted;
};

// The digest named by the certificate's signature algorithm, and the verifier object.
int PrepareAlgorithms(TnLibCtx* lib, TnCertVerifyCtx* ctx, const Asn1X509Cert* decoded, TnDerCoder* coders,
                      uint32_t count, TnAlgorithmObject** outDigest, TnAlgorithmObject** outVerifier)
{
    const Asn1AlgorithmId* algId = decoded->sigAlgId;
    if (!algId || !algId->oid) return TN_ERROR_UNKNOWN_BER;
    TnImplFunction digestImpl = nullptr;
    // Each coder is offered the algorithm's OID in turn, and the first to recognise it supplies
    // the digest implementation through further2. Null slots in the array are skipped.
    for (uint32_t i = 0; i < count && !digestImpl; ++i) {
        uint32_t algorithm = 0;
        TnDerCoderMatchInfo match{lib, algId->oid->data, algId->oid->length, 2, &algorithm, nullptr, nullptr};
        if (coders[i] && coders[i](&match, nullptr, TN_DER_CODER_MATCH_OID) == TN_SUCCESS)
            digestImpl = reinterpret_cast<TnImplFunction>(match.further2);
    }
    if (!digestImpl) return TN_ERROR_UNKNOWN_BER;
    int status = TnCreateAlgorithmObject(lib, digestImpl, nullptr, outDigest);
    if (status == TN_SUCCESS && ctx->header.surrender)
        status = TarnSetObjectSurrenderCtx(*outDigest, ctx->header.surrender);
    // Stays null when an earlier step failed, which OPENSSL_free accepts. If the verifier cannot
    // be made, the digest object may already exist; the caller destroys both outputs whatever the
    // status.
    unsigned char* der = nullptr;
    int length = status == TN_SUCCESS ? i2d_Asn1AlgorithmId(algId, &der) : 0;
    if (status == TN_SUCCESS && length <= 0) status = TN_ERROR_UNKNOWN_BER;
    if (status == TN_SUCCESS) {
        TnBerInfo ber{coders, count, der, static_cast<uint32_t>(length)};
        status = TnCreateAlgorithmObject(lib, TnAlgorithmImplAlgId, &ber, outVerifier);
    }
    OPENSSL_free(der);
    return status;
}

// Whether candidate signed cert (its subject is cert's issuer and the signature verifies), and
// whether the candidate's own elements pass as an issuer's. An issuer other than the certificate
// itself must be a CA whose path length allows the certificates below it.
int IsIssuerCert(TnCertVerifyCtx* ctx, const TnCertVerifyInfo* issuerInfo, TnCertObject* cert, TnCertObject* candidate,
                 TnAlgorithmObject* verifier, const unsigned char* digest, uint32_t digestLength,
                 const unsigned char* signature, uint32_t signatureLength, TnDerCoder* coders, uint32_t count,
                 uint32_t depth, bool* outSigns, int* outElements)
{
    *outSigns = false;
    *outElements = 0;
    TnLibCtx* lib = cert->header.libCtx;
    // Must come before the subject is read, because it decodes a candidate that has not been
    // decoded yet.
    int status = CheckBasicVerifyInfo(issuerInfo, lib, candidate);
    if (status != TN_SUCCESS) return status;
    const Asn1Encoded* subject = candidate->decoded->innerCert->subject;
    const Asn1Encoded* issuer = cert->decoded->innerCert->issuer;
    // The names are compared as encoded bytes, so the same name encoded differently does not
    // match. A mismatch returns success with outSigns still false, which lets the search go on to
    // the next candidate.
    if (subject->length != issuer->length || std::memcmp(subject->data, issuer->data, issuer->length) != 0)
        return TN_SUCCESS;
    if (candidate != cert) {
        uint32_t ca = 0, pathLength = 0;
        // Depth counts the issuers already climbed through. A path length of 0 is enough for the
        // direct issuer of the first certificate (depth 0), but at depth 1 the test 0 < 1 rules
        // the candidate out.
        if (TarnReadBasicConstraints(candidate->decoded, &ca, &pathLength) != TN_SUCCESS || !ca ||
            (pathLength != TN_CERT_PATH_LENGTH_NONE && pathLength < depth))
            return TN_SUCCESS;
    }
    TnKeyObject* key = nullptr;
    status = TnCreateKeyObject(lib, TnKeyImplMpCtx, candidate->mpCtx, &key);
    TnCertDerInfo der{coders, count, candidate->der.data, candidate->der.len};
    if (status == TN_SUCCESS && TnSetKeyParam(key, TnKeyParamX509Cert, &der) != TN_SUCCESS) {
        // A candidate whose key the coders cannot read signs nothing.
        TnDestroyKeyObject(&key);
        return TN_SUCCESS;
    }
    int verified = 0;
    if (status == TN_SUCCESS) {
        int result =
            TnVerifySignature(verifier, key, nullptr, 1, digest, digestLength, signature, signatureLength, &verified);
        // A malformed signature is one that does not verify.
        if (result != TN_SUCCESS) verified = 0;
    }
    if (key) TnDestroyKeyObject(&key);
    if (status != TN_SUCCESS || !verified) return status;
    *outSigns = true;
    // No failure list is passed, because a later candidate may still be preferred to this one.
    // VerifySignatureAt repeats the check with the list for the one it settles on.
    return DefaultVerifyCertElements(ctx, issuerInfo, candidate, nullptr, outElements);
}

// Handles one level of the chain: finds who signed cert, then either stops at a trusted signer or
// calls itself for that signer. The flag is 1 only if the climb ends at a trusted certificate and
// no signer used on the way failed its own elements.
int VerifySignatureAt(TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnCertObject* cert, TnStorageCtx* storage,
                      const TnCertList* trustedList, const TnCertList* otherList, TnDerCoder* coders, uint32_t count,
                      TnVerifyFailureList* failures, int* outFlag, uint32_t depth)
{
    *outFlag = 0;
    TnLibCtx* lib = cert->header.libCtx;
    int status = CheckBasicVerifyInfo(info, lib, cert);
    if (status != TN_SUCCESS) return status;
    // Depths 0 to 15 are worked through. Reaching 16 is a verdict entered in the failure list, not
    // an error, and the flag stays 0.
    if (depth >= kMaxChainDepth) return TarnAddVerifyListEntry(failures, TN_VFY_FAIL_REASON_CERT_CHAIN, cert);

    TnAlgorithmObject* digestAlg = nullptr;
    TnAlgorithmObject* verifier = nullptr;
    status = PrepareAlgorithms(lib, ctx, cert->decoded, coders, count, &digestAlg, &verifier);
    Asn1X509CertToVerify* toVerify = nullptr;
    if (status == TN_SUCCESS) status = TarnDecodeX509CertToVerifyCreate(lib, cert->der.data, cert->der.len, &toVerify);
    unsigned char digest[kDigestMax];
    uint32_t digestLength = 0;
    // The digest is computed once here and reused for every candidate, since only the key differs
    // between them.
    if (status == TN_SUCCESS) status = TnDigestInit(digestAlg);
    if (status == TN_SUCCESS)
        status = TnDigestFinal(digestAlg, toVerify->innerCert->data, toVerify->innerCert->length, digest, sizeof digest,
                               &digestLength);
    unsigned char* signature = nullptr;
    uint32_t signatureLength = 0;
    if (status == TN_SUCCESS)
        status = TarnFixDSASignatureBitStringAlloc(lib, ASN1_STRING_get0_data(toVerify->signature),
                                                   static_cast<uint32_t>(ASN1_STRING_length(toVerify->signature)),
                                                   &signature, &signatureLength);
    // The signature is still needed below, so it has to be the separate allocation made above,
    // released with TnFree, and not a pointer into this structure.
    Asn1X509CertToVerify_free(toVerify);

    // Issuers are judged at the caller's time but for usage 0x0400 in place of the caller's usage,
    // which is not applied to them.
    TnCertVerifyInfo issuerInfo{info->time, 0x0400};
    // The order matters: the search loop treats indexes 0 and 1 as trusted and 2 and 3 as not. The
    // caller's two lists may be null.
    const TnCertList* lists[4] = {&ctx->trusted, trustedList, &ctx->other, otherList};
    // The first holds a signer whose elements passed, which ends the search. The second holds the
    // first signer whose elements failed, used only if nothing better turns up. With an expired
    // issuer in a trusted list and a renewed one of the same name and key in another list, the
    // renewed one is chosen.
    Candidate stopped{nullptr, false}, fallback{nullptr, false};
    bool fallbackFailed = false;
    auto consider = [&](TnCertObject* candidate, bool trusted, bool* stop) -> int {
        bool signs = false;
        int elements = 0;
        int s = IsIssuerCert(ctx, &issuerInfo, cert, candidate, verifier, digest, digestLength, signature,
                             signatureLength, coders, count, depth, &signs, &elements);
        if (s != TN_SUCCESS || !signs) return s;
        // A certificate that verifies under its own key ends the search even if its elements fail.
        // In that case nothing is recorded, and the level is reported below as a broken chain.
        if (candidate == cert) {
            // A self-signed certificate is trusted when the caller or the context trusts it.
            if (elements) stopped = Candidate{candidate, InLists(cert, lists[0], lists[1])};
            *stop = true;
        } else if (elements) {
            stopped = Candidate{candidate, trusted};
            *stop = true;
        } else if (!fallback.cert) {
            fallback = Candidate{candidate, trusted};
            fallbackFailed = true;
        }
        return TN_SUCCESS;
    };
    bool stop = false;
    // The certificate is tried as its own issuer before the lists, so a self-signed one never
    // reaches them as candidates.
    if (status == TN_SUCCESS) status = consider(cert, false, &stop);
    for (int l = 0; status == TN_SUCCESS && !stop && l < 4; ++l) {
        const TnCertList* list = lists[l];
        for (uint32_t i = 0; status == TN_SUCCESS && !stop && list && i < list->count; ++i)
            status = consider(list->certs[i], l < 2, &stop);
    }
    // Everything this level allocated is released here, before any result is looked at, so the
    // returns below need no clean-up and the recursion holds no objects from lower levels.
    if (digestAlg) TnDestroyAlgorithmObject(&digestAlg);
    if (verifier) TnDestroyAlgorithmObject(&verifier);
    TnFree(lib, &signature);
    OPENSSL_cleanse(digest, sizeof digest);
    if (status != TN_SUCCESS) return status;

    // A trusted signer with good elements ends the climb; its own issuer is not looked for.
    if (stopped.cert && stopped.trusted) {
        *outFlag = 1;
        return TN_SUCCESS;
    }
    // An untrusted self-signed certificate is left out, as climbing to it would only repeat this
    // level. It falls through to the chain failure below.
    if (stopped.cert && stopped.cert != cert) {
        fallback = stopped;
        fallbackFailed = false;
    }
    if (!fallback.cert) return TarnAddVerifyListEntry(failures, TN_VFY_FAIL_REASON_CERT_CHAIN, cert);
    // This second run exists to enter the reasons in the failure list. Its flag is ignored because
    // the failure is already known.
    if (fallbackFailed && failures) {
        int ignored = 0;
        status = DefaultVerifyCertElements(ctx, &issuerInfo, fallback.cert, failures, &ignored);
        if (status != TN_SUCCESS) return status;
    }
    // Trust ends the climb even for a signer with failed elements, but then the flag is 0.
    if (fallback.trusted) {
        *outFlag = fallbackFailed ? 0 : 1;
        return TN_SUCCESS;
    }
    status = VerifySignatureAt(ctx, &issuerInfo, fallback.cert, storage, trustedList, otherList, coders, count,
                               failures, outFlag, depth + 1);
    // An issuer whose own elements failed (expired, not allowed to sign certificates) breaks the
    // chain, however well the chain above it verifies.
    if (fallbackFailed) *outFlag = 0;
    return status;
}

}  // namespace

// Besides checking the time and usage, this decodes cert on first use and keeps the result in the
// object. Other functions here read cert->decoded without a test, so they rely on this call having
// succeeded first. cert itself must not be null.
int CheckBasicVerifyInfo(const TnCertVerifyInfo* info, TnLibCtx* libCtx, TnCertObject* cert)
{
    if (!info || (info->usage & ~kAllowedUsageBits)) return Fail(cert, TN_ERROR_INVALID_INPUT, true, __func__);
    int status = TarnIsValidTime(libCtx, &info->time);
    if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    if (!cert->decoded) {
        if (!cert->der.data) return Fail(cert, TN_ERROR_UNKNOWN_BER, true, __func__);
        status = TarnDecodeX509CertCreate(libCtx, cert->der.data, cert->der.len, &cert->decoded);
        if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    }
    return TN_SUCCESS;
}

// Reads the district from the subject's first common name, then compares it with what the district
// reports now. A common name of "example.com#7:S" gives the qualified name "example.com#7", the
// domain "example.com" and the serial "7". The certificate must already be decoded. An outdated
// certificate sets outResult to 0 and adds a list entry; it is not an error status.
int TarnCheckCertCurrentDistrict(TnCertVerifyCtx* ctx, TnCertObject* cert, TnVerifyFailureList* failures,
                                 int* outResult)
{
    *outResult = 1;
    TnLibCtx* lib = cert->header.libCtx;
    TarnX500Name* name = nullptr;
    int status = TarnCreateX500NameObject(lib, &name);
    const Asn1Encoded* subject = cert->decoded->innerCert->subject;
    std::string qualified;
    // A subject that cannot be decoded or has another shape leaves qualified empty and so counts
    // as not being a district certificate. Requiring more than two characters keeps the suffix
    // indexes in range, and searching for '#' only before the suffix guarantees that the splits
    // below find one.
    if (status == TN_SUCCESS && TarnDecodeX500Name(name, subject->data, subject->length) == TN_SUCCESS &&
        name->rdnCount > 0 && name->rdns[0].attributeCount > 0) {
        const TarnX500Attribute& first = name->rdns[0].attributes[0];
        const unsigned char* text = nullptr;
        uint32_t length = 0, tag = 0;
        if (first.type.len == sizeof kTarnCommonNameType &&
            std::memcmp(first.type.data, kTarnCommonNameType, first.type.len) == 0 &&
            TarnX500AttributeValue(&first, &text, &length, &tag) == TN_SUCCESS && tag == 0x14 && length > 2 &&
            text[length - 2] == ':' && (text[length - 1] == 'S' || text[length - 1] == 'P') &&
            std::memchr(text, '#', length - 2))
            qualified.assign(reinterpret_cast<const char*>(text), length - 2);
    }
    TarnDestroyX500Name(&name);
    if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    if (qualified.empty()) return TN_SUCCESS;  // not a district certificate
    const std::string domain = qualified.substr(0, qualified.find('#'));
    const std::string serial = qualified.substr(qualified.find('#') + 1);
    auto* policy = static_cast<TnPolicyCtx*>(ctx->policy);
    auto* storage = static_cast<TnStorageCtx*>(ctx->storage);
    auto* transport = static_cast<TnTransportCtx*>(ctx->transport);

    // The district's current qualified name, looked up by domain (or by the certificate's own
    // name), with or without storage. *outName is empty when the district cannot be obtained.
    auto current = [&](bool byQualified, TnStorageCtx* from, std::string* outName, int* outLookup) {
        outName->clear();
        TnDistrictObject* d = nullptr;
        int rc = TnCreateDistrictObject(lib, TnDistrictImplMpCtx, cert->mpCtx, &d);
        if (rc == TN_SUCCESS)
            rc = TnSetDistrictParam(d, byQualified ? TnDistrictParamQualifiedName : TnDistrictParamDomainName,
                                    const_cast<char*>(byQualified ? qualified.c_str() : domain.c_str()));
        if (rc == TN_SUCCESS) rc = TarnObtainIBEParams(d, policy, from, transport, 0, outLookup);
        // The name is copied out while the district object still exists, since the next line
        // destroys it.
        if (rc == TN_SUCCESS) *outName = std::string(d->qualifiedName, d->qualifiedNameLength);
        TnDestroyDistrictObject(&d);
        return rc;
    };
    // Serial numbers compare as decimal numbers of any length.
    auto serialAbove = [](const std::string& a, const std::string& b) {
        // More digits means a larger number: "10" is above "9", although plain string order says
        // otherwise. This holds only for serials without leading zeros.
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    };
    auto notCurrent = [&]() {
        *outResult = 0;
        return TarnAddVerifyListEntry(failures, TN_VFY_FAIL_REASON_DIST_NOT_CURRENT, cert);
    };

    std::string name1;
    int lookup = 0;
    status = current(false, storage, &name1, &lookup);
    // An unknown district is a verdict about the certificate, whereas any other failure leaves the
    // question open and is returned as an error.
    if (status == TN_ERROR_UNKNOWN_DISTRICT) return notCurrent();
    if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    if (name1 == qualified) return TN_SUCCESS;
    const std::string serial1 = name1.substr(name1.find('#') + 1);
    // If storage gives serial 5 and the certificate has 7, the stored answer is out of date and is
    // asked for again without storage. If it gives 9, the certificate has been superseded and a
    // second query could not help. A lookup of 2 also skips the query.
    if (!serialAbove(serial1, serial) && lookup != 2) {
        // Storage may hold an older generation than the certificate: ask the district itself.
        status = current(false, nullptr, &name1, &lookup);
        if (status == TN_SUCCESS && name1 == qualified) return TN_SUCCESS;
        // An unknown district is let through here, so that the mode below decides: strict refuses,
        // while fallback asks once more by qualified name.
        if (status != TN_SUCCESS && status != TN_ERROR_UNKNOWN_DISTRICT) return Fail(cert, status, false, __func__);
    }
    if (ctx->districtMode == TN_CERT_VERIFY_DISTRICT_STRICT) return notCurrent();
    // Fallback mode: good while the district still answers for the certificate's generation.
    status = current(true, nullptr, &name1, &lookup);
    // Success alone is enough in this mode; the name that comes back is not compared with the
    // certificate's.
    if (status == TN_ERROR_UNKNOWN_DISTRICT) return notCurrent();
    if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    return TN_SUCCESS;
}

// The checks do not stop at the first bad element: each adds its own entry, so the list can hold
// several reasons for one certificate. Only an error status cuts the run short.
int DefaultVerifyCertElements(TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnCertObject* cert,
                              TnVerifyFailureList* failures, int* outFlag)
{
    *outFlag = 1;
    TnLibCtx* lib = cert->header.libCtx;
    int status = CheckBasicVerifyInfo(info, lib, cert);
    int position = 0;
    if (status == TN_SUCCESS) {
        const Asn1Encoded* validity = cert->decoded->innerCert->validity;
        status = TarnCompareTimeValidity(lib, &info->time, validity->data, validity->length, &position);
    }
    // Zero means that the time lies within the validity period; a value on either side of it
    // fails.
    if (status == TN_SUCCESS && position != 0) {
        *outFlag = 0;
        status = TarnAddVerifyListEntry(failures, TN_VFY_FAIL_REASON_CERT_VALIDITY, cert);
    }
    uint32_t usage = 0;
    int present = 0;
    if (status == TN_SUCCESS) status = TarnReadKeyUsage(cert->decoded, &usage, &present);
    if (status == TN_SUCCESS && present) {
        // Every requested bit must be granted: asking for 0x0400 passes against 0x0600 and fails
        // against 0x8000. A certificate that states no key usage is not refused on this ground.
        if ((usage & info->usage) != info->usage) {
            *outFlag = 0;
            status = TarnAddVerifyListEntry(failures, TN_VFY_FAIL_REASON_CERT_KEY_USAGE, cert);
        }
        if (status == TN_SUCCESS && ctx->districtMode != TN_CERT_VERIFY_DISTRICT_NONE) {
            int current = 1;
            status = TarnCheckCertCurrentDistrict(ctx, cert, failures, &current);
            if (status == TN_SUCCESS && !current) *outFlag = 0;
        }
    }
    // Clearing the flag on an error keeps an unfinished check from reading as a pass.
    if (status != TN_SUCCESS) {
        *outFlag = 0;
        return Fail(cert, status, false, __func__);
    }
    return TN_SUCCESS;
}

// Starts the climb at depth 0. The certificate's own validity and key usage are not judged here
// unless it is self-signed, so a full verdict also needs DefaultVerifyCertElements.
int DefaultVerifyCertSignature(TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnCertObject* cert,
                               TnStorageCtx* storage, const TnCertList* trustedList, const TnCertList* otherList,
                               TnDerCoder* coders, uint32_t coderCount, TnVerifyFailureList* failures, int* outFlag)
{
    int status =
        VerifySignatureAt(ctx, info, cert, storage, trustedList, otherList, coders, coderCount, failures, outFlag, 0);
    if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    return TN_SUCCESS;
}
