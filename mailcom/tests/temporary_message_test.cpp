// The temporary message: fresh values, attachments in a temporary storage, string and index rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "message/TemporaryMessage.h"
#include "platform/core_testroot_gtest.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Plain, and aggregated into an outer object that only forwards.
class Outer final : public platform::com::Object<Outer, IUnknown> {
public:
    // Creates the inner object with this object as its controlling unknown. It asks for
    // IID_IUnknown because COM aggregation allows no other interface at creation. It passes
    // `this`, so it runs as a second step, once the outer object exists. The reference it gets is
    // owned by `aggregated_` and given back in the destructor.
    HRESULT Init()
    {
        return CTemporaryMessage::CreateInstance(static_cast<IUnknown*>(this), IID_IUnknown,
                                                 reinterpret_cast<void**>(&aggregated_));
    }
    ~Outer() override
    {
        // Null when Init was not called or did not succeed.
        if (aggregated_) aggregated_->Release();
    }

protected:
    // Answers interface requests from the inner object, and returns null when there is none or
    // when it refuses the interface.
    IUnknown* FindInterface(REFIID iid) override
    {
        void* p = nullptr;
        if (!aggregated_ || FAILED(aggregated_->QueryInterface(iid, &p))) return nullptr;
        // QueryInterface has already added a reference, so keeping it would count the hand-out
        // twice and the object would never go away. The pointer stays valid after the release
        // because `aggregated_` still holds the inner object.
        static_cast<IUnknown*>(p)->Release();  // the caller adds the reference it hands out
        return static_cast<IUnknown*>(p);
    }

private:
    // Owned raw reference to the inner object's own IUnknown, null until Init succeeds.
    IUnknown* aggregated_ = nullptr;
};

// The parameter picks the form under test: false creates the message on its own, true creates it
// inside an Outer. Test bodies use only `message_`, so the same expectations must hold for both.
class TemporaryMessage : public platform::testing::PlatformRootTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        if (GetParam()) {
            // This reference ends with the block. From then on `message_` alone keeps the pair
            // alive, since an aggregated object's interfaces count their references on the outer
            // object.
            ComPtr<IUnknown> outer;
            ASSERT_EQ(Outer::CreateInstance(nullptr, IID_PPV_ARGS(&outer)), S_OK);
            // Init has to come before the query below, because FindInterface finds nothing while
            // `aggregated_` is null.
            ASSERT_EQ(static_cast<Outer*>(outer.Get())->Init(), S_OK);
            ASSERT_EQ(outer->QueryInterface(IID_PPV_ARGS(&message_)), S_OK);
        } else {
            ASSERT_EQ(CTemporaryMessage::CreateInstance(nullptr, IID_PPV_ARGS(&message_)), S_OK);
        }
    }
    ComPtr<ITemporaryMessage> message_;
};

