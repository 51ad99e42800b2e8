/*
 * Times the client's side of the key protocol in memory: parsing and verifying a district's
 * parameter text, filling a district object from such text, forming a key request and reading the
 * XML answer. Two shared bodies do the parameter work, and thin wrappers give them the seed file
 * and, for verification, the domain. Each benchmark has its own library context and prepares its
 * input before the loop. A pass releases what it produced, so the times include that release.
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ibe/identity/idobj.h"
#include "providers/qxlib/source/qxdistrict.h"
#include "providers/qxlib/source/qxserver.h"
#include "providers/transport/secure/districtprov.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/mpint.h"

namespace {

struct Env {
    Env()
    {
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib);
        TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp);
        TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp);
    }
    // The MP-integer context was created from the library context, so it is destroyed first.
    ~Env()
    {
        TnDestroyMpIntCtx(&mp);
        TnDestroyLibCtx(&lib);
    }
    TnLibCtx* lib = nullptr;
    TnMpIntCtx* mp = nullptr;
};

std::string Seed(const char* name)
{
    // KR_PARAMS_SEEDS is a folder name fixed when the program is built. Binary mode keeps line
    // endings as they are, so the length passed on is that of the file. A file that cannot be
    // opened gives an empty string here, not an error.
    std::ifstream in(std::string(KR_PARAMS_SEEDS) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void ParseAndVerify(benchmark::State& state, const char* file, const char* domain)
{
    Env env;
    const std::string text = Seed(file);
    for (auto _ : state) {
        QxDistrictParams* params = nullptr;
        int status = qxDistrictParametersNew(&params, text.c_str(), uint32_t(text.size()), env.mp, env.lib);
        // Verified only when parsing succeeded. One status covers both steps, so the message below
        // does not tell which of them refused the text.
        if (status == 0) status = qxDistrictParametersVerify(params, domain, nullptr, env.lib);
        if (status != 0) state.SkipWithError("parameter text refused");
        qxDistrictParametersFree(&params, env.lib);
    }
}

void Fill(benchmark::State& state, const char* file)
{
    Env env;
    const std::string text = Seed(file);
    for (auto _ : state) {
        // A new district for each pass, so the text is never applied over the values of an earlier
        // one. The time includes creating and destroying it.
        TnDistrictObject* d = nullptr;
        TnCreateDistrictObject(env.lib, TnDistrictImplMpCtx, env.mp, &d);
        if (TarnSetDistFromParamsText(text.c_str(), uint32_t(text.size()), d, env.mp, nullptr, env.lib) != 0)
            state.SkipWithError("fill failed");
        TnDestroyDistrictObject(&d);
    }
}

void BM_ParseAndVerifyOld(benchmark::State& state)
{
    // The file and the domain belong together: verification is given this name along with the
    // text, so replacing a seed may mean changing the domain as well.
    ParseAndVerify(state, "old.pem", "seed.test");
}
void BM_ParseAndVerifyIetf(benchmark::State& state)
{
    ParseAndVerify(state, "ietf.pem", "seedi.test");
}
void BM_FillOld(benchmark::State& state)
{
    Fill(state, "old.pem");
}
void BM_FillIetf(benchmark::State& state)
{
    Fill(state, "ietf.pem");
}

void BM_FormRequest(benchmark::State& state)
{
    Env env;
    TnIdentityObject* id = nullptr;
    TnCreateIdentityObject(env.lib, TnIdentityImplBasic, nullptr, &id);
    // Filler of a fixed length, here 300 bytes and 450 for the next. Neither is a real encoding;
    // they only give the form something to carry.
    std::string encoding(300, '\x5A');
    std::string p10(450, '\x30');
    const char* tokens[] = {"session:alice@example.test:1700000000:abcdefabcdefabcdef"};
    // The structure only points at the strings and the token array, so they must stay alive and
    // unchanged while the loop runs. The 1 after tokens is the length of that array.
    QxServerFields fields{"keys.example.test",
                          "VIREZ/2.4.1.0",
                          tokens,
                          1,
                          reinterpret_cast<const unsigned char*>(encoding.data()),
                          uint32_t(encoding.size()),
                          reinterpret_cast<const unsigned char*>(p10.data()),
                          uint32_t(p10.size())};
    for (auto _ : state) {
        char* form = nullptr;
        if (qxFormServerRequest(env.lib, &fields, id, nullptr, &form) != 0) state.SkipWithError("form failed");
        // The form is allocated inside the call, so it goes back through the same library context
        // in each pass; otherwise memory would grow with the number of iterations.
        TnFree(env.lib, &form);
    }
    // Done by hand before the function ends, because env, whose library context the identity was
    // created from, is destroyed on return.
    TnDestroyIdentityObject(&id);
}

void BM_ReadAnswer(benchmark::State& state)
{
    Env env;
    // An answer with a 400-character id and a 600-character key, both filler, built once so that
    // the loop times only parsing and freeing.
    const std::string answer =
        "<kr:response xmlns:kr=\"http://www.orvanta.com/xmlns/krpv1\" code=\"100\" message=\"ok\">\n"
        "  <kr:header>\n    <kr:id>" +
        std::string(400, 'Q') +
        "</kr:id>\n  </kr:header>\n"
        "  <kr:body>\n    <kr:privateKey>" +
        std::string(600, 'A') +
        "</kr:privateKey>\n  </kr:body>\n"
        "</kr:response>\n";
    for (auto _ : state) {
        QxServerResponse r;
        int32_t code = 0;
        if (qxParseServerResponse(&code, &r, answer.c_str(), env.lib) != 0) state.SkipWithError("answer refused");
        qxFreeServerResponse(env.lib, &r);
    }
    // Adds a bytes-per-second figure. Both factors are widened to 64 bits before the
    // multiplication, so a long run does not overflow.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.size()));
}

BENCHMARK(BM_ParseAndVerifyOld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndVerifyIetf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillOld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillIetf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
