// Memory the stored-encrypted watcher holds for its in-memory copies: 100 protected messages of
// 1 MB each (an HTML overlay and the carrier attachment of the protected form) are opened and
// prepared for a later restore, then released by the caller as the read path does; the heap in use
// afterwards, less the heap in use before, is reported as held_MB beside the messages' size in the
// store (store_MB) and their ratio (held_over_store). Goal: at most 1.5.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "outlook/StoreEncrypted.h"
#include "platform/com_ptr.h"
#include "platform/mapi_testing.h"

namespace {

using platform::com::ComPtr;
using platform::mail::Property;
namespace mail = platform::mail;

constexpr const char* kProfile = "Bench";
constexpr int kMessages = 100;
constexpr std::size_t kMessageBytes = 1 << 20;

// The mail store with the messages, made once for the run.
struct World {
    World()
    {
        char pattern[] = "/tmp/kr-stored-copies-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("KR_PLATFORM_ROOT", root.c_str(), 1);
        MAPIInitialize(nullptr);
        mail::StoreSetup store;
        store.displayName = u"Mailbox";
        store.provider = mail::kPrivateMailboxProvider;
        store.isDefault = true;
        mail::CreateProfile(kProfile, {store}, true);
        const std::string inbox = mail::FolderEntryId(kProfile, 0, u"Inbox");
        const std::string overlay = "<html>" + std::string(16 * 1024 - 13, 'o') + "</html>";
        for (int i = 0; i < kMessages; ++i) {
            std::string carrier(kMessageBytes - overlay.size(), static_cast<char>('a' + i % 26));
            mail::MessageSetup message;
            message.props = {Property::Unicode(0x0037, u"Protected " + std::u16string(1, u'0' + i % 10)),
                             Property::Binary(0x1013, overlay)};
            message.attachments = {{Property::Long(0x3705, 1), Property::Unicode(0x3707, u"message_qln.html"),
                                    Property::Binary(0x3701, carrier)}};
            std::string id;
            mail::AddMessage(kProfile, inbox, message, &id);
            ids.push_back(id);
            storeBytes += overlay.size() + carrier.size();
        }
        MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session);
    }
    ~World()
    {
        session->Release();
        MAPIUninitialize();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root;
    std::vector<std::string> ids;
    std::size_t storeBytes = 0;
    IMAPISession* session = nullptr;
};

World& TheWorld()
{
    static World world;
    return world;
}

ComPtr<IMessage> Open(IMAPISession* session, std::string id)
{
    ComPtr<IMessage> message;
    ULONG type = 0;
    session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), &IID_IMessage,
                       MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&message));
    return message;
}

void BM_PreparedCopies(benchmark::State& state)
{
    World& world = TheWorld();
    double held = 0;
    for (auto _ : state) {
        StoreEncrypted watcher(world.session);
        const std::size_t before = mallinfo2().uordblks;
        for (const std::string& id : world.ids) {
            ComPtr<IMessage> message = Open(world.session, id);
            watcher.PrepareMessageForFutureRestore(message.Get());
        }
        held = static_cast<double>(mallinfo2().uordblks - before);
        if (StoreEncrypted::PreparedCount() != static_cast<std::size_t>(kMessages))
            state.SkipWithError("not every message was prepared");
        state.PauseTiming();
        watcher.unlink();
        state.ResumeTiming();
    }
    state.counters["held_MB"] = held / (1 << 20);
    state.counters["store_MB"] = static_cast<double>(world.storeBytes) / (1 << 20);
    state.counters["held_over_store"] = held / static_cast<double>(world.storeBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * world.storeBytes));
}
BENCHMARK(BM_PreparedCopies)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
