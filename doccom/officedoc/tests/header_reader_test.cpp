// The header reader object against the local district: a header written by the header writer for
// alice (owner), bob (editor) and carol (viewer) is read into an access list and unlocked as one of
// them, the key fetched by the unlock worker; the state table, the errors of the key server, and
// an owner's unlock over another user's block that does not open.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/IBEDocHeader.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeaderFormat.h"
#include "doccom/KrDocRights.h"
#include "platform/com_testing.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskIdentity.h"
#include "silent_server.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

class HeaderReaderTest : public doccomtest::ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        if (HasFatalFailure()) return;
        window_ = CreateWindowExW(0, u"STATIC", u"document", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        keyStoreMessage_ = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
        ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&storage_)),
                  S_OK);
        KrIdentityManagerImpl manager;
        manager.SetStored(store);
        for (const char16_t* address : {u"alice@open.test", u"bob@open.test", u"carol@open.test"})
            people_.push_back(manager.GetIdentityForEncryption(address, false));
        ASSERT_TRUE(people_[0] && people_[1] && people_[2]);
        header_ = Write({{dutOwner, people_[0]}, {dutEditor, people_[1]}, {dutViewer, people_[2]}});
        ASSERT_FALSE(header_.empty());
    }
    void TearDown() override
    {
        storage_ = nullptr;
        // What was posted to this window goes with it: a later window may get the same handle.
        Broadcasts();
        if (window_) DestroyWindow(window_);
        ProviderTest::TearDown();
    }

    static ComPtr<IIBEDocAccessList> NewList()
    {
        ComPtr<IIBEDocAccessList> list;
        EXPECT_EQ(CIBEDocAccessList::CreateInstance(nullptr, IID_IIBEDocAccessList, reinterpret_cast<void**>(&list)),
                  S_OK);
        return list;
    }
    // A header through the header writer for the users (type, identity).
    static std::u16string Write(const std::vector<std::pair<LONG, std::shared_ptr<ToskIdentity>>>& users)
    {
        ComPtr<IIBEDocAccessList> list = NewList();
        for (const auto& [type, person] : users) {
            ComPtr<IIBEDocUser> user;
            EXPECT_EQ(CIBEDocUser::CreateInstance(nullptr, IID_IIBEDocUser, reinterpret_cast<void**>(&user)), S_OK);
            ComPtr<IIBEIdentity> identity;
            identity.Attach(IBEIdentityFromToskIdentity(person));
            user->put_IBEIdentity(identity.Get());
            user->put_UserType(type);
            LONG index = 0;
            list->AddUser(user.Get(), &index);
        }
        ComPtr<IIBEDocHeaderWriter> writer;
        EXPECT_EQ(
            CIBEDocHeaderWriter::CreateInstance(nullptr, IID_IIBEDocHeaderWriter, reinterpret_cast<void**>(&writer)),
            S_OK);
        writer->put_AccessListDisp(list.Get());
        Bstr text;
        EXPECT_EQ(writer->WriteDocHeader(&text), S_OK);
        return text.Str();
    }
    // A reader with a list filled from the text.
    struct Opened {
        ComPtr<IIBEDocHeaderReader> reader;
        ComPtr<IIBEDocAccessList> list;
    };
    static Opened Read(const std::u16string& text)
    {
        Opened o;
        EXPECT_EQ(
            CIBEDocHeaderReader::CreateInstance(nullptr, IID_IIBEDocHeaderReader, reinterpret_cast<void**>(&o.reader)),
            S_OK);
        o.list = NewList();
        EXPECT_EQ(o.reader->put_AccessListDisp(o.list.Get()), S_OK);
        EXPECT_EQ(o.reader->ReadDocHeader(Bstr(text).Get()), S_OK);
        return o;
    }
    static ComPtr<IIBEDocUser> User(IIBEDocAccessList* list, LONG index)
    {
        ComPtr<IDispatch> item;
        EXPECT_EQ(list->get_UserItem(index, &item), S_OK);
        ComPtr<IIBEDocUser> user;
        if (item) item->QueryInterface(IID_IIBEDocUser, reinterpret_cast<void**>(&user));
        return user;
    }
    static LONG Count(IIBEDocAccessList* list)
    {
        LONG count = -1;
        list->get_UserCount(&count);
        return count;
    }
    template <class Object>
    static std::u16string Text(Object* object, HRESULT (Object::*get)(BSTR*))
    {
        Bstr text;
        (object->*get)(&text);
        return text.Str();
    }
    static IBEDocHeaderReaderUnlockState State(IIBEDocHeaderReader* reader)
    {
        IBEDocHeaderReaderUnlockState state = dhrUnlockNeedParameters;
        EXPECT_EQ(reader->get_UnlockState(&state), S_OK);
        return state;
    }
    static ErrorCode Error(IIBEDocHeaderReader* reader)
    {
        ErrorCode code = errNone;
        EXPECT_EQ(reader->get_UnlockErrorCode(&code), S_OK);
        return code;
    }
    // Sets the storage and the user of the index, begins, and polls until the run has ended.
    IBEDocHeaderReaderUnlockState Unlock(const Opened& o, LONG index)
    {
        if (State(o.reader.Get()) == dhrUnlockNeedParameters) o.reader->put_IBEStorage(storage_.Get());
        EXPECT_EQ(o.reader->put_UnlockDocUserDisp(User(o.list.Get(), index).Get()), S_OK);
        EXPECT_EQ(o.reader->BeginUnlockWithHwnd(0), S_OK);
        for (int i = 0; i < 3000; ++i) {
            IBEDocHeaderReaderUnlockState state = State(o.reader.Get());
            if (state != dhrUnlockBusy) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return dhrUnlockBusy;
    }
    // How many key-store messages reached the window (taken from its queue).
    int Broadcasts()
    {
        int count = 0;
        MSG msg;
        while (PeekMessageW(&msg, window_, keyStoreMessage_, keyStoreMessage_, PM_REMOVE)) ++count;
        return count;
    }

    // Identities are made by their class, as the server's own objects make them.
    platform::com::testing::ScopedClassOverride<CIBEIdentity> identityClass_{CLSID_IBEIdentity};
    HWND window_ = nullptr;
    UINT keyStoreMessage_ = 0;
    ComPtr<IIBEStorage> storage_;
    std::vector<std::shared_ptr<ToskIdentity>> people_;
    std::u16string header_;
};

