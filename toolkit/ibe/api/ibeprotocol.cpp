// Key acquisition: the district of an identity, the district's public parameters, and a
// person's own private keys and signing certificate. Storage answers first; the district's
// servers are asked only for what storage lacks or holds too long, and what they give is stored.
#include <cstring>
#include <string>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "ibe/api/ibeprotocol.h"
#include "ibe/cert/certobj.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "providers/policy/policyctx.h"
#include "providers/storage/storagectx.h"
#include "providers/time/tntime.h"
#include "providers/transport/secure/districtprov.h"
#include "providers/transport/secure/keydownload.h"
#include "providers/transport/transctx.h"
#include "tn/cert.h"
#include "tn/certreq.h"
#include "tn/certvfy.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/memory.h"
#include "tn/parameter.h"
#include "tn/policy.h"
#include "tn/storage.h"

// Finds the district an identity belongs to, gets that district's parameters, and gets the
// person's keys and certificate. TnObtainPrivateKeysAndCert first has the identity encoded, then
// reads storage, downloads what is still missing, checks a downloaded certificate and stores the
// result. Keys and certificates are filled in place, so each step sees from the objects themselves
// what remains to be done. The district steps share one pattern: walk the chain of storage
// providers, accept a fresh record, remember a stale one, and use it only if the network knows no
// district. Most helpers take their contexts as given, while the public functions first complete
// them from the library context.
static constexpr const char* kTarnModule = "ibe/api/ibeprotocol";

namespace {

// Determination status.
constexpr int kDetermined = 1;
// The name is known, but no qualified district was found for it. Some functions report this with
// TN_SUCCESS, so the status alone does not show it.
constexpr int kDomainOnly = 2;
// The starting value; SetQualDistrictFromUnqual replaces it before it returns TN_SUCCESS.
constexpr int kUndetermined = 4;
// Without a policy that says otherwise, stored records do not age (as the trivial policy answers).
constexpr int32_t kNoRefresh = 0x7FFFFFFF;

// Returns the status it logs. lib may be null when an argument check fails before a library
// context is known.
int Fail(TnLibCtx* lib, const void* object, int status, bool origin, const char* function)
{
    TarnLogErrorFromContext(lib, TarnIsObject(object) ? object : nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u,
                            kTarnModule, function, __LINE__, nullptr);
    return status;
}

// Borrowed pointers that travel together. A null transport keeps the code using it off the
// network, which storage-only calls rely on.
struct Contexts {
    TnPolicyCtx* policy;
    TnStorageCtx* storage;
    TnTransportCtx* transport;
};

int Complete(TnLibCtx* lib, Contexts* c)
{
    // The check works on untyped slots, so the pointers are copied out and back. They are written
    // back before the status is looked at, so callers must test it before using them.
    void* slots[3] = {c->policy, c->storage, c->transport};
    int status = TarnCheckSupportObjects(lib, &slots[0], &slots[1], &slots[2], nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    c->policy = static_cast<TnPolicyCtx*>(slots[0]);
    c->storage = static_cast<TnStorageCtx*>(slots[1]);
    c->transport = static_cast<TnTransportCtx*>(slots[2]);
    return status;
}

// A question the policy may leave unanswered: 0, 2, 75 and an id it does not know (558) all
// count as answered; *outAnswer is then the answer or null (free with TarnPolicyFreeInfo).
int Ask(TnPolicyCtx* policy, int id, void* argument, void** outAnswer)
{
    *outAnswer = nullptr;
    // Having no policy is the same as a policy with no opinion: success with a null answer.
    if (!policy) return TN_SUCCESS;
    int status = TarnPolicyGetInfo(policy, id, argument, outAnswer);
    if (TarnPolicyAnswered(status) || status == TN_ERROR_POLICY_NOT_SUPPORTED) return TN_SUCCESS;
    // A real error discards any answer that came with it.
    TarnPolicyFreeInfo(policy, outAnswer);
    return status;
}

// Uses the fallback when the policy is missing, silent or failing, so a failing policy is not
// reported here. Each caller's fallback therefore has to be a sensible default by itself.
int32_t AskNumber(TnPolicyCtx* policy, int id, void* argument, int32_t fallback)
{
    void* answer = nullptr;
    int32_t value = fallback;
    if (Ask(policy, id, argument, &answer) == TN_SUCCESS && answer) value = static_cast<TnPolicyNumber*>(answer)->value;
    if (policy) TarnPolicyFreeInfo(policy, &answer);
    return value;
}

// Gives 0 for an unset time, recognised by year 0, and for one that cannot be converted. Callers
// that must tell unset from real times test the year first.
uint32_t Seconds(TnLibCtx* lib, const TnTime& time)
{
    uint32_t seconds = 0;
    if (time.year == 0 || TarnConvertTimeToSeconds(lib, &time, &seconds) != TN_SUCCESS) return 0;
    return seconds;
}

uint32_t Now(TnLibCtx* lib)
{
    TnTime now{};
    if (TnGetTime(lib, &now) != TN_SUCCESS) return 0;
    return Seconds(lib, now);
}

// Providers that fail this test are skipped in the storage loops, which may then call
// RetrieveEntry without checking it.
bool Usable(const TnStorageCtx* provider)
{
    return provider->providerNumber != TARN_STORAGE_PROVIDER_NULL && provider->RetrieveEntry;
}

// Leaves domainName in place so that the next lookup still knows what it is looking for. The
// validity goes too, since it belongs to the qualified name.
void ClearQualifiedName(TnDistrictObject* d)
{
    TnFree(d->header.libCtx, &d->qualifiedName);
    d->qualifiedNameLength = 0;
    d->serialNumber = 0;
    d->validFrom = TnTime{};
    d->validUntil = TnTime{};
}

// Empties the district and names it by its domain alone.
int ResetToName(TnDistrictObject* d, const std::string& name)
{
    // Mode 0 frees the old domain name as well. That is why name has to be a separate string and
    // not a pointer into the district.
    TarnResetDistrictObject(d, 0);
    return TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>(name.c_str()));
}

// What the district's validity says now: 1 inside, 0 outside, -1 not known to the district.
int ValidityNow(TnLibCtx* lib, const TnDistrictObject* d, uint32_t now)
{
    if (d->validFrom.year == 0 || d->validUntil.year == 0) return -1;
    // The start has one day of slack and the end has none. With now at 1000000, a start at 1050000
    // still counts as inside because the limit is 1086400, while an end at 999999 is outside.
    return (Seconds(lib, d->validFrom) <= now + 86400u && Seconds(lib, d->validUntil) >= now) ? 1 : 0;
}

int DoDownloadParameters(TnDistrictObject* d, TnTransportCtx* transport)
{
    // A transport that cannot download parameters is treated like a district nobody knows, so
    // callers go on to their stored fallback.
    if (!transport->downloadParameters) return TN_ERROR_UNKNOWN_DISTRICT;
    uint32_t flags = 0;
    TarnDownloadParametersRequest request{d, &flags};
    int status = transport->downloadParameters(transport, &request);
    // Success alone is not enough: the transport must also set bit 0 of flags, or the result
    // becomes an error.
    if (status == TN_SUCCESS && !(flags & 1u)) status = TN_ERROR_UNIMPLEMENTED;
    return status;
}

// Keeps what a download brought: the district as current for its domain, its parameters and the
// identity-based cache entries of its parameter sets. Storage problems do not undo the download.
void StoreDownloaded(TnDistrictObject* d, TnStorageCtx* storage)
{
    if (!storage) return;
    TnLibCtx* lib = d->header.libCtx;
    // The steps run in order and the first failure skips the rest. It is logged and not returned,
    // so the caller still uses the downloaded parameters.
    int status = TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, d->domainName, d, storage);
    if (status == TN_SUCCESS) status = TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, d, storage);
    if (status == TN_SUCCESS) status = TarnStoreIBECacheEntry(nullptr, storage, d, nullptr);
    if (status != TN_SUCCESS) Fail(lib, d, status, false, "StoreDownloaded");
}

