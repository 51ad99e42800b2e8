// The base library's text conversions, encodings and file wiping.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrBaseFile.h"

namespace {

// Appends whole units only, so no multi-byte character is cut at the end. The result can be longer
// than asked: the unit has 42 bytes, so a request for 64 returns 84. Callers therefore count
// text.size() and not their argument.
std::string Utf8Text(std::size_t bytes)
{
    // The literal is split after \x9F because the following e would otherwise be read as another
    // hex digit of the escape.
    const std::string unit =
        "Gr\xC3\xBC\xC3\x9F"
        "e, caf\xC3\xA9 \xE2\x80\x94 plain ASCII words too. ";
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

void BM_WStringFromUTF8(benchmark::State& state)
{
    const std::string text = Utf8Text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(KrBase::WStringFromUTF8(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WStringFromUTF8)->Arg(64)->Arg(64 << 10);

void BM_ConvertUtf8To1252(benchmark::State& state)
{
    const std::string text = Utf8Text(static_cast<std::size_t>(state.range(0)));
    std::string target;
    // 65001 is UTF-8 and 1252 the Western European Windows code page, which has all the accented
    // letters and the dash used in the text.
    for (auto _ : state) benchmark::DoNotOptimize(KrBase::ConvertStringFromCPToCP(text, 65001, target, 1252));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ConvertUtf8To1252)->Arg(64)->Arg(64 << 10);

void BM_Base64(benchmark::State& state)
{
    const std::string bytes(static_cast<std::size_t>(state.range(0)), '\x5A');
    for (auto _ : state) benchmark::DoNotOptimize(KrBase::Base64Decode(KrBase::Base64Encode(bytes)));
    // Counts the raw bytes once for an encode and a decode together. The 48-byte case divides
    // evenly by 3 and needs no padding; 1 MiB leaves one byte over and does.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64)->Arg(48)->Arg(1 << 20);

void BM_IsValidEmailAddress(benchmark::State& state)
{
    const std::u16string address = u"first.last+tag@sub.example-district.org";
    for (auto _ : state) benchmark::DoNotOptimize(KrBase::IsValidEmailAddress(address));
}
BENCHMARK(BM_IsValidEmailAddress);

void BM_WildcardMatch(benchmark::State& state)
{
    // The text has no b, so the pattern can never match, and the matcher has to rule out the ways
    // of placing its stars before it can answer.
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(KrBase::WildcardMatch("*a*a*b", text.c_str()));
}
BENCHMARK(BM_WildcardMatch)->Arg(256)->Arg(4096);

// Overwriting a file with random bytes: the cost of a secure deletion.
void BM_OverwriteFile(benchmark::State& state)
{
    char pattern[] = "/tmp/kr-baselib-bench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    ::setenv("KR_PLATFORM_ROOT", folder.c_str(), 1);
    const std::filesystem::path file = folder / "victim.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the overwriting opens the file.
    std::ofstream(file, std::ios::binary) << std::string(static_cast<std::size_t>(state.range(0)), '\0');
    const std::u16string path = KrBase::WStringFromUTF8(file.string());
    for (auto _ : state) benchmark::DoNotOptimize(KrBase::OverwriteFileWithRandomData(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OverwriteFile)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
