// Secure archives: one for 10 recipients with 5 attachments of 20 MB written, beside the same bytes
// deflated by the compress object and enveloped by the PKCS#7 writer for the same recipients
// (the archive adds a signature layer and the zip; goal: within 1.25 times that sum, i.e. a
// speed ratio of at least 0.8), the two interleaved at random over repetitions; identity-based
// encryptions and DSA signatures are counted per archive as the surrender events report them.
// The archive is then read (the index and one attachment). Peak resident memory with file
// buffers for one attachment of 1 MB and of 100 MB (goal: flat; run each size alone with
// --benchmark_filter to read its own peak), the archive streamed to and from a file.
//
// The world (district, store, signer, recipients' keys) is the tests' fixture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "../common/anchored.h"
#include "../common/openssl_enc.h"
#include "safixture.h"
#include "tn/compress.h"
#include "tn/pkcs7.h"

namespace {

using satest::Bytes;

constexpr size_t kMb = 1 << 20;
constexpr size_t kPiece = 1 << 16;

satest::World& TheWorld()
{
    static satest::World* world = new satest::World();
    return *world;
}

struct People {
    satest::Signer signer;
    TnIdentityList* recipients = nullptr;
};

People& ThePeople()
{
    static People* people = [] {
        auto* p = new People;
        satest::World& w = TheWorld();
        p->signer = w.NewSigner("sam@alpha.test");
        std::vector<TnIdentityObject*> list;
        for (int i = 0; i < 10; ++i) list.push_back(w.Person("r" + std::to_string(i) + "@alpha.test"));
        w.GiveKey(list[3]);
        p->recipients = w.ListOf(list);
        return p;
    }();
    return *people;
}

// What the surrender events of one archive report: Boneh-Franklin encryptions (event 1) and
// DSA signatures (event 0x102, counted at its last step, once the signature is made), encryptions at their first.
int gIbeEncryptions = 0, gDsaSignatures = 0;
int CountOperations(TnLibCtx*, void*, TnSurrenderEvent* event)
{
    if (event->event == 1 && event->step == 1) ++gIbeEncryptions;
    if (event->event == 0x102 && event->step == 3) ++gDsaSignatures;
    return 0;
}

// The archive: 5 attachments of `size` bytes, each written in pieces; output collected, written to
// `sink`, or (when `keep` is false, as the anchor keeps none of its output) only read out.
Bytes WriteArchive(size_t size, int attachments, TnBufferTypeInfo* buffer, std::FILE* sink, bool keep = true)
{
    satest::World& w = TheWorld();
    People& p = ThePeople();
    satest::Archive writer;
    TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, nullptr, writer.out());
    TnSecureArchiveSignerInfo info{p.signer.key, p.signer.cert, p.signer.identity};
    TnSetSecureArchiveParam(writer, TnSecureArchiveParamSignerInfo, &info);
    TnSetSecureArchiveParam(writer, TnSecureArchiveParamRecipientList, p.recipients);
    if (buffer) TnSetSecureArchiveParam(writer, TnSecureArchiveParamBufferType, buffer);
    TnSurrenderInfo surrender{CountOperations, nullptr, nullptr, nullptr};
    TnSetSecureArchiveParam(writer, TnSecureArchiveParamSurrenderCallback, &surrender);
    TnSecureArchiveWriteInit(writer, nullptr, nullptr, nullptr, nullptr);
    Bytes piece = satest::Pattern(kPiece, 3);
    uint32_t none = 0;
    TnSecureArchiveWriteUpdate(writer, piece.data(), 1000, nullptr, 0, &none);
    for (int a = 0; a < attachments; ++a) {
        TnSecureArchiveEntry secure{TN_SA_ENTRY_SECURE, 0, nullptr};
        TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &secure);
        for (size_t done = 0; done < size; done += kPiece)
            TnSecureArchiveWriteUpdate(writer, piece.data(), uint32_t(std::min(kPiece, size - done)), nullptr, 0,
                                       &none);
    }
    TnSecureArchiveEntry end{TN_SA_ENTRY_END, 0, nullptr};
    TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &end);
    Bytes out, buffer2(kPiece);
    uint32_t got = 0;
    while (TnSecureArchiveWriteUpdate(writer, nullptr, 0, buffer2.data(), kPiece, &got) == 0) {
        if (sink)
            std::fwrite(buffer2.data(), 1, got, sink);
        else if (keep)
            out.insert(out.end(), buffer2.begin(), buffer2.begin() + got);
    }
    return out;
}

// Reads the index and the attachment `number` from the archive bytes (or the file).
size_t ReadArchive(const Bytes& archive, const char* file, uint32_t number, TnBufferTypeInfo* buffer)
{
    satest::World& w = TheWorld();
    satest::Archive reader;
    TnPkcs7ReadInfo info = w.ReadInfo();
    TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplRead, &info, reader.out());
    if (buffer) TnSetSecureArchiveParam(reader, TnSecureArchiveParamBufferType, buffer);
    TnSecureArchiveReadInit(reader);
    uint32_t consumed = 0, none = 0;
    if (file) {
        std::FILE* in = std::fopen(file, "rb");
        Bytes piece(kPiece);
        for (size_t n; in && (n = std::fread(piece.data(), 1, kPiece, in)) > 0;)
            TnSecureArchiveReadUpdate(reader, piece.data(), uint32_t(n), &consumed, nullptr, 0, &none);
        if (in) std::fclose(in);
    } else {
        TnSecureArchiveReadUpdate(reader, archive.data(), uint32_t(archive.size()), &consumed, nullptr, 0, &none);
    }
    size_t total = 0;
    int status = 0;
    satest::Select(reader, TN_SA_ENTRY_MAIN, 0, nullptr, 3);
    total += satest::ReadEntry(reader, kPiece, &status).size();
    satest::Select(reader, TN_SA_ENTRY_SECURE, number);
    Bytes out(kPiece);
    for (uint32_t got = 0; TnSecureArchiveReadUpdate(reader, nullptr, 0, nullptr, out.data(), kPiece, &got) == 0;)
        total += got;
    return total;
}

