// The scriptable decryption object against the local district: a protected file written by the
// toolkit from ann@open.test to tom@open.test and rita@open.test is decrypted through
// CLEARFromWPX: the run states, the checks before the streams are read, the candidates handed out
// for the identity choice, the decryption as the chosen recipient, and what a failed run leaves in
// the sink.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../../../pluginlib/engine/tests/pending_store.h"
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

// A store locked by a password whose key was not given.
class LockedStore : public enginetest::PendingStore {
public:
    using PendingStore::PendingStore;
    bool GetHasPasshash() override { return true; }
    bool GetHasPasskey() override { return false; }
};
using platform::com::ComPtr;

using officedoctest::MemoryStream;
using officedoctest::StreamBytes;

class ClearFromWpxTest : public doccomtest::ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&storage_)),
                  S_OK);
        content_ = std::string(70000, '\0');
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + i / 251);
        file_ = WriteFile(content_);
    }
    void TearDown() override
    {
        storage_ = nullptr;
        ProviderTest::TearDown();
    }

    // A new object with the storage, a source of `wpx` and an empty sink (or `sink`), and the choice
    // (0: none).
    ComPtr<ICLEARFromWPX> Object(const std::string& wpx, LONG choice = 0, IStream* sink = nullptr)
    {
        ComPtr<ICLEARFromWPX> o;
        EXPECT_EQ(CCLEARFromWPX::CreateInstance(nullptr, IID_ICLEARFromWPX, reinterpret_cast<void**>(&o)), S_OK);
        EXPECT_EQ(o->put_IBEStorageDisp(storage_.Get()), S_OK);
        o->put_WPXSourceStream(MemoryStream(wpx).Get());
        sink_ = sink ? ComPtr<IStream>(sink) : MemoryStream();
        o->put_CLEARSinkStream(sink_.Get());
        o->put_CLEARFromWPXAccessListChoice(choice);
        return o;
    }
    static CLEARFromWPXRunState Run(ICLEARFromWPX* o)
    {
        EXPECT_EQ(o->put_RunState(cfwpxDecryptDone), S_OK);
        CLEARFromWPXRunState state = cfwpxAccepting;
        o->get_RunState(&state);
        return state;
    }
    static CLEARFromWPXError Error(ICLEARFromWPX* o)
    {
        CLEARFromWPXError code = cfwpxErrNone;
        EXPECT_EQ(o->get_ErrorCode(&code), S_OK);
        return code;
    }
    // A text property: its value, or "(null)".
    static std::u16string Text(ICLEARFromWPX* o, HRESULT (ICLEARFromWPX::*get)(BSTR*))
    {
        BSTR text = reinterpret_cast<BSTR>(1);
        EXPECT_EQ((o->*get)(&text), S_OK);
        if (!text) return u"(null)";
        std::u16string out(platform::com::BstrView(text));
        SysFreeString(text);
        return out;
    }
    // The candidate list of an object that asked for the choice.
    static ComPtr<ICLEARFromWPXAccessList> Candidates(ICLEARFromWPX* o)
    {
        ComPtr<IDispatch> list;
        EXPECT_EQ(o->get_CLEARFromWPXAccessListDisp(&list), S_OK);
        ComPtr<ICLEARFromWPXAccessList> typed;
        if (list) list->QueryInterface(IID_ICLEARFromWPXAccessList, reinterpret_cast<void**>(&typed));
        return typed;
    }

    platform::com::testing::ScopedClassOverride<CIBEIdentity> identityClass_{CLSID_IBEIdentity};
    ComPtr<IIBEStorage> storage_;
    ComPtr<IStream> sink_;
    std::string content_, file_;
};