// A district's stored parameters. A provider that hands back only the stored parameter text
// leaves the parsing to us.
int RetrieveParams(TnStorageCtx* provider, TnDistrictObject* d, TnTime* stored)
{
    int status = provider->RetrieveEntry(provider, TN_ENTRY_DISTRICT_PARAMS, 0, nullptr, d, stored);
    // Success can still mean that nothing useful came back, neither parameters nor text, so
    // callers must look at currentParams as well.
    if (status != TN_SUCCESS || d->currentParams || !d->providerText) return status;
    // Works on a copy, because parsing writes into the same district and may replace its
    // providerText.
    std::string text(d->providerText);
    status = TarnSetDistFromParamsText(text.c_str(), static_cast<uint32_t>(text.size()), d, d->mpCtx, provider,
                                       d->header.libCtx);
    if (status == TN_SUCCESS && !d->currentParams) status = TN_ERROR_UNKNOWN_DISTRICT;
    return status;
}

// Changes only the letters A to Z, so the result does not depend on the locale and other bytes
// stay as they are.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// Turns a plain domain name into a qualified district. It tries storage, then the download, then a
// stale record remembered on the way. The name is the candidate in lower case, or the district's
// own domainName as it stands when candidate is null. TN_SUCCESS also covers a name without a
// district, so callers must compare *outStatus with kDetermined. refreshChecks turns on the short
// period, within which a stored "no district" is believed.
int SetQualDistrictFromUnqual(TnDistrictObject* d, const char* candidate, uint32_t candidateLength,
                              TnTransportCtx* transport, TnPolicyCtx* policy, TnStorageCtx* storage, bool refreshChecks,
                              bool ietf, int* outStatus)
{
    TnLibCtx* lib = d->header.libCtx;
    *outStatus = kUndetermined;
    if (!storage && !transport) return Fail(lib, d, TN_ERROR_NO_TRANSPORT_CTX, true, __func__);
    std::string name = candidate ? Lower(std::string(candidate, candidateLength))
                                 : std::string(d->domainName ? d->domainName : "", d->domainNameLength);
    if (name.empty()) return Fail(lib, d, TN_ERROR_INVALID_DIST_OBJ, true, __func__);
    static const std::string kIetf = ".ietf";
    // The length test comes first, since a name shorter than the suffix has no valid start
    // position to compare from. So example.com becomes example.com.ietf, and a name that already
    // ends that way stays as it is.
    if (ietf && (name.size() < kIetf.size() || name.compare(name.size() - kIetf.size(), kIetf.size(), kIetf) != 0))
        name += kIetf;
    int status = TN_SUCCESS;
    // The district is emptied unless it already carries exactly this name and no qualified one, so
    // leftovers of another name cannot mix with the lookup.
    if (!d->domainName || name != std::string(d->domainName, d->domainNameLength) || d->qualifiedName)
        status = ResetToName(d, name);
    if (status != TN_SUCCESS) return Fail(lib, d, status, false, __func__);

    const uint32_t now = Now(lib);
    uint32_t shortPeriod = 0;
    if (refreshChecks) {
        shortPeriod = static_cast<uint32_t>(AskNumber(policy, TN_POLICY_INFO_REFRESH_SHORT, nullptr, 0));
        // A period of 0 turns the short period off, as no unsigned age is below 0. A nonzero
        // answer to the aggressive question does the same.
        if (shortPeriod && AskNumber(policy, TN_POLICY_INFO_AGGRESSIVE, d, 0)) shortPeriod = 0;
    }
    const uint32_t longPeriod =
        static_cast<uint32_t>(AskNumber(policy, TN_POLICY_INFO_REFRESH_LONG, nullptr, kNoRefresh));
    // Only bit 0 counts, and without an answer the lookup is strict.
    const bool strict = AskNumber(policy, TN_POLICY_INFO_STRICT, nullptr, 1) & 1;

    TnStorageCtx* fallback = nullptr;
    for (TnStorageCtx* provider = storage; provider; provider = provider->next) {
        if (!Usable(provider)) continue;
        TnTime stored{};
        status = provider->RetrieveEntry(provider, TN_ENTRY_CURRENT_DISTRICT, 0, const_cast<char*>(name.c_str()), d,
                                         &stored);
        // A provider may leave the district without its name. It is put back here, because the
        // next lookup and the download need it; if that fails, the status becomes an error that
        // ends the search.
        if (!d->domainName) status = ResetToName(d, name) == TN_SUCCESS ? status : TN_ERROR_MEMORY;
        // These two answers only mean that this provider cannot help. Other errors end the whole
        // search.
        if (status == TN_ERROR_ENTRY_NOT_FOUND || status == TN_ERROR_INVALID_STORAGE_ENTRY) continue;
        if (status != TN_SUCCESS) return Fail(lib, d, status, false, __func__);
        if (stored.year == 0) continue;  // nothing known of the name here
        // The subtraction is unsigned. A record stamped 5 seconds after now gets an age of
        // 4294967291, so it counts as too old rather than as brand new.
        const uint32_t age = now - Seconds(lib, stored);
        if (d->qualifiedName) {
            // The file store reads a record only inside the validity it keeps with it; a district
            // of another provider without validity is a legacy record, good only while the
            // district cannot be reached.
            int valid = ValidityNow(lib, d, now);
            // Providers with this flag may hold records without validity dates, and these are
            // accepted as valid.
            if (valid < 0 && provider->providerFlags == TARN_STORAGE_FLAG_WIN32) valid = 1;
            if (valid > 0 && age < longPeriod) {
                *outStatus = kDetermined;
                break;
            }
            // The first unusable record is remembered by its provider, not by its contents, which
            // are cleared next. A record whose validity is unknown qualifies even under a strict
            // policy; one that is expired or too old qualifies only when the policy is not strict.
            if (!fallback && (valid < 0 || !strict)) fallback = provider;
            ClearQualifiedName(d);
            continue;
        }
        // A record without a qualified name says that the domain had no district when last asked.
        // With a short period of 3600, an age of 600 ends the search without the network, while an
        // age of 4000 moves on to the next provider.
        if (age < shortPeriod) {
            *outStatus = kDomainOnly;
            break;
        }
    }

    if (*outStatus == kUndetermined) {
        status = transport ? DoDownloadParameters(d, transport) : TN_ERROR_UNKNOWN_DISTRICT;
        if (status == TN_SUCCESS) {
            StoreDownloaded(d, storage);
            *outStatus = kDetermined;
        } else if (status != TN_ERROR_UNKNOWN_DISTRICT) {
            // A failed download may have left partial data, so a candidate's district goes back to
            // the bare name before the error is returned.
            if (candidate) ResetToName(d, name);
            return Fail(lib, d, status, false, __func__);
        } else {
            *outStatus = kDomainOnly;
            status = TN_SUCCESS;
            // The network knows no district, so the remembered provider is read once more, this
            // time without an age or validity test. Its earlier answer was cleared, which makes
            // the second read necessary.
            if (fallback) {
                ClearQualifiedName(d);
                TnTime stored{};
                if (fallback->RetrieveEntry(fallback, TN_ENTRY_CURRENT_DISTRICT, 0, const_cast<char*>(name.c_str()), d,
                                            &stored) == TN_SUCCESS &&
                    d->qualifiedName)
                    *outStatus = kDetermined;
                else if (!d->domainName)
                    ResetToName(d, name);
            } else if (storage && transport) {
                // Remember that the name has no district for now, so that the short period applies
                // (only when the district was asked: without a transport nothing was learnt).
                TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>(name.c_str()), nullptr, storage);
            }
        }
    }
    // A candidate that led nowhere leaves only its name behind, so the caller can try another one
    // on the same district object.
    if (candidate && *outStatus != kDetermined) ResetToName(d, name);
    return TN_SUCCESS;
}

