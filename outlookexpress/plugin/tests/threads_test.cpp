// The plug-in's process-wide state reached from many Outlook Express threads at once: each note
// window has its own thread, attaching, getting its handler and letting it go while the others do.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEUtility.h"
#include "oehost.h"
#include "platform/com_testing.h"
#include "platform/core_testroot_gtest.h"
#include "recording_plugin.h"

namespace {

TEST(PluginThreadsTest, NotesOnTheirOwnThreadsKeepOneCountAndOneSession)
{
    platform::testing::ScopedPlatformRoot root;
    setenv("temp", root.path().c_str(), 1);  // where the debug file goes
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
    unsetenv("temp");
}

}  // namespace
