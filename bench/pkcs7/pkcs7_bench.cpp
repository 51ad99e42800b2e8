// Enveloped data over files of 1 MiB and 1 GiB beside `openssl enc -aes-128-cbc`, file to file:
// writing (AES-128-CBC, one recipient) against `openssl enc -e` of the same clear file, reading
// (into a clear file) against `openssl enc -d` of OpenSSL's own encryption of that file. The
// repetitions of all four are interleaved at random; the table at the end gives our speed over
// OpenSSL's with its spread. At 1 MiB OpenSSL's side includes starting its process. Our runs also
// report the process's peak resident memory so far, which must not grow with the file.
//
// Files live in a scratch folder (KR_BENCH_DIR, default ./pkcs7-bench-data), made on first use and
// removed at the end of the run; the inputs of the reading runs are made once, outside the timing.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/openssl_enc.h"
#include "ibe/api/reciplist.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "kribetesting.h"
#include "tn/dercoders.h"
#include "tn/ibe.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/mpint.h"
#include "tn/parameter.h"
#include "tn/pkcs7.h"
#include "tn/random.h"
#include "tn/thread.h"

// Streams files through the Tn library's enveloped-data writer and reader and times each pass
// against an OpenSSL run on the same clear bytes. main registers four run functions; each gets its
// input file ready before its timed loop, so key setup and file creation stay out of the figures.
// All of them share the one World, built on first use, which holds the library context, the
// recipient, her key and the scratch folder. The reading input comes from WriteEnveloped, so
// ReadEnveloped can open it only because recipient list and private key belong to the same
// identity and parameters.
extern char** environ;

namespace {

namespace kt = kribetesting;
namespace fs = std::filesystem;

constexpr size_t kChunk = 64 * 1024;

// Wraps the bytes without copying, so `b` must outlive each use of the item. The const_cast is
// there only because TnItem holds a non-const pointer.
TnItem Item(const kt::Bytes& b)
{
    return {const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}

// A library context with a district holding the toy parameters, alice as the one recipient and her
// private key from the test key extractor.
struct World {
    // World owns these raw handles. The constructor fills them in dependency order and the
    // destructor releases them in exactly the reverse order.
    TnLibCtx* lib = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnRandomObject* random = nullptr;
    TnParameterObject* params = nullptr;
    TnDistrictObject* district = nullptr;
    TnIdentityObject* alice = nullptr;
    TnIdentityList* recipients = nullptr;
    TnKeyObject* key = nullptr;
    fs::path dir;

    World()
    {
        // The context comes first because the other objects are created from it. The big-number
        // context and the random source are attached to it before any parameter, identity or key
        // object is made.
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib);
        TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp);
        TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp);
        TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random);
        TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random);
        const kt::BfParams& set = kt::ToyBf();
        kt::Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), base = kt::FromHex(set.P),
                  pub = kt::FromHex(set.Ppub);
        // The items point into the local vectors p, q, base and pub, which live until the
        // constructor returns.
        TnBFType1IBEParamsInfo info{Item(p), Item(q), {0, Item(base), {}}, {0, Item(pub), {}}};
        TnCreateParameterObject(lib, nullptr, nullptr, &params);
        TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &info);
        TnCreateDistrictObject(lib, TnDistrictImplMpCtx, nullptr, &district);
        TnSetDistrictParam(district, TnDistrictParamQualifiedName, const_cast<char*>("example.com#1"));
        TarnDistrictAddSupportedSchema(district, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid);
        TarnDistrictAddParameterSet(district, params);
        TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &alice);
        TnEmailIdentityInfo email{"alice@example.com", TnTime{2026, 12, 14, 10, 0, 0}};
        TnSetIdentityParam(alice, TnIdentityParam822Email, &email);
        TnSetIdentityParam(alice, TnIdentityParamDistrict, district);
        uint32_t length = 0;
        // No output buffer is passed and `length` is not read afterwards; the steps below take the
        // encoded identity from the alice object itself. Email and district have to be set before
        // this point, since they are what gets encoded.
        TnEncodeIdentity(alice, TN_IDENTITY_ENCODING_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, &length);
        TnCreateIdentityList(lib, TnIdentityListImplMpCtx, nullptr, &recipients);
        TnAddIdObjectToIdentityList(recipients, alice, nullptr);
        kt::Env env;
        // The extractor works from the same parameter set as the district, and on the exact
        // encoded bytes of alice. A key drawn from other parameters or another encoding would not
        // open what is written for `recipients`.
        kt::KeyExtractor extractor(env, set);
        kt::BfPrivateKey d;
        extractor.ExtractBf(kt::Bytes(alice->encoding, alice->encoding + alice->encodingLength), &d);
        TnBFType1IBEPrivateKeyInfo keyInfo{
            params, {alice->encoding, alice->encodingLength}, {0, Item(d.compressed), {}}};
        TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key);
        TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &keyInfo);
        const char* where = std::getenv("KR_BENCH_DIR");
        dir = fs::path(where ? where : "pkcs7-bench-data");
        fs::create_directories(dir);
    }
    ~World()
    {
        std::error_code ec;
        // Removes the whole folder and not just the files made here, so KR_BENCH_DIR must name a
        // folder that holds nothing else. The error code overload keeps a failed removal from
        // throwing out of the destructor.
        fs::remove_all(dir, ec);
        TnDestroyKeyObject(&key);
        TnDestroyIdentityList(&recipients);
        TnDestroyIdentityObject(&alice);
        TnDestroyDistrictObject(&district);
        TnDestroyParameterObject(&params);
        TnDestroyRandomObject(&random);
        TnDestroyMpIntCtx(&mp);
        TnDestroyLibCtx(&lib);
    }
    fs::path Plain(size_t size) const { return dir / ("plain-" + std::to_string(size)); }
    fs::path Enveloped(size_t size) const { return dir / ("enveloped-" + std::to_string(size)); }
};

