// The FM template engine over arbitrary template texts. Compiling ends with a status; a compiled
// template writes with a fixed variables tree or stops with a resolver status; and a text without
// "$" or "<" is pure echo, written back byte for byte.
#include <cstring>
#include <string>

#include "krfuzz.h"
#include "tn/datanode.h"
#include "tn/libctx.h"
#include "tn/template.h"

namespace {

struct Env {
    TnLibCtx* lib = KrFuzzLib();
    TnDataNodeObject* vars = nullptr;
    Env()
    {
        TnCreateDataNodeObjectFromXMLString(lib, "<v><x>1</x><list><i><n>zero</n></i><i><n>one</n></i></list></v>",
                                            &vars);
    }
};

TnStreamObject* Stream(TnLibCtx* lib, const unsigned char* data, size_t size)
{
    TnStreamObject* s = nullptr;
    KR_FUZZ_CHECK(TnCreateStreamObject(lib, TnStreamImplMemory, nullptr, &s) == 0);
    if (size) KR_FUZZ_CHECK(TnStreamWrite(s, data, TnStreamSize(size)) == 0);
    TnStreamClose(s);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static Env env;
    if (size > (1u << 16)) return 0;
    TnTemplateObject* tmpl = nullptr;
    KR_FUZZ_CHECK(TnCreateTemplateObject(env.lib, TnTemplateImplFM, nullptr, &tmpl) == 0);
    TnStreamObject* in = Stream(env.lib, data, size);
    const int compiled = TnTemplateCompile(tmpl, in);
    const bool plain = !std::memchr(data, '$', size) && !std::memchr(data, '<', size);
    if (plain) KR_FUZZ_CHECK(compiled == 0);
    if (compiled == 0) {
        TnStreamObject* out = Stream(env.lib, nullptr, 0);
        const int written = TnTemplateWrite(tmpl, env.vars, out);
        KR_FUZZ_CHECK(written == 0 || written == TN_ERROR_DATA_NODE_NOT_FOUND ||
                      written == TN_ERROR_DATA_NODE_WRONG_TYPE || written == TN_ERROR_DATA_NODE_INVALID_EXPRESSION ||
                      written == TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS);
        if (plain) {
            unsigned char* bytes = nullptr;
            TnStreamSize length = 0;
            TnStreamGetBuffer(out, &bytes, &length);
            KR_FUZZ_CHECK(written == 0 && length == size && (size == 0 || std::memcmp(bytes, data, size) == 0));
        }
        TnDestroyStreamObject(&out);
    }
    TnDestroyStreamObject(&in);
    TnDestroyTemplateObject(&tmpl);
    return 0;
}
