// What the file manager pays per shown file for the suite's overlay and container icon: the
// overlay handler's IsMemberOf and the icon handler's GetIconLocation, for a name that matches
// nothing, a plain PDF and a container (with the minimal and the full container check), each
// beside KrFileTools::FilePathIsKrPDF alone on the same file, the test both are built on.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../common/anchored.h"
#include "../common/check.h"
#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "krpdffixtures.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/core_testroot.h"
#include "platform/shell.h"
#include "shell/KrContextMenuImpl.h"

namespace {

namespace fs = std::filesystem;
using krbench::Check;
using platform::com::ComPtr;

// {419B6A44-1B3E-4AB2-A14D-5D1B95C57BA5}
constexpr GUID kOverlayClsid = {0x419B6A44, 0x1B3E, 0x4AB2, {0xA1, 0x4D, 0x5D, 0x1B, 0x95, 0xC5, 0x7B, 0xA5}};
// SetCheck writes its switch below this key in the user's part of the registry.
constexpr char16_t kLeafvane[] = u"Software\\Orvanta\\Leafvane";

// Climbs two levels from the running executable: for /build/bench/shell_bench the name is looked
// up in /build. The libraries must therefore lie in the folder above the benchmark's own. A
// failing read_symlink throws.
std::u16string Library(const char* name)
{
    return KrBase::WStringFromUTF8((fs::read_symlink("/proc/self/exe").parent_path().parent_path() / name).string());
}

// The root is the first member, so it exists before the constructor writes files below it and goes
// last, after the overlay object is released.
struct World {
    platform::testing::ScopedPlatformRoot root;
    ComPtr<IShellIconOverlayIdentifier> overlay;
    HMODULE menuLibrary = nullptr;
    shell::FnGetIconLocation iconLocation = nullptr;
    std::u16string other, plain, container;

    World()
    {
        // COM has to be up on this thread before the overlay object is made; SUCCEEDED also
        // accepts S_FALSE, the answer when the thread was initialised already.
        Check(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)), "COM");
        HMODULE overlayLibrary = LoadLibraryW(Library("DeskvaneIconOverlay.so").c_str());
        Check(overlayLibrary != nullptr, "overlay library");
        // The factory comes straight from the library's entry point, so the class needs no COM
        // registration. A missing export gives null here, which the && in the next check catches
        // before the call.
        auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
            GetProcAddress(overlayLibrary, "DllGetClassObject"));
        ComPtr<IClassFactory> factory;
        Check(getClassObject &&
                  SUCCEEDED(getClassObject(kOverlayClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))),
              "overlay class");
        Check(SUCCEEDED(factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier,
                                                reinterpret_cast<void**>(&overlay))),
              "overlay object");
        // The handle is not freed, so the function pointer taken from it stays valid until the
        // process ends.
        menuLibrary = LoadLibraryW(Library("KrContextMenuImpl.so").c_str());
        Check(menuLibrary != nullptr, "context-menu library");
        iconLocation = reinterpret_cast<shell::FnGetIconLocation>(GetProcAddress(menuLibrary, "fnGetIconLocation"));
        Check(iconLocation != nullptr, "fnGetIconLocation");

        // Each extension leads to a document class, and the class to a DefaultIcon of the form
        // path,index. The .docx pair is there because the container below names docx in its first
        // line.
        KrBase::SetMachineRegistryString(u"Software\\Classes\\.pdf", u"", u"Reader.Document");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\Reader.Document\\DefaultIcon", u"", u"/opt/reader.exe,3");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\.docx", u"", u"Word.Document.12");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\Word.Document.12\\DefaultIcon", u"", u"/opt/word.exe,1");
        other = Put("notes.txt", "just text\n");
        plain = Put("plain.pdf", krpdf::Cover());
        // The container is the plain PDF with one marker line in front, so the two files differ in
        // nothing else.
        container = Put("report.pdf", "%Orvanta:1.0:docx\r\n" + krpdf::Cover());
    }
    // The stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before the path is returned. Binary mode keeps the marker's \r\n as given.
    std::u16string Put(const std::string& name, const std::string& bytes) const
    {
        const fs::path path = root.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return KrBase::WStringFromUTF8(path.string());
    }
    // A number other than 0 or 1 gives the container. The reference points into the World and
    // lives as long as it does.
    const std::u16string& File(int which) const { return which == 0 ? other : which == 1 ? plain : container; }
};