namespace {

// Succeeds only when the parameters are in the district, unlike SetQualDistrictFromUnqual, which
// also succeeds for a bare name.
int ObtainParams(TnDistrictObject* d, Contexts c, bool ietf, int* outStatus)
{
    TnLibCtx* lib = d->header.libCtx;
    *outStatus = kUndetermined;
    if (d->currentParams) {
        *outStatus = kDetermined;
        return TN_SUCCESS;
    }
    if (!d->qualifiedName) {
        if (!d->domainName) return Fail(lib, d, TN_ERROR_INVALID_DIST_OBJ, true, "TarnObtainIBEParams");
        int status = SetQualDistrictFromUnqual(d, nullptr, 0, c.transport, c.policy, c.storage, true, ietf, outStatus);
        if (status != TN_SUCCESS) return Fail(lib, d, status, false, "TarnObtainIBEParams");
        if (*outStatus != kDetermined) return Fail(lib, d, TN_ERROR_UNKNOWN_DISTRICT, true, "TarnObtainIBEParams");
        // A download fills in the parameters together with the name. A name that came from storage
        // may still lack them, and then the search below goes on.
        if (d->currentParams) return TN_SUCCESS;
    }
    const uint32_t now = Now(lib);
    const uint32_t longPeriod =
        static_cast<uint32_t>(AskNumber(c.policy, TN_POLICY_INFO_REFRESH_LONG, nullptr, kNoRefresh));
    const bool strict = AskNumber(c.policy, TN_POLICY_INFO_STRICT, nullptr, 1) & 1;
    TnStorageCtx* fallback = nullptr;
    int last = TN_SUCCESS;
    for (TnStorageCtx* provider = c.storage; provider; provider = provider->next) {
        if (!Usable(provider)) continue;
        TnTime stored{};
        last = RetrieveParams(provider, d, &stored);
        // An error from one provider does not stop the search; last keeps just the most recent
        // answer for the check after the loop.
        if (last != TN_SUCCESS) continue;
        if (d->currentParams && now - Seconds(lib, stored) < longPeriod) {
            *outStatus = kDetermined;
            return TN_SUCCESS;
        }
        // Mode 1 drops the stale parameters but keeps the names, which the next provider and the
        // download still need.
        TarnResetDistrictObject(d, 1);
        // Under a strict policy nothing stale is remembered, so an unreachable district then has
        // no second chance.
        if (!strict && !fallback) fallback = provider;
    }
    // A password cancel as the last answer ends the call instead of moving on to the network.
    if (last == TN_ERROR_PASSWORD_CANCEL) return Fail(lib, d, last, false, "TarnObtainIBEParams");
    int status = c.transport ? DoDownloadParameters(d, c.transport) : TN_ERROR_UNKNOWN_DISTRICT;
    if (status == TN_SUCCESS) {
        StoreDownloaded(d, c.storage);
        *outStatus = kDetermined;
        return TN_SUCCESS;
    }
    // Only an unknown district leads to the stale record; other download errors are returned as
    // they are. A successful read must also have produced currentParams, or the district is
    // emptied again and reported as unknown.
    if (status == TN_ERROR_UNKNOWN_DISTRICT && fallback) {
        TnTime stored{};
        status = RetrieveParams(fallback, d, &stored);
        if (status == TN_SUCCESS && d->currentParams) {
            *outStatus = kDetermined;
            return TN_SUCCESS;
        }
        TarnResetDistrictObject(d, 1);
        status = TN_ERROR_UNKNOWN_DISTRICT;
    }
    return Fail(lib, d, status, status == TN_ERROR_UNKNOWN_DISTRICT, "TarnObtainIBEParams");
}

// The domain part of the identity's address, or nothing.
bool DistrictFromEmail(TnIdentityObject* identity, std::string* out)
{
    const char *address = nullptr, *domain = nullptr;
    uint32_t addressLength = 0, domainLength = 0;
    if (TarnGetEmailAddressParts(identity, &address, &addressLength, &domain, &domainLength) != TN_SUCCESS || !domain ||
        !domainLength)
        return false;
    out->assign(domain, domainLength);
    return true;
}

// Copies the text, because the caller frees the answer right after the candidate has been read. An
// empty answer counts as none.
bool TextAnswer(void* answer, std::string* out)
{
    auto* text = static_cast<TnPolicyText*>(answer);
    if (!text || !text->text || !text->length) return false;
    out->assign(text->text, text->length);
    return true;
}

}  // namespace

