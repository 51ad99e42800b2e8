// The stored-encrypted watcher over the test mail store: its delay list and the store's
// notifications as one table of scenarios, the restore itself, and restores that fail or that
// notify back into the watcher.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mail_store_fixture.h"
#include "outlook/OutlookMessage.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_object.h"
#include "platform/mapi_testing.h"

namespace {

using outlook::testing::kProfile;
using platform::com::ComPtr;
using platform::mail::Property;
using platform::mail::PropertyRow;
namespace mail = platform::mail;

constexpr ULONG PR_IMPORTANCE = PROP_TAG(PT_LONG, 0x0017);
constexpr ULONG PR_FLAG_STATUS = PROP_TAG(PT_LONG, 0x1090);
constexpr ULONG PR_FOLLOWUP_ICON = PROP_TAG(PT_LONG, 0x1095);
constexpr ULONG PR_SENDER_NAME_W = PROP_TAG(PT_UNICODE, 0x0C1A);
// A binary property: its value is set through Value.bin with a byte count, not through a string
// pointer.
constexpr ULONG PR_BODY_HTML = PROP_TAG(PT_BINARY, 0x1013);

EntryIdBytes Bytes(const std::string& id)
{
    return EntryIdBytes(id.begin(), id.end());
}

// Compares the property id alone and ignores the type half of the tag. The result points into the
// row, so it is good only while the row lives; null means the property is absent.
const Property* Find(const PropertyRow& row, ULONG id)
{
    for (const Property& p : row)
        if (PROP_ID(p.tag) == id) return &p;
    return nullptr;
}

// A sink advised before the watcher's: the explorer's selection follows a moved message, so the
// message is shown at its new place before the watcher hears of the move.
class SelectionFollowsMove final : public platform::com::Object<SelectionFollowsMove, IMAPIAdviseSink> {
public:
    // Off by default: the sink stays advised for the whole scenario table, but only one row wants
    // new ids delayed.
    bool active = false;
    STDMETHODIMP_(ULONG) OnNotify(ULONG count, LPNOTIFICATION n) override
    {
        for (ULONG i = 0; active && i < count; ++i) {
            if (n[i].ulEventType != fnevObjectMoved) continue;
            const auto* id = reinterpret_cast<const unsigned char*>(n[i].info.obj.lpEntryID);
            const std::string shortId(id, id + n[i].info.obj.cbEntryID);
            // The delay list is queried with long-term ids, so the id from the notification is
            // converted before it is added.
            StoreEncrypted::AddMessageToDelayList(Bytes(mail::LongTermEntryId(shortId)));
        }
        return S_OK;
    }
};

// Public: the scenarios of the table below play on it.
class StoreEncryptedTest : public outlook::testing::MailStoreTest {
public:
    using MailStoreTest::Open;

    void SetUp() override
    {
        MailStoreTest::SetUp();
        // Notifications and restored ids are kept outside the fixture, so what an earlier test
        // left there has to be emptied first.
        mail::ClearNotifications();
        RestoredEids().clear();
        watcher_ = new StoreEncrypted(session_.Get());
        // The static StoreEncrypted calls made by the tests take no watcher, so the new one has to
        // be registered as the instance.
        StoreEncrypted::SetInstance(watcher_);
    }
    void TearDown() override
    {
        // The open message is let go before the watcher and the base fixture's store go away.
        item_ = nullptr;
        delete watcher_;
        // Deleting the registered watcher must also clear the instance, or later static calls
        // would reach a dead object.
        EXPECT_EQ(StoreEncrypted::Instance(), nullptr);
        MailStoreTest::TearDown();
    }

