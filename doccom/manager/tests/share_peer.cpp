// A second user's process for the sharing test: in a platform root of its own it decrypts a
// protected file as a copy through the manager, its dialogs answered by the scripted UI driver.
//   doccom_manager_share_peer <root> <protected file> <copy> <mode>
// mode "signin": the identity choice takes its second row, the browser sign-in is started, and
// the sign-in itself is played by the test: the address the browser was sent to is written to
// <root>/signin-url, the key server's answer is awaited in <root>/signin-answer. mode "cancel":
// the identity choice is cancelled. mode "open": the file is opened for editing instead (<copy>
// unused) and the editor that comes up is closed at once, "editor" noted; mode "open-held": the
// same while another process edits the file, so that no editor is awaited. The result goes to
// <root>/result: the command's HRESULT, then one line per message box shown (its caption), then
// "139" when the identity choice came up. mode "hold": the file's open-file mutex is held as an
// edit of it holds it, "holding" is written to <root> and the peer looks at its messages until it
// is ended (no result). mode "office": <protected file> is an Office document's
// header stream, unlocked as the second block's user after the sign-in ("132" noted when the
// document's identity choice came up); the list's content key goes to <copy> and its header
// text to <copy>.header, both UTF-8.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEDocAccessList.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/Manager.h"
#include "platform/com_bstr.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/kernel.h"
#include "platform/ole_embedding.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "platform/ui_commdlg.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

constexpr auto kPatience = std::chrono::seconds(60);

