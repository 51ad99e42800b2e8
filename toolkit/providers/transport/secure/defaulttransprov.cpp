// Key, certificate, symmetric-key and policy downloads of the HTTPS provider. A key request may
// need the user to sign in through the browser first: the key server then answers with a location,
// and the download becomes a small conversation kept on the identity, finished by a later call once
// the browser side has stored new authentication tokens (or the keys themselves).
#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/certobj.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "providers/der/algorithms/ibeder.h"
#include "providers/der/source/dercoder.h"
#include "providers/policy/policyctx.h"
#include "providers/storage/storagectx.h"
#include "providers/transport/secure/clientpolicy.h"
#include "providers/transport/secure/keydownload.h"
#include "providers/transport/secure/krserver.h"
#include "providers/transport/transctx.h"
#include "tn/cert.h"
#include "tn/dercoders.h"
#include "tn/district.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/memory.h"
#include "tn/policy.h"
#include "tn/storage.h"

#include "ibe/cert/p10request.h"

// Runs each key or certificate download as a state machine whose phase sits in a record on the
// identity. CommonDownload checks the request, empties the outputs, settles the district and its
// parameters, then enters at the recorded phase: it either asks the key server or looks in storage
// for what the browser side has left. TarnSetTransportAsync moves the phase on when a request
// fails, TarnContinueDownloadKeyAndCert opens the browser and later polls storage, and
// TarnSetDownloadOutputs fills the caller's objects from a server answer. A pending status means
// the caller should call again with the same identity, since the phase, location and tokens live
// there. Policy downloads keep no such state: they fetch once, test the text and swap it into the
// caller's context.
static constexpr const char* kTarnModule = "providers/transport/secure/defaulttransprov";

namespace {

// Logs and hands the same status back, so callers can write "return Fail(...)". Pass origin as
// true where the error is first found and false where it came up from a call. A pointer that is
// not a toolkit object is logged as null.
int Fail(TnLibCtx* lib, const void* object, int status, bool origin, const char* function)
{
    TarnLogErrorFromContext(lib, TarnIsObject(object) ? object : nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u,
                            kTarnModule, function, __LINE__, nullptr);
    return status;
}

// A null library context counts as network allowed.
bool NoNetwork(TnLibCtx* lib)
{
    // Bit 0 of the library context's type word forbids every network access.
    return lib && (lib->header.typeWord & 1u);
}

// A transport without an HTTPS provider record yields 0, so no asynchronous option is set and the
// conversation goes straight on to the browser.
uint32_t ProviderFlags(TnTransportCtx* transport)
{
    const TarnHttpsProvider* provider = TarnTransportHttpsProvider(transport);
    return provider ? provider->asyncFlags : 0;
}

// The identity's download slot is untyped, and the release function stored beside it serves as the
// type tag. Without this test a record put there by other code would be cast to
// TarnTransportAsync. Null therefore means "no conversation of ours", which CommonDownload answers
// by starting one.
TarnTransportAsync* AsyncOf(TnIdentityObject* identity)
{
    if (identity->downloadRelease != TarnReleaseTransportAsync) return nullptr;
    return static_cast<TarnTransportAsync*>(identity->downloadRecord);
}

// Tokens the storage holds for the district, added to the list; *outNew counts the added ones.
int RetrieveTokens(TnStorageCtx* storage, TnDistrictObject* district, TnAuthTokenList* list, uint32_t* outNew)
{
    *outNew = 0;
    // Walks the whole provider chain, so tokens from several storages add up: providers adding 2
    // and 1 give 3. The first failure ends the walk, with the count covering the providers before
    // it.
    for (TnStorageCtx* provider = storage; provider; provider = provider->next) {
        if (!provider->RetrieveNewAuthTokens || provider->providerNumber == TARN_STORAGE_PROVIDER_NULL) continue;
        uint32_t added = 0;
        int status = provider->RetrieveNewAuthTokens(provider, district, list, &added);
        if (status != TN_SUCCESS) return status;
        *outNew += added;
    }
    return TN_SUCCESS;
}

// Ends the conversation after keys arrived: a later download starts afresh.
void FinishConversation(TnIdentityObject* identity)
{
    // The record and its token list stay on the identity; just the phase and location are reset.
    // The next download thus finds a non-empty list and offers those tokens again without asking
    // storage first.
    TarnTransportAsync* record = AsyncOf(identity);
    identity->downloadState = 0;
    if (!record) return;
    record->phase = TARN_ASYNC_NEW;
    TnFree(identity->header.libCtx, &record->location);
}

// Tests a private key just set from a key server's answer against the public key of the identity
// under the district's parameters: TN_ERROR_UNMATCHED_KEY_PAIR when the two do not belong together.
int TestAgainstIdentity(TnLibCtx* lib, TnParameterObject* params, const unsigned char* identity,
                        uint32_t identityLength, TnKeyObject* key)
{
    // A key that brings no pair test is refused as unmatched, so it cannot pass unchecked.
    if (!key->pairTest) return TN_ERROR_UNMATCHED_KEY_PAIR;
    // Builds a throwaway public key from the identity and parameters, with the private key's own
    // arithmetic context, and runs the private key's pair test on the two. The temporary object is
    // destroyed whether or not the test succeeds.
    TnKeyObject* publicKey = nullptr;
    int status = TnCreateKeyObject(lib, TnKeyImplMpCtx, key->mpCtx, &publicKey);
    if (status == TN_SUCCESS) {
        TnIBEPublicKeyInfo record{params, TnItem{const_cast<unsigned char*>(identity), identityLength}};
        status = TnSetKeyParam(publicKey, TnKeyParamBFType1IBEPublic, &record);
    }
    if (status == TN_SUCCESS) status = key->pairTest(lib, nullptr, nullptr, publicKey, key, nullptr);
    TnDestroyKeyObject(&publicKey);
    return status;
}

}  // namespace

