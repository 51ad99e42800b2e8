// The message decryptor reading a message whose page attachment carries one attachment of 1, 10
// and 100 MB (an overlay body that does not decrypt by itself), beside the page reader of the
// object layer alone doing the same reading: the page fed in 1024-byte pieces, the body and the
// attachment drawn out, the signature checked. Both sides hold the recipient's key already and count the attachment's
// bytes without keeping them; the repetitions are interleaved and the table at the end gives our
// speed over the reader's. Every run reports the process's peak resident memory so far and what
// the reading itself raised it by (read_peak_MB), which on our side must not pass the reader's.
//
// The fixed cost of a small message is measured beside the reader alone reading it (a pair of the
// ratio table too), and beside them the load of the client policy that every message makes once
// (for the footer and the decryption setting), so that the policy's share shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/local_district.h"
#include "../common/openssl_enc.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "memory_messages.h"
#include "pluginlib/KrMessageDecryptor.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "pluginlib/ToskWriter.h"
#include "protocol.h"
#include "tn/status.h"

namespace fs = std::filesystem;

namespace {

const std::string kOverlay = "-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\nOpen the attachment.\r\n";

using krbench::Check;

krdistrict::DistrictSettings V3()
{
    krdistrict::DistrictSettings settings;
    settings.domain = "v3.test";
    settings.openAuth = true;
    settings.qlnLocation = "https://qln.v3.test/read";
    settings.qlnVersion = 3;
    return settings;
}

// The local district (pages of version 3), the library with the page template, the client store
// with the policy, bob's key fetched once.
struct World {
    World()
    {
        const fs::path& state = district.dir;
        const std::string policy =
            "<clientPolicy version=\"2\">\n  <messageFooter>Handle with care.</messageFooter>\n"
            "  <qlr2Template>" +
            krdistrict::XmlEscape(krdistrict::TestQln2Template()) + "</qlr2Template>\n</clientPolicy>\n";
        lib = GetSharedToskLib(u"");
        lib->SetPolicy(lib->NewPolicy(policy.c_str()));
        fs::create_directories(state / "Orvanta");
        const std::u16string folder = KrBase::WStringFromUTF8((state / "Orvanta").string());
        store =
            KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(folder + u"/db1.dat"), lib, false);
        Check(store != nullptr, "the store");
        const fs::path candidate = state / "policy.xml";
        KrBase::WriteStringToFile(KrBase::WStringFromUTF8(candidate.string()), policy);
        store->SetPolicyFromFilepath(KrBase::WStringFromUTF8(candidate.string()));
        Check(store->FindPolicy(false) != nullptr, "the policy");
        user = std::make_shared<enginetest::QuietUser>(u"bob@");
        // Fetches and stores bob's key.
        Check(Decrypt(Page(1000)) == 1000, "warm-up decryption");
    }

