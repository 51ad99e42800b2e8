// The message file the test mail clients deliver mail through: a round trip between two profiles
// whose stores number named properties differently, a fixed byte fixture, and refusals of cut and
// malformed files that leave the receiving folder as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/com_ptr.h"
#include "platform/core_guid.h"
#include "platform/core_testroot_gtest.h"
#include "platform/mapi_testing.h"

namespace {

using platform::com::ComPtr;
using platform::mail::MessageFile;
using platform::mail::MessageFileName;
using platform::mail::Property;
using platform::mail::PropertyRow;
namespace mail = platform::mail;

// The fixture holds this GUID in its memory layout, so the first field, 00020329, appears there as
// the bytes 29 03 02 00.
constexpr GUID kPublicStrings = platform::MakeGuid("{00020329-0000-0000-C000-000000000046}");
constexpr GUID kCommon = platform::MakeGuid("{00062008-0000-0000-C000-000000000046}");

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes)
{
    // The stream is a temporary, so the file is flushed and closed before the function returns;
    // any old content is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A message of every property type the store keeps, with named properties of both kinds.
MessageFile Sample()
{
    MessageFile file;
    // A name's place in this list gives its id in the message: the first is 0x8000, the second
    // 0x8001. The properties below with those ids depend on this order.
    file.names = {MessageFileName{kPublicStrings, MNID_STRING, 0, u"X-ZUV-Encrypted"},
                  MessageFileName{kCommon, MNID_ID, 0x8514, {}}};
    // The values are picked for their edges: a character outside the 16-bit range, a binary value
    // with a zero byte and 0xFF inside (hence the explicit length of 9), empty strings within
    // multi-valued properties, and a negative number.
    file.message.props = {Property::Unicode(0x0037, u"Gr\u00fc\u00dfe \U0001F600"),
                          Property::String8(0x001A, "IPM.Note"),
                          Property::Long(0x0E07, 9),
                          Property::Boolean(0x0E1F, true),
                          Property::SysTime(0x0039, 0x01DC6E1234567890ULL),
                          Property::Binary(0x1013, std::string("<p>\0\xff</p>", 9)),
                          Property::MultiString8(0x8000, {"class=a", ""}),
                          Property::MultiUnicode(0x3A50, {u"x", u""}),
                          Property::Error(0x0E08, static_cast<HRESULT>(0x8004010F)),
                          Property::Long(0x8001, -1)};
    // These three are filled in field by field: the lowest 16-bit number, a negative 64-bit one,
    // and a list whose single entry is three zero bytes.
    Property i2, i8, binaries;
    i2.tag = PROP_TAG(PT_I2, 0x0017);
    i2.number = -32768;
    i8.tag = PROP_TAG(PT_I8, 0x6001);
    i8.largeNumber = -2;
    binaries.tag = PROP_TAG(PT_MV_BINARY, 0x3A51);
    binaries.texts = {std::string(3, '\0')};
    file.message.props.insert(file.message.props.end(), {i2, i8, binaries});
    // The first attachment has empty data, which must survive as an empty value and not vanish.
    // The second keeps its data as the last property; the large-message test replaces it there.
    file.message.attachments = {{Property::Long(0x3705, 1), Property::Binary(0x3701, "")},
                                {Property::Unicode(0x3707, u"a.txt"), Property::Binary(0x3701, "bytes")}};
    file.message.recipients = {{Property::String8(0x3003, "bob@x.test"), Property::Long(0x0C15, 1)}};
    return file;
}

// The whole message as it lies in the file: the fixture holds these bytes.
const std::string kFixture = std::string("KRMSG001") +
                             // one name: PS_PUBLIC_STRINGS, string, "Ab"
                             std::string("\x01\x00\x00\x00", 4) +
                             std::string("\x29\x03\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16) +
                             std::string(
                                 "\x01\x00\x00\x00\x04\x00\x00\x00"
                                 "A\0b\0",
                                 12) +
                             // the message: PR_SUBJECT_A "Hi" and the named PT_LONG 7
                             std::string("\x02\x00\x00\x00", 4) + std::string("\x1E\x00\x37\x00", 4) +
                             std::string(
                                 "\x02\x00\x00\x00"
                                 "Hi",
                                 6) +
                             std::string("\x03\x00\x00\x80", 4) + std::string("\x07\x00\x00\x00", 4) +
                             // no attachments, one recipient row with PR_RECIPIENT_TYPE 2
                             std::string("\x00\x00\x00\x00", 4) + std::string("\x01\x00\x00\x00", 4) +
                             std::string("\x01\x00\x00\x00", 4) + std::string("\x03\x00\x15\x0C", 4) +
                             std::string("\x02\x00\x00\x00", 4);

// The fixture pins the layout in both directions, so a change made to the encoder and the decoder
// alike still fails here. The sample then covers the property types and the attachments that the
// fixture lacks.
TEST(MessageFile, ReadsTheFixtureAndWritesItBackByteForByte)
{
    MessageFile file;
    std::string error;
    ASSERT_TRUE(mail::DecodeMessageFile(kFixture, &file, &error)) << error;
    ASSERT_EQ(file.names.size(), 1u);
    EXPECT_EQ(file.names[0], (MessageFileName{kPublicStrings, MNID_STRING, 0, u"Ab"}));
    EXPECT_EQ(file.message.props, (PropertyRow{Property::String8(0x0037, "Hi"), Property::Long(0x8000, 7)}));
    EXPECT_TRUE(file.message.attachments.empty());
    EXPECT_EQ(file.message.recipients, (std::vector<PropertyRow>{{Property::Long(0x0C15, 2)}}));
    EXPECT_EQ(mail::EncodeMessageFile(file), kFixture);

    const MessageFile sample = Sample();
    const std::string bytes = mail::EncodeMessageFile(sample);
    MessageFile back;
    ASSERT_TRUE(mail::DecodeMessageFile(bytes, &back, &error)) << error;
    EXPECT_EQ(back.names, sample.names);
    EXPECT_EQ(back.message.props, sample.message.props);
    EXPECT_EQ(back.message.attachments, sample.message.attachments);
    EXPECT_EQ(back.message.recipients, sample.message.recipients);
}

// Each proper prefix must be reported as cut short, including the empty one and those that end
// inside the signature, so a truncated file is never mistaken for one of another kind.
TEST(MessageFile, EveryCutIsRefused)
{
    for (const std::string& whole : {kFixture, mail::EncodeMessageFile(Sample())}) {
        for (std::size_t n = 0; n < whole.size(); ++n) {
            MessageFile file;
            std::string error;
            EXPECT_FALSE(mail::DecodeMessageFile(whole.substr(0, n), &file, &error)) << n;
            EXPECT_NE(error.find("cut short"), std::string::npos) << n << ": " << error;
        }
    }
}

TEST(MessageFile, RefusesWhatItsGrammarDoesNotAllow)
{
    // Bytes of the fixture replaced at `at` (or, with an empty `with`, `extra` appended).
    struct Case {
        const char* name;
        std::size_t at;
        std::string with;
        const char* error;
    };
    // Offsets into kFixture: 8 bytes of signature, 4 of name count and 16 of GUID put the name's
    // kind at 28 and its byte length at 32. After the 4 bytes of "Ab" the property count stands at
    // 40 and the first tag at 44. That tag, a length and "Hi" take 10 bytes, so the named tag is
    // at 54. Any change to the fixture moves these.
    const std::size_t kind = 28, text = 32, props = 40, subject = 44, named = 54, recipientType = 74;
    // Tags and numbers are little-endian. The named id becomes 0x8001 although the file has one
    // name, which covers 0x8000 alone. The boolean case changes just the tag, so the recipient
    // type's value of 2 is read as a boolean. The 16-bit case stores 0x8000 in four bytes, 32768,
    // one more than a signed 16-bit number holds.
    const Case cases[] = {
        {"another signature", 0, "KRMSG002", "no \"KRMSG001\" signature"},
        {"a name's kind of 2", kind, std::string("\x02\x00\x00\x00", 4), "neither a number nor a string"},
        {"an empty name", text, std::string("\x00\x00\x00\x00", 4), "an empty property name"},
        {"odd length of a name", text, std::string("\x03\x00\x00\x00", 4), "odd length"},
        {"an unknown type", subject, std::string("\x0D\x00\x37\x00", 4), "unknown type"},
        {"a property id of 0", subject, std::string("\x1E\x00\x00\x00", 4), "without a valid id"},
        {"a named id beyond the names", named, std::string("\x03\x00\x01\x80", 4), "without a name"},
        {"a property twice", named, std::string("\x1E\x00\x37\x00", 4), "a property given twice"},
        {"a count beyond the bytes", props, std::string("\xFF\xFF\xFF\x0F", 4), "more properties than bytes"},
        {"recipient type as a boolean of 2", recipientType, std::string("\x0B\x00\x15\x0C", 4), "neither 0 nor 1"},
        {"a 16-bit value out of range", recipientType, std::string("\x02\x00\x15\x0C\x00\x80\x00\x00", 8),
         "out of its range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = kFixture;
        // Replaces as many bytes as it puts in, so all that follows keeps its offset and the
        // damaged field alone decides the error.
        bytes.replace(c.at, c.with.size(), c.with);
        MessageFile file;
        std::string error;
        EXPECT_FALSE(mail::DecodeMessageFile(bytes, &file, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }

    MessageFile file;
    std::string error;
    // A complete message with something behind it is refused too, so a decode that succeeds has
    // accounted for the whole input.
    EXPECT_FALSE(mail::DecodeMessageFile(kFixture + "x", &file, &error));
    EXPECT_NE(error.find("bytes after the message"), std::string::npos) << error;

    // The encoder writes a repeated name without complaint; it is the decoder that refuses it.
    MessageFile twice = Sample();
    twice.names.push_back(twice.names[0]);
    EXPECT_FALSE(mail::DecodeMessageFile(mail::EncodeMessageFile(twice), &file, &error));
    EXPECT_NE(error.find("a name given twice"), std::string::npos) << error;
    // What the file cannot carry is not written.
    MessageFile unnamed = Sample();
    // Takes away the name behind 0x8001, which a property of the sample still uses. The encoder
    // answers with an empty string.
    unnamed.names.pop_back();
    EXPECT_EQ(mail::EncodeMessageFile(unnamed), "");
}

// Gives each test a fresh root with two profiles of one mailbox each, so that a message can travel
// between stores that number names independently. MAPI is initialized after the root is set up and
// shut down before the root goes.
class MessageDelivery : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        mail::StoreSetup store;
        store.displayName = u"Mailbox";
        store.provider = mail::kPrivateMailboxProvider;
        store.isDefault = true;
        ASSERT_EQ(mail::CreateProfile("Alice", {store}, true), S_OK);
        ASSERT_EQ(mail::CreateProfile("Bob", {store}), S_OK);
    }
    void TearDown() override
    {
        MAPIUninitialize();
        PlatformRootTest::TearDown();
    }

    // The ids the profile's store gives the names (created when missing).
    static std::vector<ULONG> Ids(const char* profile, const std::vector<MessageFileName>& names)
    {
        ComPtr<IMAPISession> session;
        EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(profile), nullptr, MAPI_EXTENDED, &session), S_OK);
        const std::string id = mail::StoreEntryId(profile, 0);
        ComPtr<IMsgStore> store;
        EXPECT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(id.size()),
                                        reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())), nullptr,
                                        MAPI_BEST_ACCESS, &store),
                  S_OK);
        // Both vectors get their full size at once: pointers into them are handed to MAPI, and
        // growing them later would leave those pointers dangling.
        std::vector<MAPINAMEID> ids(names.size());
        std::vector<LPMAPINAMEID> pointers;
        std::vector<std::u16string> texts(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            ids[i].lpguid = const_cast<GUID*>(&names[i].guid);
            ids[i].ulKind = names[i].kind;
            // The name is copied because MAPINAMEID takes a pointer to non-const text; the copy
            // lives until the call is over.
            texts[i] = names[i].name;
            if (names[i].kind == MNID_STRING)
                ids[i].Kind.lpwstrName = texts[i].data();
            else
                ids[i].Kind.lID = names[i].id;
            pointers.push_back(&ids[i]);
        }
        LPSPropTagArray tags = nullptr;
        // MAPI_CREATE makes this more than a lookup: names the store does not know are registered,
        // in the order given. The tests use that to decide the numbering before a message is
        // added.
        EXPECT_EQ(store->GetIDsFromNames(static_cast<ULONG>(names.size()), pointers.data(), MAPI_CREATE, &tags), S_OK);
        std::vector<ULONG> out;
        // The tags also carry a type; only the id part is compared. If the call failed and left no
        // array, the result is empty.
        for (ULONG i = 0; tags && i < tags->cValues; ++i) out.push_back(PROP_ID(tags->aulPropTag[i]));
        MAPIFreeBuffer(tags);
        return out;
    }
};

