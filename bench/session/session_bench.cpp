// EncryptFilestreamToFilestream of the plug-in session beside the engine's file encryptor alone,
// on 1, 10 and 100 MB generated as read and counted as written, so that memory is the session's
// and the engine's own: our runs report the process's peak resident memory so far, which must not
// grow with the size (run one size alone with --benchmark_filter to read its own peak). The
// session adds the COM streams, the key purge and its progress dialog's thread; the goal is within
// 10 % of the encryptor alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../common/anchored.h"
#include "../common/host_stream.h"
#include "../common/local_district.h"
#include "../common/plugin_session.h"
#include "../common/sized_runs.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrFileEncryptor.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

constexpr char16_t kSender[] = u"ann@alpha.test";
constexpr char16_t kRecipient[] = u"bob@alpha.test";

using krbench::Check;
using krbench::CountingOutput;
using krbench::GeneratedInput;
using krbench::HostStream;
using krbench::kMB;

// The local district, a started session of ann with her keys, and a store of the same folder for
// the encryptor alone; set up once before any measurement.
struct World {
    krbench::LocalDistrict district;

    World()
        : district(krbench::OpenDistrict(
              "alpha.test", "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate></clientPolicy>"))
    {
        // Nobody answers: the progress dialog only waits.
        plugin = krbench::HostedSession(kSender, u"https://keys.alpha.test/v1/policy");
        store = krbench::SessionStore();
        Session(1000);
        Engine(1000);
    }

    uint64_t Session(size_t size)
    {
        ComPtr<HostStream> input(new HostStream(size)), output(new HostStream(0));
        SAFEARRAY* recipients = SafeArrayCreateVector(VT_BSTR, 0, 1);
        LONG index = 0;
        Bstr recipient(kRecipient), sender(kSender), name(u"figures.bin");
        SafeArrayPutElement(recipients, &index, recipient.Get());
        BSTR file = nullptr, error = nullptr, url = nullptr;
        HRESULT hr = plugin->EncryptFilestreamToFilestream(0, sender.Get(), recipients, input.Get(), name.Get(),
                                                           output.Get(), &file, &error, &url);
        SafeArrayDestroy(recipients);
        Check(hr == S_OK && file && SysStringLen(file) > 0, "session encryption");
        SysFreeString(file);
        SysFreeString(error);
        SysFreeString(url);
        return output->written;
    }

    uint64_t Engine(size_t size)
    {
        KrFileEncryptorImpl encryptor;
        encryptor.SetStore(store);
        encryptor.SetEncryptorAddress(kSender);
        encryptor.SetDecryptorAddresses({kRecipient});
        encryptor.SetInput(std::make_shared<GeneratedInput>(size), size, u"figures.bin");
        auto output = std::make_shared<CountingOutput>();
        Check(!encryptor.EncryptToOutputStream(output).empty(), "engine encryption");
        return output->written;
    }

    ComPtr<IPlugin> plugin;
    std::shared_ptr<KrStored> store;
};

World& TheWorld()
{
    static World world;
    return world;
}

template <uint64_t (World::*Run)(size_t)>
void Measure(benchmark::State& state, bool ours)
{
    krbench::MeasureSized<World, Run>(state, TheWorld(), ours);
}

void BM_Session(benchmark::State& state)
{
    Measure<&World::Session>(state, true);
}
void BM_Engine(benchmark::State& state)
{
    Measure<&World::Engine>(state, false);
}

}  // namespace

int main(int argc, char** argv)
{
    krbench::RegisterSized({{"session/file", BM_Session}, {"encryptor/file", BM_Engine}});
    return krbench::RunAnchored(argc, argv, "session", "encryptor", 5);
}
