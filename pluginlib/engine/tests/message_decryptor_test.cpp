// The message decryptor over every protected form, written here for bob (alice signs) and read
// back byte for byte: how the version is settled, the footer, the result, the one signature
// notice, the failures and their texts, and damaged input.
#include <gtest/gtest.h>

#include <algorithm>

#include "baselib/KrBase.h"
#include "decryptor_fixture.h"
#include "legacy_messages.h"
#include "pluginlib/KrToskGlobal.h"

namespace enginetest {
namespace {

std::string Pattern(size_t size, int seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xff);
    return out;
}

std::string U8(const std::u16string& text)
{
    return KrBase::UTF8StringFromW(text);
}

const std::string kOverlay =
    "-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\nOpen the attachment to read this message.\r\n";

class MessageDecryptorTest : public DecryptorTest {
protected:
    void TearDown() override
    {
        KrBase::DeleteUserRegistryValue(u"Software\\Orvanta\\KrManager", u"MessageStorageMode");
        DecryptorTest::TearDown();
    }

    struct Outcome {
        int32_t result = -1;
        std::string error;
        std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    };
    Outcome Run(const std::shared_ptr<KrReceivedMessage>& message, bool ignoreBody = false)
    {
        Outcome out;
        if (auto memory = std::dynamic_pointer_cast<MemoryReceived>(message)) memory->Reopen();
        std::shared_ptr<KrMessageDecryptorImpl2> decryptor = Decryptor();
        decryptor->SetParentHwnd(nullptr);
        decryptor->SetReceivedMessage(message);
        out.result = decryptor->DecryptToSink(out.sink, ignoreBody);
        out.error = U8(decryptor->ErrorText());
        return out;
    }
    Outcome RunStream(const std::string& bytes)
    {
        Outcome out;
        std::shared_ptr<KrMessageDecryptorImpl2> decryptor = Decryptor();
        decryptor->SetInputStream(std::make_shared<MemoryInput>(bytes, 300));
        out.result = decryptor->DecryptToSink(out.sink, false);
        out.error = U8(decryptor->ErrorText());
        return out;
    }
    static void SetStorageMode(DWORD mode)
    {
        KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrManager", u"MessageStorageMode", mode);
    }
    // The lines of one of the decryptor's operations.
    static size_t Count(const std::vector<std::string>& lines, const std::string& text)
    {
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
    }
};

TEST_F(MessageDecryptorTest, EveryFormIsReadIntoTheResultMessage)
{
    const std::string html = "<html><body><p>Figures for Q1 & Q2.</p></body></html>";
    const Files files = {{"q1.csv", Pattern(1500, 1)}, {"logo.png", Pattern(4000, 2)}, {"notes.txt", "short"}};

    // A plain message: nothing protected, nothing written.
    {
        auto message = Received("v3.test");
        message->text = "Hello bob";
        message->html = "<p>Hello bob</p>";
        Outcome plain = Run(message);
        EXPECT_EQ(plain.result, 3);
        EXPECT_EQ(plain.error, "");
        EXPECT_EQ(plain.sink->writes, 0);
    }

    // An overlay body over a page of version 2 and of version 3: the overlay alone settles 2.
    for (const char* domain : {"v2.test", "v3.test"}) {
        SCOPED_TRACE(domain);
        const std::string at = std::string("@") + domain;
        auto message = Received(domain);
        message->html = kOverlay;
        message->attachments.push_back(
            {u"message_qln.html", Page(domain, html, "text/html", files, {"bob" + at, "carl" + at}, {"dan" + at}), 41});
        Outcome page = Run(message);
        EXPECT_EQ(page.result, 2);
        EXPECT_EQ(page.error, "");
        const MemorySink& s = *page.sink;
        EXPECT_EQ(s.version, 2);
        EXPECT_EQ(s.body, html);
        EXPECT_EQ(s.format, "text/html");
        EXPECT_EQ(s.codePage, 65001u);
        EXPECT_EQ(s.originalCodePage, 28591u);
        EXPECT_EQ(s.to, (KrStringList{KrBase::WStringFromUTF8("bob" + at), KrBase::WStringFromUTF8("carl" + at)}));
        EXPECT_EQ(s.cc, KrStringList{KrBase::WStringFromUTF8("dan" + at)});
        EXPECT_EQ(U8(s.sender), "alice" + at);
        EXPECT_EQ(U8(s.signer), "alice" + at);
        EXPECT_EQ(U8(s.printedDistrict), domain);
        EXPECT_EQ(s.signatureCode, 1);
        ASSERT_EQ(s.attachments.size(), files.size());
        for (uint32_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(s.attachments[i]->Id(), i);
            EXPECT_EQ(U8(s.attachments[i]->Name()), files[i].first);
            EXPECT_EQ(s.attachments[i]->loads, 1);
            EXPECT_TRUE(s.attachments[i]->output->bytes == files[i].second) << files[i].first;
        }
    }

    // The page alone as a stream: its own version.
    {
        Outcome stream = RunStream(Page("v3.test", "plain words", "text/plain", {{"a.txt", "A"}}));
        EXPECT_EQ(stream.result, 1);
        EXPECT_EQ(stream.sink->version, 3);
        EXPECT_EQ(stream.sink->body, "plain words");
        EXPECT_EQ(stream.sink->format, "text/plain");
        ASSERT_EQ(stream.sink->attachments.size(), 1u);
    }

    // Version 1: the body and the document pages; the reader page is left alone.
    const std::string text = "Dinner at eight.\r\nBob";
    const std::string armour = Armour("v3.test", text, "message.txt");
    // Larger than any one piece the readers are fed or hand out.
    const std::string wholeMessage = "the whole message\r\n" + std::string(60000, 'w');
    const std::string readerPage =
        ReaderPage(Armour("v3.test", wholeMessage, "page.txt;\r\nQLR-Subject: Plans\r\nX-Pad: "));
    {
        // A mail server's line after the armour is no part of the message.
        auto message = Received("v3.test");
        message->text = armour + "\r\n-- \r\nScanned for viruses.\r\n";
        message->attachments.push_back({u"message_wpr.html", readerPage, 3});
        Outcome one = Run(message);
        EXPECT_EQ(one.result, 2);
        EXPECT_EQ(one.sink->version, 1);
        EXPECT_EQ(one.sink->body, text);
        EXPECT_EQ(U8(one.sink->signer), "alice@v3.test");
        EXPECT_TRUE(one.sink->attachments.empty());

        const std::string report = Pattern(70000, 3);
        message->attachments.push_back(
            {u"Report_WPX.html", DocumentPage(ProtectedFile("v3.test", report, "r.pdf")), 8});
        message->attachments.push_back({u"plain.txt", "not protected", 9});
        Outcome two = Run(message);
        EXPECT_EQ(two.sink->version, 1);
        ASSERT_EQ(two.sink->attachments.size(), 1u);
        EXPECT_EQ(two.sink->attachments[0]->Id(), 8u);
        EXPECT_EQ(U8(two.sink->attachments[0]->Name()), "r.pdf");
        EXPECT_TRUE(two.sink->attachments[0]->output->bytes == report);
    }

    // The reader page as a stream: plain text in UTF-8 whatever the sender wrote.
    {
        Outcome reader = RunStream(readerPage);
        EXPECT_EQ(reader.result, 1);
        EXPECT_EQ(reader.sink->version, 1);
        EXPECT_TRUE(reader.sink->body == wholeMessage);
        EXPECT_EQ(reader.sink->format, "text/plain");
        EXPECT_EQ(reader.sink->originalFormat, "text/plain");
        EXPECT_EQ(reader.sink->codePage, 65001u);
        EXPECT_EQ(reader.sink->originalCodePage, 65001u);
        EXPECT_EQ(reader.sink->subject, "Plans");
        EXPECT_EQ(reader.sink->to, (KrStringList{u"alice@v3.test", u"bob@v3.test"}));
        EXPECT_EQ(U8(reader.sink->sender), "alice@v3.test");
        // Graded as every other form.
        EXPECT_EQ(reader.sink->signatureCode, 1);
        EXPECT_EQ(U8(reader.sink->signer), "alice@v3.test");
        EXPECT_TRUE(person->notices.empty());

        // One Base64 character of the text changed: other text, shown with the damaged grade and
        // its one notice.
        std::string damaged = readerPage;
        const size_t at = damaged.find("value=\"") + 7 + (damaged.rfind("\">") - damaged.find("value=\"")) / 2;
        damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
        Outcome bad = RunStream(damaged);
        EXPECT_EQ(bad.result, 1);
        EXPECT_FALSE(bad.sink->body == wholeMessage);
        EXPECT_EQ(bad.sink->signatureCode, 2);
        EXPECT_EQ(person->notices.size(), 1u);
        person->notices.clear();
    }

    // Version 0: protected-file attachments keep the received ids; the body's format is the one
    // its armour names.
    {
        auto message = Received("v3.test");
        message->text = BodyArmour(*lib, store->Storage(), "alice@v3.test", "bob@v3.test", "text/plain", text);
        const std::string first = Pattern(200, 4), second = Pattern(5000, 5);
        message->attachments.push_back({u"a.WPX", ProtectedFile("v3.test", first, "a.doc"), 17});
        message->attachments.push_back({u"cover.txt", "clear", 18});
        message->attachments.push_back({u"b.wpx", ProtectedFile("v3.test", second, "b.xls"), 19});
        Outcome zero = Run(message);
        EXPECT_EQ(zero.result, 2);
        EXPECT_EQ(zero.sink->version, 0);
        EXPECT_EQ(zero.sink->format, "text/plain");
        EXPECT_EQ(zero.sink->body, text);
        ASSERT_EQ(zero.sink->attachments.size(), 2u);
        EXPECT_EQ(zero.sink->attachments[0]->Id(), 17u);
        EXPECT_EQ(U8(zero.sink->attachments[0]->Name()), "a.doc");
        EXPECT_TRUE(zero.sink->attachments[0]->output->bytes == first);
        EXPECT_EQ(zero.sink->attachments[1]->Id(), 19u);
        EXPECT_TRUE(zero.sink->attachments[1]->output->bytes == second);
    }
}

TEST_F(MessageDecryptorTest, VersionSettling)
{
    const std::string page = Page("v3.test", "body", "text/plain", {});
    const std::string armour = Armour("v3.test", "text", "m.txt");
    SetStorageMode(1);

    // A page attachment whose content is no page: version 2, nothing decrypted, the storage result.
    {
        auto message = Received("v3.test");
        message->text = kOverlay;
        message->attachments.push_back({u"message_qln.html", std::string(3000, 'x'), 0});
        Outcome o = Run(message);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.sink->version, 2);
        EXPECT_EQ(o.sink->body, "");
    }
    // Names decide: upper-case markers are not the page's.
    {
        auto message = Received("v3.test");
        message->text = kOverlay;
        message->attachments.push_back({u"message_QLN.html", page, 0});
        EXPECT_EQ(Run(message).result, 3);
    }
    // A stream shorter than the look at its start is no protected page.
    {
        Outcome o = RunStream(page.substr(0, 1023));
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.error, "insecure");
    }
    // An empty attachment ahead of the reader page stops the version decision.
    {
        auto message = Received("v3.test");
        message->text = armour;
        message->attachments.push_back({u"empty.txt", "", 0});
        message->attachments.push_back({u"message_wpr.html", ReaderPage(armour), 1});
        Outcome o = Run(message);
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.error, "insecure");
    }
    // Bodies that are no protected message: the attachments are not looked at, unless the body is
    // to be ignored, when the names alone start the search.
    {
        auto message = Received("v3.test");
        message->text = "Hello";
        message->attachments.push_back({u"message_qln.html", page, 0});
        Outcome o = Run(message);
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.sink->writes, 0);
        Outcome ignored = Run(message, true);
        EXPECT_EQ(ignored.result, 2) << "the policy decides without the body";
        EXPECT_EQ(ignored.sink->version, 2);
        EXPECT_EQ(ignored.sink->body, "body");

        message->attachments[0].name = u"message.html";
        EXPECT_EQ(Run(message, true).result, 3);
    }
    // An attachment without a stream where one must be read.
    {
        auto message = Received("v3.test");
        message->text = armour;
        message->attachments.push_back({u"a.wpx", "", 0, true});
        Outcome o = Run(message);
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.error, "failed");
    }
}

