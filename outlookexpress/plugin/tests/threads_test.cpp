// The plug-in's process-wide state reached from many Outlook Express threads at once: each note
// window has its own thread, attaching, getting its handler and letting it go while the others do,
// and inserting its own attachments while another note inserts others.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "KrAttachmentHandler.h"
#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEUtility.h"
#include "oehost.h"
#include "platform/com_stream.h"
#include "platform/com_testing.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui_controls.h"
#include "platform/ui_driver.h"
#include "recording_plugin.h"

namespace {

namespace fs = std::filesystem;

TEST(PluginThreadsTest, NotesOnTheirOwnThreadsKeepOneCountAndOneSession)
{
    platform::testing::ScopedPlatformRoot root;
    setenv("TMP", root.path().c_str(), 1);  // where the debug file goes
    oehost::SetVersion(u"6.00.2900.5512");
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> plugin(CLSID_Plugin);
    krbrowser::Script() = {};
    HWND main = oehost::CreateMainWindow();
    ASSERT_EQ(kroe::AttachOEWindow(main, nullptr), 1);

    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    std::atomic<int> attached{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&attached] {
            // The first note gets its buttons; then the same window is attached and let go again
            // and again, as Outlook Express reuses its note threads.
            HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Write);
            for (int i = 0; i < kRounds; ++i) {
                if (kroe::AttachOEWindow(note, nullptr) != 1) continue;
                KrGUIHandler* handler = kroe::CreateHandler(note);
                if (i == 0) handler->CreateMainWindowGUI(note, COMPOSE_WIN_TYPE);
                ++attached;
                kroe::DetachOEWindow(note);
            }
            DestroyWindow(note);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(attached.load(), kThreads * kRounds);
    std::shared_ptr<KrOEUtility> utility = kroe::Utility();
    ASSERT_TRUE(utility);
    EXPECT_EQ(utility->GetAttachWindowCount(), 1);
    EXPECT_EQ(krbrowser::Script().calls.size(), 3u);  // started once, not ended

    kroe::DetachOEWindow(main);
    EXPECT_EQ(utility->GetAttachWindowCount(), 0);
    EXPECT_EQ(std::count(krbrowser::Script().calls.begin(), krbrowser::Script().calls.end(), "EndSession"), 1);
    DestroyWindow(main);
    unsetenv("TMP");
}

// A one-shot signal between two note threads; a wait that is never answered fails the test
// instead of hanging it.
class Signal {
public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return set_; }))
            ADD_FAILURE() << "the other note never got there";
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// What a note's thread does when its Insert Attachment dialog comes up, before the dialog is handed
// to the plug-in as the hook library hands it.
thread_local std::function<void()> t_beforeInsertDialog;

LRESULT CALLBACK NoteDialogHook(int code, WPARAM wp, LPARAM lp)
{
    auto window = reinterpret_cast<HWND>(wp);
    if (code == HCBT_ACTIVATE) {
        char16_t cls[64] = {};
        GetClassNameW(window, cls, 64);
        char16_t caption[64] = {};
        GetWindowTextW(window, caption, 64);
        if (std::u16string(cls) == u"#32770") {
            if (std::u16string(caption) == u"Insert Attachment" && t_beforeInsertDialog) t_beforeInsertDialog();
            kroe::AttachOEWindow(window, nullptr);
        }
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

std::vector<std::string> FileNamesOf(HWND note)
{
    std::vector<std::string> names;
    for (const oehost::Attachment& a : oehost::Attachments(note))
        names.push_back(fs::path(platform::U8(a.path)).filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Two notes insert at once: one the decrypted files of the secure message it forwards, the other
// the result of its secure send. The forward's dialog is handed to the plug-in only once the
// send's dialog is up, the moment where one slot for the whole process holds the send's files.
TEST(PluginThreadsTest, TwoNotesInsertingAtOnceEachGetTheirOwnAttachments)
{
    platform::testing::ScopedPlatformRoot root;
    fs::path temp = fs::path(root.path()) / "temp";
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::owner_all);
    setenv("TMP", temp.c_str(), 1);
    fs::path decrypted = fs::path(root.path()) / "decrypted";
    fs::create_directories(decrypted);
    for (const char* name : {"clear one.txt", "clear two.txt"}) std::ofstream(decrypted / name) << name;
    oehost::SetVersion(u"6.00.2900.5512");
    // An Insert Attachment dialog that reaches the user is written down and cancelled.
    std::mutex seenMutex;
    std::vector<std::string> seen;
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    driver->Rule(platform::ui::Match::Caption(u"Insert Attachment"), [&](const platform::ui::WindowView& view) {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(platform::U8(view.caption));
        }
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    platform::ui::SetDriver(driver);
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> plugin(CLSID_Plugin);
    krbrowser::Script() = {};
    HWND main = oehost::CreateMainWindow();
    ASSERT_EQ(kroe::AttachOEWindow(main, nullptr), 1);

    Signal forwardDialogUp, sendDialogUp, forwardDialogFilled;
    std::vector<std::string> forwarded, sent;
    std::thread forward([&] {
        HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Write);
        HHOOK hook = SetWindowsHookExW(WH_CBT, &NoteDialogHook, nullptr, GetCurrentThreadId());
        ASSERT_EQ(kroe::AttachOEWindow(note, nullptr), 1);
        KrGUIHandler* handler = kroe::CreateHandler(note);
        t_beforeInsertDialog = [&] {
            forwardDialogUp.Set();
            sendDialogUp.Wait();
        };
        EXPECT_TRUE(handler->AttachFilesToComposeWnd(platform::U16(decrypted.string())));
        forwardDialogFilled.Set();
        forwarded = FileNamesOf(note);
        UnhookWindowsHookEx(hook);
        kroe::DetachOEWindow(note);
        DestroyWindow(note);
    });
    std::thread send([&] {
        HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Write);
        HHOOK hook = SetWindowsHookExW(WH_CBT, &NoteDialogHook, nullptr, GetCurrentThreadId());
        ASSERT_EQ(kroe::AttachOEWindow(note, nullptr), 1);
        kroe::CreateHandler(note);
        t_beforeInsertDialog = [&] {
            sendDialogUp.Set();
            forwardDialogFilled.Wait();
        };
        forwardDialogUp.Wait();
        KrAttachmentHandler attachments(kroe::Utility(), note,
                                        oehost::FindDescendant(note, WC_LISTVIEWW, oehost::kAttachmentListId));
        platform::com::ComPtr<IStream> stream;
        CreateStreamOnHGlobal(nullptr, TRUE, &stream);
        ULONG written = 0;
        stream->Write("protected", 9, &written);
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        EXPECT_TRUE(attachments.InsertAttachmentStreams({{u"message.wpx", stream.Get()}}, CP_UTF8));
        sent = FileNamesOf(note);
        UnhookWindowsHookEx(hook);
        kroe::DetachOEWindow(note);
        DestroyWindow(note);
    });
    forward.join();
    send.join();

    EXPECT_EQ(forwarded, (std::vector<std::string>{"clear one.txt", "clear two.txt"}));
    EXPECT_EQ(sent, std::vector<std::string>{"message.wpx"});
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(kroe::Utility()->IsInsertInProgress());

    RemoveTempFolders();
    kroe::DetachOEWindow(main);
    DestroyWindow(main);
    platform::ui::ResetDriver();
    unsetenv("TMP");
}

}  // namespace
