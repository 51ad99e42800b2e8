// Reading-window tracking: which reading windows take part and hold a message's restore back,
// following the main window's selection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/mail_store_fixture.h"
#include "baselib/KrLogging.h"
#include "outlook/KrExtension.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_object.h"

namespace {

using outlook::testing::kProfile;
using platform::com::ComPtr;
namespace mail = platform::mail;

// Entry ids come from the fixture as strings, while the watcher and the extension's id sets take
// them as byte containers, so lookups convert here.
EntryIdBytes Bytes(const std::string& id)
{
    return EntryIdBytes(id.begin(), id.end());
}

// A window's callback: its message, the session and, for the main window, the selection.
class WindowCallback final : public platform::com::Object<WindowCallback, IExchExtCallback> {
public:
    ComPtr<IMAPIProp> message;
    ComPtr<IMAPISession> session;
    std::vector<std::pair<std::string, ULONG>> selection;  // entry id, object type
    // A failure set here is answered by GetSelectionItem alone. GetSelectionCount still succeeds,
    // so the extension meets the error only once it reads an item.
    HRESULT selectionResult = S_OK;

    STDMETHODIMP GetWindow(HWND* window) override
    {
        *window = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetSession(IMAPISession** out, IAddrBook** book) override
    {
        if (book) *book = nullptr;
        return session.CopyTo(out);
    }
    STDMETHODIMP GetObject(IMsgStore** store, IMAPIProp** object) override
    {
        if (store) *store = nullptr;
        return message.CopyTo(object);
    }
    STDMETHODIMP GetMenuPos(ULONG, HMENU*, ULONG*, ULONG*, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetSelectionCount(ULONG* count) override
    {
        *count = static_cast<ULONG>(selection.size());
        return S_OK;
    }
    // The id is nulled before the failure return, so a failed call hands out no buffer. On success
    // the buffer comes from MAPIAllocateBuffer and is the caller's to free with MAPIFreeBuffer. An
    // index past the selection throws from at().
    STDMETHODIMP GetSelectionItem(ULONG index, ULONG* size, LPENTRYID* id, ULONG* type, LPSTR, ULONG, ULONG*,
                                  ULONG) override
    {
        *id = nullptr;
        if (FAILED(selectionResult)) return selectionResult;
        const std::string& bytes = selection.at(index).first;
        MAPIAllocateBuffer(static_cast<ULONG>(bytes.size()), reinterpret_cast<void**>(id));
        std::memcpy(*id, bytes.data(), bytes.size());
        *size = static_cast<ULONG>(bytes.size());
        *type = selection.at(index).second;
        return S_OK;
    }
};

// Plays the mail client around the extension: one main window whose selection the tests change,
// and reading windows numbered in the order of the Read calls. Each test must close each of its
// reading windows once, because TearDown releases only the main window's extension.
class ReadingWindowsTest : public outlook::testing::MailStoreTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the watcher is built on its session_. The watcher is
        // registered before any window is installed, so that the extension finds this instance,
        // the one the tests query.
        MailStoreTest::SetUp();
        KrExtension::ResetProcessState();
        watcher_ = new StoreEncrypted(session_.Get());
        StoreEncrypted::SetInstance(watcher_);
        for (std::string* id : {&a_, &b_}) Message(STORE_UNICODE_OK, {}, id);
        main_ = Window(EECONTEXT_VIEWER, {});
    }
    void TearDown() override
    {
        // The extension is released before the watcher is deleted, as closing windows can still
        // change the watcher's delays.
        main_.second->Release();
        delete watcher_;
        KrExtension::ResetProcessState();
        KrLog_Uninitialize();  // the extension's entry point started logging
        MailStoreTest::TearDown();
    }

    // A window of the context opened on the message (the extension's Install answer kept).
    std::pair<ComPtr<WindowCallback>, IExchExt*> Window(ULONG context, const std::string& id)
    {
        ComPtr<WindowCallback> callback;
        EXPECT_EQ(WindowCallback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&callback)),
                  S_OK);
        callback->session = session_;
        if (!id.empty()) callback->message = ComPtr<IMAPIProp>(Open(id).Get());
        // The raw pointer carries a reference that the fixture must give back with Release: in
        // Close for reading windows, in TearDown for the main one.
        IExchExt* extension = KrExtensionEntryPoint();
        answer_ = extension->Install(callback.Get(), context, 0);
        return {callback, extension};
    }
    // S_OK means the window takes part, S_FALSE that it declined. A declined window is stored too,
    // so it uses up an index: after answers S_OK, S_FALSE, S_OK the second joined window is number
    // 2.
    HRESULT Read(const std::string& id)
    {
        auto window = Window(EECONTEXT_READNOTEMESSAGE, id);
        windows_.push_back(window);
        return answer_;
    }
    // The new selection must be in place before the event fires, since the extension is given only
    // the callback and fetches the items through it.
    void Select(std::vector<std::pair<std::string, ULONG>> items)
    {
        main_.first->selection = std::move(items);
        ComPtr<IExchExtUserEvents> events;
        main_.second->QueryInterface(IID_IExchExtUserEvents, reinterpret_cast<void**>(&events));
        events->OnSelectionChange(main_.first.Get());
    }
    void Write(std::size_t window)
    {
        ComPtr<IExchExtMessageEvents> events;
        windows_.at(window).second->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events));
        // S_FALSE is the extension interface's way of letting the client carry on with its own
        // write.
        EXPECT_EQ(events->OnWrite(windows_.at(window).first.Get()), S_FALSE);
    }
    // The entry stays in windows_ so that later indexes hold. Closing the same index twice would
    // release the extension once too often.
    void Close(std::size_t window) { windows_.at(window).second->Release(); }
    // The count runs one behind the windows that joined: the first window on a message leaves it
    // at 0, the second makes it 1.
    int Delays(const std::string& id) { return watcher_->DelayCount(Bytes(id)); }

    StoreEncrypted* watcher_ = nullptr;
    std::string a_, b_;
    HRESULT answer_ = E_FAIL;
    std::pair<ComPtr<WindowCallback>, IExchExt*> main_;
    std::vector<std::pair<ComPtr<WindowCallback>, IExchExt*>> windows_;
};

