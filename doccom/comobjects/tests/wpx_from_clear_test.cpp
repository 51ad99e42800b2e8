// The scriptable encryption objects against the local district: the access-list constructor's
// addresses, validation and errors, the validated list it hands out, and WPXFromCLEAR's run states,
// the order of its checks and the protected file it writes, read back by the decryption object.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../officedoc/tests/officedoc_tools.h"
#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/WPXScriptObjects.h"
#include "fake_stream.h"
#include "platform/com_testing.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

using officedoctest::IdentityAddress;
using officedoctest::MemoryStream;
using officedoctest::StreamBytes;

class WpxFromClearTest : public doccomtest::ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&storage_)),
                  S_OK);
    }
    void TearDown() override
    {
        storage_ = nullptr;
        ProviderTest::TearDown();
    }

    ComPtr<IWPXEncryptAccessListConstructor> Constructor(const std::u16string& encryptor,
                                                         const std::vector<std::u16string>& decryptors,
                                                         bool withStorage = true)
    {
        ComPtr<IWPXEncryptAccessListConstructor> c;
        EXPECT_EQ(CWPXEncryptAccessListConstructor::CreateInstance(nullptr, IID_IWPXEncryptAccessListConstructor,
                                                                   reinterpret_cast<void**>(&c)),
                  S_OK);
        if (withStorage) {
            EXPECT_EQ(c->SetIBEStorage(storage_.Get()), S_OK);
        }
        EXPECT_EQ(c->SetEncryptorEmail(Bstr(encryptor).Get()), S_OK);
        for (const std::u16string& address : decryptors) EXPECT_EQ(c->AddDecryptorEmail(Bstr(address).Get()), S_OK);
        return c;
    }
    static WPXEncryptAccessListConstructorRunState Validate(IWPXEncryptAccessListConstructor* c)
    {
        EXPECT_EQ(c->SetRunState(ealcValidated), S_OK);
        WPXEncryptAccessListConstructorRunState state = ealcAccepting;
        c->GetRunState(&state);
        return state;
    }
    static WPXEncryptAccessListConstructorError Error(IWPXEncryptAccessListConstructor* c)
    {
        WPXEncryptAccessListConstructorError code = ealcErrNone;
        c->GetValidationError(&code);
        return code;
    }
    static ComPtr<IWPXEncryptAccessList> Validated(IWPXEncryptAccessListConstructor* c)
    {
        ComPtr<IDispatch> list;
        EXPECT_EQ(c->GetValidatedWPXEncryptAccessList(&list), S_OK);
        ComPtr<IWPXEncryptAccessList> typed;
        if (list) list->QueryInterface(IID_IWPXEncryptAccessList, reinterpret_cast<void**>(&typed));
        return typed;
    }
    static std::vector<std::u16string> Decryptors(IWPXEncryptAccessList* list)
    {
        LONG count = 0;
        list->GetDecryptorCount(&count);
        std::vector<std::u16string> out;
        for (LONG i = 1; i <= count; ++i) {
            IDispatch* identity = nullptr;
            EXPECT_EQ(list->GetDecryptorIdentity(i, &identity), S_OK);
            out.push_back(IdentityAddress(identity));
            if (identity) identity->Release();
        }
        return out;
    }
    // A writer with everything set for the list.
    ComPtr<IWPXFromCLEAR> Writer(IDispatch* list, IStream* clear, IStream* wpx, const char16_t* name)
    {
        ComPtr<IWPXFromCLEAR> w;
        EXPECT_EQ(CWPXFromCLEAR::CreateInstance(nullptr, IID_IWPXFromCLEAR, reinterpret_cast<void**>(&w)), S_OK);
        EXPECT_EQ(w->put_IBEStorage(storage_.Get()), S_OK);
        EXPECT_EQ(w->put_WPXEncryptAccessList(list), S_OK);
        EXPECT_EQ(w->put_CLEARStream(clear), S_OK);
        EXPECT_EQ(w->put_WPXStream(wpx), S_OK);
        if (name) {
            EXPECT_EQ(w->put_CLEARFilename(Bstr(name).Get()), S_OK);
        }
        return w;
    }
    static WPXFromCLEARRunState State(IWPXFromCLEAR* w)
    {
        WPXFromCLEARRunState state = wpxfcAccepting;
        w->get_RunState(&state);
        return state;
    }
    static WPXFromCLEARError Error(IWPXFromCLEAR* w)
    {
        WPXFromCLEARError code = wpxfcErrNone;
        w->get_Error(&code);
        return code;
    }
    static std::u16string Name(IWPXFromCLEAR* w)
    {
        Bstr name;
        EXPECT_EQ(w->get_WPXFilename(&name), S_OK);
        return name.Get() ? name.Str() : u"(null)";
    }

    platform::com::testing::ScopedClassOverride<CIBEIdentity> identityClass_{CLSID_IBEIdentity};
    ComPtr<IIBEStorage> storage_;
};

