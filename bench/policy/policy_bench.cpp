// Loading a client policy whose three HTML templates are large (policy/load/<KiB of templates>)
// beside libxml2 reading the same file into a tree and freeing it (libxml2/load/<KiB>). The policy
// object parses once and then reads some thirty keys by XPath and copies the templates, so the
// ratio shows what those reads cost over the bare parse.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../../pluginlib/store/policy.h"
#include "../common/anchored.h"
#include "baselib/KrBase.h"

namespace {

// A policy file with every key and three templates of about `kib` KiB together; made once per size.
const std::string& PolicyFile(int64_t kib)
{
    static std::map<int64_t, std::string> files;
    std::string& path = files[kib];
    if (!path.empty()) return path;
    std::string block;
    while (block.size() < static_cast<size_t>(kib) * 1024 / 3)
        block +=
            "&lt;tr&gt;&lt;td class=&quot;cell&quot;&gt;Protected message &amp;amp; reader text&lt;/td&gt;"
            "&lt;/tr&gt;\n";
    std::string text =
        "<clientPolicy version=\"2\">\n<secureConversations value=\"1\"/><keyPurgeTime value=\"86400\"/>"
        "<parameterRefreshRate negative=\"60\" positive=\"3600\"/><bccXHeaderName>X-Bcc</bccXHeaderName>"
        "<messageFooter>Sent securely.</messageFooter><localDomains>example.test\nexample.org"
        "</localDomains><trustedDistricts>*.test</trustedDistricts><fallThroughDistrict>example.test"
        "</fallThroughDistrict>\n";
    for (const char* name : {"qlrTemplate", "msgBodyTemplate", "qlr2Template"})
        text += std::string("<") + name + ">" + block + "</" + name + ">\n";
    text += "</clientPolicy>\n";
    char folder[] = "/tmp/kr-bench-policy-XXXXXX";
    if (!mkdtemp(folder)) return path;
    path = std::string(folder) + "/clientPolicy.xml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

void PolicyLoad(benchmark::State& state)
{
    const std::u16string path = KrBase::WStringFromUTF8(PolicyFile(state.range(0)));
    const int64_t size = static_cast<int64_t>(KrBase::FileSizeFromFilepath(path));
    for (auto _ : state) {
        KrStoredPolicyImpl policy(nullptr);
        benchmark::DoNotOptimize(policy.Init(path, false));
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void Libxml2Load(benchmark::State& state)
{
    const std::string& path = PolicyFile(state.range(0));
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
    for (auto _ : state) {
        xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

int main(int argc, char** argv)
{
    for (int64_t kib : {64, 1024}) {
        benchmark::RegisterBenchmark("policy/load", PolicyLoad)->Arg(kib)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("libxml2/load", Libxml2Load)->Arg(kib)->Unit(benchmark::kMillisecond);
    }
    const int status = krbench::RunAnchored(argc, argv, "policy", "libxml2");
    for (int64_t kib : {64, 1024}) std::filesystem::remove_all(std::filesystem::path(PolicyFile(kib)).parent_path());
    return status;
}
