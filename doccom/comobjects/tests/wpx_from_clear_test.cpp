// The scriptable encryption objects against the local district: the access-list constructor's
// addresses, validation and errors, the validated list it hands out, and WPXFromCLEAR's run states,
// the order of its checks and the protected file it writes, read back by the decryption object.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../officedoc/tests/officedoc_tools.h"
#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/Manager.h"
#include "doccom/WPXScriptObjects.h"
#include "fake_stream.h"
#include "platform/com_testing.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskLib.h"
#include "server.h"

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
                                                         bool withStorage = true, IIBEStorage* storage = nullptr)
    {
        ComPtr<IWPXEncryptAccessListConstructor> c;
        EXPECT_EQ(CWPXEncryptAccessListConstructor::CreateInstance(nullptr, IID_IWPXEncryptAccessListConstructor,
                                                                   reinterpret_cast<void**>(&c)),
                  S_OK);
        if (withStorage) {
            EXPECT_EQ(c->SetIBEStorage(storage ? storage : storage_.Get()), S_OK);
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
    ComPtr<IWPXFromCLEAR> Writer(IDispatch* list, IStream* clear, IStream* wpx, const char16_t* name,
                                 IIBEStorage* storage = nullptr)
    {
        ComPtr<IWPXFromCLEAR> w;
        EXPECT_EQ(CWPXFromCLEAR::CreateInstance(nullptr, IID_IWPXFromCLEAR, reinterpret_cast<void**>(&w)), S_OK);
        EXPECT_EQ(w->put_IBEStorage(storage ? storage : storage_.Get()), S_OK);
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

    // What the decryption object makes of a protected file, as the candidate at `choice`.
    struct Decrypted {
        CLEARFromWPXRunState state = cfwpxAccepting;
        CLEARFromWPXError error = cfwpxErrNone;
        std::string content;
        std::u16string name;
    };
    Decrypted Decrypt(IStream* wpx, LONG choice, IIBEStorage* storage = nullptr)
    {
        Decrypted out;
        ComPtr<ICLEARFromWPX> reader;
        EXPECT_EQ(CCLEARFromWPX::CreateInstance(nullptr, IID_ICLEARFromWPX, reinterpret_cast<void**>(&reader)), S_OK);
        if (!reader) return out;
        ComPtr<IStream> back = MemoryStream();
        reader->put_IBEStorageDisp(storage ? storage : storage_.Get());
        LARGE_INTEGER zero{};
        wpx->Seek(zero, STREAM_SEEK_SET, nullptr);
        reader->put_WPXSourceStream(wpx);
        reader->put_CLEARSinkStream(back.Get());
        reader->put_CLEARFromWPXAccessListChoice(choice);
        reader->put_RunState(cfwpxDecryptDone);
        reader->get_RunState(&out.state);
        reader->get_ErrorCode(&out.error);
        out.content = StreamBytes(back.Get());
        Bstr name;
        reader->get_CLEARFilename(&name);
        if (name.Get()) out.name = name.Str();
        return out;
    }

    static constexpr int kThreads = 8;
    static constexpr int kFiles = 3;
    static constexpr const char* kLoadPolicy =
        "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate></clientPolicy>";

    // alice is enrolled and the district's client policy (this text) stored, as for every user:
    // each storage object that opens the store finds it. bob's key is not here yet, so that
    // threads fetch it at once.
    void StoreClientPolicy(const std::string& policy)
    {
        ASSERT_EQ(Validate(Constructor(u"alice@open.test", {}).Get()), ealcValidated);
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.open.test/v1/policy");
        std::string before;
        Server().UpdateDistrict(*Server().Find("open.test"), [&](krdistrict::DistrictSettings& d) {
            before = d.policy;
            d.policy = policy;
        });
        const bool stored =
            RefreshAndValidateClientPolicyOrShowError(lib, GlobalTools::OpenLocalKeyStore(lib), nullptr, "");
        Server().UpdateDistrict(*Server().Find("open.test"),
                                [&](krdistrict::DistrictSettings& d) { d.policy = before; });
        ASSERT_TRUE(stored);
    }

    // kThreads threads, each an apartment of its own with objects of its own as a script makes
    // them, protect kFiles files of random content and size for bob and read each back as alice or
    // bob, while another thread runs `meanwhile` over and over (at least twice, at most 1000 times)
    // until they are done. Answers one line for each file lost.
    std::string ProtectAndReadOnThreads(const std::function<void()>& meanwhile)
    {
        std::vector<std::string> lost[kThreads];
        std::atomic<bool> finished{false};
        std::thread other([&] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            for (int turn = 0; turn < 1000 && (turn < 2 || !finished); ++turn) meanwhile();
            CoUninitialize();
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                std::mt19937 random(static_cast<unsigned>(7919 * (t + 1)));
                for (int f = 0; f < kFiles; ++f) {
                    auto lose = [&](const std::string& why) {
                        lost[t].push_back("file " + std::to_string(f) + " of thread " + std::to_string(t) + ": " + why);
                    };
                    std::string content(std::uniform_int_distribution<std::size_t>(0, 40000)(random), '\0');
                    for (char& c : content) c = static_cast<char>(random());
                    // A storage object for each object that takes one: each opens the store.
                    ComPtr<IIBEStorage> storage[3];
                    for (ComPtr<IIBEStorage>& one : storage) {
                        COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&one));
                    }
                    if (!storage[0] || !storage[1] || !storage[2]) {
                        lose("no storage object");
                        continue;
                    }
                    ComPtr<IWPXEncryptAccessListConstructor> c =
                        Constructor(u"alice@open.test", {u"bob@open.test"}, true, storage[0].Get());
                    if (Validate(c.Get()) != ealcValidated) {
                        lose("validation error " + std::to_string(Error(c.Get())));
                        continue;
                    }
                    ComPtr<IDispatch> list;
                    c->GetValidatedWPXEncryptAccessList(&list);
                    ComPtr<IStream> clear = MemoryStream(content), wpx = MemoryStream();
                    ComPtr<IWPXFromCLEAR> w = Writer(list.Get(), clear.Get(), wpx.Get(), u"load.bin", storage[1].Get());
                    w->put_RunState(wpxfcEncryptDone);
                    if (State(w.Get()) != wpxfcEncryptDone) {
                        lose("protection error " + std::to_string(Error(w.Get())));
                        continue;
                    }
                    // Read back as alice (1) or bob (2), each in turn.
                    const Decrypted back = Decrypt(wpx.Get(), 1 + (f + t) % 2, storage[2].Get());
                    if (back.state != cfwpxDecryptDone) {
                        lose("decryption error " + std::to_string(back.error));
                    } else if (back.content != content || back.name != u"load.bin") {
                        lose("other content");
                    }
                }
                CoUninitialize();
            });
        }
        for (std::thread& thread : threads) thread.join();
        finished = true;
        other.join();
        std::string all;
        for (const auto& some : lost)
            for (const std::string& line : some) all += line + "\n";
        return all;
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

    // The clear name goes into the file, and a file without one never opens: a run without it, or
    // with an empty one, is refused with the clear input's error before anything is written.
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
        SCOPED_TRACE(name ? "an empty clear name" : "no clear name");
        ComPtr<IStream> clear = MemoryStream("content"), wpx = MemoryStream();
        ComPtr<IWPXFromCLEAR> w = Writer(list.Get(), clear.Get(), wpx.Get(), name);
        EXPECT_EQ(w->put_RunState(wpxfcEncryptDone), S_OK);
        EXPECT_EQ(State(w.Get()), wpxfcEncryptError);
        EXPECT_EQ(Error(w.Get()), wpxfcErrInvalidCLEARStream);
        EXPECT_EQ(Name(w.Get()), u"(null)");
        EXPECT_EQ(StreamBytes(wpx.Get()), "");
    }

    // After the failure and a reset the same object writes; the error stays until replaced.
    ComPtr<IStream> clear = MemoryStream("reset and written"), wpx = MemoryStream();
    EXPECT_EQ(bare->put_RunState(wpxfcAccepting), S_OK);
    EXPECT_EQ(Error(bare.Get()), wpxfcErrInvalidStorage);
    EXPECT_EQ(bare->put_IBEStorage(storage_.Get()), S_OK);
    EXPECT_EQ(bare->put_WPXEncryptAccessList(list.Get()), S_OK);
    EXPECT_EQ(bare->put_CLEARStream(clear.Get()), S_OK);
    EXPECT_EQ(bare->put_WPXStream(wpx.Get()), S_OK);
    EXPECT_EQ(bare->put_CLEARFilename(Bstr(u"x").Get()), S_OK);
    EXPECT_EQ(bare->put_RunState(wpxfcEncryptDone), S_OK);
    EXPECT_EQ(State(bare.Get()), wpxfcEncryptDone);
    EXPECT_EQ(Name(bare.Get()), u"x.wpx");
    EXPECT_EQ(Decrypt(wpx.Get(), 1).content, "reset and written");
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
    // The protected-file stream takes everything at once, or 100 bytes of each write (answering
    // S_OK all the same): the rest is given again, and the file is whole either way.
    doccomtest::FakeStreamScript partial;
    partial.writeAtMost = 100;
    const struct {
        const char16_t* name;
        bool partial;
        const char16_t* wpxName;
    } cases[] = {
        {u"report.doc", false, u"report_doc.wpx"},
        {u"notes", false, u"notes.wpx"},
        {u"report.doc", true, u"report_doc.wpx"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(k.name) + (k.partial ? ", 100 bytes a write" : ""));
        ComPtr<IStream> clear = MemoryStream(content);
        ComPtr<IStream> wpx = k.partial ? doccomtest::NewFakeStream("", partial) : MemoryStream();
        ComPtr<IWPXFromCLEAR> w = Writer(list.Get(), clear.Get(), wpx.Get(), k.name);
        EXPECT_EQ(w->put_RunState(wpxfcEncryptDone), S_OK);
        ASSERT_EQ(State(w.Get()), wpxfcEncryptDone) << Error(w.Get());
        EXPECT_EQ(Name(w.Get()), k.wpxName);

        // bob (second of alice and bob) reads it back.
        const std::string file = k.partial ? doccomtest::FakeStreamBytes(wpx.Get()) : StreamBytes(wpx.Get());
        const Decrypted back = Decrypt(MemoryStream(file).Get(), 2);
        EXPECT_EQ(back.state, cfwpxDecryptDone) << back.error;
        EXPECT_TRUE(back.content == content);
        EXPECT_EQ(back.name, k.name);
    }
}