// Uses the contexts exactly as given: a null policy, storage or transport stays null here, whereas
// TnObtainIBEParams fills them in. The status output is optional.
int TarnObtainIBEParams(TnDistrictObject* district, TnPolicyCtx* policy, TnStorageCtx* storage,
                        TnTransportCtx* transport, int ietf, int* outStatus)
{
    int status = 0;
    int ignored = 0;
    status = ObtainParams(district, Contexts{policy, storage, transport}, ietf != 0, outStatus ? outStatus : &ignored);
    return status;
}

// Leaves the district on the identity and copies its qualified name out. Call it with a null
// buffer to learn the length: it then returns TN_ERROR_BUFFER_TOO_SMALL with *outLength set, and
// the district stays for the next call. No terminator is written, so the text must be used with
// its length.
int TnDetermineDistrict(TnIdentityObject* identity, TnPolicyCtx* policy, TnStorageCtx* storage,
                        TnTransportCtx* transport, char* buffer, uint32_t bufferSize, uint32_t* outLength)
{
    if (!identity || !outLength) return Fail(nullptr, identity, TN_ERROR_NULL_ARG, true, __func__);
    if (!TarnIsKind(identity, TN_KIND_IDENTITY))
        return Fail(nullptr, identity, TN_ERROR_INVALID_ID_OBJ, true, __func__);
    TnLibCtx* lib = identity->header.libCtx;
    Contexts c{policy, storage, transport};
    int status = Complete(lib, &c);
    if (status != TN_SUCCESS) return Fail(lib, identity, status, false, __func__);
    TnPolicyCtx* temporary = nullptr;
    // A policy that does nothing stands in when there is none, so the questions below have
    // somewhere to go. It is destroyed once the steps are over.
    if (!c.policy) {
        status = TnCreatePolicyCtx(lib, TarnPolicyDoNothing, nullptr, &temporary);
        if (status != TN_SUCCESS) return Fail(lib, identity, status, false, __func__);
        c.policy = temporary;
    }
    const bool ietf = identity->selector == 2;
    int determined = kUndetermined;
    TnDistrictObject* named = identity->district;
    // An identity that already names its district is taken at its word: the policy steps below are
    // skipped, and only that name is looked up.
    if (named && (named->qualifiedName || named->domainName)) {
        if (named->qualifiedName)
            determined = kDetermined;
        else
            status =
                SetQualDistrictFromUnqual(named, nullptr, 0, c.transport, c.policy, c.storage, true, ietf, &determined);
    } else {
        // A nameless district (made by the encoder) is filled in place.
        if (!identity->district)
            status = TnCreateDistrictObject(lib, TnDistrictImplMpCtx, identity->mpCtx, &identity->district);
        bool skipEmail = false;
        // Tries the sources from the most specific to the last resort until one gives a determined
        // district. Inside the switch, continue moves on to the next step, while break only leaves
        // the switch and lets the candidate be tried.
        for (int step = 0; status == TN_SUCCESS && step <= 6 && determined != kDetermined; ++step) {
            std::string candidate;
            bool found = false, final = false, refresh = false;
            void* answer = nullptr;
            switch (step) {
                case 0:
                    if (identity->encodingFlag != TN_IDENTITY_ENCODING_DETERMINE_FLAG) continue;
                    status = Ask(c.policy, TN_POLICY_INFO_LOCAL_DOMAIN, nullptr, &answer);
                    found = TextAnswer(answer, &candidate);
                    break;
                case 1:
                    status = Ask(c.policy, TN_POLICY_INFO_IDENTITY_LOCAL, identity, &answer);
                    found = TextAnswer(answer, &candidate);
                    // A final source is binding once it names a candidate. If this step gives
                    // example.com and no district is found for it, the loop ends and the call
                    // fails, without trying the address.
                    final = true;
                    break;
                case 2: {
                    status = Ask(c.policy, TN_POLICY_INFO_FED_WHITELIST, identity, &answer);
                    auto* verdict = static_cast<TnPolicyFedWhitelist*>(answer);
                    // Any nonzero verdict rules out the domain of the address in step 5. Verdict 2
                    // may also name a district to try now, but this step is not final, so the
                    // later ones still run if it leads nowhere.
                    if (verdict && verdict->verdict != 0) skipEmail = true;
                    if (verdict && verdict->verdict == 2 && verdict->district && verdict->length) {
                        candidate.assign(verdict->district, verdict->length);
                        found = true;
                    }
                    break;
                }
                case 3:
                    status = Ask(c.policy, TN_POLICY_INFO_PROVISIONED_DISTRICT, identity, &answer);
                    found = TextAnswer(answer, &candidate);
                    final = true;
                    break;
                case 4:
                    status = Ask(c.policy, TN_POLICY_INFO_NONE, identity, &answer);
                    break;
                case 5:
                    if (skipEmail) continue;
                    found = DistrictFromEmail(identity, &candidate);
                    // Names taken from the address are the only ones here looked up with the short
                    // period, so a recent "no district" answer saves asking the network again.
                    refresh = true;
                    break;
                case 6:
                    status = Ask(c.policy, TN_POLICY_INFO_FALL_THROUGH, nullptr, &answer);
                    found = TextAnswer(answer, &candidate);
                    final = true;
                    break;
            }
            // The answer is freed in each step that asked a question; the steps that continue
            // early have asked none.
            TarnPolicyFreeInfo(c.policy, &answer);
            if (status != TN_SUCCESS || !found) continue;
            status =
                SetQualDistrictFromUnqual(identity->district, candidate.data(), static_cast<uint32_t>(candidate.size()),
                                          c.transport, c.policy, c.storage, refresh, ietf, &determined);
            if (final) break;
        }
    }
    TnDestroyPolicyCtx(&temporary);
    // The last candidate may have ended with only a domain name and TN_SUCCESS, so that case
    // becomes an error here.
    if (status == TN_SUCCESS && determined != kDetermined) status = TN_ERROR_UNKNOWN_DISTRICT;
    if (status != TN_SUCCESS) return Fail(lib, identity, status, status == TN_ERROR_UNKNOWN_DISTRICT, __func__);
    const TnDistrictObject* d = identity->district;
    *outLength = d->qualifiedNameLength;
    if (!buffer || bufferSize < d->qualifiedNameLength) return TN_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, d->qualifiedName, d->qualifiedNameLength);
    return TN_SUCCESS;
}

