// The access header of an Office document for 1, 10 and 100 users (one owner, the rest viewers):
// built (the single-owner header, then the header rebuilt from the user list) and opened by its
// owner (the header stream read, the owner's block opened with her private key, every other
// block with the access key), each reported per user beside one identity-based envelope of a
// clear block written, or opened with the private key, alone. The speed counts users: one "byte"
// of the table is one user. The repetitions are interleaved at random.
#include <benchmark/benchmark.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/local_district.h"
#include "baselib/KrBase.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderController.h"
#include "platform/com.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskPkcs7.h"

using platform::com::ComPtr;

namespace {

struct World {
    World()
        : district([] {
              krdistrict::DistrictSettings open;
              open.domain = "open.test";
              open.openAuth = true;
              return open;
          }())
    {
        krbench::Check(SUCCEEDED(CoInitialize(nullptr)), "COM");
        lib = GetSharedToskLib(u"");
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        // The folder is made first because the store's database, db1.dat, is opened inside it.
        std::filesystem::create_directories(district.dir / "Orvanta");
        const std::u16string folder = KrBase::WStringFromUTF8((district.dir / "Orvanta").string());
        store =
            KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(folder + u"/db1.dat"), lib, false);
        manager = std::make_shared<KrIdentityManagerImpl>();
        manager->SetStored(store);
        // The identities are fetched once here, so that a timed build does not include looking
        // them up. Index 0 is the owner and the rest serve as viewers. Build indexes this list up
        // to users - 1, so 100 is the largest count it can take.
        for (int i = 0; i < 100; ++i) {
            std::shared_ptr<ToskIdentity> person = manager->GetIdentityForEncryption(
                u"user" + KrBase::WStringFromUTF8(std::to_string(i)) + u"@open.test", false);
            krbench::Check(person != nullptr, "identity");
            people.push_back(person);
        }
        // Only the owner is prepared for decryption: she opens her own block and the lone envelope
        // with her private key, while the viewers' blocks are opened with the access key.
        manager->PrepareIdentityForDecryption(people[0]->Encoding());
        // HeaderOpen looks its header up here by user count, so the counts must cover those
        // registered in main; an unknown count would give it a null header.
        for (int n : {1, 10, 100}) headers[n] = Build(n);
        clearBlock = std::string(300, 'c');
        // Envelope() reads both people[0] and clearBlock, so it comes after both are filled.
        envelope = Envelope();
    }

    // The owner comes from the single-owner header, so the list starts at person 1. For 10 users
    // it holds 9 viewers, people[1] to people[9]; for 1 user it is empty and the rebuild still
    // runs.
    std::shared_ptr<KrDocHeader> Build(int users)
    {
        KrDocHeaderController controller;
        std::list<KrDocHeaderController::UserEntry> entries;
        for (int i = 1; i < users; ++i) entries.push_back({u"", u"View", people[static_cast<size_t>(i)]});
        return controller.CreateDocHeaderFromUserList(lib, controller.CreateDocHeaderWithSingleOwner(lib, people[0]),
                                                      entries);
    }
    // The sole recipient is the owner, which is why EnvelopeOpen can pick recipient 0 and decrypt
    // with her key.
    std::string Envelope()
    {
        std::shared_ptr<ToskPkcs7WriteEnvelopeIBE> writer = lib->NewPkcs7WriteEnvelopeIBE();
        std::shared_ptr<ToskIdentityList> one = lib->NewIdentityList();
        one->Add(people[0]);
        writer->SetContentKey(std::string(32, 'k'));
        writer->SetRecipients(one);
        return writer->Write(clearBlock);
    }
    // The owner's reading: the stream, her block, the others with the access key.
    size_t Open(const std::shared_ptr<KrDocHeader>& header)
    {
        std::string bytes;
        std::u16string text = header->HeaderXml();
        // The terminating zero is part of the stream and of its length. The prefix counts bytes,
        // not characters: a text of 3 characters becomes 4 units, so the prefix is 8 and the
        // stream holds 12 bytes in all.
        text.push_back(u'\0');
        uint32_t count = static_cast<uint32_t>(text.size() * 2);
        // Prefix and text are written low byte first by shifting, so the layout does not depend on
        // the machine's byte order.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(count >> (8 * i)));
        for (char16_t c : text) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        ComPtr<IStream> stream;
        CreateStreamOnHGlobal(nullptr, TRUE, &stream);
        stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
        LARGE_INTEGER zero{};
        // Writing leaves the position at the end of the stream; without the seek the reader would
        // find nothing to read.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        KrDocHeaderReader reader;
        reader.ReadHeaderFromStream(stream.Get());
        KrDocAblockController blocks;
        std::list<std::shared_ptr<KrDocAblock>> ablocks = reader.Ablocks();
        // The owner's block is taken to be the first in the list. The second value it yields is
        // the access key as Base64 text, decoded below to the raw bytes that the other blocks
        // need.
        KrDocAblockController::AblockValues mine = blocks.OpenAblock(lib, ablocks.front()->EnvelopeText());
        std::string accessKey = KrBase::Base64DecodeFromWString(mine.second);
        // Starts at 1 for the owner's block; with 10 users the loop adds 9, and HeaderOpen
        // compares the total with the user count.
        size_t opened = 1;
        for (auto it = std::next(ablocks.begin()); it != ablocks.end(); ++it, ++opened)
            blocks.OpenAblockWithAccessKey(lib, (*it)->Encoding(), (*it)->EnvelopeText(), accessKey);
        return opened;
    }

