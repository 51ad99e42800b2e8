// The mail server's real encryptor over the add-in's composed message on store messages in the
// local district, and the protected form written back through the encryption sink.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../../../pluginlib/engine/tests/crypt_fixture.h"
#include "baselib/KrBase.h"
#include "crypt/tests/host_messages.h"
#include "district.h"
#include "message/TemporaryMessage.h"
#include "module/KrCOM2Module.h"
#include "outlook/EncryptionSink.h"
#include "outlook/EncryptionSource.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/OutlookComposedMessage.h"
#include "outlook/OutlookMessage.h"
#include "outlook/RtfHtml.h"
#include "platform/mapi_testing.h"
#include "platform/shell.h"
#include "platform/ui_driver.h"
#include "protocol.h"
#include "session/SessionParts.h"

namespace {

using platform::com::ComPtr;
using platform::mail::Property;
using platform::mail::PropertyRow;
namespace mail = platform::mail;

// Sends composed mail through an encryptor and checks the result from both ends: the stored
// message must hold no clear text, and a recipient must still be able to read the original. Each
// test builds a store message with Outgoing, passes it to SendAndWriteBack, and compares the
// decrypted page with what went in. The entry id that Outgoing fills in links the two steps,
// because the stored copy is read back by that id. The fixture sets up COM, the policy, a MAPI
// profile and a session first, and both helpers depend on them.
constexpr const char* kProfile = "Sending";
// Serves as the message body and as the text that must vanish. SendAndWriteBack also searches the
// stored properties for the single word "Quarterly", so a change of wording here has to keep that
// word or change the search too.
const std::string kClear = "Quarterly figures, final and confidential";

// Takes ownership of the string: it is copied by its stored length and then freed, so the caller
// must not touch it again. Null gives an empty string, and SysFreeString accepts null.
std::string Take(BSTR b)
{
    std::string s = b ? KrBase::UTF8StringFromW(std::u16string(b, SysStringLen(b))) : std::string();
    SysFreeString(b);
    return s;
}

// The address doubles as the display name, and the type (MAPI_TO or MAPI_CC here) decides which
// list the recipient lands in.
PropertyRow Recipient(const std::string& address, LONG type)
{
    return {Property::String8(PROP_ID(PR_ADDRTYPE_A), "SMTP"), Property::String8(PROP_ID(PR_EMAIL_ADDRESS_A), address),
            Property::String8(PROP_ID(PR_DISPLAY_NAME_A), address),
            Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_MAILUSER), Property::Long(PROP_ID(PR_RECIPIENT_TYPE), type)};
}

// Empty data still yields a complete row with an empty binary property; the empty.txt case relies
// on that.
PropertyRow File(const std::string& name, const std::string& data)
{
    return {Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
            Property::String8(PROP_ID(PR_ATTACH_LONG_FILENAME_A), name),
            Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), data)};
}