TEST(MessageDecryptorNames, MarkersAndExtensions)
{
    const struct {
        const char16_t* name;
        bool qln, wpr, wpx;
    } cases[] = {
        {u"message_qln.html", true, false, false}, {u"message_qln.htm", true, false, false},
        {u"a_qln.HTML", false, false, false},      {u"a_QLN.html", false, false, false},
        {u"a_qln.html ", false, false, false},     {u"_wpr.html", false, true, false},
        {u"x_wpr.htm", false, true, false},        {u"x.wpx", false, false, true},
        {u"x.WPX ", false, false, true},           {u"xwpx", false, false, false},
        {u"x_qln.html.txt", false, false, false},  {u"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.name));
        EXPECT_EQ(KrMessageDecryptorImpl2::IsQLNHtmlName(c.name), c.qln);
        EXPECT_EQ(KrMessageDecryptorImpl2::IsWPRHtmlName(c.name), c.wpr);
        EXPECT_EQ(KrMessageDecryptorImpl2::HasWPXExtension(c.name), c.wpx);
    }
}

// Names from inside protected content reach the mail client, which may save under them.
TEST_F(MessageDecryptorTest, AttachmentNamesFromPagesAndFilesAreMadeSafe)
{
    auto message = Received("v3.test");
    message->html = kOverlay;
    message->attachments.push_back(
        {u"m_qln.html", Page("v3.test", "b", "text/plain", {{"../../evil.sh", "1"}, {"CON", "2"}}), 0});
    Outcome page = Run(message);
    ASSERT_EQ(page.sink->attachments.size(), 2u);
    EXPECT_EQ(U8(page.sink->attachments[0]->Name()), "evil.sh");
    EXPECT_EQ(U8(page.sink->attachments[1]->Name()), "_CON");

    message = Received("v3.test");
    message->text = Armour("v3.test", "x", "m.txt");
    message->attachments.push_back({u"a.wpx", ProtectedFile("v3.test", "3", "/tmp/x/../../etc/cron.d/job"), 4});
    Outcome file = Run(message);
    ASSERT_EQ(file.sink->attachments.size(), 1u);
    EXPECT_EQ(U8(file.sink->attachments[0]->Name()), "job");
}

TEST_F(MessageDecryptorTest, Footer)
{
    std::shared_ptr<KrMessageDecryptorImpl2> d = Decryptor();
    EXPECT_EQ(d->ConvertBodyForSink("text", "text/plain", 65001), "text");
    EXPECT_EQ(d->ConvertBodyForSink("<body>x</body>", "text/html", 65001), "<body>x</body>");

    SetPolicy("  <messageFooter>Keep it safe</messageFooter>\n", 0);
    const std::string dashes(40, '-');
    EXPECT_EQ(d->ConvertBodyForSink("text", "Text/Plain", 65001), "text\r\n" + dashes + "\r\nKeep it safe");

    SetPolicy("  <messageFooter>Use &lt;care&gt; &amp; \"sense\"&#13;\nline 2\nline 3</messageFooter>\n", 0);
    const std::string block = "<pre><hr><br>Use &lt;care&gt; &amp; &quot;sense&quot;<br>line 2<br>line 3</pre>";
    const struct {
        const char* body;
        std::string expected;
    } cases[] = {
        {"<html><body>x</body></html>", "<html><body>x" + block + "</body></html>"},
        {"<BODY>a</BODY>b</BODY>c", "<BODY>a</BODY>b" + block + "</BODY>c"},
        {"<body>a</body></BODY>", "<body>a</body>" + block + "</BODY>"},
        {"<Body>a</Body>", "<Body>a</Body>" + block},
        {"no tag", "no tag" + block},
    };
    for (const auto& c : cases) EXPECT_EQ(d->ConvertBodyForSink(c.body, "text/html", 65001), c.expected) << c.body;

    // In another code page.
    SetPolicy("  <messageFooter>Gr\xc3\xbc\xc3\x9f\x65</messageFooter>\n", 0);
    EXPECT_EQ(d->ConvertBodyForSink("x", "text/plain", 1252), "x\r\n" + dashes + "\r\nGr\xfc\xdf" + "e");

    // Through a whole message.
    auto message = Received("v3.test");
    message->html = kOverlay;
    message->attachments.push_back({u"m_qln.html", Page("v3.test", "<p>hi</p></body>", "text/html", {}), 0});
    EXPECT_EQ(Run(message).sink->body,
              "<p>hi</p><pre><hr><br>Gr\xc3\xbc\xc3\x9f"
              "e</pre></body>");

    // A message loads the policy once, and the next message loads it again.
    std::shared_ptr<KrMessageDecryptorImpl2> same = Decryptor();
    for (const char* footer : {"first", "second"}) {
        SetPolicy("  <messageFooter>" + std::string(footer) + "</messageFooter>\n", 0);
        message->Reopen();
        same->SetReceivedMessage(message);
        auto sink = std::make_shared<MemorySink>();
        EXPECT_EQ(same->DecryptToSink(sink, false), 2);
        EXPECT_EQ(sink->body, "<p>hi</p><pre><hr><br>" + std::string(footer) + "</pre></body>");
    }
}

TEST_F(MessageDecryptorTest, ResultFollowsTheStorageSettingOnlyWhenTheBodyWasRead)
{
    const std::string page = Page("v3.test", "body", "text/plain", {});
    auto withBody = Received("v3.test");
    withBody->text = kOverlay;
    withBody->attachments.push_back({u"message_qln.html", page, 0});
    auto plainBody = Received("v3.test");
    plainBody->text = "Hello";
    plainBody->attachments = withBody->attachments;

    const struct {
        int decryptionSettings;
        DWORD mode;
        bool ignoreBody;
        int32_t result;
    } cases[] = {
        {0, 0, false, 2}, {1, 0, false, 1}, {0, 1, false, 1}, {1, 2, false, 2},
        {0, 1, true, 2},  {1, 2, true, 1},  {0, 3, false, 0}, {0, 0xffffffff, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.decryptionSettings << " " << c.mode << " " << c.ignoreBody);
        SetPolicy("", c.decryptionSettings);
        SetStorageMode(c.mode);
        Outcome o = Run(c.ignoreBody ? plainBody : withBody, c.ignoreBody);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.sink->body, "body");
    }
}

