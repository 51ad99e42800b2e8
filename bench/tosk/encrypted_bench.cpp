// PKCS#7 EncryptedData written and read through the object layer's classes, 256 MiB in 64 KiB
// chunks, beside OpenSSL EVP AES-256-CBC encrypting and decrypting the same buffers in the same
// run. The goal is at least 0.8 of OpenSSL's throughput both ways.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/check.h"
#include "platform/core_testroot.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskPkcs7.h"

namespace {

// Times four runs: the PKCS#7 writer and reader, and bare EVP doing the matching cipher work.
// World holds the plaintext chunk and two prepared inputs: pieces, the message for the reader, and
// ciphertext, raw CBC output for EVP. The write runs encrypt the same chunk 4096 times, and the
// read runs consume the prepared data and check that 256 MiB came back. Writers and readers are
// made anew per iteration and follow one order: key, init, updates, final.
constexpr size_t kChunk = 64 * 1024;
// 268435456 bytes, or 4096 chunks of 65536. The loops step by whole chunks, so the total has to
// stay a multiple of kChunk; otherwise they would process more than is reported and outgrow the
// ciphertext buffer.
constexpr size_t kTotal = 256u << 20;
// 32 bytes, the key size of AES-256, used by both sides. The IV below goes to the EVP calls alone.
const std::string kKey(32, '\x5a');
const unsigned char kIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

using krbench::Check;

struct World {
    World() : root(std::make_unique<platform::testing::ScopedPlatformRoot>()), lib(SetUpToskLib("bench"))
    {
        chunk.resize(kChunk);
        for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<unsigned char>(i * 31 + 7);
        // The message every read decrypts, written once.
        std::shared_ptr<ToskPkcs7WriteEncryptedData> writer = lib->NewPkcs7WriteEncryptedData();
        writer->SetContentKey(kKey);
        // Init and final return output as well as the updates, so their results belong to the
        // message and have to be appended in this order.
        std::string out = writer->WriteInit({});
        for (size_t done = 0; done < kTotal; done += kChunk) out += writer->WriteUpdate(chunk);
        out += writer->WriteFinal({});
        // In the pieces a caller reads from a file, cut before any measurement.
        for (size_t at = 0; at < out.size(); at += kChunk)
            pieces.emplace_back(out.begin() + at, out.begin() + std::min(out.size(), at + kChunk));
        // CBC padding adds a full block when the input already ends on a block boundary, as it
        // does here. The buffer therefore needs 268435456 + 16 = 268435472 bytes, and the final
        // call fills the last 16.
        ciphertext.resize(kTotal + 16);
        int n = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Check(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                                 kIv) == 1,
              "EVP init");
        size_t at = 0;
        for (size_t done = 0; done < kTotal; done += kChunk) {
            Check(EVP_EncryptUpdate(ctx, ciphertext.data() + at, &n, chunk.data(), static_cast<int>(kChunk)) == 1,
                  "EVP update");
            // A chunk is a multiple of 16 bytes, so nothing is carried over and n is 65536 each
            // time.
            at += static_cast<size_t>(n);
        }
        Check(EVP_EncryptFinal_ex(ctx, ciphertext.data() + at, &n) == 1, "EVP final");
        EVP_CIPHER_CTX_free(ctx);
    }
    // Declared before lib, so it is set up first and, as members are destroyed in reverse order,
    // taken down after lib has been released.
    std::unique_ptr<platform::testing::ScopedPlatformRoot> root;
    std::shared_ptr<ToskLib> lib;
    std::vector<unsigned char> chunk, ciphertext;
    std::vector<std::vector<unsigned char>> pieces;
};

World& W()
{
    static World world;
    return world;
}

void OursWrite(benchmark::State& state)
{
    World& w = W();
    for (auto _ : state) {
        std::shared_ptr<ToskPkcs7WriteEncryptedData> writer = w.lib->NewPkcs7WriteEncryptedData();
        writer->SetContentKey(kKey);
        // Summing the sizes gives DoNotOptimize a value that depends on the output of each call,
        // without storing the 256 MiB.
        size_t produced = writer->WriteInit({}).size();
        for (size_t done = 0; done < kTotal; done += kChunk) produced += writer->WriteUpdate(w.chunk).size();
        produced += writer->WriteFinal({}).size();
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void OpensslWrite(benchmark::State& state)
{
    World& w = W();
    std::vector<unsigned char> out(kChunk + 16);
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), kIv);
        for (size_t done = 0; done < kTotal; done += kChunk)
            EVP_EncryptUpdate(ctx, out.data(), &n, w.chunk.data(), static_cast<int>(kChunk));
        EVP_EncryptFinal_ex(ctx, out.data(), &n);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void OursRead(benchmark::State& state)
{
    World& w = W();
    for (auto _ : state) {
        std::shared_ptr<ToskPkcs7ReadEncryptedData> reader = w.lib->NewPkcs7ReadEncryptedData();
        reader->SetContentKey(kKey);
        reader->ReadInit({});
        for (const std::vector<unsigned char>& piece : w.pieces)
            benchmark::DoNotOptimize(reader->ReadUpdate(piece).size());
        reader->ReadFinal({});
        // Compared after the final call, against the full plaintext size, so a read that dropped
        // data doesn't pass for a fast one.
        Check(reader->Total() == kTotal, "read back");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void OpensslRead(benchmark::State& state)
{
    World& w = W();
    std::vector<unsigned char> out(kChunk + 16);
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), kIv);
        size_t total = 0;
        // The last pass takes the 16 bytes beyond the 4096 chunks. Because of padding, an update
        // holds back its last block: the first returns 65520 bytes, the following ones 65536, and
        // the 16-byte one releases the last data block. That brings total to 268435456, and the
        // final call adds 0.
        for (size_t at = 0; at < w.ciphertext.size(); at += kChunk) {
            size_t len = std::min(kChunk, w.ciphertext.size() - at);
            EVP_DecryptUpdate(ctx, out.data(), &n, w.ciphertext.data() + at, static_cast<int>(len));
            total += static_cast<size_t>(n);
        }
        // Final checks the padding and sets n, which the size check below reads, so the order
        // matters.
        Check(EVP_DecryptFinal_ex(ctx, out.data(), &n) == 1, "EVP decrypt");
        Check(total + static_cast<size_t>(n) == kTotal, "EVP read back");
        EVP_CIPHER_CTX_free(ctx);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

int main(int argc, char** argv)
{
    // Encrypts the data in both forms before the runs start; the W() calls inside them then return
    // the finished object.
    W();
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {{"tosk/write", OursWrite},
                                                                        {"openssl/write", OpensslWrite},
                                                                        {"tosk/read", OursRead},
                                                                        {"openssl/read", OpensslRead}};
    // One iteration already covers 256 MiB, so the count is fixed at 1 instead of being grown by
    // the library.
    for (const auto& [name, run] : runs)
        benchmark::RegisterBenchmark(name, run)->Iterations(1)->Unit(benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "tosk", "openssl", 5);
}