// Installed as the identity's downloadRelease, which also makes its address the mark AsyncOf looks
// for. It frees what the record owns before the record itself and leaves the identity's own fields
// alone, so a caller that keeps the identity must reset them, as event 0 does.
void TarnReleaseTransportAsync(TnIdentityObject* identity, void* recordArg)
{
    auto* record = static_cast<TarnTransportAsync*>(recordArg);
    if (!record) return;
    TnLibCtx* lib = identity->header.libCtx;
    TnFree(lib, &record->location);
    TarnDestroyAuthTokenListObject(&record->tokens);
    TnFree(lib, &record);
}

// Moves the conversation one step for an event: 0 starts a new record, and the three download
// statuses set the phase and downloadState. Any other event is returned unchanged, so
// CommonDownload can pass in a failed request's status directly and an ordinary error comes back
// as the result. TN_SUCCESS means the conversation may go on.
int TarnSetTransportAsync(TnTransportCtx* transport, TnIdentityObject* identity, void* arbitraryStorage,
                          uint32_t /*reserved*/, int event, uint32_t providerFlags, TarnQxServer* server)
{
    TnLibCtx* lib = identity->header.libCtx;
    (void)transport;
    TarnTransportAsync* record = AsyncOf(identity);
    switch (event) {
        case 0: {
            identity->downloadState = 0;
            if (identity->downloadRelease && identity->downloadRecord)
                identity->downloadRelease(identity, identity->downloadRecord);
            // Both fields are cleared before the allocation, so a failure below leaves the
            // identity without a record and not with a pointer to the released one.
            identity->downloadRecord = nullptr;
            identity->downloadRelease = nullptr;
            auto* fresh = static_cast<TarnTransportAsync*>(TARN_ALLOC_ZERO(lib, sizeof(TarnTransportAsync), 0));
            if (!fresh) return Fail(lib, identity, TN_ERROR_MEMORY, true, __func__);
            int status = TarnCreateAuthTokenListObject(lib, &fresh->tokens);
            if (status != TN_SUCCESS) {
                // The record is not yet attached to the identity, so it has to be freed here.
                TnFree(lib, &fresh);
                return Fail(lib, identity, status, false, __func__);
            }
            fresh->phase = TARN_ASYNC_NEW;
            identity->downloadRecord = fresh;
            identity->downloadRelease = TarnReleaseTransportAsync;
            return TN_SUCCESS;
        }
        case TN_ERROR_ASYNC_DOWNLOAD: {
            if (!record) return Fail(lib, identity, TN_ERROR_INVALID_CALL_ORDER, true, __func__);
            identity->downloadState = TN_ERROR_ASYNC_DOWNLOAD;
            // Earlier requests are recorded only by an arbitrary-storage object, which no provider
            // of this build keeps: no earlier request is ever found.
            (void)arbitraryStorage;
            const bool recorded = false;
            // The location of an earlier round is dropped first, so the browser step cannot open
            // an outdated page. The new one is a copy, because the server object is destroyed at
            // the end of the call while the record lives on.
            TnFree(lib, &record->location);
            if (server && server->response.location) {
                record->location = TarnDupText(lib, server->response.location, __func__, __LINE__);
                if (!record->location) return Fail(lib, identity, TN_ERROR_MEMORY, true, __func__);
            }
            record->phase = TARN_ASYNC_AUTH_REQUESTED;
            if (recorded) {
                identity->downloadState = TN_ERROR_DOWNLOAD_PREVIOUS;
                if (providerFlags & 8u) return TN_ERROR_DOWNLOAD_PREVIOUS;
            }
            // With bit 2 set the caller gets control before any browser opens. The phase stays at
            // TARN_ASYNC_AUTH_REQUESTED, and the next download call moves it to
            // TARN_ASYNC_OPEN_BROWSER. Without the bit that move happens at once.
            if (providerFlags & 2u) return TN_ERROR_ASYNC_DOWNLOAD;
            identity->downloadState = TN_ERROR_DOWNLOAD_PENDING;
            record->phase = TARN_ASYNC_OPEN_BROWSER;
            return TN_SUCCESS;
        }
        case TN_ERROR_DOWNLOAD_PENDING:
            if (!record) return Fail(lib, identity, TN_ERROR_INVALID_CALL_ORDER, true, __func__);
            identity->downloadState = TN_ERROR_DOWNLOAD_PENDING;
            record->phase = TARN_ASYNC_WAITING;
            return TN_SUCCESS;
        case TN_ERROR_DOWNLOAD_PREVIOUS:
            if (!record) return Fail(lib, identity, TN_ERROR_INVALID_CALL_ORDER, true, __func__);
            record->phase = TARN_ASYNC_OPEN_BROWSER;
            identity->downloadState = TN_ERROR_DOWNLOAD_PENDING;
            return TN_SUCCESS;
        default:
            return event;
    }
}