World& W()
{
    // Built at the first call, which each run function makes before its timed loop, and destroyed
    // at normal program exit, after main has returned.
    static World world;
    return world;
}

// The clear file of a size, made once.
fs::path PlainFile(size_t size)
{
    fs::path path = W().Plain(size);
    // The length is compared too, so a file of another length, such as one cut short, is written
    // afresh instead of being reused.
    if (fs::exists(path) && fs::file_size(path) == size) return path;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<unsigned char> block(kChunk);
    for (size_t done = 0; done < size; done += kChunk) {
        // Each byte depends only on its position in the file, so every run gets the same content.
        // The product is shifted right by 13 and its low 8 bits are kept: positions 0, 1 and 2
        // give 0, 187 and 119.
        for (size_t i = 0; i < kChunk; ++i) block[i] = static_cast<unsigned char>((done + i) * 2654435761u >> 13);
        std::fwrite(block.data(), 1, std::min(kChunk, size - done), f);
    }
    std::fclose(f);
    return path;
}

using krbench::PeakRssMb;
using krbench::RunOpensslEnc;
using krbench::Seconds;

// Writes the enveloped form of `in` to `out`; false on any failure.
bool WriteEnveloped(const fs::path& in, const fs::path& out, size_t size)
{
    // The output buffer is larger than the input because the writer emits the envelope's own
    // structure and the cipher padding besides the encrypted bytes.
    std::vector<unsigned char> input(kChunk), output(kChunk + 4096);
    TnPkcs7Object* writer = nullptr;
    TnCreatePkcs7Object(W().lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &writer);
    TnSetPkcs7Param(writer, TnPkcs7ParamEnvAES128CBC, nullptr);
    TnSetPkcs7Param(writer, TnPkcs7ParamRecipientList, W().recipients);
    // The total is announced before any data is passed. `size` must be the exact, nonzero length
    // of `in`, because the loop below recognises the last block by the running count reaching it.
    uint64_t length = size;
    TnSetPkcs7Param(writer, TnPkcs7ParamDataLen64, &length);
    bool ok = TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr) == 0;
    std::FILE* fin = std::fopen(in.c_str(), "rb");
    std::FILE* fout = std::fopen(out.c_str(), "wb");
    ok = ok && fin && fout;
    for (size_t done = 0; ok && done < size;) {
        size_t n = std::fread(input.data(), 1, kChunk, fin);
        done += n;
        uint32_t produced = 0;
        // The block that brings the count to `size` goes to WriteFinal, the earlier ones to
        // WriteUpdate: 1 MiB takes 15 updates and one final call. If the file ends early, n is 0,
        // neither function is called and the loop stops with a failure.
        ok = n > 0 && (done == size ? TnPkcs7WriteFinal : TnPkcs7WriteUpdate)(
                          writer, nullptr, input.data(), static_cast<uint32_t>(n), output.data(),
                          static_cast<uint32_t>(output.size()), &produced) == 0;
        ok = ok && std::fwrite(output.data(), 1, produced, fout) == produced;
    }
    if (fin) std::fclose(fin);
    // fclose flushes what is still buffered, so its failure counts as a failed write. It stands
    // before `&& ok` so that the file is closed even after an earlier error.
    if (fout) ok = std::fclose(fout) == 0 && ok;
    TnDestroyPkcs7Object(&writer);
    return ok;
}

