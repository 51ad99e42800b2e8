// The restore manager over the test mail store: its transitions as one table, the policy switched
// off before a restore, shutdown order, and a write-back that fails.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../tests/mail_store_fixture.h"
#include "outlook/KrUtils.h"
#include "outlook/OutlookMessage.h"
#include "outlook/RestoreManager.h"
#include "platform/mapi_testing.h"
#include "platform/ole.h"

namespace {

using outlook::testing::kProfile;
using platform::com::ComPtr;
using platform::mail::Property;
namespace mail = platform::mail;

constexpr ULONG PR_BODY_HTML = PROP_TAG(PT_BINARY, 0x1013);
constexpr ULONG PR_IMPORTANCE = PROP_TAG(PT_LONG, 0x0017);

RestoreEntryId Bytes(const std::string& id)
{
    // Entry ids are binary; building from the iterators keeps zero bytes that a C string would
    // lose.
    return RestoreEntryId(id.begin(), id.end());
}

// Matches on the property id and ignores the type, so a value stored under another type is still
// found. The result points into the row and is null when the property is absent; the row must
// outlive it.
const Property* Find(const platform::mail::PropertyRow& row, ULONG tag)
{
    for (const Property& p : row)
        if (PROP_ID(p.tag) == PROP_ID(tag)) return &p;
    return nullptr;
}

// Public: the transitions of the table below play on it.
class RestoreManagerTest : public outlook::testing::MailStoreTest {
public:
    void SetUp() override
    {
        MailStoreTest::SetUp();
        mail::ClearNotifications();
        // The policy is passed as a callable that reads policyOn_ when asked, so a test can switch
        // it after the manager exists. The base SetUp has to come first because the manager needs
        // its session.
        manager_ = std::make_unique<RestoreManager>(session_.Get(), [this] { return policyOn_; });
    }
    void TearDown() override
    {
        // The manager's destructor writes back the copies it still holds, so it has to go while
        // the store and session are up.
        manager_.reset();
        MailStoreTest::TearDown();
    }

    // A message shown decrypted (that is what the store holds now) and a kept copy of its
    // encrypted form, which carries `body`.
    std::string Shown(ComPtr<IMessage>& copy, const std::string& body = "<html>protected</html>")
    {
        std::string id;
        Message(
            STORE_HTML_OK | STORE_UNICODE_OK,
            {Property::Binary(PROP_ID(PR_BODY_HTML), "<html>clear</html>"), Property::Long(PROP_ID(PR_IMPORTANCE), 2)},
            &id, {{Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), "decrypted file")}});
        copy = Copy(body);
        return id;
    }
    // Builds the encrypted form as a free-standing message on an in-memory storage, outside the
    // mail store, so creating it leaves the store's messages alone.
    ComPtr<IMessage> Copy(const std::string& body)
    {
        LPMSGSESS session = nullptr;
        EXPECT_EQ(OpenIMsgSession(nullptr, 0, &session), S_OK);
        sessions_.push_back(std::unique_ptr<IMsgSess, void (*)(LPMSGSESS)>(session, CloseIMsgSession));
        ComPtr<IStream> stream;
        ComPtr<IStorage> storage;
        // TRUE lets the stream free its memory with its last reference, so no handle has to be
        // kept here.
        CreateStreamOnHGlobal(nullptr, TRUE, &stream);
        HrIStorageFromStream(stream.Get(), nullptr, STGM_CREATE | STGM_READWRITE, &storage);
        ComPtr<IMessage> copy;
        EXPECT_EQ(OpenIMsgOnIStg(session, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, nullptr,
                                 storage.Get(), nullptr, 0, 0, &copy),
                  S_OK);
        SPropValue props[2] = {{PR_BODY_HTML, 0, {}}, {PR_IMPORTANCE, 0, {}}};
        // The value borrows the bytes of `body`, which stay alive through SetProps. The const_cast
        // is needed because the MAPI structure has no const form.
        props[0].Value.bin = {static_cast<ULONG>(body.size()),
                              reinterpret_cast<LPBYTE>(const_cast<char*>(body.data()))};
        props[1].Value.l = 1;
        copy->SetProps(2, props, nullptr);
        ComPtr<IAttach> carrier;
        ULONG number = 0;
        copy->CreateAttach(nullptr, 0, &number, &carrier);
        SPropValue data{PR_ATTACH_DATA_BIN, 0, {}};
        std::string bytes = "carrier";
        data.Value.bin = {static_cast<ULONG>(bytes.size()), reinterpret_cast<LPBYTE>(bytes.data())};
        HrSetOneProp(carrier.Get(), &data);
        // An attachment becomes part of its message once it is saved; without this the copy would
        // have none to restore.
        carrier->SaveChanges(0);
        return copy;
    }
    mail::MessageSetup Stored(const std::string& id)
    {
        mail::MessageSetup stored;
        EXPECT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
        return stored;
    }
    // The temporary returned by Stored lives until the end of the full expression, so the text is
    // copied out before the row goes. The property must exist, as the pointer is not checked.
    std::string BodyOf(const std::string& id) { return Find(Stored(id).props, PR_BODY_HTML)->text; }
    // The entry ids of the messages saved since the last call, in order.
    std::vector<std::string> Saved()
    {
        std::vector<std::string> saved;
        for (const mail::Notice& n : mail::Notifications())
            if (n.event == fnevObjectModified) saved.push_back(n.entryId);
        mail::ClearNotifications();
        return saved;
    }

    std::unique_ptr<RestoreManager> manager_;
    bool policyOn_ = true;
    // The body a restored message should hold. The loop resets it for each transition, and a step
    // that swaps the copy overrides it.
    std::string restoredBody;
    // The message sessions must outlive the copies opened on them. Members are destroyed in
    // reverse order, which alone would close these before the manager; TearDown prevents that by
    // resetting the manager first.
    std::vector<std::unique_ptr<IMsgSess, void (*)(LPMSGSESS)>> sessions_;
};