    // A protected message in the Inbox: the overlay body and the carrier of its protected form.
    std::string Deliver()
    {
        std::string id;
        Message(STORE_HTML_OK | STORE_UNICODE_OK,
                {Property::Unicode(PROP_ID(PR_SUBJECT_W), u"Quarterly"),
                 Property::Binary(PROP_ID(PR_BODY_HTML), "<html>protected overlay</html>"),
                 Property::Long(PROP_ID(PR_IMPORTANCE), 1), Property::Unicode(PROP_ID(PR_SENDER_NAME_W), u"Alice")},
                &id,
                {{Property::Long(PROP_ID(PR_ATTACH_METHOD), 1),
                  Property::Unicode(PROP_ID(PR_ATTACH_LONG_FILENAME_W), u"message_qln.html"),
                  Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), "carrier bytes")}});
        return id;
    }

    // What the read path does to the open item: keep the encrypted form, then show the decrypted
    // one (not saved; the reading window's item holds it).
    void ShowDecrypted(const std::string& id)
    {
        item_ = Open(id);
        // Has to come before the changes below: the copy made here is what a restore brings back,
        // so it must still hold the overlay body and the carrier attachment.
        watcher_->PrepareMessageForFutureRestore(item_.Get());
        OutlookMessage::SetAttachmentCountInMessage(item_.Get(), 0);
        ComPtr<IAttach> attachment;
        ULONG number = 0;
        ASSERT_EQ(item_->CreateAttach(nullptr, 0, &number, &attachment), S_OK);
        SPropValue name{PR_ATTACH_LONG_FILENAME_W, 0, {}};
        name.Value.lpszW = const_cast<LPWSTR>(u"report.pdf");
        HrSetOneProp(attachment.Get(), &name);
        // Saves the attachment into the open message only; the store sees it when the message
        // itself is saved.
        attachment->SaveChanges(0);
        SPropValue body{PR_BODY_HTML, 0, {}};
        std::string clear = "<html>the clear text</html>";
        // The property value points into the local string, which therefore has to stay alive until
        // HrSetOneProp returns.
        body.Value.bin = {static_cast<ULONG>(clear.size()), reinterpret_cast<LPBYTE>(clear.data())};
        HrSetOneProp(item_.Get(), &body);
        SPropValue text{PR_BODY_W, 0, {}};
        text.Value.lpszW = const_cast<LPWSTR>(u"the clear text");
        HrSetOneProp(item_.Get(), &text);
        OutlookMessage::SetStoredDecryptedFlagInMessage(item_.Get(), false);
        OutlookMessage::SetUserPropertyStringInMessage(u"SignatureInfo", item_.Get(), "Signed by alice");
    }

    // The user's edits on the shown message, then the reading window's save.
    void EditAndSave()
    {
        SPropValue edits[3] = {{PR_FLAG_STATUS, 0, {}}, {PR_IMPORTANCE, 0, {}}, {PR_SUBJECT_W, 0, {}}};
        edits[0].Value.l = 2;
        edits[1].Value.l = 2;
        edits[2].Value.lpszW = const_cast<LPWSTR>(u"Quarterly (call Bob)");
        ASSERT_EQ(item_->SetProps(3, edits, nullptr), S_OK);
        // This save is what puts the clear text into the store, since ShowDecrypted left it in the
        // open item only. KEEP_OPEN_READWRITE lets item_ be used after the save.
        ASSERT_EQ(item_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }

    // Reads the stored message and not item_, so unsaved changes don't show. A message without an
    // HTML body gives an empty string.
    std::string BodyOf(const std::string& id)
    {
        mail::MessageSetup stored;
        EXPECT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
        const Property* body = Find(stored.props, PROP_ID(PR_BODY_HTML));
        return body ? body->text : std::string();
    }
    // Looks at the body alone, so it is also true for a message whose clear form was never saved.
    // Rows of the scenario table that expect "restored" can therefore pass without a restore
    // having run.
    bool Restored(const std::string& id) { return BodyOf(id) == "<html>protected overlay</html>"; }

    // Moves a message out of the Inbox and returns its new entry id. The source folder is fixed,
    // so the message must still be in the Inbox.
    std::string MoveTo(const std::string& id, const std::u16string& folder)
    {
        ULONG type = 0;
        ComPtr<IMAPIFolder> from, to;
        std::string inbox = mail::FolderEntryId(kProfile, 0, u"Inbox");
        std::string target = mail::FolderEntryId(kProfile, 0, folder);
        session_->OpenEntry(static_cast<ULONG>(inbox.size()), reinterpret_cast<LPENTRYID>(inbox.data()),
                            &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&from));
        session_->OpenEntry(static_cast<ULONG>(target.size()), reinterpret_cast<LPENTRYID>(target.data()),
                            &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&to));
        // MAPI's entry list wants a mutable pointer, so it gets a copy of the id.
        std::string copy = id;
        SBinary entry{static_cast<ULONG>(copy.size()), reinterpret_cast<LPBYTE>(copy.data())};
        ENTRYLIST list{1, &entry};
        EXPECT_EQ(from->CopyMessages(&list, &IID_IMAPIFolder, to.Get(), 0, nullptr, MESSAGE_MOVE), S_OK);
        std::vector<std::string> moved = mail::FolderMessages(kProfile, target);
        // Takes the last message listed in the target as the moved one. This matters because two
        // scenarios move into Drafts, and the second finds the first one's message already there.
        return moved.empty() ? std::string() : moved.back();
    }

    // Owned by the fixture and deleted in TearDown. A test that swaps in another watcher has to
    // put this one back.
    StoreEncrypted* watcher_ = nullptr;
    // Stands for the item held by the reading window. Tests set it to null to close that window
    // before a move or a restore.
    ComPtr<IMessage> item_;
};