TEST_F(HeaderReaderTest, ReadingFillsTheListWithEveryBlocksUser)
{
    Opened o = Read(header_);
    ASSERT_EQ(Count(o.list.Get()), 3);
    EXPECT_EQ(Text(o.list.Get(), &IIBEDocAccessList::get_Encoding), header_);
    const LONG types[] = {dutOwner, dutEditor, dutViewer};
    for (LONG i = 1; i <= 3; ++i) {
        ComPtr<IIBEDocUser> user = User(o.list.Get(), i);
        LONG type = -1;
        user->get_UserType(&type);
        EXPECT_EQ(type, types[i - 1]);
        EXPECT_EQ(Text(user.Get(), &IIBEDocUser::get_UserEmail),
                  KrBase::WStringFromUTF8(people_[static_cast<size_t>(i - 1)]->CommonName()));
        EXPECT_FALSE(Text(user.Get(), &IIBEDocUser::get_B64P7).empty());
        EXPECT_EQ(Text(user.Get(), &IIBEDocUser::get_ContentKey), u"");
    }

    // Two blocks, the second without its encoding: one user, and the list's text not set.
    const size_t second = header_.find(u"<ice:ablock", header_.find(u"<ice:ablock") + 1);
    const size_t encoding = header_.find(u"encoding=", second);
    std::u16string cut = header_;
    cut.replace(encoding, 9, u"xencoding=");
    cut.erase(header_.find(u"<ice:ablock", second + 1),
              header_.rfind(u"</ice:header>") - header_.find(u"<ice:ablock", second + 1));
    Opened partial = Read(cut);
    EXPECT_EQ(Count(partial.list.Get()), 1);
    EXPECT_EQ(Text(partial.list.Get(), &IIBEDocAccessList::get_Encoding), u"");

    // No list, a null header, text that is no XML.
    ComPtr<IIBEDocHeaderReader> bare;
    ASSERT_EQ(CIBEDocHeaderReader::CreateInstance(nullptr, IID_IIBEDocHeaderReader, reinterpret_cast<void**>(&bare)),
              S_OK);
    EXPECT_EQ(bare->ReadDocHeader(Bstr(header_).Get()), E_FAIL);
    EXPECT_EQ(o.reader->ReadDocHeader(nullptr), E_INVALIDARG);
    Opened junk = Read(u"<not xml");
    EXPECT_EQ(Count(junk.list.Get()), 0);
}

