// The rules loader on arbitrary files, checked against libxml2 itself and against the grammar:
//   - a file libxml2 does not read as a document never loads (but for an empty file, which holds no
//     rules), and one it reads never fails as unreadable;
//   - a file that loads with the grammar loads without it (the grammar only adds refusals), and a
//     refused load leaves the slot empty;
//   - a loaded rule set evaluates every message without error to an action of 1 to 4, a fail
//     action of pass or drop, a logging flag of 0 or 1, and only extension headers of add and
//     delete kinds.
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "krfuzz.h"
#include "pluginlib/TgPolicy.h"
#include "pluginlib/TgRulesGrammar.h"

namespace {

std::string gRules, gDtd;

void Write(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    KR_FUZZ_CHECK(file != nullptr);
    if (size) KR_FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    std::fclose(file);
}

void Silence(void*, const char*, ...) {}

void CheckEvaluation(TgPolicy* policy)
{
    int member = 1;
    TgPolicySetDirectoryCallback(policy, 0, &member, [](const char* const*, int, const char*, void* data, int* result) {
        *result = *static_cast<int*>(data);
        return 0;
    });
    TgEnvelope* envelope = nullptr;
    KR_FUZZ_CHECK(TgEnvelopeNew(&envelope) == 0);
    TgEnvelopeSetSender(envelope, "alice@example.test");
    TgEnvelopeAddRecipient(envelope, "bob", "partner.test");
    TgEnvelopeAddRecipient(envelope, "carol@Example.Test", nullptr);
    const char* const to[] = {"bob@partner.test", nullptr};
    const TgHeaderAddresses addresses{"alice@example.test", to, 2};
    const char* const names[] = {"X-Sensitivity", "Subject"};
    const char* const values[] = {"private", "caf\xC3\xA9"};
    const TgHeaderTable headers{names, values, 2};
    for (int pass = 0; pass < 2; ++pass) {
        TgHeaderOpList ops;
        ops.capacity = 1;  // grows as needed
        ops.names = static_cast<char**>(std::malloc(sizeof(char*)));
        ops.values = static_cast<char**>(std::malloc(sizeof(char*)));
        ops.kinds = static_cast<int*>(std::malloc(sizeof(int)));
        int action = 0, fail = 0, logging = -1;
        KR_FUZZ_CHECK(TgPolicyApply(policy, pass ? envelope : nullptr, pass ? &addresses : nullptr, "caf\xC3\xA9",
                                    pass ? &headers : nullptr, &action, &fail, &logging, &ops) == 0);
        KR_FUZZ_CHECK(action >= 1 && action <= 4);
        KR_FUZZ_CHECK(fail == 1 || fail == 4);
        KR_FUZZ_CHECK(logging == 0 || logging == 1);
        for (int i = 0; i < ops.count; ++i) {
            KR_FUZZ_CHECK(ops.kinds[i] == kTgAddHeader || ops.kinds[i] == kTgDeleteHeader);
            KR_FUZZ_CHECK((ops.names[i][0] == 'X' || ops.names[i][0] == 'x') && ops.names[i][1] == '-');
        }
        TgHeaderOpListFree(&ops);
        member = 0;
    }
    TgEnvelopeFree(&envelope);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/kr-fuzz-rules-XXXXXX";
    KR_FUZZ_CHECK(mkdtemp(folder) != nullptr);
    gRules = std::string(folder) + "/rules.xml";
    gDtd = std::string(folder) + "/rules.dtd";
    Write(gDtd, reinterpret_cast<const uint8_t*>(kTgRulesDtd), std::string(kTgRulesDtd).size());
    xmlSetGenericErrorFunc(nullptr, Silence);
    // The loader's own messages go to stderr; libFuzzer's report does too, so keep it.
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    Write(gRules, data, size);
    xmlDoc* reference = xmlReadFile(gRules.c_str(), nullptr, XML_PARSE_NONET);
    // An empty file, which libxml2 reads as no document, is no rules.
    const bool readable = reference != nullptr || size == 0;
    xmlFreeDoc(reference);

    TgPolicy* plain = nullptr;
    const int status = TgPolicyLoad(&plain, gRules.c_str(), nullptr);
    KR_FUZZ_CHECK((status == kTgUnreadableRules) == !readable);
    KR_FUZZ_CHECK((status == kTgOk) == (plain != nullptr));
    TgPolicy* checked = nullptr;
    const int validated = TgPolicyLoad(&checked, gRules.c_str(), gDtd.c_str());
    KR_FUZZ_CHECK((validated == kTgOk) == (checked != nullptr));
    if (validated == kTgOk) KR_FUZZ_CHECK(status == kTgOk);
    if (plain) CheckEvaluation(plain);
    if (checked) CheckEvaluation(checked);
    TgPolicyFree(&plain);
    TgPolicyFree(&checked);
    return 0;
}