TEST_F(ClearFromWpxTest, RunsThatEndBeforeTheRecipientChoice)
{
    struct Case {
        const char* what;
        std::function<ComPtr<ICLEARFromWPX>()> make;
        CLEARFromWPXError error;
    } cases[] = {
        {"no storage",
         [this] {
             ComPtr<ICLEARFromWPX> o = Object(file_, 1);
             o->put_IBEStorageDisp(nullptr);
             return o;
         },
         cfwpxErrInvalidStorage},
        {"no source, no sink: the source first",
         [this] {
             ComPtr<ICLEARFromWPX> o = Object(file_, 1);
             o->put_WPXSourceStream(nullptr);
             o->put_CLEARSinkStream(nullptr);
             return o;
         },
         cfwpxErrSourceUnreadable},
        {"no sink",
         [this] {
             ComPtr<ICLEARFromWPX> o = Object(file_, 1);
             o->put_CLEARSinkStream(nullptr);
             return o;
         },
         cfwpxErrSinkUnwritable},
        {"a source shorter than the header", [this] { return Object(file_.substr(0, 40), 1); }, cfwpxErrSourceNotWPX},
        {"an empty source", [this] { return Object("", 1); }, cfwpxErrSourceNotWPX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<ICLEARFromWPX> o = c.make();
        EXPECT_EQ(Run(o.Get()), cfwpxDecryptError);
        EXPECT_EQ(Error(o.Get()), c.error);
        EXPECT_EQ(Text(o.Get(), &ICLEARFromWPX::get_CLEARFilename), u"(null)");
        EXPECT_EQ(Text(o.Get(), &ICLEARFromWPX::get_ErrorURL), u"");
        EXPECT_FALSE(Candidates(o.Get()));
    }

    // A locked store is told before either stream is looked at.
    {
        static std::shared_ptr<ToskLib> library;
        library = lib;
        COrvantaIBEStorage::SetStoreOpener([] {
            return std::shared_ptr<KrStored>(std::make_shared<LockedStore>(GlobalTools::OpenLocalKeyStore(library)));
        });
        ComPtr<IIBEStorage> locked;
        ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&locked)),
                  S_OK);
        ComPtr<ICLEARFromWPX> o = Object(file_, 1);
        o->put_IBEStorageDisp(locked.Get());
        o->put_WPXSourceStream(nullptr);
        o->put_CLEARSinkStream(nullptr);
        EXPECT_EQ(Run(o.Get()), cfwpxDecryptError);
        EXPECT_EQ(Error(o.Get()), cfwpxErrStorageRequiresKey);
        COrvantaIBEStorage::SetStoreOpener(nullptr);
        library.reset();
    }

    // Something that is no protected file fails at the reader, as not protected or generally.
    ComPtr<ICLEARFromWPX> junk = Object(std::string(300, 'x'), 1);
    EXPECT_EQ(Run(junk.Get()), cfwpxDecryptError);
    EXPECT_TRUE(Error(junk.Get()) == cfwpxErrSourceNotWPX || Error(junk.Get()) == cfwpxErrGeneral) << Error(junk.Get());

    // Putting any state but Done and Cancel ends a new object in the general error; nothing is read.
    ComPtr<ICLEARFromWPX> decrypting = Object(file_, 1);
    EXPECT_EQ(decrypting->put_RunState(cfwpxDecrypting), S_OK);
    CLEARFromWPXRunState state = cfwpxAccepting;
    decrypting->get_RunState(&state);
    EXPECT_EQ(state, cfwpxDecryptError);
    EXPECT_EQ(Error(decrypting.Get()), cfwpxErrGeneral);
    EXPECT_EQ(Run(decrypting.Get()), cfwpxDecryptError);
    EXPECT_EQ(StreamBytes(sink_.Get()), "");
}