    // Declared first, so the district is up before the other members are made and goes down after
    // they are destroyed.
    krbench::LocalDistrict district;
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
    std::shared_ptr<KrIdentityManagerImpl> manager;
    std::vector<std::shared_ptr<ToskIdentity>> people;
    std::map<int, std::shared_ptr<KrDocHeader>> headers;
    std::string clearBlock, envelope;
};

World& W()
{
    static World world;
    return world;
}

void HeaderBuild(benchmark::State& state, int users)
{
    for (auto _ : state) benchmark::DoNotOptimize(W().Build(users));
    // Counting users as bytes makes the rates comparable per user: 5 iterations for 100 users
    // count as 500, against 5 for the same number of envelopes.
    state.SetBytesProcessed(state.iterations() * users);
}

void HeaderOpen(benchmark::State& state, int users)
{
    // The time includes laying the header's text out as a stream, since Open does that before
    // reading it.
    for (auto _ : state) krbench::Check(W().Open(W().headers[users]) == static_cast<size_t>(users), "owner open");
    state.SetBytesProcessed(state.iterations() * users);
}

void EnvelopeBuild(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(W().Envelope());
    state.SetBytesProcessed(state.iterations());
}

void EnvelopeOpen(benchmark::State& state)
{
    // A new reader for each pass, so recipients are parsed and the content decrypted anew;
    // comparing with the clear block proves that the decryption worked.
    for (auto _ : state) {
        std::shared_ptr<ToskPkcs7ReadEnvelopedData> reader = W().lib->NewPkcs7ReadEnvelopedData();
        reader->ReadRecipients(W().envelope);
        reader->SetRecipientIndex(0);
        krbench::Check(reader->Content() == W().clearBlock, "envelope open");
    }
    state.SetBytesProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv)
{
    // Builds the world before any run, so that its identities and headers are not charged to the
    // first one timed.
    W();
    // The envelope's work is the same for each count. It is registered under every one so that
    // each header run has a counterpart whose name differs only in the first part.
    for (int users : {1, 10, 100}) {
        const std::string n = std::to_string(users);
        benchmark::RegisterBenchmark(("header/build/" + n).c_str(), HeaderBuild, users)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("envelope/build/" + n).c_str(), EnvelopeBuild)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("header/open/" + n).c_str(), HeaderOpen, users)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("envelope/open/" + n).c_str(), EnvelopeOpen)->Unit(benchmark::kMillisecond);
    }
    return krbench::RunAnchored(argc, argv, "header", "envelope", 5);
}
