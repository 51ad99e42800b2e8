// What bob's host programs (mailcom_mailhost_peer, outlook_reader_peer) share in their own platform
// root: the mail server's libraries installed as an installer leaves them, and the texts they are
// handed back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "baselib/KrBase.h"
#include "platform/kernel.h"
#include "platform/ui_driver.h"

namespace mailhost {

// The text as UTF-8 (empty for a null string); frees it.
inline std::string Take(BSTR text)
{
    std::string out = text ? KrBase::UTF8StringFromW(std::u16string(text, SysStringLen(text))) : std::string();
    SysFreeString(text);
    return out;
}

// Registers the in-process server `library` as its installer does; false when it does not load or
// does not register.
inline bool RegisterServer(const std::u16string& library)
{
    HMODULE module = LoadLibraryW(library.c_str());
    auto registerServer =
        module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    const bool registered = registerServer && registerServer() == S_OK;
    if (module) FreeLibrary(module);
    return registered;
}

// What an installed machine has beside the servers: the client policy at `policyAddress` and the
// prompt texts' resource library (the test build's, beside this program); every program launched is
// journaled and every question goes to the scripted driver returned.
inline std::shared_ptr<platform::ui::ScriptedDriver> SetUpMachine(const std::u16string& policyAddress)
{
    KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", policyAddress);
    const std::filesystem::path resources = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                            "mailcom-test-resources" / "KrPluginResources.so";
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"KrPluginResourcesDllPath",
                                     KrBase::WStringFromUTF8(resources.string()));
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    platform::ui::SetDriver(driver);
    return driver;
}

}  // namespace mailhost