TEST_F(HeaderReaderTest, TheStateTableBeforeAndAroundAnUnlock)
{
    Opened o = Read(header_);
    // No storage: Begin fails and the state stays.
    EXPECT_EQ(o.reader->put_UnlockDocUserDisp(User(o.list.Get(), 3).Get()), S_OK);
    EXPECT_EQ(State(o.reader.Get()), dhrUnlockNeedParameters);
    EXPECT_EQ(o.reader->BeginUnlockWithHwnd(0), E_FAIL);
    EXPECT_EQ(State(o.reader.Get()), dhrUnlockNeedParameters);
    EXPECT_EQ(o.reader->put_IBEStorage(nullptr), E_INVALIDARG);
    EXPECT_EQ(o.reader->put_IBEStorage(storage_.Get()), S_OK);
    EXPECT_EQ(State(o.reader.Get()), dhrUnlockReady);
    // Ready: the storage is not taken again, not even after a reset, which keeps both set.
    EXPECT_EQ(o.reader->put_IBEStorage(storage_.Get()), E_FAIL);
    EXPECT_EQ(o.reader->ResetUnlock(), S_OK);
    EXPECT_EQ(State(o.reader.Get()), dhrUnlockReady);
    EXPECT_EQ(o.reader->put_IBEStorage(storage_.Get()), E_FAIL);

    // EndUnlock while the key server holds the download: cancelled, and it stays so.
    krdistrict::SilentServer silent;
    RouteKeyServer("open.test", silent.port);
    EXPECT_EQ(o.reader->BeginUnlockWithHwnd(0), S_OK);
    EXPECT_EQ(State(o.reader.Get()), dhrUnlockBusy);
    EXPECT_EQ(o.reader->BeginUnlockWithHwnd(0), E_FAIL);
    EXPECT_TRUE(silent.WaitForClient(60000));
    silent.Close();
    EXPECT_EQ(o.reader->EndUnlock(), S_OK);
    EXPECT_EQ(State(o.reader.Get()), dhrUnlockCancelled);
    EXPECT_EQ(State(o.reader.Get()), dhrUnlockCancelled);
    RouteKeyServer("open.test", 0);
    RouteKeyServer("", 0);
    EXPECT_EQ(Text(o.list.Get(), &IIBEDocAccessList::get_ContentKey), u"");
    EXPECT_EQ(Broadcasts(), 0);
}

TEST_F(HeaderReaderTest, AViewerGetsOnlyItsOwnKeyAndAnOwnerEveryUsers)
{
    Opened viewer = Read(header_);
    EXPECT_EQ(Unlock(viewer, 3), dhrUnlockDone);
    EXPECT_EQ(Error(viewer.reader.Get()), errNone);
    const std::u16string key = Text(viewer.list.Get(), &IIBEDocAccessList::get_ContentKey);
    EXPECT_EQ(KrBase::Base64DecodeFromWString(key).size(), 32u);
    EXPECT_EQ(Text(User(viewer.list.Get(), 3).Get(), &IIBEDocUser::get_ContentKey), key);
    for (LONG i : {1, 2}) EXPECT_EQ(Text(User(viewer.list.Get(), i).Get(), &IIBEDocUser::get_ContentKey), u"") << i;
    EXPECT_EQ(Broadcasts(), 1);

    Opened owner = Read(header_);
    EXPECT_EQ(Unlock(owner, 1), dhrUnlockDone);
    EXPECT_EQ(Text(owner.list.Get(), &IIBEDocAccessList::get_ContentKey), key);
    for (LONG i = 1; i <= 3; ++i) {
        ComPtr<IIBEDocUser> user = User(owner.list.Get(), i);
        EXPECT_EQ(Text(user.Get(), &IIBEDocUser::get_ContentKey), key) << i;
        EXPECT_EQ(Text(user.Get(), &IIBEDocUser::get_OwnerKey).empty(), i != 1) << i;
    }
    EXPECT_EQ(Broadcasts(), 1);

    // A block that does not open after the key came: failed, told once, nothing set.
    Opened broken = Read(header_);
    User(broken.list.Get(), 2)->put_B64P7(Bstr(u"AAAA").Get());
    EXPECT_EQ(Unlock(broken, 2), dhrUnlockFailed);
    EXPECT_EQ(Text(broken.list.Get(), &IIBEDocAccessList::get_ContentKey), u"");
    EXPECT_EQ(Text(User(broken.list.Get(), 2).Get(), &IIBEDocUser::get_ContentKey), u"");
    EXPECT_EQ(Broadcasts(), 1);
}