class ComposedMessageCrypt : public enginetest::CryptEngineTest {
protected:
    void SetUp() override
    {
        CryptEngineTest::SetUp();
        CoInitialize(nullptr);
        CKrCOM2Module::Instance().Attach();
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);
        defaults_ = std::make_unique<comcrypt::DefaultPromptsRegistration>();
        Enrol(u"alice@open.test");
        comcrypt::HostPrompts::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&prompts_));
        // The template is escaped so that its own markup characters stay text inside the element
        // and are not parsed as part of the policy.
        const std::string policy = "<clientPolicy version=\"2\"><qlr2Template>" +
                                   krdistrict::XmlEscape(krdistrict::TestQln2Template()) +
                                   "</qlr2Template></clientPolicy>";
        const std::string path = KrBase::UTF8StringFromW(UserFolder()) + "/incoming-policy.xml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the store loads it on the next line.
        std::ofstream(path, std::ios::binary) << policy;
        store->SetPolicyFromFilepath(KrBase::WStringFromUTF8(path));

        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        mail::StoreSetup setup;
        setup.displayName = u"Mailbox";
        setup.provider = mail::kPrivateMailboxProvider;
        setup.isDefault = true;
        ASSERT_EQ(mail::CreateProfile(kProfile, {setup}, true), S_OK);
        // No profile name is given, so the logon relies on the profile created just above.
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session_), S_OK);
        gKrMapi = &krMapi_;
        // The level is a process-wide global. It is saved here so that TearDown can put it back
        // and other tests don't inherit the 7.
        level_ = gGlobals.m_versionLevel;
        gGlobals.m_versionLevel = 7;
    }
    void TearDown() override
    {
        gGlobals.m_versionLevel = level_;
        // The global points at a member of this fixture, so it must not outlive the test.
        gKrMapi = nullptr;
        // MAPI and COM pointers are released before the matching uninitialize call, since an
        // object must not be released after its library has shut down.
        session_ = nullptr;
        MAPIUninitialize();
        prompts_ = nullptr;
        defaults_.reset();
        platform::ui::ResetDriver();
        driver_.reset();
        platform::ClearLaunchJournalModeSetting();
        CoUninitialize();
        CryptEngineTest::TearDown();
    }

    // A saved outgoing message of alice's, opened for writing.
    ComPtr<IMessage> Outgoing(const PropertyRow& body, const std::vector<PropertyRow>& attachments, std::string* id)
    {
        const std::vector<PropertyRow> recipients = {Recipient("bob@open.test", MAPI_TO),
                                                     Recipient("carol@open.test", MAPI_CC)};
        PropertyRow props = body;
        // The common properties are appended to the body properties of the caller, who therefore
        // supplies only the editor format and the bodies.
        props.push_back(Property::Unicode(PROP_ID(PR_SUBJECT_W), u"March"));
        props.push_back(Property::Long(PROP_ID(PR_INTERNET_CPID), 1252));
        EXPECT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Outbox"),
                                   {props, attachments, recipients}, id),
                  S_OK);
        ComPtr<IMessage> message;
        ULONG type = 0;
        // Best access asks for write access where it can be had, which is needed because the
        // sender is set below and the protected form is saved later.
        EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(id->size()), reinterpret_cast<LPENTRYID>(id->data()),
                                      &IID_IMessage, MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&message)),
                  S_OK);
        // A named property has no fixed tag; the store maps the name to one, so the tag is looked
        // up on this message. The casts only satisfy MAPI's non-const pointer fields.
        MAPINAMEID sender{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
        sender.Kind.lpwstrName = const_cast<LPWSTR>(u"KROL2007_Sender_SMTP");
        SPropValue v{OutlookMessage::NamedPropTag(message.Get(), &sender, PT_STRING8), 0, {}};
        v.Value.lpszA = const_cast<LPSTR>("alice@open.test");
        EXPECT_EQ(HrSetOneProp(message.Get(), &v), S_OK);
        return message;
    }

    // Encrypts the message through the composed message, writes the result back through the sink
    // and saves it; answers what bob reads in the page.
    enginetest::PageContent SendAndWriteBack(IMessage* message, const std::string& id, const char* expectedFormat)
    {
        ComPtr<IMessageEncryptor> encryptor;
        EXPECT_EQ(krcom2::NewMessageEncryptor(user, store, u"ZIVEV/1", &encryptor), S_OK);
        encryptor->put_PluginUser(static_cast<IPluginUser*>(prompts_.Get()));
        ComPtr<ITemporaryMessage> temporary;
        CTemporaryMessage::CreateInstance(nullptr, IID_ITemporaryMessage, reinterpret_cast<void**>(&temporary));
        tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
        {
            // The composed message gets a raw pointer to this source. Declaring the source first
            // means it is destroyed last, so the pointer stays valid for the whole encryption. The
            // temporary message lives outside the block because it carries the result onward.
            OutlookEncryptionSource source(message);
            ComPtr<IComposedMessage> composed;
            EXPECT_EQ(COutlookComposedMessage::CreateInstance(nullptr, IID_IComposedMessage,
                                                              reinterpret_cast<void**>(&composed)),
                      S_OK);
            static_cast<COutlookComposedMessage*>(composed.Get())->SetSource(&source);
            EXPECT_EQ(encryptor->get_EncryptionResult(0, composed.Get(), temporary.Get(), 0, &result), S_OK);
        }
        EXPECT_EQ(result, ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND);
        BSTR format = nullptr, original = nullptr, body = nullptr;
        LONG codePage = 0;
        EXPECT_EQ(temporary->get_Body(&format, &original, &codePage, &body), S_OK);
        // This is the format of the protected body, not of the original: the plain text test also
        // expects text/html here and finds text/plain only after decryption.
        EXPECT_EQ(Take(format), expectedFormat);
        SysFreeString(original);
        const std::string cipherBody = Take(body);
        EXPECT_EQ(cipherBody.find(kClear), std::string::npos);

        // Written back as the send path does: the attachments first, then the bodies.
        std::string page;
        {
            OutlookEncryptionSink sink(message);
            // The count goes to zero before anything is appended, and the check further down
            // expects exactly one stored attachment even where the message started with three.
            sink.SetAttachmentCount(0);
            LONG count = 0;
            temporary->get_AttachmentCount(&count);
            for (LONG i = 0; i < count; ++i) {
                LONG attachmentId = 0;
                BSTR name = nullptr;
                ComPtr<IUnknown> unknown;
                EXPECT_EQ(temporary->get_AttachmentItem(i, &attachmentId, &name, &unknown), S_OK);
                ComPtr<IStream> stream;
                if (unknown) unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
                const std::string nameText = Take(name);
                LARGE_INTEGER zero{};
                if (stream) stream->Seek(zero, STREAM_SEEK_SET, nullptr);
                if (nameText == "message_qln.html" && stream) {
                    // The page is gathered in pieces of up to 4096 bytes until a read returns
                    // nothing. With full reads, 10000 bytes arrive as 4096, 4096 and 1808.
                    char buffer[4096];
                    ULONG read = 0;
                    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) page.append(buffer, read);
                    // Reading has left the position at the end, so the stream is rewound for the
                    // sink to get the whole page as well.
                    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
                }
                sink.AppendAttachment(KrBase::WStringFromUTF8(nameText), stream.Get());
            }
            sink.SetHtmlAndTextCipher(cipherBody, "", 65001, 65001);
            // The save must come before ReadMessage, which fetches the message from the store by
            // id and not from this open object.
            EXPECT_EQ(message->SaveChanges(0), S_OK);
        }
        mail::MessageSetup stored;
        EXPECT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
        for (const Property& p : stored.props) {
            std::string raw = p.text;
            // Compressed RTF could hide the word from a plain search, so it is unpacked first;
            // other properties are searched as they are.
            if (p.tag == PR_RTF_COMPRESSED) mail::DecompressRtf(p.text, &raw);
            EXPECT_EQ(raw.find("Quarterly"), std::string::npos) << std::hex << p.tag;
            EXPECT_EQ(p.wideText.find(u"Quarterly"), std::u16string::npos) << std::hex << p.tag;
        }
        EXPECT_EQ(stored.attachments.size(), 1u);
        for (const PropertyRow& attachment : stored.attachments)
            for (const Property& p : attachment) EXPECT_EQ(p.text.find("alpha-bytes"), std::string::npos);
        EXPECT_FALSE(page.empty());
        // An empty page has already failed the check above, so decryption is skipped and the
        // caller gets empty content.
        return page.empty() ? enginetest::PageContent{} : ReadPage(page, "bob@open.test");
    }

    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    std::unique_ptr<comcrypt::DefaultPromptsRegistration> defaults_;
    ComPtr<comcrypt::HostPrompts> prompts_;
    ComPtr<IMAPISession> session_;
    KrMapi krMapi_;
    // Holds the saved level. The 9 counts only if an assertion stops SetUp before the save,
    // because TearDown still runs then and writes this value back.
    int level_ = 9;
};