TEST_F(ClearFromWpxTest, TheChoiceFromTheCandidatesDecryptsOnce)
{
    // Without a choice the file's recipients (the sender among them) are handed out, sorted by
    // name; with no key here the picker chose none.
    auto ask = [this](LONG expectedAutomatic) {
        ComPtr<ICLEARFromWPX> asking = Object(file_);
        EXPECT_EQ(Run(asking.Get()), cfwpxDecryptError);
        EXPECT_EQ(Error(asking.Get()), cfwpxErrNeedIdentityChoice);
        EXPECT_EQ(Text(asking.Get(), &ICLEARFromWPX::get_ErrorEmail), u"");
        ComPtr<ICLEARFromWPXAccessList> list = Candidates(asking.Get());
        EXPECT_TRUE(list);
        if (!list) return;
        LONG count = 0, automatic = -1;
        EXPECT_EQ(list->get_IBEIdentityCount(&count), S_OK);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(list->get_AutoPickerChoice(&automatic), S_OK);
        EXPECT_EQ(automatic, expectedAutomatic);
        ComPtr<IDispatch> item;
        EXPECT_EQ(list->get_IBEIdentityItem(0, &item), E_INVALIDARG);
        EXPECT_EQ(list->get_IBEIdentityItem(4, &item), E_INVALIDARG);
        std::vector<std::u16string> names;
        for (LONG i = 1; i <= count; ++i) {
            EXPECT_EQ(list->get_IBEIdentityItem(i, &item), S_OK);
            ComPtr<IIBEIdentity> identity;
            if (item) item->QueryInterface(IID_IIBEIdentity, reinterpret_cast<void**>(&identity));
            Bstr address;
            if (identity) identity->get_EmailAddress(&address);
            names.push_back(address.Str());
        }
        EXPECT_EQ(names, (std::vector<std::u16string>{u"ann@open.test", u"rita@open.test", u"tom@open.test"}));
    };
    ask(0);

    // A new object choosing rita decrypts: her key comes from the key server.
    ComPtr<ICLEARFromWPX> o = Object(file_, 2);
    EXPECT_EQ(Run(o.Get()), cfwpxDecryptDone);
    EXPECT_TRUE(StreamBytes(sink_.Get()) == content_);
    EXPECT_EQ(Text(o.Get(), &ICLEARFromWPX::get_CLEARFilename), u"report.txt");
    EXPECT_EQ(Error(o.Get()), cfwpxErrNone);
    EXPECT_EQ(Text(o.Get(), &ICLEARFromWPX::get_ErrorURL), u"(null)");
    EXPECT_EQ(Text(o.Get(), &ICLEARFromWPX::get_ErrorEmail), u"(null)");
    EXPECT_EQ(Text(o.Get(), &ICLEARFromWPX::get_BlockEmail), u"(null)");
    EXPECT_FALSE(Candidates(o.Get()));
    // Done again decrypts nothing more; inputs are not taken any longer.
    o->put_WPXSourceStream(MemoryStream("other").Get());
    EXPECT_EQ(Run(o.Get()), cfwpxDecryptDone);
    EXPECT_EQ(StreamBytes(sink_.Get()).size(), content_.size());

    // Her key is here now: the picker takes her.
    ask(2);

    // A choice beyond the candidates asks again.
    ComPtr<ICLEARFromWPX> beyond = Object(file_, 4);
    EXPECT_EQ(Run(beyond.Get()), cfwpxDecryptError);
    EXPECT_EQ(Error(beyond.Get()), cfwpxErrNeedIdentityChoice);
}

TEST_F(ClearFromWpxTest, AFailedRunLeavesTheSinkAsItWas)
{
    // The sink holds bytes of its own and stands at their end; a file cut in its body fails.
    ComPtr<IStream> sink = MemoryStream("kept bytes");
    LARGE_INTEGER zero{};
    sink->Seek(zero, STREAM_SEEK_END, nullptr);
    ComPtr<ICLEARFromWPX> cut = Object(file_.substr(0, file_.size() - 100), 1, sink.Get());
    EXPECT_EQ(Run(cut.Get()), cfwpxDecryptError);
    EXPECT_EQ(StreamBytes(sink.Get()), "kept bytes") << "no unverified clear bytes stay behind";
    EXPECT_EQ(Text(cut.Get(), &ICLEARFromWPX::get_ErrorEmail), u"ann@open.test");

    // A source that claims to have read more than it was asked for, in its header or its body.
    for (unsigned long long from : {std::size_t{0}, file_.size() / 2}) {
        SCOPED_TRACE(from);
        doccomtest::FakeStreamScript claims;
        claims.claimsMore = 100000;
        claims.claimsFrom = from;
        ComPtr<ICLEARFromWPX> lying = Object("", 1, sink.Get());
        lying->put_WPXSourceStream(doccomtest::NewFakeStream(file_, claims).Get());
        EXPECT_EQ(Run(lying.Get()), cfwpxDecryptError);
        if (from == 0) {
            EXPECT_EQ(Error(lying.Get()), cfwpxErrSourceNotWPX);
        }
        EXPECT_EQ(StreamBytes(sink.Get()), "kept bytes");
    }

    // A key server that refuses the credentials: the chosen address is the error's.
    Force("open.test", "http:401");
    ComPtr<ICLEARFromWPX> refused = Object(file_, 3);
    EXPECT_EQ(Run(refused.Get()), cfwpxDecryptError);
    Force("open.test", "none");
    EXPECT_EQ(Error(refused.Get()), cfwpxErrServerRequiresPassword);
    EXPECT_EQ(Text(refused.Get(), &ICLEARFromWPX::get_ErrorEmail), u"tom@open.test");
}

