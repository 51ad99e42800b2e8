// A received message as the decryptor sees it: the decryption source over store messages, and the
// add-in's received message through its COM interfaces.
#include <gtest/gtest.h>

#include "../../tests/krmapi_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "outlook/DecryptionSource.h"
#include "outlook/OutlookReceivedMessage.h"
#include "outlook/RtfHtml.h"
#include "platform/com_bstr.h"
#include "platform/logging.h"
#include "platform/registry.h"

namespace {

using namespace outlook::testing;
using platform::com::Bstr;

// The two masks differ in STORE_HTML_OK alone. Messages made with the plain store carry their HTML
// inside compressed RTF, so the source has to dig it out from there instead of reading PR_HTML.
constexpr ULONG kHtmlStore = STORE_HTML_OK | STORE_UNICODE_OK | STORE_RTF_OK;
constexpr ULONG kPlainStore = STORE_UNICODE_OK | STORE_RTF_OK;
constexpr ULONG kSenderAddrType = PROP_TAG(PT_STRING8, 0x0C1E);
constexpr ULONG kSenderEmail = PROP_TAG(PT_STRING8, 0x0C1F);
constexpr ULONG kSenderEntryId = PROP_TAG(PT_BINARY, 0x0C19);

Property Format(LONG format)
{
    return Property::Long(PROP_ID(PR_MSG_EDITOR_FORMAT), format);
}
Property Rtf(const std::string& raw)
{
    // PR_RTF_COMPRESSED holds the compressed form, so a test that expects the raw text back also
    // checks that the source decompresses it.
    return Property::Binary(PROP_ID(PR_RTF_COMPRESSED), mail::CompressRtf(raw));
}
PropertyRow File(const std::string& name, const std::string& data, LONG method = ATTACH_BY_VALUE)
{
    return AttachmentRow(name, data, method);
}
std::string ReadAll(IUnknown* unknown)
{
    return StreamText(unknown);
}
std::string Narrow(const std::u16string& text)
{
    return KrBase::UTF8StringFromW(text);
}

class ReceivedMessageTest : public KrMapiTest {
protected:
    ComPtr<IMessage> Received(ULONG mask, const PropertyRow& props, const std::vector<PropertyRow>& attachments = {})
    {
        return Message(mask, props, nullptr, attachments);
    }
    // Creates the COM object the way a client would, then lends it the decryption source. The
    // source goes in as a plain pointer; the tests declare it before the object, so the object is
    // released first.
    ComPtr<IReceivedMessage> Object(DecryptionSource* source)
    {
        IReceivedMessage* raw = nullptr;
        EXPECT_EQ(
            COutlookReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage, reinterpret_cast<void**>(&raw)),
            S_OK);
        ComPtr<IReceivedMessage> object;
        // Attach takes over the reference that CreateInstance handed out. Assigning the pointer
        // would add a second one, and the object would outlive the test.
        object.Attach(raw);
        // The downcast holds because the pointer came from this class's own CreateInstance.
        static_cast<COutlookReceivedMessage*>(raw)->SetSource(source);
        return object;
    }
};