struct Transition {
    const char* name;
    std::function<void(RestoreManagerTest&, RestoreManager&, const RestoreEntryId& a, IMessage* copy)> steps;
    bool restored;  // the stored message holds the copy's encrypted form
    bool pending, suspended;
    // Marks left after the steps. Marking the same id twice counts once, and marking an empty id
    // adds none.
    std::size_t marks;
};

TEST_F(RestoreManagerTest, Transitions)
{
    const Transition transitions[] = {
        {"a pending copy not on display is written back",
         [](auto&, auto& m, auto& a, auto* copy) { m.pendingData(a, copy), m.shouldRestore(a, true); }, true, false,
         false, 0},
        {"closed while selected waits for the selection to move",
         [](auto&, auto& m, auto& a, auto* copy) {
             // The copy starts out pending. shouldRestore finds the id marked, so it moves the
             // copy to suspended and writes nothing: the body stays clear, pending is empty, and
             // one mark remains.
             m.suspended(true, a), m.pendingData(a, copy), m.shouldRestore(a, true);
         },
         false, false, true, 1},
        {"then the selection moves",
         [](auto&, auto& m, auto& a, auto* copy) {
             // Removing the mark is enough to write the suspended copy back; no further
             // shouldRestore is needed.
             m.suspended(true, a), m.pendingData(a, copy), m.shouldRestore(a, true), m.suspended(false, a);
         },
         true, false, false, 0},
        {"all marks cleared",
         [](auto&, auto& m, auto& a, auto* copy) {
             const RestoreEntryId other{1, 2, 3};
             m.suspended(true, a), m.suspended(true, other), m.pendingData(a, copy), m.shouldRestore(a, true);
             // An empty id stands for every mark: two are set, none is left, and the suspended
             // copy is written.
             m.suspended(false, RestoreEntryId());
         },
         true, false, false, 0},
        {"a suspended copy goes back to pending",
         [](auto&, auto& m, auto& a, auto* copy) {
             // The false call moves the copy from suspended to pending but leaves the mark, hence
             // pending with a count of 1.
             m.suspended(true, a), m.pendingData(a, copy), m.shouldRestore(a, true), m.shouldRestore(a, false);
         },
         false, true, false, 1},
        {"marked twice, one mark",
         [](auto&, auto& m, auto& a, auto*) { m.suspended(true, a), m.isSuspended(true, a), m.suspended(true, {}); },
         false, false, false, 1},
        {"a second copy replaces the first",
         [](auto& t, auto& m, auto& a, auto* copy) {
             m.pendingData(a, copy);
             m.pendingData(a, t.Copy("<html>second</html>").Get());
             m.shouldRestore(a, true);
             t.restoredBody = "<html>second</html>";
         },
         true, false, false, 0},
        {"nothing pending, nothing written",
         [](auto&, auto& m, auto& a, auto* copy) {
             // A null copy drops the pending one, so the restore request has nothing to write and
             // the clear body stays.
             m.pendingData(a, copy), m.pendingData(a, nullptr), m.shouldRestore(a, true);
         },
         false, false, false, 0},
    };
    // One manager and one store serve the whole table, while each row gets a message of its own.
    for (const Transition& t : transitions) {
        SCOPED_TRACE(t.name);
        ComPtr<IMessage> copy;
        const std::string id = Shown(copy);
        const RestoreEntryId a = Bytes(id);
        restoredBody = "<html>protected</html>";
        t.steps(*this, *manager_, a, copy.Get());
        // Works in both directions: a row that expects no restore fails if the encrypted body
        // turns up.
        EXPECT_EQ(BodyOf(id) == restoredBody, t.restored);
        EXPECT_EQ(static_cast<bool>(manager_->pendingData(a)), t.pending);
        EXPECT_EQ(static_cast<bool>(manager_->suspendedData(a)), t.suspended);
        EXPECT_EQ(manager_->Marks(), t.marks);
        if (t.restored) {
            // The copy's attachments replace the stored ones; the importance the user sees stays.
            mail::MessageSetup stored = Stored(id);
            // One attachment, not two, shows that the copy's attachment replaced the stored one
            // instead of being added.
            ASSERT_EQ(stored.attachments.size(), 1u);
            EXPECT_EQ(Find(stored.attachments[0], PR_ATTACH_DATA_BIN)->text, "carrier");
            EXPECT_EQ(Find(stored.props, PR_IMPORTANCE)->number, 2);
            EXPECT_EQ(Find(stored.props, PR_ORVANTAENCRYPTED)->number, 0);
        }
        // Leaves the manager empty for the next row. Clearing the marks can itself write a
        // suspended copy back, so this must follow the checks; the second call drops a copy still
        // pending.
        manager_->suspended(false, {});
        manager_->pendingData(a, nullptr);
    }
}