TEST_P(TemporaryMessage, StartsWithItsFreshValues)
{
    // Starts at a value that no getter here should return, so a getter that reports S_OK without
    // writing is caught.
    LONG n = 7;
    EXPECT_EQ(message_->get_Version(&n), S_OK);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(message_->get_SignatureCode(&n), S_OK);
    EXPECT_EQ(n, 0);
    Bstr text;
    EXPECT_EQ(message_->get_SignatureMessage(&text), S_OK);
    // The signature message starts as an allocated empty string, unlike the properties in the loop
    // below, which start as null.
    ASSERT_NE(text.Get(), nullptr);
    EXPECT_EQ(text.Length(), 0u);
    for (auto get :
         {&ITemporaryMessage::get_Subject, &ITemporaryMessage::get_SenderAddress, &ITemporaryMessage::get_SignerAddress,
          &ITemporaryMessage::get_SigningDistrict, &ITemporaryMessage::get_PrintedSigningDistrict}) {
        // A non-null marker, so that reading null afterwards proves the getter wrote its result.
        // It is never dereferenced or freed here.
        BSTR b = reinterpret_cast<BSTR>(1);
        EXPECT_EQ((message_.Get()->*get)(&b), S_OK);
        EXPECT_EQ(b, nullptr);
    }
    BSTR f = nullptr, o = nullptr, b = nullptr;
    LONG cp = 5;
    EXPECT_EQ(message_->get_Body(&f, &o, &cp, &b), S_OK);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(b, nullptr);
    for (auto count : {&ITemporaryMessage::get_AttachmentCount, &ITemporaryMessage::get_ToAddressCount,
                       &ITemporaryMessage::get_CcAddressCount}) {
        // Set again for each getter, otherwise the 0 from the previous round would hide one that
        // writes nothing.
        n = 9;
        EXPECT_EQ((message_.Get()->*count)(&n), S_OK);
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(message_->LogMessageData(), S_OK);

    ComPtr<ITemporaryMessageEx1> ex1;
    ASSERT_EQ(message_.As(&ex1), S_OK);
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(message_.As(&dispatch), E_NOINTERFACE);
    BSTR removed = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(ex1->get_RemovedRecipients(&removed), S_OK);
    EXPECT_EQ(removed, nullptr);
    // A null result pointer is accepted here, whereas the ITemporaryMessage getters answer it with
    // E_INVALIDARG.
    EXPECT_EQ(ex1->get_RemovedRecipients(nullptr), S_OK);
    EXPECT_EQ(ex1->put_RemovedRecipients(Bstr(u"a@x\r\nb@x\r\n").Get()), S_OK);
    EXPECT_EQ(ex1->get_RemovedRecipients(&text), S_OK);
    EXPECT_EQ(text.View(), u"a@x\r\nb@x\r\n");
}

TEST_P(TemporaryMessage, AttachmentsAreStreamsOfTheStorageHandedBackAsTheSameObject)
{
    LONG index = -5;
    ComPtr<IUnknown> first, second;
    // The first argument is an id that the caller chooses and later reads back through
    // get_AttachmentItem. The index is assigned by the message, counting from 0 in order of
    // creation.
    ASSERT_EQ(message_->get_NewAttachmentItem(10, Bstr(u"a.txt").Get(), &index, &first), S_OK);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(message_->get_NewAttachmentItem(20, Bstr(u"b.txt").Get(), &index, &second), S_OK);
    EXPECT_EQ(index, 1);

    ComPtr<IStream> stream;
    ASSERT_EQ(second.As(&stream), S_OK);
    STATSTG stat{};
    // STATFLAG_NONAME leaves out the name, so there is no string to free.
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 0u);
    ULONG written = 0;
    ASSERT_EQ(stream->Write("bytes", 5, &written), S_OK);

    LONG id = 0;
    Bstr name;
    ComPtr<IUnknown> again;
    ASSERT_EQ(message_->get_AttachmentItem(1, &id, &name, &again), S_OK);
    EXPECT_EQ(id, 20);
    EXPECT_EQ(name.View(), u"b.txt");
    EXPECT_EQ(again.Get(), second.Get());  // not cloned
    ComPtr<IStream> same;
    ASSERT_EQ(again.As(&same), S_OK);
    LARGE_INTEGER zero{};
    ULARGE_INTEGER position{};
    // Seeking by zero from the current position only reports it. The 5 comes from the five bytes
    // written through `stream`; a newly opened stream would report 0.
    ASSERT_EQ(same->Seek(zero, STREAM_SEEK_CUR, &position), S_OK);
    EXPECT_EQ(position.QuadPart, 5u);  // one shared position, where the writer left it

    LONG count = 0;
    message_->get_AttachmentCount(&count);
    EXPECT_EQ(count, 2);
    // With two attachments the valid indexes are 0 and 1, so -1 and 2 are the nearest misses on
    // each side. A bad index gives E_FAIL, a null result pointer E_INVALIDARG.
    EXPECT_EQ(message_->get_AttachmentItem(-1, &id, &name, &again), E_FAIL);
    EXPECT_EQ(message_->get_AttachmentItem(2, &id, &name, &again), E_FAIL);
    EXPECT_EQ(message_->get_AttachmentItem(0, nullptr, &name, &again), E_INVALIDARG);
    EXPECT_EQ(message_->get_AttachmentItem(0, &id, nullptr, &again), E_INVALIDARG);
    EXPECT_EQ(message_->get_AttachmentItem(0, &id, &name, nullptr), E_INVALIDARG);
    EXPECT_EQ(message_->get_NewAttachmentItem(1, nullptr, nullptr, &again), E_INVALIDARG);
    EXPECT_EQ(message_->get_NewAttachmentItem(1, nullptr, &index, nullptr), E_INVALIDARG);
}

