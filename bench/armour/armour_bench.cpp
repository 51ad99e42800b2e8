// A 100 MB body written as text armour and read back, beside the same page message written and
// its raw encrypted index (message format 1) read back through the enveloped-data and signed-data
// readers in the same run. The armour adds one Base64 pass each way; goal: within 1.3 times.
//
// The world (districts, store, sender, recipient's key) is the page tests' fixture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "pv2fixture.h"
#include "tn/pkcs7.h"

namespace {

using qlntest::Bytes;

// The shift binds to 100, which makes 104,857,600 bytes.
constexpr size_t kBody = 100u << 20;

// The order matters: ann is index 0 and bob index 1, and ReadPkcs7 picks its recipient by that
// index.
TnIdentityList* Recipients()
{
    static TnIdentityList* list = [] {
        qlntest::Shared& s = qlntest::TheWorld();
        return s.pw.world->ListOf({s.ann, s.bob});
    }();
    return list;
}

const qlntest::PageMessage& Message()
{
    static const qlntest::PageMessage m = [] {
        qlntest::PageMessage message;
        message.body = satest::Pattern(kBody, 9);
        return message;
    }();
    return m;
}

// Reads through one PKCS#7 reader in 64 KiB pieces; 538 is answered with bob (index 1).
Bytes ReadPkcs7(TnPkcs7Object* reader, const Bytes& in)
{
    qlntest::PageWorld& pw = qlntest::TheWorld().pw;
    Bytes out, buffer(1 << 17);
    size_t pos = 0;
    // The bound stops a reader that makes no progress from hanging the run. Whatever was gathered
    // by then is returned, and the size check in the benchmark catches a shortfall.
    for (int guard = 0; guard < 10000000; ++guard) {
        // Once the input is used up this is 0 and the piece counts as final, so the final call can
        // be repeated with no bytes left.
        const uint32_t n = uint32_t(std::min<size_t>(1 << 16, in.size() - pos));
        const bool final = pos + n == in.size();
        uint32_t taken = 0, got = 0;
        int s = (final ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate)(reader, in.data() + pos, n, &taken, buffer.data(),
                                                               uint32_t(buffer.size()), &got);
        // Advanced before the status is looked at, because the branches below call again and must
        // not pass bytes the reader has already taken.
        pos += taken;
        if (s == TN_ERROR_CHOOSE_RECIPIENT) {
            TnPkcs7RecipientIndex choice{1, pw.world->policy, pw.world->storage, nullptr};
            TnSetPkcs7Param(reader, TnPkcs7ParamRecipientIndex, &choice);
            continue;
        }
        if (s == TN_ERROR_BUFFER_TOO_SMALL) {
            // With this status `got` is used as the size needed, not as bytes delivered, so
            // nothing is appended and the call is repeated with the larger buffer.
            buffer.resize(got);
            continue;
        }
        if (s) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        // A final piece may be taken in part: if 400 of the last 1,000 bytes are taken, the next
        // round offers the remaining 600, again as final.
        if (final && taken == n) break;
    }
    return out;
}

// Writes the index and then undoes its layers from the outside in: the output of the envelope
// reader is the input of the signed-data reader. Only the size of the result is returned, for the
// caller to check.
size_t RawRound()
{
    qlntest::PageWorld& pw = qlntest::TheWorld().pw;
    int status = -1;
    const Bytes index = pv2test::RawIndex(pw, Recipients(), Message(), &status);
    TnPkcs7ReadInfo info = pw.world->ReadInfo();
    TnPkcs7Object* envelope = nullptr;
    TnPkcs7Object* sign = nullptr;
    TnCreatePkcs7Object(pw.world->lib, TnPkcs7ImplReadEnvelopedData, &info, &envelope);
    TnCreatePkcs7Object(pw.world->lib, TnPkcs7ImplReadSignedData, &info, &sign);
    TnPkcs7ReadInit(envelope);
    TnPkcs7ReadInit(sign);
    const size_t size = ReadPkcs7(sign, ReadPkcs7(envelope, index)).size();
    TnDestroyPkcs7Object(&envelope);
    TnDestroyPkcs7Object(&sign);
    return size;
}

size_t ArmourRound()
{
    qlntest::PageWorld& pw = qlntest::TheWorld().pw;
    int status = -1;
    const Bytes armour = pv2test::WriteArmour(pw, Recipients(), Message(), TN_POSTVANE_FORMAT_TEXT, 1 << 16, &status);
    return pv2test::ReadArmour(pw, armour, 1 << 16, "bob@beta.test", 1 << 16).content.size();
}

void BM_ArmourBesideRawIndex(benchmark::State& state)
{
    double armourSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const size_t raw = RawRound();
        auto middle = std::chrono::steady_clock::now();
        const size_t armoured = ArmourRound();
        auto end = std::chrono::steady_clock::now();
        // The armoured content must match the body exactly, while the raw path is only required to
        // give no less than the body.
        if (armoured != kBody || raw < kBody) state.SkipWithError("a round trip lost bytes");
        rawSeconds += std::chrono::duration<double>(middle - start).count();
        armourSeconds += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["armour_s"] = armourSeconds / double(state.iterations());
    state.counters["raw_s"] = rawSeconds / double(state.iterations());
    // A ratio of total times, each covering writing and reading: 2.6 s of armour beside 2.0 s raw
    // gives 1.3, the edge of the goal.
    state.counters["vs_raw"] = armourSeconds / rawSeconds;
    // The body is counted once per iteration although both rounds process it, so this rate covers
    // the pair and not the armour alone.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
}

BENCHMARK(BM_ArmourBesideRawIndex)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
