/*
 * Tests key and parameter objects: their life under reference counting, symmetric key bytes,
 * cloning, and the surrender records attached to them. The tests drive the public calls and then
 * look into the headers and fields directly to see who owns what. Callbacks that only count their
 * calls stand in for the destroy, copy and release operations. Their counters are global, so each
 * test that reads them sets them to zero first.
 */
#include <cstring>
#include <vector>

#include "crypto/api/algobj.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/mpctx.h"
#include "crypto/api/paramobj.h"
#include "frame_fixture.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/key.h"
#include "tn/mpint.h"
#include "tn/parameter.h"
#include "tn/status.h"

namespace {

using ObjectTest = FrameTest;

// One function serves both directions, chosen by the code: get and set calls on the key receive it
// as the parameter to act on. For a get, info is the address where the item pointer goes, and it
// is written only on success. For other codes info is passed on together with the code.
int KeyParamAesLike(void* key, void* info, int code)
{
    if (code == TN_CODE_KEY_GET) {
        TnItem* item = nullptr;
        int status = TarnGetSymmetricKey(static_cast<TnKeyObject*>(key), &item, TN_KEY_TYPE_AES);
        if (status == 0) *static_cast<TnItem**>(info) = item;
        return status;
    }
    return TarnSetSymmetricKey(static_cast<TnKeyObject*>(key), info, code, nullptr, TN_KEY_TYPE_AES);
}

TEST_F(ObjectTest, KeyLifecycleAndReferences)
{
    TnKeyObject* key = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &key), 0);
    EXPECT_EQ(TarnHeader(key)->typeWord, 0x14864007u);
    // Taken while the key is alive, so the count must be one lower after the key is gone: an
    // object holds a reference on its library context.
    uint32_t libRefs = TarnHeader(lib)->refCount;

    TnKeyObject* occupied = key;
    EXPECT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &occupied), TN_ERROR_NON_NULL_ARG);
    EXPECT_EQ(occupied, key);

    EXPECT_EQ(TnAcquireObjectReference(key), 0);
    TnKeyObject* copy = key;
    EXPECT_EQ(TnReleaseObjectReference(&copy), 0);
    EXPECT_EQ(copy, key);  // still alive: the handle stays
    EXPECT_EQ(TarnHeader(key)->refCount, 1u);
    EXPECT_EQ(TnReleaseObjectReference(&key), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(TarnHeader(lib)->refCount, libRefs - 1);

    TnParameterObject* params = nullptr;
    TnMpIntCtx* mp = nullptr;
    ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
    ASSERT_EQ(TnCreateParameterObject(lib, TnParameterImplMpCtx, mp, &params), 0);
    // A live object of the wrong kind must be refused, with the handle untouched, so that the
    // proper destroy below can still free it.
    auto* notKey = reinterpret_cast<TnKeyObject*>(params);
    EXPECT_EQ(TnDestroyKeyObject(&notKey), TN_ERROR_INVALID_KEY_OBJ);
    EXPECT_EQ(notKey, reinterpret_cast<TnKeyObject*>(params));
    EXPECT_EQ(TnDestroyParameterObject(&params), 0);
    EXPECT_EQ(TnDestroyMpIntCtx(&mp), 0);

    int info = 1;
    EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplDefault, &info, &key), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(TnAcquireObjectReference(&info), TN_ERROR_INVALID_OBJ);
}

int g_destroyCalls = 0;
int CountingDestroy(void*)
{
    ++g_destroyCalls;
    return 0;  // keeps the block so a second release can be observed
}

// The destroy hook frees nothing here, which keeps the header readable after the count has reached
// zero. A second release then returns success without running the hook again.
TEST_F(ObjectTest, ReleaseAtZeroDoesNotDestroyTwice)
{
    void* object = nullptr;
    ASSERT_EQ(TnCreateObject(lib, &object, sizeof(TarnObjectHeader), TN_TYPE_WORD(TN_KIND_KEY), CountingDestroy), 0);
    g_destroyCalls = 0;
    void* handle = object;
    EXPECT_EQ(TnReleaseObjectReference(&handle), 0);
    EXPECT_EQ(g_destroyCalls, 1);
    // The first release may have cleared the handle, so it is loaded again from the pointer kept
    // aside.
    handle = object;
    EXPECT_EQ(TnReleaseObjectReference(&handle), 0);
    EXPECT_EQ(g_destroyCalls, 1);
    // The counting hook left the block allocated, so it is freed here.
    EXPECT_EQ(TarnDestroyObjectBase(&object), 0);
}

