// Message bodies as the mail store keeps them, each case beside zlib doing the nearest work on the
// same bytes in the same run, repetitions interleaved at random; the table at the end gives our
// speed over zlib's with its spread.
//  - html-to-rtf/N and rtf-to-html/N: RtfFromHtml of N bytes of mail-like HTML, and
//    ConvertRtfToHtml of what it wrote, at 1 and 10 MB (goal: the time per MB at 10 MB within 20 %
//    of that at 1 MB). Both count the HTML's bytes; their anchors, deflate and inflate of the same
//    HTML, are a yardstick that the two sizes share.
//  - read-10MB: the compressed-RTF reader on the stored form of 10 MB of RTF (the writer's output
//    for the HTML above); anchor: inflate of zlib's level-6 form of the same RTF (goal: at least
//    0.5). write-10MB: the compressed-RTF writer; anchor: deflate at level 6 (goal: at least 0.25).
//    Both count the RTF's bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "outlook/RtfHtml.h"
#include "platform/mapi.h"

namespace {

constexpr std::size_t kMB = 1000 * 1000;

// Mail-like HTML: paragraphs of words with accents, tags with attributes, line breaks, a comment.
std::string Html(std::size_t size)
{
    static const char* const kWords[] = {"Hello",    "world",   "caf\xE9", "{brace}",  "back\\slash",
                                         "\tindent", "message", "secure",  "na\xEFve", "report"};
    std::string html = "<html>\r\n<head><title>Body</title></head>\r\n<body>\r\n<!-- mail > body -->\r\n";
    std::uint32_t state = 12345;
    while (html.size() < size) {
        html += "<p class=\"MsoNormal\" style=\"margin:0\">";
        for (int i = 0; i < 12; ++i) {
            state = state * 1103515245u + 12345u;
            html += kWords[(state >> 16) % 10];
            html += (state >> 8) % 7 ? " " : "\r\n";
        }
        html += "<br>\r\n</p>\r\n";
    }
    html.resize(size);
    return html;
}

const std::string& HtmlOf(std::size_t size)
{
    static const std::string one = Html(kMB), ten = Html(10 * kMB);
    return size == kMB ? one : ten;
}

const std::string& RtfOf(std::size_t size)
{
    static std::string one, ten;
    std::string& rtf = size == kMB ? one : ten;
    if (rtf.empty()) RtfFromHtml(rtf, HtmlOf(size), 1252);
    return rtf;
}

std::string Deflated(const std::string& raw)
{
    uLongf n = compressBound(raw.size());
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
    out.resize(n);
    return out;
}

const std::string& DeflatedHtml(std::size_t size)
{
    static const std::string one = Deflated(HtmlOf(kMB)), ten = Deflated(HtmlOf(10 * kMB));
    return size == kMB ? one : ten;
}

void Inflate(benchmark::State& state, const std::string& deflated, std::size_t rawSize)
{
    std::string out(rawSize, '\0');
    for (auto _ : state) {
        uLongf n = rawSize;
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(deflated.data()),
                       deflated.size()) != Z_OK ||
            n != rawSize) {
            state.SkipWithError("inflate failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rawSize));
}

void Deflate(benchmark::State& state, const std::string& raw)
{
    for (auto _ : state) benchmark::DoNotOptimize(Deflated(raw));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void HtmlToRtf(benchmark::State& state, std::size_t size)
{
    const std::string& html = HtmlOf(size);
    std::string rtf;
    for (auto _ : state) {
        RtfFromHtml(rtf, html, 1252);
        benchmark::DoNotOptimize(rtf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void RtfToHtml(benchmark::State& state, std::size_t size)
{
    const std::string& rtf = RtfOf(size);
    std::vector<BYTE> buffer(rtf.size() + 1);
    for (auto _ : state) {
        std::memcpy(buffer.data(), rtf.data(), rtf.size());
        ULONG length = static_cast<ULONG>(rtf.size());
        ConvertRtfToHtml(buffer.data(), &length);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Read(benchmark::State& state)
{
    const std::string& rtf = RtfOf(10 * kMB);
    const std::string stored = platform::mail::CompressRtf(rtf);
    std::string raw;
    for (auto _ : state) {
        if (platform::mail::DecompressRtf(stored, &raw) != S_OK) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(raw.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rtf.size()));
}

void Write(benchmark::State& state)
{
    const std::string& rtf = RtfOf(10 * kMB);
    for (auto _ : state) benchmark::DoNotOptimize(platform::mail::CompressRtf(rtf));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rtf.size()));
}

void Register()
{
    for (std::size_t size : {kMB, 10 * kMB}) {
        const std::string suffix = std::to_string(size / kMB) + "MB";
        benchmark::RegisterBenchmark(("ours/html-to-rtf/" + suffix).c_str(), HtmlToRtf, size)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("zlib/html-to-rtf/" + suffix).c_str(), [size](benchmark::State& s) {
            Deflate(s, HtmlOf(size));
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ours/rtf-to-html/" + suffix).c_str(), RtfToHtml, size)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("zlib/rtf-to-html/" + suffix).c_str(), [size](benchmark::State& s) {
            Inflate(s, DeflatedHtml(size), size);
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("ours/read-10MB", Read)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("zlib/read-10MB", [](benchmark::State& s) {
        static const std::string deflated = Deflated(RtfOf(10 * kMB));
        Inflate(s, deflated, RtfOf(10 * kMB).size());
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ours/write-10MB", Write)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("zlib/write-10MB", [](benchmark::State& s) {
        Deflate(s, RtfOf(10 * kMB));
    })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv)
{
    Register();
    return krbench::RunAnchored(argc, argv, "ours", "zlib", 5);
}