// One polling step of the conversation. In the open-browser phase it opens the location and
// reports pending. In the waiting phase it looks for the wanted objects in storage and, finding
// none, for new tokens. TN_SUCCESS has two meanings: the objects were filled, or the phase became
// TARN_ASYNC_RETRY and the key server should be asked again, so the caller must check the phase.
int TarnContinueDownloadKeyAndCert(TnTransportCtx* /*transport*/, TnIdentityObject* identity, void* /*reserved*/,
                                   TnStorageCtx* storage, TnCertObject* cert, TnKeyObject* privateKey,
                                   TnKeyObject* symmetricKey, uint32_t* outSatisfied, void* /*reserved2*/)
{
    TnLibCtx* lib = identity->header.libCtx;
    *outSatisfied = 0;
    TarnTransportAsync* record = AsyncOf(identity);
    if (!record) return Fail(lib, identity, TN_ERROR_INVALID_CALL_ORDER, true, __func__);
    if (record->phase == TARN_ASYNC_OPEN_BROWSER) {
        int status = mDoActivateURL(lib, record->location);
        // The phase is still TARN_ASYNC_OPEN_BROWSER here, so after a failure the next call tries
        // the browser again.
        if (status != TN_SUCCESS) return Fail(lib, identity, status, false, __func__);
        record->phase = TARN_ASYNC_WAITING;
        identity->downloadState = TN_ERROR_DOWNLOAD_PENDING;
        return TN_ERROR_DOWNLOAD_PENDING;
    }
    if (record->phase != TARN_ASYNC_WAITING) return Fail(lib, identity, TN_ERROR_INVALID_CALL_ORDER, true, __func__);
    // The flag values are what CommonDownload reads from outSatisfied. The private and the
    // symmetric key can share 2 because TarnCheckDownloadWanted refuses a request for both.
    struct Wanted {
        void* object;
        uint32_t type;
        uint32_t flag;
    } wanted[3] = {{cert, TN_ENTRY_SIGNING_CERT, 4},
                   {privateKey, TN_ENTRY_IBE_PRIVATE_KEY, 2},
                   {symmetricKey, TN_ENTRY_SYMMETRIC_KEY, 2}};
    bool allFound = true, anyFound = false;
    for (const Wanted& w : wanted) {
        if (!w.object) continue;
        int status = TnRetrieveEntry(lib, storage, w.type, 0, identity, w.object, nullptr);
        if (status == TN_SUCCESS) {
            *outSatisfied |= w.flag;
            anyFound = true;
        } else if (status == TN_ERROR_ENTRY_NOT_FOUND) {
            // A missing entry is normal while the user is still signing in; other storage errors
            // end the call.
            allFound = false;
        } else {
            return Fail(lib, identity, status, false, __func__);
        }
    }
    // Part of the objects is not enough. With a certificate and a private key wanted and just the
    // key stored, outSatisfied is 2 and the result is pending. Tokens are not looked for in that
    // case, as the entries are already arriving.
    if (anyFound) return allFound ? TN_SUCCESS : TN_ERROR_DOWNLOAD_PENDING;
    uint32_t added = 0;
    int status = RetrieveTokens(storage, identity->district, record->tokens, &added);
    if (status != TN_SUCCESS) return Fail(lib, identity, status, false, __func__);
    if (added == 0) return TN_ERROR_DOWNLOAD_PENDING;
    // New tokens are worth one more request. The phase tells CommonDownload to make it, and also
    // how to treat a refusal.
    record->phase = TARN_ASYNC_RETRY;
    return TN_SUCCESS;
}