int TnObtainIBEParams(TnDistrictObject* district, TnPolicyCtx* policy, TnStorageCtx* storage, TnTransportCtx* transport)
{
    if (!district) return Fail(nullptr, nullptr, TN_ERROR_NULL_ARG, true, __func__);
    if (!TarnIsKind(district, TN_KIND_DISTRICT))
        return Fail(nullptr, district, TN_ERROR_INVALID_DIST_OBJ, true, __func__);
    TnLibCtx* lib = district->header.libCtx;
    Contexts c{policy, storage, transport};
    int status = Complete(lib, &c);
    int determined = 0;
    if (status == TN_SUCCESS) status = ObtainParams(district, c, false, &determined);
    if (status != TN_SUCCESS) return Fail(lib, district, status, false, __func__);
    return TN_SUCCESS;
}

// ---- Private keys and certificates ----

namespace {

// An output key has to be created but unfilled: it needs its mpCtx to receive key data, and
// keyType 0 shows that it holds none yet.
bool IsEmptyKey(TnKeyObject* key)
{
    return TarnIsKind(key, TN_KIND_KEY) && key->keyType == 0 && key->mpCtx;
}

bool IsEmptyCert(TnCertObject* cert)
{
    return TarnIsKind(cert, TN_KIND_CERT) && !cert->der.data;
}

// False for a null key as well as an empty one. Code that must tell "not wanted" from "not found"
// has to test the pointer too.
bool HasKey(TnKeyObject* key)
{
    return key && key->keyType != 0;
}

bool HasCert(TnCertObject* cert)
{
    return cert && cert->der.data;
}

// Copies by handing over the encoded bytes, so the target must still be an empty certificate
// object that the caller owns.
int CopyCert(TnCertObject* from, TnCertObject* to)
{
    TnCertDerInfo info{nullptr, 0, from->der.data, from->der.len};
    return TnSetCertParam(to, TnCertParamX509Der, &info);
}

// Empties the caller's objects without destroying them, so they can be used for another attempt.
void ResetOutputs(TnKeyObject* signingKey, TnCertObject* cert, TnKeyObject* decryptionKey)
{
    if (signingKey) TarnClearKeyObjectData(signingKey);
    if (decryptionKey) TarnClearKeyObjectData(decryptionKey);
    TarnEmptyDownloadOutputs(cert, nullptr);
}

// Has the identity encoded for its effect on the object, not for the bytes. With no buffer the
// good outcome is TN_ERROR_BUFFER_TOO_SMALL, which becomes success, while a plain success is
// unexpected and becomes an error.
int EnsureEncoding(TnIdentityObject* identity, const Contexts& c)
{
    uint32_t length = 0;
    int status = TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT | TN_IDENTITY_ENCODING_DETERMINE_FLAG,
                                  c.policy, c.storage, c.transport, nullptr, 0, &length);
    if (status == TN_SUCCESS) return TN_ERROR_GENERAL;
    return status == TN_ERROR_BUFFER_TOO_SMALL ? TN_SUCCESS : status;
}

}  // namespace

// Fills the wanted outputs from the provider chain, each provider adding what the earlier ones
// lacked. A null output is not looked for. TN_ERROR_ENTRY_NOT_FOUND can still leave some outputs
// filled, and TnObtainPrivateKeysAndCert uses that to download just the rest.
int TarnGetKeyAndCertFromStorage(TnStorageCtx* storage, TnIdentityObject* identity, TnRandomObject* random,
                                 TnKeyObject* signingKey, TnCertObject* cert, TnKeyObject* decryptionKey)
{
    TnLibCtx* lib = identity->header.libCtx;
    if (!storage) storage = static_cast<TnStorageCtx*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_STORAGE_CTX));
    if (!TarnIsKind(storage, TN_KIND_STORAGE_CTX))
        return Fail(lib, identity, TN_ERROR_INVALID_STORAGE_CTX, true, __func__);
    // Entries are looked up by the identity, so it must have been encoded before this call.
    if (!identity->encoding) return Fail(lib, identity, TN_ERROR_INVALID_STORAGE_REF, true, __func__);
    auto get = [&](TnStorageCtx* provider, uint32_t type, void* entry) {
        return provider->RetrieveEntry(provider, type, 0, identity, entry, nullptr);
    };
    for (TnStorageCtx* provider = storage; provider; provider = provider->next) {
        if (!Usable(provider)) continue;
        int status = TN_SUCCESS;
        bool certFromEntry6 = false;
        // The joint entry is tried only while both outputs are empty, so it cannot overwrite half
        // of a pair found earlier.
        if (cert && signingKey && !HasCert(cert) && !HasKey(signingKey)) {
            status = get(provider, TN_ENTRY_SIGNING_KEY_AND_CERT, signingKey);
            if (status == TN_SUCCESS) {
                TnCertObject* partner = nullptr;
                status = TnGetKeyParam(signingKey, TnKeyParamPartnerCert, &partner);
                if (status == TN_SUCCESS) status = CopyCert(partner, cert);
                // Without its certificate the joint entry is given up entirely, and the two
                // separate entries are tried next.
                if (status != TN_SUCCESS) {
                    ResetOutputs(signingKey, cert, nullptr);
                    status = TN_ERROR_ENTRY_NOT_FOUND;
                }
            }
        }
        if (status != TN_ERROR_PASSWORD_CANCEL && cert && !HasCert(cert)) {
            status = get(provider, TN_ENTRY_SIGNING_CERT, cert);
            certFromEntry6 = status == TN_SUCCESS;
        }
        if (status != TN_ERROR_PASSWORD_CANCEL && signingKey && !HasKey(signingKey)) {
            status = get(provider, TN_ENTRY_SIGNING_KEY, signingKey);
            // Key and certificate came from two entries of the same provider, so they are joined
            // and stored as one for the next lookup. This is a convenience: a failure to store it
            // does not affect the result.
            if (status == TN_SUCCESS && certFromEntry6 &&
                TnSetKeyParam(signingKey, TnKeyParamPartnerCert, cert) == TN_SUCCESS)
                TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY_AND_CERT, identity, signingKey, storage);
        }
        if (status != TN_ERROR_PASSWORD_CANCEL && decryptionKey && !HasKey(decryptionKey))
            status = get(provider, TN_ENTRY_IBE_PRIVATE_KEY, decryptionKey);
        // A cancel empties the outputs, including what earlier providers gave, and ends the
        // search. The tests above keep later lookups from overwriting this status.
        if (status == TN_ERROR_PASSWORD_CANCEL) {
            ResetOutputs(signingKey, cert, decryptionKey);
            return Fail(lib, identity, status, false, __func__);
        }
        if (HasKey(signingKey) && HasCert(cert)) {
            int mismatch = 0;
            // A certificate that does not fit the key is dropped while the key stays. Another
            // provider may hold the right one, or a new one can be requested for the same key.
            if (TarnCheckDSAKeyAndCert(signingKey, cert, random, &mismatch) != TN_SUCCESS || mismatch != 0)
                TarnEmptyDownloadOutputs(cert, nullptr);
        }
    }
    if ((!signingKey || HasKey(signingKey)) && (!cert || HasCert(cert)) && (!decryptionKey || HasKey(decryptionKey)))
        return TN_SUCCESS;
    return TN_ERROR_ENTRY_NOT_FOUND;
}

