// A 50 MB docx edited through the editing host and saved: the host opens the clear copy in the
// scripted OLE server, the editor saves, "Save Changes" is answered Yes, and the host snapshots
// the object, extracts the document, protects it for the same people and replaces the original;
// timed from the host's start until the original has been replaced and the editor closed. Beside
// it the protection alone: the same 50 MB from a memory stream to a file for the same recipient.
// The repetitions of both are interleaved at random; the table at the end gives the host's speed
// over the protection's (what the embedding, the snapshot and the extraction cost), in real time,
// since the host's work runs on the editor's and the worker's threads too. The host's runs report
// the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/peak_rss.h"
#include "../common/sized_runs.h"
#include "baselib/KrBase.h"
#include "district_client.h"
#include "doccom/COpenLeafvaneDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/ToskIdentityController.h"
#include "platform/com.h"
#include "platform/com_stream.h"
#include "platform/core_guid.h"
#include "platform/kernel.h"
#include "platform/ole_embedding.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "pluginlib/ToskIdentity.h"

namespace {

using krbench::Check;
using platform::com::ComPtr;
namespace fs = std::filesystem;

constexpr size_t kDocumentSize = 50 * krbench::kMB;
const std::u16string kAlice = u"alice@open.test";
const std::u16string kBob = u"bob@open.test";
const std::u16string kContentName = u"report.docx";

std::u16string Wide(const fs::path& path)
{
    return KrBase::WStringFromUTF8(path.string());
}

ino_t Inode(const fs::path& path)
{
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
}

struct World : krbench::DistrictClient {
    World() : DistrictClient("open.test")
    {
        // The person at the screen: the host's own dialog is never shown, "Save Changes" is
        // answered Yes, and any other question counts as a failed run.
        driver = std::make_shared<platform::ui::ScriptedDriver>();
        driver->OnUnanswered([this](const std::string&) { unexpected = true; });
        driver->Expect(platform::ui::Match::Template(IDD_OPEN_LEAFVANE));
        driver->Rule(platform::ui::Match::MessageBox(), [this](const platform::ui::WindowView& view) {
            if (view.caption != u"Save Changes") unexpected = true;
            if (!platform::ui::PressId(view.hwnd, IDYES)) platform::ui::PressId(view.hwnd, IDOK);
        });
        platform::ui::SetDriver(driver);

        CLSID server{};
        Check(platform::GuidFromString(std::u16string_view(u"{6B1D3F00-0000-4000-8000-0000000000B1}"), &server),
              "server class");
        platform::ole::testing::RegisterServer(u"docx", server, u"Document docx", u"Package", u"OpusApp");

        document.resize(kDocumentSize);
        krbench::Generator{kDocumentSize}.Read(document.data(), document.size());
        document[0] = 'P';
        document[1] = 'K';
        Check(SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &clear)), "clear stream");
        ULONG written = 0;
        clear->Write(document.data(), static_cast<ULONG>(document.size()), &written);
        Check(written == document.size(), "clear stream written");

        alice = ToskIdentityController().GetIdentityForEncryption(window, lib, store, kAlice);
        Check(alice != nullptr, "alice");
        folder_ = district.dir / "documents";
        fs::create_directories(folder_);
        original = folder_ / "report.docx.wpx";
        // Fetches and stores what later runs find locally.
        Check(Protect(original) > kDocumentSize, "the original");
    }

    // The protection alone: the clear document for bob into `path`; the size written.
    uint64_t Protect(const fs::path& path)
    {
        KrBase::RewindStream(clear.Get());
        {
            ComPtr<IStream> target;
            Check(SUCCEEDED(SHCreateStreamOnFileEx(Wide(path).c_str(),
                                                   STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                                   FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &target)),
                  "target file");
            try {
                Check(GlobalTools::EncryptIStreamToWPXIStream(window, lib, store, alice, {kBob}, kContentName,
                                                              clear.Get(), target.Get()),
                      "the protection");
            } catch (...) {
                Check(false, "the protection");
            }
        }
        return fs::file_size(path);
    }

    // The clear copy as the open command leaves it, in a fresh folder of its own.
    fs::path ClearCopy()
    {
        const fs::path folder = district.dir / "editing" / std::to_string(++copies);
        fs::create_directories(folder);
        const fs::path copy = folder / "report.docx";
        std::ofstream(copy, std::ios::binary).write(document.data(), static_cast<std::streamsize>(document.size()));
        return copy;
    }

    // One editing session: the editor saves the document, the host writes it back, the editor is
    // closed; the size of the replaced original.
    uint64_t EditAndSave(const fs::path& copy)
    {
        ComPtr<COpenLeafvaneDialog> host = COpenLeafvaneDialog::Create();
        COpenLeafvaneDialog::Session session;
        session.originalPath = Wide(original);
        session.clearCopyPath = Wide(copy);
        session.contentFileName = kContentName;
        session.library = lib;
        session.store = store;
        session.decryptor = alice;
        session.accessList = {kAlice, kBob};
        session.openFileMutex =
            CreateMutexW(nullptr, FALSE, GlobalTools::GetOpenFileMutexName(session.originalPath).c_str());
        session.useOle = true;
        session.parent = window;
        host->SetSession(std::move(session));

        const ino_t before = Inode(original);
        std::atomic<bool> replaced{false};
        host->FileLock().Lock();
        std::thread person([&] {
            std::shared_ptr<platform::ole::testing::Editor> editor = platform::ole::testing::WaitForEditor(60000);
            if (editor) {
                editor->SetDocument(document);
                editor->Save();
                // The editor is closed once the original has been replaced (or given up on).
                for (int i = 0; i < 60000 && Inode(original) == before; ++i) Sleep(2);
                replaced = Inode(original) != before;
                editor->Close();
                return;
            }
            for (int i = 0; i < 100 && !host->Window(); ++i) Sleep(20);
            if (host->Window()) PostMessageW(host->Window(), WM_COMMAND, IDCANCEL, 0);
        });
        const INT_PTR result = host->DoModal(window);
        host->FileLock().Unlock();
        person.join();
        Check(result == IDOK && replaced && !unexpected, "the save through the host");
        return fs::file_size(original);
    }

    std::shared_ptr<platform::ui::ScriptedDriver> driver;
    std::atomic<bool> unexpected{false};
    std::string document;
    ComPtr<IStream> clear;
    std::shared_ptr<ToskIdentity> alice;
    fs::path folder_, original;
    int copies = 0;
};

World& W()
{
    static World world;
    return world;
}

void Host(benchmark::State& state)
{
    World& w = W();
    uint64_t out = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path copy = w.ClearCopy();
        state.ResumeTiming();
        out = w.EditAndSave(copy);
        state.PauseTiming();
        fs::remove_all(copy.parent_path());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentSize));
    state.counters["output_MB"] = static_cast<double>(out) / krbench::kMB;
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

void ProtectionAlone(benchmark::State& state)
{
    World& w = W();
    const fs::path target = w.folder_ / "alone.wpx";
    uint64_t out = 0;
    for (auto _ : state) out = w.Protect(target);
    fs::remove(target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentSize));
    state.counters["output_MB"] = static_cast<double>(out) / krbench::kMB;
}

}  // namespace

int main(int argc, char** argv)
{
    for (const auto& [name, function] : {std::pair{"host/save/50MB", &Host}, {"alone/save/50MB", &ProtectionAlone}})
        benchmark::RegisterBenchmark(name, function)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "host", "alone", 5);
}