namespace {

// The caller owns the server object and must destroy it with mQxServerDestroyObject.
int NewServer(TnTransportCtx* transport, TarnQxServer** outServer)
{
    const TarnHttpsProvider* provider = TarnTransportHttpsProvider(transport);
    return mQxServerCreateObject(transport->header.libCtx, TarnTransportHttpFunction(transport),
                                 provider ? provider->parentWindow : nullptr, provider ? provider->reserved : 0,
                                 transport->timeout, outServer);
}

int FillServer(TnTransportCtx* transport, const TarnKeyDownloadRequest& r, TarnQxServer* server,
               const char* const* tokens, uint32_t tokenCount)
{
    const char* host = nullptr;
    int status = TnGetDistrictParam(r.identity->district, TnDistrictParamKeyServer, &host);
    if (status != TN_SUCCESS) return status;
    const unsigned char* der = nullptr;
    uint32_t derLength = 0;
    // A request object must yield a non-empty encoding. Without one, as for a symmetric key, der
    // stays null with length 0 and the server is given no certificate request.
    if (r.request && (TarnGetCertRequestDer(r.request, &der, &derLength) != TN_SUCCESS || !der || !derLength))
        return TN_ERROR_INVALID_ENCODING;
    return mQxServerSetRequest(server, ProviderFlags(transport), host, transport->componentVersion, tokens, tokenCount,
                               r.identity->encoding, r.identity->encodingLength, der, derLength);
}

// Shared path of the four key entry points. The request is taken by value, so changes to it here
// do not reach the caller. Within one call the loop may go from storage to the server: waiting,
// new tokens found, retry, request.
int CommonDownload(TnTransportCtx* transport, TarnKeyDownloadRequest r)
{
    TnLibCtx* lib = transport->header.libCtx;
    const char* const function = "TarnCommonDownloadKeysAndCert";
    if (NoNetwork(lib)) return Fail(lib, transport, TN_ERROR_UNKNOWN_DISTRICT, true, function);
    uint32_t flags = 0;
    int status = TarnCheckDownloadWanted(r, &flags);
    if (status != TN_SUCCESS) return Fail(lib, transport, status, true, function);
    // Done after the check, so a badly formed call leaves the caller's objects untouched, and
    // before any work, so a later failure or pending result does not leave an old key or
    // certificate that looks new.
    TarnEmptyDownloadOutputs(r.cert, r.privateKey);
    if (transport->header.surrender) {
        // A report that returns anything but success stops the download, and its status goes to
        // the caller without being logged here.
        status = TarnSurrenderReport(transport, 33, 2, 1);
        if (status != TN_SUCCESS) return status;
    }
    status = TarnPrepareDownloadDistrict(transport, r);
    if (status != TN_SUCCESS) return Fail(lib, transport, status, false, function);
    // An existing record is kept, since replacing it would lose the phase and tokens of a
    // conversation in progress.
    if (!AsyncOf(r.identity)) {
        status = TarnSetTransportAsync(transport, r.identity, nullptr, 0, 0, 0, nullptr);
        if (status != TN_SUCCESS) return Fail(lib, transport, status, false, function);
    }
    TarnTransportAsync* record = AsyncOf(r.identity);
    // Added before the phase is looked at, so a token set on the transport is in the list for
    // whatever request this call makes.
    if (transport->authToken) {
        int added = 0;
        status = TarnAddNewAuthToken(lib, record->tokens, transport->authToken,
                                     static_cast<uint32_t>(std::strlen(transport->authToken)), &added);
        if (status != TN_SUCCESS) return Fail(lib, transport, status, false, function);
    }
    const uint32_t providerFlags = ProviderFlags(transport);
    TarnQxServer* server = nullptr;
    bool answered = false;  // the outputs come from the server's answer
    enum Step { kRequest, kContinue } step = kRequest;
    // Picks the entry step from the phase an earlier call left. New and retry go to the server;
    // retry can be left over when a call failed before its request was sent. The remaining known
    // phases go to the browser and storage step.
    switch (record->phase) {
        case TARN_ASYNC_NEW:
        case TARN_ASYNC_RETRY:
            break;
        case TARN_ASYNC_AUTH_REQUESTED:
            status = TarnSetTransportAsync(transport, r.identity, nullptr, 0, TN_ERROR_DOWNLOAD_PREVIOUS, providerFlags,
                                           nullptr);
            step = kContinue;
            break;
        case TARN_ASYNC_OPEN_BROWSER:
        case TARN_ASYNC_WAITING:
            step = kContinue;
            break;
        default:
            status = TN_ERROR_INVALID_CALL_ORDER;
            break;
    }
    while (status == TN_SUCCESS) {
        if (step == kRequest) {
            if (!server) status = NewServer(transport, &server);
            // Storage is asked just when the list is empty. Tokens kept from an earlier download
            // or gathered by the continue step are used as they are.
            if (status == TN_SUCCESS && record->tokens->count == 0 && r.storage) {
                uint32_t added = 0;
                status = RetrieveTokens(r.storage, r.identity->district, record->tokens, &added);
            }
            if (status == TN_SUCCESS)
                status = FillServer(transport, r, server, record->tokens->tokens, record->tokens->count);
            if (status != TN_SUCCESS) break;
            status = mQxServerRequest(server, r.identity, r.policy, transport, flags);
            if (status == TN_SUCCESS) {
                answered = true;
                break;
            }
            if (record->phase == TARN_ASYNC_RETRY) {
                // The new tokens did not do: the user may still be signing in.
                record->phase = TARN_ASYNC_WAITING;
                r.identity->downloadState = TN_ERROR_DOWNLOAD_PENDING;
                status = TN_ERROR_DOWNLOAD_PENDING;
                break;
            }
            // The failed request's status becomes the event. A sign-in answer yields success and
            // the loop goes on to the browser step, while an ordinary error comes back unchanged
            // and ends the loop.
            status = TarnSetTransportAsync(transport, r.identity, nullptr, 0, status, providerFlags, server);
            if (status != TN_SUCCESS) break;
            step = kContinue;
        }
        // The browser side delivers its tokens or keys through storage, so without one the
        // conversation could not be finished.
        if (!r.storage) {
            status = TN_ERROR_INVALID_STORAGE_ASYNC;
            break;
        }
        uint32_t satisfied = 0;
        status = TarnContinueDownloadKeyAndCert(transport, r.identity, nullptr, r.storage, r.cert, r.privateKey,
                                                r.symmetricKey, &satisfied, nullptr);
        if (status != TN_SUCCESS) break;
        // Success in this phase means that tokens arrived, not keys, so the loop goes round once
        // more to ask the server.
        if (record->phase == TARN_ASYNC_RETRY) {
            step = kRequest;
            continue;
        }
        if (satisfied & 2u) r.privateKey = r.symmetricKey = nullptr;
        if (satisfied & 4u) r.cert = nullptr;
        break;
    }
    if (status == TN_SUCCESS && transport->header.surrender) status = TarnSurrenderReport(transport, 33, 2, 2);
    // When the objects came from storage they are already filled and no server object need exist,
    // so the answer is read just when a request succeeded.
    if (status == TN_SUCCESS && answered)
        status = TarnSetDownloadOutputs(lib, server, r.identity, r.cert, r.privateKey, r.symmetricKey, r.symKeyParam);
    // Comes after the outputs are accepted. If the key or certificate was refused, the phase stays
    // as it was and the next call can ask the server again.
    if (status == TN_SUCCESS) FinishConversation(r.identity);
    mQxServerDestroyObject(&server);
    // Pending and asynchronous results are expected stages of the conversation, so they are
    // returned without an error record.
    if (status != TN_SUCCESS && status != TN_ERROR_DOWNLOAD_PENDING && status != TN_ERROR_ASYNC_DOWNLOAD)
        Fail(lib, transport, status, false, function);
    return status;
}

}  // namespace

