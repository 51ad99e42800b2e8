// The identity request against the local district: its states, how each run ends, a request that
// is ended or begun again while busy, and the storage it may be given.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../../../platform/inet/tests/tls_test_server.h"
#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "platform/ui.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Every test starts with its own storage and request and a window that collects broadcasts. The
// request works in the background, so a test begins it, polls until it is no longer busy, and then
// reads the outcome from the getters.
class IdentityRequestTest : public doccomtest::ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it must be
        // checked here before going on.
        if (HasFatalFailure()) return;
        // With no parent this is a top-level window, so messages sent to all top-level windows
        // reach it although it is never shown. It must exist before a run ends, or that run's
        // message is missed.
        window_ = CreateWindowExW(0, u"STATIC", u"listener", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        // Registering the same string gives the same message number throughout the session, so
        // this string must match the sender's exactly.
        keyStoreMessage_ = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
        ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&storage_)),
                  S_OK);
        ASSERT_EQ(
            CIBEIdentityRequest::CreateInstance(nullptr, IID_IIBEIdentityRequest, reinterpret_cast<void**>(&request_)),
            S_OK);
    }
    void TearDown() override
    {
        // The request goes first, while the storage it was given is still held here, and both go
        // before the base fixture is taken down.
        request_ = nullptr;
        storage_ = nullptr;
        // TearDown also runs when SetUp stopped early, so the window may not exist.
        if (window_) DestroyWindow(window_);
        ProviderTest::TearDown();
    }

    IBEIdentityRequestState State()
    {
        IBEIdentityRequestState state = irsNeedParameters;
        EXPECT_EQ(request_->get_ReadyState(&state), S_OK);
        return state;
    }
    ErrorCode Error()
    {
        ErrorCode code = errNone;
        EXPECT_EQ(request_->get_ErrorCode(&code), S_OK);
        return code;
    }
    std::u16string RedirectUrl()
    {
        Bstr url;
        EXPECT_EQ(request_->get_RequestRedirectURL(&url), S_OK);
        return url.Str();
    }
    // Gives back the raw result, so that tests can check refusals too. A caller that passes its
    // own state variable can also see whether the call wrote to it.
    HRESULT Begin(const char16_t* address, VARIANT_BOOL useLocalDistrict = VARIANT_TRUE,
                  IBEIdentityRequestState* state = nullptr)
    {
        IBEIdentityRequestState out = irsNeedParameters;
        HRESULT hr = request_->BeginCurrentWeekRequest(Bstr(address).Get(), useLocalDistrict, state ? state : &out);
        return hr;
    }
    // Polls the state until the request is no longer busy.
    IBEIdentityRequestState Ended()
    {
        // 3000 polls with 5 ms between them give a run at least 15 seconds. After that irsBusy
        // comes back, so the caller's comparison fails instead of the test hanging.
        for (int i = 0; i < 3000; ++i) {
            IBEIdentityRequestState state = State();
            if (state != irsBusy) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return irsBusy;
    }
    // How many key-store messages reached the window (taken from its queue).
    int Broadcasts()
    {
        int count = 0;
        // Using the same number for both ends of the filter leaves other messages in the queue.
        // Removing what is counted means that a second call sees only messages that arrived since
        // the first.
        MSG msg;
        while (PeekMessageW(&msg, window_, keyStoreMessage_, keyStoreMessage_, PM_REMOVE)) ++count;
        return count;
    }
    static void SetTimeouts(DWORD seconds)
    {
        for (const char16_t* name : {u"keyDownloadTransportTimeout", u"paramDownloadTransportTimeout"}) {
            KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrCOM", name, seconds);
        }
    }

    HWND window_ = nullptr;
    UINT keyStoreMessage_ = 0;
    ComPtr<IIBEStorage> storage_;
    ComPtr<IIBEIdentityRequest> request_;
};