// With nothing selected, the first opening joins and the id is remembered, so the second is
// declined. Selecting another message drops that memory, and the third opening joins as the second
// participant, giving a count of 1.
TEST_F(ReadingWindowsTest, AnUnselectedMessageIsJoinedOnceUntilTheSelectionChanges)
{
    EXPECT_EQ(Read(a_), S_OK);
    EXPECT_EQ(Delays(a_), 0);
    EXPECT_EQ(watcher_->WatchedStores(), 1u) << "a reading window watches the private stores";
    EXPECT_EQ(Read(a_), S_FALSE);
    EXPECT_EQ(Delays(a_), 0) << "the declined window adds no delay";
    Select({{b_, MAPI_MESSAGE}});
    EXPECT_EQ(Read(a_), S_OK);
    EXPECT_EQ(Delays(a_), 1);
    for (std::size_t i = 0; i < windows_.size(); ++i) Close(i);
    EXPECT_FALSE(watcher_->IsDelayed(Bytes(a_)));
}

// A selected message is not limited to one joined window: both openings answer S_OK.
TEST_F(ReadingWindowsTest, ASelectedMessageOpenedTwiceHoldsOneDelayPerWindow)
{
    Select({{a_, MAPI_MESSAGE}});
    EXPECT_EQ(Read(a_), S_OK);
    EXPECT_EQ(Read(a_), S_OK);
    EXPECT_EQ(Delays(a_), 1);
    Write(0);
    EXPECT_EQ(Delays(a_), 0);
    Write(0);
    EXPECT_EQ(Delays(a_), 0) << "one window writes off its own delay only";
    // Window 0 is still open here but gave up its delay when it wrote, so closing window 1 removes
    // the last one.
    Close(1);
    EXPECT_FALSE(watcher_->IsDelayed(Bytes(a_)));
    Close(0);
}

// The ignored selections are a folder alone, nothing at all, and the same two messages in reverse
// order. After each, the selected ids are unchanged and the unselected message is still declined,
// which shows that its opening was not forgotten.
TEST_F(ReadingWindowsTest, SelectionsOfNoMessageOrTheSameMessagesChangeNothing)
{
    Select({{a_, MAPI_MESSAGE}, {b_, MAPI_MESSAGE}});
    const std::string folder = mail::FolderEntryId(kProfile, 0, u"Inbox");
    std::string other;
    Message(STORE_UNICODE_OK, {}, &other);
    EXPECT_EQ(Read(other), S_OK);  // neither selected nor restored: remembered as opened
    // A copy, not a reference, so later changes to the process-wide set would show up in the
    // comparisons.
    const auto selected = KrExtension::SelectedEids();
    for (const auto& items : std::vector<std::vector<std::pair<std::string, ULONG>>>{
             {{folder, MAPI_FOLDER}}, {}, {{b_, MAPI_MESSAGE}, {a_, MAPI_MESSAGE}}}) {
        Select(items);
        EXPECT_EQ(KrExtension::SelectedEids(), selected);
        EXPECT_EQ(KrExtension::OpenedEids().size(), 1u);
        EXPECT_EQ(Read(other), S_FALSE);
    }
    // A failing item read leaves the sets as they were.
    main_.first->selectionResult = MAPI_E_CALL_FAILED;
    // This message is outside the current selection, so the set would differ if the failed item
    // were taken in.
    Select({{other, MAPI_MESSAGE}});
    EXPECT_EQ(KrExtension::SelectedEids(), selected);
    for (std::size_t i = 0; i < windows_.size(); ++i) Close(i);
}

TEST_F(ReadingWindowsTest, AJustRestoredMessageIsJoinedAgain)
{
    EXPECT_EQ(Read(a_), S_OK);
    EXPECT_EQ(Read(a_), S_FALSE);
    // Entered by hand in place of a real restore. The next opening joins although the id is
    // already remembered as opened, and uses the entry up.
    RestoredEids().insert(Bytes(a_));
    EXPECT_EQ(Read(a_), S_OK);
    EXPECT_EQ(RestoredEids().count(Bytes(a_)), 0u) << "taken from the restored ids";
    EXPECT_EQ(Delays(a_), 1);
    // A window on no message takes part without a delay; OnWrite elsewhere than a reading
    // window does nothing.
    EXPECT_EQ(Read(""), S_OK);
    ComPtr<IExchExtMessageEvents> events;
    main_.second->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events));
    // The callback passed belongs to reading window 0 and carries the message with a delay. The
    // count staying at 1 shows that the main window's extension goes by its own context, not by
    // the callback.
    EXPECT_EQ(events->OnWrite(windows_[0].first.Get()), S_FALSE);
    EXPECT_EQ(Delays(a_), 1);
    for (std::size_t i = 0; i < windows_.size(); ++i) Close(i);
    EXPECT_FALSE(watcher_->IsDelayed(Bytes(a_)));
}

}  // namespace