// A request is for a private key and/or certificate, or for a symmetric key with its parameter
// function, but not a mix. A certificate also needs a certificate request, while a private key
// alone does not. outFlags is written on success alone.
int TarnCheckDownloadWanted(const TarnKeyDownloadRequest& r, uint32_t* outFlags)
{
    uint32_t flags = 0;
    if (r.privateKey) flags |= TN_DOWNLOAD_PRIVATE_KEY;
    if (r.cert) flags |= TN_DOWNLOAD_CERTIFICATE;
    if (r.symmetricKey) flags |= TN_DOWNLOAD_SYMMETRIC_KEY;
    const bool keyOrCert = r.privateKey || r.cert;
    if (keyOrCert && (r.symmetricKey || r.symKeyParam)) return TN_ERROR_INVALID_PROVIDER_USE;
    if (!keyOrCert && (!r.symmetricKey || !r.symKeyParam)) return TN_ERROR_INVALID_PROVIDER_USE;
    if (r.cert && !r.request) return TN_ERROR_INVALID_PROVIDER_USE;
    *outFlags = flags;
    return TN_SUCCESS;
}

int TarnPrepareDownloadDistrict(TnTransportCtx* transport, const TarnKeyDownloadRequest& r)
{
    uint32_t length = 0;
    // A null buffer of size 0 asks for the length alone, so "buffer too small" is the good answer:
    // the district is known. Plain success would mean there was nothing to write, which is treated
    // as invalid input. The public parameters are fetched next, because a downloaded private key
    // is tested against them.
    int status = TnDetermineDistrict(r.identity, r.policy, r.storage, transport, nullptr, 0, &length);
    if (status == TN_SUCCESS) return TN_ERROR_INVALID_INPUT;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return status;
    return TnObtainIBEParams(r.identity->district, r.policy, r.storage, transport);
}