World& TheWorld()
{
    static World world;
    return world;
}

// Files: 0 a name that matches nothing, 1 a plain PDF, 2 a container. Check: 1 minimal, 0 full.
void SetCheck(int minimal)
{
    // The value stays in the registry after a benchmark ends, so each benchmark sets it again
    // before its loop, whatever ran before.
    KrBase::SetUserRegistryDword(kLeafvane, u"WPXPDFMinimalCheck", static_cast<DWORD>(minimal));
}

void BM_IsMemberOf(benchmark::State& state, int file, int minimal)
{
    World& w = TheWorld();
    SetCheck(minimal);
    const std::u16string& path = w.File(file);
    // Checked once outside the timing: S_OK is expected for file 2 and S_FALSE for 0 and 1, so a
    // handler that refuses the container cannot pass as a fast one.
    Check(w.overlay->IsMemberOf(path.c_str(), 0) == (file == 2 ? S_OK : S_FALSE), "IsMemberOf");
    for (auto _ : state) benchmark::DoNotOptimize(w.overlay->IsMemberOf(path.c_str(), 0));
}

void BM_GetIconLocation(benchmark::State& state, int file, int minimal)
{
    World& w = TheWorld();
    SetCheck(minimal);
    const std::u16string& path = w.File(file);
    // One buffer serves all iterations; its 260 characters must match the length passed in the
    // call.
    WCHAR icon[260];
    int index = 0;
    UINT flags = 0;
    for (auto _ : state) benchmark::DoNotOptimize(w.iconLocation(0, icon, 260, &index, &flags, path.c_str()));
}

// The anchor sets the same check mode and takes the same path as the handler it is compared with.
void BM_FilePathIsKrPDF(benchmark::State& state, int file, int minimal)
{
    World& w = TheWorld();
    SetCheck(minimal);
    const std::u16string& path = w.File(file);
    for (auto _ : state) benchmark::DoNotOptimize(KrFileTools::FilePathIsKrPDF(path, false));
}

}  // namespace

int main(int argc, char** argv)
{
    struct Case {
        const char* name;
        int file;
        int minimal;
    };
    // Five cases with four registrations each give 20 benchmarks. The case's numbers are passed by
    // value, so the benchmarks do not depend on this temporary list.
    for (const Case& c : {Case{"no-match", 0, 0}, Case{"plain-pdf-full", 1, 0}, Case{"plain-pdf-minimal", 1, 1},
                          Case{"container-full", 2, 0}, Case{"container-minimal", 2, 1}}) {
        const std::string name = c.name;
        benchmark::RegisterBenchmark(("shell/ismemberof-" + name).c_str(), BM_IsMemberOf, c.file, c.minimal)
            ->Unit(benchmark::kMicrosecond);
        // The same anchor is registered twice under different names, so that each shell/ name has
        // a partner that differs in the prefix alone; the two prefixes go to RunAnchored below.
        benchmark::RegisterBenchmark(("pdftest/ismemberof-" + name).c_str(), BM_FilePathIsKrPDF, c.file, c.minimal)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("shell/iconlocation-" + name).c_str(), BM_GetIconLocation, c.file, c.minimal)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("pdftest/iconlocation-" + name).c_str(), BM_FilePathIsKrPDF, c.file, c.minimal)
            ->Unit(benchmark::kMicrosecond);
    }
    return krbench::RunAnchored(argc, argv, "shell", "pdftest", 5);
}
