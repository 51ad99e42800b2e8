// A protected file of 1, 10 and 100 MB (written once, from ann to bob, into the scratch folder of
// the local district's platform root) decrypted through the scriptable decryption object
// CLEARFromWPX, file stream in and counting stream out, beside the object layer's file reader
// alone fed from the same file in the same pieces. bob's key is made local by a warm-up run. The
// repetitions of both are interleaved at random; the table at the end gives the object's speed over
// the reader's, which the object's own work (store refresh, recipient choice, COM streams) should
// keep within 10 %. Our runs report the process's peak resident memory, which must not grow with
// the size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/host_stream.h"
#include "../common/local_district.h"
#include "../common/sized_runs.h"
#include "baselib/KrBase.h"
#include "doccom/IBEStorage.h"
#include "doccom/WPXScriptObjects.h"
#include "platform/com.h"
#include "platform/shell.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "pluginlib/ToskWriter.h"
#include "tn/status.h"

namespace {

using krbench::Check;
using platform::com::ComPtr;

// Decrypts the same file in two ways and hands both to the shared benchmark runner. Each
// registered function fetches the single World, whose first use starts the district, sets up the
// library and store and warms the key. Both sides then take their path from File, which writes a
// protected file the first time a size is asked for, and return a count of clear bytes that
// MeasureSized reports as output_MB. Library, store and file map live as long as the World, so
// later runs reuse them. The constant below sets how much Reader asks of its stream at a time.
constexpr ULONG kPiece = 2048;

// Opens an existing file read-only; the FALSE argument means a missing file is an error, not
// created. Each call gives a new stream starting at the first byte, so no run inherits another's
// position.
ComPtr<IStream> OpenFile(const std::string& path)
{
    ComPtr<IStream> stream;
    const std::u16string wide = KrBase::WStringFromUTF8(path);
    Check(SUCCEEDED(SHCreateStreamOnFileEx(wide.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr,
                                           stream.GetAddressOf())),
          "open the protected file");
    return stream;
}

struct World {
    World() : district(krbench::OpenDistrict("open.test"))
    {
        lib = GetSharedToskLib(u"");
        // Runs before OpenStore, which passes this library on to the store it creates.
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        store = OpenStore();
        // One storage object serves every Object run, so its creation is not part of the measured
        // work.
        Check(SUCCEEDED(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage,
                                                           reinterpret_cast<void**>(storage.GetAddressOf()))),
              "storage object");
        // bob's key made local, so that every run finds it.
        KrIdentityManagerImpl manager;
        manager.SetStored(store);
        std::shared_ptr<ToskIdentity> bob = manager.GetIdentityForEncryption(u"bob@open.test", false);
        Check(bob != nullptr, "bob's identity");
        manager.PrepareIdentityForDecryption(bob->Encoding());
    }

