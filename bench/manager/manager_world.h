// What the manager's benchmarks share: the local district serving open.test with a client policy,
// ann@open.test as the user's default identity, the container's cover page installed, a caller
// window and a Manager object, and a scripted person who saves decrypted copies where the run
// says, picks the first identity when asked and records every message box (a run that meets
// one fails). Files live in a scratch folder (KR_BENCH_DIR, default ./manager-bench-data), removed
// at the end.
#ifndef BENCH_MANAGER_MANAGER_WORLD_H
#define BENCH_MANAGER_MANAGER_WORLD_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../common/local_district.h"
#include "../common/plain_file.h"
#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/Manager.h"
#include "krpdffixtures.h"
#include "platform/com_ptr.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskLib.h"

namespace krbench {

namespace fs = std::filesystem;

struct ManagerWorld {
    ManagerWorld()
        : district(OpenDistrict("open.test",
                                "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate>"
                                "<messageFooter>f</messageFooter></clientPolicy>"))
    {
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.open.test/v1/policy");
        fs::create_directories(district.dir / "Orvanta");
        GlobalTools::OpenLocalKeyStore(GlobalTools::NewToskLibForClient())
            ->SetDefaultEnrollment(u"ann@open.test", u"open.test");
        const fs::path cover = district.dir / "cover.pdf";
        std::ofstream(cover, std::ios::binary) << krpdf::Cover();
        KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe",
                                         KrBase::WStringFromUTF8(cover.string()));

        const char* where = std::getenv("KR_BENCH_DIR");
        dir = fs::path(where ? where : "manager-bench-data");
        fs::create_directories(dir);

        using platform::ui::Match;
        using platform::ui::WindowView;
        driver = std::make_shared<platform::ui::ScriptedDriver>();
        driver->Rule(Match::MessageBox(), [this](const WindowView& v) {
            boxes.push_back(v.caption);
            platform::ui::PressId(v.hwnd, IDOK);
        });
        driver->Rule(Match::Caption(u"Save As"), [this](const WindowView& v) {
            platform::ui::SetText(GetDlgItem(v.hwnd, edt1), KrBase::WStringFromUTF8(saveTo.string()));
            platform::ui::PressId(v.hwnd, IDOK);
        });
        driver->Rule(Match::Template(IDD_VIEW_ACCESS_LIST), platform::ui::ScriptedDriver::PressButton(IDOK));
        driver->Rule(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [](const WindowView& v) {
            platform::ui::PickItem(GetDlgItem(v.hwnd, IDC_IDENTITY_LIST), 0);
            platform::ui::PressId(v.hwnd, IDOK);
        });
        platform::ui::SetDriver(driver);
        window = CreateWindowExW(0, u"STATIC", u"caller", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                 nullptr, nullptr);
        platform::com::ComPtr<IManager> made;
        if (CManager::CreateInstance(nullptr, IID_IManager, reinterpret_cast<void**>(made.GetAddressOf())) != S_OK)
            Fail("making the manager");
        manager = made;

        // Keys, district parameters and the policy fetched once, before anything is measured.
        const fs::path warm = dir / "warm.txt";
        std::ofstream(warm, std::ios::binary) << "warm-up";
        if (!Protect(warm) || !Decrypt(dir / "warm_txt.pdf", dir / "warm.out")) Fail("the warm-up");
    }
    ~ManagerWorld()
    {
        manager = nullptr;
        if (window) DestroyWindow(window);
        platform::ui::SetDriver(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    [[noreturn]] static void Fail(const char* what)
    {
        std::fprintf(stderr, "manager benchmark: %s failed\n", what);
        std::abort();
    }

    LONGLONG Parent() const { return static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window)); }

    // Each command is true when it returned S_OK and showed no message box.
    bool Protect(const fs::path& clear)
    {
        boxes.clear();
        BSTR path = SysAllocString(KrBase::WStringFromUTF8(clear.string()).c_str());
        const HRESULT hr = manager->CreateLeafvane(Parent(), path);
        SysFreeString(path);
        return hr == S_OK && boxes.empty();
    }
    bool Decrypt(const fs::path& file, const fs::path& copy)
    {
        boxes.clear();
        saveTo = copy;
        BSTR path = SysAllocString(KrBase::WStringFromUTF8(file.string()).c_str());
        const HRESULT hr = manager->ExtractLeafvane(Parent(), path, VARIANT_TRUE);
        SysFreeString(path);
        return hr == S_OK && boxes.empty() && fs::exists(copy);
    }
    bool View(const fs::path& file)
    {
        boxes.clear();
        BSTR path = SysAllocString(KrBase::WStringFromUTF8(file.string()).c_str());
        const HRESULT hr = manager->ViewAccessList(Parent(), path);
        SysFreeString(path);
        return hr == S_OK && boxes.empty();
    }

    // A protected file of `size` clear bytes, in the PDF container or plain, made once through
    // the manager.
    fs::path ProtectedFile(size_t size, bool container = true)
    {
        const std::string extension = container ? ".pdf" : ".wpx";
        const fs::path made = dir / ("protected-" + std::to_string(size) + extension);
        if (fs::exists(made)) return made;
        const fs::path clear = dir / ("clear-" + std::to_string(size) + ".bin");
        fs::copy_file(PlainFile(dir, size), clear, fs::copy_options::overwrite_existing);
        KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Leafvane", u"DisableWPXPDFWriter", container ? 0 : 1);
        const bool done = Protect(clear);
        KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Leafvane", u"DisableWPXPDFWriter", 0);
        if (!done) Fail("protecting the input");
        fs::rename(dir / ("clear-" + std::to_string(size) + "_bin" + extension), made);
        return made;
    }

    LocalDistrict district;
    fs::path dir;
    fs::path saveTo;
    std::shared_ptr<platform::ui::ScriptedDriver> driver;
    std::vector<std::u16string> boxes;
    HWND window = nullptr;
    platform::com::ComPtr<IManager> manager;
};

}  // namespace krbench

#endif  // BENCH_MANAGER_MANAGER_WORLD_H
