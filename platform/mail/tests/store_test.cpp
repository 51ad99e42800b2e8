/*
 * Exercises an implementation of the MAPI client interfaces, checking what it returns against what
 * helper functions, the value folder and the SQLite database show of the same profile. The tests
 * run on a fixture that creates a profile of three stores; indexes 0, 1 and 2 are the private
 * mailbox, the personal folders, which refuse PT_UNICODE, and the public folders. A test usually
 * logs on, makes messages with NewMessage, changes them, and reads them back through another open
 * or another session. Changes travel in steps: a stream into its property, an attachment into its
 * message by its own SaveChanges, and the message into the store by its own. COM references have
 * to be gone when a test body ends, because TearDown compares the count of live objects with the
 * one taken in SetUp.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/core_testroot_gtest.h"
#include "platform/mapi_testing.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;
using platform::mail::Property;
using platform::mail::PropertyRow;
namespace mail = platform::mail;

// The profile the fixture creates. ValueFiles and RunSql read this constant instead of taking a
// parameter, and the logon test compares the name with the literal u"Outlook", so a new name has
// to be put there too.
constexpr const char* kProfile = "Outlook";
// PROP_TAG puts the property id in the high 16 bits and the type in the low 16: id 0x0037 with
// PT_UNICODE (0x001F) gives 0x0037001F. The same id with another type is another tag, which is why
// some tests spell out PROP_TAG or take PROP_ID of a tag.
constexpr ULONG PR_SUBJECT_W = PROP_TAG(PT_UNICODE, 0x0037);
constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
constexpr ULONG PR_IMPORTANCE = PROP_TAG(PT_LONG, 0x0017);
// Property sets for named properties. The set is part of the name, so a string or number is looked
// up together with its GUID.
constexpr GUID kPublicStrings = platform::MakeGuid("{00020329-0000-0000-C000-000000000046}");
constexpr GUID kCommon = platform::MakeGuid("{00062008-0000-0000-C000-000000000046}");

// Copies by the stored length and not up to a terminator, so entry ids and values with zero bytes
// in them survive. The copy also outlives the MAPI block, which callers often free while they
// still use the string.
std::string Bytes(const SBinary& bin)
{
    return std::string(reinterpret_cast<const char*>(bin.lpb), bin.cb);
}

// A MAPI block freed with the scope.
struct Freed {
    // Passed by address to GetIDsFromNames as the place for its result. The destructor frees
    // whatever is here, so a Freed must not be copied: two of them would free the same block.
    void* block = nullptr;
    ~Freed() { MAPIFreeBuffer(block); }
};

// Properties back from GetProps, as the store's own form.
PropertyRow Read(IMAPIProp* object, const std::vector<ULONG>& tags, HRESULT* result = nullptr)
{
    // An SPropTagArray is a count followed by the tags, all of them ULONG, so a flat vector has
    // its layout. Asking for PR_SUBJECT_W and PR_IMPORTANCE gives {2, 0x0037001F, 0x00170003}.
    std::vector<ULONG> array{static_cast<ULONG>(tags.size())};
    array.insert(array.end(), tags.begin(), tags.end());
    ULONG count = 0;
    LPSPropValue props = nullptr;
    HRESULT hr = object->GetProps(reinterpret_cast<LPSPropTagArray>(array.data()), 0, &count, &props);
    // Handed back and not asserted, because a partly filled answer is legitimate:
    // MAPI_W_ERRORS_RETURNED comes with a full row in which the missing properties have the type
    // PT_ERROR.
    if (result) *result = hr;
    PropertyRow row;
    for (ULONG i = 0; i < count; ++i) {
        Property p;
        p.tag = props[i].ulPropTag;
        switch (PROP_TYPE(p.tag)) {
            case PT_STRING8:
                p.text = props[i].Value.lpszA;
                break;
            case PT_UNICODE:
                // The wide types go to wideText and wideTexts, the 8-bit and binary ones to text
                // and texts. The tag is kept beside them, so two properties with equal bytes but
                // different types still compare as different rows.
                p.wideText = props[i].Value.lpszW;
                break;
            case PT_BINARY:
                p.text = Bytes(props[i].Value.bin);
                break;
            case PT_SYSTIME:
                // The high half is widened to 64 bits before the shift, since shifting a 32-bit
                // value by 32 is undefined. With 0x01D9ABCD high and 0xEF012345 low the result is
                // 0x01D9ABCDEF012345, the time the round-trip test stores.
                p.largeNumber = static_cast<LONGLONG>((ULONGLONG{props[i].Value.ft.dwHighDateTime} << 32) |
                                                      props[i].Value.ft.dwLowDateTime);
                break;
            case PT_I8:
                p.largeNumber = props[i].Value.li;
                break;
            case PT_BOOLEAN:
                p.number = props[i].Value.b;
                break;
            case PT_MV_STRING8:
                for (ULONG k = 0; k < props[i].Value.MVszA.cValues; ++k)
                    p.texts.emplace_back(props[i].Value.MVszA.lppszA[k]);
                break;
            case PT_MV_UNICODE:
                for (ULONG k = 0; k < props[i].Value.MVszW.cValues; ++k) {
                    p.wideTexts.emplace_back(props[i].Value.MVszW.lppszW[k]);
                }
                break;
            case PT_MV_BINARY:
                for (ULONG k = 0; k < props[i].Value.MVbin.cValues; ++k)
                    p.texts.push_back(Bytes(props[i].Value.MVbin.lpbin[k]));
                break;
            default:
                // Takes PT_LONG and also PT_ERROR, whose code shares the union with the 32-bit
                // number. A missing property therefore arrives with its error code in number and
                // can be compared with Property::Error.
                p.number = props[i].Value.l;
                break;
        }
        row.push_back(std::move(p));
    }
    MAPIFreeBuffer(props);
    return row;
}

// Reads a single property. A property the object lacks comes back with a PT_ERROR tag and the code
// in number, so callers that care have to look at the tag; the empty Property is returned just
// when GetProps gave no values at all.
Property One(IMAPIProp* object, ULONG tag)
{
    PropertyRow row = Read(object, {tag});
    return row.empty() ? Property{} : row.front();
}

// Changes the open object alone; nothing reaches the store, or an attachment's message, until that
// object's SaveChanges. ASSERT_EQ works here because the function returns void, but a failure
// leaves just Set and the calling test goes on.
void Set(IMAPIProp* object, const PropertyRow& row, LPSPropProblemArray* problems = nullptr)
{
    LPSPropValue values = mail::AllocateProperties(row);
    // With a null problems pointer a refused property goes unnoticed here, because SetProps still
    // answers S_OK and lists the refusal in the problem array.
    ASSERT_EQ(object->SetProps(static_cast<ULONG>(row.size()), values, problems), S_OK);
    MAPIFreeBuffer(values);
}

std::string StreamBytes(IMAPIProp* object, ULONG tag)
{
    ComPtr<IStream> stream;
    if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&stream)))) return "<none>";
    std::string out;
    char buffer[65536];
    // The loop after this ends on a failed read or on one that gives no bytes, not on a short one.
    // A failure in the middle shows up as a result that is too short, which the caller's
    // comparison catches.
    ULONG n = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &n)) && n) out.append(buffer, n);
    return out;
}

// The entry ids are held as byte strings because the notification's pointers are lent to the sink
// for the length of the OnNotify call.
struct Event {
    ULONG type;
    std::string id;
    std::string oldId;
};

// Keeps the notifications in the order of their delivery. The test that uses it reads events
// straight after SaveChanges or CopyMessages returns, without waiting, so it relies on the store
// calling the sink before those calls come back.
class RecordingSink : public platform::com::Object<RecordingSink, IMAPIAdviseSink> {
public:
    STDMETHODIMP_(ULONG) OnNotify(ULONG count, LPNOTIFICATION n) override
    {
        for (ULONG i = 0; i < count; ++i) {
            const OBJECT_NOTIFICATION& o = n[i].info.obj;
            // The info member is a union, and new mail uses a different structure from the object
            // events. Its entry id has to be taken from newmail; the reference o has meaning in
            // the other branch only.
            if (n[i].ulEventType == fnevNewMail) {
                events.push_back({fnevNewMail, Id(n[i].info.newmail.lpEntryID, n[i].info.newmail.cbEntryID), {}});
            } else {
                events.push_back({n[i].ulEventType, Id(o.lpEntryID, o.cbEntryID), Id(o.lpOldID, o.cbOldID)});
            }
        }
        return 0;
    }
    std::vector<Event> events;

private:
    // An event without an old id has a null pointer there, and building a string from null would
    // be undefined, so null becomes the empty string.
    static std::string Id(LPENTRYID id, ULONG size) { return id ? std::string(reinterpret_cast<char*>(id), size) : ""; }
};

// Gives each test an initialised MAPI and the same three-store profile, and afterwards checks that
// the test let go of its COM objects.
class MailStoreTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // Taken before MAPI is initialised or the profile made, so whatever those steps leave
        // alive counts as a difference in TearDown.
        live_ = mail::LiveObjects();
        // A failure scripted with FailNextCall and never used up would otherwise strike a call in
        // the next test. TearDown clears them again for whatever runs after.
        mail::ClearScriptedFailures();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        mail::StoreSetup mailbox;
        mailbox.displayName = u"Mailbox - Alice";
        mailbox.provider = mail::kPrivateMailboxProvider;
        mailbox.isDefault = true;
        mailbox.serviceUid = std::string(16, '\x11');
        mail::StoreSetup personal;
        personal.displayName = u"Personal Folders";
        personal.provider = mail::kPersonalFoldersProvider;
        // The personal store takes compressed RTF but refuses PT_UNICODE. The copy test depends on
        // this: its wide subject has to be turned down by store 1 and reported, while the number
        // and the 8-bit text go through.
        personal.supportMask = STORE_RTF_OK;
        personal.refusedTypes = {PT_UNICODE};
        mail::StoreSetup pub;
        pub.displayName = u"Public Folders";
        pub.provider = mail::kPublicFoldersProvider;
        // The order of this list is the store index used throughout: FolderEntryId(kProfile, 1,
        // ...) means the personal folders. The stores table must list them in the same order.
        ASSERT_EQ(mail::CreateProfile(kProfile, {mailbox, personal, pub}, true), S_OK);
        // Clears the journal after the profile is made, because the advise test counts its entries
        // exactly.
        mail::ClearNotifications();
    }
    void TearDown() override
    {
        // Comes before the comparison of live objects, so anything MAPI itself holds has been let
        // go by then. The test's local ComPtrs are already destroyed, as the body has returned.
        MAPIUninitialize();
        mail::ClearScriptedFailures();
        // A higher count points to a reference that the test or the implementation did not
        // release.
        EXPECT_EQ(mail::LiveObjects(), live_);
        PlatformRootTest::TearDown();
    }

    // Names no profile and lets MAPI_USE_DEFAULT choose, so it relies on kProfile being the
    // default. It returns a value and therefore cannot use ASSERT: after a failure the caller gets
    // a null session and the recorded failure.
    static ComPtr<IMAPISession> Logon()
    {
        ComPtr<IMAPISession> session;
        EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, &session), S_OK);
        return session;
    }
    // The interface asked for follows from T through IidOf, so the type argument decides what
    // OpenEntry is asked to return. The default flags ask for the best access available; tests
    // pass 0 for a reading copy and MAPI_MODIFY where they mean to write.
    template <class T>
    static ComPtr<T> Open(IMAPISession* session, const std::string& id, ULONG flags = MAPI_BEST_ACCESS)
    {
        ComPtr<T> object;
        ULONG type = 0;
        // OpenEntry takes a pointer to non-const bytes, hence a copy of the const id.
        std::string bytes = id;
        EXPECT_EQ(session->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()),
                                     &platform::IidOf<T>(), flags, &type, reinterpret_cast<IUnknown**>(&object)),
                  S_OK);
        return object;
    }
    static std::string EntryId(IMAPIProp* object) { return One(object, PR_ENTRYID).text; }
    // A new message in the store's Inbox, saved with `row`.
    std::string NewMessage(IMAPISession* session, std::size_t store, const PropertyRow& row)
    {
        auto folder = Open<IMAPIFolder>(session, mail::FolderEntryId(kProfile, store, u"Inbox"));
        ComPtr<IMessage> message;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        Set(message.Get(), row);
        // KEEP_OPEN_READWRITE keeps the message usable, since its entry id is read from it in the
        // next statement. The id is the long-term one that the message has once it is saved.
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        return EntryId(message.Get());
    }

    // Live COM objects counted at the start of SetUp.
    long live_ = 0;
};

// Reads the stores table whole and then searches it, checking that rows, default flag and record
// keys agree with the stores the fixture described.
TEST_F(MailStoreTest, ProfileListsItsThreeStoresWithTheirProviders)
{
    auto session = Logon();
    ComPtr<IMAPITable> table;
    ASSERT_EQ(session->GetMsgStoresTable(0, &table), S_OK);
    // The values of a row come back in the order of the columns, so lpProps[0] is the provider,
    // lpProps[1] the default flag and lpProps[2] the record key in all that follows.
    SizedSPropTagArray(3, columns) = {3, {PR_MDB_PROVIDER, PR_DEFAULT_STORE, PR_RECORD_KEY}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows),
              S_OK);
    ASSERT_EQ(rows->cRows, 3u);
    const std::string providers[] = {mail::kPrivateMailboxProvider, mail::kPersonalFoldersProvider,
                                     mail::kPublicFoldersProvider};
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(Bytes(rows->aRow[i].lpProps[0].Value.bin), providers[i]);
        EXPECT_EQ(rows->aRow[i].lpProps[1].Value.b, i == 0 ? 1 : 0);
        // The record key of the stores table is the store record key its messages carry.
        std::string eid = mail::StoreEntryId(kProfile, i);
        ComPtr<IMsgStore> store;
        ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                                        nullptr, MDB_NO_DIALOG | MDB_WRITE, &store),
                  S_OK);
        EXPECT_EQ(One(store.Get(), PR_STORE_RECORD_KEY).text, Bytes(rows->aRow[i].lpProps[2].Value.bin));
    }
    // The store of a record key is found from the table's beginning.
    SPropValue key{PR_RECORD_KEY, 0, {}};
    // Borrows the record key's bytes from rows, so rows has to stay allocated until the search is
    // done; it is freed last.
    key.Value.bin = rows->aRow[1].lpProps[2].Value.bin;
    SRestriction r{RES_PROPERTY, {{RELOP_EQ, PR_RECORD_KEY, &key}}};
    ComPtr<IMAPITable> stores;
    ASSERT_EQ(session->GetMsgStoresTable(0, &stores), S_OK);
    ASSERT_EQ(stores->FindRow(&r, BOOKMARK_BEGINNING, 0), S_OK);
    LPSRowSet found = nullptr;
    SizedSPropTagArray(1, uid) = {1, {PR_MDB_PROVIDER}};
    // The columns are chosen after FindRow, and the cursor must stay on the row that was found.
    // Had it gone back to the start, the query would return row 0, the private mailbox, instead of
    // the personal folders in row 1.
    ASSERT_EQ(stores->SetColumns(reinterpret_cast<LPSPropTagArray>(&uid), 0), S_OK);
    ASSERT_EQ(stores->QueryRows(1, 0, &found), S_OK);
    ASSERT_EQ(found->cRows, 1u);
    EXPECT_EQ(Bytes(found->aRow[0].lpProps[0].Value.bin), mail::kPersonalFoldersProvider);
    FreeProws(found);
    FreeProws(rows);
}

// Goes through the refusals first and then the successes, ending with an initialised MAPI so that
// the fixture's own MAPIUninitialize has its counterpart.
TEST_F(MailStoreTest, LogonNeedsInitialisationAndAKnownProfile)
{
    ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>("Nobody"), nullptr, MAPI_EXTENDED, &session), MAPI_E_LOGON_FAILED);
    // The last part is the name of a real profile. The logon must still fail, which shows that a
    // profile name is not followed as a relative path.
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>("../Outlook"), nullptr, MAPI_EXTENDED, &session), MAPI_E_LOGON_FAILED);
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(kProfile), nullptr, MAPI_EXTENDED, &session), S_OK);
    // The session is released before MAPI is shut down, so no object of the old initialisation is
    // in use when the next logon is refused.
    session = nullptr;
    MAPIUninitialize();
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), MAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), S_OK);
    ComPtr<IProfSect> section;
    MAPIUID uid{};
    ASSERT_EQ(session->OpenProfileSection(&uid, nullptr, 0, &section), S_OK);
    EXPECT_EQ(One(section.Get(), PR_PROFILE_NAME_W).wideText, u"Outlook");
    ULONG size = 0;
    LPENTRYID identity = nullptr;
    EXPECT_EQ(session->QueryIdentity(&size, &identity), MAPI_E_NOT_FOUND);
}

// Saves a row of many types, reads it back by three roads (MAPI, the ReadMessage helper and the
// sqlite3 command-line tool) and expects the same bytes from each.
TEST_F(MailStoreTest, SavedMessageReadsBackByteEqualInANewSession)
{
    // The values are ones that a conversion would spoil: a character outside the basic plane,
    // which needs a surrogate pair; a lone 0xE9 byte, which is not valid UTF-8; binary data that
    // begins with a zero byte; and an empty string in the middle of a multi-value.
    const PropertyRow row{
        Property::Unicode(0x0037, u"Gr\u00fc\u00dfe \U0001F600"),
        Property::String8(0x0E1D, std::string("caf\xE9", 4)),
        Property::Long(0x0017, 2),
        Property::Boolean(0x0E1F, true),
        Property::SysTime(0x0E06, 0x01D9ABCDEF012345ull),
        Property::Binary(0x1009, std::string("\0\1\2\xFF", 4)),
        Property::MultiString8(0x1001, {"a", "", "bc"}),
        Property::MultiUnicode(0x1101, {u"x", u"\u00e9t\u00e9"}),
    };
    std::string id;
    {
        // This session ends with the block, so the reads below go through a session that did not
        // make the message.
        auto session = Logon();
        id = NewMessage(session.Get(), 0, row);
    }
    ASSERT_EQ(id.size(), 32u);
    // A zero first byte marks a long-term entry id here; the advise test expects a nonzero one in
    // the short-term ids of notifications.
    EXPECT_EQ(id[0], 0) << "saved messages have long-term ids";
    auto session = Logon();
    auto message = Open<IMessage>(session.Get(), id);
    std::vector<ULONG> tags;
    for (const Property& p : row) tags.push_back(p.tag);
    // Compares tags, values and order at once, as GetProps answers in the order of the tags asked
    // for.
    EXPECT_EQ(Read(message.Get(), tags), row);
    mail::MessageSetup stored;
    ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
    EXPECT_EQ(stored.props, row);

    // The sqlite3 tool sees the subject's bytes (UTF-16LE) in the profile's database.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The child becomes the sqlite3 tool with its standard output led into the pipe, so the stored
    // bytes are read by a program that shares no code path with the store's own reading.
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::string db = mail::ProfileDatabase(kProfile).string();
        // The subject's tag, 0x0037001F, is 3604511 in decimal. The profile holds one message, so
        // the query yields one line.
        std::string sql = "SELECT hex(data) FROM props WHERE tag = " + std::to_string(row[0].tag) + ";";
        execlp("sqlite3", "sqlite3", db.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit ends the child at once, without running the test
        // program's exit handlers a second time, and the status 127 fails the check below.
        _exit(127);
    }
    // The parent has to close its writing end, or the read loop would never see the end of the
    // data after the child has gone.
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // UTF-16LE puts the low byte first: G is 4700, r 7200, u-umlaut FC00, sharp s DF00, e 6500,
    // the space 2000, and the surrogate pair D83D DE00 becomes 3DD8 00DE. The newline comes from
    // the tool.
    EXPECT_EQ(text, "47007200FC00DF00650020003DD800DE\n");
}

// Writes a property through a stream and reads it back after a save, then checks what a stream
// shows of wide text and which opens are refused.
TEST_F(MailStoreTest, StreamPropertiesReadBackWhole)
{
    auto session = Logon();
    // No bytes, one byte, and one mebibyte, which needs sixteen fills of the 64 KiB buffer in
    // StreamBytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // Because 131 is odd, each run of 256 bytes holds every byte value once, zero included, so
        // text handling or a lost high bit would show.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
        // The property starts as "old", which matters for size 0: opening with MAPI_CREATE has to
        // empty it, or three old bytes would be left after a write of nothing.
        std::string id = NewMessage(session.Get(), 0, {Property::Binary(PROP_ID(PR_RTF_COMPRESSED), "old")});
        {
            auto message = Open<IMessage>(session.Get(), id);
            ComPtr<IStream> stream;
            ASSERT_EQ(message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY,
                                            reinterpret_cast<IUnknown**>(&stream)),
                      S_OK);
            ULONG written = 0;
            ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(size), &written), S_OK);
            EXPECT_EQ(written, size);
            // Commit hands the stream's bytes to the property of the open message; SaveChanges
            // below then takes that property to the store.
            ASSERT_EQ(stream->Commit(0), S_OK);
            stream = nullptr;
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        auto message = Open<IMessage>(session.Get(), id, 0);
        EXPECT_EQ(StreamBytes(message.Get(), PR_RTF_COMPRESSED), data);
    }
    // A wide property's stream holds its UTF-16LE bytes; a missing one cannot be opened to read.
    std::string id = NewMessage(session.Get(), 0, {Property::Unicode(PROP_ID(PR_BODY_W), u"hi")});
    auto message = Open<IMessage>(session.Get(), id, 0);
    // Two UTF-16LE units without a terminator: 68 00 69 00, four bytes.
    EXPECT_EQ(StreamBytes(message.Get(), PR_BODY_W), std::string("h\0i\0", 4));
    ComPtr<IStream> none;
    EXPECT_EQ(
        message->OpenProperty(PROP_TAG(PT_BINARY, 0x1013), &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&none)),
        MAPI_E_NOT_FOUND);
    // The body exists this time, so the answer is about access and not about a missing property:
    // the message was opened with flags 0.
    EXPECT_EQ(message->OpenProperty(PR_BODY_W, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                                    reinterpret_cast<IUnknown**>(&none)),
              MAPI_E_NO_ACCESS)
        << "a message opened for reading";
}

// The subject is set and the importance is not, and the gap has to be reported in the manner of
// each interface: in a table row, in GetProps and in HrGetOneProp.
TEST_F(MailStoreTest, MissingColumnsAndPropertiesAnswerNotFound)
{
    auto session = Logon();
    NewMessage(session.Get(), 0, {Property::Unicode(0x0037, u"only a subject")});
    auto folder = Open<IMAPIFolder>(session.Get(), mail::FolderEntryId(kProfile, 0, u"Inbox"));
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, &contents), S_OK);
    SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT_W, PR_IMPORTANCE}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(contents.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows),
              S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    // The column keeps its place and its property id and only the type turns into PT_ERROR, so
    // positions in lpProps hold good even when a value is missing.
    EXPECT_EQ(rows->aRow[0].lpProps[1].ulPropTag, PROP_TAG(PT_ERROR, 0x0017));
    EXPECT_EQ(rows->aRow[0].lpProps[1].Value.err, MAPI_E_NOT_FOUND);
    FreeProws(rows);

    ComPtr<IMessage> message =
        Open<IMessage>(session.Get(), mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"))[0]);
    HRESULT hr = S_OK;
    PropertyRow got = Read(message.Get(), {PR_SUBJECT_W, PR_IMPORTANCE}, &hr);
    // A warning, for which FAILED is false; the row is returned whole and has to be looked through
    // for PT_ERROR.
    EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(got[1], Property::Error(0x0017, MAPI_E_NOT_FOUND));
    LPSPropValue value = nullptr;
    // HrGetOneProp turns the error of its one property into the return code. The value stays null,
    // so there is nothing to free.
    EXPECT_EQ(HrGetOneProp(message.Get(), PR_IMPORTANCE, &value), MAPI_E_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
}

// Maps names to property ids in the range from 0x8000, with and without MAPI_CREATE, in a second
// session and in another store.
TEST_F(MailStoreTest, NamedPropertiesAreCreatedOnlyWhenAskedAndKeepTheirIds)
{
    // Kept in a variable because the MAPINAMEID holds a plain pointer to it; the text has to live
    // as long as the names are used. The same holds for the two name structures and the array of
    // pointers to them.
    std::u16string encrypt = u"EncryptFlag";
    MAPINAMEID byName{const_cast<GUID*>(&kPublicStrings), MNID_STRING, {}};
    byName.Kind.lpwstrName = encrypt.data();
    MAPINAMEID byId{const_cast<GUID*>(&kCommon), MNID_ID, {}};
    byId.Kind.lID = 0x8514;
    LPMAPINAMEID names[] = {&byName, &byId};
    std::string id;
    ULONG first = 0;
    {
        auto session = Logon();
        id = NewMessage(session.Get(), 0, {});
        auto message = Open<IMessage>(session.Get(), id);
        Freed unknown;
        // Without MAPI_CREATE an unknown name is a warning plus a PT_ERROR tag with id 0. The
        // lookup must not reserve an id either, which the next call shows: the first name still
        // gets 0x8000.
        ASSERT_EQ(message->GetIDsFromNames(1, names, 0, reinterpret_cast<LPSPropTagArray*>(&unknown.block)),
                  MAPI_W_ERRORS_RETURNED);
        EXPECT_EQ(static_cast<LPSPropTagArray>(unknown.block)->aulPropTag[0], PROP_TAG(PT_ERROR, 0));
        Freed created;
        ASSERT_EQ(message->GetIDsFromNames(2, names, MAPI_CREATE, reinterpret_cast<LPSPropTagArray*>(&created.block)),
                  S_OK);
        auto* tags = static_cast<LPSPropTagArray>(created.block);
        // Ids are given out in the order of the names: the string gets 0x8000 and the number
        // 0x8001. The type is PT_UNSPECIFIED, so a caller has to put in the real one before using
        // the tag.
        first = tags->aulPropTag[0];
        EXPECT_EQ(first, PROP_TAG(PT_UNSPECIFIED, 0x8000)) << "the lookup without create made nothing";
        EXPECT_EQ(tags->aulPropTag[1], PROP_TAG(PT_UNSPECIFIED, 0x8001));
    }
    auto session = Logon();
    auto message = Open<IMessage>(session.Get(), id);
    Freed again;
    // Asked without MAPI_CREATE in a later session, so the answer can only come from the mapping
    // kept with the store.
    ASSERT_EQ(message->GetIDsFromNames(2, names, 0, reinterpret_cast<LPSPropTagArray*>(&again.block)), S_OK);
    EXPECT_EQ(static_cast<LPSPropTagArray>(again.block)->aulPropTag[0], first);
    // Each store has its own map.
    std::string other = NewMessage(session.Get(), 1, {});
    auto personal = Open<IMessage>(session.Get(), other);
    Freed there;
    // The numeric name is 0x8001 in store 0 and becomes 0x8000 here, as it is the first one this
    // store meets. An id taken from one store therefore means nothing in another.
    ASSERT_EQ(personal->GetIDsFromNames(1, &names[1], MAPI_CREATE, reinterpret_cast<LPSPropTagArray*>(&there.block)),
              S_OK);
    EXPECT_EQ(static_cast<LPSPropTagArray>(there.block)->aulPropTag[0], PROP_TAG(PT_UNSPECIFIED, 0x8000));
}

// Copies from a store that takes wide text to one that refuses it. A refused property is reported
// while the others are still copied, and an excluded one is left alone in the target.
TEST_F(MailStoreTest, CopyToKeepsExcludedPropertiesAndReportsRefusedTypes)
{
    auto session = Logon();
    std::string source = NewMessage(session.Get(), 0,
                                    {Property::Unicode(0x0037, u"wide subject"), Property::Long(0x0017, 2),
                                     Property::String8(0x0E1D, "normalized"), Property::Long(0x3FDE, 65001)});
    // The target starts with its own value for 0x3FDE, different from the source's 65001, so the
    // check further down can tell an exclusion from an overwrite.
    std::string target = NewMessage(session.Get(), 1, {Property::Long(0x3FDE, 1252)});
    auto from = Open<IMessage>(session.Get(), source);
    auto to = Open<IMessage>(session.Get(), target);
    SizedSPropTagArray(1, excluded) = {1, {PROP_TAG(PT_LONG, 0x3FDE)}};
    LPSPropProblemArray problems = nullptr;
    // S_OK despite the refusal: the problem array is the one place that tells of it, so callers
    // have to look there as well as at the result.
    ASSERT_EQ(from->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&excluded), 0, nullptr, &IID_IMessage,
                           to.Get(), 0, &problems),
              S_OK);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulPropTag, PROP_TAG(PT_UNICODE, 0x0037));
    // The wide subject comes first in the source's row, hence index 0.
    EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(One(to.Get(), PROP_TAG(PT_LONG, 0x3FDE)).number, 1252) << "excluded: the target keeps its own";
    EXPECT_EQ(One(to.Get(), PROP_TAG(PT_LONG, 0x0017)).number, 2);
    // The refused subject was not stored in some other form: the target has none.
    EXPECT_EQ(PROP_TYPE(One(to.Get(), PROP_TAG(PT_UNICODE, 0x0037)).tag), PT_ERROR);
    // The store refuses the type in SetProps too; HrSetOneProp answers the problem.
    SPropValue wide{PROP_TAG(PT_UNICODE, 0x0E1D), 0, {}};
    wide.Value.lpszW = const_cast<LPWSTR>(u"x");
    // SetProps would return S_OK with a problem array; HrSetOneProp makes the problem of its
    // single property the return value.
    EXPECT_EQ(HrSetOneProp(to.Get(), &wide), MAPI_E_INVALID_TYPE);
}

// Two writable copies of one message, opened from the same state. The value goes from 0 to 1 by
// the first save and to 2 by the forced one, and each check opens a third copy to see what the
// store holds.
TEST_F(MailStoreTest, SecondSaveOfTwoOpenCopiesAnswersObjectChangedUntilForced)
{
    auto session = Logon();
    std::string id = NewMessage(session.Get(), 0, {Property::Long(0x0017, 0)});
    auto first = Open<IMessage>(session.Get(), id, MAPI_MODIFY);
    auto second = Open<IMessage>(session.Get(), id, MAPI_MODIFY);
    Set(first.Get(), {Property::Long(0x0017, 1)});
    Set(second.Get(), {Property::Long(0x0017, 2)});
    EXPECT_EQ(One(Open<IMessage>(session.Get(), id, 0).Get(), PR_IMPORTANCE).number, 0) << "unsaved changes stay";
    ASSERT_EQ(first->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // The second copy was opened before the first one saved, so a plain save would overwrite the 1
    // unseen; it is refused and the store keeps 1.
    EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
    EXPECT_EQ(One(Open<IMessage>(session.Get(), id, 0).Get(), PR_IMPORTANCE).number, 1);
    ASSERT_EQ(second->SaveChanges(FORCE_SAVE), S_OK);
    EXPECT_EQ(One(Open<IMessage>(session.Get(), id, 0).Get(), PR_IMPORTANCE).number, 2);
    // After the forced save the first copy is the outdated one, so the refusal now falls on it,
    // although it had saved with success before.
    EXPECT_EQ(first->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
}

// Follows one message through creation, change and move, and compares the ids in the notifications
// with the long-term ids that the store gives.
TEST_F(MailStoreTest, AdviseSinkSeesCreatedModifiedAndMovedWithShortTermIds)
{
    auto session = Logon();
    std::string storeId = mail::StoreEntryId(kProfile, 0);
    ComPtr<IMsgStore> store;
    ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), reinterpret_cast<LPENTRYID>(storeId.data()),
                                    nullptr, MDB_WRITE, &store),
              S_OK);
    ComPtr<RecordingSink> sink;
    ASSERT_EQ(RecordingSink::CreateInstance(nullptr, IID_IMAPIAdviseSink, reinterpret_cast<void**>(&sink)), S_OK);
    ULONG_PTR connection = 0;
    // An entry id of size 0 and a null pointer ask for the events of the whole store. The
    // connection number is what Unadvise needs later.
    ASSERT_EQ(store->Advise(0, nullptr, fnevNewMail | fnevObjectCreated | fnevObjectModified | fnevObjectMoved,
                            sink.Get(), &connection),
              S_OK);
    std::string id = NewMessage(session.Get(), 0, {Property::Long(0x0017, 1)});
    {
        auto message = Open<IMessage>(session.Get(), id);
        Set(message.Get(), {Property::Long(0x0017, 2)});
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    auto inbox = Open<IMAPIFolder>(session.Get(), mail::FolderEntryId(kProfile, 0, u"Inbox"));
    auto drafts = Open<IMAPIFolder>(session.Get(), mail::FolderEntryId(kProfile, 0, u"Drafts"));
    SBinary bin{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(id.data())};
    ENTRYLIST list{1, &bin};
    // A move gives the message a new entry id, so the old id is kept and the new one is read from
    // the Drafts folder.
    ASSERT_EQ(inbox->CopyMessages(&list, nullptr, drafts.Get(), 0, nullptr, MESSAGE_MOVE), S_OK);
    std::string moved = mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts")).at(0);
    EXPECT_NE(moved, id);
    EXPECT_TRUE(mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox")).empty());

    ASSERT_EQ(sink->events.size(), 3u);
    const ULONG order[] = {fnevObjectCreated, fnevObjectModified, fnevObjectMoved};
    // The move event carries the new id in its main field and the former one in oldId, so the
    // third expected id is moved and not id.
    const std::string ids[] = {id, id, moved};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Event& e = sink->events[i];
        EXPECT_EQ(e.type, order[i]);
        ASSERT_EQ(e.id.size(), 32u);
        // Byte comparison with the long-term ids would fail because the notification ids are
        // short-term. CompareEntryIDs has to see through the form and find that they name the same
        // message.
        EXPECT_NE(e.id[0], 0) << "short-term";
        ULONG same = FALSE;
        std::string a = e.id, b = ids[i];
        ASSERT_EQ(
            session->CompareEntryIDs(static_cast<ULONG>(a.size()), reinterpret_cast<LPENTRYID>(a.data()),
                                     static_cast<ULONG>(b.size()), reinterpret_cast<LPENTRYID>(b.data()), 0, &same),
            S_OK);
        EXPECT_TRUE(same);
    }
    // Converted to the long-term form, the old id in the move event equals the id the message had
    // in the Inbox.
    EXPECT_EQ(mail::LongTermEntryId(sink->events[2].oldId), id);
    // A short-term id opens the message, whose own id is long-term.
    EXPECT_EQ(EntryId(Open<IMessage>(session.Get(), sink->events[2].id, 0).Get()), moved);
    // Starts as TRUE so that the FALSE checked below must have been written by the call.
    ULONG different = TRUE;
    ASSERT_EQ(
        session->CompareEntryIDs(static_cast<ULONG>(moved.size()), reinterpret_cast<LPENTRYID>(moved.data()),
                                 static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), 0, &different),
        S_OK);
    EXPECT_FALSE(different);

    std::string delivered;
    // The last argument makes this a delivery, which adds two events to the three before; the
    // second of them is fnevNewMail.
    ASSERT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"), {}, &delivered, true), S_OK);
    ASSERT_EQ(sink->events.size(), 5u);
    EXPECT_EQ(sink->events[4].type, fnevNewMail);
    ASSERT_EQ(store->Unadvise(connection), S_OK);
    NewMessage(session.Get(), 0, {});
    EXPECT_EQ(sink->events.size(), 5u);
    // The sink saw five events. The message made after Unadvise adds a sixth to the journal, which
    // is kept apart from the sinks.
    EXPECT_EQ(mail::Notifications().size(), 6u) << "the journal keeps what no sink wanted";
}

// Each scripted failure is followed by the call it names. Where the call is repeated it succeeds,
// so the script is used up by one call and the object is still usable after the error.
TEST_F(MailStoreTest, ScriptedFailuresHitTheNextCallOnce)
{
    auto session = Logon();
    std::string id = NewMessage(session.Get(), 0, {});
    auto message = Open<IMessage>(session.Get(), id);
    mail::FailNextCall("SaveChanges", MAPI_E_CALL_FAILED);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_CALL_FAILED);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    mail::FailNextCall("OpenProperty", E_OUTOFMEMORY);
    ComPtr<IStream> stream;
    // MAPI_CREATE is needed because the message has no body; the failed attempt and the good one
    // pass the same arguments, so only the script can make the difference.
    EXPECT_EQ(message->OpenProperty(PR_BODY_W, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<IUnknown**>(&stream)),
              E_OUTOFMEMORY);
    ASSERT_EQ(message->OpenProperty(PR_BODY_W, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<IUnknown**>(&stream)),
              S_OK);
    mail::FailNextCall("Write", STG_E_MEDIUMFULL);
    ULONG written = 0;
    // Two bytes, one UTF-16 unit of the body.
    EXPECT_EQ(stream->Write("a\0", 2, &written), STG_E_MEDIUMFULL);
    EXPECT_EQ(stream->Write("a\0", 2, &written), S_OK);
    mail::FailNextCall("GetIDsFromNames", MAPI_E_NO_SUPPORT);
    std::u16string name = u"x";
    MAPINAMEID n{const_cast<GUID*>(&kPublicStrings), MNID_STRING, {}};
    n.Kind.lpwstrName = name.data();
    LPMAPINAMEID names[] = {&n};
    LPSPropTagArray tags = nullptr;
    EXPECT_EQ(message->GetIDsFromNames(1, names, MAPI_CREATE, &tags), MAPI_E_NO_SUPPORT);
    // The output pointer is still null after the failure, so the caller has nothing to free.
    EXPECT_EQ(tags, nullptr);
}

// Adds one attachment, deletes another and leaves the recipients alone, then looks at the saved
// message from outside and through MAPI.
TEST_F(MailStoreTest, AttachmentsAndRecipientsSaveWithTheMessage)
{
    auto session = Logon();
    std::string id;
    // The setup's braces are the message's properties, its attachments and its recipients. The one
    // attachment here gets number 0.
    ASSERT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"),
                               {{}, {{Property::String8(0x3707, "a.txt")}}, {{Property::Long(0x0C15, MAPI_TO)}}}, &id),
              S_OK);
    {
        auto message = Open<IMessage>(session.Get(), id);
        ComPtr<IAttach> attach;
        ULONG number = 0;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        EXPECT_EQ(number, 1u);
        Set(attach.Get(), {Property::String8(0x3707, "b.bin"), Property::Binary(0x3701, "data")});
        // The attachment's own save puts it into the open message; the message's save two steps
        // later takes the addition and the deletion to the store together.
        ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        ASSERT_EQ(message->DeleteAttach(0, 0, nullptr, 0), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    mail::MessageSetup stored;
    ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
    ASSERT_EQ(stored.attachments.size(), 1u);
    // The stored row starts with the attachment number (0x0E21). It is still 1 after number 0 was
    // deleted, so the remaining attachments are not counted anew.
    EXPECT_EQ(stored.attachments[0], (PropertyRow{Property::Long(0x0E21, 1), Property::String8(0x3707, "b.bin"),
                                                  Property::Binary(0x3701, "data")}));
    ASSERT_EQ(stored.recipients.size(), 1u);
    auto message = Open<IMessage>(session.Get(), id, 0);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(message->GetAttachmentTable(0, &table), S_OK);
    ULONG count = 0;
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<IAttach> attach;
    // OpenAttach goes by number and not by position: the table has one row, yet its attachment
    // opens as 1, and 0 is not found.
    ASSERT_EQ(message->OpenAttach(1, nullptr, 0, &attach), S_OK);
    EXPECT_EQ(StreamBytes(attach.Get(), PROP_TAG(PT_BINARY, 0x3701)), "data");
    EXPECT_EQ(message->OpenAttach(0, nullptr, 0, &attach), MAPI_E_NOT_FOUND);
}

// Copies a message from a store into one kept in a structured storage, and from there into a
// second store, following a named property whose id may differ in each place.
TEST_F(MailStoreTest, MessageOverAStorageCopiesBothWays)
{
    auto session = Logon();
    std::string id = NewMessage(session.Get(), 0, {Property::Long(0x0017, 2)});
    auto stored = Open<IMessage>(session.Get(), id);
    std::u16string flag = u"KrMDecryptionID";
    MAPINAMEID name{const_cast<GUID*>(&kPublicStrings), MNID_STRING, {}};
    name.Kind.lpwstrName = flag.data();
    LPMAPINAMEID names[] = {&name};
    Freed tag;
    ASSERT_EQ(stored->GetIDsFromNames(1, names, MAPI_CREATE, reinterpret_cast<LPSPropTagArray*>(&tag.block)), S_OK);
    // GetIDsFromNames gives no type, so the tag is completed here: id 0x8000 with PT_STRING8
    // becomes 0x8000001E.
    ULONG named = CHANGE_PROP_TYPE(static_cast<LPSPropTagArray>(tag.block)->aulPropTag[0], PT_STRING8);
    // Not saved before the copy: CopyTo below works from the open message, unsaved properties
    // included.
    Set(stored.Get(), {Property::String8(PROP_ID(named), "id")});

    LPMSGSESS msgSession = nullptr;
    ASSERT_EQ(OpenIMsgSession(nullptr, 0, &msgSession), S_OK);
    ComPtr<IStream> memory;
    // TRUE lets the stream free its memory block when the last reference to it goes.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
    LPSTORAGE storage = nullptr;
    ASSERT_EQ(HrIStorageFromStream(memory.Get(), nullptr, STGM_CREATE | STGM_READWRITE, &storage), S_OK);
    // The release callback lets the storage go, as the callers' own callbacks do.
    static int released = 0;
    static IStorage* kept = nullptr;
    // The callback passed to OpenIMsgOnIStg is a plain function pointer, so the lambda can capture
    // nothing and has to reach the storage and the counter through statics. They outlive the test
    // and are set anew for each run.
    released = 0;
    kept = storage;
    auto releaseKept = [](ULONG, LPMESSAGE) {
        kept->Release();
        ++released;
    };
    ComPtr<IMessage> copy;
    ASSERT_EQ(OpenIMsgOnIStg(msgSession, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, nullptr,
                             storage, releaseKept, 0, 0, &copy),
              S_OK);
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(stored->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy.Get(), 0, &problems), S_OK);
    // No problem array at all, rather than one with a count of zero, when everything was copied.
    EXPECT_EQ(problems, nullptr);
    EXPECT_EQ(One(copy.Get(), PR_IMPORTANCE).number, 2);

    // Back into a message of another store: the named property keeps its name.
    std::string otherId = NewMessage(session.Get(), 1, {});
    auto other = Open<IMessage>(session.Get(), otherId);
    ASSERT_EQ(copy->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, other.Get(), 0, &problems), S_OK);
    Freed there;
    // Asked without MAPI_CREATE, so the name must already be known in the second store; CopyTo
    // carried it over by name and not by the number it has in the first store.
    ASSERT_EQ(other->GetIDsFromNames(1, names, 0, reinterpret_cast<LPSPropTagArray*>(&there.block)), S_OK);
    ULONG otherTag = CHANGE_PROP_TYPE(static_cast<LPSPropTagArray>(there.block)->aulPropTag[0], PT_STRING8);
    EXPECT_EQ(One(other.Get(), otherTag).text, "id");
    // Letting go of the last reference runs the release callback, which gives up the storage. This
    // has to happen before the message session is closed, and exactly once.
    copy = nullptr;
    EXPECT_EQ(released, 1);
    CloseIMsgSession(msgSession);
}

// One-off entries open as mail users with the texts they were made of; a cut or extended
// identifier is no entry. The "Select Names" dialog refuses what it cannot show.
TEST_F(MailStoreTest, OneOffEntriesAndTheAddressDialogsRefusals)
{
    mail::AddressBookData data;
    data.personalAddressBook = "pab";
    ComPtr<IAddrBook> book;
    ASSERT_EQ(mail::CreateAddressBook(data, &book), S_OK);
    std::u16string name = u"Zo\u00EB", type = u"SMTP", address = u"zoe@example.test";
    ULONG size = 0;
    LPENTRYID id = nullptr;
    ASSERT_EQ(book->CreateOneOff(name.data(), type.data(), address.data(), MAPI_UNICODE, &size, &id), S_OK);
    // The id is copied so that its block can be freed at once; the later comparisons and the cut
    // forms are all made from this string.
    const std::string bytes(reinterpret_cast<const char*>(id), size);
    MAPIFreeBuffer(id);
    ULONG objectType = 0;
    ComPtr<IUnknown> object;
    ASSERT_EQ(book->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<char*>(bytes.data())), &IID_IMailUser, 0,
                              &objectType, &object),
              S_OK);
    EXPECT_EQ(objectType, MAPI_MAILUSER);
    ComPtr<IMailUser> user;
    ASSERT_EQ(object->QueryInterface(IID_IMailUser, reinterpret_cast<void**>(&user)), S_OK);
    SizedSPropTagArray(4, tags) = {4, {PR_DISPLAY_NAME_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_ENTRYID}};
    ULONG count = 0;
    LPSPropValue props = nullptr;
    ASSERT_EQ(user->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &props), S_OK);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(std::u16string(props[0].Value.lpszW), name);
    EXPECT_EQ(std::u16string(props[1].Value.lpszW), type);
    EXPECT_EQ(std::u16string(props[2].Value.lpszW), address);
    // The entry reports the very bytes it was opened with, so an id taken from it opens the same
    // entry again.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(props[3].Value.bin.lpb), props[3].Value.bin.cb), bytes);
    MAPIFreeBuffer(props);
    user.Reset();
    object.Reset();
    for (std::size_t cut = 1; cut <= bytes.size() + 1; ++cut) {
        // For cut from 1 to the full length, that many bytes are taken off the end; one step more
        // gives the whole id with two zero bytes after it. When cut equals the length the id is
        // empty, and opening an empty id succeeds, hence the exception in the expected result.
        std::string other = cut <= bytes.size() ? bytes.substr(0, bytes.size() - cut) : bytes + std::string(2, '\0');
        ComPtr<IUnknown> none;
        EXPECT_EQ(book->OpenEntry(static_cast<ULONG>(other.size()), reinterpret_cast<LPENTRYID>(other.data()), nullptr,
                                  0, &objectType, &none),
                  other.empty() ? S_OK : MAPI_E_NOT_FOUND)
            << cut;
    }

    std::string container = "pab";
    ADRPARM parameters{};
    parameters.cbABContEntryID = static_cast<ULONG>(container.size());
    parameters.lpABContEntryID = reinterpret_cast<LPENTRYID>(container.data());
    LPADRLIST list = nullptr;
    // The container is the known "pab", so the missing DIALOG_MODAL flag is what leads to the
    // refusal.
    EXPECT_EQ(book->Address(nullptr, &parameters, &list), MAPI_E_NO_SUPPORT) << "modeless";
    parameters.ulFlags = DIALOG_MODAL;
    // Assigning a new text changes the length and may move the characters, so both the size and
    // the pointer have to be set again.
    container = "elsewhere";
    parameters.cbABContEntryID = static_cast<ULONG>(container.size());
    parameters.lpABContEntryID = reinterpret_cast<LPENTRYID>(container.data());
    EXPECT_EQ(book->Address(nullptr, &parameters, &list), MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(book->Address(nullptr, nullptr, &list), E_INVALIDARG);
    EXPECT_EQ(list, nullptr);
    FreePadrlist(nullptr);
}

// Rows of a table read whole with these columns.
std::vector<PropertyRow> AllRows(IMAPITable* table, std::vector<ULONG> columns, LPSRestriction restriction = nullptr)
{
    std::vector<PropertyRow> out;
    // The same layout as in Read, a count and then the tags. An empty list of columns gives an
    // array that holds just the count 0, and the rows then come with the table's own properties.
    std::vector<ULONG> tags{static_cast<ULONG>(columns.size())};
    tags.insert(tags.end(), columns.begin(), columns.end());
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(tags.data()), restriction, nullptr, 0, &rows),
              S_OK);
    // The failed expectation above does not stop the function, so rows may still be null here and
    // the result is then empty.
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        PropertyRow row;
        for (ULONG k = 0; k < rows->aRow[i].cValues; ++k) {
            const SPropValue& v = rows->aRow[i].lpProps[k];
            Property p;
            // For PT_ERROR only the tag is taken over and number stays 0. Expected rows are
            // therefore written as Property::Error(id, 0) here, while Read keeps the real code.
            p.tag = v.ulPropTag;
            if (PROP_TYPE(v.ulPropTag) == PT_UNICODE) p.wideText = v.Value.lpszW;
            if (PROP_TYPE(v.ulPropTag) == PT_STRING8) p.text = v.Value.lpszA;
            if (PROP_TYPE(v.ulPropTag) == PT_BINARY) p.text = Bytes(v.Value.bin);
            if (PROP_TYPE(v.ulPropTag) == PT_LONG) p.number = v.Value.l;
            if (PROP_TYPE(v.ulPropTag) == PT_BOOLEAN) p.number = v.Value.b;
            row.push_back(p);
        }
        out.push_back(row);
    }
    FreeProws(rows);
    return out;
}

// Builds a small directory and walks it twice, online and offline. What has to be asked of the
// directory fails offline with MAPI_E_NETWORK_ERROR; entries and a list's members are still to be
// had.
TEST_F(MailStoreTest, DirectoryListsContainersGroupsAndTheOfflineSwitchAreKeptWithTheProfile)
{
    // The three properties that a row has in common wherever it appears: as a member, as a group
    // or as an entry's own properties.
    auto row = [](const std::string& id, const std::u16string& name, ULONG type) {
        return PropertyRow{Property::Binary(PROP_ID(PR_ENTRYID), id),
                           Property::Unicode(PROP_ID(PR_DISPLAY_NAME_W), name),
                           Property::Long(PROP_ID(PR_OBJECT_TYPE), static_cast<LONG>(type))};
    };
    mail::AddressBookData data;
    data.hierarchy = {{Property::Long(PROP_ID(PR_DISPLAY_TYPE), static_cast<LONG>(DT_GLOBAL)),
                       Property::Binary(PROP_ID(PR_ENTRYID), "gal")}};
    // After the id, type and properties come the rows of the entry's contents and the rows of the
    // groups it belongs to. So the global list holds three entries, the group "list" holds Bob and
    // is itself in "Everyone", and Ann is in "list".
    mail::AddressBookEntry gal{"gal",
                               MAPI_ABCONT,
                               {Property::Unicode(PROP_ID(PR_DISPLAY_NAME_W), u"Global")},
                               {row("ann", u"Ann Lee", MAPI_MAILUSER), row("list", u"Annual Team", MAPI_DISTLIST),
                                row("bob", u"Bob", MAPI_MAILUSER)},
                               {}};
    mail::AddressBookEntry list{"list",
                                MAPI_DISTLIST,
                                row("list", u"Annual Team", MAPI_DISTLIST),
                                {row("bob", u"Bob", MAPI_MAILUSER)},
                                {row("team", u"Everyone", MAPI_DISTLIST)}};
    mail::AddressBookEntry ann{
        "ann", MAPI_MAILUSER, row("ann", u"Ann Lee", MAPI_MAILUSER), {}, {row("list", u"Annual Team", MAPI_DISTLIST)}};
    // "bob" and "team" appear in rows only and have no entry of their own, so the test opens
    // neither of them.
    data.entries = {gal, list, ann};
    mail::SetProfileAddressBook(kProfile, data);

    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline);
        // Set before the logon, so that the session and the address book opened from it start in
        // the state under test.
        ASSERT_EQ(mail::SetAddressBookOffline(kProfile, offline), S_OK);
        ComPtr<IMAPISession> session = Logon();
        ComPtr<IAddrBook> book;
        ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &book), S_OK);
        // The global address list: the ambiguous-name search matches the start of a name, case ignored.
        ComPtr<IMAPIContainer> container;
        ULONG type = 0;
        ASSERT_EQ(book->OpenEntry(3, reinterpret_cast<LPENTRYID>(const_cast<char*>("gal")), nullptr, 0, &type,
                                  reinterpret_cast<IUnknown**>(&container)),
                  S_OK);
        EXPECT_EQ(type, MAPI_ABCONT);
        ComPtr<IMAPITable> contents;
        // Opening the container succeeded in both states; reading its contents is the step that
        // needs the network.
        ASSERT_EQ(container->GetContentsTable(0, &contents), offline ? MAPI_E_NETWORK_ERROR : S_OK);
        if (!offline) {
            std::u16string text = u"ANN";
            SPropValue value{};
            value.ulPropTag = PR_ANR_W;
            value.Value.lpszW = text.data();
            SRestriction anr{};
            anr.rt = RES_PROPERTY;
            // PR_ANR_W with RELOP_EQ is a search and not a comparison with a stored value: "ANN"
            // finds "Ann Lee" and "Annual Team" but not "Bob", and the rows keep the container's
            // order.
            anr.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_ANR_W, &value};
            auto rows = AllRows(contents.Get(), {PR_DISPLAY_NAME_W}, &anr);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0][0].wideText, u"Ann Lee");
            EXPECT_EQ(rows[1][0].wideText, u"Annual Team");
        }
        // A list opened through the container: its members, and its groups.
        ComPtr<IDistList> members;
        ASSERT_EQ(container->OpenEntry(4, reinterpret_cast<LPENTRYID>(const_cast<char*>("list")), &IID_IMAPIContainer,
                                       MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&members)),
                  S_OK);
        EXPECT_EQ(type, MAPI_DISTLIST);
        ComPtr<IMAPITable> table;
        // The member table is given offline too, unlike the contents of the global list above and
        // the groups below.
        ASSERT_EQ(members->GetContentsTable(0, &table), S_OK);
        EXPECT_EQ(AllRows(table.Get(), {PR_DISPLAY_NAME_W}).size(), 1u);
        table = nullptr;
        EXPECT_EQ(members->OpenProperty(PR_EMS_AB_IS_MEMBER_OF_DL, &IID_IMAPITable, 0, 0,
                                        reinterpret_cast<IUnknown**>(&table)),
                  offline ? MAPI_E_NETWORK_ERROR : S_OK);
        // A user's groups through the session (not a store's id: the address book's).
        ComPtr<IMailUser> user;
        // The session passes an id that belongs to none of its stores on to the address book, so a
        // user can be opened without the address book object.
        ASSERT_EQ(session->OpenEntry(3, reinterpret_cast<LPENTRYID>(const_cast<char*>("ann")), nullptr, 0, &type,
                                     reinterpret_cast<IUnknown**>(&user)),
                  S_OK);
        table = nullptr;
        ASSERT_EQ(
            user->OpenProperty(PR_EMS_AB_IS_MEMBER_OF_DL, &IID_IMAPITable, 0, 0, reinterpret_cast<IUnknown**>(&table)),
            offline ? MAPI_E_NETWORK_ERROR : S_OK);
        // Offline the table pointer has nothing to read, so the group's name is checked online
        // only.
        if (!offline) {
            EXPECT_EQ(AllRows(table.Get(), {PR_DISPLAY_NAME_W})[0][0].wideText, u"Annual Team");
        }
        // A property the user lacks is reported.
        SizedSPropTagArray(1, tags) = {1, {PR_SMTP_ADDRESS_A}};
        ULONG count = 0;
        LPSPropValue props = nullptr;
        EXPECT_EQ(user->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &props), MAPI_W_ERRORS_RETURNED);
        // GetProps allocated the array although it answered with a warning, so it is freed as
        // after a success.
        MAPIFreeBuffer(props);
    }
}

// Flag 0 replaces the whole recipient list and MODRECIP_ADD appends to it. The same lists are
// passed several times and freed at the end, so ModifyRecipients leaves them to the caller.
TEST_F(MailStoreTest, ModifyRecipientsReplacesOrAppends)
{
    ComPtr<IMAPISession> session = Logon();
    auto message = Open<IMessage>(session.Get(), NewMessage(session.Get(), 0, {}));
    auto list = [](std::vector<std::string> addresses) {
        LPADRLIST l = nullptr;
        // CbNewADRLIST gives the size for that many entries in one block. The properties of each
        // entry are a block of their own, because FreePadrlist frees them one by one before it
        // frees the list.
        MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(addresses.size())), reinterpret_cast<void**>(&l));
        l->cEntries = static_cast<ULONG>(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            l->aEntries[i].ulReserved1 = 0;
            l->aEntries[i].rgPropVals = mail::AllocateProperties({Property::String8(0x3003, addresses[i])});
            l->aEntries[i].cValues = 1;
        }
        return l;
    };
    LPADRLIST two = list({"a@x.test", "b@x.test"}), one = list({"c@x.test"});
    ASSERT_EQ(message->ModifyRecipients(0, two), S_OK);
    ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, one), S_OK);
    // A flag value that is refused; the three rows read below show that it changed nothing.
    EXPECT_EQ(message->ModifyRecipients(8, one), MAPI_E_NO_SUPPORT);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(message->GetRecipientTable(0, &table), S_OK);
    auto rows = AllRows(table.Get(), {PR_ROWID, PROP_TAG(PT_STRING8, 0x3003)});
    // Two recipients set and one added, with the added one last.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2][1].text, "c@x.test");
    // Replaces the three recipients by one, which is the count the store must show after the save.
    ASSERT_EQ(message->ModifyRecipients(0, one), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    mail::MessageSetup stored;
    ASSERT_EQ(mail::ReadMessage(kProfile, EntryId(message.Get()), &stored), S_OK);
    EXPECT_EQ(stored.recipients.size(), 1u);
    FreePadrlist(two);
    FreePadrlist(one);
}

// An attachment's data is held once by the message, its open attachments, its tables, its streams
// and the message's copies; each of them still sees the data as it was when it got it, and a change
// reaches the message only with the attachment's SaveChanges.
TEST_F(MailStoreTest, AttachmentHoldersKeepWhatTheyGotUntilChangesAreSaved)
{
    // The attachment's data, its file name and a flag it does not have at first; the flag shows
    // who sees a newly added property.
    constexpr ULONG kData = PROP_TAG(PT_BINARY, 0x3701);
    constexpr ULONG kName = PROP_TAG(PT_STRING8, 0x3707);
    constexpr ULONG kHidden = PROP_TAG(PT_BOOLEAN, 0x7FFE);
    auto session = Logon();
    std::string id;
    ASSERT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"),
                               {{}, {{Property::String8(0x3707, "a.bin"), Property::Binary(0x3701, "one")}}, {}}, &id),
              S_OK);
    auto message = Open<IMessage>(session.Get(), id);
    // Four holders get the data "one" before any change: this table, the attachment opened for
    // reading, a stream on it, and a copy of the message. Each is checked again once the data has
    // been saved as "two".
    ComPtr<IMAPITable> before;
    ASSERT_EQ(message->GetAttachmentTable(0, &before), S_OK);
    ComPtr<IAttach> reading;
    ASSERT_EQ(message->OpenAttach(0, nullptr, 0, &reading), S_OK);
    ComPtr<IStream> reader;
    ASSERT_EQ(reading->OpenProperty(kData, &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&reader)), S_OK);
    auto copy = Open<IMessage>(session.Get(), NewMessage(session.Get(), 0, {}));
    ASSERT_EQ(message->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy.Get(), 0, nullptr), S_OK);

    auto readAll = [](IStream* stream) {
        // Goes back to the start first, because earlier reads and writes leave the position
        // wherever they ended.
        LARGE_INTEGER start{};
        EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
        std::string out;
        char buffer[16];
        ULONG n = 0;
        while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &n)) && n) out.append(buffer, n);
        return out;
    };
    // Opens attachment 0 anew on each call, so it shows what the message holds now and not what an
    // earlier open got.
    auto dataOf = [&](IMessage* m) {
        ComPtr<IAttach> a;
        EXPECT_EQ(m->OpenAttach(0, nullptr, 0, &a), S_OK);
        return a ? StreamBytes(a.Get(), kData) : std::string("<none>");
    };

    // Changed in an open attachment: the others see nothing of it, a revert drops it.
    {
        // Released without SaveChanges, so "lost" must turn up nowhere; the next open has to start
        // from "one" again.
        ComPtr<IAttach> dropped;
        ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, &dropped), S_OK);
        Set(dropped.Get(), {Property::Binary(0x3701, "lost")});
    }
    ComPtr<IAttach> writing;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, &writing), S_OK);
    Set(writing.Get(), {Property::Boolean(PROP_ID(kHidden), true)});
    {
        ComPtr<IStream> writer;
        // MAPI_MODIFY without MAPI_CREATE keeps the present bytes, so the stream starts at
        // position 0 over "one".
        ASSERT_EQ(writing->OpenProperty(kData, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                                        reinterpret_cast<IUnknown**>(&writer)),
                  S_OK);
        // Over "one"; written on after a commit, the rest reaches the property when the stream goes.
        ASSERT_EQ(writer->Write("tw", 2, nullptr), S_OK);
        ASSERT_EQ(writer->Commit(0), S_OK);
        // "tw" over "one" gives "twe", and the commit brought that to the property.
        EXPECT_EQ(StreamBytes(writing.Get(), kData), "twe");
        ASSERT_EQ(writer->Write("o", 1, nullptr), S_OK);
        // The "o" is written at position 2 and makes "two" in the stream, but without a commit the
        // property still reads "twe". Only when writer is released at the end of the block does
        // the property become "two".
        EXPECT_EQ(readAll(writer.Get()), "two");
        EXPECT_EQ(StreamBytes(writing.Get(), kData), "twe");
    }
    EXPECT_EQ(StreamBytes(writing.Get(), kData), "two");
    // The open attachment has the new data and flag, but its SaveChanges has not run, so neither
    // the message nor the other open attachment shows them.
    EXPECT_EQ(dataOf(message.Get()), "one");
    EXPECT_EQ(One(reading.Get(), kHidden).tag, PROP_TAG(PT_ERROR, PROP_ID(kHidden)));
    ASSERT_EQ(writing->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    // Saved: the message and its new tables have it; what was had before keeps the old data.
    EXPECT_EQ(dataOf(message.Get()), "two");
    ComPtr<IMAPITable> after;
    ASSERT_EQ(message->GetAttachmentTable(0, &after), S_OK);
    // The table opened after the save has both changes; the one opened earlier still gives "one"
    // and an error for the flag.
    EXPECT_EQ(AllRows(after.Get(), {kData, kHidden}),
              (std::vector<PropertyRow>{{Property::Binary(0x3701, "two"), Property::Boolean(PROP_ID(kHidden), true)}}));
    EXPECT_EQ(AllRows(before.Get(), {kData, kHidden}),
              (std::vector<PropertyRow>{{Property::Binary(0x3701, "one"), Property::Error(PROP_ID(kHidden), 0)}}));
    // Without columns a row holds the attachment's number first, then its own properties.
    EXPECT_EQ(AllRows(before.Get(), {}),
              (std::vector<PropertyRow>{
                  {Property::Long(0x0E21, 0), Property::String8(0x3707, "a.bin"), Property::Binary(0x3701, "one")}}));
    SPropValue wanted{};
    wanted.ulPropTag = kData;
    // Three bytes without the terminator, since binary values compare by length and content.
    wanted.Value.bin = {3, reinterpret_cast<LPBYTE>(const_cast<char*>("one"))};
    SRestriction same{RES_PROPERTY, {{RELOP_EQ, kData, &wanted}}};
    // The restriction tests the data although only the name is asked for as a column. The same
    // search finds the row in the old table and none in the new one.
    EXPECT_EQ(AllRows(before.Get(), {kName}, &same).size(), 1u);
    EXPECT_EQ(AllRows(after.Get(), {kName}, &same).size(), 0u);
    EXPECT_EQ(readAll(reader.Get()), "one");
    EXPECT_EQ(StreamBytes(reading.Get(), kData), "one");
    EXPECT_EQ(dataOf(copy.Get()), "one");

    // The copy changes apart from the message, and the message keeps its change once saved.
    {
        ComPtr<IAttach> other;
        ASSERT_EQ(copy->OpenAttach(0, nullptr, MAPI_MODIFY, &other), S_OK);
        SizedSPropTagArray(1, gone) = {1, {kData}};
        // Deletes the data in the copy's attachment. The message still has its own, so holding
        // data in common must not let one holder's change reach another.
        ASSERT_EQ(other->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), nullptr), S_OK);
        ASSERT_EQ(other->SaveChanges(0), S_OK);
    }
    EXPECT_EQ(dataOf(copy.Get()), "<none>");
    // The attachment's earlier save went into the open message; this one writes it to the store,
    // where the last check reads it through a new open.
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    writing = nullptr;
    reading = nullptr;
    reader = nullptr;
    EXPECT_EQ(dataOf(Open<IMessage>(session.Get(), id, 0).Get()), "two");
}

}  // namespace

namespace {

// Follows the attachments through several saves of one open message, where some are changed, some
// untouched, one deleted and one added, and ends with a save forced over someone else's.
TEST_F(MailStoreTest, SavedAttachmentsKeepTheirOrderAndAForcedSaveWritesWhatItHolds)
{
    constexpr ULONG kData = PROP_TAG(PT_BINARY, 0x3701);
    auto session = Logon();
    std::string id;
    ASSERT_EQ(mail::AddMessage(
                  kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"),
                  {{},
                   {{Property::Binary(0x3701, "a")}, {Property::Binary(0x3701, "b")}, {Property::Binary(0x3701, "c")}},
                   {}},
                  &id),
              S_OK);
    // Writes each stored attachment as its number and its data, such as "#1:B". It reads through
    // the helper and not through an open message, so it shows what was saved.
    auto stored = [&] {
        mail::MessageSetup setup;
        EXPECT_EQ(mail::ReadMessage(kProfile, id, &setup), S_OK);
        std::vector<std::string> out;
        for (const PropertyRow& row : setup.attachments) {
            // The number is the first property of a stored attachment row; an empty row would show
            // as "#-1".
            std::string text = "#" + std::to_string(row.empty() ? -1 : row.front().number);
            for (const Property& p : row)
                if (p.tag == kData) text += ":" + p.text;
            out.push_back(text);
        }
        return out;
    };
    // Changes an attachment inside the given message only; the store sees nothing until that
    // message is saved.
    auto change = [&](IMessage* message, ULONG number, const std::string& data) {
        ComPtr<IAttach> attach;
        ASSERT_EQ(message->OpenAttach(number, nullptr, MAPI_MODIFY, &attach), S_OK);
        Set(attach.Get(), {Property::Binary(0x3701, data)});
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
    };

    // A changed attachment in the middle, and one opened and saved unchanged before it.
    auto message = Open<IMessage>(session.Get(), id, MAPI_MODIFY);
    {
        // Saved without a change: it must keep its data and its place before the attachment that
        // is changed next.
        ComPtr<IAttach> untouched;
        ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, &untouched), S_OK);
        ASSERT_EQ(untouched->SaveChanges(0), S_OK);
    }
    change(message.Get(), 1, "B");
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(stored(), (std::vector<std::string>{"#0:a", "#1:B", "#2:c"}));
    // Saved again, changed at the front and with one more.
    change(message.Get(), 0, "A");
    ASSERT_EQ(message->DeleteAttach(2, 0, nullptr, 0), S_OK);
    {
        ComPtr<IAttach> added;
        ULONG number = 0;
        // Number 2 has just been deleted, and the new attachment gets 3: a freed number is not
        // given out again, as the expected "#3:d" shows.
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &added), S_OK);
        Set(added.Get(), {Property::Binary(0x3701, "d")});
        ASSERT_EQ(added->SaveChanges(0), S_OK);
    }
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(stored(), (std::vector<std::string>{"#0:A", "#1:B", "#3:d"}));

    // Another holder saved in between: a forced save writes all that this one holds.
    auto other = Open<IMessage>(session.Get(), id, MAPI_MODIFY);
    change(other.Get(), 0, "other");
    ASSERT_EQ(other->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(stored(), (std::vector<std::string>{"#0:other", "#1:B", "#3:d"}));
    // The other copy saved after this one last did, so the plain save is refused.
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
    ASSERT_EQ(message->SaveChanges(FORCE_SAVE), S_OK);
    // "A" was saved earlier and has not changed in this copy since, yet it has to replace "other".
    // A forced save that wrote only what had changed since the last one would leave the other
    // holder's data.
    EXPECT_EQ(stored(), (std::vector<std::string>{"#0:A", "#1:B", "#3:d"}));
}

}  // namespace

namespace {

// A value of several mebibytes is written in pieces, then measured, overwritten in the middle,
// read back and lengthened, all before the first commit.
TEST_F(MailStoreTest, LongWriteInPiecesReadsBackWholeBeforeAndAfterItsCommit)
{
    auto session = Logon();
    // 3145728 + 12345 = 3158073 bytes, so the loop makes 48 full pieces of 65536 and a last one of
    // 12345.
    std::string data(3 * (1 << 20) + 12345, '\0');
    // The i / 7 term keeps the pattern from repeating with each 256 bytes, so pieces that were
    // swapped or written at the wrong place would not pass unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
    std::string id = NewMessage(session.Get(), 0, {});
    auto message = Open<IMessage>(session.Get(), id);
    ComPtr<IStream> stream;
    ASSERT_EQ(message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<IUnknown**>(&stream)),
              S_OK);
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(65536, data.size() - at));
        ULONG written = 0;
        ASSERT_EQ(stream->Write(data.data() + at, piece, &written), S_OK);
        ASSERT_EQ(written, piece);
    }
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    // Stat and the seek to the end both have to count bytes that are not committed yet.
    EXPECT_EQ(stat.cbSize.QuadPart, data.size());
    LARGE_INTEGER move{};
    ULARGE_INTEGER end{};
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, &end), S_OK);
    EXPECT_EQ(end.QuadPart, data.size());
    // Written over in the middle and read back through the stream before anything is stored.
    move.QuadPart = 1 << 20;
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(stream->Write("middle", 6, nullptr), S_OK);
    // The same change in the expected bytes. Six bytes replace six, so the length stays as it was.
    data.replace(1 << 20, 6, "middle");
    move.QuadPart = 0;
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    // Has room for one byte more than expected, so a stream that is too long shows in the count
    // and does not pass as a match.
    std::string back(data.size() + 1, '\0');
    ULONG read = 0;
    ASSERT_EQ(stream->Read(back.data(), static_cast<ULONG>(back.size()), &read), S_OK);
    back.resize(read);
    EXPECT_TRUE(back == data);
    // The read went up to the end, so the position is there and the write appends.
    ASSERT_EQ(stream->Write("tail", 4, nullptr), S_OK);
    data += "tail";
    ASSERT_EQ(stream->Commit(0), S_OK);
    stream = nullptr;
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    // Compared with EXPECT_TRUE and ==, so a failure does not print two strings of three
    // mebibytes.
    EXPECT_TRUE(StreamBytes(Open<IMessage>(session.Get(), id, 0).Get(), PR_RTF_COMPRESSED) == data);
}

// The names of the profile's value files.
std::set<std::string> ValueFiles()
{
    std::set<std::string> names;
    // With an error code the iterator does not throw: a folder that does not exist gives an empty
    // set, the same as an empty folder.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(mail::ProfileValueFolder(kProfile), error))
        names.insert(entry.path().filename().string());
    return names;
}

// Makes bytes that depend on the seed and the position. For 'a' (97) index 0 gives 97, index 1
// gives 104, and index 251 gives 97 + 1757 + 1 = 1855, which is 63 in a byte; the i / 251 term
// keeps the pattern from repeating each 256 bytes.
std::string Pattern(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
    return bytes;
}

constexpr ULONG kAttachData = PROP_TAG(PT_BINARY, 0x3701);
constexpr std::size_t kLarge = 64 * 1024;  // the largest value kept in the database's row

// Values above kLarge are kept in files of their own. The sizes lie just over the limit, well over
// it and exactly on it, and the files are then looked at for number, rights and size.
TEST_F(MailStoreTest, LargeValuesLiveInPrivateFilesWrittenOnceAndReadBackInANewConnection)
{
    const std::u16string body(kLarge / 2 + 1, u'\u00e9');  // one byte over, as UTF-16
    const std::string data = Pattern(3 * kLarge, 'a');
    const std::string edge = Pattern(kLarge, 'b');  // exactly the limit: stays in the row
    std::string id;
    {
        auto session = Logon();
        // Of these three the body alone is over the limit; edge has exactly 65536 bytes and makes
        // no file.
        id = NewMessage(session.Get(), 0,
                        {Property::Unicode(PROP_ID(PR_BODY_W), body), Property::Binary(0x6701, edge),
                         Property::Unicode(PROP_ID(PR_SUBJECT_W), u"Figures")});
        auto message = Open<IMessage>(session.Get(), id);
        ComPtr<IAttach> attach;
        ULONG number = 0;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        Set(attach.Get(), {Property::Binary(PROP_ID(kAttachData), data)});
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    // The body and the attachment's data, each once; nothing else.
    EXPECT_EQ(ValueFiles().size(), 2u);
    struct stat st {};
    ASSERT_EQ(stat(mail::ProfileValueFolder(kProfile).c_str(), &st), 0);
    // Owner only: the folder gives no rights to the group or others, and neither do the files
    // below.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const std::string& name : ValueFiles()) {
        ASSERT_EQ(stat((mail::ProfileValueFolder(kProfile) / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        // The body is 32769 units of two bytes, 65538 in all, and the attachment 196608. Each file
        // must have one of these sizes, so nothing is added to the value in the file.
        EXPECT_TRUE(st.st_size == static_cast<off_t>(body.size() * 2) || st.st_size == static_cast<off_t>(data.size()));
    }
    // Every session gone, the next one opens the database anew.
    auto session = Logon();
    auto message = Open<IMessage>(session.Get(), id, 0);
    EXPECT_EQ(One(message.Get(), PR_BODY_W).wideText, body);
    EXPECT_TRUE(One(message.Get(), PROP_TAG(PT_BINARY, 0x6701)).text == edge);
    EXPECT_EQ(StreamBytes(message.Get(), PR_BODY_W).size(), body.size() * 2);
    ComPtr<IAttach> attach;
    ASSERT_EQ(message->OpenAttach(0, nullptr, 0, &attach), S_OK);
    EXPECT_TRUE(StreamBytes(attach.Get(), kAttachData) == data);
    // An attachment's value is read once while something holds it: files never change, so a
    // second open shares it, even with the file cut meanwhile. Once nothing holds it, the file
    // is read again and the cut is found.
    for (const std::string& name : ValueFiles()) {
        const auto file = mail::ProfileValueFolder(kProfile) / name;
        // The size tells the attachment's file from the body's, since the file names say nothing
        // of their content. One byte is taken off the end.
        if (std::filesystem::file_size(file) == data.size()) std::filesystem::resize_file(file, data.size() - 1);
    }
    {
        auto again = Open<IMessage>(session.Get(), id, 0);
        ComPtr<IAttach> same;
        ASSERT_EQ(again->OpenAttach(0, nullptr, 0, &same), S_OK);
        EXPECT_TRUE(StreamBytes(same.Get(), kAttachData) == data);
    }
    // The attachment and the message are both let go, so nothing holds the value that was read
    // before the cut; the message opened in the block above has gone with the block.
    attach = nullptr;
    message = nullptr;
    ComPtr<IUnknown> object;
    ULONG type = 0;
    // The damage is found when the message is opened, not later when its attachment is read.
    EXPECT_EQ(session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                                 &type, &object),
              MAPI_E_CORRUPT_DATA);
}

// Watches the value folder through a failed save, replacements, deletions, copies and moves. The
// rule is that a file exists as long as some saved message names it and no longer.
TEST_F(MailStoreTest, FailedSaveKeepsTheOldValueAndACommittedOneRemovesWhatItDropped)
{
    auto session = Logon();
    const std::string first = Pattern(kLarge + 1, 'a');
    const std::string second = Pattern(2 * kLarge, 'b');
    std::string id = NewMessage(session.Get(), 0, {Property::Binary(0x6701, first)});
    const std::set<std::string> before = ValueFiles();
    ASSERT_EQ(before.size(), 1u);
    {
        // The new value's file is written, then the commit fails: it goes, the old one stays.
        auto message = Open<IMessage>(session.Get(), id);
        Set(message.Get(), {Property::Binary(0x6701, second)});
        // Scripted at the commit, the last step of the save, so the new file has already been
        // written and has to be taken away again.
        mail::FailNextCall("StoreCommit", E_FAIL);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_CALL_FAILED);
        EXPECT_EQ(ValueFiles(), before);
        EXPECT_TRUE(One(Open<IMessage>(session.Get(), id, 0).Get(), PROP_TAG(PT_BINARY, 0x6701)).text == first);
        // Saved again, the new value replaces the old one and the old file goes.
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const std::set<std::string> after = ValueFiles();
        ASSERT_EQ(after.size(), 1u);
        // The new value lies under a different name: a value file is replaced by another and not
        // written over, so a reader of the old one is not disturbed.
        EXPECT_FALSE(after.count(*before.begin()));
        EXPECT_TRUE(One(Open<IMessage>(session.Get(), id, 0).Get(), PROP_TAG(PT_BINARY, 0x6701)).text == second);
        // A deleted attachment's value goes with the save that drops it, a dropped property's too.
        ComPtr<IAttach> attach;
        ULONG number = 0;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        Set(attach.Get(), {Property::Binary(PROP_ID(kAttachData), first)});
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        // The property's file and the attachment's.
        EXPECT_EQ(ValueFiles().size(), 2u);
        ASSERT_EQ(message->DeleteAttach(number, 0, nullptr, 0), S_OK);
        // DeleteAttach alone changes the open message; the file goes with this save.
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(ValueFiles().size(), 1u);
        SizedSPropTagArray(1, drop) = {1, {PROP_TAG(PT_BINARY, 0x6701)}};
        ASSERT_EQ(message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&drop), nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_TRUE(ValueFiles().empty());
    }
    // A deleted message's values go with it.
    id = NewMessage(session.Get(), 0, {Property::Binary(0x6701, first)});
    std::string id2 = NewMessage(session.Get(), 0, {Property::Binary(0x6701, second)});
    auto inbox = Open<IMAPIFolder>(session.Get(), mail::FolderEntryId(kProfile, 0, u"Inbox"));
    auto drafts = Open<IMAPIFolder>(session.Get(), mail::FolderEntryId(kProfile, 0, u"Drafts"));
    // Takes the entry id by value because the list needs a pointer to bytes that are not const,
    // and the parameter lives through the call.
    auto remove = [](IMAPIFolder* folder, std::string entry) {
        SBinary bin{static_cast<ULONG>(entry.size()), reinterpret_cast<LPBYTE>(entry.data())};
        ENTRYLIST list{1, &bin};
        return folder->DeleteMessages(&list, 0, nullptr, 0);
    };
    ASSERT_EQ(remove(inbox.Get(), id), S_OK);
    // The file of id2 alone, as the one of id went with its message. The steps below compare with
    // this set, so a file that was copied under a new name would fail them.
    const std::set<std::string> kept = ValueFiles();
    ASSERT_EQ(kept.size(), 1u);
    // Copies and moves in the store name the same file; it goes when no message names it any more.
    SBinary two{static_cast<ULONG>(id2.size()), reinterpret_cast<LPBYTE>(id2.data())};
    ENTRYLIST list{1, &two};
    ASSERT_EQ(inbox->CopyMessages(&list, nullptr, drafts.Get(), 0, nullptr, 0), S_OK);
    // Deletes the original while the copy in Drafts still names the file, so the file must stay.
    ASSERT_EQ(remove(inbox.Get(), id2), S_OK);
    EXPECT_EQ(ValueFiles(), kept);
    std::vector<std::string> inDrafts = mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Drafts"));
    ASSERT_EQ(inDrafts.size(), 1u);
    SBinary three{static_cast<ULONG>(inDrafts[0].size()), reinterpret_cast<LPBYTE>(inDrafts[0].data())};
    ENTRYLIST back{1, &three};
    // A move takes the name of the file along; it must neither remove the file nor write a second
    // one.
    ASSERT_EQ(drafts->CopyMessages(&back, nullptr, inbox.Get(), 0, nullptr, MESSAGE_MOVE), S_OK);
    EXPECT_EQ(ValueFiles(), kept);
    std::vector<std::string> inInbox = mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"));
    ASSERT_EQ(inInbox.size(), 2u);  // the first message, without its large property, and the moved one
    EXPECT_TRUE(One(Open<IMessage>(session.Get(), inInbox[1], 0).Get(), PROP_TAG(PT_BINARY, 0x6701)).text == second);
    // The last message that names the file.
    ASSERT_EQ(remove(inbox.Get(), inInbox[1]), S_OK);
    EXPECT_TRUE(ValueFiles().empty());
}

// Damages a value file in several ways and checks each way of reading it. The size differs from
// the stored one in each case where the file is still there, so the error comes before any data is
// given out.
TEST_F(MailStoreTest, MissingOrCutValueFileIsAnErrorNeverWrongData)
{
    const std::string value = Pattern(kLarge + 100, 'c');
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*spoil)(const std::filesystem::path&);
    };
    const Case cases[] = {
        {"missing", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
        {"cut",
         [](const std::filesystem::path& file) {
             std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1);
         }},
        {"grown", [](const std::filesystem::path& file) { std::ofstream(file, std::ios::app) << 'x'; }},
        {"empty", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 0); }},
    };
    // Each round ends by deleting its message and finding the folder empty, so the next one again
    // has a single file, which *ValueFiles().begin() then picks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = Logon();
        std::string id = NewMessage(session.Get(), 0,
                                    {Property::Binary(0x6701, value), Property::Unicode(PROP_ID(PR_SUBJECT_W), u"s")});
        ASSERT_EQ(ValueFiles().size(), 1u);
        c.spoil(mail::ProfileValueFolder(kProfile) / *ValueFiles().begin());
        ComPtr<IUnknown> object;
        ULONG type = 0;
        EXPECT_EQ(session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                                     &type, &object),
                  MAPI_E_CORRUPT_DATA);
        // No half-filled object is handed out along with the error.
        EXPECT_EQ(object, nullptr);
        mail::MessageSetup stored;
        EXPECT_EQ(mail::ReadMessage(kProfile, id, &stored), MAPI_E_CORRUPT_DATA);
        // A table row shows the column as an error and the rest as it is.
        auto inbox = Open<IMAPIFolder>(session.Get(), mail::FolderEntryId(kProfile, 0, u"Inbox"));
        ComPtr<IMAPITable> table;
        ASSERT_EQ(inbox->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray(2, columns) = {2, {PROP_TAG(PT_BINARY, 0x6701), PR_SUBJECT_W}};
        ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
        ASSERT_EQ(rows->cRows, 1u);
        EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, PROP_TAG(PT_ERROR, 0x6701));
        // The damage costs one column: the subject in the same row is still readable, so a folder
        // can be listed although one of its messages cannot be opened.
        EXPECT_EQ(rows->aRow[0].lpProps[0].Value.err, MAPI_E_CORRUPT_DATA);
        EXPECT_EQ(rows->aRow[0].lpProps[1].ulPropTag, PR_SUBJECT_W);
        FreeProws(rows);
        SBinary bin{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(id.data())};
        ENTRYLIST list{1, &bin};
        // A message whose value is missing or damaged can still be deleted, and whatever is left
        // of its file goes with it.
        ASSERT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
        EXPECT_TRUE(ValueFiles().empty());
    }
}

// Runs one statement on the profile's database through a connection of its own.
void RunSql(const std::string& sql)
{
    // Goes past the store altogether, so a test can put something in the database that the store
    // would not write itself.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(mail::ProfileDatabase(kProfile).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // Accepts null, which is what error holds after a success.
    sqlite3_free(error);
    sqlite3_close(db);
}

// A value file is only ever a name of 32 small hexadecimal digits in the profile's value folder: a
// row that names anything else (a damaged or planted database) reads as an error, even where a
// file of that name and of the value's size exists, and deleting its message removes no such file.
TEST_F(MailStoreTest, AValueFileNameOtherThan32HexDigitsIsNeitherReadNorRemoved)
{
    const std::string value = Pattern(kLarge + 10, 'v');
    const std::filesystem::path folder = mail::ProfileValueFolder(kProfile);
    // For each case, name makes the text that goes into the row from the real file name, and where
    // gives the place at which a file of that name would lie.
    struct Case {
        const char* what;
        std::string (*name)(const std::string& real);
        std::filesystem::path (*where)(const std::filesystem::path& folder, const std::string& name);
    } cases[] = {
        {"outside the folder", [](const std::string&) { return std::string("../planted"); },
         [](const std::filesystem::path& f, const std::string&) { return f.parent_path() / "planted"; }},
        {"capital digits",
         [](const std::string& real) {
             std::string upper = real;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         },
         [](const std::filesystem::path& f, const std::string& n) { return f / n; }},
        {"31 digits", [](const std::string& real) { return real.substr(1); },
         [](const std::filesystem::path& f, const std::string& n) { return f / n; }},
        {"33 digits", [](const std::string& real) { return real + "0"; },
         [](const std::filesystem::path& f, const std::string& n) { return f / n; }},
        {"a letter past f", [](const std::string& real) { return "g" + real.substr(1); },
         [](const std::filesystem::path& f, const std::string& n) { return f / n; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id;
        {
            // This session is over before the row is changed, so the open below reads the changed
            // row through a new session.
            auto session = Logon();
            id = NewMessage(session.Get(), 0, {Property::Binary(0x6701, value)});
        }
        ASSERT_EQ(ValueFiles().size(), 1u);
        const std::string real = *ValueFiles().begin();
        const std::string planted = c.name(real);
        const std::filesystem::path file = c.where(folder, planted);
        // The real file is moved to the planted name, so it exists with the right size and
        // content. A refusal can then come from the form of the name alone.
        std::filesystem::rename(folder / real, file);
        RunSql("UPDATE props SET file = '" + planted + "' WHERE file = '" + real + "'");
        auto session = Logon();
        ComPtr<IUnknown> object;
        ULONG type = 0;
        EXPECT_EQ(session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                                     &type, &object),
                  MAPI_E_CORRUPT_DATA);
        auto inbox = Open<IMAPIFolder>(session.Get(), mail::FolderEntryId(kProfile, 0, u"Inbox"));
        SBinary bin{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(id.data())};
        ENTRYLIST list{1, &bin};
        ASSERT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
        // The message was deleted, but the file its row named is still there.
        EXPECT_TRUE(std::filesystem::exists(file));
        // Removed by the test itself, so the next case starts with no file left over, inside the
        // folder or beside it.
        std::filesystem::remove(file);
    }
}

// A writer killed inside its save leaves the value files it had written, which no row names; the
// next opening of the profile removes them, but never the files of a writer that is still inside
// its transaction. The writer is stopped, and then killed, by the signal of a file-size limit
// that its value file passes: inside the save, after the transaction began and before it commits.
TEST_F(MailStoreTest, ValueFilesOfAWriterKilledInsideItsSaveGoWhenTheProfileIsNextOpened)
{
    const std::string kept = Pattern(kLarge + 1, 'k');
    std::string id;
    {
        auto session = Logon();
        id = NewMessage(session.Get(), 0, {Property::Binary(0x6701, kept)});
    }
    const std::set<std::string> before = ValueFiles();
    ASSERT_EQ(before.size(), 1u);
    // In the first round the writer is held inside its transaction so that another logon can be
    // tried; in the second the signal ends it with no pause.
    for (bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped, then killed" : "killed");
        // The stopped pipe carries the writer's word that it has reached the limit; its handler
        // then waits on the resume pipe.
        int stopped[2], resume[2];
        ASSERT_EQ(pipe(stopped), 0);
        ASSERT_EQ(pipe(resume), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // A signal handler is a plain function without captures, so the descriptors reach it
            // through statics.
            static int stoppedFd = -1, resumeFd = -1;
            stoppedFd = stopped[1];
            resumeFd = resume[0];
            if (stopFirst) {
                // Inside the write of the value file: say so, and wait for the end.
                signal(SIGXFSZ, [](int) {
                    char c = 's';
                    if (write(stoppedFd, &c, 1) != 1) _exit(6);
                    // Stays in this read, and so inside the interrupted write, until SIGKILL
                    // arrives. The transaction is therefore still open while the parent makes its
                    // checks.
                    while (read(resumeFd, &c, 1) != 0) {}
                    _exit(7);
                });
            } else {
                // The default action of SIGXFSZ writes a core file, which is switched off for this
                // process.
                const rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                signal(SIGXFSZ, SIG_DFL);
            }
            ComPtr<IMAPISession> own;
            // The child logs on for itself after the fork. Each _exit in the child has its own
            // code, which the parent prints if the child ends in any way but by a signal.
            if (MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, &own) != S_OK) _exit(2);
            // Far above what the database and its log reach, and below the value.
            constexpr rlim_t kLimit = 16 << 20;
            // 16777217 bytes, one more than the limit, so the value file is the one that passes
            // it.
            const std::string value(kLimit + 1, 'w');
            const rlimit limit{kLimit, kLimit};
            // Set after the logon, so that it bears on the save only.
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            NewMessage(own.Get(), 0, {Property::Binary(0x6701, value)});
            // Reached only if the save came back, which the parent reports as a failure because
            // the child was not ended by a signal.
            _exit(4);
        }
        // With the parent's copy closed, a writer that dies before its signal makes the read below
        // return 0 instead of waiting for ever.
        close(stopped[1]);
        close(resume[0]);
        if (stopFirst) {
            char c = 0;
            ASSERT_EQ(read(stopped[0], &c, 1), 1);
            // The writer is inside its transaction: its file is there, and opening the profile
            // now leaves it.
            EXPECT_EQ(ValueFiles().size(), 2u);
            {
                auto session = Logon();
                // A logon while the writer is alive must not take its unnamed file for a leftover.
                EXPECT_EQ(ValueFiles().size(), 2u);
            }
            ASSERT_EQ(kill(writer, SIGKILL), 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        close(stopped[0]);
        close(resume[1]);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), stopFirst ? SIGKILL : SIGXFSZ);
        // Nothing has cleaned up yet: the kept file and the dead writer's are both there. The
        // logon that follows removes the second.
        EXPECT_EQ(ValueFiles().size(), 2u);
        auto session = Logon();
        EXPECT_EQ(ValueFiles(), before);
        EXPECT_TRUE(One(Open<IMessage>(session.Get(), id, 0).Get(), PROP_TAG(PT_BINARY, 0x6701)).text == kept);
        // The killed save left no message behind; the Inbox holds the kept one alone.
        EXPECT_EQ(mail::FolderMessages(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox")).size(), 1u);
    }
}

// A program stopped (Ctrl-Z, a debugger) while it writes the profile holds up no other for long,
// however often that one saves: twelve saves end within 40 s (twelve bounded waits would take a
// minute), each failing, while a message is still read; once the writer has gone, a save goes on.
TEST_F(MailStoreTest, AStoppedWriterHoldsUpNoOtherSaveForLong)
{
    std::string id;
    {
        auto session = Logon();
        id = NewMessage(session.Get(), 0, {Property::Binary(0x6701, "kept")});
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Its own connection, in the middle of a write.
        sqlite3* db = nullptr;
        // BEGIN IMMEDIATE takes the write lock at once and not at the first change, so the lock is
        // held by the time the byte is sent.
        const bool writing = sqlite3_open(mail::ProfileDatabase(kProfile).c_str(), &db) == SQLITE_OK &&
                             sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (write(ready[1], writing ? "w" : "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c = 0;
    // Waits until the child has the lock. Stopped any earlier, it might hold nothing and the saves
    // would succeed.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'w');
    ASSERT_EQ(kill(writer, SIGSTOP), 0);
    auto session = Logon();
    auto inbox = Open<IMAPIFolder>(session.Get(), mail::FolderEntryId(kProfile, 0, u"Inbox"));
    // Gives false for a failure and asserts nothing about the save, because the same function
    // serves for the twelve that must fail and the last that must succeed.
    auto save = [&] {
        ComPtr<IMessage> message;
        if (inbox->CreateMessage(nullptr, 0, &message) != S_OK) return false;
        Set(message.Get(), {Property::Binary(0x6701, "new")});
        return message->SaveChanges(0) == S_OK;
    };
    // The saves run in a thread of their own so that the main one can wait for a limited time and
    // then read while they may still be going on.
    std::packaged_task<int()> saves([&] {
        int failed = 0;
        for (int i = 0; i < 12; ++i) failed += save() ? 0 : 1;
        return failed;
    });
    std::future<int> failed = saves.get_future();
    std::thread saving(std::move(saves));
    // Noted here and checked after the join. Nothing between the start of the thread and the join
    // may leave the test early, since destroying a thread that was not joined ends the process.
    const bool ended = failed.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
    // The stopped writer's lock holds back saves but not reads.
    EXPECT_TRUE(One(Open<IMessage>(session.Get(), id, 0).Get(), PROP_TAG(PT_BINARY, 0x6701)).text == "kept");
    kill(writer, SIGKILL);  // else the saves are let go of here
    waitpid(writer, nullptr, 0);
    saving.join();
    EXPECT_TRUE(ended) << "the saves waited on the stopped writer";
    // Each of the twelve must report a failure; one that claimed success while the lock was held
    // would be wrong.
    EXPECT_EQ(failed.get(), 12);
    // With the writer dead its transaction is gone and the lock is free, and the same session can
    // save again.
    EXPECT_TRUE(save());
    close(ready[0]);
    close(ready[1]);
}

// One process replaces a value again and again while another opens the message and reads it. Each
// read must give one of the written values whole, never a mixture, an error or a missing file.
TEST_F(MailStoreTest, ReaderInAnotherProcessSeesWholeValuesWhileAWriterReplacesThem)
{
    // Each value is one seed's pattern, of a size that the seed gives: a reader can tell a whole
    // one from anything else.
    auto value = [](int k) {
        // The size grows by 4096 for each step of k % 5: k = 0 gives 65537 bytes that start with
        // 'a', and k = 7 gives 73729 that start with 'h'. All sizes are above kLarge, so each
        // value lies in a file.
        return Pattern(kLarge + 1 + static_cast<std::size_t>(k % 5) * 4096, static_cast<char>('a' + k % 26));
    };
    std::string id;
    {
        auto session = Logon();
        id = NewMessage(session.Get(), 0, {Property::Binary(0x6701, value(0))});
    }
    constexpr int kWrites = 150;
    // The values the reader expects are made before the writer exists, and the writer starts only
    // once the reader has logged on and says so: a writer that ran ahead would finish before the
    // first read. The reader logs on after the fork, so that no database of the parent is open
    // across it.
    std::set<std::string> valid;
    // Seeds repeat after 26 and sizes after 5, so k and k + 130 make the same value and the set
    // holds 130 different ones.
    for (int k = 0; k <= kWrites; ++k) valid.insert(value(k));
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Without this the child would keep the pipe open itself, and its read would not end if
        // the parent went away before sending its byte.
        close(go[1]);
        char start = 0;
        if (read(go[0], &start, 1) != 1) _exit(5);
        // The child's own connection: no database of the parent is open across the fork.
        ComPtr<IMAPISession> own;
        if (MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, &own) != S_OK) _exit(2);
        std::string bytes = id;
        for (int k = 1; k <= kWrites; ++k) {
            ComPtr<IMessage> message;
            ULONG type = 0;
            // Opened anew in each round, because SaveChanges with flags 0 is the end of that
            // message object.
            if (own->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()),
                               &IID_IMessage, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&message)) != S_OK)
                _exit(3);
            PropertyRow row{Property::Binary(0x6701, value(k))};
            LPSPropValue values = mail::AllocateProperties(row);
            // Checks the results by hand: a failed ASSERT in the child would only leave the
            // helper, while an exit code reaches the parent's check of the status.
            const bool saved = message->SetProps(1, values, nullptr) == S_OK && message->SaveChanges(0) == S_OK;
            MAPIFreeBuffer(values);
            if (!saved) _exit(4);
        }
        _exit(0);
    }
    close(go[0]);
    auto session = Logon();
    // Sent after the logon, so the reader is ready before the first replacement.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int reads = 0;
    int status = 0;
    pid_t done = 0;
    // At least one read, however quickly the writer is done.
    do {
        ComPtr<IMessage> message;
        ULONG type = 0;
        std::string bytes = id;
        // An error here would mean that the file named by the row was gone by the time it was
        // read, so success is asserted for each read.
        ASSERT_EQ(session->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()),
                                     &IID_IMessage, 0, &type, reinterpret_cast<IUnknown**>(&message)),
                  S_OK);
        Property p = One(message.Get(), PROP_TAG(PT_BINARY, 0x6701));
        // On a mismatch only the count and the size are printed, and a size that no seed gives
        // points to a value that was cut.
        ASSERT_TRUE(valid.count(p.text)) << "read " << reads << ": " << p.text.size() << " bytes";
        ++reads;
    } while ((done = waitpid(writer, &status, WNOHANG)) == 0);
    // With WNOHANG waitpid gives 0 while the writer runs, which keeps the loop going, and its
    // process id once it has ended.
    ASSERT_EQ(done, writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(reads, 0);
    // For k = 150 this is 65537 bytes that start with 'u', as 150 % 5 is 0 and 150 % 26 is 20.
    EXPECT_TRUE(One(Open<IMessage>(session.Get(), id, 0).Get(), PROP_TAG(PT_BINARY, 0x6701)).text == value(kWrites));
    // The files of the replaced values are gone, even though a reader was at work while they were
    // dropped.
    EXPECT_EQ(ValueFiles().size(), 1u);
}

}  // namespace