namespace {

// Prepares the request for a signing certificate, keeping an existing signing key where possible
// so that the new certificate fits it. Otherwise it fills signingKey with a new pair.
int GetDSAKeyPairAndCertRequest(TnKeyObject* signingKey, TnIdentityObject* identity, TnRandomObject* random,
                                TnCertRequestObject* request)
{
    TnLibCtx* lib = identity->header.libCtx;
    TnKeyObject* publicKey = nullptr;
    int status = TnCreateKeyObject(lib, TnKeyImplMpCtx, identity->mpCtx, &publicKey);
    if (status == TN_SUCCESS && HasKey(signingKey)) {
        status = signingKey->publicKeyOp ? signingKey->publicKeyOp(signingKey, publicKey, random)
                                         : TN_ERROR_GET_INFO_UNAVAILABLE;
        // The public half cannot be derived from this private key, so no request can be built with
        // it. Both keys are cleared, and the empty signingKey then makes the next step generate a
        // new pair.
        if (status == TN_ERROR_GET_INFO_UNAVAILABLE) {
            TarnClearKeyObjectData(signingKey);
            TarnClearKeyObjectData(publicKey);
            status = TN_SUCCESS;
        }
    }
    if (status == TN_SUCCESS && !HasKey(signingKey)) {
        TnParameterObject* params = nullptr;
        uint32_t source = 0;
        // The district's DSA parameters are preferred. If none can be had, that failure is not an
        // error: fresh 1024-bit parameters are generated along with the pair.
        if (TarnGetDsaParamsCreate(identity, identity->district, identity->mpCtx, &source, &params) == TN_SUCCESS) {
            status = TnGenerateKeyPair(TnKeyPairGenDSA, params, random, publicKey, signingKey);
        } else {
            uint32_t bits = 1024;
            status = TnGenerateKeyPair(TnKeyPairGenDSAAndParams, &bits, random, publicKey, signingKey);
        }
        TnDestroyParameterObject(&params);
    }
    if (status == TN_SUCCESS)
        status = TnGenerateCertRequest(identity, publicKey, signingKey, TnCertRequestTypeP10DSA, random, request);
    TnDestroyKeyObject(&publicKey);
    if (status != TN_SUCCESS) return Fail(lib, identity, status, false, __func__);
    return TN_SUCCESS;
}

}  // namespace

// Downloads only what is still empty, so whatever storage supplied is left alone. When nothing is
// missing it succeeds without using the transport.
int TarnGetKeyAndCertFromServer(TnTransportCtx* transport, TnIdentityObject* identity, TnPolicyCtx* policy,
                                TnStorageCtx* storage, TnRandomObject* random, TnKeyObject* signingKey,
                                TnCertObject* cert, TnKeyObject* decryptionKey, bool* outCertDownloaded)
{
    TnLibCtx* lib = identity->header.libCtx;
    *outCertDownloaded = false;
    if (!transport) return Fail(lib, identity, TN_ERROR_NO_TRANSPORT_CTX, true, __func__);
    if (!TarnIsKind(transport, TN_KIND_TRANSPORT_CTX))
        return Fail(lib, identity, TN_ERROR_INVALID_TRANSPORT_CTX, true, __func__);
    if (cert && !signingKey) return Fail(lib, identity, TN_ERROR_INVALID_INPUT, true, __func__);
    TnCertObject* wantedCert = cert;
    // A certificate without its private key is of no use, and a new key would not match it. It is
    // emptied, so that it is requested again together with the new key.
    if (signingKey && !HasKey(signingKey)) TarnEmptyDownloadOutputs(cert, nullptr);
    if (HasCert(cert)) wantedCert = nullptr;
    TnCertRequestObject* request = nullptr;
    int status = TN_SUCCESS;
    if (wantedCert) {
        status = TnCreateCertRequestObject(lib, TnCertRequestImplMpCtx, identity->mpCtx, &request);
        if (status == TN_SUCCESS) status = GetDSAKeyPairAndCertRequest(signingKey, identity, random, request);
    }
    TnKeyObject* wantedKey = HasKey(decryptionKey) ? nullptr : decryptionKey;
    if (status == TN_SUCCESS && (wantedCert || wantedKey))
        status = TnDownloadIBEPrivateKeyAndCert(identity, policy, storage, transport, request, wantedCert, wantedKey);
    TnDestroyCertRequestObject(&request);
    // The two waiting states are handed up without an error log. They also leave
    // *outCertDownloaded false, so the caller does not check a certificate that has not arrived.
    if (status != TN_SUCCESS && status != TN_ERROR_DOWNLOAD_PENDING && status != TN_ERROR_ASYNC_DOWNLOAD)
        return Fail(lib, identity, status, false, __func__);
    *outCertDownloaded = status == TN_SUCCESS && wantedCert;
    return status;
}