TEST_F(WpxFromClearTest, TheConstructorValidatesEachAddressOnce)
{
    // bob twice in two cases: once, lower-cased; the encryptor keeps its case.
    ComPtr<IWPXEncryptAccessListConstructor> c =
        Constructor(u"Alice@Open.Test", {u"Bob@Open.Test", u"carol@open.test", u"bob@open.test"});
    EXPECT_FALSE(Validated(c.Get())) << "nothing before the validation";
    EXPECT_EQ(c->AddDecryptorEmail(nullptr), E_INVALIDARG);
    EXPECT_EQ(Validate(c.Get()), ealcValidated);
    EXPECT_EQ(Error(c.Get()), ealcErrNone);
    ComPtr<IWPXEncryptAccessList> list = Validated(c.Get());
    ASSERT_TRUE(list);
    EXPECT_EQ(Decryptors(list.Get()), (std::vector<std::u16string>{u"bob@open.test", u"carol@open.test"}));
    IDispatch* identity = nullptr;
    EXPECT_EQ(list->GetEncryptorIdentity(&identity), S_OK);
    EXPECT_EQ(IdentityAddress(identity), u"alice@open.test");
    if (identity) identity->Release();
    EXPECT_EQ(list->GetDecryptorIdentity(0, &identity), E_INVALIDARG);
    EXPECT_EQ(list->GetDecryptorIdentity(3, &identity), E_INVALIDARG);
    EXPECT_EQ(list->GetDecryptorCount(nullptr), E_INVALIDARG);

    // The list converts to the identities of the registry, encryptor apart.
    auto [encryptor, decryptors] = GlobalTools::AccessListFromWPXEncryptAccessList(list.Get());
    ASSERT_TRUE(encryptor);
    EXPECT_EQ(encryptor->CommonName(), "alice@open.test");
    EXPECT_EQ(decryptors.size(), 2u);

    // Inputs are not taken after the run; cancel then leaves no list.
    EXPECT_EQ(c->SetIBEStorage(storage_.Get()), E_FAIL);
    EXPECT_EQ(c->SetParentHwnd(0), E_FAIL);
    EXPECT_EQ(c->SetRunState(ealcValidationDidCancel), S_OK);
    WPXEncryptAccessListConstructorRunState state = ealcAccepting;
    c->GetRunState(&state);
    EXPECT_EQ(state, ealcValidationDidCancel);
    EXPECT_FALSE(Validated(c.Get()));

    // No decryptors: the encryptor alone.
    ComPtr<IWPXEncryptAccessListConstructor> alone = Constructor(u"alice@open.test", {});
    EXPECT_EQ(Validate(alone.Get()), ealcValidated);
    EXPECT_TRUE(Decryptors(Validated(alone.Get()).Get()).empty());
}