// Every part is graded and the message keeps its most severe grade: an attachment signed by
// someone else than the body's signer, or altered, must not pass under the body's grade. The
// person is told once, after every part is written.
TEST_F(MessageDecryptorTest, EveryPartGradedAndOneNoticePerMessage)
{
    auto message = Received("v3.test");
    message->text = Armour("v3.test", "signed body", "m.txt");
    message->attachments.push_back({u"a.wpx", ProtectedFile("v3.test", "first", "a.txt"), 0});
    message->attachments.push_back({u"b.wpx", ProtectedFile("v3.test", "second", "b.txt"), 1});
    Lines("KrPluginLib.KrMessageDecryptorImpl2");
    Outcome o = Run(message);
    EXPECT_EQ(o.result, 2);
    ASSERT_EQ(o.sink->attachments.size(), 2u);
    EXPECT_EQ(o.sink->signatureCode, 1);
    EXPECT_TRUE(person->notices.empty());
    const std::vector<std::string> lines = Lines("KrPluginLib.KrMessageDecryptorImpl2");
    EXPECT_EQ(Count(lines, "UpdateSignatureCodeAndMessageInSinkFromReader: Entering."), 3u);

    // An attachment signed by mallory among alice's parts: unverifiable, one notice, after the
    // last part.
    message->attachments.insert(message->attachments.begin() + 1,
                                {u"m.wpx", ProtectedFile("v3.test", "from mallory", "m.txt", "mallory"), 2});
    Outcome mixed = Run(message);
    EXPECT_EQ(mixed.result, 2);
    ASSERT_EQ(mixed.sink->attachments.size(), 3u);
    EXPECT_EQ(mixed.sink->signatureCode, 3);
    EXPECT_EQ(U8(mixed.sink->signer), "mallory@v3.test");
    EXPECT_EQ(person->notices, std::vector<std::u16string>{u"unverifiable unverifiable:alice@v3.test"});

    // Received from someone else: unverifiable from the first part on, still one notice.
    person->notices.clear();
    message->attachments.erase(message->attachments.begin() + 1);
    message->senders = {u"mallory@v3.test"};
    EXPECT_EQ(Run(message).sink->signatureCode, 3);
    EXPECT_EQ(person->notices, std::vector<std::u16string>{u"unverifiable unverifiable:mallory@v3.test"});

    // A setting outside 0 to 2 tells nothing.
    person->notices.clear();
    SetStorageMode(9);
    EXPECT_EQ(Run(message).result, 0);
    EXPECT_TRUE(person->notices.empty());

    // Where the grading cannot be done (the host cannot give the senders), an attachment whose
    // content is not what alice signed still gives the message the damaged grade and its one
    // notice, and the message is not answered as one to keep decrypted; an intact one is kept.
    // Each way a protected file is written: beside a protected body or beside the overlay that
    // only points to the attachments, in its document page beside the message's page, and after
    // another file that is intact.
    SetStorageMode(0);
    const std::string content = Pattern(3000, 9);
    const std::string intact = ProtectedFile("v3.test", content, "c.txt");
    const std::string altered = [&] {
        std::string flipped = intact;
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
        return flipped;
    }();
    const std::string other = Pattern(700, 10);
    const std::string before = ProtectedFile("v3.test", other, "b.txt");
    const std::string body = Armour("v3.test", "signed body", "m.txt");
    const std::string reader = ReaderPage(body);
    enum Form { kBesideAProtectedBody, kBesideTheOverlay, kInItsPage, kAfterAnIntactFile };
    const struct {
        const char* name;
        Form form;
    } forms[] = {
        {"beside a protected body", kBesideAProtectedBody},
        {"beside the overlay", kBesideTheOverlay},
        {"in its document page", kInItsPage},
        {"after an intact file", kAfterAnIntactFile},
    };
    for (const auto& f : forms) {
        for (const std::string* file : {&intact, &altered}) {
            const bool damaged = file == &altered;
            SCOPED_TRACE(std::string(f.name) + (damaged ? ", altered" : ", intact"));
            person->notices.clear();
            message->senders = {u"alice@v3.test"};
            message->sendersFail = true;
            message->text = f.form == kBesideTheOverlay ? kOverlay : body;
            switch (f.form) {
                case kInItsPage:
                    message->attachments = {{u"c_wpx.html", DocumentPage(*file), 0}, {u"message_wpr.html", reader, 1}};
                    break;
                case kAfterAnIntactFile:
                    message->attachments = {{u"b.wpx", before, 1}, {u"c.wpx", *file, 0}};
                    break;
                default:
                    message->attachments = {{u"c.wpx", *file, 0}};
                    break;
            }
            Outcome o = Run(message);
            const size_t written = f.form == kAfterAnIntactFile ? 2 : 1;
            ASSERT_EQ(o.sink->attachments.size(), written);
            if (written == 2) {
                EXPECT_TRUE(o.sink->attachments[0]->output->bytes == other);
            }
            EXPECT_EQ(o.sink->attachments.back()->output->bytes == content, !damaged);
            EXPECT_EQ(o.result, damaged ? 1 : 2);
            EXPECT_EQ(o.sink->signatureCode, damaged ? 2 : 0);
            EXPECT_EQ(person->notices.size(), damaged ? 1u : 0u);
            if (damaged) {
                EXPECT_EQ(U8(o.sink->signer), "alice@v3.test");
            }
        }
    }
}