TEST_F(ObjectTest, SymmetricKeyBytes)
{
    TnKeyObject* key = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, TnKeyImplDefault, nullptr, &key), 0);
    TnItem* got = nullptr;
    EXPECT_EQ(TnGetKeyParam(key, TnKeyParamSymmetricData, &got), TN_ERROR_INVALID_KEY_OBJ);  // no key yet
    unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    TnItem item{bytes, 16};
    ASSERT_EQ(TnSetKeyParam(key, KeyParamAesLike, &item), 0);
    // A key takes its data once. Only after the clear further down, which sets the key type back
    // to 0, is a set accepted again.
    EXPECT_EQ(TnSetKeyParam(key, KeyParamAesLike, &item), TN_ERROR_INVALID_SET);
    ASSERT_EQ(TnGetKeyParam(key, TnKeyParamSymmetricData, &got), 0);
    ASSERT_EQ(got->len, 16u);
    EXPECT_EQ(std::memcmp(got->data, bytes, 16), 0);
    EXPECT_NE(got->data, bytes);  // a copy owned by the key
    EXPECT_EQ(key->keyType, 0x81800000u);
    EXPECT_EQ(TnSetKeyParam(key, TnKeyParamSymmetricData, &item), TN_ERROR_INVALID_SET);
    EXPECT_EQ(TnGetKeyParam(key, KeyParamAesLike, nullptr), TN_ERROR_NULL_ARG);

    TarnClearKeyObjectData(key);
    EXPECT_EQ(key->keyType, 0u);
    EXPECT_EQ(TnSetKeyParam(key, KeyParamAesLike, &item), 0);

    TnKeyObject* dsaLike = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &dsaLike), 0);
    // Sets a type without any key data, so the symmetric getter must refuse the key because of
    // what it is said to hold.
    dsaLike->keyType = TN_KEY_TYPE_SET | 0x1001;
    EXPECT_EQ(TnGetKeyParam(dsaLike, TnKeyParamSymmetricData, &got), TN_ERROR_INVALID_KEY_OBJ);
    // Back to no key, so the refusal that follows can only come from the fixed flag.
    dsaLike->keyType = 0;
    TarnHeader(dsaLike)->typeWord |= TARN_OBJECT_FIXED;
    EXPECT_EQ(TnSetKeyParam(dsaLike, KeyParamAesLike, &item), TN_ERROR_INVALID_SET);
    TnDestroyKeyObject(&dsaLike);
    TnDestroyKeyObject(&key);
}

TEST_F(ObjectTest, ParameterObjectsOwnDistinctMpContexts)
{
    TnParameterObject* params = nullptr;
    // No implementation is given and the library context has no default to fall back on. The same
    // call succeeds near the end of this test, once a default is set.
    EXPECT_EQ(TnCreateParameterObject(lib, nullptr, nullptr, &params), TN_ERROR_INVALID_SET);
    EXPECT_EQ(params, nullptr);
    EXPECT_EQ(TnCreateParameterObject(lib, TnParameterImplMpCtx, nullptr, &params), TN_ERROR_INVALID_ASSOCIATED_INFO);

    TnMpIntCtx* mp = nullptr;
    ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
    ASSERT_EQ(TnCreateParameterObject(lib, TnParameterImplMpCtx, mp, &params), 0);
    unsigned char extra[3] = {7, 8, 9};
    // The object frees these bytes when it is destroyed, so it needs an allocated copy and not the
    // local array.
    params->bytes1 = static_cast<unsigned char*>(TarnDupBytes(lib, extra, 3, 0, "test", 0));
    params->bytes1Length = 3;
    params->cloneWord = 77;
    TnParameterObject* c1 = nullptr;
    TnParameterObject* c2 = nullptr;
    ASSERT_EQ(TnCloneObject(params, &c1), 0);
    ASSERT_EQ(TnCloneObject(params, &c2), 0);
    // Sharing a context between objects would free it more than once, so the object and its two
    // clones must have three different ones.
    EXPECT_NE(params->mpCtx, mp);
    EXPECT_NE(c1->mpCtx, params->mpCtx);
    EXPECT_NE(c2->mpCtx, c1->mpCtx);
    EXPECT_NE(c2->mpCtx, params->mpCtx);
    ASSERT_EQ(c1->bytes1Length, 3u);
    EXPECT_EQ(std::memcmp(c1->bytes1, extra, 3), 0);
    EXPECT_EQ(c2->cloneWord, 77u);
    TnDestroyParameterObject(&c1);
    TnDestroyParameterObject(&c2);
    TnDestroyParameterObject(&params);

    // Without an Impl the library context's default is cloned in.
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
    ASSERT_EQ(TnCreateParameterObject(lib, nullptr, nullptr, &params), 0);
    EXPECT_NE(params->mpCtx, nullptr);
    EXPECT_NE(params->mpCtx, mp);
    TnDestroyParameterObject(&params);
    TnKeyObject* key = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key), 0);
    EXPECT_NE(key->mpCtx, nullptr);
    TnDestroyKeyObject(&key);
    TnDestroyMpIntCtx(&mp);

    // A library context is a valid object but offers no clone operation.
    EXPECT_EQ(TnCloneObject(lib, &c1), TN_ERROR_NOT_CLONABLE);
}

