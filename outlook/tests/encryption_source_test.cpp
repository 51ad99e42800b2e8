/*
 * Runs the encryption source and sink against messages built in a test mail store. The source
 * tests create a message from property rows under a chosen store support mask and check the
 * format, content, code page, S/MIME state and recipients read from it. The sink tests write
 * cipher bodies or attachments, save, reopen the message and search it for leftover clear text.
 * Results also depend on globals set beforehand: gGlobals.m_application for the editor,
 * gGlobals.m_versionLevel for the client and gKrMapi for the extended mail library.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "fake_application.h"
#include "krmapi_fixture.h"
#include "mailcom/KrCOM2Lib.h"
#include "outlook/EncryptionSink.h"
#include "outlook/EncryptionSource.h"
#include "outlook/KrGlobals.h"
#include "outlook/OutlookMessage.h"
#include "outlook/RtfHtml.h"
#include "platform/com_stream.h"
#include "platform/core_string.h"

namespace {

using namespace outlook::testing;

// The two masks differ in STORE_HTML_OK alone, so a case can be run on a store that holds HTML
// itself and on one where HTML has to travel in the RTF body.
constexpr ULONG kHtmlStore = STORE_HTML_OK | STORE_UNICODE_OK | STORE_RTF_OK;
constexpr ULONG kPlainStore = STORE_UNICODE_OK | STORE_RTF_OK;

Property Rtf(const std::string& raw)
{
    // PR_RTF_COMPRESSED holds packed bytes, so the readable RTF of a case is compressed on the way
    // in.
    return Property::Binary(PROP_ID(PR_RTF_COMPRESSED), mail::CompressRtf(raw));
}
Property Html(const std::string& html)
{
    // PR_HTML is binary and says nothing about its encoding; cases that check the code page add
    // Cpid beside it.
    return Property::Binary(PROP_ID(PR_HTML), html);
}
Property Text(const std::u16string& text)
{
    return Property::Unicode(PROP_ID(PR_BODY_W), text);
}
Property EditorFormat(LONG format)
{
    return Property::Long(PROP_ID(PR_MSG_EDITOR_FORMAT), format);
}
Property Cpid(LONG cp)
{
    return Property::Long(PROP_ID(PR_INTERNET_CPID), cp);
}

// An RTF document carrying `html` as the mail client's encapsulation.
std::string EncapsulatedHtml(const std::string& html)
{
    std::string rtf;
    RtfFromHtml(rtf, html, 1252);
    return rtf;
}

class EncryptionSourceTest : public KrMapiTest {
protected:
    // Sets the support mask on the store before the message is created, because the choice of
    // format and content depends on it. A failed mask is reported, but the message is still built.
    ComPtr<IMessage> Make(ULONG mask, const PropertyRow& props, const std::vector<PropertyRow>& recipients = {},
                          const std::vector<PropertyRow>& attachments = {})
    {
        EXPECT_EQ(mail::SetStoreSupportMask(kProfile, 0, mask), S_OK);
        return WithRecipients(recipients, props, attachments);
    }
    // Turns a property name and its set into a tag for this message, then sets the value and
    // saves, keeping the message open for writing. A failed ASSERT here leaves just this helper,
    // so the calling test goes on.
    static void SetNamedString(IMessage* message, const GUID& set, const char16_t* name, const std::string& value)
    {
        MAPINAMEID id{const_cast<GUID*>(&set), MNID_STRING, {}};
        id.Kind.lpwstrName = const_cast<LPWSTR>(name);
        SPropValue v{OutlookMessage::NamedPropTag(message, &id, PT_STRING8), 0, {}};
        // The property value borrows the string's buffer, so value has to live until HrSetOneProp
        // returns. The cast is needed because the MAPI structure declares a non-const pointer.
        v.Value.lpszA = const_cast<LPSTR>(value.c_str());
        ASSERT_EQ(HrSetOneProp(message, &v), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
};

// Each step is tested with the higher ones absent, and often with a lower one present that must
// lose. For example, format property 1 beats a stored HTML body and gives ESF_TEXT. No inspector
// is active here, so the editor step decides nothing and the later cases fall through to the
// bodies.
TEST_F(EncryptionSourceTest, FormatIsDecidedByPropertyThenEditorThenTheRtfHeadThenHtmlThenText)
{
    // Pushes \fromhtml1 to offset 212, behind 12 characters of RTF start and 200 of padding. That
    // is past the part of the head that is searched, so the case stays ESF_RTF, while the same
    // word near the start gives ESF_HTML.
    const std::string pad(200, 'x');
    struct Case {
        const char* name;
        PropertyRow props;
        int format;
        const char* type;
    };
    const Case cases[] = {
        {"format property text", {EditorFormat(1), Html("<html>h</html>")}, ESF_TEXT, "text/plain"},
        {"format property html", {EditorFormat(2), Text(u"t")}, ESF_HTML, "text/html"},
        {"format property rtf", {EditorFormat(3), Text(u"t")}, ESF_RTF, "text/rtf"},
        {"fromtext", {Rtf("{\\rtf1\\ansi\\fromtext hello}")}, ESF_TEXT, "text/plain"},
        {"fromtext wins over fromhtml", {Rtf("{\\rtf1\\ansi\\fromhtml1\\fromtext hello}")}, ESF_TEXT, "text/plain"},
        {"fromhtml", {Rtf("{\\rtf1\\ansi\\fromhtml1 hello}")}, ESF_HTML, "text/html"},
        {"fromhtml past 200", {Rtf("{\\rtf1\\ansi " + pad + "\\fromhtml1 hello}")}, ESF_RTF, "text/rtf"},
        {"rtf", {Rtf("{\\rtf1\\ansi hello}")}, ESF_RTF, "text/rtf"},
        {"html", {Html("<html>h</html>"), Text(u"t")}, ESF_HTML, "text/html"},
        {"text", {Text(u"t")}, ESF_TEXT, "text/plain"},
        {"none", {}, ESF_UNKNOWN, "text/unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer from Make is a temporary released at the end of this statement, so the
        // source must hold its own reference to the message.
        OutlookEncryptionSource source(Make(kHtmlStore, c.props).Get());
        EXPECT_EQ(source.format(), c.format);
        EXPECT_STREQ(source.contentType(), c.type);
    }
}

TEST_F(EncryptionSourceTest, AMessageWithNoBodyHasNoContent)
{
    // Without an active inspector the editor is the word processor's, which decides nothing.
    OutlookEncryptionSource source(Make(kHtmlStore, {}).Get());
    EXPECT_EQ(source.format(), 0);
    EXPECT_EQ(source.content(), nullptr);
    // A length of -1 tells a missing body from an empty text body, which comes back as one space
    // with length 1.
    EXPECT_EQ(source.contentLength(), -1);
    std::u16string format, original;
    int codepage = -1;
    EXPECT_EQ(source.body(format, original, codepage), u"");
    EXPECT_EQ(format, u"text/unknown");
    EXPECT_EQ(original, u"text/unknown");
}

// Editor types 1, 2 and 3 give text, HTML and RTF whatever body is stored, unless the format
// property is set; type 4 leaves the choice to the body. So editor 2 over RTF with \fromtext gives
// ESF_HTML, while editor 4 over the same RTF gives ESF_TEXT.
TEST_F(EncryptionSourceTest, TheEditorDecidesWhenTheFormatPropertyDoesNot)
{
    struct Case {
        const char* name;
        LONG editor;
        PropertyRow props;
        int format;
    };
    const Case cases[] = {
        {"text editor, no body", 1, {}, ESF_TEXT},
        {"HTML editor over an RTF body", 2, {Rtf("{\\rtf1\\ansi\\fromtext hello}")}, ESF_HTML},
        {"RTF editor", 3, {Text(u"t")}, ESF_RTF},
        {"the property first", 2, {EditorFormat(1)}, ESF_TEXT},
        {"word processor, no body", 4, {}, ESF_UNKNOWN},
        {"word processor, then the RTF", 4, {Rtf("{\\rtf1\\ansi\\fromtext hello}")}, ESF_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IDispatch> application;
        ASSERT_EQ(FakeApplication::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&application),
                                                  std::optional<LONG>(c.editor)),
                  S_OK);
        // The source finds the editor through this global: the fake's ActiveInspector returns an
        // inspector whose EditorType is the case's number.
        gGlobals.m_application = application;
        OutlookEncryptionSource source(Make(kHtmlStore, c.props).Get());
        EXPECT_EQ(source.format(), c.format);
        if (c.format == ESF_UNKNOWN) {
            std::u16string format, original;
            int codepage = -1;
            EXPECT_EQ(source.body(format, original, codepage), u"");
            EXPECT_EQ(format, u"text/unknown");
            EXPECT_EQ(original, u"text/unknown");
        }
    }
    // Left set, the last case's inspector would go on answering in later tests, which count on
    // having none.
    gGlobals.m_application = nullptr;
}

TEST_F(EncryptionSourceTest, ContentAndCodePages)
{
    {
        SCOPED_TRACE("text in UTF-8");
        OutlookEncryptionSource source(Make(kHtmlStore, {Text(u"gr\u00fc\u00dfe"), Cpid(65001)}).Get());
        std::u16string format, original;
        int codepage = 0;
        EXPECT_EQ(source.body(format, original, codepage), u"gr\u00fc\u00dfe");
        EXPECT_EQ(format, u"text/plain");
        EXPECT_EQ(original, u"text/plain");
        // content() returns bytes, so they are decoded with the code page the source reports for
        // them and not with a fixed one.
        EXPECT_EQ(KrBase::WStringFromCP(source.content(), source.contentCodepage()), u"gr\u00fc\u00dfe");
        EXPECT_EQ(codepage, 65001);
        // A message recorded as UTF-8 gets the code page its text shows; any other keeps its own.
        OutlookEncryptionSource ascii(Make(kHtmlStore, {Text(u"plain words only"), Cpid(65001)}).Get());
        // Plain ASCII does not need UTF-8, so the recorded 65001 becomes 28591, which is ISO
        // 8859-1. The text above has letters outside ASCII and keeps 65001.
        EXPECT_EQ(ascii.contentOriginalCodepage(), 28591);
        OutlookEncryptionSource latin(Make(kHtmlStore, {Text(u"plain words only"), Cpid(1252)}).Get());
        EXPECT_EQ(latin.contentOriginalCodepage(), 1252);
    }
    {
        SCOPED_TRACE("an empty text body");
        // The format property alone makes this a text message. No body is stored, yet the content
        // is one space and not null, unlike the message that has no format at all.
        OutlookEncryptionSource source(Make(kHtmlStore, {EditorFormat(1), Cpid(1252)}).Get());
        EXPECT_STREQ(source.content(), " ");
        EXPECT_EQ(source.contentLength(), 1);
        EXPECT_EQ(source.contentCodepage(), 65001) << "a wide body is read as UTF-8";
        EXPECT_EQ(source.contentOriginalCodepage(), 1252);
    }
    struct HtmlCase {
        const char* name;
        std::string stored;
        std::string content;
    };
    // Content begins at the first html tag in either letter case. "junk\r\n<HTML>" loses its first
    // 6 characters, and "x<html>a<HTML>b" loses just the x, because the lower-case tag comes
    // first. A body without such a tag is kept whole.
    const HtmlCase htmls[] = {
        {"text before the markup goes", "junk\r\n<HTML><body>a</body></HTML>", "<HTML><body>a</body></HTML>"},
        {"lower-case markup", "junk<html><body>a</body></html>", "<html><body>a</body></html>"},
        {"the first markup start counts", "x<html>a<HTML>b", "<html>a<HTML>b"},
        // A quoted document deeper in the message stays with it.
        {"markup at 0 with a later one", "<HTML><body>reply<html>quoted</html></body></HTML>",
         "<HTML><body>reply<html>quoted</html></body></HTML>"},
        {"no markup", "<p>bare</p>", "<p>bare</p>"},
    };
    for (const HtmlCase& h : htmls) {
        SCOPED_TRACE(h.name);
        OutlookEncryptionSource source(Make(kHtmlStore, {EditorFormat(2), Html(h.stored), Cpid(1252)}).Get());
        EXPECT_EQ(source.content(), h.content);
        EXPECT_EQ(source.contentCodepage(), 1252);
        EXPECT_EQ(source.contentOriginalCodepage(), 1252);
    }
    {
        SCOPED_TRACE("a store without HTML: the HTML carried in the RTF");
        const std::string html = "<html><body>carried</body></html>";
        // One message is read twice, with the extended library and without it, and both ways must
        // give back the same HTML.
        auto message = Make(kPlainStore, {EditorFormat(2), Rtf(EncapsulatedHtml(html)), Cpid(1252)});
        OutlookEncryptionSource native(message.Get());
        EXPECT_EQ(native.content(), html);
        EXPECT_EQ(native.contentCodepage(), 1252);
        // Without the extended library (the add-in's mail layer, which loads it, is not there) the
        // encapsulation is read by the add-in itself.
        gKrMapi = nullptr;
        OutlookEncryptionSource encapsulated(message.Get());
        EXPECT_EQ(encapsulated.content(), html);
        EXPECT_EQ(encapsulated.contentOriginalCodepage(), 1252);
        // Put back before the next block, which starts by reading with the extended library again.
        gKrMapi = &krMapi_;
    }
    {
        SCOPED_TRACE("a UTF-8 message in a store without HTML: its RTF is in the ANSI code page");
        const std::u16string html = u"<html><body>Gr\u00fc\u00df\u00e9 \u20ac5</body></html>";
        std::string rtf;
        RtfFromHtml(rtf, KrBase::CPStringFromW(html, 1252), 1252);
        auto message = Make(kPlainStore, {EditorFormat(2), Rtf(rtf), Cpid(65001)});
        // Decodes with whichever code page the source reports, since the two ways of reading need
        // not agree on it. A null content becomes a visible marker, so the comparison fails with a
        // message and does not crash.
        auto text = [](OutlookEncryptionSource& source) {
            const char* content = source.content();
            return content ? KrBase::WStringFromCP(content, source.contentCodepage()) : std::u16string(u"(no content)");
        };
        OutlookEncryptionSource native(message.Get());
        EXPECT_EQ(text(native), html);
        gKrMapi = nullptr;
        OutlookEncryptionSource encapsulated(message.Get());
        EXPECT_EQ(text(encapsulated), html);
        // Together with the text check this shows that the 1252 bytes from the RTF were converted
        // to UTF-8 and not just relabelled.
        EXPECT_EQ(encapsulated.contentCodepage(), 65001);
        gKrMapi = &krMapi_;
    }
    {
        SCOPED_TRACE("a voting response without a body");
        auto message = Make(kPlainStore, {EditorFormat(2), Cpid(1252)});
        // This property is named by a number within its set, so the id has kind MNID_ID and fills
        // lID, where SetNamedString uses a string name.
        MAPINAMEID verb{const_cast<GUID*>(&PSETID_Common), MNID_ID, {}};
        verb.Kind.lID = 0x8524;
        SPropValue response{OutlookMessage::NamedPropTag(message.Get(), &verb, PT_STRING8), 0, {}};
        response.Value.lpszA = const_cast<LPSTR>("Yes");
        // Not saved here: the source gets this same open message and so sees the pending change.
        ASSERT_EQ(HrSetOneProp(message.Get(), &response), S_OK);
        OutlookEncryptionSource source(message.Get());
        // A vote may have no body, so the source supplies a small fixed HTML page in place of
        // null. The answer "Yes" does not appear in it.
        EXPECT_STREQ(source.content(), "<html>\n<head><title>VotingResponse</title></head>\n<body></body>\n</html>");
    }
}

// body() offers an RTF message in another format: as HTML at level 7 on a store with HTML, as text
// at levels 5 and 6 or on a store without HTML. The format argument tells what the returned text
// is, and original what the message really is.
TEST_F(EncryptionSourceTest, RtfMasqueradesAsHtmlOnNewClientsAndAsTextOnOlderOnes)
{
    // The text and HTML bodies differ, so the returned string shows which was read:
    // "<html>Hello</html>" comes from PR_HTML and "Hello bold" from PR_BODY_W.
    const PropertyRow rtf = {Rtf("{\\rtf1\\ansi\\ansicpg1252 Hello {\\b bold}\\par}"), Html("<html>Hello</html>"),
                             Text(u"Hello bold"), Cpid(1252)};
    {
        SCOPED_TRACE("level 7, HTML store");
        gGlobals.m_versionLevel = 7;
        OutlookEncryptionSource source(Make(kHtmlStore, rtf).Get());
        ASSERT_EQ(source.format(), ESF_RTF);
        // RTF has no content of its own to give; the content is null until a disguise is on, and
        // null again once it is switched off.
        EXPECT_EQ(source.content(), nullptr);
        std::u16string format, original;
        int codepage = 0;
        EXPECT_EQ(source.body(format, original, codepage), u"<html>Hello</html>");
        EXPECT_EQ(format, u"text/html");
        EXPECT_EQ(original, u"text/rtf");
        EXPECT_EQ(codepage, 1252);
        EXPECT_TRUE(source.RTFMasqueradingAsHTML());
        // With the HTML disguise on, this request is ignored; the first disguise has to be
        // switched off before another can be set.
        source.SetRTFMasqueradingAsText(true);
        EXPECT_FALSE(source.RTFMasqueradingAsText()) << "one disguise at a time";
        source.SetRTFMasqueradingAsHTML(false);
        EXPECT_FALSE(source.RTFMasqueradingAsHTML());
        EXPECT_EQ(source.format(), ESF_RTF) << "switched off, the format is found again";
        EXPECT_EQ(source.content(), nullptr);
    }
    for (int level : {5, 6}) {
        SCOPED_TRACE(level);
        gGlobals.m_versionLevel = level;
        OutlookEncryptionSource source(Make(kHtmlStore, rtf).Get());
        std::u16string format, original;
        int codepage = 0;
        EXPECT_EQ(source.body(format, original, codepage), u"Hello bold");
        EXPECT_EQ(format, u"text/plain");
        EXPECT_EQ(original, u"text/rtf");
        EXPECT_TRUE(source.RTFMasqueradingAsText());
        // The same rule the other way round: with the text disguise on, the HTML one is refused.
        source.SetRTFMasqueradingAsHTML(true);
        EXPECT_FALSE(source.RTFMasqueradingAsHTML());
        source.SetRTFMasqueradingAsText(false);
        EXPECT_EQ(source.format(), ESF_RTF);
    }
    {
        SCOPED_TRACE("a store without HTML");
        gGlobals.m_versionLevel = 7;
        OutlookEncryptionSource source(Make(kPlainStore, rtf).Get());
        std::u16string format, original;
        int codepage = 0;
        // Called for the two format strings it fills in. They show that level 7 alone does not
        // bring the HTML disguise; the store must support HTML too.
        source.body(format, original, codepage);
        EXPECT_EQ(format, u"text/plain");
        EXPECT_EQ(original, u"text/rtf");
    }
}

TEST_F(EncryptionSourceTest, AttachmentsTheEncryptorCannotCarry)
{
    // Builds the row of an ordinary attached file. The attach method has to stay the first
    // element, because the by-reference row below is made by overwriting index 0.
    auto byValue = [](const std::string& name) {
        return PropertyRow{Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
                           Property::String8(PROP_ID(PR_ATTACH_LONG_FILENAME_A), name),
                           Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), "data")};
    };
    PropertyRow image = byValue("bg.png");
    // This content id is what the HTML names as cid:img1@x, and it ties the image to its place in
    // the body.
    image.push_back(Property::String8(PROP_ID(PR_ATTACH_CONTENT_ID_A), "img1@x"));
    PropertyRow reference = byValue("link.txt");
    // The rest of the row stays that of an ordinary file, so the method alone makes this
    // attachment unencryptable.
    reference[0] = Property::Long(PROP_ID(PR_ATTACH_METHOD), 2);
    const PropertyRow background = {EditorFormat(2), Html("<html><body background=cid:img1@x>x</body></html>"),
                                    Cpid(1252)};
    struct Case {
        const char* name;
        int level;
        PropertyRow props;
        std::vector<PropertyRow> attachments;
        bool masquerade;
        bool unencryptable;
    };
    // An image tied to the HTML by cid: blocks encryption, except as a body background on an old
    // client: level 4 passes and level 7 does not. In RTF the control word \pict blocks it, even
    // as the last characters of the text, while the longer word \pictures does not.
    const Case cases[] = {
        {"a file", 7, {EditorFormat(1), Text(u"t")}, {byValue("a.txt")}, false, false},
        {"by reference", 7, {EditorFormat(1), Text(u"t")}, {reference}, false, true},
        {"background image, old client", 4, background, {image}, false, false},
        {"background image, new client", 7, background, {image}, false, true},
        {"image not named as background",
         4,
         {EditorFormat(2), Html("<html><img src=cid:img1@x></html>")},
         {image},
         false,
         true},
        {"picture in the RTF", 7, {Rtf("{\\rtf1\\ansi a{\\pict\\pngblip 00}}")}, {}, true, true},
        {"picture group in the RTF", 7, {Rtf("{\\rtf1\\ansi a{\\pict}}")}, {}, true, true},
        {"picture at the end", 7, {Rtf("{\\rtf1\\ansi a{\\pictw{\\pict")}, {}, true, true},
        {"picture word only", 7, {Rtf("{\\rtf1\\ansi a{\\pictures}}")}, {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gGlobals.m_versionLevel = c.level;
        OutlookEncryptionSource source(Make(kHtmlStore, c.props, {}, c.attachments).Get());
        if (c.masquerade) {
            // body(), which turns the disguise on by itself, is not called here, so it is set by
            // hand. The ASSERT makes sure the request was accepted before the pictures are judged.
            source.SetRTFMasqueradingAsHTML(true);
            ASSERT_TRUE(source.RTFMasqueradingAsHTML());
        }
        EXPECT_EQ(source.ContainsUnencryptableAttachments(), c.unencryptable);
    }
}

// The message class decides first, then the content type picks the mode. Both are matched with
// case: "ipm.note.smime" is not S/MIME at all, and "Application/x-pkcs7-mime" is not recognised.
// An S/MIME class with a missing or unrecognised content type counts as clear-signed. Under the
// MultipartSigned class an enveloped content type is not taken as encryption.
TEST_F(EncryptionSourceTest, SmimeStateFromClassAndContentType)
{
    const std::string enveloped = "application/x-pkcs7-mime;smime-type=enveloped-data;name=smime.p7m";
    struct Case {
        std::string messageClass;
        std::optional<std::string> contentType;
        int mode;
    };
    const Case cases[] = {
        {"IPM.Note", std::nullopt, krmSMIMENoSignNoEncrypt},
        {"IPM.Note.SMIME", enveloped, krmSMIMEEncrypt},
        {"IPM.Note.SMIME", "application/pkcs7-mime;smime-type=enveloped-data;name=smime.p7m", krmSMIMEEncrypt},
        {"IPM.Note.SMIME", "application/x-pkcs7-mime;smime-type=signed-data;name=smime.p7m", krmSMIMESignNonClear},
        {"IPM.Note.SMIME", "application/x-pkcs7-mime;smime-type=signed-data;name=smime.p7s", krmSMIMESignNonClear},
        {"IPM.Note.SMIME", std::nullopt, krmSMIMESignClear},
        {"IPM.Note.SMIME.MultipartSigned", "multipart/signed", krmSMIMESignClear},
        {"IPM.Note.SMIME.MultipartSigned", enveloped, krmSMIMESignClear},
        {"IPM.Note.SMIME.MultipartSigned", "application/x-pkcs7-mime;smime-type=signed-data;name=smime.p7m",
         krmSMIMESignNonClear},
        {"ipm.note.smime", enveloped, krmSMIMENoSignNoEncrypt},
        {"IPM.Note.SMIME", "Application/x-pkcs7-mime;smime-type=enveloped-data;name=smime.p7m", krmSMIMESignClear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messageClass + " " + c.contentType.value_or("-"));
        auto message = Make(kHtmlStore, {Property::String8(PROP_ID(PR_MESSAGE_CLASS_A), c.messageClass)});
        // With nullopt the header is not written at all, so the source meets a missing property
        // and not an empty one.
        if (c.contentType) SetNamedString(message.Get(), PS_INTERNET_HEADERS, u"Content-Type", *c.contentType);
        OutlookEncryptionSource source(message.Get());
        EXPECT_EQ(source.smimeSignEncryptMode(), c.mode);
    }
    // A message the store has not saved, and one without a session, are unknown.
    ComPtr<IMAPIFolder> drafts;
    {
        std::string id = mail::FolderEntryId(kProfile, 0, u"Drafts");
        ULONG type = 0;
        ASSERT_EQ(session_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                      &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&drafts)),
                  S_OK);
    }
    ComPtr<IMessage> unsaved;
    ASSERT_EQ(drafts->CreateMessage(nullptr, 0, &unsaved), S_OK);
    EXPECT_EQ(OutlookEncryptionSource(unsaved.Get()).smimeSignEncryptMode(), krmSMIMEUnknown);
    auto saved = Make(kHtmlStore, {Property::String8(PROP_ID(PR_MESSAGE_CLASS_A), "IPM.Note")});
    KrMapi bare;
    gKrMapi = &bare;
    EXPECT_EQ(OutlookEncryptionSource(saved.Get()).smimeSignEncryptMode(), krmSMIMEUnknown);
    // The KrMapi above is a local object, so the global must stop pointing at it before the test
    // ends. With the fixture's object back, the last check shows that a null message is unknown
    // for its own sake.
    gKrMapi = &krMapi_;
    EXPECT_EQ(OutlookEncryptionSource(nullptr).smimeSignEncryptMode(), krmSMIMEUnknown);
}

TEST_F(EncryptionSourceTest, RecipientsSplitByKind)
{
    auto message = Make(kHtmlStore, {},
                        {WithType(SmtpRow("to1@corp.test"), MAPI_TO), WithType(ExRow("ann"), MAPI_CC),
                         WithType(SmtpRow("to1@corp.test"), MAPI_TO), WithType(SmtpRow("hidden@corp.test"), MAPI_BCC),
                         WithType(SmtpRow("x@corp.test"), 0), WithType(SmtpRow("to2@corp.test"), MAPI_TO),
                         WithType(SmtpRow("hidden2@corp.test"), MAPI_BCC)});
    OutlookEncryptionSource source(message.Get());
    EXPECT_FALSE(source.CannotResolveRecipients());
    EXPECT_FALSE(source.NoRecipientsPresent());
    EXPECT_TRUE(source.BccRecipientsPresent());
    using A = EncryptionSource::Addresses;
    EXPECT_EQ(source.ToRecipients(), (A{u"to1@corp.test", u"to1@corp.test", u"to2@corp.test"}));
    EXPECT_EQ(source.CcRecipients(), (A{u"ann@corp.test"}));
    EXPECT_EQ(source.BccRecipients(), (A{u"hidden@corp.test", u"hidden2@corp.test"}));
    EXPECT_EQ(source.bccRecipientsCount(), 2);
    ComPtr<IMessage> held;
    // message() hands out a reference the caller must release, so Attach takes it over without
    // adding another.
    held.Attach(source.message());
    EXPECT_EQ(held.Get(), message.Get());

    OutlookEncryptionSource none(Make(kHtmlStore, {}).Get());
    EXPECT_TRUE(none.NoRecipientsPresent());
    EXPECT_FALSE(none.BccRecipientsPresent());
    EXPECT_EQ(none.bccRecipientsCount(), 0);
}

// One unresolved entry, "nobody" in the CC rows, spoils the whole set: the To and BCC lists throw
// as well, although their SMTP rows are good.
TEST_F(EncryptionSourceTest, RecipientsThatCannotBeResolved)
{
    auto message = Make(kHtmlStore, {},
                        {WithType(SmtpRow("to@corp.test"), MAPI_TO), WithType(ExRow("nobody"), MAPI_CC),
                         WithType(SmtpRow("hidden@corp.test"), MAPI_BCC)});
    OutlookEncryptionSource source(message.Get());
    EXPECT_TRUE(source.CannotResolveRecipients());
    EXPECT_FALSE(source.NoRecipientsPresent());
    // False although the table does hold a BCC row. A caller has to ask CannotResolveRecipients
    // first, or use the count, before taking this as an answer.
    EXPECT_FALSE(source.BccRecipientsPresent());
    EXPECT_THROW(source.ToRecipients(), UnresolvedRecipientException);
    EXPECT_THROW(source.CcRecipients(), UnresolvedRecipientException);
    EXPECT_THROW(source.BccRecipients(), UnresolvedRecipientException);
    EXPECT_THROW(source.recipientInfo(), UnresolvedRecipientException);
    // The count comes from the recipient table and needs no resolution.
    EXPECT_EQ(source.bccRecipientsCount(), 1);
}

class EncryptionSinkTest : public EncryptionSourceTest {
protected:
    // Collects which of the three body properties the message has. It compares property ids
    // without their types, because GetProps can return a large body with the type PT_ERROR in
    // place of its own.
    static std::set<ULONG> BodyIds(IMessage* message)
    {
        ULONG count = 0;
        LPSPropValue props = nullptr;
        // SUCCEEDED is used because GetProps reports values it could not return with a warning
        // code, which is not S_OK but still delivers the array.
        EXPECT_TRUE(SUCCEEDED(message->GetProps(nullptr, 0, &count, &props)));
        std::set<ULONG> out;
        for (ULONG i = 0; i < count; ++i) {
            ULONG id = PROP_ID(props[i].ulPropTag);
            if (id == PROP_ID(PR_BODY_W) || id == PROP_ID(PR_HTML) || id == PROP_ID(PR_RTF_COMPRESSED)) out.insert(id);
        }
        // The array was allocated by MAPI on behalf of GetProps, so it has to go back through
        // MAPIFreeBuffer.
        MAPIFreeBuffer(props);
        return out;
    }
};

// Each case starts from a message whose text, HTML and RTF bodies hold the word SECRET, so a body
// that is neither overwritten nor removed is found.
TEST_F(EncryptionSinkTest, CipherBodiesReplaceEveryClearBody)
{
    const std::string clear = "SECRET clear words";
    const PropertyRow clearBodies = {Text(platform::U16(clear)), Html("<html>" + clear + "</html>"),
                                     Rtf("{\\rtf1\\ansi " + clear + "}"), EditorFormat(2), Cpid(1252)};
    constexpr ULONG kText = PROP_ID(PR_BODY_W), kHtml = PROP_ID(PR_HTML), kRtf = PROP_ID(PR_RTF_COMPRESSED);
    struct Case {
        const char* name;
        ULONG mask;
        std::string html;
        std::string text;
        std::set<ULONG> bodies;
        int format;
        std::u16string textBody;
    };
    // A text body remains in each case, holding one space when there is no text cipher. An HTML
    // cipher makes the message HTML: it is stored as PR_HTML where the store supports it and
    // inside the RTF otherwise.
    const Case cases[] = {
        {"no cipher", kHtmlStore, "", "", {kText}, OLMF_TEXT, u" "},
        {"text only", kHtmlStore, "", "TEXTCIPHER", {kText}, OLMF_TEXT, u"TEXTCIPHER"},
        {"html only", kHtmlStore, "<html>HTMLCIPHER</html>", "", {kText, kHtml}, OLMF_HTML, u" "},
        {"both", kHtmlStore, "<html>HTMLCIPHER</html>", "TEXTCIPHER", {kText, kHtml}, OLMF_HTML, u"TEXTCIPHER"},
        {"no cipher, no HTML store", kPlainStore, "", "", {kText}, OLMF_TEXT, u" "},
        {"text only, no HTML store", kPlainStore, "", "TEXTCIPHER", {kText}, OLMF_TEXT, u"TEXTCIPHER"},
        // Without HTML the HTML cipher travels inside the RTF body.
        {"html only, no HTML store", kPlainStore, "<html>HTMLCIPHER</html>", "", {kText, kRtf}, OLMF_HTML, u" "},
        {"both, no HTML store",
         kPlainStore,
         "<html>HTMLCIPHER</html>",
         "TEXTCIPHER",
         {kText, kRtf},
         OLMF_HTML,
         u"TEXTCIPHER"},
    };
    gGlobals.m_versionLevel = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id;
        EXPECT_EQ(mail::SetStoreSupportMask(kProfile, 0, c.mask), S_OK);
        // Added directly and not through Make, so that the entry id is known and the message can
        // be opened once for writing and again for checking.
        ASSERT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts"), {clearBodies, {}, {}}, &id),
                  S_OK);
        {
            ComPtr<IMessage> message = Open(id);
            OutlookEncryptionSink sink(message.Get());
            sink.SetHtmlAndTextCipher(c.html, c.text, 1252, 1252);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        // The sink and the first handle are gone by now, so the checks read what was saved and not
        // the state of an open object.
        ComPtr<IMessage> message = Open(id);
        EXPECT_EQ(BodyIds(message.Get()), c.bodies);
        EXPECT_EQ(OutlookMessage::FormatFromMessage(message.Get()), c.format);
        EXPECT_EQ(OutlookMessage::UnicodeTextBodyFromMessage(message.Get()), c.textBody);
        mail::MessageSetup stored;
        ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
        // Searches the stored properties one by one, not just the three bodies, so clear text
        // copied elsewhere in the message fails the test too.
        for (const Property& p : stored.props) {
            std::string raw = p.text;
            // Packed RTF can break up or encode the word, so it is unpacked before the search.
            if (p.tag == PR_RTF_COMPRESSED) mail::DecompressRtf(p.text, &raw);
            EXPECT_EQ(raw.find("SECRET"), std::string::npos) << std::hex << p.tag;
            EXPECT_EQ(p.wideText.find(u"SECRET"), std::u16string::npos) << std::hex << p.tag;
        }
        // The HTML cipher must come back through the ordinary HTML reading, also where it was
        // stored inside the RTF.
        if (!c.html.empty()) {
            UINT cp = 0, original = 0;
            EXPECT_NE(OutlookMessage::HTMLBodyFromMessage(message.Get(), &cp, &original).find("HTMLCIPHER"),
                      std::string::npos);
        }
    }
}

TEST_F(EncryptionSinkTest, AttachmentsAreReplacedAndShown)
{
    PropertyRow file = {Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
                        Property::String8(PROP_ID(PR_ATTACH_LONG_FILENAME_A), "clear.txt"),
                        Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), "SECRET")};
    std::string id;
    EXPECT_EQ(mail::SetStoreSupportMask(kProfile, 0, kHtmlStore), S_OK);
    ASSERT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts"), {{Text(u"x")}, {file}, {}}, &id),
              S_OK);
    {
        ComPtr<IMessage> message = Open(id);
        OutlookEncryptionSink sink(message.Get());
        // Setting the count to 0 drops clear.txt, so the attachment appended below becomes number
        // 0.
        sink.SetAttachmentCount(0);
        ComPtr<IStream> data;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &data), S_OK);
        ULONG written = 0;
        ASSERT_EQ(data->Write("CIPHER", 6, &written), S_OK);
        LARGE_INTEGER zero{};
        // Writing leaves the stream position at 6, after the data; a reader that starts at the
        // current position would get nothing.
        ASSERT_EQ(data->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
        sink.AppendAttachment(u"message.kr", data.Get());
        // The same stream is passed again without rewinding, and the checks below still expect
        // CIPHER and the first name, message.kr.
        sink.ReplaceAttachment(0, u"ignored", data.Get());
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    mail::MessageSetup stored;
    ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
    ASSERT_EQ(stored.attachments.size(), 1u);
    std::string all;
    // Joins the narrow and wide values of each property, so the checks need not know which
    // property or string form holds the name or the data.
    for (const Property& p : stored.attachments[0]) all += p.text + platform::U8(p.wideText);
    EXPECT_NE(all.find("CIPHER"), std::string::npos);
    EXPECT_NE(all.find("message.kr"), std::string::npos);
    EXPECT_EQ(all.find("SECRET"), std::string::npos);
}

}  // namespace
