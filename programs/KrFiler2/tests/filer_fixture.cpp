#include "filer_fixture.h"

#include <fstream>

#include "baselib/KrBase.h"
#include "krfiler2/KrFiler2.h"
#include "platform/com.h"
#include "platform/logging.h"
#include "platform/ui_dialogs.h"

namespace filertest {

void FilerTest::SetUp()
{
    PlatformRootTest::SetUp();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Reset();
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    driver = std::make_shared<platform::ui::ScriptedDriver>();
    // A dialog that no rule matches fails the test.
    driver->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
    driver->Rule(platform::ui::Match::MessageBox(), [this](const platform::ui::WindowView& v) {
        const auto* text = v.Control(MESSAGEBOX_TEXT_ID);
        const auto* icon = v.Control(MESSAGEBOX_ICON_ID);
        // A box lacking a text or icon control is still recorded, with an empty string in that
        // field.
        boxes.push_back({v.caption, text ? text->text : u"", icon ? icon->icon : u""});
        platform::ui::PressId(v.hwnd, IDOK);
    });
    platform::ui::SetDriver(driver);
    override_ = std::make_unique<platform::com::testing::ScopedClassOverride<RecordingManager>>(CLSID_Manager);
    platform::logging::StartCapture();
}

void FilerTest::TearDown()
{
    platform::logging::StopCapture();
    override_.reset();
    platform::ui::ResetDriver();
    platform::ClearLaunchJournalModeSetting();
    CoUninitialize();
    PlatformRootTest::TearDown();
}

int FilerTest::Filer(const std::vector<std::u16string>& args)
{
    std::vector<std::u16string> argv{u"/opt/kr/KrFiler2"};
    argv.insert(argv.end(), args.begin(), args.end());
    return krfiler2::Filer2Main(platform::JoinCommandLine(argv));
}

std::u16string FilerTest::MakeFile(const std::string& name, const std::string& bytes) const
{
    const std::filesystem::path path = root().path() / "docs" / name;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return KrBase::WStringFromUTF8(path.string());
}

LONGLONG FilerTest::Desktop()
{
    // Keeps the low 32 bits and sign-extends them: 0x80000001 becomes -2147483647.
    return static_cast<LONGLONG>(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(GetDesktopWindow())));
}

bool FilerTest::Logged(const std::string& text)
{
    // Lines accumulate in lines_, so a later call also searches records taken by earlier ones.
    for (const auto& record : platform::logging::TakeCaptured()) lines_.push_back(record.text);
    for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::u16string FilerTest::Beside(const char* name)
{
    // Resolves against the running executable's directory, not the working directory.
    return KrBase::WStringFromUTF8((std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string());
}

}  // namespace filertest