TEST_F(MessageDelivery, ExportedMessageArrivesInAnotherProfileWithItsNamesMapped)
{
    const MessageFile sample = Sample();
    // Alice's store numbers the names 0x8000 and 0x8001; Bob's knows another name first.
    ASSERT_EQ(Ids("Alice", sample.names), (std::vector<ULONG>{0x8000, 0x8001}));
    // Bob's store gives 0x8000 to a name the message does not use and 0x8001 to the sample's
    // second name. An import that copied ids unchanged would thus attach the sample's string
    // property to the wrong name.
    ASSERT_EQ(Ids("Bob", {MessageFileName{kCommon, MNID_ID, 0x8501, {}}, sample.names[1]}),
              (std::vector<ULONG>{0x8000, 0x8001}));
    std::string sent;
    ASSERT_EQ(mail::AddMessage("Alice", mail::FolderEntryId("Alice", 0, u"Sent Items"), sample.message, &sent), S_OK);
    const std::filesystem::path file = root().path() / "message.krmsg";
    std::string error;
    ASSERT_EQ(mail::ExportMessage("Alice", sent, file, &error), S_OK) << error;

    const std::string inbox = mail::FolderEntryId("Bob", 0, u"Inbox");
    // Clears what the setup raised, so that a new-mail notice found below comes from the import.
    mail::ClearNotifications();
    std::string received;
    ASSERT_EQ(mail::ImportMessage("Bob", inbox, file, &received, &error), S_OK) << error;
    EXPECT_EQ(mail::FolderMessages("Bob", inbox), std::vector<std::string>{received});
    bool newMail = false;
    // The notice must carry the entry id the import returned, not merely be of the right kind.
    for (const mail::Notice& n : mail::Notifications()) newMail |= n.event == fnevNewMail && n.entryId == received;
    EXPECT_TRUE(newMail);

    // In Bob's store the string name got the next free id, the numbered one kept Bob's id.
    EXPECT_EQ(Ids("Bob", sample.names), (std::vector<ULONG>{0x8002, 0x8001}));
    mail::MessageSetup got;
    ASSERT_EQ(mail::ReadMessage("Bob", received, &got), S_OK);
    // Only 0x8000 has to change, to 0x8002, with its type kept; 0x8001 happens to mean the same
    // name in both stores.
    PropertyRow expected = sample.message.props;
    for (Property& p : expected) {
        if (PROP_ID(p.tag) == 0x8000) p.tag = PROP_TAG(PROP_TYPE(p.tag), 0x8002);
    }
    EXPECT_EQ(got.props, expected);
    ASSERT_EQ(got.attachments.size(), 2u);
    // A row read from the store has one more property in front than the row that was added, so the
    // comparison starts at the second.
    EXPECT_EQ(PropertyRow(got.attachments[1].begin() + 1, got.attachments[1].end()), sample.message.attachments[1]);
    ASSERT_EQ(got.recipients.size(), 1u);
    EXPECT_EQ(PropertyRow(got.recipients[0].begin() + 1, got.recipients[0].end()), sample.message.recipients[0]);
}