// One scenario: steps on a delivered message (its entry id may change on a move), then whether
// the stored message holds its encrypted form again and whether its restore is still pending.
struct Scenario {
    const char* name;
    // The id is passed by reference: a step that moves the message stores the new id there, and
    // the checks after the steps use that one.
    std::function<void(StoreEncryptedTest&, std::string& id)> steps;
    bool restored;
    // Pending means that the clear form was saved and the restore is still owed, for instance
    // because the message is delayed.
    bool pending;
};

// Each row gets a freshly delivered message, but the watcher, the store and the follower are
// shared by all rows. That is why the loop ends the delays and checks that nothing is pending
// before it goes on.
TEST_F(StoreEncryptedTest, DelayListAndNotifications)
{
    // The follower hears of a move before the watcher.
    ComPtr<SelectionFollowsMove> follower;
    ASSERT_EQ(SelectionFollowsMove::CreateInstance(nullptr, IID_IMAPIAdviseSink, reinterpret_cast<void**>(&follower)),
              S_OK);
    ComPtr<IMsgStore> store;
    std::string storeId = mail::StoreEntryId(kProfile, 0);
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), reinterpret_cast<LPENTRYID>(storeId.data()),
                                     nullptr, 0, &store),
              S_OK);
    ULONG_PTR connection = 0;
    // The null entry id asks for events of the whole store. Advising before observeAllStores puts
    // the follower first in line; in the other order the watcher would restore a moved message
    // before its new id could be delayed.
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectMoved, follower.Get(), &connection), S_OK);
    watcher_->observeAllStores();
    auto delay = [](const std::string& id) { StoreEncrypted::AddMessageToDelayList(Bytes(id)); };
    auto undelay = [](const std::string& id) { StoreEncrypted::RemoveMessageFromDelayList(Bytes(id)); };
    const Scenario scenarios[] = {
        {"shown and saved, no window", [](auto& t, auto& id) { t.ShowDecrypted(id), t.EditAndSave(); }, true, false},
        {"add, add, remove keeps the delay at count 0",
         [&](auto& t, auto& id) {
             // The count starts at 0 with the first add: the two adds give 0 and 1, and the remove
             // gives 0 again. An entry at 0 still delays, so the saved clear text stays and the
             // restore remains pending.
             delay(id), delay(id), t.ShowDecrypted(id), t.EditAndSave(), undelay(id);
             EXPECT_EQ(t.watcher_->DelayCount(Bytes(id)), 0);
         },
         false, true},
        {"a second remove restores the pending message",
         [&](auto& t, auto& id) {
             // The counts run 0, 1, 0, and the second remove then drops the entry. Dropping it is
             // what triggers the restore that the save left pending.
             delay(id), delay(id), t.ShowDecrypted(id), t.EditAndSave(), undelay(id), undelay(id);
         },
         true, false},
        {"a remove before any save finds nothing saved to restore",
         [&](auto& t, auto& id) {
             // No EditAndSave here: the clear form exists only in the open item, so ending the
             // delay has nothing to undo in the store.
             delay(id), t.ShowDecrypted(id), undelay(id);
             EXPECT_EQ(t.BodyOf(id), "<html>protected overlay</html>") << "the store never held the clear text";
         },
         true, false},
        {"a message never prepared is left alone",
         [](auto& t, auto& id) {
             // Opened without PrepareMessageForFutureRestore, so no copy exists for it. The
             // watcher sees the save but must leave both the new flag and the single attachment as
             // they are.
             t.item_ = t.Open(id);
             SPropValue flag{PR_FLAG_STATUS, 0, {}};
             flag.Value.l = 2;
             HrSetOneProp(t.item_.Get(), &flag);
             t.item_->SaveChanges(0);
             mail::MessageSetup stored;
             mail::ReadMessage(kProfile, id, &stored);
             EXPECT_EQ(Find(stored.props, PROP_ID(PR_FLAG_STATUS))->number, 2);
             EXPECT_EQ(stored.attachments.size(), 1u);
         },
         true, false},
        {"modified while delayed stays pending",
         [&](auto& t, auto& id) { delay(id), t.ShowDecrypted(id), t.EditAndSave(); }, false, true},
        {"a pending message moved is restored under its new id",
         [&](auto& t, auto& id) {
             // Only the old id is delayed. After the move the watcher must drop the pending entry
             // of the old id and, as the new id has no delay, restore at once.
             delay(id), t.ShowDecrypted(id), t.EditAndSave();
             t.item_ = nullptr;
             const std::string old = id;
             id = t.MoveTo(id, u"Drafts");
             EXPECT_FALSE(t.watcher_->IsPending(Bytes(old)));
         },
         true, false},
        {"unless its new id is delayed",
         [&](auto& t, auto& id) {
             delay(id), t.ShowDecrypted(id), t.EditAndSave();
             t.item_ = nullptr;
             // With the follower on, the new id is on the delay list by the time the watcher
             // handles the same move. The restore then stays pending under the new id.
             follower->active = true;
             id = t.MoveTo(id, u"Drafts");
             follower->active = false;
         },
         false, true},
        {"prepared twice keeps the first copy",
         [](auto& t, auto& id) {
             t.ShowDecrypted(id);
             // If this second call replaced the kept copy, the later restore would bring back the
             // clear text and the row would fail.
             t.watcher_->PrepareMessageForFutureRestore(t.item_.Get());  // now the clear form
             t.EditAndSave();
         },
         true, false},
        {"never restored after DidRestoreMessage",
         [](auto& t, auto& id) {
             t.ShowDecrypted(id);
             // Tells the watcher that this message needs no more restoring. The save after it
             // leaves the clear text in the store, and neither the save nor the explicit call
             // below may undo that, hence false for both expectations.
             StoreEncrypted::DidRestoreMessage(t.item_.Get());
             t.EditAndSave();
             StoreEncrypted::RestoreUndelayedMessages();
         },
         false, false},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        std::string id = Deliver();
        s.steps(*this, id);
        item_ = nullptr;
        EXPECT_EQ(Restored(id), s.restored);
        // Uses the id as the steps left it, so for moved messages this asks about the new place.
        EXPECT_EQ(watcher_->IsPending(Bytes(id)), s.pending);
        // Every delay of the scenario ends, and nothing stays pending.
        while (watcher_->IsDelayed(Bytes(id))) StoreEncrypted::RemoveMessageFromDelayList(Bytes(id));
        StoreEncrypted::RestoreUndelayedMessages();
        // A leftover here would be restored during a later row and blur its result.
        EXPECT_EQ(watcher_->PendingCount(), 0u);
    }
    // Ends the follower's subscription while the store is still open.
    store->Unadvise(connection);
}