TEST_F(WpxFromClearTest, ObjectsOnSeveralThreadsAtOnceLoseNoFile)
{
    ASSERT_NO_FATAL_FAILURE(StoreClientPolicy(kLoadPolicy));
    // Meanwhile another script opens storage objects, one after the other, until the rest is done.
    int opened = 0;
    const std::string lost = ProtectAndReadOnThreads([&] {
        ComPtr<IIBEStorage> storage;
        VARIANT_BOOL locked = VARIANT_FALSE;
        if (SUCCEEDED(
                COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&storage))) &&
            SUCCEEDED(storage->get_HasPasswordLock(&locked)))
            ++opened;
    });
    EXPECT_GT(opened, 0);
    EXPECT_EQ(lost, "") << "of " << kThreads * kFiles << " files";
}

TEST_F(WpxFromClearTest, ObjectsOnSeveralThreadsLoseNoFileWhileThePolicyChangesAndStoresOpen)
{
    // The store is locked with a local password, which a script gives first.
    ASSERT_NO_FATAL_FAILURE(StoreClientPolicy(kLoadPolicy));
    ASSERT_TRUE(GlobalTools::OpenLocalKeyStore(lib)->SetPasshash(u"", u"local"));
    VARIANT_BOOL set = VARIANT_FALSE;
    ASSERT_EQ(storage_->SetPasswordKey(Bstr(u"local").Get(), &set), S_OK);
    ASSERT_EQ(set, VARIANT_TRUE);
    // Meanwhile another thread installs a policy of another text, as after a download, and then
    // opens a storage object and gives it the local password, which installs the stored policy
    // again: each turn changes the library's policy twice under the running objects.
    const std::string other =
        "<clientPolicy version=\"2\"><qlrTemplate>&lt;html&gt;other&lt;/html&gt;</qlrTemplate></clientPolicy>";
    int changes = 0;
    int refused = 0;
    const std::string lost = ProtectAndReadOnThreads([&] {
        if (lib->UpdatePolicy(lib->NewPolicy(other.c_str())) && lib->Policy()->Xml() == other) ++changes;
        ComPtr<IIBEStorage> storage;
        VARIANT_BOOL given = VARIANT_FALSE;
        if (FAILED(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&storage))) ||
            FAILED(storage->SetPasswordKey(Bstr(u"local").Get(), &given)) || given != VARIANT_TRUE)
            ++refused;
        else if (lib->Policy()->Xml() != other)
            ++changes;
    });
    EXPECT_GT(changes, 1);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(lost, "") << "of " << kThreads * kFiles << " files";
}

}  // namespace