TEST_F(IdentityRequestTest, ARequestFetchesTheIdentityAndItsKeysIntoTheStorage)
{
    EXPECT_EQ(State(), irsNeedParameters);
    EXPECT_EQ(Begin(u"ann@open.test"), E_FAIL);  // no storage yet
    ASSERT_EQ(request_->put_IBEStorageDisp(storage_.Get()), S_OK);
    EXPECT_EQ(State(), irsIdle);
    ComPtr<IDispatch> held;
    ASSERT_EQ(request_->get_IBEStorageDisp(&held), S_OK);
    // The two pointers have different interface types, so they are compared as plain addresses:
    // the getter must hand back the very object that was set.
    EXPECT_EQ(static_cast<void*>(held.Get()), static_cast<void*>(storage_.Get()));
    // Empties the queue, so that the count after the run covers this run alone.
    Broadcasts();

    IBEIdentityRequestState state = irsNeedParameters;
    ASSERT_EQ(Begin(u"ann@open.test", VARIANT_TRUE, &state), S_OK);
    // Begin returns while the work is still going on, and the state it writes already says so.
    EXPECT_EQ(state, irsBusy);
    ASSERT_EQ(Ended(), irsDone);
    EXPECT_EQ(State(), irsDone);  // stays done, broadcast once
    EXPECT_EQ(Broadcasts(), 1);
    EXPECT_EQ(Error(), errNone);

    ComPtr<IDispatch> result;
    ASSERT_EQ(request_->EndRequest(&result), S_OK);
    ComPtr<IIBEIdentity> identity;
    ASSERT_EQ(result.As(&identity), S_OK);
    Bstr address;
    ASSERT_EQ(identity->get_EmailAddress(&address), S_OK);
    EXPECT_EQ(address.Str(), u"ann@open.test");

    // Its keys are in the storage's store, and its district with its parameters.
    storage_.Get()->AddRef();
    // The converter gets a reference of its own, added just before and not released here, so
    // storage_ keeps the one it holds. The identity below is handled the same way.
    std::shared_ptr<KrStored> store = StorageFromIBEStorage(storage_.Get());
    ASSERT_TRUE(store);
    identity.Get()->AddRef();
    std::shared_ptr<ToskIdentity> behind = IdentityFromIBEIdentity(identity.Get());
    ASSERT_TRUE(behind);
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*behind));
    VARIANT_BOOL has = VARIANT_FALSE;
    ASSERT_EQ(storage_->HasStoredIBEDistrictWithParamsForIBEIdentity(identity.Get(), &has), S_OK);
    EXPECT_EQ(has, VARIANT_TRUE);
    ComPtr<IIBEIdentity> stranger;
    // Attach takes over the returned reference without adding another. This identity belongs to a
    // district that the request never dealt with.
    stranger.Attach(IBEIdentityFromToskIdentity(ToyIdentity("tim@nowhere.test", 1700000000, "nowhere.test#1")));
    ASSERT_TRUE(stranger);
    // The variable still holds VARIANT_TRUE from the check above, so reading VARIANT_FALSE proves
    // that the call wrote its answer.
    ASSERT_EQ(storage_->HasStoredIBEDistrictWithParamsForIBEIdentity(stranger.Get(), &has), S_OK);
    EXPECT_EQ(has, VARIANT_FALSE);

    // The storage hands out the current identity of an address in the local district.
    ComPtr<IDispatch> current;
    // Only ann's identity was requested, yet the storage can answer for bob, an address in the
    // same district.
    ASSERT_EQ(storage_->get_CurrentWeekIBEIdentityForEmailAddress(Bstr(u"bob@open.test").Get(), VARIANT_TRUE, &current),
              S_OK);
    ComPtr<IIBEIdentity> bob;
    ASSERT_EQ(current.As(&bob), S_OK);
    ASSERT_EQ(bob->get_EmailAddress(&address), S_OK);
    EXPECT_EQ(address.Str(), u"bob@open.test");
    Bstr district;
    ASSERT_EQ(bob->get_DistrictName(&district), S_OK);
    // A backward search from position 0 can match only there, which makes this a test of the
    // prefix. Whatever follows the district's name is left open.
    EXPECT_EQ(district.Str().rfind(u"open.test", 0), 0u) << KrBase::UTF8StringFromW(district.Str());

    // A reset goes back to idle with the storage kept.
    ASSERT_EQ(request_->ResetRequest(), S_OK);
    EXPECT_EQ(State(), irsIdle);
}

TEST_F(IdentityRequestTest, RefusalAndBrowserSignInEndTheRequestWithTheirErrors)
{
    ASSERT_EQ(request_->put_IBEStorageDisp(storage_.Get()), S_OK);
    Force("open.test", "http:401");
    ASSERT_EQ(Begin(u"bob@open.test"), S_OK);
    EXPECT_EQ(Ended(), irsFailed);
    // The refusal has an error code of its own, so a caller can tell a missing password from other
    // failures.
    EXPECT_EQ(Error(), errDistrictRequiresPassword);
    Force("open.test", "none");

    // A failed request is reset before the next; the reset clears the last failure.
    EXPECT_EQ(Begin(u"sam@sign.test"), E_FAIL);
    ASSERT_EQ(request_->ResetRequest(), S_OK);
    EXPECT_EQ(Error(), errNone);
    ASSERT_EQ(Begin(u"sam@sign.test"), S_OK);
    // A district that wants a browser sign-in ends the run in a state different from a plain
    // failure, and the address to open is then in the redirect URL.
    EXPECT_EQ(Ended(), irsFailedNeedURL);
    EXPECT_EQ(Error(), errDistrictRequiresToken);
    EXPECT_EQ(KrBase::UTF8StringFromW(RedirectUrl()).rfind("https://keys.sign.test/v1/auth?id=", 0), 0u)
        << KrBase::UTF8StringFromW(RedirectUrl());
    ComPtr<IDispatch> none;
    // Ending a failed run still answers S_OK, so a caller must look at the pointer, not the
    // result, to know whether there is an identity.
    ASSERT_EQ(request_->EndRequest(&none), S_OK);
    EXPECT_FALSE(none);
    ASSERT_EQ(request_->ResetRequest(), S_OK);
    EXPECT_EQ(RedirectUrl(), u"");
    EXPECT_EQ(Error(), errNone);
    // The window has been listening since SetUp and nothing was drained before, so this covers
    // both failed runs: neither announced new keys.
    EXPECT_EQ(Broadcasts(), 0);
}