namespace {

// A certificate from the key server counts only when it names the identity the request was made
// for and chains to the district's authority.
int CheckDownloadedCert(TnIdentityObject* identity, TnCertObject* cert, TnStorageCtx* storage)
{
    TnLibCtx* lib = identity->header.libCtx;
    uint32_t length = 0;
    // The first call only learns the length and the second fetches the bytes.
    int status = TarnGetEncodedIdFromCert(cert, nullptr, 0, &length);
    std::string encoded(length, '\0');
    if (status == TN_ERROR_BUFFER_TOO_SMALL)
        status = TarnGetEncodedIdFromCert(cert, reinterpret_cast<unsigned char*>(encoded.data()), length, &length);
    // The encodings must match byte for byte. A certificate naming an identity of 118 bytes is
    // refused for one of 120 before the verifier is even created.
    if (status != TN_SUCCESS || length != identity->encodingLength ||
        std::memcmp(encoded.data(), identity->encoding, length) != 0)
        return TN_ERROR_CANNOT_VERIFY_CERT;
    // The verifier of the library context is preferred. One made here is kept in own, so that only
    // that one is destroyed at the end.
    TnCertVerifyCtx* verifier = static_cast<TnCertVerifyCtx*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_CERT_VERIFY_CTX));
    TnCertVerifyCtx* own = nullptr;
    if (!verifier) {
        status = TnCreateCertVerifyCtx(lib, TnCertVerifyImplBasic, nullptr, &own);
        if (status != TN_SUCCESS) return status;
        verifier = own;
    }
    TnCertVerifyInfo info{};
    status = TnGetTime(lib, &info.time);
    // A certificate fetched ahead for a later key period is valid from that period on: it is
    // checked at the period's start, never before now.
    TnTime* start = nullptr;
    uint32_t nowSeconds = 0;
    uint32_t startSeconds = 0;
    // With now at 1000 and a period start at 5000 the check uses 5000; with a start at 500 it
    // stays at now. If the start cannot be read or converted, now is used as well.
    if (status == TN_SUCCESS && TnGetIdentityParam(identity, TnIdentityParamTime, &start) == TN_SUCCESS && start &&
        TarnConvertTimeToSeconds(lib, &info.time, &nowSeconds) == TN_SUCCESS &&
        TarnConvertTimeToSeconds(lib, start, &startSeconds) == TN_SUCCESS && startSeconds > nowSeconds)
        info.time = *start;
    TnCertList* trusted = nullptr;
    if (status == TN_SUCCESS) status = TnGetDistrictParam(identity->district, TnDistrictParamTrustedCerts, &trusted);
    int verified = 0;
    // The coders a district's DSA certificates need, when the library context names none.
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1, TnDerCoderSHA1};
    void** listed = nullptr;
    uint32_t listedCount = 0;
    TarnCheckSupportObjects(lib, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &listed, &listedCount, nullptr,
                            nullptr);
    const bool ownCoders = !listed || !listedCount;
    // Null coders make TnVerifyCert take those listed in the library context. The trusted list
    // comes from the identity's own district, so its authority decides and no other list is
    // offered.
    if (status == TN_SUCCESS)
        status = TnVerifyCert(cert, verifier, &info, ownCoders ? coders : nullptr, ownCoders ? 3 : 0, trusted, nullptr,
                              storage, nullptr, &verified);
    TnDestroyCertVerifyCtx(&own);
    // TnVerifyCert reports a failed check through verified alone, so it has to be turned into an
    // error here.
    if (status == TN_SUCCESS && !verified) status = TN_ERROR_CANNOT_VERIFY_CERT;
    return status;
}

// Writes the pair both as one entry and as two, since TarnGetKeyAndCertFromStorage looks for
// either form. The first failure stops the rest, and entries already written stay.
int StoreKeysAndCert(TnStorageCtx* storage, TnIdentityObject* identity, TnKeyObject* signingKey, TnCertObject* cert,
                     TnKeyObject* decryptionKey)
{
    if (!storage) return TN_SUCCESS;
    TnLibCtx* lib = identity->header.libCtx;
    int status = TN_SUCCESS;
    if (HasKey(signingKey) && HasCert(cert)) {
        // The certificate must be attached before the joint entry is stored, because reading that
        // entry takes the certificate back from the key.
        status = TnSetKeyParam(signingKey, TnKeyParamPartnerCert, cert);
        if (status == TN_SUCCESS)
            status = TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY_AND_CERT, identity, signingKey, storage);
    }
    if (status == TN_SUCCESS && HasKey(signingKey))
        status = TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, identity, signingKey, storage);
    if (status == TN_SUCCESS && HasCert(cert))
        status = TnStoreEntry(lib, TN_ENTRY_SIGNING_CERT, identity, cert, storage);
    if (status == TN_SUCCESS && HasKey(decryptionKey)) {
        status = TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, identity, decryptionKey, storage);
        if (status == TN_SUCCESS) status = TarnStoreIBECacheEntry(nullptr, storage, nullptr, decryptionKey);
    }
    if (status != TN_SUCCESS) return Fail(lib, identity, status, false, "TarnStoreKeysAndCert");
    return TN_SUCCESS;
}

}  // namespace

