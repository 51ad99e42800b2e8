// The compact XML reader over arbitrary bytes. Besides ending every input with a status (never a
// crash, a leak or deep recursion), the reader must give the same status and the same tree
// whether the document arrives through the stream in one piece or byte by byte through
// qxXmlParserParseChar, and a tree it builds never nests deeper than its limit.
#include <cstring>
#include <string>

#include "krfuzz.h"
#include "providers/qxlib/source/qxxml.h"
#include "tn/libctx.h"

namespace {

// A canonical rendering of a tree, checking the depth limit on the way.
void Render(const QXXmlNode* node, uint32_t depth, std::string* out)
{
    KR_FUZZ_CHECK(depth <= kQxMaxDepth);
    if (node->type == QX_XML_NODE_TEXT) {
        out->append("T").append(node->text).push_back('\x01');
        return;
    }
    KR_FUZZ_CHECK(node->type == QX_XML_NODE_ELEMENT && node->name);
    out->append("E").append(node->name).push_back('\x01');
    for (const QXTableNode* a = node->attributes ? node->attributes->next : nullptr; a; a = a->next) {
        out->append("A").append(a->name).append("=").append(a->value).push_back('\x01');
    }
    for (uint32_t i = 0; i < node->childCount; ++i) {
        if (node->children[i]->type == QX_XML_NODE_ELEMENT) {
            Render(node->children[i], depth + 1, out);
        } else {
            Render(node->children[i], depth, out);
        }
    }
    out->push_back('\x02');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    TnLibCtx* lib = KrFuzzLib();
    QXInputStream* stream = nullptr;
    QXXmlParser* whole = nullptr;
    QXXmlParser* bytewise = nullptr;
    KR_FUZZ_CHECK(qxInputStreamCreate(QXInputStreamImplString, reinterpret_cast<const char*>(data), uint32_t(size), 0,
                                      &stream, lib) == 0);
    KR_FUZZ_CHECK(qxXmlParserCreate(&whole, lib) == 0);
    KR_FUZZ_CHECK(qxXmlParserCreate(&bytewise, lib) == 0);
    const int wholeStatus = qxXmlParserParse(whole, stream, lib);

    // The stream skips leading whitespace before the first byte reaches the parser.
    size_t start = 0;
    while (start < size && ((data[start] >= 9 && data[start] <= 13) || data[start] == ' ')) ++start;
    int bytewiseStatus = 0;
    for (size_t i = start; i < size && bytewiseStatus == 0; ++i) {
        bytewiseStatus = qxXmlParserParseChar(bytewise, data[i], lib);
    }
    KR_FUZZ_CHECK(wholeStatus == bytewiseStatus);
    if (wholeStatus == 0) {
        KR_FUZZ_CHECK((whole->root == nullptr) == (bytewise->root == nullptr));
        if (whole->root) {
            std::string a, b;
            Render(whole->root, 1, &a);
            Render(bytewise->root, 1, &b);
            KR_FUZZ_CHECK(a == b);
            int32_t value = 0;
            TarnGetIntAttribute(&value, whole->root, "version", lib);
        }
    }
    qxXmlParserDestroy(&whole, lib);
    qxXmlParserDestroy(&bytewise, lib);
    qxInputStreamDestroy(&stream, lib);
    return 0;
}
