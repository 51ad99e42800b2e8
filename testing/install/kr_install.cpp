// kr-install: the part of an installation that the suite reads, written into the platform root
// (KR_PLATFORM_ROOT, else the user's XDG folders).
//
//   kr-install --district NAME
//
// Registers the in-process servers built beside it (the mail and document servers and the token
// filter) through their own DllRegisterServer, checks that the mail server's resource library
// (KrPluginResources, its texts and dialogs) lies beside the server, where it finds it, and writes the installation
// values: where KrFiler2 is, the protected-file type's open command, the installation time, and the client-policy
// address of the district's key server, and the cover page that PDF containers show (written into the platform root's
// installation folder). The console browser beside it becomes the system's handler of http and https addresses, as a
// desktop's default browser is.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "baselib/KrBase.h"
#include "krpdffixtures.h"
#include "platform/core.h"
#include "platform/kernel_time.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace {

namespace fs = std::filesystem;

int Usage()
{
    std::cerr << "usage: kr-install --district NAME\n";
    return 2;
}

bool RegisterServer(const fs::path& module)
{
    HMODULE library = LoadLibraryW(KrBase::WStringFromUTF8(module.string()).c_str());
    if (!library) return false;
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
    const bool ok = entry && entry() == S_OK;
    FreeLibrary(library);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "--district") return Usage();
    const std::string district = argv[2];
    if (district.empty() || district.find_first_of("/\\:") != std::string::npos) return Usage();
    // The root as every program finds it: the default one (no KR_PLATFORM_ROOT) needs its cover as
    // much as a named one, or every protect ends in an unexpected error.
    fs::path root;
    if (platform::GetPlatformRoot(&root) != ERROR_SUCCESS) {
        std::cerr << "kr-install: KR_PLATFORM_ROOT must be an absolute path without . or .. parts\n";
        return 1;
    }
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    for (const char* module : {"KrCOM2.so", "KrCOM3.so", "KrTokenHandler.so"}) {
        if (!RegisterServer(folder / module)) {
            std::cerr << "kr-install: cannot register " << (folder / module).string() << "\n";
            return 1;
        }
    }
    // The mail server takes its interactive texts and dialogs from the resource library beside it.
    if (std::error_code missing; !fs::is_regular_file(folder / "KrPluginResources.so", missing)) {
        std::cerr << "kr-install: the mail server's resource library " << (folder / "KrPluginResources.so").string()
                  << " is missing; build the KrCOM2 target again\n";
        return 1;
    }
    const std::u16string filer2 = KrBase::WStringFromUTF8((folder / "KrFiler2").string());
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", filer2);
    KrBase::SetMachineRegistryString(u"Software\\Classes\\wpxfile\\shell\\open\\command", u"",
                                     platform::QuoteArgument(filer2) + u" open \"%1\"");
    // The suite's programs and the console browser show their windows and prompts on the terminal
    // they are started on: a program that opens a document or a page in them lends it the terminal.
    KrBase::SetMachineRegistryString(u"Software\\Classes\\wpxfile\\shell\\open", platform::kRunsOnTerminalValue,
                                     u"true");
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG seconds = (platform::FileTimeToUInt64(now) - 116444736000000000ULL) / 10000000ULL;
    KrBase::SetMachineRegistryDword(u"Software\\Orvanta\\Leafvane", u"InstallTime", static_cast<DWORD>(seconds));
    const std::u16string browser = KrBase::WStringFromUTF8((folder / "kr-browser").string());
    for (const std::u16string scheme : {u"http", u"https"}) {
        const std::u16string key = u"Software\\Classes\\" + scheme;
        KrBase::SetMachineRegistryString(key, u"URL Protocol", u"");
        KrBase::SetMachineRegistryString(key + u"\\shell\\open\\command", u"",
                                         platform::QuoteArgument(browser) + u" \"%1\"");
        KrBase::SetMachineRegistryString(key + u"\\shell\\open", platform::kRunsOnTerminalValue, u"true");
    }
    const fs::path cover = root / "install" / "ReadMe.pdf";
    std::error_code ec;
    fs::create_directories(cover.parent_path(), ec);
    try {
        krpdf::WriteFile(cover, krpdf::Cover());
    } catch (const std::exception& e) {
        std::cerr << "kr-install: " << e.what() << "\n";
        return 1;
    }
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe",
                                     KrBase::WStringFromUTF8(cover.string()));
    KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url",
                                  KrBase::WStringFromUTF8("https://keys." + district + "/v1/policy"));
    return 0;
}