// Fills the outputs from storage, from the server or from both, as the flags say. On any error
// after the arguments are accepted the outputs are emptied, so callers never receive a partial
// set.
int TnObtainPrivateKeysAndCert(TnIdentityObject* identity, TnRandomObject* random, uint32_t flags, TnPolicyCtx* policy,
                               TnStorageCtx* storage, TnTransportCtx* transport, TnKeyObject* signingKey,
                               TnCertObject* signingCert, TnKeyObject* decryptionKey)
{
    if (!identity) return Fail(nullptr, nullptr, TN_ERROR_NULL_ARG, true, __func__);
    if (!TarnIsKind(identity, TN_KIND_IDENTITY))
        return Fail(nullptr, identity, TN_ERROR_INVALID_ID_OBJ, true, __func__);
    TnLibCtx* lib = identity->header.libCtx;
    Contexts c{policy, storage, transport};
    void* randomSlot = random;
    int status = TarnCheckSupportObjects(lib, reinterpret_cast<void**>(&c.policy), reinterpret_cast<void**>(&c.storage),
                                         reinterpret_cast<void**>(&c.transport), nullptr, nullptr, &randomSlot, nullptr,
                                         nullptr, nullptr, nullptr);
    if (status != TN_SUCCESS) return Fail(lib, identity, status, false, __func__);
    random = static_cast<TnRandomObject*>(randomSlot);
    if (!c.transport) {
        if (flags & TN_OBTAIN_SERVER_ONLY) return Fail(lib, identity, TN_ERROR_NO_TRANSPORT_CTX, true, __func__);
        if (!(flags & TN_OBTAIN_STORAGE_ONLY) && !c.storage)
            return Fail(lib, identity, TN_ERROR_NO_TRANSPORT_CTX, true, __func__);
        // Without a transport only storage is left. The flags are replaced rather than extended,
        // so a do-not-store flag does not clash with storage-only in the check below.
        flags = TN_OBTAIN_STORAGE_ONLY;
    }
    if (!c.storage) {
        if (flags & TN_OBTAIN_STORAGE_ONLY) return Fail(lib, identity, TN_ERROR_NO_STORAGE_CTX, true, __func__);
        // Without storage the server is the only source, and there is nowhere to keep the result.
        flags |= TN_OBTAIN_SERVER_ONLY | TN_OBTAIN_DO_NOT_STORE;
    }
    // Three flag bits exist, so 7 is the highest value. Storage-only contradicts both others: one
    // skips storage and the other concerns downloaded results.
    if (flags > 7 || ((flags & TN_OBTAIN_STORAGE_ONLY) && (flags & (TN_OBTAIN_SERVER_ONLY | TN_OBTAIN_DO_NOT_STORE))))
        return Fail(lib, identity, TN_ERROR_INVALID_INPUT, true, __func__);
    if ((signingKey && !IsEmptyKey(signingKey)) || (decryptionKey && !IsEmptyKey(decryptionKey)))
        return Fail(lib, identity, TN_ERROR_INVALID_PRI_KEY_OBJ, true, __func__);
    if (signingCert && !IsEmptyCert(signingCert)) return Fail(lib, identity, TN_ERROR_INVALID_CERT_OBJ, true, __func__);
    // A signing key and its certificate come only as a pair, with or without a decryption key. A
    // decryption key may also be asked for alone, but a signing key alone is refused.
    const bool pair = signingKey && signingCert;
    const bool keyAlone = decryptionKey && !signingKey && !signingCert;
    if (!pair && !keyAlone) return Fail(lib, identity, TN_ERROR_INVALID_INPUT, true, __func__);

    if (flags & TN_OBTAIN_STORAGE_ONLY) {
        // Storage only never reaches the network, not even for the district: a district that
        // storage does not know means nothing is stored for the identity.
        Contexts local{c.policy, c.storage, nullptr};
        status = EnsureEncoding(identity, local);
        if (status == TN_ERROR_UNKNOWN_DISTRICT) status = TN_ERROR_ENTRY_NOT_FOUND;
    } else {
        status = EnsureEncoding(identity, c);
    }
    if (status == TN_SUCCESS && !(flags & TN_OBTAIN_SERVER_ONLY)) {
        status = TarnGetKeyAndCertFromStorage(c.storage, identity, random, signingKey, signingCert, decryptionKey);
        if (status == TN_SUCCESS) return TN_SUCCESS;
        // Storage-only has no further source to turn to, and a cancel is not worked around by
        // asking the server.
        if ((flags & TN_OBTAIN_STORAGE_ONLY) || status == TN_ERROR_PASSWORD_CANCEL) {
            ResetOutputs(signingKey, signingCert, decryptionKey);
            return Fail(lib, identity, status, false, __func__);
        }
        // What storage had stays; the server is asked for the rest.
        status = TN_SUCCESS;
    }
    if (status == TN_SUCCESS) {
        bool certDownloaded = false;
        status = TarnGetKeyAndCertFromServer(c.transport, identity, c.policy, c.storage, random, signingKey,
                                             signingCert, decryptionKey, &certDownloaded);
        // The check comes before storing, so a certificate that fails it is not written by the
        // step below.
        if (status == TN_SUCCESS && certDownloaded) status = CheckDownloadedCert(identity, signingCert, c.storage);
        if (status == TN_SUCCESS && !(flags & TN_OBTAIN_DO_NOT_STORE))
            status = StoreKeysAndCert(c.storage, identity, signingKey, signingCert, decryptionKey);
    }
    if (status != TN_SUCCESS) {
        ResetOutputs(signingKey, signingCert, decryptionKey);
        // A waiting download empties the outputs too, but it is returned without being logged as
        // an error.
        if (status != TN_ERROR_DOWNLOAD_PENDING && status != TN_ERROR_ASYNC_DOWNLOAD)
            Fail(lib, identity, status, false, __func__);
        return status;
    }
    return TN_SUCCESS;
}

int TnDownloadIBEPrivateKeyAndCert(TnIdentityObject* identity, TnPolicyCtx* policy, TnStorageCtx* storage,
                                   TnTransportCtx* transport, TnCertRequestObject* request, TnCertObject* cert,
                                   TnKeyObject* decryptionKey)
{
    if (!TarnIsKind(identity, TN_KIND_IDENTITY))
        return Fail(nullptr, identity, TN_ERROR_INVALID_ID_OBJ, true, __func__);
    TnLibCtx* lib = identity->header.libCtx;
    if (request && !TarnIsKind(request, TN_KIND_CERT_REQUEST))
        return Fail(lib, identity, TN_ERROR_INVALID_CERT_REQ_OBJ, true, __func__);
    if (cert && !TarnIsKind(cert, TN_KIND_CERT)) return Fail(lib, identity, TN_ERROR_INVALID_CERT_OBJ, true, __func__);
    if (decryptionKey && !IsEmptyKey(decryptionKey))
        return Fail(lib, identity, TN_ERROR_INVALID_KEY_OBJ, true, __func__);
    // A request and an output certificate go together, so giving one without the other is refused.
    // A call with only a decryption key is fine, and one with no output at all is not.
    if (!request != !cert || (!cert && !decryptionKey)) return Fail(lib, identity, TN_ERROR_NULL_ARG, true, __func__);
    Contexts c{policy, storage, transport};
    int status = Complete(lib, &c);
    if (status != TN_SUCCESS) return Fail(lib, identity, status, false, __func__);
    if (!c.transport || !c.transport->downloadKeyAndCert)
        return Fail(lib, identity, TN_ERROR_NO_TRANSPORT_CTX, true, __func__);
    // TnObtainPrivateKeysAndCert has usually encoded the identity by now; a direct caller may not
    // have. The transport is called only if this worked.
    if (!identity->encoding) status = EnsureEncoding(identity, c);
    TarnKeyDownloadRequest download{identity, c.policy, c.storage, request, cert, decryptionKey, nullptr, nullptr};
    if (status == TN_SUCCESS) status = c.transport->downloadKeyAndCert(c.transport, &download);
    if (status != TN_SUCCESS && status != TN_ERROR_DOWNLOAD_PENDING && status != TN_ERROR_ASYNC_DOWNLOAD)
        return Fail(lib, identity, status, false, __func__);
    return status;
}

// The work happens inside the key parameter, which gets the arguments in one structure. Callers
// never see that structure, so an error about it is reported as invalid input instead.
int TnBuildIBEPublicKey(TnIdentityObject* identity, uint32_t flags, TnPolicyCtx* policy, TnStorageCtx* storage,
                        TnTransportCtx* transport, TnKeyObject* key)
{
    TnIBEIdPublicKeyInfo info{identity, flags, policy, storage, transport};
    int status = TnSetKeyParam(key, TarnKeyParamIBEIdPublic, &info);
    if (status == TN_ERROR_INVALID_ASSOCIATED_INFO) status = TN_ERROR_INVALID_INPUT;
    if (status != TN_SUCCESS) return Fail(nullptr, key, status, false, __func__);
    return TN_SUCCESS;
}