TEST_P(TemporaryMessage, AddressListsReplaceInRangeAndAppendOtherwise)
{
    struct Step {
        LONG index;
        const char16_t* value;
        std::vector<std::u16string> after;
    };
    // The steps build on each other, and `after` is the whole list expected once the step is done.
    // An index from 0 to count - 1 replaces, any other appends: with three entries, index 3 adds a
    // fourth, and index 0 then overwrites x@a with z@a.
    const Step steps[] = {
        {-1, u"x@a", {u"x@a"}},
        {-1, u"w@a", {u"x@a", u"w@a"}},
        {7, u"y@a", {u"x@a", u"w@a", u"y@a"}},
        {3, u"v@a", {u"x@a", u"w@a", u"y@a", u"v@a"}},  // equal to the count: appended
        {0, u"z@a", {u"z@a", u"w@a", u"y@a", u"v@a"}},
    };
    using Put = HRESULT (ITemporaryMessage::*)(LONG, BSTR);
    using Get = HRESULT (ITemporaryMessage::*)(LONG, BSTR*);
    using Count = HRESULT (ITemporaryMessage::*)(LONG*);
    struct List {
        Put put;
        Get get;
        Count count;
    };
    // The second round starts while the first list still holds four entries. Its first step
    // expects exactly one, so it also shows that the two lists are separate.
    for (List list : {List{&ITemporaryMessage::put_ToAddressItem, &ITemporaryMessage::get_ToAddressItem,
                           &ITemporaryMessage::get_ToAddressCount},
                      List{&ITemporaryMessage::put_CcAddressItem, &ITemporaryMessage::get_CcAddressItem,
                           &ITemporaryMessage::get_CcAddressCount}}) {
        ITemporaryMessage* m = message_.Get();
        for (const Step& step : steps) {
            ASSERT_EQ((m->*list.put)(step.index, Bstr(step.value).Get()), S_OK);
            LONG n = 0;
            (m->*list.count)(&n);
            // Must stop the test on a mismatch, because the loop below uses `n` to index
            // `step.after`.
            ASSERT_EQ(static_cast<std::size_t>(n), step.after.size());
            for (LONG i = 0; i < n; ++i) {
                Bstr item;
                ASSERT_EQ((m->*list.get)(i, &item), S_OK);
                EXPECT_EQ(item.Str(), step.after[static_cast<std::size_t>(i)]);
            }
        }
        Bstr item;
        // Four entries remain after the last step, so 4 is the first index past the end. Reading
        // there fails, although writing there would append.
        EXPECT_EQ((m->*list.get)(4, &item), E_FAIL);
        EXPECT_EQ((m->*list.get)(-1, &item), E_FAIL);
        EXPECT_EQ((m->*list.get)(0, nullptr), E_INVALIDARG);
    }
}

TEST_P(TemporaryMessage, StringsAreStoredUpToTheirFirstNulAndHandedOutWhole)
{
    // The explicit length, 5 + 1 + 5 = 11, carries the embedded NUL and the text behind it into
    // the BSTR. Built from the bare pointer, the view would already end at "Hello".
    Bstr withNul(std::u16string_view(u"Hello\0World", 11));
    ASSERT_EQ(message_->put_Subject(withNul.Get()), S_OK);
    Bstr subject;
    ASSERT_EQ(message_->get_Subject(&subject), S_OK);
    EXPECT_EQ(subject.View(), u"Hello");
    // Storing null makes the property read back as null, not as an empty string.
    ASSERT_EQ(message_->put_Subject(nullptr), S_OK);
    BSTR none = reinterpret_cast<BSTR>(1);
    message_->get_Subject(&none);
    EXPECT_EQ(none, nullptr);

    Bstr format(u"text/html"), original(u"text/plain"), body(u"<p>hi</p>");
    // put_Body takes the addresses of the BSTRs, so these are plain copies of the pointers;
    // `format` and `original` still own the strings.
    BSTR fp = format.Get(), op = original.Get();
    LONG cp = 1252;
    ASSERT_EQ(message_->put_Body(&fp, &op, &cp, body.Get()), S_OK);
    EXPECT_EQ(fp, format.Get());  // the pointed-to values are left alone
    BSTR f = nullptr, o = nullptr, b = nullptr;
    LONG got = 0;
    ASSERT_EQ(message_->get_Body(&f, &o, &got, &b), S_OK);
    EXPECT_EQ(platform::com::BstrView(f), u"text/html");
    EXPECT_EQ(platform::com::BstrView(o), u"text/plain");
    EXPECT_EQ(platform::com::BstrView(b), u"<p>hi</p>");
    EXPECT_EQ(got, 1252);
    // get_Body hands its strings to the caller, and raw BSTR variables do not free them on their
    // own.
    SysFreeString(f);
    SysFreeString(o);
    SysFreeString(b);

    // Each call passes null for just one pointer, so every one of them is seen to be checked
    // separately.
    EXPECT_EQ(message_->get_Body(nullptr, &o, &got, &b), E_INVALIDARG);
    EXPECT_EQ(message_->get_Body(&f, nullptr, &got, &b), E_INVALIDARG);
    EXPECT_EQ(message_->get_Body(&f, &o, nullptr, &b), E_INVALIDARG);
    EXPECT_EQ(message_->get_Body(&f, &o, &got, nullptr), E_INVALIDARG);
    EXPECT_EQ(message_->put_Body(nullptr, &op, &cp, body.Get()), E_INVALIDARG);
    EXPECT_EQ(message_->put_Body(&fp, nullptr, &cp, body.Get()), E_INVALIDARG);
    EXPECT_EQ(message_->put_Body(&fp, &op, nullptr, body.Get()), E_INVALIDARG);

    // Every getter refuses a null result pointer.
    for (auto get : {&ITemporaryMessage::get_Subject, &ITemporaryMessage::get_SenderAddress,
                     &ITemporaryMessage::get_SignerAddress, &ITemporaryMessage::get_SigningDistrict,
                     &ITemporaryMessage::get_PrintedSigningDistrict, &ITemporaryMessage::get_SignatureMessage}) {
        EXPECT_EQ((message_.Get()->*get)(nullptr), E_INVALIDARG);
    }
    // A separate loop because these getters take a LONG*, and a braced list can hold only one
    // member pointer type.
    for (auto get : {&ITemporaryMessage::get_Version, &ITemporaryMessage::get_SignatureCode,
                     &ITemporaryMessage::get_AttachmentCount, &ITemporaryMessage::get_ToAddressCount,
                     &ITemporaryMessage::get_CcAddressCount}) {
        EXPECT_EQ((message_.Get()->*get)(nullptr), E_INVALIDARG);
    }
}

