// The identity-based public key of an identity: its encoding over its district's current
// parameter set.
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/keyacq.h"

// Builds an identity's public key inside an empty key object. It checks the arguments, then makes
// three calls in a fixed order: encode the identity, determine its district, obtain that
// district's parameters. The parameters and the encoding then go together to the BF or BB key
// setter. A failure at any step leaves through Fail, which logs it and hands the status back
// unchanged.
static constexpr const char* kTarnModule = "ibe/ibekeys/ibepubkeyid";

namespace {

// The origin flag is true when the status was decided here and false when a called function
// returned it, so the log marks only the place where an error arose.
int Fail(TnKeyObject* key, int status, bool origin)
{
    TarnLogErrorFromContext(nullptr, key, status, 0, origin ? TN_LOG_ORIGIN : 0u, kTarnModule,
                            "TarnKeyParamIBEIdPublic", __LINE__, nullptr);
    return status;
}

}  // namespace

int TarnKeyParamIBEIdPublic(void* keyArg, void* infoArg, int code)
{
    auto* key = static_cast<TnKeyObject*>(keyArg);
    if (code == TN_CODE_KEY_GET) return Fail(key, TN_ERROR_GET_INFO_UNAVAILABLE, true);
    if (code != TN_CODE_KEY_SET) return Fail(key, TN_ERROR_INVALID_TYPE, true);
    if (key->keyType != 0) return Fail(key, TN_ERROR_INVALID_SET, true);
    if (!key->mpCtx) return Fail(key, TN_ERROR_INVALID_KEY_OBJ, true);
    auto* info = static_cast<TnIBEIdPublicKeyInfo*>(infoArg);
    if (!info ||
        (info->flags != TN_IDENTITY_ENCODING_V1 && info->flags != TN_IDENTITY_ENCODING_V2 &&
         info->flags != TN_IDENTITY_ENCODING_DEFAULT) ||
        !TarnIsKind(info->identity, TN_KIND_IDENTITY))
        return Fail(key, TN_ERROR_INVALID_ASSOCIATED_INFO, true);
    TnIdentityObject* identity = info->identity;
    TnLibCtx* lib = key->header.libCtx;
    // TarnCheckSupportObjects receives the addresses of these slots, so anything it changes lands
    // in the local copies and the caller's info keeps its own pointers.
    void* slots[3] = {info->policy, info->storage, info->transport};
    int status = TarnCheckSupportObjects(lib, &slots[0], &slots[1], &slots[2], nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    if (status != TN_SUCCESS) return Fail(key, status, false);
    auto* policy = static_cast<TnPolicyCtx*>(slots[0]);
    auto* storage = static_cast<TnStorageCtx*>(slots[1]);
    auto* transport = static_cast<TnTransportCtx*>(slots[2]);

    uint32_t length = 0;
    // A sizing call with no buffer, so TN_ERROR_BUFFER_TOO_SMALL is the answer that lets the build
    // go on. Success would make no sense for zero bytes and is turned into an error.
    status = TnEncodeIdentity(identity, info->flags, policy, storage, transport, nullptr, 0, &length);
    if (status == TN_SUCCESS) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return Fail(key, status, status == TN_ERROR_INVALID_ASSOCIATED_INFO);
    status = TnDetermineDistrict(identity, policy, storage, transport, nullptr, 0, &length);
    if (status == TN_SUCCESS) status = TN_ERROR_GENERAL;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return Fail(key, status, status == TN_ERROR_GENERAL);
    // identity->district is read only after TnDetermineDistrict has answered as expected.
    status = TnObtainIBEParams(identity->district, policy, storage, transport);
    TnParameterObject* params = nullptr;
    if (status == TN_SUCCESS) status = TarnGetIdAlgParams(identity, &params);
    if (status != TN_SUCCESS) return Fail(key, status, false);
    // The record borrows the identity's encoding, so the identity must stay unchanged until the
    // setter returns.
    TnIBEPublicKeyInfo record{params, TnItem{identity->encoding, identity->encodingLength}};
    // Selector 1 takes the BF setter and every other value the BB one.
    status = identity->selector == 1 ? TnKeyParamBFType1IBEPublic(key, &record, TN_CODE_KEY_SET)
                                     : TnKeyParamBBType1IBEPublic(key, &record, TN_CODE_KEY_SET);
    if (status != TN_SUCCESS) return Fail(key, status, false);
    return TN_SUCCESS;
}