TEST_F(RestoreManagerTest, PolicySwitchedOffKeepsTheDecryptedContentButMarksAndSaves)
{
    ComPtr<IMessage> copy;
    const std::string id = Shown(copy);
    // Switched after the manager was built and before the restore, which is when the answer
    // matters.
    policyOn_ = false;
    manager_->pendingData(Bytes(id), copy.Get());
    manager_->shouldRestore(Bytes(id), true);
    mail::MessageSetup stored = Stored(id);
    EXPECT_EQ(Find(stored.props, PR_BODY_HTML)->text, "<html>clear</html>");
    EXPECT_EQ(Find(stored.attachments[0], PR_ATTACH_DATA_BIN)->text, "decrypted file");
    ASSERT_NE(Find(stored.props, PR_ORVANTAENCRYPTED), nullptr);
    // One entry means one save. The creation in Shown does not count, as Saved picks out
    // modifications.
    EXPECT_EQ(Saved(), std::vector<std::string>{id});
}

TEST_F(RestoreManagerTest, ShutdownWritesBackSuspendedCopiesFirst)
{
    ComPtr<IMessage> first, second;
    const std::string a = Shown(first);
    const std::string b = Shown(second);
    // The test rests on this order: if b had the lower key, writing in key order would also give
    // b, a and prove nothing.
    ASSERT_LT(Bytes(a), Bytes(b));
    // b is on display, a only pending: key order alone would write a first.
    manager_->suspended(true, Bytes(b));
    manager_->suspendedData(Bytes(b), second.Get());
    manager_->pendingData(Bytes(a), first.Get());
    // Forgets earlier notices, so the list below holds what the destructor saved.
    Saved();
    manager_.reset();
    EXPECT_EQ(Saved(), (std::vector<std::string>{b, a}));
    EXPECT_EQ(BodyOf(a), "<html>protected</html>");
    EXPECT_EQ(BodyOf(b), "<html>protected</html>");
}

// A copy whose message cannot be opened is kept for the next chance, not dropped.
TEST_F(RestoreManagerTest, AMessageThatCannotBeOpenedKeepsItsCopy)
{
    ComPtr<IMessage> copy;
    Shown(copy);
    const RestoreEntryId unknown(24, 0x5A);
    manager_->pendingData(unknown, copy.Get());
    Saved();
    manager_->shouldRestore(unknown, true);
    EXPECT_EQ(Saved(), std::vector<std::string>{});
    EXPECT_TRUE(manager_->pendingData(unknown));
    // Dropped by hand, since the manager would otherwise try to write it back again on
    // destruction.
    manager_->pendingData(unknown, nullptr);
}

TEST_F(RestoreManagerTest, AFailedWriteBackKeepsTheCopy)
{
    ComPtr<IMessage> copy;
    const std::string id = Shown(copy);
    manager_->pendingData(Bytes(id), copy.Get());
    // Two failures, because a refused first save is tried again; with one, the second try could
    // succeed and the body would change.
    mail::FailNextCall("SaveChanges", MAPI_E_CALL_FAILED);
    mail::FailNextCall("SaveChanges", MAPI_E_CALL_FAILED);
    manager_->shouldRestore(Bytes(id), true);
    EXPECT_EQ(BodyOf(id), "<html>clear</html>");
    ASSERT_TRUE(manager_->pendingData(Bytes(id)));
    // A copy the stored message refuses is not saved half-written.
    Saved();
    // The copy step comes before the save, so a failure here must end the restore with no save at
    // all.
    mail::FailNextCall("CopyTo", MAPI_E_CALL_FAILED);
    manager_->shouldRestore(Bytes(id), true);
    EXPECT_EQ(Saved(), std::vector<std::string>{});
    ASSERT_TRUE(manager_->pendingData(Bytes(id)));
    // A refused first save is retried with FORCE_SAVE.
    mail::FailNextCall("SaveChanges", MAPI_E_OBJECT_CHANGED);
    // One failure this time, so the second try goes through. After the success the manager lets go
    // of the copy, unlike after the two failures above.
    manager_->shouldRestore(Bytes(id), true);
    EXPECT_EQ(BodyOf(id), "<html>protected</html>");
    EXPECT_FALSE(manager_->pendingData(Bytes(id)));
}

}  // namespace