int g_copies = 0;
int g_releases = 0;
int Callback(TnLibCtx*, void*, TnSurrenderEvent*)
{
    return 0;
}
// Hands back the same pointer and allocates nothing, so the matching release has nothing to free
// and both merely count.
int CopyData(TnLibCtx*, void* data, void** out)
{
    ++g_copies;
    *out = data;
    return 0;
}
int ReleaseData(TnLibCtx*, void**)
{
    ++g_releases;
    return 0;
}

TEST_F(ObjectTest, SurrenderRecords)
{
    TnKeyObject* key = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &key), 0);
    // Copy and release come as a pair: a record with only one of them is refused.
    TnSurrenderInfo half{Callback, nullptr, CopyData, nullptr};
    EXPECT_EQ(TnSetKeyParam(key, TnKeyParamSurrenderCtx, &half), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnSurrenderInfo none{nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(TnSetKeyParam(key, TnKeyParamSurrenderCtx, &none), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnSurrenderInfo info{Callback, nullptr, CopyData, ReleaseData};
    EXPECT_EQ(TnKeyParamSurrenderCtx(key, &info, TN_CODE_KEY_GET), TN_ERROR_INVALID_GET);
    EXPECT_EQ(TnKeyParamSurrenderCtx(key, &info, 999), TN_ERROR_INVALID_TYPE);
    // The application data in this record is null, yet the copy operation still runs, so a copy
    // callback must cope with null.
    g_copies = g_releases = 0;
    EXPECT_EQ(TnSetKeyParam(key, TnKeyParamSurrenderCtx, &info), 0);
    EXPECT_EQ(TnSetKeyParam(key, TnKeyParamSurrenderCtx, &info), TN_ERROR_INVALID_SURRENDER_SET);
    // The refused second set must not have copied anything, so the count is still 1.
    EXPECT_EQ(g_copies, 1);
    TnDestroyKeyObject(&key);
    EXPECT_EQ(g_releases, 1);

    // A clone carries the record, its data copied through the copy operation.
    TnMpIntCtx* mp = nullptr;
    ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
    TnParameterObject* params = nullptr;
    ASSERT_EQ(TnCreateParameterObject(lib, TnParameterImplMpCtx, mp, &params), 0);
    ASSERT_EQ(TarnSetObjectSurrender(params, &info, 0, 0, 0), 0);
    TnParameterObject* clone = nullptr;
    ASSERT_EQ(TnCloneObject(params, &clone), 0);
    ASSERT_NE(TarnHeader(clone)->surrender, nullptr);
    // One copy for the key, one for the parameter object and one for its clone make 3. The
    // releases match them one for one as the objects are destroyed.
    EXPECT_EQ(g_copies, 3);
    TnDestroyParameterObject(&clone);
    TnDestroyParameterObject(&params);
    EXPECT_EQ(g_releases, 3);
    TnDestroyMpIntCtx(&mp);
}

}  // namespace