// Returns the objects to an empty state without destroying them, since the caller owns them.
// Either may be null. Pointers and lengths are reset together, and the decoded form and public key
// go with the encoding they belong to.
void TarnEmptyDownloadOutputs(TnCertObject* cert, TnKeyObject* privateKey)
{
    if (privateKey) TarnClearKeyObjectData(privateKey);
    if (cert) {
        TnLibCtx* lib = cert->header.libCtx;
        TnFree(lib, &cert->der.data);
        cert->der.len = 0;
        TnFree(lib, &cert->subjectCN.text);
        cert->subjectCN.length = 0;
        TnFree(lib, &cert->encodedId.data);
        cert->encodedId.len = 0;
        TnFree(lib, &cert->districtName.text);
        cert->districtName.length = 0;
        cert->usageRead = 0;
        Asn1X509Cert_free(cert->decoded);
        cert->decoded = nullptr;
        if (cert->publicKey) TnDestroyKeyObject(&cert->publicKey);
    }
}

int TarnSetPrivateKeyObject(TnLibCtx* libCtx, TnParameterObject* params, const unsigned char* identity,
                            uint32_t identityLength, const unsigned char* keyBytes, uint32_t keyLength,
                            TnKeyObject* key)
{
    // Decodes the key bytes, turns the private part into a curve point and sets it with the
    // identity and parameters. Both temporaries start as null and are freed on success and failure
    // alike, so the steps can be chained on status.
    Asn1IBEPrivateKey* decoded = nullptr;
    TnIBEPoint* point = nullptr;
    int status = TarnDecodeIBEPriKeyDataCreate(libCtx, keyBytes, keyLength, &decoded);
    if (status == TN_SUCCESS) status = TarnIBEPriPointFromEncodingAlloc(libCtx, params, decoded->privateData, &point);
    if (status == TN_SUCCESS) {
        TnBFType1IBEPrivateKeyInfo record{params, TnItem{const_cast<unsigned char*>(identity), identityLength}, *point};
        status = TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &record);
    }
    TnFree(libCtx, &point);
    TarnFreeIBEPrivateKey(decoded);
    if (status != TN_SUCCESS) return Fail(libCtx, key, status, false, __func__);
    // The key server's word is not enough: a key is taken only when it opens what is sealed to the
    // identity under the district's public parameters. Another identity's key, or one made with
    // another master secret, would otherwise be stored for good and open none of the person's mail.
    status = TestAgainstIdentity(libCtx, params, identity, identityLength, key);
    if (status != TN_SUCCESS) {
        // The key was already set when the test ran, so it must be cleared or the caller would
        // hold a usable-looking key along with an error.
        TarnClearKeyObjectData(key);
        TarnLogErrorFromContext(libCtx, nullptr, status, 0, TN_LOG_ORIGIN, kTarnModule, __func__, __LINE__,
                                "the key server's answer holds a key that is not the identity's");
        return status;
    }
    return TN_SUCCESS;
}