// The anchor: the same attachments deflated by the compress object and enveloped by the PKCS#7
// writer for the same recipients, in the same pieces.
size_t DeflateAndEnvelope(size_t size, int attachments)
{
    satest::World& w = TheWorld();
    People& p = ThePeople();
    Bytes piece = satest::Pattern(kPiece, 3), packed(kPiece + 1024), sealed;
    size_t total = 0;
    for (int a = 0; a < attachments; ++a) {
        TnCompressObject* deflater = nullptr;
        TnCreateCompressObject(w.lib, TnCompressImplZlib, nullptr, &deflater);
        TnCompressInit(deflater);
        Bytes compressed;
        for (size_t done = 0; done < size; done += kPiece) {
            uint32_t n = uint32_t(std::min(kPiece, size - done)), at = 0;
            while (at < n) {
                uint32_t consumed = 0, produced = 0;
                TnCompressUpdate(deflater, 0, piece.data() + at, n - at, &consumed, packed.data(),
                                 uint32_t(packed.size()), &produced);
                at += consumed;
                compressed.insert(compressed.end(), packed.begin(), packed.begin() + produced);
            }
        }
        for (uint32_t produced = 1; produced;) {
            uint32_t consumed = 0;
            produced = 0;
            TnCompressUpdate(deflater, TN_COMPRESS_FLAG_FINAL, nullptr, 0, &consumed, packed.data(),
                             uint32_t(packed.size()), &produced);
            compressed.insert(compressed.end(), packed.begin(), packed.begin() + produced);
        }
        uint32_t last = 0;
        TnCompressFinal(deflater, packed.data(), uint32_t(packed.size()), &last);
        TnDestroyCompressObject(&deflater);
        TnPkcs7Object* envelope = nullptr;
        TnCreatePkcs7Object(w.lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &envelope);
        TnSetPkcs7Param(envelope, TnPkcs7ParamEnvAES128CBC, nullptr);
        TnSetPkcs7Param(envelope, TnPkcs7ParamRecipientList, p.recipients);
        uint64_t length = compressed.size();
        TnSetPkcs7Param(envelope, TnPkcs7ParamDataLen64, &length);
        TnPkcs7WriteInit(envelope, nullptr, nullptr, nullptr, nullptr);
        sealed.resize(kPiece * 2);
        for (size_t done = 0; done < compressed.size(); done += kPiece) {
            uint32_t n = uint32_t(std::min(kPiece, compressed.size() - done)), produced = 0;
            auto call = done + n == compressed.size() ? TnPkcs7WriteFinal : TnPkcs7WriteUpdate;
            call(envelope, nullptr, compressed.data() + done, n, sealed.data(), uint32_t(sealed.size()), &produced);
            total += produced;
        }
        TnDestroyPkcs7Object(&envelope);
    }
    return total;
}

// The archive written, and (as the anchor) the same bytes deflated and enveloped.
void ArchiveWrite(benchmark::State& state)
{
    for (auto _ : state) {
        gIbeEncryptions = gDsaSignatures = 0;
        Bytes archive = WriteArchive(20 * kMb, 5, nullptr, nullptr, false);
        benchmark::DoNotOptimize(archive.data());
    }
    state.counters["ibe_encryptions"] = gIbeEncryptions;
    state.counters["dsa_signatures"] = gDsaSignatures;
    state.SetBytesProcessed(int64_t(state.iterations()) * 100 * int64_t(kMb));
}

void DeflateEnvelopeWrite(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(DeflateAndEnvelope(20 * kMb, 5));
    state.SetBytesProcessed(int64_t(state.iterations()) * 100 * int64_t(kMb));
}

void BM_ArchiveRead(benchmark::State& state)
{
    static Bytes archive = WriteArchive(20 * kMb, 5, nullptr, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(ReadArchive(archive, nullptr, 4, nullptr));
    state.SetBytesProcessed(int64_t(state.iterations()) * 20 * int64_t(kMb));
}

// One attachment of state.range(0) MB through file buffers, the archive itself in a file.
void BM_FileBufferPeakMemory(benchmark::State& state)
{
    const size_t size = size_t(state.range(0)) * kMb;
    TnBufferTypeInfo file{TN_SA_BUFFER_FILE, nullptr, nullptr};
    std::string path = (TheWorld().Root() / "bench.zip").string();
    for (auto _ : state) {
        std::FILE* sink = std::fopen(path.c_str(), "wb");
        WriteArchive(size, 1, &file, sink);
        std::fclose(sink);
        benchmark::DoNotOptimize(ReadArchive({}, path.c_str(), 0, &file));
    }
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("archive/write-5x20MB", ArchiveWrite)->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark("anchor/write-5x20MB", DeflateEnvelopeWrite)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("archive/read-index-and-one", BM_ArchiveRead)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("archive/file-buffers-peak", BM_FileBufferPeakMemory)
        ->Arg(1)
        ->Arg(100)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return krbench::RunAnchored(argc, argv, "archive", "anchor", 5);
}