TEST_F(StoreEncryptedTest, ShortTermIdsAreOpenedOnceAndLongTermIdsNever)
{
    std::string id = Deliver();
    // Created directly and not through the watcher, so the test can call its id lookup itself. The
    // Release at the end gives up the reference held here.
    StoreEncryptedSink* sink = new StoreEncryptedSink(watcher_);
    std::string storeId = mail::StoreEntryId(kProfile, 0);
    ComPtr<IMsgStore> store;
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), reinterpret_cast<LPENTRYID>(storeId.data()),
                                     nullptr, 0, &store),
              S_OK);
    ASSERT_TRUE(sink->advise(store.Get()));
    ASSERT_FALSE(sink->advise(store.Get())) << "advised once";
    EntryIdBytes shortTerm = Bytes(id);
    // Changing the first byte makes this an id that the sink has to look up, while the remaining
    // bytes still lead the store to the delivered message.
    shortTerm[0] = 0x80;
    const long before = mail::StoreOpenEntryCalls();
    EXPECT_EQ(sink->longTermEid(shortTerm), Bytes(id));
    EXPECT_EQ(sink->longTermEid(shortTerm), Bytes(id));
    EXPECT_EQ(sink->longTermEid(Bytes(id)), Bytes(id));
    // Three lookups cost one OpenEntry: the first short-term lookup opens the message, the second
    // is answered from what the sink remembered, and the long-term id is returned as it is. The
    // counter runs on across calls, hence the difference.
    EXPECT_EQ(mail::StoreOpenEntryCalls() - before, 1);
    // A message restored forgets its short-term ids, so a later one is looked up anew.
    sink->ltEidDiscarded(Bytes(id));
    EXPECT_EQ(sink->KnownShortTermIds(), 0u);
    EntryIdBytes unknown = shortTerm;
    // Flipping bits in the last byte gives a short-term id that no message has. The lookup must
    // answer with an empty id and not with the input.
    unknown.back() ^= 0x55;
    EXPECT_TRUE(sink->longTermEid(unknown).empty());
    sink->Release();
}