int TarnSetCertObject(TnLibCtx* libCtx, Asn1X509Cert* decoded, TnCertObject* cert)
{
    // The first encoding call, with a null output, just measures. A missing certificate gives
    // length 0 and is refused by the same test.
    int length = decoded ? i2d_Asn1X509Cert(decoded, nullptr) : 0;
    if (length <= 0) return Fail(libCtx, cert, TN_ERROR_INVALID_INPUT, true, __func__);
    auto* der = static_cast<unsigned char*>(TARN_ALLOC(libCtx, static_cast<size_t>(length), 0));
    if (!der) return Fail(libCtx, cert, TN_ERROR_MEMORY, true, __func__);
    // The i2d convention moves the output pointer past the bytes written, so a copy is passed and
    // der keeps pointing at the start for parsing and freeing.
    unsigned char* out = der;
    // The second pass must write exactly the measured length, otherwise the buffer is not taken as
    // a certificate.
    int status = i2d_Asn1X509Cert(decoded, &out) == length ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
    TnDerCoder coders[1] = {TnDerCoderDSAPublicKey};
    TnCertDerInfo info{coders, 1, der, static_cast<uint32_t>(length)};
    if (status == TN_SUCCESS) status = TnSetCertParam(cert, TnCertParamX509Der, &info);
    TnFree(libCtx, &der);
    if (status != TN_SUCCESS) return Fail(libCtx, cert, status, false, __func__);
    return TN_SUCCESS;
}

// Fills the wanted objects from the answer as a unit: if one step fails, the ones already set are
// emptied too. With key and certificate wanted, a bad certificate therefore also removes the key
// that had passed its test.
int TarnSetDownloadOutputs(TnLibCtx* libCtx, TarnQxServer* server, TnIdentityObject* identity, TnCertObject* cert,
                           TnKeyObject* privateKey, TnKeyObject* symmetricKey, TnParamFunction symKeyParam)
{
    const QxServerResponse& answer = server->response;
    // An answer that claims success must carry what was asked for.
    if (((privateKey || symmetricKey) && (!answer.key || !answer.keyLength)) || (cert && !answer.cert))
        return Fail(libCtx, identity, TN_ERROR_INVALID_INPUT, true, __func__);
    int status = TN_SUCCESS;
    if (privateKey) {
        TnParameterObject* params = nullptr;
        status = TarnGetIdAlgParams(identity, &params);
        if (status == TN_SUCCESS)
            status = TarnSetPrivateKeyObject(libCtx, params, identity->encoding, identity->encodingLength, answer.key,
                                             answer.keyLength, privateKey);
    }
    if (status == TN_SUCCESS && cert) status = TarnSetCertObject(libCtx, answer.cert, cert);
    if (status == TN_SUCCESS && symmetricKey) {
        // The caller's parameter function travels with the raw bytes, as the answer alone does not
        // say what kind of symmetric key to build.
        TarnDownloadSymKeyInfo info{answer.key, answer.keyLength, symKeyParam};
        status = TnSetKeyParam(symmetricKey, TarnKeyParamDownloadSymKeyInfo, &info);
    }
    if (status != TN_SUCCESS) {
        TarnEmptyDownloadOutputs(cert, privateKey);
        if (symmetricKey) TarnClearKeyObjectData(symmetricKey);
        return Fail(libCtx, identity, status, false, __func__);
    }
    return TN_SUCCESS;
}

int TarnDefaultDownloadKeyAndCert(TnTransportCtx* transport, TnIdentityObject* identity, TnPolicyCtx* policy,
                                  TnStorageCtx* storage, TnCertRequestObject* request, TnCertObject* cert,
                                  TnKeyObject* privateKey, void* /*reserved*/)
{
    // The two trailing nulls are the symmetric-key fields; leaving them empty makes
    // TarnCheckDownloadWanted treat this as a key or certificate request.
    return CommonDownload(
        transport, TarnKeyDownloadRequest{identity, policy, storage, request, cert, privateKey, nullptr, nullptr});
}

int TarnDefaultDownloadSymmetricKey(TnTransportCtx* transport, TnIdentityObject* identity, TnParamFunction* keyParam,
                                    TnPolicyCtx* policy, TnStorageCtx* storage, TnKeyObject* symmetricKey,
                                    void* /*reserved*/)
{
    // A null keyParam becomes a null function, which TarnCheckDownloadWanted then refuses with
    // TN_ERROR_INVALID_PROVIDER_USE.
    return CommonDownload(transport, TarnKeyDownloadRequest{identity, policy, storage, nullptr, nullptr, nullptr,
                                                            keyParam ? *keyParam : nullptr, symmetricKey});
}

int TarnDefaultKeyAndCertOperation(TnTransportCtx* transport, void* request)
{
    // The argument must point to a TarnKeyDownloadRequest. Its filled fields, not the operation
    // called, decide what is downloaded.
    return CommonDownload(transport, *static_cast<TarnKeyDownloadRequest*>(request));
}

int TarnDefaultSymmetricKeyOperation(TnTransportCtx* transport, void* request)
{
    return CommonDownload(transport, *static_cast<TarnKeyDownloadRequest*>(request));
}

