// What the Outlook Express benchmarks share when they play the hook library's part in the test
// host: a window's class test, the message pump between steps, the mail server's classes served
// from this process as Outlook Express loads the server, and the world both measure in.
#ifndef BENCH_COMMON_OE_HOST_H
#define BENCH_COMMON_OE_HOST_H

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "KrOEPlugin.h"
#include "KrOEUtility.h"
#include "baselib/KrBase.h"
#include "check.h"
#include "local_district.h"
#include "mailcom/KrCOM2Lib.h"
#include "module/KrCOM2Module.h"
#include "oehost.h"
#include "platform/com_ptr.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace krbench {

inline bool IsClass(HWND window, const std::u16string& name)
{
    char16_t buffer[64] = {};
    GetClassNameW(window, buffer, 64);
    return name == buffer;
}

inline void Pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

inline void RegisterClassOf(REFCLSID clsid)
{
    platform::com::ComPtr<IClassFactory> factory;
    DWORD cookie = 0;
    Check(SUCCEEDED(
              CKrCOM2Module::Instance().GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) &&
              CoRegisterClassObject(clsid, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie) == S_OK,
          "mail server class");
}

// The local district, the mail server's classes served in this process, `hook` on this thread as
// the hook library sets it, Outlook Express's main window with the plug-in attached (its session
// begun) and ann enrolled in that session. `bench` names the program in what it reports.
struct OEWorld {
    OEWorld(const char* bench, HOOKPROC hookProc)
    {
        person->OnUnanswered(
            [bench](const std::string& what) { std::fprintf(stderr, "%s: unanswered %s\n", bench, what.c_str()); });
        platform::ui::SetDriver(person);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        CoInitialize(nullptr);
        CKrCOM2Module::Instance().Attach();
        for (const CLSID* clsid : {&CLSID_Plugin, &CLSID_DefaultPluginUser, &CLSID_TemporaryMessage})
            RegisterClassOf(*clsid);
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.alpha.test/v1/policy");
        temp = district.dir / "temp";
        std::filesystem::create_directories(temp);
        setenv("temp", temp.c_str(), 1);
        oehost::SetVersion(u"6.00.2900.5512");
        hook = SetWindowsHookExW(WH_CBT, hookProc, nullptr, GetCurrentThreadId());
        main = oehost::CreateMainWindow();
        Check(kroe::AttachOEWindow(main, nullptr) == 1, "plug-in attached");
        platform::com::Bstr ann(u"ann@alpha.test");
        BSTR url = nullptr;
        tagEnrollmentResult result{};
        Check(kroe::Utility()->Session()->EnrollUserIdentity(ann.Get(), 0, nullptr, 0, 0, &url, &result) == S_OK &&
                  result == ENROLL_RESULT_FINISHED,
              "enrolment");
        SysFreeString(url);
    }

    LocalDistrict district{[] {
        krdistrict::DistrictSettings s = OpenDistrict("alpha.test", PolicyWithTemplates());
        s.qlnLocation = "https://qln.alpha.test/read";
        s.qlnVersion = 3;
        return s;
    }()};
    std::shared_ptr<platform::ui::ScriptedDriver> person = std::make_shared<platform::ui::ScriptedDriver>();
    std::filesystem::path temp;
    HWND main = nullptr;
    HHOOK hook = nullptr;
};

}  // namespace krbench

#endif