TEST_F(StoreEncryptedTest, RestoreKeepsTheUsersChangesAndTheCarrier)
{
    std::string id = Deliver();
    ShowDecrypted(id);
    // The reminder set while the message is shown.
    const ULONG reminderSet = OutlookMessage::GetPropertyTagIDFromName(item_.Get(), 0x8503, PT_BOOLEAN);
    // The lookup gives 0 when the reminder's name has no tag yet. In that case NamedPropTag has to
    // supply one, so that the property can be set below.
    ULONG reminder = reminderSet;
    if (!reminder) {
        MAPINAMEID name{const_cast<GUID*>(&PSETID_Common), MNID_ID, {}};
        name.Kind.lID = 0x8503;
        reminder = OutlookMessage::NamedPropTag(item_.Get(), &name, PT_BOOLEAN);
    }
    ASSERT_NE(reminder, 0u);
    SPropValue edits[4] = {
        {reminder, 0, {}}, {PR_FOLLOWUP_ICON, 0, {}}, {PR_SENDER_NAME_W, 0, {}}, {PR_INTERNET_CPID, 0, {}}};
    edits[0].Value.b = 1;
    edits[1].Value.l = 6;
    edits[2].Value.lpszW = const_cast<LPWSTR>(u"Alice (work)");
    edits[3].Value.l = 65001;
    ASSERT_EQ(item_->SetProps(4, edits, nullptr), S_OK);
    // The delay holds the restore back during EditAndSave, so it runs only at the remove below,
    // after the failure has been set up.
    StoreEncrypted::AddMessageToDelayList(Bytes(id));
    EditAndSave();
    item_ = nullptr;
    // The first save of the restore finds the message changed underneath.
    mail::FailNextCall("SaveChanges", MAPI_E_OBJECT_CHANGED);
    // Drops the notices of the user's own save, so the count at the end covers the restore alone.
    mail::ClearNotifications();
    // Ends the only delay, and the restore runs within this call; everything below checks its
    // outcome.
    StoreEncrypted::RemoveMessageFromDelayList(Bytes(id));

    ComPtr<IMessage> restored = Open(id);
    mail::MessageSetup stored;
    ASSERT_EQ(mail::ReadMessage(kProfile, id, &stored), S_OK);
    EXPECT_EQ(Find(stored.props, PROP_ID(PR_BODY_HTML))->text, "<html>protected overlay</html>");
    EXPECT_EQ(Find(stored.props, PROP_ID(PR_BODY_W)), nullptr) << "no body form of the clear text stays behind";
    // From here the values must be the user's, not those of the kept copy. Importance, for
    // example, was delivered as 1 and edited to 2, so a restore that copied everything back would
    // give 1.
    EXPECT_EQ(Find(stored.props, PROP_ID(PR_SUBJECT_W))->wideText, u"Quarterly (call Bob)");
    EXPECT_EQ(Find(stored.props, PROP_ID(PR_FLAG_STATUS))->number, 2);
    EXPECT_EQ(Find(stored.props, PROP_ID(PR_FOLLOWUP_ICON))->number, 6);
    EXPECT_EQ(Find(stored.props, PROP_ID(PR_IMPORTANCE))->number, 2);
    EXPECT_EQ(Find(stored.props, PROP_ID(PR_SENDER_NAME_W))->wideText, u"Alice (work)");
    EXPECT_EQ(Find(stored.props, PROP_ID(PR_INTERNET_CPID))->number, 65001);
    // The tag of a named property is looked up by name again on the reopened message before its
    // value is read.
    const ULONG storedReminder = OutlookMessage::GetPropertyTagIDFromName(restored.Get(), 0x8503, PT_BOOLEAN);
    ASSERT_NE(storedReminder, 0u);
    EXPECT_EQ(Find(stored.props, PROP_ID(storedReminder))->number, 1);
    // Exactly the attachments it had when it was kept: the carrier, not the decrypted file.
    ASSERT_EQ(stored.attachments.size(), 1u);
    EXPECT_EQ(Find(stored.attachments[0], PROP_ID(PR_ATTACH_DATA_BIN))->text, "carrier bytes");
    // The marks of the decrypted form are gone.
    EXPECT_EQ(StoreEncrypted::DecryptionIDFromMessage(restored.Get()), "");
    for (const char16_t* name : {u"KrStoredDecryptedFlag", u"SignatureInfo"}) {
        auto tags = OutlookMessage::PublicStringPropTags({name}, restored.Get());
        EXPECT_EQ(Find(stored.props, PROP_ID(tags->aulPropTag[0])), nullptr) << platform::U8(name);
    }
    // The mark counts as gone in either of two cases: the name has no tag at all, or it has one
    // but the stored message lacks the property.
    EXPECT_EQ(
        OutlookMessage::GetPropertyTagIDFromName(restored.Get(), 0x8514, PT_BOOLEAN) &&
            Find(stored.props, PROP_ID(OutlookMessage::GetPropertyTagIDFromName(restored.Get(), 0x8514, PT_BOOLEAN))),
        false);
    EXPECT_EQ(RestoredEids().count(Bytes(id)), 1u);
    EXPECT_EQ(StoreEncrypted::PreparedCount(), 0u) << "the copy goes once its message is restored";
    // The restore's own save came back into the watcher and restored nothing more.
    int modified = 0;
    for (const mail::Notice& n : mail::Notifications()) modified += n.event == fnevObjectModified;
    // One notice means that the refused first save reported nothing and the retry did not set off
    // another restore.
    EXPECT_EQ(modified, 1);
}

