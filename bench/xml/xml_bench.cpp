// Parse throughput of the compact XML reader beside libxml2's xmlReadMemory on the same bytes, at
// 1 MB and 10 MB, interleaved over repetitions, so that both the ratio to libxml2 (with its spread)
// and the growth with size can be read off. Both sides build and free a full tree per iteration.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>

#include "../common/anchored.h"
#include "providers/qxlib/source/qxxml.h"
#include "tn/libctx.h"

namespace {

struct Toolkit {
    TnLibCtx* lib = nullptr;
    Toolkit() { TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib); }
    ~Toolkit() { TnDestroyLibCtx(&lib); }
};
Toolkit& Tk()
{
    static Toolkit t;
    return t;
}

// A document shaped like the key-server answers and policies the reader serves: records with
// attributes, short texts with entities, whitespace between elements, grown to the wanted size.
const std::string& Document(size_t bytes)
{
    static std::string cache[2];
    std::string& doc = cache[bytes > (1u << 20) ? 1 : 0];
    if (!doc.empty()) return doc;
    doc = "<response version=\"2\">\n";
    for (unsigned i = 0; doc.size() < bytes; ++i) {
        doc += "  <record id=\"" + std::to_string(i) + "\" kind=\"key\" district=\"example.com#" +
               std::to_string(i % 7) + "\">\n    <address>user" + std::to_string(i) +
               "@example.com</address>\n"
               "    <note>a &amp; b &lt; c &#233;t&#xE9; caf&#233;</note>\n"
               "    "
               "<value>MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gunVTLw"
               "</value>\n    <empty/>\n  </record>\n";
    }
    doc += "</response>\n";
    return doc;
}

void BM_CompactReader(benchmark::State& state)
{
    const std::string& doc = Document(size_t(state.range(0)) << 20);
    TnLibCtx* lib = Tk().lib;
    for (auto _ : state) {
        QXInputStream* stream = nullptr;
        QXXmlParser* parser = nullptr;
        qxInputStreamCreate(QXInputStreamImplString, doc.data(), uint32_t(doc.size()), 0, &stream, lib);
        qxXmlParserCreate(&parser, lib);
        if (qxXmlParserParse(parser, stream, lib) != 0 || !parser->root) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(parser->root);
        qxXmlParserDestroy(&parser, lib);
        qxInputStreamDestroy(&stream, lib);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_Libxml2(benchmark::State& state)
{
    const std::string& doc = Document(size_t(state.range(0)) << 20);
    for (auto _ : state) {
        xmlDocPtr parsed = xmlReadMemory(doc.data(), int(doc.size()), "bench.xml", nullptr, XML_PARSE_NONET);
        if (!parsed) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(parsed);
        xmlFreeDoc(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    // The argument is the document's size in MB.
    benchmark::RegisterBenchmark("compact/parse", BM_CompactReader)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("libxml2/parse", BM_Libxml2)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "compact", "libxml2");
}