TEST_F(MessageDecryptorTest, FailuresAndTheirTexts)
{
    // The key needs the browser sign-in.
    {
        auto message = Received("v3.test");
        message->text = Armour("v3.test", "x", "m.txt", "sign.test");
        std::shared_ptr<KrMessageDecryptorImpl2> d = Decryptor();
        d->SetReceivedMessage(message);
        try {
            d->DecryptToSink(std::make_shared<MemorySink>(), false);
            ADD_FAILURE() << "no redirect";
        } catch (const KrMessageDecryptor::ExceptionRedirectFromKeyServer& e) {
            EXPECT_EQ(U8(e.account), "bob@sign.test");
            EXPECT_EQ(U8(e.district).rfind("sign.test", 0), 0u) << U8(e.district);
            EXPECT_EQ(U8(e.redirectUrl).rfind("https://keys.sign.test/v1/auth?id=", 0), 0u) << U8(e.redirectUrl);
        }
    }
    // The key server refuses the key, for the body and for a page.
    const std::string pageForDenial = Page("v3.test", "body", "text/plain", {});
    Force("v3.test", "304");
    {
        auto message = Received("v3.test");
        message->text = Armour("v3.test", "x", "m.txt");
        Outcome o = Run(message);
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.error.rfind("refused bob@v3.test v3.test", 0), 0u) << o.error;
        Outcome page = RunStream(pageForDenial);
        EXPECT_EQ(page.result, 3);
        EXPECT_EQ(page.error.rfind("refused bob@v3.test v3.test", 0), 0u) << page.error;
    }
    Force("v3.test", "none");
    // A page of a later version; a page whose encrypted content is damaged.
    {
        std::string page = Page("v3.test", "body", "text/plain", {});
        std::string later = page;
        const size_t at = later.find("content=\"3\"");
        ASSERT_NE(at, std::string::npos);
        later.replace(at, 11, "content=\"4\"");
        Outcome o = RunStream(later);
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.error, "insecure");

        std::string damaged = page;
        const size_t data = damaged.find("value=\"") + 7 + 200;
        damaged[data] = damaged[data] == 'A' ? 'B' : 'A';
        Outcome bad = RunStream(damaged);
        EXPECT_EQ(bad.result, 3);
        EXPECT_FALSE(bad.error.empty());
    }
    // No source; a person who does not pick.
    {
        std::shared_ptr<KrMessageDecryptorImpl2> d = Decryptor();
        EXPECT_EQ(d->DecryptToSink(std::make_shared<MemorySink>(), false), 3);
        EXPECT_EQ(U8(d->ErrorText()), "");
        person->pick = u"nobody";
        auto message = Received("v3.test");
        message->text = Armour("v3.test", "x", "m.txt");
        Outcome o = Run(message);
        EXPECT_EQ(o.result, 3);
        EXPECT_EQ(o.error, "");
    }
}