// Answers the reader's request for a recipient: takes the recipient list read from the envelope,
// finds alice's position in it and hands back that index with her private key. The first failing
// step skips the rest, and its status ends the caller's loop.
int ChooseAlice(TnPkcs7Object* reader)
{
    TnIdentityList* list = nullptr;
    uint32_t index = 0;
    int status = TnGetPkcs7Param(reader, TnPkcs7ParamRecipientList, &list);
    if (status == 0) status = TarnFindIdInList(W().lib, W().alice, list, &index);
    TarnP7RecipientKey choice{index, W().key};
    if (status == 0) status = TnSetPkcs7Param(reader, TarnPkcs7ParamRecipientKey, &choice);
    return status;
}

// Reads the enveloped file `in` as alice into the clear file `out`; the clear bytes written, or
// -1 on a failure.
long long ReadEnveloped(const fs::path& in, const fs::path& out)
{
    const size_t total = fs::file_size(in);
    std::vector<unsigned char> input(kChunk), output(kChunk + 64);
    // The reader is given both what it needs to recover the content key and the ciphers for the
    // content. The counts 4 and 1 passed in `info` must follow the lengths of these two arrays.
    TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256, TnDerCoderAES128CBCPad,
                           TnDerCoder3DESEDEwCBCPad};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    TnPkcs7ReadInfo info{coders, 4, reinterpret_cast<void**>(decoders), 1, nullptr};
    TnPkcs7Object* reader = nullptr;
    TnCreatePkcs7Object(W().lib, TnPkcs7ImplReadEnvelopedData, &info, &reader);
    TnPkcs7ReadInit(reader);
    std::FILE* fin = std::fopen(in.c_str(), "rb");
    std::FILE* fout = std::fopen(out.c_str(), "wb");
    int status = fin && fout ? 0 : -1;
    size_t done = 0, have = 0, at = 0;
    long long written = 0;
    // Runs on while the file has unread bytes or the buffer holds bytes the reader has not
    // consumed. New input is read only once the buffer is used up, so no leftover is overwritten.
    while (status == 0 && (done < total || at < have)) {
        if (at == have) {
            have = std::fread(input.data(), 1, kChunk, fin);
            at = 0;
            done += have;
            if (have == 0) status = -1;
        }
        // Reset on each pass, so that after a failed read, when the reader is not called, the
        // additions below change nothing.
        uint32_t consumed = 0, produced = 0;
        if (status == 0)
            status = (done == total ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate)(
                reader, input.data() + at, static_cast<uint32_t>(have - at), &consumed, output.data(),
                static_cast<uint32_t>(output.size()), &produced);
        // Applied before the status is looked at, because the reader can stop partway to ask for a
        // recipient. Had it consumed 300 of 65536 bytes, the next pass would offer the remaining
        // 65236 from offset 300.
        at += consumed;
        if (produced && std::fwrite(output.data(), 1, produced, fout) != produced) status = -1;
        written += produced;
        // This status is a question and not a failure. If ChooseAlice succeeds, status is 0 again
        // and the loop resumes with the rest of the buffer.
        if (status == TN_ERROR_CHOOSE_RECIPIENT) status = ChooseAlice(reader);
    }
    if (fin) std::fclose(fin);
    if (fout && std::fclose(fout) != 0) status = -1;
    TnDestroyPkcs7Object(&reader);
    return status == 0 ? written : -1;
}