TEST_F(HeaderReaderTest, AnotherUsersForeignBlockDoesNotLockTheOwnerOut)
{
    // bob's block taken from a header of the same users under other keys.
    const std::u16string other = Write({{dutOwner, people_[0]}, {dutEditor, people_[1]}});
    auto block = [](const std::u16string& text, int n) {
        size_t at = 0;
        for (int i = 0; i <= n; ++i) at = text.find(u"<ice:ablock", i ? at + 1 : 0);
        return std::make_pair(at, text.find(u"</ice:ablock>", at) + 13 - at);
    };
    std::u16string mixed = header_;
    const auto [to, toLength] = block(header_, 1);
    const auto [from, fromLength] = block(other, 1);
    mixed.replace(to, toLength, other.substr(from, fromLength));

    Opened o = Read(mixed);
    ASSERT_EQ(Count(o.list.Get()), 3);
    EXPECT_EQ(Unlock(o, 1), dhrUnlockDone);
    const std::u16string key = Text(o.list.Get(), &IIBEDocAccessList::get_ContentKey);
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(Text(User(o.list.Get(), 2).Get(), &IIBEDocUser::get_ContentKey), u"") << "bob keeps no key";
    EXPECT_EQ(Text(User(o.list.Get(), 3).Get(), &IIBEDocUser::get_ContentKey), key);
}

TEST_F(HeaderReaderTest, TheKeyServersRefusalAndSignInAreTheStatesErrors)
{
    Opened o = Read(header_);
    Force("open.test", "http:401");
    EXPECT_EQ(Unlock(o, 2), dhrUnlockFailed);
    Force("open.test", "none");
    EXPECT_EQ(Error(o.reader.Get()), errDistrictRequiresPassword);
    EXPECT_EQ(o.reader->ResetUnlock(), S_OK);
    EXPECT_EQ(Error(o.reader.Get()), errNone);
    EXPECT_EQ(State(o.reader.Get()), dhrUnlockReady);
    EXPECT_EQ(Broadcasts(), 0);

    // sam at sign.test must sign in with the browser: the address as the key server gave it.
    KrIdentityManagerImpl manager;
    manager.SetStored(store);
    std::shared_ptr<ToskIdentity> sam = manager.GetIdentityForEncryption(u"sam@sign.test", false);
    ASSERT_TRUE(sam);
    Opened signIn = Read(Write({{dutViewer, sam}}));
    EXPECT_EQ(Unlock(signIn, 1), dhrUnlockFailedWithRedirect);
    EXPECT_EQ(Error(signIn.reader.Get()), errDistrictRequiresToken);
    const std::string url =
        KrBase::UTF8StringFromW(Text(signIn.reader.Get(), &IIBEDocHeaderReader::get_UnlockRedirectURL));
    EXPECT_EQ(url.rfind("https://keys.sign.test/v1/auth?id=", 0), 0u) << url;

    // The browser signs in and its token handler hands the token document to the store; after a
    // reset the next run opens the document.
    const std::string document = SignIn(url, kSignUser, kSignPassword);
    bool success = false;
    std::u16string address;
    manager.ReceiveAuthTokenResponse(KrBase::WStringFromUTF8(document), success, address);
    EXPECT_TRUE(success);
    EXPECT_EQ(signIn.reader->ResetUnlock(), S_OK);
    EXPECT_EQ(Text(signIn.reader.Get(), &IIBEDocHeaderReader::get_UnlockRedirectURL), u"");
    EXPECT_EQ(Unlock(signIn, 1), dhrUnlockDone);
    EXPECT_FALSE(Text(signIn.list.Get(), &IIBEDocAccessList::get_ContentKey).empty());
}

}  // namespace