TEST_F(ReceivedMessageTest, DeliveryTimeAndSenders)
{
    // 2020-01-01 00:00:00 UTC as a file time.
    const ULONGLONG newYear = 116444736000000000ULL + 1577836800ULL * 10000000ULL;
    struct Case {
        const char* name;
        PropertyRow props;
        // Unix seconds, while the property is a file time in units of 100 ns: (newYear -
        // 116444736000000000) / 10000000 = 1577836800. Zero stands for a message without a
        // delivery time.
        unsigned long long time;
        // Order and repeats count, since whole vectors are compared. An SMTP sender yields its one
        // address twice; "bob" yields the first address, the second, then the first again. An
        // entry without addresses yields an empty list, not an error.
        std::vector<std::u16string> senders;
    } cases[] = {
        {"no delivery time, no sender", {}, 0, {}},
        {"internet sender",
         {Property::SysTime(PROP_ID(PR_MESSAGE_DELIVERY_TIME), newYear), Text(kSenderAddrType, "SMTP"),
          Text(kSenderEmail, "Me@Corp.test")},
         1577836800,
         {u"Me@Corp.test", u"Me@Corp.test"}},
        {"directory sender by entry id",
         {Text(kSenderAddrType, "EX"), Property::Binary(PROP_ID(kSenderEntryId), ExId("bob"))},
         0,
         {u"bob@corp.test", u"bob.ray@corp.test", u"bob@corp.test"}},
        {"directory sender without addresses",
         {Text(kSenderAddrType, "EX"), Property::Binary(PROP_ID(kSenderEntryId), ExId("nobody"))},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutlookDecryptionSource source(Received(kHtmlStore, c.props).Get(), session_.Get());
        EXPECT_EQ(source.DeliveryTime(), c.time);
        EXPECT_EQ(source.SenderAddresses(), c.senders);
    }
    // Without the add-in's mail session nobody is asked.
    OutlookDecryptionSource source(Received(kHtmlStore, cases[1].props).Get(), session_.Get());
    // The global is cleared after the source was built, so this shows that SenderAddresses looks
    // the session up when it is called. The message is the SMTP case that gave two addresses
    // above; an empty list can therefore come just from the missing session.
    gKrMapi = nullptr;
    EXPECT_TRUE(source.SenderAddresses().empty());
    // Put back because it is shared state that later code reads. The check above is an EXPECT,
    // which does not leave the function, so this line is reached even if it fails.
    gKrMapi = &krMapi_;
}

TEST_F(ReceivedMessageTest, BodiesByTheMessageFormat)
{
    const std::string html = "<html><body><p>Hi &amp; bye</p></body></html>";
    std::string encapsulated;
    RtfFromHtml(encapsulated, html, 1252);
    // A UTF-8 message's HTML carried in the ANSI code page's RTF, as a store without HTML keeps it.
    const std::u16string accented = u"<p>Gr\u00fc\u00df\u00e9 \u20ac5</p>";
    // Code page 1252 has a byte for each of these characters (FC, DF, E9 and 80 for the euro
    // sign), so nothing is lost on the way in. The message itself claims code page 65001; decoding
    // the RTF's bytes as UTF-8 would garble them, and the case expects the accented text intact.
    std::string accentedRtf;
    RtfFromHtml(accentedRtf, KrBase::CPStringFromW(accented, 1252), 1252);
    struct Case {
        const char* name;
        ULONG mask;
        PropertyRow props;
        // mailBody follows the editor format, htmlBody whatever HTML can be found. They part in
        // two rows: a text message has a mail body but no HTML, an RTF message has HTML but no
        // mail body.
        std::u16string mailFormat, mailBody, htmlBody;
        // archiveFormat tells what the archived bytes are, archiveOriginal what the message was.
        // An HTML message that has an RTF body is archived as that RTF, giving "text/rtf" with
        // "text/html"; without RTF both are "text/html".
        std::string archiveFormat, archiveOriginal, archiveBody;
    } cases[] = {
        {"text",
         kHtmlStore,
         {Format(OLMF_TEXT), Property::Unicode(PROP_ID(PR_BODY_W), u"plain \u00e9")},
         u"text/plain",
         u"plain \u00e9",
         u"",
         "text/plain",
         "text/plain",
         "plain \xC3\xA9"},
        {"html",
         kHtmlStore,
         {Format(OLMF_HTML), Property::Binary(PROP_ID(PR_HTML), html)},
         u"text/html",
         platform::U16(html),
         platform::U16(html),
         "text/html",
         "text/html",
         html},
        // An RTF message has no mail body, though its RTF still carries HTML.
        {"rtf", kPlainStore, {Format(OLMF_RTF), Rtf(encapsulated)}, u"", u"", platform::U16(html), "", "", ""},
        {"html of a UTF-8 message carried in rtf",
         kPlainStore,
         {Format(OLMF_HTML), Rtf(accentedRtf), Property::Long(PROP_ID(PR_INTERNET_CPID), 65001)},
         u"text/html",
         accented,
         accented,
         "text/rtf",
         "text/html",
         accentedRtf},
        {"html format with an rtf body",
         kHtmlStore,
         {Format(OLMF_HTML), Property::Binary(PROP_ID(PR_HTML), html), Rtf("{\\rtf1 kept}")},
         u"text/html",
         platform::U16(html),
         platform::U16(html),
         "text/rtf",
         "text/html",
         "{\\rtf1 kept}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutlookDecryptionSource source(Received(c.mask, c.props).Get(), session_.Get());
        // The RTF case expects an empty format, so the junk proves that MailBody clears its out
        // parameter when it has no body to give. The archive formats below are seeded for the same
        // reason.
        std::u16string format = u"junk";
        int codepage = -1;
        EXPECT_EQ(source.MailBody(format, codepage), c.mailBody);
        EXPECT_EQ(format, c.mailFormat);
        EXPECT_EQ(source.HtmlBody(codepage), c.htmlBody);
        std::string archiveFormat = "junk", archiveOriginal = "junk";
        int cp = 0, original = 0;
        EXPECT_EQ(source.ArchiveBody(archiveFormat, archiveOriginal, cp, original), c.archiveBody);
        EXPECT_EQ(archiveFormat, c.archiveFormat);
        // An empty expectation means the value is not compared, which applies to the RTF row.
        if (!c.archiveOriginal.empty()) {
            EXPECT_EQ(archiveOriginal, c.archiveOriginal);
        }
    }
}

TEST_F(ReceivedMessageTest, OnlyAttachmentsByValueAreOpened)
{
    constexpr LONG kByReference = 2, kEmbeddedMessage = 5;
    // The two by-value files stand first and last, with the two other kinds between them. The
    // second file's content starts with a zero byte, so its length is given explicitly; a bare
    // literal would end up empty.
    OutlookDecryptionSource source(Received(kHtmlStore, {},
                                            {File("a.txt", "alpha"), File("link", "", kByReference),
                                             File("fwd", "", kEmbeddedMessage), File("b.bin", std::string("\0\1", 2))})
                                       .Get(),
                                   session_.Get());
    // Building the source opens nothing. The count stays zero until WillAccessAttachments and
    // drops back to zero after ReleaseAttachments.
    EXPECT_EQ(source.OpenedAttachmentCount(), 0);
    source.WillAccessAttachments();
    ASSERT_EQ(source.OpenedAttachmentCount(), 2);
    EXPECT_EQ(source.AttachmentFilename(0), u"a.txt");
    // The index runs over the opened attachments, not over the message's own list: b.bin is the
    // fourth attachment there but has index 1 here.
    EXPECT_EQ(source.AttachmentFilename(1), u"b.bin");
    // An index past the end or below zero gives an empty name instead of failing.
    EXPECT_EQ(source.AttachmentFilename(2), u"");
    EXPECT_EQ(source.AttachmentFilename(-1), u"");
    source.ReleaseAttachments();
    EXPECT_EQ(source.OpenedAttachmentCount(), 0);
    source.WillAccessAttachments();  // the source's end releases what is still open
}

TEST_F(ReceivedMessageTest, AnswersThroughItsInterfaces)
{
    // The markers are out of order and mismatched, with an END before its BEGIN, so code that cut
    // text between markers would visibly change the body.
    const std::string html =
        "<p>END ORVANTA MESSAGE BLOCK x</p><p>BEGIN ORVANTA SECURE BLOCK y</p>"
        "<p>BEGIN ORVANTA MESSAGE BLOCK z</p><p>END ORVANTA SECURE BLOCK w</p>";
    OutlookDecryptionSource source(Received(kHtmlStore, {Format(OLMF_HTML), Property::Binary(PROP_ID(PR_HTML), html)},
                                            {File("a.txt", "alpha"), File("b.txt", "beta")})
                                       .Get(),
                                   session_.Get());
    ComPtr<IReceivedMessage> m = Object(&source);

    // Nobody can be named as the sender.
    LONG count = -1;
    EXPECT_EQ(m->get_SenderAddressCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    // A non-null start value shows that the getter really writes null; success with a null string
    // is its answer for an unknown sender. Asking for a sender by index fails instead, because
    // index 0 is already past the end of an empty list.
    BSTR sender = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(m->get_SenderAddress(&sender), S_OK);
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(m->get_SenderAddressItem(0, &sender), E_FAIL);
    // Seeded so that the zero for a missing delivery time must have been written by the call.
    ULONGLONG time = 42;
    EXPECT_EQ(m->get_ReceivedTime(&time), S_OK);
    EXPECT_EQ(time, 0u);

    // The markers are looked at, never taken out.
    Bstr body, format;
    LONG codepage = 0;
    EXPECT_EQ(m->get_HTMLBody(&codepage, &body), S_OK);
    EXPECT_EQ(Narrow(body.Str()), html);
    EXPECT_EQ(m->get_Body(&format, &codepage, &body), S_OK);
    EXPECT_EQ(format.View(), u"text/html");
    EXPECT_EQ(Narrow(body.Str()), html);

    // Attachments, each stream from its start however often it is read.
    EXPECT_EQ(m->get_AttachmentCount(&count), S_OK);
    ASSERT_EQ(count, 2);
    // The second round catches a stream handed out again with its position left at the end, which
    // would read as empty.
    for (int round = 0; round < 2; ++round) {
        for (LONG i = 0; i < 2; ++i) {
            LONG id = 0;
            Bstr name;
            ComPtr<IUnknown> stream;
            ASSERT_EQ(m->get_AttachmentItem(i, &id, &name, &stream), S_OK);
            EXPECT_EQ(name.View(), i == 0 ? u"a.txt" : u"b.txt");
            EXPECT_EQ(ReadAll(stream.Get()), i == 0 ? "alpha" : "beta");
        }
    }
    LONG id = 0;
    Bstr name;
    ComPtr<IUnknown> stream;
    // The index equals the count, the first one out of range.
    EXPECT_EQ(m->get_AttachmentItem(2, &id, &name, &stream), E_FAIL);
}

TEST_F(ReceivedMessageTest, LogMessageDataWritesTheDumpOnlyAtCustomLevelTwo)
{
    OutlookDecryptionSource source(Received(kHtmlStore,
                                            {Property::Unicode(PROP_ID(PR_SUBJECT_W), u"Status"),
                                             Text(kSenderAddrType, "SMTP"), Text(kSenderEmail, "me@corp.test"),
                                             // 2020-06-15 12:00 UTC
                                             Property::SysTime(PROP_ID(PR_MESSAGE_DELIVERY_TIME),
                                                               116444736000000000ULL + 1592222400ULL * 10000000ULL)},
                                            {File("a.txt", "alpha")})
                                       .Get(),
                                   session_.Get());
    KrLog_Initialize(u"ReceivedMessageTest");
    platform::logging::StartCapture();
    // Indexed by custom level; slot 1 stays empty because the loop runs levels 0 and 2.
    std::vector<std::string> lines[3];
    for (DWORD level : {0u, 2u}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrLogging", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, u"CustomLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
        // The general level is the same in both rounds and lets debug records through, so any
        // difference between the rounds comes from CustomLevel.
        DWORD all = 5;
        RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&all), sizeof all);
        RegCloseKey(key);
        // The values must be in the registry before this call, and the object is used after it, so
        // that the dump is decided by the new settings.
        platform::logging::ReloadSettings();
        ComPtr<IReceivedMessage> m = Object(&source);
        // Throws away what was captured while loading the settings and creating the object,
        // leaving the next take with the records of LogMessageData.
        platform::logging::TakeCaptured();
        EXPECT_EQ(m->LogMessageData(), S_OK);
        for (const platform::logging::Record& r : platform::logging::TakeCaptured()) {
            if (r.logger == "KROL.COutlookReceivedMessage" && r.level == platform::logging::kDebug)
                lines[level].push_back(r.text);
        }
    }
    platform::logging::StopCapture();
    KrLog_Uninitialize();
    EXPECT_TRUE(lines[0].empty());
    // An ASSERT, since the next lines index into the vector.
    ASSERT_EQ(lines[2].size(), 7u);
    // Local time: the day depends on the zone.
    EXPECT_EQ(lines[2][3].rfind("Received Time: 2020-06-1", 0), 0u) << lines[2][3];
    // Replaced by a fixed word so that the whole dump can be compared at once. The address appears
    // twice in it because an SMTP sender is listed twice.
    lines[2][3] = "time";
    EXPECT_EQ(lines[2],
              (std::vector<std::string>{"Logging Received Message Data:", "From Address: me@corp.test;me@corp.test;",
                                        "Subject: Status", "time", "Attachments: Yes", "# of Attachments: 1",
                                        "AttachmentNames: a.txt;"}));
}

}  // namespace