TEST_F(ComposedMessageCrypt, AnHtmlMessageWithAttachmentsIsProtectedAndNoClearBodyStays)
{
    std::string id;
    // An embedded image the encryptor cannot carry: the user goes on without it.
    PropertyRow image = File("logo.png", "image-bytes");
    // The content id is what sets this row apart from the ordinary files and makes it an embedded
    // image.
    image.push_back(Property::String8(PROP_ID(PR_ATTACH_CONTENT_ID_A), "logo@x"));
    auto message = Outgoing({Property::Long(PROP_ID(PR_MSG_EDITOR_FORMAT), 2),
                             Property::Binary(PROP_ID(PR_HTML), "<html><body>" + kClear + "</body></html>"),
                             Property::Unicode(PROP_ID(PR_BODY_W), KrBase::WStringFromUTF8(kClear))},
                            {File("figures.csv", "alpha-bytes"), File("empty.txt", ""), image}, &id);
    enginetest::PageContent read = SendAndWriteBack(message.Get(), id, "text/html");
    EXPECT_NE(read.body.find(kClear), std::string::npos);
    EXPECT_EQ(read.contentType, "text/html");
    // Three attachments go in and two come back, since the embedded image is left out. The
    // assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(read.attachments.size(), 2u);
    EXPECT_EQ(read.attachments[0], (std::pair<std::string, std::string>{"figures.csv", "alpha-bytes"}));
    EXPECT_EQ(read.attachments[1], (std::pair<std::string, std::string>{"empty.txt", ""}));
    EXPECT_EQ(read.to, std::vector<std::string>{"bob@open.test"});
    EXPECT_EQ(read.cc, std::vector<std::string>{"carol@open.test"});
}

// The body travels in an HTML wrapper, yet the reader must be told that the original was plain
// text.
TEST_F(ComposedMessageCrypt, ATextMessageIsProtected)
{
    std::string id;
    auto message = Outgoing({Property::Long(PROP_ID(PR_MSG_EDITOR_FORMAT), 1),
                             Property::Unicode(PROP_ID(PR_BODY_W), KrBase::WStringFromUTF8(kClear))},
                            {}, &id);
    enginetest::PageContent read = SendAndWriteBack(message.Get(), id, "text/html");
    EXPECT_NE(read.body.find(kClear), std::string::npos);
    EXPECT_EQ(read.contentType, "text/plain");
}

// The message holds the same text as RTF and as HTML. The reader gets HTML, and the stored RTF
// copy must lose the clear text too, which SendAndWriteBack checks after unpacking it.
TEST_F(ComposedMessageCrypt, AnRtfMessageTravelsAsHtml)
{
    std::string id;
    auto message = Outgoing({Property::Long(PROP_ID(PR_MSG_EDITOR_FORMAT), 3),
                             Property::Binary(PROP_ID(PR_RTF_COMPRESSED),
                                              mail::CompressRtf("{\\rtf1\\ansi\\ansicpg1252 " + kClear + "\\par}")),
                             Property::Binary(PROP_ID(PR_HTML), "<html><body>" + kClear + "</body></html>")},
                            {}, &id);
    enginetest::PageContent read = SendAndWriteBack(message.Get(), id, "text/html");
    EXPECT_NE(read.body.find(kClear), std::string::npos);
    EXPECT_EQ(read.contentType, "text/html");
}

}  // namespace