TEST_F(WpxFromClearTest, ValidationsThatFail)
{
    Requests();
    struct Case {
        const char* what;
        std::function<ComPtr<IWPXEncryptAccessListConstructor>()> make;
        WPXEncryptAccessListConstructorError error;
        const char16_t* email;
    } cases[] = {
        {"an empty encryptor", [this] { return Constructor(u"", {u"bob@open.test"}); }, ealcErrNoEncryptorEmailAddress,
         u""},
        {"no storage", [this] { return Constructor(u"alice@open.test", {u"bob@open.test"}, false); },
         ealcErrInvalidStorage, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IWPXEncryptAccessListConstructor> o = c.make();
        EXPECT_EQ(Validate(o.Get()), ealcValidationDidError);
        EXPECT_EQ(Error(o.Get()), c.error);
        EXPECT_FALSE(Validated(o.Get()));
    }
    EXPECT_TRUE(Requests().empty()) << "nothing asked of the district";

    // The key server refuses the encryptor's credentials: the encryptor is the error's address.
    Force("open.test", "http:401");
    ComPtr<IWPXEncryptAccessListConstructor> refused = Constructor(u"alice@open.test", {u"bob@open.test"});
    refused->put_AuthUserName(Bstr(u"alice").Get());
    refused->put_AuthPassword(Bstr(u"wrong").Get());
    EXPECT_EQ(Validate(refused.Get()), ealcValidationDidError);
    Force("open.test", "none");
    EXPECT_EQ(Error(refused.Get()), ealcErrKeyServerRequiresPassword);
    Bstr email;
    EXPECT_EQ(refused->GetErrorEmail(&email), S_OK);
    EXPECT_EQ(email.Str(), u"alice@open.test");
}

TEST_F(WpxFromClearTest, TheWritersStatesAndChecks)
{
    ComPtr<IWPXEncryptAccessListConstructor> c = Constructor(u"alice@open.test", {u"bob@open.test"});
    ASSERT_EQ(Validate(c.Get()), ealcValidated);
    ComPtr<IDispatch> list;
    ASSERT_EQ(c->GetValidatedWPXEncryptAccessList(&list), S_OK);

    // Nothing set: the storage is checked first.
    ComPtr<IWPXFromCLEAR> bare;
    ASSERT_EQ(CWPXFromCLEAR::CreateInstance(nullptr, IID_IWPXFromCLEAR, reinterpret_cast<void**>(&bare)), S_OK);
    EXPECT_EQ(bare->put_RunState(wpxfcEncrypting), E_INVALIDARG);
    EXPECT_EQ(bare->put_RunState(static_cast<WPXFromCLEARRunState>(wpxfcEncryptCancel + 1)), S_OK);
    EXPECT_EQ(State(bare.Get()), wpxfcAccepting);
    EXPECT_EQ(bare->put_RunState(wpxfcEncryptDone), S_OK);
    EXPECT_EQ(State(bare.Get()), wpxfcEncryptError);
    EXPECT_EQ(Error(bare.Get()), wpxfcErrInvalidStorage);
    EXPECT_EQ(bare->put_RunState(wpxfcEncryptDone), E_INVALIDARG);
    EXPECT_EQ(bare->put_IBEStorage(storage_.Get()), E_FAIL) << "inputs wait for a reset";
    EXPECT_EQ(bare->put_CLEARFilename(Bstr(u"x").Get()), E_FAIL);

    struct Case {
        const char* what;
        IDispatch* list;
        bool clear, wpx;
        WPXFromCLEARError error;
    } cases[] = {
        {"an object that is no access list", storage_.Get(), true, true, wpxfcErrInvalidAccessList},
        {"no access list", nullptr, true, true, wpxfcErrInvalidAccessList},
        {"no clear stream", list.Get(), false, true, wpxfcErrInvalidCLEARStream},
        {"no protected-file stream", list.Get(), true, false, wpxfcErrInvalidWPXStream},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ComPtr<IStream> clear = MemoryStream("content"), wpx = MemoryStream();
        ComPtr<IWPXFromCLEAR> w =
            Writer(k.list, k.clear ? clear.Get() : nullptr, k.wpx ? wpx.Get() : nullptr, u"a.txt");
        EXPECT_EQ(w->put_RunState(wpxfcEncryptDone), S_OK);
        EXPECT_EQ(State(w.Get()), wpxfcEncryptError);
        EXPECT_EQ(Error(w.Get()), k.error);
        EXPECT_EQ(Name(w.Get()), u"(null)");
    }

    // A clear stream longer than the format's 32-bit length is refused before anything is written.
    doccomtest::FakeStreamScript huge;
    huge.statSize = 0x100000000ULL;
    ComPtr<IStream> big = doccomtest::NewFakeStream("x", huge), out = MemoryStream();
    ComPtr<IWPXFromCLEAR> tooLong = Writer(list.Get(), big.Get(), out.Get(), u"big.bin");
    EXPECT_EQ(tooLong->put_RunState(wpxfcEncryptDone), S_OK);
    EXPECT_EQ(Error(tooLong.Get()), wpxfcErrUnexpected);
    EXPECT_EQ(StreamBytes(out.Get()), "");

    // After the failure and a reset the same object writes; the error stays until replaced.
    ComPtr<IStream> clear = MemoryStream("reset and written"), wpx = MemoryStream();
    EXPECT_EQ(bare->put_RunState(wpxfcAccepting), S_OK);
    EXPECT_EQ(Error(bare.Get()), wpxfcErrInvalidStorage);
    EXPECT_EQ(bare->put_IBEStorage(storage_.Get()), S_OK);
    EXPECT_EQ(bare->put_WPXEncryptAccessList(list.Get()), S_OK);
    EXPECT_EQ(bare->put_CLEARStream(clear.Get()), S_OK);
    EXPECT_EQ(bare->put_WPXStream(wpx.Get()), S_OK);
    EXPECT_EQ(bare->put_RunState(wpxfcEncryptDone), S_OK);
    EXPECT_EQ(State(bare.Get()), wpxfcEncryptDone);
    EXPECT_EQ(Name(bare.Get()), u".wpx") << "no clear name set";
    EXPECT_GT(StreamBytes(wpx.Get()).size(), 100u);
    EXPECT_EQ(bare->put_RunState(wpxfcEncryptDone), S_OK);
}

TEST_F(WpxFromClearTest, AWrittenFileDecryptsForItsRecipient)
{
    ComPtr<IWPXEncryptAccessListConstructor> c = Constructor(u"alice@open.test", {u"bob@open.test"});
    ASSERT_EQ(Validate(c.Get()), ealcValidated);
    ComPtr<IDispatch> list;
    ASSERT_EQ(c->GetValidatedWPXEncryptAccessList(&list), S_OK);
    std::string content(50000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    for (const char16_t* name : {u"report.doc", u"notes"}) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(name));
        ComPtr<IStream> clear = MemoryStream(content), wpx = MemoryStream();
        ComPtr<IWPXFromCLEAR> w = Writer(list.Get(), clear.Get(), wpx.Get(), name);
        EXPECT_EQ(w->put_RunState(wpxfcEncryptDone), S_OK);
        ASSERT_EQ(State(w.Get()), wpxfcEncryptDone) << Error(w.Get());
        EXPECT_EQ(Name(w.Get()), std::u16string(name) == u"notes" ? u"notes.wpx" : u"report_doc.wpx");

        // bob (second of alice and bob) reads it back.
        ComPtr<ICLEARFromWPX> reader;
        ASSERT_EQ(CCLEARFromWPX::CreateInstance(nullptr, IID_ICLEARFromWPX, reinterpret_cast<void**>(&reader)), S_OK);
        ComPtr<IStream> back = MemoryStream();
        reader->put_IBEStorageDisp(storage_.Get());
        LARGE_INTEGER zero{};
        wpx->Seek(zero, STREAM_SEEK_SET, nullptr);
        reader->put_WPXSourceStream(wpx.Get());
        reader->put_CLEARSinkStream(back.Get());
        reader->put_CLEARFromWPXAccessListChoice(2);
        reader->put_RunState(cfwpxDecryptDone);
        CLEARFromWPXRunState state = cfwpxAccepting;
        reader->get_RunState(&state);
        EXPECT_EQ(state, cfwpxDecryptDone);
        EXPECT_TRUE(StreamBytes(back.Get()) == content);
        Bstr clearName;
        reader->get_CLEARFilename(&clearName);
        EXPECT_EQ(clearName.Str(), name);
    }
}

}  // namespace