TEST_F(IdentityRequestTest, EndingOrBeginningWhileBusyLeavesTheRunningWorkAlone)
{
    // Set before the request begins, since the server below never answers and the work would
    // otherwise wait on it for longer.
    SetTimeouts(2);
    inettest::TlsTestServer silent(*good_, inettest::TlsTestServer::Mode::Silent);
    // Requests for this district now go to the silent server, which keeps the run busy while the
    // checks below are made.
    RouteKeyServer("open.test", static_cast<uint16_t>(silent.port()));
    ASSERT_EQ(request_->put_IBEStorageDisp(storage_.Get()), S_OK);
    ASSERT_EQ(request_->SetCredentials(Bstr(u"bob@open.test").Get(), Bstr(u"secret").Get()), S_OK);
    ASSERT_EQ(Begin(u"bob@open.test"), S_OK);
    // A busy request with a storage is not in this state, so any write by the refused call would
    // show.
    IBEIdentityRequestState state = irsNeedParameters;
    EXPECT_EQ(Begin(u"ann@open.test", VARIANT_TRUE, &state), E_FAIL);
    EXPECT_EQ(state, irsNeedParameters);  // not written
    EXPECT_EQ(State(), irsBusy);
    ComPtr<IDispatch> result;
    // Ending a busy run succeeds without an identity, and the state is cancelled at once, with no
    // polling needed.
    ASSERT_EQ(request_->EndRequest(&result), S_OK);
    EXPECT_FALSE(result);
    EXPECT_EQ(State(), irsCancelled);
    // A cancelled request returns to idle through the same reset as a finished or failed one.
    EXPECT_EQ(request_->ResetRequest(), S_OK);
    EXPECT_EQ(State(), irsIdle);
}

TEST_F(IdentityRequestTest, StorageMustBeOneThatResolvesToAStore)
{
    ComPtr<IIBEStorage> inMemory;
    ASSERT_EQ(CIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&inMemory)), S_OK);
    // This class has the right interface, so setting it succeeds. That it leads to no store comes
    // out only when a request begins.
    ASSERT_EQ(request_->put_IBEStorageDisp(inMemory.Get()), S_OK);
    EXPECT_EQ(State(), irsIdle);
    EXPECT_EQ(Begin(u"ann@open.test"), E_FAIL);
    // A refused begin is not a failed run: the state stays idle and no reset is needed.
    EXPECT_EQ(State(), irsIdle);

    EXPECT_EQ(request_->put_IBEStorageDisp(nullptr), E_INVALIDARG);
    ComPtr<IIBEIdentity> notStorage;
    ASSERT_EQ(CIBEIdentity::CreateInstance(nullptr, IID_IIBEIdentity, reinterpret_cast<void**>(&notStorage)), S_OK);
    // An object without the storage interface is turned away like a null pointer, when it is set
    // and not later.
    EXPECT_EQ(request_->put_IBEStorageDisp(notStorage.Get()), E_INVALIDARG);
    // The answer is E_INVALIDARG and not the E_FAIL seen above, so the arguments are checked
    // before the storage is resolved.
    EXPECT_EQ(request_->BeginCurrentWeekRequest(nullptr, VARIANT_TRUE, nullptr), E_INVALIDARG);
    EXPECT_EQ(request_->get_ReadyState(nullptr), E_INVALIDARG);

    // The parent window keeps its low 32 bits, read back sign-extended.
    LONGLONG hwnd = 0;
    // The low 32 bits are 0xFFFFFFFE, which is -2 as a signed number; the 0x1234 above them is
    // dropped.
    ASSERT_EQ(request_->put_ParentHWNDForAuthDialogs(0x1234FFFFFFFELL), S_OK);
    ASSERT_EQ(request_->get_ParentHWNDForAuthDialogs(&hwnd), S_OK);
    EXPECT_EQ(hwnd, -2);
}

}  // namespace
