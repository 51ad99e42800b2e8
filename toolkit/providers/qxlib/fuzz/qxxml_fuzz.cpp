// Feeds arbitrary bytes to the compact XML reader: parsing must end with a status, never a crash,
// a leak or unbounded recursion, and a successful parse leaves a tree that can be walked.
#include <cstddef>
#include <cstdint>

#include "providers/qxlib/source/qxxml.h"
#include "tn/libctx.h"

namespace {

TnLibCtx* Lib()
{
    static TnLibCtx* lib = [] {
        TnLibCtx* ctx = nullptr;
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &ctx);
        return ctx;
    }();
    return lib;
}

size_t Walk(const QXXmlNode* node)
{
    size_t n = 1;
    for (uint32_t i = 0; i < node->childCount; ++i) n += Walk(node->children[i]);
    int32_t value = 0;
    TarnGetIntAttribute(&value, node, "version", Lib());
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX) return 0;
    TnLibCtx* lib = Lib();
    QXInputStream* stream = nullptr;
    QXXmlParser* parser = nullptr;
    if (qxInputStreamCreate(QXInputStreamImplString, reinterpret_cast<const char*>(data), uint32_t(size), 0, &stream,
                            lib) == 0 &&
        qxXmlParserCreate(&parser, lib) == 0) {
        if (qxXmlParserParse(parser, stream, lib) == 0 && parser->root) Walk(parser->root);
    }
    qxXmlParserDestroy(&parser, lib);
    qxInputStreamDestroy(&stream, lib);
    return 0;
}