// ---- Policy ----

int TarnDefaultDownloadPolicy(TnTransportCtx* transport, const char* url, TnPolicyCtx* policy, uint32_t* outFlags)
{
    // On failure the caller's policy is left as it was, because the answer is built in a separate
    // context and swapped in after every check has passed.
    TnLibCtx* lib = transport->header.libCtx;
    // Cleared first, so each failure below leaves 0 and a non-zero value means the policy was
    // replaced.
    if (outFlags) *outFlags = 0;
    if (NoNetwork(lib)) return Fail(lib, transport, TN_ERROR_UNKNOWN_POLICY, true, __func__);
    if (!TarnIsKind(policy, TN_KIND_POLICY_CTX))
        return Fail(lib, transport, TN_ERROR_INVALID_POLICY_CTX, true, __func__);
    if (transport->header.surrender) {
        int stop = TarnSurrenderReport(transport, 35, 2, 1);
        if (stop != TN_SUCCESS) return stop;
    }
    // A policy decides how keys are fetched and trusted: it comes only from an authenticated server.
    if (!url || strncasecmp(url, "https://", 8) != 0) return Fail(lib, transport, TN_ERROR_URL, true, __func__);
    TnHttpFunction http = TarnTransportHttpFunction(transport);
    if (!http) return Fail(lib, transport, TN_ERROR_INVALID_TRANSPORT_CTX, true, __func__);
    const TarnHttpsProvider* provider = TarnTransportHttpsProvider(transport);
    TnHttpRequest request{TN_HTTP_REQUEST_FETCH, lib, transport};
    char* body = nullptr;
    int32_t httpStatus = 0;
    int status = http(&request, &body, &httpStatus, url, 0, provider ? provider->reserved : 0, transport->timeout,
                      provider ? provider->parentWindow : nullptr);
    // A completed transfer is not yet a policy: a 404, or a redirect that reaches this point as
    // 302, becomes a download failure and its body is not parsed.
    if (status == TN_SUCCESS && httpStatus != 200) status = TN_ERROR_DOWNLOAD_FAILURE;
    // Called for failed transfers too, and before the text is parsed, so the traced status
    // describes the transfer and not the policy's validity.
    if (transport->traceAdd)
        transport->traceAdd(transport, TN_DOWNLOAD_POLICY, url, nullptr, nullptr, nullptr, httpStatus, status);
    // The answer replaces the policy only when it is a client policy: a page of another kind would
    // silently become the default policy.
    TnPolicyCtx* fresh = nullptr;
    if (status == TN_SUCCESS) {
        // The handle is made just to learn whether the text parsed, because creation falls back on
        // the default policy without an error. Starting from 0 makes an untouched flag count as
        // unreadable.
        int parsed = 0;
        m_kr_cp* check = m_kr_cp_new(lib, body, &parsed);
        m_kr_cp_free(check);
        status = parsed ? TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, body, &fresh) : TN_ERROR_UNKNOWN_POLICY;
    }
    TnFree(lib, &body);
    if (status == TN_SUCCESS && transport->header.surrender) status = TarnSurrenderReport(transport, 35, 2, 2);
    if (status == TN_SUCCESS) {
        // Swap the new provider data into the caller's context; the old data goes with `fresh`.
        std::swap(policy->localData, fresh->localData);
        // The release function must move with the data it frees, as must freeInfo with getInfo;
        // swapping one alone would have data freed by the wrong function.
        std::swap(policy->localRelease, fresh->localRelease);
        std::swap(policy->policyText, fresh->policyText);
        std::swap(policy->brandResult, fresh->brandResult);
        std::swap(policy->localeResult, fresh->localeResult);
        std::swap(policy->getInfo, fresh->getInfo);
        std::swap(policy->freeInfo, fresh->freeInfo);
        std::swap(policy->documentStatus, fresh->documentStatus);
        TarnSetConfigured(policy);
        if (outFlags) *outFlags = 0x1001;
    }
    // After a swap this frees the caller's former policy data; after a failure it frees whatever
    // had been built.
    TnDestroyPolicyCtx(&fresh);
    if (status != TN_SUCCESS) return Fail(lib, transport, status, false, __func__);
    return TN_SUCCESS;
}

int TarnDefaultPolicyOperation(TnTransportCtx* transport, void* request)
{
    // The argument must point to a TarnPolicyDownloadRequest; its outFlags may be null.
    auto* r = static_cast<TarnPolicyDownloadRequest*>(request);
    return TarnDefaultDownloadPolicy(transport, r->url, r->policy, r->outFlags);
}