TEST_F(StoreEncryptedTest, AFailedRestoreStaysDue)
{
    watcher_->observeAllStores();
    const struct {
        const char* name;
        // Each entry makes one call fail. "SaveChanges" stands twice because a restore tries its
        // save a second time, so a single failure would not stop it.
        std::vector<const char*> failing;
    } failures[] = {
        {"both saves refused", {"SaveChanges", "SaveChanges"}},
        {"the copy refused by the stored message", {"CopyTo"}},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        std::string id = Deliver();
        StoreEncrypted::AddMessageToDelayList(Bytes(id));
        ShowDecrypted(id);
        EditAndSave();
        item_ = nullptr;
        // Set up after EditAndSave and before the remove, so that the restore is the one to use up
        // the failures.
        for (const char* call : failure.failing) mail::FailNextCall(call, MAPI_E_CALL_FAILED);
        StoreEncrypted::RemoveMessageFromDelayList(Bytes(id));
        EXPECT_FALSE(Restored(id));
        EXPECT_TRUE(watcher_->IsPending(Bytes(id)));
        // The kept copy must survive the failure, as the next attempt has no other source for the
        // encrypted form. A count of 1 in the second round also shows that the first round's copy
        // was dropped once it was used.
        EXPECT_EQ(StoreEncrypted::PreparedCount(), 1u);
        // The next chance restores it: here the explorer's selection change.
        StoreEncrypted::RestoreUndelayedMessages();
        EXPECT_TRUE(Restored(id));
        EXPECT_FALSE(watcher_->IsPending(Bytes(id)));
    }
}

