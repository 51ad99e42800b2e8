/*
 * Exercises the attachment helpers of OutlookMessage and the OutlookAttachmentTable class against
 * a scripted mail store. A test builds a message from property rows, runs the code on it through
 * the MAPI interfaces, then checks the result through the attachment table, a single opened
 * attachment, or the rows the store holds after a save. Attachments are followed by their
 * PR_ATTACH_NUM, which the tests map to creation order by reading the table before anything is
 * changed. The helpers that build rows and streams are free functions, while those that need an
 * open message sit in the fixture.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "mail_store_fixture.h"
#include "outlook/OutlookAttachmentTable.h"
#include "outlook/OutlookMessage.h"

namespace {

using outlook::testing::ComPtr;
using outlook::testing::FakeCallback;
using outlook::testing::kProfile;
using outlook::testing::Property;
using outlook::testing::PropertyRow;
namespace mail = platform::mail;

constexpr ULONG kAllSupport = STORE_HTML_OK | STORE_UNICODE_OK | STORE_RTF_OK;
// Further values for PR_ATTACH_METHOD beside ATTACH_BY_VALUE. The rows that use them below have no
// PR_ATTACH_DATA_BIN, so there are no bytes to encrypt or archive.
constexpr LONG kByReference = 2;
constexpr LONG kEmbeddedMessage = 5;

// The smallest row that still counts as an ordinary file: method, bytes and a long name. It sets
// neither a hidden flag nor a content id, so tests add those through With.
PropertyRow ByValue(const std::u16string& name, const std::string& data)
{
    return {Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
            Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), data),
            Property::Unicode(PROP_ID(PR_ATTACH_LONG_FILENAME_W), name)};
}

// Takes the row by value, so the caller's row stays as it was and calls can be nested around
// ByValue.
PropertyRow With(PropertyRow row, std::initializer_list<Property> more)
{
    for (const Property& p : more) row.push_back(p);
    return row;
}

ComPtr<IStream> Memory(const std::string& bytes)
{
    // The TRUE argument ties the memory block to the stream, so the last release frees both. After
    // the write the position is behind the last byte, so code that is handed this stream has to
    // rewind it before copying.
    ComPtr<IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ULONG n = 0;
    s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n);
    return s;
}

std::string ReadAll(IStream* s)
{
    // The stream may arrive at any position, so it is rewound first to get the whole content.
    LARGE_INTEGER start{};
    s->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string out;
    char buffer[256];
    // A short read is still a success, so the loop goes by the byte count and ends at zero bytes
    // or at a failure.
    ULONG got = 0;
    while (SUCCEEDED(s->Read(buffer, sizeof buffer, &got)) && got) out.append(buffer, got);
    return out;
}

class AttachmentTest : public outlook::testing::MailStoreTest {
protected:
    // Returns the attachment numbers in table row order. Tests use the position in this list as
    // the creation position, so numbers[5] stands for the sixth row given to Message.
    std::vector<ULONG> Numbers(IMessage* message)
    {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(message->GetAttachmentTable(0, &table), S_OK);
        // The macro declares a one-element structure with the same layout as SPropTagArray, which
        // is why the cast below works. With a single column requested, lpProps[0] is the
        // attachment number.
        SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows),
                  S_OK);
        std::vector<ULONG> out;
        for (ULONG i = 0; i < rows->cRows; ++i) out.push_back(rows->aRow[i].lpProps[0].Value.ul);
        // HrQueryAllRows allocates the row set and the properties in each row; FreeProws releases
        // both, so the numbers are copied out first.
        FreeProws(rows);
        return out;
    }
    // Opens with MAPI_MODIFY so that callers can change the attachment. Such changes reach the
    // message only after SaveChanges on the attachment itself.
    ComPtr<IAttach> Attachment(IMessage* message, ULONG number)
    {
        ComPtr<IAttach> attachment;
        EXPECT_EQ(message->OpenAttach(number, nullptr, MAPI_MODIFY, &attachment), S_OK);
        return attachment;
    }
    // The attachments' properties as the store keeps them once the message is saved.
    std::vector<PropertyRow> Saved(IMessage* message, const std::string& id)
    {
        // KEEP_OPEN_READWRITE keeps the message object usable after the save. The id has to be the
        // one handed out when this same message was created, since the rows are read back by id
        // and not through the object.
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        mail::MessageSetup stored;
        EXPECT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
        return stored.attachments;
    }
    // Compares the full tag, type included, so the wide and the 8-bit form of one property are
    // different entries. Returns null when there is no match; the pointer goes into the row and
    // lasts only as long as the row does.
    static const Property* Find(const PropertyRow& row, ULONG tag)
    {
        for (const Property& p : row) {
            if (p.tag == tag) return &p;
        }
        return nullptr;
    }
};

TEST_F(AttachmentTest, TableListsEncryptableAndArchiveableAttachments)
{
    std::string id;
    ComPtr<IMessage> message =
        Message(kAllSupport, {}, &id,
                {
                    ByValue(u"plain.txt", "plain"),                                                               // 0
                    With(ByValue(u"cid.png", "c"), {Property::String8(PROP_ID(PR_ATTACH_CONTENT_ID_A), "x@y")}),  // 1
                    With(ByValue(u"hidden.png", "h"), {Property::String8(PROP_ID(PR_ATTACH_MIME_TAG_A), "image/png"),
                                                       Property::Boolean(PROP_ID(PR_ATTACHMENT_HIDDEN), true)}),  // 2
                    With(ByValue(u"shown.png", "s"), {Property::String8(PROP_ID(PR_ATTACH_MIME_TAG_A), "image/png"),
                                                      Property::Boolean(PROP_ID(PR_ATTACHMENT_HIDDEN), false)}),  // 3
                    With(ByValue(u"mhtml.gif", "m"), {Property::Long(PROP_ID(PR_ATTACH_FLAGS), ATT_MHTML_REF)}),  // 4
                    ByValue(u"marked.html", "carrier"),                                                           // 5
                    {Property::Long(PROP_ID(PR_ATTACH_METHOD), kByReference),
                     Property::Unicode(PROP_ID(PR_ATTACH_LONG_FILENAME_W), u"link")},  // 6
                    {Property::Long(PROP_ID(PR_ATTACH_METHOD), kEmbeddedMessage),
                     Property::String8(PROP_ID(PR_DISPLAY_NAME_A), "forwarded")},  // 7
                    {Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
                     Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), "nameless")},  // 8
                });
    std::vector<ULONG> numbers = Numbers(message.Get());
    ASSERT_EQ(numbers.size(), 9u);
    {
        // The mark is saved and the attachment released before the table is built, so the table
        // sees it when it sorts the attachments.
        ComPtr<IAttach> marked = Attachment(message.Get(), numbers[5]);
        OutlookMessage::MarkAsOrvantaAttachment(marked.Get());
        ASSERT_EQ(marked->SaveChanges(0), S_OK);
    }
    {
        OutlookAttachmentTable table(message.Get());
        ASSERT_EQ(table.EncryptableAttachCount(), 3u);
        // Pairs of creation position and expected name. Left out are content id (1), hidden (2),
        // MHTML reference (4), marked (5), by reference (6) and embedded message (7). Position 3
        // shows that a hidden flag set to false does not exclude, and position 8 that a missing
        // name becomes "Untitled".
        const std::pair<std::size_t, std::u16string> encryptable[] = {
            {0, u"plain.txt"}, {3, u"shown.png"}, {8, u"Untitled"}};
        for (std::size_t i = 0; i < 3; ++i) {
            ULONG number = 0;
            std::u16string name;
            ComPtr<IStream> stream;
            table.GetEncryptableAttachment(i, &number, &name, &stream);
            EXPECT_EQ(number, numbers[encryptable[i].first]);
            EXPECT_EQ(name, encryptable[i].second);
            ASSERT_NE(stream.Get(), nullptr);
            if (i == 0) {
                EXPECT_EQ(ReadAll(stream.Get()), "plain");
            }
        }
        // Valid indexes run from 0 to count - 1, so with three entries index 3 is the first one
        // refused.
        EXPECT_THROW(table.GetEncryptableAttachment(3, nullptr, nullptr, nullptr), std::out_of_range);

        ASSERT_EQ(table.ArchiveableAttachCount(), 6u);
        // Archiving is less strict than encrypting: content id, hidden and marked attachments (1,
        // 2, 5) stay in, and only 4, 6 and 7 drop out.
        const std::size_t archiveable[] = {0, 1, 2, 3, 5, 8};
        for (std::size_t i = 0; i < 6; ++i) {
            ULONG number = 0;
            // A raw pointer that is not released here: the table keeps ownership, unlike the
            // stream from GetEncryptableAttachment, which the caller's ComPtr releases.
            IStream* borrowed = nullptr;
            table.GetArchiveableAttachment(i, &number, nullptr, &borrowed);
            EXPECT_EQ(number, numbers[archiveable[i]]);
            EXPECT_NE(borrowed, nullptr);
        }
        EXPECT_THROW(table.GetArchiveableAttachment(6, nullptr, nullptr, nullptr), std::out_of_range);

        // The protected form replaces the first encryptable attachment when the table goes.
        table.SetEncryptableAttachment(0, Memory("protected bytes").Get(), u"plain.txt.wpx");
        EXPECT_THROW(table.SetEncryptableAttachment(3, Memory("x").Get(), u"x"), std::out_of_range);
    }
    std::vector<PropertyRow> saved = Saved(message.Get(), id);
    ASSERT_EQ(saved.size(), 9u);
    EXPECT_EQ(Find(saved[0], PR_ATTACH_DATA_BIN)->text, "protected bytes");
    // The new name goes into all three name properties unshortened, even the short file name.
    EXPECT_EQ(Find(saved[0], PR_ATTACH_LONG_FILENAME_W)->wideText, u"plain.txt.wpx");
    EXPECT_EQ(Find(saved[0], PR_ATTACH_FILENAME_W)->wideText, u"plain.txt.wpx");
    EXPECT_EQ(Find(saved[0], PR_DISPLAY_NAME_W)->wideText, u"plain.txt.wpx");
    // Encryptable entry 1, for which no replacement was set, keeps its bytes.
    EXPECT_EQ(Find(saved[3], PR_ATTACH_DATA_BIN)->text, "s");
}

TEST_F(AttachmentTest, CountZeroDeletesEveryAttachmentAndOtherCountsNone)
{
    ComPtr<IMessage> message = Message(kAllSupport, {}, nullptr, {ByValue(u"a", "1"), ByValue(u"b", "2")});
    // A refused count must leave the message untouched, hence the check that both attachments are
    // still there.
    EXPECT_THROW(OutlookMessage::SetAttachmentCountInMessage(message.Get(), 1), std::exception);
    EXPECT_EQ(Numbers(message.Get()).size(), 2u);
    OutlookMessage::SetAttachmentCountInMessage(message.Get(), 0);
    EXPECT_TRUE(Numbers(message.Get()).empty());
}

TEST_F(AttachmentTest, AppendedAttachmentsCarryTheirNameWithoutQuotes)
{
    struct Case {
        std::u16string given, stored;
        bool refuseWide;
    };
    // Quotes are dropped wherever they stand, not just as an outer pair: three quotes in a row
    // leave an empty name. The last case makes the store refuse PT_UNICODE, so the name has to
    // fall back to PT_STRING8, where U+00E9 becomes the single byte E9.
    const Case cases[] = {
        {u"\"report.pdf\"", u"report.pdf", false},
        {u"\"\"\"", u"", false},
        {u"r\u00e9sum\u00e9.doc", u"r\u00e9sum\u00e9.doc", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given.begin(), c.given.end()));
        // Set on each pass, with an empty list where nothing is refused, so no case inherits the
        // setting of the one before.
        ASSERT_EQ(
            mail::SetRefusedTypes(kProfile, 0, c.refuseWide ? std::vector<ULONG>{PT_UNICODE} : std::vector<ULONG>{}),
            S_OK);
        std::string id;
        ComPtr<IMessage> message = Message(kAllSupport, {}, &id);
        OutlookMessage::AppendAttachmentToMessage(message.Get(), Memory("content").Get(), c.given);
        std::vector<PropertyRow> saved = Saved(message.Get(), id);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(Find(saved[0], PR_ATTACH_METHOD)->number, ATTACH_BY_VALUE);
        EXPECT_EQ(Find(saved[0], PR_ATTACH_DATA_BIN)->text, "content");
        for (ULONG wide : {PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_FILENAME_W, PR_DISPLAY_NAME_W}) {
            if (c.refuseWide) {
                ASSERT_NE(Find(saved[0], CHANGE_PROP_TYPE(wide, PT_STRING8)), nullptr);
                EXPECT_EQ(Find(saved[0], CHANGE_PROP_TYPE(wide, PT_STRING8))->text, "r\xE9sum\xE9.doc");
            } else {
                ASSERT_NE(Find(saved[0], wide), nullptr);
                EXPECT_EQ(Find(saved[0], wide)->wideText, c.stored);
            }
        }
    }
}

TEST_F(AttachmentTest, AFailedAppendLeavesNoAttachmentBehind)
{
    for (const char* call : {"Write", "SaveChanges", "OpenProperty"}) {
        SCOPED_TRACE(call);
        ComPtr<IMessage> message = Message(kAllSupport, {}, nullptr, {ByValue(u"kept", "k")});
        // Armed only after the message exists, so building it cannot use up the failure. Each name
        // hits a different stage of the append, and in each the half-made attachment has to be
        // deleted again.
        mail::FailNextCall(call, E_FAIL);
        EXPECT_THROW(OutlookMessage::AppendAttachmentToMessage(message.Get(), Memory("data").Get(), u"new"),
                     std::exception);
        // Cleared before counting, so a failure that was not used up cannot disturb the check or
        // the next pass.
        mail::ClearScriptedFailures();
        EXPECT_EQ(Numbers(message.Get()).size(), 1u);
    }
}

TEST_F(AttachmentTest, HiddenAndMarkedAttachmentsAreRemovedAgain)
{
    ComPtr<IMessage> message = Message(kAllSupport, {}, nullptr, {ByValue(u"a", "1"), ByValue(u"b", "2")});
    std::vector<ULONG> before = Numbers(message.Get());
    OutlookMessage::HideAndMarkOrvantaAttachmentsInMessage(message.Get());
    for (ULONG number : before) {
        ComPtr<IAttach> attachment = Attachment(message.Get(), number);
        EXPECT_TRUE(OutlookMessage::IsOrvantaAttachment(attachment.Get()));
        LPSPropValue hidden = nullptr;
        ASSERT_EQ(HrGetOneProp(attachment.Get(), PR_ATTACHMENT_HIDDEN, &hidden), S_OK);
        EXPECT_EQ(hidden->Value.b, 1);
        // HrGetOneProp allocates the property, and the caller frees it.
        MAPIFreeBuffer(hidden);
    }
    // Appended after the marking step, so it carries no mark and is the one that must survive the
    // removal.
    OutlookMessage::AppendAttachmentToMessage(message.Get(), Memory("decrypted").Get(), u"clear.txt");
    std::vector<ULONG> all = Numbers(message.Get());
    ASSERT_EQ(all.size(), 3u);
    OutlookMessage::RemoveOrvantaAttachmentsFromMessage(message.Get());
    std::vector<ULONG> after = Numbers(message.Get());
    ASSERT_EQ(after.size(), 1u);
    // The survivor's number is not among the earlier ones, which proves that it is the appended
    // attachment and not one of the marked pair.
    EXPECT_EQ(std::count(before.begin(), before.end(), after[0]), 0);
    EXPECT_FALSE(OutlookMessage::IsOrvantaAttachment(Attachment(message.Get(), after[0]).Get()));
}

TEST_F(AttachmentTest, QlnCarrierIsFoundOnlyWhenHidden)
{
    struct Case {
        PropertyRow row;
        bool hidden;
    };
    // The name matches in any letter case, with .htm or .html, and is taken from
    // PR_ATTACH_FILENAME_A when there is no long name. A hidden flag that is missing counts as not
    // hidden, and a hidden attachment without a name is no carrier.
    const Case cases[] = {
        {With(ByValue(u"MESSAGE_QLN.HTML", "q"), {Property::Boolean(PROP_ID(PR_ATTACHMENT_HIDDEN), true)}), true},
        {With(ByValue(u"message_qln.htm", "q"), {Property::Boolean(PROP_ID(PR_ATTACHMENT_HIDDEN), false)}), false},
        {ByValue(u"message_qln.html", "q"), false},
        {With(ByValue(u"other.html", "q"), {Property::Boolean(PROP_ID(PR_ATTACHMENT_HIDDEN), true)}), false},
        {{Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
          Property::String8(PROP_ID(PR_ATTACH_FILENAME_A), "Message_Qln.Htm"),
          Property::Boolean(PROP_ID(PR_ATTACHMENT_HIDDEN), true)},
         true},
        {{Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
          Property::Boolean(PROP_ID(PR_ATTACHMENT_HIDDEN), true)},
         false},
    };
    ComPtr<IMsgStore> store;
    for (const Case& c : cases) {
        // The row under test comes second, so the callback overload has to look past the first
        // attachment to find it.
        ComPtr<IMessage> message = Message(kAllSupport, {}, nullptr, {ByValue(u"first.txt", "f"), c.row});
        std::vector<ULONG> numbers = Numbers(message.Get());
        EXPECT_EQ(OutlookMessage::IsQLNAttachmentHidden(Attachment(message.Get(), numbers[1]).Get()), c.hidden);
        ComPtr<IExchExtCallback> callback;
        ASSERT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&callback),
                                               store.Get(), message.Get(), session_.Get(), S_OK),
                  S_OK);
        // The callback overload returns a number: 1 when a hidden carrier is found, 2 when there
        // is none, which includes a message without attachments, and 3 when the callback reports
        // failure.
        EXPECT_EQ(OutlookMessage::IsQLNAttachmentHidden(callback.Get()), c.hidden ? 1 : 2);
    }
    ComPtr<IMessage> empty = Message(kAllSupport);
    ComPtr<IExchExtCallback> callback;
    ASSERT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&callback),
                                           store.Get(), empty.Get(), session_.Get(), S_OK),
              S_OK);
    EXPECT_EQ(OutlookMessage::IsQLNAttachmentHidden(callback.Get()), 2);
    ComPtr<IExchExtCallback> failing;
    ASSERT_EQ(FakeCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&failing),
                                           store.Get(), nullptr, session_.Get(), E_FAIL),
              S_OK);
    EXPECT_EQ(OutlookMessage::IsQLNAttachmentHidden(failing.Get()), 3);
}

}  // namespace