TEST_F(MessageDelivery, RefusedFileAddsNothing)
{
    // Registers the names in Alice's store first: the message refers to them by bare id, and the
    // export cannot write an id without a name.
    Ids("Alice", Sample().names);
    std::string sent;
    ASSERT_EQ(mail::AddMessage("Alice", mail::FolderEntryId("Alice", 0, u"Sent Items"), Sample().message, &sent), S_OK);
    const std::filesystem::path file = root().path() / "message.krmsg";
    std::string error;
    ASSERT_EQ(mail::ExportMessage("Alice", sent, file, &error), S_OK) << error;
    const std::string whole = ReadAll(file);
    const std::string inbox = mail::FolderEntryId("Bob", 0, u"Inbox");
    // Cutting only the last byte leaves nearly the whole message readable, so an import that
    // stored things as it read them would leave a message behind.
    WriteAll(file, whole.substr(0, whole.size() - 1));
    // A marker value, to show that a failed import does not write to the output id.
    std::string received = "untouched";
    EXPECT_EQ(mail::ImportMessage("Bob", inbox, file, &received, &error), MAPI_E_CORRUPT_DATA);
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    EXPECT_EQ(received, "untouched");
    // A file that is not there gets a code of its own, distinct from that of a damaged one.
    EXPECT_EQ(mail::ImportMessage("Bob", inbox, root().path() / "none", &received, &error), MAPI_E_NOT_FOUND);
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    EXPECT_TRUE(mail::FolderMessages("Bob", inbox).empty());
    EXPECT_EQ(mail::ExportMessage("Alice", inbox, file, &error), MAPI_E_NOT_FOUND) << "a folder is no message";
}