// A restore that cannot open its message keeps it due with its copy, and the next chance restores
// it once the message can be had.
TEST_F(StoreEncryptedTest, AMessageThatCannotBeOpenedStaysDue)
{
    // Without a session and before any store is watched, the watcher has no way to the message.
    StoreEncrypted* withSession = std::exchange(watcher_, new StoreEncrypted(nullptr));
    StoreEncrypted::SetInstance(watcher_);
    std::string id = Deliver();
    StoreEncrypted::AddMessageToDelayList(Bytes(id));
    ShowDecrypted(id);
    EditAndSave();
    item_ = nullptr;
    // The delay ends here, but the message can't be opened. The pending entry and its copy have to
    // outlast this attempt.
    StoreEncrypted::RemoveMessageFromDelayList(Bytes(id));
    EXPECT_FALSE(Restored(id));
    EXPECT_TRUE(watcher_->IsPending(Bytes(id)));
    EXPECT_EQ(StoreEncrypted::PreparedCount(), 1u);
    // Its store watched, the explorer's next selection change opens it there.
    ComPtr<IMsgStore> store;
    std::string storeId = mail::StoreEntryId(kProfile, 0);
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), reinterpret_cast<LPENTRYID>(storeId.data()),
                                     nullptr, 0, &store),
              S_OK);
    // Gives the watcher a store through which it can open the message in place of the missing
    // session.
    watcher_->ObserveMessageStore(store.Get());
    StoreEncrypted::RestoreUndelayedMessages();
    EXPECT_TRUE(Restored(id));
    EXPECT_FALSE(watcher_->IsPending(Bytes(id)));
    // Puts the fixture's watcher back for TearDown to delete. It has to be registered again
    // afterwards, because deleting a registered watcher clears the instance.
    delete std::exchange(watcher_, withSession);
    StoreEncrypted::SetInstance(watcher_);
}

TEST_F(StoreEncryptedTest, APreparationThatFailsKeepsNothing)
{
    const struct {
        const char* name;
        const char* failing;
    } failures[] = {
        {"the copy cannot be made whole", "CopyTo"},
        {"the decryption id cannot be written", "OpenProperty"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        // A new message each round, so no copy or decryption id from the previous round can affect
        // the counts.
        item_ = Open(Deliver());
        mail::FailNextCall(failure.failing, MAPI_E_CALL_FAILED);
        watcher_->PrepareMessageForFutureRestore(item_.Get());
        EXPECT_EQ(StoreEncrypted::PreparedCount(), 0u);
        EXPECT_EQ(watcher_->PendingCount(), 0u);
        // A decryption id left on the message would point to a copy that doesn't exist.
        EXPECT_EQ(StoreEncrypted::DecryptionIDFromMessage(item_.Get()), "");
        // Removes a scripted failure that was not used up, which would otherwise strike in the
        // next round.
        mail::ClearScriptedFailures();
    }
}

TEST_F(StoreEncryptedTest, UnlinkRestoresWhatIsStillPendingAndStopsWatching)
{
    watcher_->observeAllStores();
    watcher_->observeAllStores();
    // Observing twice must not advise a second sink on the same store, or each event would be
    // handled twice.
    EXPECT_EQ(watcher_->WatchedStores(), 1u);
    std::string shown = Deliver();
    StoreEncrypted::AddMessageToDelayList(Bytes(shown));
    ShowDecrypted(shown);
    EditAndSave();
    item_ = nullptr;
    // Called while the message is still delayed and without any remove: unlink has to override the
    // delay, since no later event would bring the restore.
    watcher_->unlink();
    EXPECT_TRUE(Restored(shown)) << "restored at shutdown although still shown";
    EXPECT_EQ(watcher_->WatchedStores(), 0u);
    EXPECT_EQ(StoreEncrypted::PreparedCount(), 0u);
    // Nothing listens any more: a later save of a message stays as it is.
    std::string later = Deliver();
    // This message is saved with a changed body after unlink, and the store must keep exactly what
    // was saved.
    item_ = Open(later);
    SPropValue body{PR_BODY_HTML, 0, {}};
    std::string clear = "<html>x</html>";
    body.Value.bin = {static_cast<ULONG>(clear.size()), reinterpret_cast<LPBYTE>(clear.data())};
    HrSetOneProp(item_.Get(), &body);
    EXPECT_EQ(item_->SaveChanges(0), S_OK);
    EXPECT_EQ(BodyOf(later), clear);
}

}  // namespace
