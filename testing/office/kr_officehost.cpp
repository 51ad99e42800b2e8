// The Office host as a program of its own, for tests that need the application in another process
// (another user's platform root): it plays Word, Excel or PowerPoint, loads the add-ins registered
// for it, and runs one of Office's two encryption-provider sequences.
//
//   kr-officehost <word|excel|powerpoint> encrypt <clear package> <protected file>
//       opens a document whose encryption provider is the registered add-in's class, clicks the
//       add-in's button (Office's encrypt command then calls the provider) and saves the compound
//       file with the encryption data and the encrypted package
//   kr-officehost <word|excel|powerpoint> open <protected file> <clear package>
//       reads the compound file and opens it through the provider; prints "mask <n>" and writes
//       the package
//   kr-officehost register <add-in library>
//       registers the add-in as its installer would (its DllRegisterServer)
//
// Exit codes: 0 done, 1 usage, 2 no add-in loaded, 3 the button was disabled, 4 the provider
// failed (its HRESULT is printed), 5 a file could not be read or written.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/kernel.h"
#include "testing/OfficeHost.h"

namespace {

using officehost::HostApplication;
using officehost::Kind;

bool ReadFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

int Run(Kind kind, const std::string& command, const std::string& from, const std::string& to)
{
    platform::com::ComPtr<HostApplication> host = HostApplication::Make(kind);
    const std::u16string provider = u"{356A8248-D958-4B56-A1D8-41E30E8D6F47}";
    int code = 0;
    if (command == "encrypt") {
        officehost::HostDocument* document = host->Open(KrBase::WStringFromUTF8(to), provider);
        if (!ReadFile(from, document->package)) return 5;
        if (host->LoadRegisteredAddIns() == 0) return 2;
        if (!host->lastEnabled) {
            code = 3;
        } else {
            host->Click();
            if (host->lastEncrypt != S_OK || host->executed.empty()) {
                std::printf("hr %08x\n", static_cast<unsigned>(host->lastEncrypt));
                code = 4;
            } else if (FAILED(host->SaveCompoundFile(KrBase::WStringFromUTF8(to)))) {
                code = 5;
            }
        }
    } else {
        std::vector<unsigned char> data, sealed;
        if (FAILED(HostApplication::LoadCompoundFile(KrBase::WStringFromUTF8(from), data, sealed))) return 5;
        if (host->LoadRegisteredAddIns() == 0) return 2;
        HostApplication::Opened opened = host->OpenProtected(data, sealed);
        if (FAILED(opened.hr)) {
            std::printf("hr %08x\n", static_cast<unsigned>(opened.hr));
            code = 4;
        } else {
            std::printf("mask %u\n", static_cast<unsigned>(opened.mask));
            if (!WriteFile(to, opened.package)) code = 5;
        }
    }
    host->DisconnectAll();
    return code;
}

int Register(const std::string& library)
{
    HMODULE module = LoadLibraryW(KrBase::WStringFromUTF8(library).c_str());
    if (!module) return 5;
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    const HRESULT hr = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    if (FAILED(hr)) std::printf("hr %08x\n", static_cast<unsigned>(hr));
    return FAILED(hr) ? 4 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "register") {
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 5;
        const int code = Register(argv[2]);
        std::fflush(stdout);
        CoUninitialize();
        return code;
    }
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: kr-officehost word|excel|powerpoint encrypt|open FROM TO\n"
                     "       kr-officehost register LIBRARY\n");
        return 1;
    }
    const std::string application = argv[1], command = argv[2];
    Kind kind;
    if (application == "word") {
        kind = Kind::kWord;
    } else if (application == "excel") {
        kind = Kind::kExcel;
    } else if (application == "powerpoint") {
        kind = Kind::kPowerPoint;
    } else {
        return 1;
    }
    if (command != "encrypt" && command != "open") return 1;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 5;
    const int code = Run(kind, command, argv[3], argv[4]);
    std::fflush(stdout);
    CoUninitialize();
    return code;
}
