/*
 * Checks how OutlookMessage writes and reads message bodies, depending on the version level, the
 * store's support mask, the code pages and whether the store is IMAP. A writer case sets
 * gGlobals.m_versionLevel, creates a message under a mask, clears the RTF journal and calls a
 * writer; it then compares the stored properties, the recorded code page and the journalled sync
 * calls. Reader cases go the other way, seeding raw properties and comparing the text and code
 * page that come out. The level has to be set before the writer runs, and the journal cleared
 * after the message is made, or the comparison would cover the wrong calls. The remaining cases
 * cover failed RTF writes and loading the extended library.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "baselib/KrBase.h"
#include "mail_store_fixture.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/MessageHandler.h"
#include "outlook/OutlookMessage.h"
#include "outlook/RtfHtml.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/mapi_testing.h"

namespace {

using platform::com::ComPtr;
using platform::mail::Property;
using platform::mail::PropertyRow;
namespace mail = platform::mail;
using outlook::testing::kProfile;

// SUCCEEDED accepts any non-negative HRESULT, so warnings and S_FALSE pass here; use EXPECT_EQ
// with S_OK where they must not.
#define EXPECT_SUCCEEDED(expr) EXPECT_TRUE(SUCCEEDED(expr))

constexpr ULONG kH = STORE_HTML_OK, kU = STORE_UNICODE_OK, kR = STORE_RTF_OK;

class MessageBodyTest : public outlook::testing::MailStoreTest {
protected:
    // The body properties the message holds, by tag.
    static std::set<ULONG> Bodies(IMessage* message)
    {
        ULONG count = 0;
        LPSPropValue props = nullptr;
        // A null tag array asks for every property of the message, so a body that should have been
        // removed is seen as well.
        EXPECT_SUCCEEDED(message->GetProps(nullptr, 0, &count, &props));
        std::set<ULONG> out;
        for (ULONG i = 0; i < count; ++i) {
            ULONG tag = props[i].ulPropTag;
            // Whole tags are compared, type included. PR_HTML and PR_BODY_HTML_A share one
            // property id and differ only in type, as do PR_BODY_A and PR_BODY_W, so the set tells
            // which form was written.
            if (tag == PR_BODY_A || tag == PR_BODY_W || tag == PR_HTML || tag == PR_BODY_HTML_A ||
                tag == PR_RTF_COMPRESSED) {
                out.insert(tag);
            }
        }
        // GetProps returns one allocation, so this single call frees the array and the values it
        // points to.
        MAPIFreeBuffer(props);
        return out;
    }
    static std::string Stream(IMessage* message, ULONG tag)
    {
        return OutlookMessage::PropertyStringFromMessage(message, tag);
    }
    // Takes the compressed stream as raw bytes and unpacks it, so cases compare RTF source and
    // don't depend on how it was compressed.
    static std::string Rtf(IMessage* message)
    {
        std::string raw;
        EXPECT_EQ(mail::DecompressRtf(Stream(message, PR_RTF_COMPRESSED), &raw), S_OK);
        return raw;
    }
    static std::vector<ULONG> Syncs()
    {
        std::vector<ULONG> flags;
        // The calls keep their journal order, so an expectation such as {2, 1} checks the sequence
        // of syncs as well as their flags.
        for (const mail::RtfSyncCall& call : mail::RtfSyncCalls()) flags.push_back(call.flags);
        return flags;
    }
    static LONG Cpid(IMessage* message)
    {
        LPSPropValue value = nullptr;
        // Stands for a message without PR_INTERNET_CPID; the removal cases expect it, since they
        // record no code page.
        LONG cpid = -1;
        if (SUCCEEDED(HrGetOneProp(message, PR_INTERNET_CPID, &value))) cpid = value->Value.l;
        MAPIFreeBuffer(value);
        return cpid;
    }
    // The IMAP cache is keyed by the store's record key, which is read from the message here. Call
    // this after ClearImapCache, which would drop the mark again.
    static void MarkImap(IMessage* message)
    {
        OutlookMessage::Bytes key = OutlookMessage::BinaryProperty(message, PR_STORE_RECORD_KEY);
        outlook::testing::SetImapStore(std::string(key.begin(), key.end()), true);
    }

    ComPtr<IMAPISession> session_;
    KrMapi krMapi_;
    int level_ = 9;
    std::optional<std::string> oldPath_;
};

// The kNo values pass a null body to the matching writer, which removes that body.
enum class Format { kHtml, kText, kRtf, kNoHtml, kNoText, kNoRtf };

// Each row runs one writer on a fresh message and states the full outcome: which body properties
// remain, the code page recorded and the syncs made. Rows that differ in one input show what that
// input decides. At level 7 with mask kR, for example, HTML written for 1252 makes no sync on an
// ordinary store and one with flag 1 on an IMAP store.
TEST_F(MessageBodyTest, WritersPutTheBodyWhereTheVersionAndStoreShowIt)
{
    const std::string html = "<p>caf\xC3\xA9</p>";  // UTF-8
    const std::string rtf = "{\\rtf1\\ansi x}";
    struct Case {
        int level;
        ULONG mask;
        Format format;
        UINT source, target;
        bool imap;
        // The complete set of body properties afterwards, so both a missing body and a leftover
        // one fail the row.
        std::set<ULONG> bodies;
        LONG cpid;
        std::vector<ULONG> syncs;
    };
    // The recorded code page can differ from the target: text written for 65001 records 1252 at
    // level 4 and 65001 at level 5, both times in PR_BODY_A. Without HTML support, HTML goes to
    // PR_RTF_COMPRESSED, as in the row for level 8 with kU | kR.
    const Case cases[] = {
        {4, kH | kU | kR, Format::kHtml, 65001, 65001, false, {PR_BODY_HTML_A}, 65001, {2}},
        {5, kH, Format::kHtml, 65001, 1252, false, {PR_HTML}, 1252, {2}},
        {6, kH, Format::kHtml, 65001, 65001, false, {PR_HTML}, 65001, {2}},
        {7, kH, Format::kHtml, 65001, 65001, false, {PR_BODY_HTML_A}, 65001, {}},
        {8, kH | kR, Format::kHtml, 65001, 65001, false, {PR_BODY_HTML_A}, 65001, {}},
        {8, kU | kR, Format::kHtml, 65001, 65001, false, {PR_RTF_COMPRESSED}, 65001, {}},
        {7, kR, Format::kHtml, 65001, 1252, false, {PR_RTF_COMPRESSED}, 1252, {}},
        {7, kR, Format::kHtml, 65001, 1252, true, {PR_RTF_COMPRESSED}, 1252, {1}},
        {6, 0, Format::kHtml, 65001, 932, false, {PR_RTF_COMPRESSED}, 932, {2, 1}},
        {4, kR, Format::kText, 65001, 65001, false, {PR_BODY_A}, 1252, {2}},
        {5, kR, Format::kText, 65001, 65001, false, {PR_BODY_A}, 65001, {2}},
        {6, kU, Format::kText, 65001, 1252, false, {PR_BODY_W}, 1252, {2}},
        {7, kU, Format::kText, 65001, 65001, false, {PR_BODY_W}, 65001, {}},
        {8, kR, Format::kText, 65001, 932, false, {PR_BODY_A}, 932, {}},
        {6, kR, Format::kRtf, 1252, 1252, false, {PR_RTF_COMPRESSED}, 1252, {1}},
        {7, kR, Format::kRtf, 1252, 1252, false, {PR_RTF_COMPRESSED}, 1252, {}},
        {7, kR, Format::kRtf, 1252, 1252, true, {PR_RTF_COMPRESSED}, 1252, {1}},
        {8, kR, Format::kRtf, 1252, 1252, true, {PR_RTF_COMPRESSED}, 1252, {}},
        {7, kR, Format::kNoRtf, 0, 0, false, {PR_BODY_A, PR_BODY_HTML_A}, -1, {3}},
        {7, kH, Format::kNoRtf, 0, 0, false, {PR_BODY_A, PR_BODY_HTML_A}, -1, {}},
        {8, kR, Format::kNoRtf, 0, 0, false, {PR_BODY_A, PR_BODY_HTML_A}, -1, {}},
        {7, kR, Format::kNoHtml, 0, 0, false, {PR_BODY_A, PR_RTF_COMPRESSED}, -1, {}},
        {7, kR, Format::kNoText, 0, 0, false, {PR_BODY_HTML_A, PR_RTF_COMPRESSED}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << c.level << " mask " << c.mask << " format "
                                          << static_cast<int>(c.format) << " target " << c.target);
        gGlobals.m_versionLevel = c.level;
        // Every message starts with a plain-text, an HTML and an RTF body.
        PropertyRow row{Property::String8(PROP_ID(PR_BODY_A), "old"),
                        Property::String8(PROP_ID(PR_BODY_HTML_A), "<p>old</p>"),
                        Property::Binary(PROP_ID(PR_RTF_COMPRESSED), mail::CompressRtf("{\\rtf1 old}"))};
        // Only the removal cases keep the three seeded bodies. The write cases start empty, so
        // every body found afterwards was put there by the writer.
        if (c.format != Format::kNoRtf && c.format != Format::kNoText && c.format != Format::kNoHtml) row.clear();
        ComPtr<IMessage> message = Message(c.mask, row);
        // All rows use the same store, so an IMAP mark set for one row would otherwise carry over
        // to the next.
        outlook::testing::ClearImapCache();
        if (c.imap) MarkImap(message.Get());
        // Cleared after the message is made and marked, so the journal holds only what the writer
        // does.
        mail::ClearRtfJournal();
        switch (c.format) {
            case Format::kHtml:
                EXPECT_TRUE(OutlookMessage::SetHTMLBodyInMessage(&html, message.Get(), c.source, c.target));
                break;
            case Format::kText:
                EXPECT_TRUE(OutlookMessage::SetTextBodyInMessage(&html, message.Get(), c.source, c.target));
                break;
            case Format::kRtf:
                // The RTF writer has no result to check here; it reports a failure by throwing
                // OutlookMessageException, which would fail the test.
                OutlookMessage::SetRTFBodyInMessage(rtf.c_str(), c.target, message.Get());
                break;
            case Format::kNoHtml:
                EXPECT_TRUE(OutlookMessage::SetHTMLBodyInMessage(nullptr, message.Get(), 0, 0));
                break;
            case Format::kNoText:
                EXPECT_TRUE(OutlookMessage::SetTextBodyInMessage(nullptr, message.Get(), 0, 0));
                break;
            case Format::kNoRtf:
                OutlookMessage::SetRTFBodyInMessage(nullptr, 0, message.Get());
                break;
        }
        EXPECT_EQ(Bodies(message.Get()), c.bodies);
        EXPECT_EQ(Cpid(message.Get()), c.cpid);
        EXPECT_EQ(Syncs(), c.syncs);
        // What was written is the body in the target code page.
        std::string expected = KrBase::CPStringFromW(KrBase::WStringFromUTF8(html), c.target ? c.target : 1252);
        // The format is tested too because the removal rows can keep PR_BODY_HTML_A with its
        // seeded text, which is not the HTML compared here.
        if (c.bodies.count(PR_BODY_HTML_A) && c.format == Format::kHtml) {
            EXPECT_EQ(Stream(message.Get(), PR_BODY_HTML_A), expected);
        }
        if (c.bodies.count(PR_HTML)) {
            EXPECT_EQ(Stream(message.Get(), PR_HTML), expected);
        }
        if (c.bodies.count(PR_RTF_COMPRESSED) && c.format == Format::kHtml) {
            std::string carried;
            // RTF for a 65001 message carries its HTML in 1252 instead, so the two UTF-8 bytes of
            // the accented letter become the single byte E9. For other targets the HTML is carried
            // in the target code page, such as 932.
            RtfFromHtml(carried,
                        c.target == 65001 ? KrBase::CPStringFromW(KrBase::WStringFromUTF8(html), 1252) : expected,
                        c.target == 65001 ? 1252 : c.target);
            EXPECT_EQ(Rtf(message.Get()), carried);
        }
        if (c.bodies.count(PR_RTF_COMPRESSED) && c.format == Format::kRtf) {
            EXPECT_EQ(Rtf(message.Get()), rtf);
        }
        if (c.bodies.count(PR_BODY_W)) {
            // PR_BODY_W holds UTF-16, so the accented letter survives whichever target code page
            // was asked for.
            EXPECT_EQ(OutlookMessage::UnicodeTextBodyFromMessage(message.Get()), KrBase::WStringFromUTF8(html));
        }
        if (c.bodies.count(PR_BODY_A) && c.format == Format::kText) {
            // PR_BODY_A is in 1252 whatever the target: the rows for 65001 and 932 both expect the
            // accented letter as the byte E9.
            EXPECT_EQ(Stream(message.Get(), PR_BODY_A), KrBase::CPStringFromW(KrBase::WStringFromUTF8(html), 1252));
        }
    }
}

TEST_F(MessageBodyTest, HtmlWithoutHtmlSupportKeepsCharactersOutsideTheAnsiCodePage)
{
    gGlobals.m_versionLevel = 8;
    ComPtr<IMessage> message = Message(kR);
    // Covers three situations in code page 1252: the euro sign has a byte there (80), the two
    // Japanese characters do not, and the emoji is a surrogate pair that must become one
    // reference. U+65E5 is 26085 in decimal, hence &#26085;, and U+1F600 gives &#128512;.
    const std::u16string text = u"<p>\u20ac \u65e5\u672c \U0001F600</p>";
    std::string utf8 = KrBase::UTF8StringFromW(text);
    OutlookMessage::SetHTMLBodyInMessage(&utf8, message.Get(), 65001, 65001);
    // The message is still recorded as UTF-8 although the HTML inside its RTF is in 1252.
    EXPECT_EQ(Cpid(message.Get()), 65001);
    std::string rtf = Rtf(message.Get());
    std::vector<BYTE> buffer(rtf.begin(), rtf.end());
    ULONG length = static_cast<ULONG>(buffer.size());
    // Converts in place: length goes in as the size of the RTF, and the HTML is then read from the
    // start of the same buffer up to its terminating null.
    ConvertRtfToHtml(buffer.data(), &length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), "<p>\x80 &#26085;&#26412; &#128512;</p>");
}

// The text as expected, where a U+FFFD of the expectation may also be the substitute (U+001A) that
// a code page's converter puts for a single bad byte, or the "?" that stands for either where the
// text went through a code page that has neither.
::testing::AssertionResult SameText(const std::u16string& actual, const std::u16string& expected)
{
    // The lengths must match first, which also keeps the index valid in both strings. The
    // tolerance is one-way: U+FFFD expected accepts U+001A or a question mark, but a question mark
    // expected accepts only itself.
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i)
        same = actual[i] == expected[i] || (expected[i] == u'\uFFFD' && (actual[i] == u'\u001A' || actual[i] == u'?'));
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(actual) << " is not "
                                         << ::testing::PrintToString(expected);
}

// A store without HTML: bodies that are not a tagged document or hold bytes their code page does not
// allow are written into the RTF so that the extended library's reader (the native body) and the
// message layer's own (the RTF carried HTML, recoded into the message's code page) both give the
// text back.
TEST_F(MessageBodyTest, HtmlWithoutHtmlSupportComesBackThroughBothReaders)
{
    gGlobals.m_versionLevel = 8;
    // native is the text expected through the extended library and carried the text through the
    // message layer's own reader. In the 932 row, 82 A0 is one character, U+3042, while the last
    // 82 is a lead byte with nothing after it and so counts as a single bad byte.
    const struct {
        std::string html;
        UINT source, target;
        std::u16string native, carried;
    } cases[] = {
        {"Hello Bob", 65001, 65001, u"Hello Bob", u"Hello Bob"},
        {"2 apples", 1252, 1252, u"2 apples", u"2 apples"},
        {"<p never closes \xE9", 1252, 1252, u"<p never closes \u00e9", u"<p never closes \u00e9"},
        {"<!-- 3 never closes", 65001, 1252, u"<!-- 3 never closes", u"<!-- 3 never closes"},
        // Invalid UTF-8 in each form the writer takes it to: the ANSI code page with references
        // for what it cannot hold, or another code page.
        {"<p>a\xFF"
         "b</p>",
         65001, 65001, u"<p>a&#65533;b</p>", u"<p>a&#65533;b</p>"},
        {"4 \xE2\x82 x", 65001, 1252, u"4 ? x", u"4 ? x"},
        {"\x82\xA0 \x82", 932, 932, u"\u3042 \uFFFD", u"\u3042 \uFFFD"},
        // A UTF-8 message's RTF is written in the ANSI code page, which its reader must take from
        // the RTF rather than the message.
        {"<p>Gr\xC3\xBC\xC3\x9F\xC3\xA9 \xE2\x82\xAC"
         "5</p>",
         65001, 65001, u"<p>Gr\u00fc\u00df\u00e9 \u20ac5</p>", u"<p>Gr\u00fc\u00df\u00e9 \u20ac5</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.html) + " " + std::to_string(c.source) + "->" +
                     std::to_string(c.target));
        ComPtr<IMessage> message = Message(kR);
        // Guards the premise: if the store were taken to support HTML, the writer would not go
        // through RTF and the checks below would prove nothing.
        ASSERT_FALSE(OutlookMessage::MessageSupportsHTML(message.Get()));
        ASSERT_TRUE(OutlookMessage::SetHTMLBodyInMessage(&c.html, message.Get(), c.source, c.target));

        UINT cp = 0, original = 0;
        const std::string native = OutlookMessage::HTMLBodyFromMessage(message.Get(), &cp, &original);
        // Decoded with the code page the reader reported, not the target, since the native body
        // may come back in a different one.
        EXPECT_TRUE(SameText(KrBase::WStringFromCP(native, cp), c.native));

        std::string rtf = OutlookMessage::RTFBodyFromMessage(message.Get(), &cp, &original);
        // The RTF reader has to report the message's code page, because HTMLFromRTFBody takes it
        // next as the code page to recode the carried HTML into.
        EXPECT_EQ(cp, c.target);
        EXPECT_TRUE(SameText(KrBase::WStringFromCP(OutlookMessage::HTMLFromRTFBody(rtf, cp), cp), c.carried));
    }
}

// The carried HTML of an RTF whose \ansicpg names no code page the system reads (a number too
// large for any) is not lost: its bytes are taken in the message's code page.
TEST_F(MessageBodyTest, CarriedHtmlOfAnRtfNamingAnUnknownCodePageIsKept)
{
    // The escaped byte E9 shows which code page was used. Under 1251 it is U+0439, which is D0 B9
    // in UTF-8, so a valid name is honoured and the text recoded. With 4242 or a number beyond 32
    // bits the byte comes through unchanged for a 1252 message.
    const struct {
        const char* named;
        UINT message;
        std::string html;
    } cases[] = {
        {"1251", 65001, "<p>caf\xD0\xB9</p>"},
        {"4242", 1252, "<p>caf\xE9</p>"},
        {"99999999999", 1252, "<p>caf\xE9</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        const std::string rtf =
            std::string("{\\rtf1\\ansi\\ansicpg") + c.named + "\\fromhtml1 {\\*\\htmltag0 <p>caf\\'e9</p>}}";
        EXPECT_EQ(OutlookMessage::HTMLFromRTFBody(rtf, c.message), c.html);
    }
}

// A write that fails and one that only partly succeeds must both end in an exception, with the
// previously stored RTF intact.
TEST_F(MessageBodyTest, AFailedOrShortRtfWriteIsReportedAndNothingIsStored)
{
    gGlobals.m_versionLevel = 8;
    const std::string body(2500, 'x');
    // S_FALSE is a success code, so a writer that tested only SUCCEEDED would take this write as
    // complete.
    for (HRESULT scripted : {STG_E_MEDIUMFULL, S_FALSE}) {
        std::string id;
        ComPtr<IMessage> message =
            Message(kR, {Property::Binary(PROP_ID(PR_RTF_COMPRESSED), mail::CompressRtf("old"))}, &id);
        mail::ClearRtfJournal();
        // Armed only after the message exists, so that the scripted result meets the writer's own
        // RTF write.
        mail::FailNextCall("RtfWrite", scripted);
        EXPECT_THROW(OutlookMessage::SetRTFBodyInMessage(body.c_str(), 1252, message.Get()), OutlookMessageException);
        mail::MessageSetup stored;
        // Reads the message back from the store by its entry id instead of through the open
        // object, so the check is on what was really saved.
        ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
        std::string raw;
        for (const Property& p : stored.props) {
            if (p.tag == PR_RTF_COMPRESSED) {
                EXPECT_EQ(mail::DecompressRtf(p.text, &raw), S_OK);
            }
        }
        // Were the property missing, raw would stay empty, so this also catches a body that was
        // deleted instead of kept.
        EXPECT_EQ(raw, "old");
    }
    // Whole writes go in pieces of 1,024 bytes.
    ComPtr<IMessage> message = Message(kR);
    mail::ClearRtfJournal();
    EXPECT_EQ(UpdateRTFBodyNoSync(message.Get(), reinterpret_cast<const BYTE*>(body.data()), 2500), S_OK);
    // The last piece is the remainder: 2500 - 2 * 1024 = 452.
    EXPECT_EQ(mail::CompressedRtfWrites(), (std::vector<ULONG>{1024, 1024, 452}));
    EXPECT_EQ(Rtf(message.Get()), body);
}

// Seeds raw properties and checks which source each reader picks: the native body in the RTF,
// PR_HTML, PR_BODY_A or PR_BODY_W. The messages are kept in separate variables because the last
// checks read two of them again without the extended library.
TEST_F(MessageBodyTest, ReadersFallBackByCodePageAndNativeBody)
{
    // Puts the UTF-8 byte-order mark, EF BB BF, both before and after the text, so that replacing
    // only a leading one would show.
    const std::string carried = [] {
        std::string rtf;
        RtfFromHtml(rtf, "<p>\xEF\xBB\xBFhi\xEF\xBB\xBF</p>", 65001);
        return rtf;
    }();
    // An HTML native body of code page 65001 comes out with each byte-order mark as a space.
    ComPtr<IMessage> utf8 = Message(kR, {Property::Long(PROP_ID(PR_INTERNET_CPID), 65001),
                                         Property::Binary(PROP_ID(PR_RTF_COMPRESSED), mail::CompressRtf(carried))});
    std::string body;
    ULONG type = 0;
    UINT cp = 0;
    ASSERT_TRUE(NativeDataArrayFromMessage(utf8.Get(), body, type, cp));
    EXPECT_EQ(type, MAPI_NATIVE_BODY_TYPE_HTML);
    EXPECT_EQ(cp, 65001u);
    EXPECT_EQ(body, "<p> hi </p>");
    UINT original = 0;
    EXPECT_EQ(OutlookMessage::HTMLBodyFromMessage(utf8.Get(), &cp, &original), "<p> hi </p>");

    // Nothing to read: empty.
    ComPtr<IMessage> none = Message(kR | kH);
    // The out-parameters still hold values from the reads above, so only the returned text is
    // checked here.
    EXPECT_EQ(OutlookMessage::HTMLBodyFromMessage(none.Get(), &cp, &original), "");
    EXPECT_EQ(OutlookMessage::RTFBodyFromMessage(none.Get(), &cp, &original), "");
    ComPtr<IMessage> html = Message(kR | kH, {Property::Binary(PROP_ID(PR_HTML), "<b>binary</b>")});
    EXPECT_EQ(OutlookMessage::HTMLBodyFromMessage(html.Get(), &cp, &original), "<b>binary</b>");

    // A message in the ANSI family reads PR_BODY, not the plain-text native body its RTF carries.
    ComPtr<IMessage> ansi =
        Message(kR, {Property::String8(PROP_ID(PR_BODY_A), "plain"),
                     Property::Binary(PROP_ID(PR_RTF_COMPRESSED), mail::CompressRtf("{\\rtf1\\fromtext native}"))});
    UINT textCp = 0;
    // This overload returns bytes and the code page they are in; the one two lines down returns
    // UTF-16 for the same message. Both must choose the same source.
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(ansi.Get(), &original, &textCp), "plain");
    EXPECT_EQ(textCp, 1252u);
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(ansi.Get(), &textCp), u"plain");

    // Code page 932 with an RTF native body: the text through the rich-edit control.
    const std::string japanese = "{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0\\'82\\'a2}";
    ComPtr<IMessage> sjis =
        Message(kR, {Property::Long(PROP_ID(PR_INTERNET_CPID), 932), Property::String8(PROP_ID(PR_BODY_A), "fallback"),
                     Property::Binary(PROP_ID(PR_RTF_COMPRESSED), mail::CompressRtf(japanese))});
    // The bytes are the two characters of the RTF, U+3042 and U+3044, not the text of PR_BODY_A,
    // so the native body wins for this code page.
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(sjis.Get(), &original, &textCp), "\x82\xa0\x82\xa2");
    EXPECT_EQ(original, 932u);
    EXPECT_EQ(textCp, 932u);
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(sjis.Get(), &textCp), u"\u3042\u3044");
    EXPECT_EQ(OutlookMessage::RTFBodyFromMessage(sjis.Get(), &cp, &original), japanese);

    // A plain-text native body of code page 932.
    const std::string text = "{\\rtf1\\ansi\\ansicpg932\\fromtext \\'82\\'a0\\par x}";
    ComPtr<IMessage> native = Message(kR, {Property::Long(PROP_ID(PR_INTERNET_CPID), 932),
                                           Property::Binary(PROP_ID(PR_RTF_COMPRESSED), mail::CompressRtf(text))});
    // \par comes out as a carriage return and line feed in both the byte and the UTF-16 form.
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(native.Get(), &original, &textCp), "\x82\xa0\r\nx");
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(native.Get(), &textCp), u"\u3042\r\nx");

    // A Unicode store reads PR_BODY_W.
    ComPtr<IMessage> wide = Message(kU, {Property::Unicode(PROP_ID(PR_BODY_W), u"\u00e9t\u00e9")});
    // The byte overload gives the wide body as UTF-8, so U+00E9 becomes C3 A9, and it reports
    // 65001 to match.
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(wide.Get(), &original, &textCp), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(textCp, 65001u);
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(wide.Get(), &textCp), u"\u00e9t\u00e9");

    // Without the extended library the native body cannot be had.
    gKrMapi = nullptr;
    EXPECT_FALSE(NativeDataArrayFromMessage(utf8.Get(), body, type, cp));
    // The same message gave its RTF text above; with no native body available the reader falls
    // back to PR_BODY_A.
    EXPECT_EQ(OutlookMessage::TextBodyFromMessage(sjis.Get(), &original, &textCp), "fallback");
}

TEST_F(MessageBodyTest, ExtendedLibraryIsFoundThroughTheComponentPath)
{
    // Fresh objects are used in place of the fixture's krMapi_, so each lookup starts with nothing
    // loaded.
    KrMapi found;
    found.LoadExtendedMapi();
    EXPECT_NE(found.WrapCompressedRTFStreamEx(), nullptr);
    ::setenv("KR_SYSTEM_DIR", "/nonexistent", 1);
    // A second object is needed because the first has already found its entry point.
    // KR_LIBRARY_PATH still names the right directory, so the null result shows that the lookup
    // depends on KR_SYSTEM_DIR. TearDown restores the variable.
    KrMapi missing;
    missing.LoadExtendedMapi();
    EXPECT_EQ(missing.WrapCompressedRTFStreamEx(), nullptr);
}

}  // namespace