// The default browser for https, so that the sign-in page is "opened" (into the launch journal).
void RegisterBrowser()
{
    struct Value {
        std::u16string key, value;
        LPCWSTR name;
    };
    for (const Value& v : {Value{u"https", u"URL:https", nullptr}, Value{u"https", u"", u"URL Protocol"},
                           Value{u"https\\shell\\open\\command", u"/opt/browser \"%1\"", nullptr}}) {
        HKEY k = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + v.key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &k, nullptr);
        RegSetValueExW(k, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.value.c_str()),
                       static_cast<DWORD>((v.value.size() + 1) * sizeof(char16_t)));
        RegCloseKey(k);
    }
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plays the person at the browser: once the finishing dialog shows, hands the sign-in address to
// the test, waits for the key server's answer, gives it to the token handler's receiving end and
// proceeds.
void PlayBrowser(const std::shared_ptr<ScriptedDriver>& driver, const fs::path& root)
{
    const Match finish = Match::Template(IDD_WEBAUTH_FINISH);
    auto shown = driver->WaitForWindow(finish, 60000);
    if (!shown) return;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::vector<platform::LaunchRecord> launched;
    while ((launched = platform::ReadLaunchJournal()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (launched.empty()) {
        platform::ui::PressId(shown->hwnd, IDCANCEL);
        return;
    }
    std::ofstream(root / "signin-url.part") << KrBase::UTF8StringFromW(launched.front().file);
    fs::rename(root / "signin-url.part", root / "signin-url");
    while (!fs::exists(root / "signin-answer") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto manager = std::make_shared<KrIdentityManagerImpl>();
    manager->SetStored(GlobalTools::OpenLocalKeyStore(GetSharedToskLib(u"")));
    bool success = false;
    std::u16string address;
    manager->ReceiveAuthTokenResponse(KrBase::WStringFromUTF8(ReadFile(root / "signin-answer")), success, address);
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::ui::PressId(shown->hwnd, IDC_WEBAUTH_PROCEED)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    platform::ui::PressId(shown->hwnd, IDCANCEL);
}

// The Office document's header stream in `headerFile` unlocked through the manager; the list's
// content key written to `out`, its header text to `out`.header.
HRESULT UnlockOfficeHeader(IManager& manager, LONGLONG parent, const std::u16string& headerFile,
                           const std::u16string& out)
{
    platform::com::ComPtr<IStream> stream;
    if (FAILED(SHCreateStreamOnFileEx(headerFile.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, FILE_ATTRIBUTE_NORMAL,
                                      FALSE, nullptr, &stream)))
        return E_FAIL;
    platform::com::ComPtr<IDispatch> made;
    const HRESULT hr = manager.AuthenticateOfficeDocumentUser(parent, stream.Get(), made.GetAddressOf());
    platform::com::ComPtr<IIBEDocAccessList> list;
    if (!made || FAILED(made->QueryInterface(IID_IIBEDocAccessList, reinterpret_cast<void**>(list.GetAddressOf()))))
        return hr;
    platform::com::Bstr key, header;
    list->get_ContentKey(&key);
    list->get_Encoding(&header);
    std::ofstream(KrBase::UTF8StringFromW(out), std::ios::binary) << KrBase::UTF8StringFromW(key.Str());
    std::ofstream(KrBase::UTF8StringFromW(out) + ".header", std::ios::binary) << KrBase::UTF8StringFromW(header.Str());
    return hr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) return 2;
    const fs::path root = argv[1];
    const std::u16string file = KrBase::WStringFromUTF8(argv[2]);
    const std::u16string copy = KrBase::WStringFromUTF8(argv[3]);
    const std::string mode = argv[4];
    ::setenv("KR_PLATFORM_ROOT", root.c_str(), 1);
    if (FAILED(CoInitialize(nullptr))) return 3;
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Shell);
    RegisterBrowser();
    KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.open.test/v1/policy");

    std::vector<std::string> seen;
    std::mutex seenMutex;
    auto driver = std::make_shared<ScriptedDriver>();
    driver->Rule(Match::MessageBox(), [&seen, &seenMutex](const WindowView& view) {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(KrBase::UTF8StringFromW(view.caption));
        }
        platform::ui::PressId(view.hwnd, IDOK);
    });
    driver->Expect(Match::Template(IDD_PROGRESS));
    driver->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [&seen, mode](const WindowView& view) {
        seen.push_back("139");
        if (mode == "signin") platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_IDENTITY_LIST), 1);
        platform::ui::PressId(view.hwnd, mode == "signin" ? IDOK : IDCANCEL);
    });
    driver->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), [&seen, &seenMutex](const WindowView& view) {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back("132");
        }
        platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_OFFICE_IDENTITY_LIST), 1);
        platform::ui::PressId(view.hwnd, IDOK);
    });
    driver->Queue(Match::Template(IDD_WEBAUTH_COMMENCE), ScriptedDriver::PressButton(IDOK));
    driver->Expect(Match::Template(IDD_WEBAUTH_FINISH));
    driver->Queue(Match::Caption(u"Save As"), [copy](const WindowView& view) {
        platform::ui::SetText(GetDlgItem(view.hwnd, edt1), copy);
        platform::ui::PressId(view.hwnd, IDOK);
    });
    platform::ui::SetDriver(driver);
    driver->Expect(Match::Template(IDD_OPEN_LEAFVANE));
    std::thread browser;
    if (mode == "signin" || mode == "office") browser = std::thread([driver, root] { PlayBrowser(driver, root); });
    std::thread editing;
    if (mode == "open") {
        editing = std::thread([&seen, &seenMutex] {
            if (auto editor = platform::ole::testing::WaitForEditor(60000)) {
                {
                    std::lock_guard<std::mutex> lock(seenMutex);
                    seen.push_back("editor");
                }
                editor->Close();
            }
        });
    }

    HWND window =
        CreateWindowExW(0, u"STATIC", u"peer", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    if (mode == "hold") {
        // As a process editing the file: its open-file mutex held, a window up, messages looked at.
        HANDLE held = CreateMutexW(nullptr, FALSE, GlobalTools::GetOpenFileMutexName(file).c_str());
        if (!held || GetLastError() == ERROR_ALREADY_EXISTS) return 4;
        std::ofstream(root / "holding.part") << "holding";
        fs::rename(root / "holding.part", root / "holding");
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        return 0;
    }
    HRESULT hr = E_FAIL;
    {
        platform::com::ComPtr<IManager> manager;
        if (SUCCEEDED(
                CManager::CreateInstance(nullptr, IID_IManager, reinterpret_cast<void**>(manager.GetAddressOf())))) {
            BSTR path = SysAllocString(file.c_str());
            const LONGLONG parent = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window));
            if (mode == "office") {
                hr = UnlockOfficeHeader(*manager.Get(), parent, file, copy);
            } else {
                hr = mode.rfind("open", 0) == 0 ? manager->OpenLeafvane(parent, path)
                                                : manager->ExtractLeafvane(parent, path, VARIANT_TRUE);
            }
            SysFreeString(path);
        }
    }
    if (browser.joinable()) browser.join();
    if (editing.joinable()) editing.join();
    DestroyWindow(window);
    platform::ui::SetDriver(nullptr);
    ReleaseSharedToskLib();
    std::ofstream result(root / "result.part");
    result << hr << "\n";
    for (const std::string& line : seen) result << line << "\n";
    result.close();
    fs::rename(root / "result.part", root / "result");
    CoUninitialize();
    return 0;
}