TEST_F(MessageDelivery, ExportIsPrivateAndOneThatCannotBeWrittenLeavesNothingBehind)
{
    Ids("Alice", Sample().names);
    MessageFile large = Sample();
    // Replaces the attachment's last property, its data, with 1 MiB, enough to run into the limit
    // set below.
    large.message.attachments[1].back() = Property::Binary(0x3701, std::string(1 << 20, 'a'));
    std::string sent;
    // The message is stored and exported once before the limit is lowered: the limit holds for the
    // whole process and would hit the store's own files as well.
    ASSERT_EQ(mail::AddMessage("Alice", mail::FolderEntryId("Alice", 0, u"Sent Items"), large.message, &sent), S_OK);
    const std::filesystem::path folder = root().path() / "out";
    std::filesystem::create_directory(folder);
    const std::filesystem::path file = folder / "message.krmsg";
    std::string error;
    ASSERT_EQ(mail::ExportMessage("Alice", sent, file, &error), S_OK) << error;
    using std::filesystem::perms;
    // No permission bit for the group or for others may be set on the exported file.
    EXPECT_EQ(std::filesystem::status(file).permissions() & (perms::group_all | perms::others_all), perms::none);
    const std::string before = ReadAll(file);

    // Files of this process cannot grow past half the message, as on a full disk.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered = saved;
    // 512 KiB, half of the attachment's data. Only the soft limit is lowered, so the process may
    // raise it again afterwards.
    lowered.rlim_cur = 512 * 1024;
    // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with an
    // error that the export can report.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const HRESULT hr = mail::ExportMessage("Alice", sent, file, &error);
    // Limit and signal handler are restored before anything is checked, so that a failed
    // expectation cannot leave later tests running under them.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    // The failed export went to the same path as the good one, and the earlier file must still be
    // there unchanged. The bool comparison keeps a failure from printing a megabyte.
    EXPECT_TRUE(ReadAll(file) == before);
    // One entry means that just the earlier export is in the folder and no partly written file
    // stayed beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

}  // namespace