// Bool() yields false and true, so each TEST_P above runs once per form.
INSTANTIATE_TEST_SUITE_P(PlainAndAggregated, TemporaryMessage, ::testing::Bool());

// Resident memory of this process in KiB, read from the VmRSS line. The six characters of the
// label are cut off; stol then skips the blanks and stops at the unit. Gives 0 if the file cannot
// be read or has no such line.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

class TemporaryMessageSize : public platform::testing::PlatformRootTest {};

TEST_F(TemporaryMessageSize, LargeAttachmentStaysOnDiskAndGoesWithTheMessage)
{
    ComPtr<ITemporaryMessage> message;
    ASSERT_EQ(CTemporaryMessage::CreateInstance(nullptr, IID_PPV_ARGS(&message)), S_OK);
    LONG index = 0;
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(message->get_NewAttachmentItem(1, Bstr(u"big.bin").Get(), &index, &unknown), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(unknown.As(&stream), S_OK);
    // Leaves `stream` as the test's only reference to the attachment, so that clearing it near the
    // end really lets go.
    unknown = nullptr;
    STATSTG stat{};
    // STATFLAG_DEFAULT also returns the name, which here is the path of the backing file. The
    // caller owns that string and frees it once it is converted.
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    std::string file;
    platform::Utf16ToUtf8(stat.pwcsName, file);
    CoTaskMemFree(stat.pwcsName);
    ASSERT_TRUE(std::filesystem::exists(file));

    // One MiB, allocated and zeroed before the first memory reading so that the buffer itself does
    // not count as growth.
    std::vector<BYTE> chunk(1 << 20);
    long before = ResidentKiB();
    constexpr int kMiB = 200;
    for (int i = 0; i < kMiB; ++i) {
        // Each MiB is filled with its own number. With kMiB at 200 the numbers fit in a BYTE
        // without repeating, so a block read back from the wrong place shows up.
        std::fill(chunk.begin(), chunk.end(), static_cast<BYTE>(i));
        ULONG written = 0;
        ASSERT_EQ(stream->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written), S_OK);
    }
    LARGE_INTEGER zero{};
    // Writing left the position at the end, so reading has to start over from the beginning.
    ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    for (int i = 0; i < kMiB; ++i) {
        ULONG read = 0;
        ASSERT_EQ(stream->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &read), S_OK);
        ASSERT_EQ(read, chunk.size());
        ASSERT_EQ(chunk.front(), static_cast<BYTE>(i));
        ASSERT_EQ(chunk.back(), static_cast<BYTE>(i));
    }
    // Both sides are in KiB, so the limit is 32 MiB of growth.
    EXPECT_LT(ResidentKiB() - before, 32 * 1024);  // far below the 200 MiB written
    // 200 << 20 is 209715200 bytes: the file holds the attachment's bytes and nothing more.
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(kMiB) << 20);

    // Both references must go before the checks, as either could keep the storage open. The file's
    // directory is expected to vanish along with the file.
    stream = nullptr;
    message = nullptr;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file).parent_path()));
}

}  // namespace