// The inputs of the reading runs, made once outside the timing.
fs::path EnvelopedInput(size_t size)
{
    fs::path path = W().Enveloped(size);
    // A partly written file is deleted, as the exists test would otherwise take it for a finished
    // input on the next call.
    if (!fs::exists(path) && !WriteEnveloped(PlainFile(size), path, size)) fs::remove(path);
    return path;
}

fs::path OpensslInput(size_t size)
{
    fs::path path = W().dir / ("openssl-" + std::to_string(size) + ".enc");
    // The last argument of RunOpensslEnc selects the direction: false encrypts, true decrypts. As
    // above, a failed output is removed so that it cannot be reused.
    if (!fs::exists(path) && RunOpensslEnc(PlainFile(size), path, false) != 0) fs::remove(path);
    return path;
}

// One timed run per iteration (the runs are long): bytes processed are the clear bytes.
void Finish(benchmark::State& state, size_t size, bool ours)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    // Reported for our side only, since OpenSSL works in a process of its own and its memory would
    // not show here.
    if (ours) state.counters["peak_rss_MB"] = PeakRssMb();
}

void ToolkitWrite(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = PlainFile(size), out = W().dir / "toolkit-write-out";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!WriteEnveloped(in, out, size)) state.SkipWithError("write failed");
        // The runs are registered with UseManualTime, so this value is the one reported. It covers
        // opening, streaming and closing both files.
        state.SetIterationTime(Seconds(start));
    }
    Finish(state, size, true);
}

void OpensslWrite(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = PlainFile(size), out = W().dir / "openssl-write-out";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (RunOpensslEnc(in, out, false) != 0) state.SkipWithError("openssl enc -e failed");
        state.SetIterationTime(Seconds(start));
    }
    Finish(state, size, false);
}

void ToolkitRead(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = EnvelopedInput(size), out = W().dir / "toolkit-read-out";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // One comparison covers both a failure, returned as -1, and a clear file of the wrong
        // length.
        if (ReadEnveloped(in, out) != static_cast<long long>(size)) state.SkipWithError("read failed");
        state.SetIterationTime(Seconds(start));
    }
    Finish(state, size, true);
}

void OpensslRead(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const fs::path in = OpensslInput(size), out = W().dir / "openssl-read-out";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The size is looked up only after a successful run, when the output file exists.
        if (RunOpensslEnc(in, out, true) != 0 || fs::file_size(out) != size)
            state.SkipWithError("openssl enc -d failed");
        state.SetIterationTime(Seconds(start));
    }
    Finish(state, size, false);
}

}  // namespace

int main(int argc, char** argv)
{
    // The part of each name before the slash has to stay in step with the two group names given to
    // RunAnchored below.
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {{"toolkit/write", ToolkitWrite},
                                                                        {"openssl/write", OpensslWrite},
                                                                        {"toolkit/read", ToolkitRead},
                                                                        {"openssl/read", OpensslRead}};
    // Each function is registered for 1 MiB and 1 GiB, eight benchmarks in all, with one iteration
    // per repetition.
    for (const auto& [name, run] : runs)
        benchmark::RegisterBenchmark(name, run)->Arg(1 << 20)->Arg(1 << 30)->Iterations(1)->UseManualTime()->Unit(
            benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "toolkit", "openssl", 5);
}