    const std::string& Page(size_t attachmentSize)
    {
        std::string& page = pages[attachmentSize];
        if (!page.empty()) return page;
        std::shared_ptr<ToskQLNWriter> writer = lib->NewQLN2Writer();
        writer->SetTransport(lib->Transport());
        std::shared_ptr<ToskIdentity> alice = lib->NewIdentity(), bob = lib->NewIdentity();
        alice->SetEmail("alice@v3.test");
        bob->SetEmail("bob@v3.test");
        writer->SetSenderId(alice);
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        list->Add(bob);
        writer->SetRecipientList(list);
        writer->WriteInit();
        writer->EnsureOutputBuffer();
        auto take = [&] { page.append(reinterpret_cast<const char*>(writer->Output()), writer->Produced()); };
        const std::string body = "<html><body><p>See the attachment.</p></body></html>";
        writer->WriteUpdate(reinterpret_cast<const unsigned char*>(body.data()), static_cast<uint32_t>(body.size()));
        take();
        writer->SelectAttachment();
        writer->SetFileName("data.bin");
        // Bytes that do not compress, as most attachments are.
        std::string block(1 << 16, '\0');
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t done = 0; done < attachmentSize; done += block.size()) {
            for (char& c : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x >> 24);
            }
            const size_t n = std::min(block.size(), attachmentSize - done);
            writer->WriteUpdate(reinterpret_cast<const unsigned char*>(block.data()), static_cast<uint32_t>(n));
            take();
        }
        uint32_t length = 0;
        const unsigned char* last = writer->WriteFinal(&length);
        if (last) page.append(reinterpret_cast<const char*>(last), length);
        return page;
    }

    // The received message carrying the page, its attachment stream already opened: the copies of
    // the page that the memory message makes are the mail client's, not the decryptor's.
    static std::shared_ptr<enginetest::MemoryReceived> Message(const std::string& page)
    {
        auto message = std::make_shared<enginetest::MemoryReceived>();
        message->html = kOverlay;
        message->attachments.push_back({u"message_qln.html", page, 0});
        message->AttachmentInputStream(0);
        message->attachments[0].bytes = std::string();
        return message;
    }

    uint64_t Decrypt(const std::string& page) { return Decrypt(Message(page)); }

    // The decryptor's reading of the message; the attachment's byte count.
    uint64_t Decrypt(const std::shared_ptr<enginetest::MemoryReceived>& message)
    {
        auto sink = std::make_shared<enginetest::MemorySink>();
        sink->keepAttachments = false;
        KrMessageDecryptorImpl2 decryptor(std::static_pointer_cast<KrStored>(store),
                                          std::static_pointer_cast<KrUser>(user));
        decryptor.SetReceivedMessage(message);
        if (decryptor.DecryptToSink(sink, false) != 1 && sink->attachments.empty()) return 0;
        return sink->attachments.empty() ? 0 : sink->attachments[0]->output->written;
    }

    // The page reader alone: the same feeding, choice and drawing out.
    uint64_t ReadAlone(const std::string& page)
    {
        std::shared_ptr<ToskQLNReader> reader = lib->NewQLN2Reader();
        reader->SetTransport(lib->Transport());
        reader->ReadInit();
        for (size_t at = 0; at < page.size(); at += 1024)
            reader->Update(reinterpret_cast<const unsigned char*>(page.data()) + at,
                           static_cast<uint32_t>(std::min<size_t>(1024, page.size() - at)));
        try {
            reader->SelectBody();
        } catch (const ToskException& e) {
            Check(e.Code() == TN_ERROR_CHOOSE_RECIPIENT, "the reader's body");
        }
        PickRecipientInReader(reader, std::static_pointer_cast<KrUser>(user),
                              std::static_pointer_cast<KrStored>(store));
        reader->SelectBody();
        std::string body;
        auto drain = [&](auto&& sink) {
            for (;;) {
                reader->EnsureOutputBuffer();
                try {
                    const uint32_t n = reader->Update(nullptr, 0);
                    sink(reader->Output(), n);
                } catch (const ToskException& e) {
                    if (e.Code() == TN_ERROR_END_OF_STREAM) return;
                    throw;
                }
            }
        };
        drain([&](const unsigned char* b, uint32_t n) { body.append(reinterpret_cast<const char*>(b), n); });
        uint64_t written = 0;
        reader->SelectAttachment(0);
        drain([&](const unsigned char*, uint32_t n) { written += n; });
        reader->ReadFinalNoOutput();
        // Reading a signed message includes checking it, as the decryptor does for every part.
        TnTime signing{};
        reader->MessageTime(signing);
        benchmark::DoNotOptimize(reader->Verify(signing));
        return written;
    }

    krbench::LocalDistrict district{V3()};
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
    std::shared_ptr<enginetest::QuietUser> user;
    std::map<size_t, std::string> pages;
};

World& W()
{
    static World world;
    return world;
}

using krbench::PeakRssMb;
using krbench::Seconds;

// One side's reading of a page, everything it needs made beforehand.
using Reading = std::function<uint64_t()>;

Reading DecryptorReading(const std::string& page)
{
    return [message = World::Message(page)] { return W().Decrypt(message); };
}

Reading ReaderReading(const std::string& page)
{
    return [&page] { return W().ReadAlone(page); };
}

// A line of /proc/self/status in MB (0 when there is none).
double StatusMb(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
    return 0;
}

// Sets the process's resident high-water mark back to what it holds now, which it answers.
double ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return StatusMb("VmRSS:");
}

template <Reading (*Prepare)(const std::string&)>
void Run(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string& page = W().Page(size);
    double added = 0;
    for (auto _ : state) {
        const Reading read = Prepare(page);
        const double before = ResetPeak();
        auto start = std::chrono::steady_clock::now();
        if (read() != size) state.SkipWithError("the attachment did not come out whole");
        state.SetIterationTime(Seconds(start));
        added = std::max(added, StatusMb("VmHWM:") - before);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MB"] = PeakRssMb();
    // What the reading itself raised the resident memory by, at its highest.
    state.counters["read_peak_MB"] = added;
    state.counters["page_MB"] = static_cast<double>(page.size()) / (1 << 20);
}

// A small message end to end (the policy load included) by one side; the received message is made
// again for each reading, as its stream is read to its end.
template <Reading (*Prepare)(const std::string&)>
void SmallMessage(benchmark::State& state)
{
    const std::string& page = W().Page(2000);
    for (auto _ : state) benchmark::DoNotOptimize(Prepare(page)());
}

void PolicyLoad(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(W().store->FindPolicy(false));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {{"decryptor/page", Run<DecryptorReading>},
                                                                        {"reader/page", Run<ReaderReading>}};
    for (const auto& [name, run] : runs)
        benchmark::RegisterBenchmark(name, run)
            ->Arg(1 << 20)
            ->Arg(10 << 20)
            ->Arg(100 << 20)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decryptor/small_message", SmallMessage<DecryptorReading>)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("reader/small_message", SmallMessage<ReaderReading>)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("fixed/policy_load", PolicyLoad)->Unit(benchmark::kMicrosecond);
    return krbench::RunAnchored(argc, argv, "decryptor", "reader", 5);
}