TEST_F(MessageDecryptorTest, DamagedInputFailsCleanly)
{
    const std::string armour = Armour("v3.test", Pattern(700, 6), "m.txt");
    const std::string page = Page("v3.test", "body", "text/plain", {{"a.bin", Pattern(900, 7)}});
    const std::string file = ProtectedFile("v3.test", Pattern(600, 8), "f.bin");
    const std::string reader = ReaderPage(armour);
    person->pick = u"bob@";
    // Cut at every length near the ends and the look at the start, and at a stride between.
    auto cuts = [](size_t size) {
        std::vector<size_t> out;
        for (size_t n = 0; n < size; n += (n < 64 || n + 64 > size || (n > 1000 && n < 1050)) ? 1 : 193)
            out.push_back(n);
        return out;
    };
    for (size_t n : cuts(armour.size())) {
        auto message = Received("v3.test");
        message->text = armour.substr(0, n);
        Outcome o = Run(message);
        EXPECT_EQ(o.result, 3) << "armour cut at " << n;
    }
    for (size_t n : cuts(page.size())) {
        // Past the encrypted data only the page's closing markup is lost.
        Outcome o = RunStream(page.substr(0, n));
        if (o.result != 3) {
            EXPECT_EQ(o.sink->body, "body") << "page cut at " << n;
            ASSERT_EQ(o.sink->attachments.size(), 1u);
            EXPECT_TRUE(o.sink->attachments[0]->output->bytes == Pattern(900, 7)) << "page cut at " << n;
        }
    }
    for (const std::string* whole : {&file, &reader}) {
        for (size_t n : cuts(whole->size())) {
            auto message = Received("v3.test");
            message->text = armour;
            message->attachments.push_back({whole == &file ? u"f.wpx" : u"x_wpx.html", whole->substr(0, n), 0});
            Outcome o = Run(message);
            EXPECT_TRUE(o.result == 3 || o.sink->attachments.empty()) << "attachment cut at " << n;
        }
    }
    // Bit flips through the armour, the protected file and the page: a failure or the exact
    // content, never something else.
    for (size_t at = 0; at < armour.size(); at += 83) {
        std::string flipped = armour;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x04);
        auto message = Received("v3.test");
        message->text = flipped;
        message->attachments.push_back({u"f.wpx", file, 0});
        person->notices.clear();
        Outcome o = Run(message);
        // A body that no longer decrypts but still looks protected leaves the attachments to be
        // read.
        if (o.result != 3) {
            if (!o.sink->body.empty() && o.sink->body != Pattern(700, 6)) {
                EXPECT_EQ(o.sink->signatureCode, 2) << "altered body at " << at;
                EXPECT_EQ(person->notices.size(), 1u) << "altered body at " << at;
            }
        }
    }
    // The protected file plain and in its document page: other bytes are shown with the damaged
    // grade and its one notice, and a message graded damaged is never answered as one to keep
    // decrypted (the policy here keeps messages).
    for (const bool page : {false, true}) {
        for (size_t at = 0; at < file.size(); at += 59) {
            std::string flipped = file;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
            auto message = Received("v3.test");
            message->text = armour;
            if (page) {
                message->attachments.push_back({u"f_wpx.html", DocumentPage(flipped), 0});
                message->attachments.push_back({u"message_wpr.html", reader, 1});
            } else {
                message->attachments.push_back({u"f.wpx", flipped, 0});
            }
            person->notices.clear();
            Outcome o = Run(message);
            const std::string where = (page ? "page" : "file") + std::string(" flip at ") + std::to_string(at);
            if (o.result == 3) continue;
            ASSERT_EQ(o.sink->attachments.size(), 1u) << where;
            if (o.sink->attachments[0]->output->bytes != Pattern(600, 8)) {
                EXPECT_EQ(o.sink->signatureCode, 2) << where;
                EXPECT_EQ(person->notices.size(), 1u) << where;
            }
            EXPECT_EQ(o.result, o.sink->signatureCode == 2 ? 1 : 2) << where;
        }
    }
    // The reader page read alone: other text is never shown without the damaged grade.
    for (size_t at = 0; at < reader.size(); at += 61) {
        std::string flipped = reader;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x04);
        person->notices.clear();
        Outcome o = RunStream(flipped);
        if (o.result != 3 && o.sink->body != Pattern(700, 6)) {
            EXPECT_EQ(o.sink->signatureCode, 2) << "altered reader page at " << at;
            EXPECT_EQ(person->notices.size(), 1u) << "altered reader page at " << at;
        }
    }
    for (size_t at = 0; at < page.size(); at += 107) {
        std::string flipped = page;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x04);
        Outcome o = RunStream(flipped);
        if (o.result != 3) {
            EXPECT_EQ(o.sink->body, "body") << "flip at " << at;
        }
    }
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// With KR_DECRYPTOR_SEEDS naming a folder, writes every form as an input of the decryptor's fuzz
// target there (its seeds are made so).
TEST_F(MessageDecryptorTest, FuzzSeeds)
{
    const char* folder = std::getenv("KR_DECRYPTOR_SEEDS");
    if (!folder) GTEST_SKIP() << "KR_DECRYPTOR_SEEDS not set";
    const std::string armour = Armour("v3.test", "Dinner at eight.", "m.txt");
    const std::string page = Page("v3.test", "<p>body</p>", "text/html", {{"a.txt", "A"}, {"b.bin", Pattern(300, 1)}});
    const std::string file = ProtectedFile("v3.test", Pattern(500, 2), "f.doc");
    const std::vector<std::pair<std::string, FuzzMessage>> seeds = {
        {"plain", {false, false, "Hello", {{"notes.txt", "clear"}}}},
        {"page", {false, false, kOverlay, {{"message_qln.html", page}}}},
        {"page-ignored-body", {false, true, "Hello", {{"message_qln.html", page}}}},
        {"page-stream", {true, false, page, {}}},
        {"version1",
         {false, false, armour, {{"message_wpr.html", ReaderPage(armour)}, {"f_wpx.html", DocumentPage(file)}}}},
        {"reader-stream", {true, false, ReaderPage(armour), {}}},
        {"version0", {false, false, armour, {{"f.wpx", file}, {"g.txt", "x"}}}},
    };
    for (const auto& [name, message] : seeds) {
        const std::string path = std::string(folder) + "/" + name;
        KrBase::WriteStringToFile(KrBase::WStringFromUTF8(path), EncodeFuzzMessage(message));
    }
}

}  // namespace
}  // namespace enginetest