    // Needs lib already set. The folder is created first because the database file is opened
    // inside it.
    std::shared_ptr<KrStoredImpl> OpenStore()
    {
        const std::u16string folder = KrBase::GetAppDataFolder() + u"/Orvanta";
        KrBase::CreateDirectoryPath(folder);
        return KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(folder + u"/db1.dat"), lib,
                                 false);
    }

    // The protected file of the size, written on first use.
    const std::string& File(size_t size)
    {
        // Indexing adds an empty string for a new size, and empty means not yet written. Map
        // entries do not move when others are added, so the returned reference stays valid.
        std::string& path = files[size];
        if (!path.empty()) return path;
        path = (district.dir / ("clear-" + std::to_string(size) + ".wpx")).string();
        std::shared_ptr<ToskFileWriter> writer = lib->NewFileWriter();
        writer->SetTransport(lib->Transport());
        writer->SetStorage(store->Storage());
        auto person = [&](const char* who) {
            std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
            identity->SetEmail(who);
            return identity;
        };
        writer->SetSenderId(person("ann@open.test"));
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        list->Add(person("bob@open.test"));
        writer->SetRecipientList(list);
        writer->SetFileName("clear.bin");
        // The length is 32 bits wide; the largest size registered, 100,000,000 bytes, fits.
        writer->SetDataLen(static_cast<uint32_t>(size));
        writer->WriteInit();
        FILE* out = std::fopen(path.c_str(), "wb");
        Check(out != nullptr, "the protected file");
        krbench::Generator gen{size};
        std::vector<unsigned char> piece(1 << 16);
        // Reads until the generator gives 0. For 1 MB that is 15 full pieces of 65,536 bytes
        // (983,040) and a last one of 16,960. Each update's output is written out before the next
        // update.
        for (size_t n; (n = gen.Read(piece.data(), piece.size())) > 0;) {
            writer->WriteUpdate(piece.data(), static_cast<uint32_t>(n));
            std::fwrite(writer->Output(), 1, writer->Produced(), out);
        }
        uint32_t length = 0;
        // The writer may still hold bytes after the last update; a null result means there is
        // nothing to append.
        const unsigned char* last = writer->WriteFinal(&length);
        if (last) std::fwrite(last, 1, length, out);
        std::fclose(out);
        return path;
    }

    // Runs one decryption with a new object, source and sink, and returns the bytes the sink
    // counted.
    uint64_t Object(size_t size)
    {
        ComPtr<ICLEARFromWPX> object;
        Check(SUCCEEDED(CCLEARFromWPX::CreateInstance(nullptr, IID_ICLEARFromWPX,
                                                      reinterpret_cast<void**>(object.GetAddressOf()))),
              "decryption object");
        ComPtr<IStream> source = OpenFile(File(size));
        ComPtr<krbench::HostStream> sink(new krbench::HostStream(0));
        object->put_IBEStorageDisp(storage.Get());
        object->put_WPXSourceStream(source.Get());
        object->put_CLEARSinkStream(sink.Get());
        object->put_CLEARFromWPXAccessListChoice(2);  // ann, bob
        // Asking for the final state is what sets the decryption going, so the streams and the
        // recipient choice have to be in place before this line.
        object->put_RunState(cfwpxDecryptDone);
        // Starts from a different state, so the check below passes only if the object itself
        // reports that it finished.
        CLEARFromWPXRunState state = cfwpxAccepting;
        object->get_RunState(&state);
        Check(state == cfwpxDecryptDone, "the object's decryption");
        return sink->written;
    }

    // Feeds the file to the reader by hand and adds up the clear bytes it produces, without
    // passing them to a sink.
    uint64_t Reader(size_t size)
    {
        ComPtr<IStream> source = OpenFile(File(size));
        std::shared_ptr<ToskFileReader> reader = lib->NewFileReader();
        reader->SetTransport(lib->Transport());
        StartReading(*reader);
        std::vector<unsigned char> piece(kPiece);
        uint64_t written = 0;
        bool chosen = false;
        for (;;) {
            ULONG got = 0;
            Check(SUCCEEDED(source->Read(piece.data(), kPiece, &got)), "read");
            if (got == 0) break;
            // One piece may take several updates, since the reader reports how much it consumed
            // and the rest is offered again.
            for (uint32_t offset = 0; offset < got;) {
                uint32_t consumed = 0;
                try {
                    written += reader->Update(piece.data() + offset, got - offset, &consumed);
                } catch (const ToskException& e) {
                    // The reader interrupts the update to ask which recipient to decrypt for. That
                    // is accepted once; a second request or another error code fails the run. The
                    // throw skips the addition to written, so nothing is counted for that call.
                    Check(e.Code() == TN_ERROR_CHOOSE_RECIPIENT && !chosen, "the reader");
                    ToskIdentitySlate slate;
                    reader->FillSlate(slate);
                    slate.SetChosen(1);
                    // The reader takes a list index, which the slate derives from the chosen
                    // position.
                    reader->SetRecipientIndex(slate.ChosenListIndex());
                    chosen = true;
                }
                // Before a recipient is chosen, an update that consumes nothing would repeat
                // forever, so it fails here. The flag lets the interrupted call through even with
                // 0 consumed, and the same bytes are then offered again.
                Check(consumed > 0 || chosen, "the reader takes its input");
                offset += consumed;
            }
        }
        uint32_t length = 0;
        // Clear bytes released only at the end belong to the total too.
        reader->ReadFinal(&length);
        return written + length;
    }

    // Declared first, so the platform root and district exist before the other members are built
    // and outlast them on destruction.
    krbench::LocalDistrict district;
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
    ComPtr<IIBEStorage> storage;
    std::map<size_t, std::string> files;
};

World& W()
{
    // Built on the first call, which happens before MeasureSized enters its timed loop, so this
    // setup is not measured.
    static World world;
    return world;
}

void Ours(benchmark::State& state)
{
    krbench::MeasureSized<World, &World::Object>(state, W(), true);
}

void Reader(benchmark::State& state)
{
    krbench::MeasureSized<World, &World::Reader>(state, W(), false);
}

}  // namespace

int main(int argc, char** argv)
{
    // The part before the slash matches the side names given to RunAnchored below, so change them
    // together. RegisterSized appends the size, as in object/decrypt/10MB.
    krbench::RegisterSized({{"object/decrypt", Ours}, {"reader/decrypt", Reader}});
    return krbench::RunAnchored(argc, argv, "object", "reader", 5);
}