// One byte flipped at the start, the middle or the end of the body: the run never answers done,
// the flip inside the cipher text (which still decrypts, to other bytes) is told as a malformed
// source, and the sink holds only what it held before.
TEST_F(ClearFromWpxTest, ADamagedFileNeverDecryptsToOtherBytes)
{
    const size_t body = 14;
    struct Case {
        const char* where;
        size_t at;
    } cases[] = {{"start", body}, {"middle", body + (file_.size() - body) / 2}, {"end", file_.size() - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::string damaged = file_;
        damaged[c.at] ^= 0x04;
        ComPtr<IStream> sink = MemoryStream("kept bytes");
        LARGE_INTEGER zero{};
        sink->Seek(zero, STREAM_SEEK_END, nullptr);
        ComPtr<ICLEARFromWPX> o = Object(damaged, 2, sink.Get());
        EXPECT_EQ(Run(o.Get()), cfwpxDecryptError);
        if (std::string(c.where) == "middle") {
            EXPECT_EQ(Error(o.Get()), cfwpxErrSourceIsMalformed);
        }
        EXPECT_EQ(Text(o.Get(), &ICLEARFromWPX::get_CLEARFilename), u"(null)");
        EXPECT_EQ(StreamBytes(sink.Get()), "kept bytes");
    }
    // A sink whose own bytes the clear output went over gets them back, and one that stood past its
    // end is cut back to that end: nothing appended stays, and the position is where it stood.
    const struct {
        const char* where;
        std::string own;
        LONGLONG at;
    } sinks[] = {{"within its bytes", std::string(content_.size() / 2, 'o'), 4}, {"past its end", "ten bytes.", 16}};
    for (const auto& s : sinks) {
        SCOPED_TRACE(s.where);
        std::string damaged = file_;
        damaged[body + (file_.size() - body) / 2] ^= 0x04;
        ComPtr<IStream> sink = MemoryStream(s.own);
        LARGE_INTEGER at{};
        at.QuadPart = s.at;
        sink->Seek(at, STREAM_SEEK_SET, nullptr);
        ComPtr<ICLEARFromWPX> o = Object(damaged, 2, sink.Get());
        EXPECT_EQ(Run(o.Get()), cfwpxDecryptError);
        EXPECT_EQ(Error(o.Get()), cfwpxErrSourceIsMalformed);
        LARGE_INTEGER none{};
        ULARGE_INTEGER position{};
        sink->Seek(none, STREAM_SEEK_CUR, &position);
        EXPECT_EQ(position.QuadPart, static_cast<ULONGLONG>(s.at));
        EXPECT_TRUE(StreamBytes(sink.Get()) == s.own);
    }
    // The file as it was decrypts.
    ComPtr<ICLEARFromWPX> whole = Object(file_, 2);
    EXPECT_EQ(Run(whole.Get()), cfwpxDecryptDone);
    EXPECT_TRUE(StreamBytes(sink_.Get()) == content_);
}

}  // namespace
