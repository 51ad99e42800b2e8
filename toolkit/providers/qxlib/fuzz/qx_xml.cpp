// The compact XML reader over arbitrary bytes. Besides ending every input with a status (never a
// crash, a leak or deep recursion), the reader must:
// - give the same status and the same tree whether the document arrives through the stream in one
//   piece or byte by byte through qxXmlParserParseChar and qxXmlParserFinish;
// - accept only well-formed XML: libxml2 must accept every document it accepts (the reader takes a
//   documented subset of XML, so the reverse is not asked) unless one of libxml2's own faults
//   (below) refuses it, and both must read the same elements, attributes and texts, compared where
//   the two grammars agree; a document refused only for the spelling of a hexadecimal reference is
//   compared all the same, with the values spelled as libxml2 reads them;
// - refuse every cut of a document it accepts, short of dropping trailing blanks;
// - read back what it accepts, once written out as XML, into the same tree, and that written text
//   must be well-formed for libxml2 too, as must what the data-node writer makes of the tree.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "krfuzz.h"
#include "providers/qxlib/source/qxxml.h"
#include "tn/datanode.h"
#include "tn/libctx.h"
#include "tn/stream.h"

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

// Where the grammars agree. libxml2 turns line ends into "\n" before anything else (a "\r" in a
// character reference stays) and, in attribute values, every blank into a space; the reader keeps
// the bytes as sent and cannot tell a literal "\r" from "&#13;" afterwards. So texts are compared
// without "\r" and "\n", attribute values without any blank. libxml2 keeps no empty texts and
// merges adjacent ones; namespace declarations are no attributes for it, but a name shaped like one
// whose prefix is no name ("xmlns:0on") is an attribute for it: both sides leave out every attribute
// named like a declaration.
std::string Comparable(std::string text, bool attribute)
{
    std::string out;
    for (char c : text) {
        if (c == '\r' || c == '\n' || (attribute && (c == '\t' || c == ' '))) continue;
        out.push_back(c);
    }
    return out;
}

bool IsNamespaceDeclaration(const char* name)
{
    return std::strcmp(name, "xmlns") == 0 || std::strncmp(name, "xmlns:", 6) == 0;
}

void Flatten(const QXXmlNode* node, std::string* out)
{
    out->append("<").append(node->name);
    for (const QXTableNode* a = node->attributes ? node->attributes->next : nullptr; a; a = a->next) {
        if (IsNamespaceDeclaration(a->name)) continue;
        out->append(" ").append(a->name).append("=").append(Comparable(a->value, true));
    }
    out->append(">");
    std::string text;
    for (uint32_t i = 0; i < node->childCount; ++i) {
        const QXXmlNode* child = node->children[i];
        if (child->type == QX_XML_NODE_TEXT) {
            text += child->text;
            continue;
        }
        if (!text.empty()) out->append("T").append(Comparable(text, false)).append("|");
        text.clear();
        Flatten(child, out);
    }
    if (!text.empty()) out->append("T").append(Comparable(text, false)).append("|");
    out->append("/>");
}

std::string QualifiedName(const xmlNs* ns, const xmlChar* name)
{
    std::string out;
    if (ns && ns->prefix) out.append(reinterpret_cast<const char*>(ns->prefix)).append(":");
    return out.append(reinterpret_cast<const char*>(name));
}

void Flatten(xmlDoc* doc, const xmlNode* node, std::string* out)
{
    out->append("<").append(QualifiedName(node->ns, node->name));
    for (const xmlAttr* a = node->properties; a; a = a->next) {
        const std::string name = QualifiedName(a->ns, a->name);
        if (IsNamespaceDeclaration(name.c_str())) continue;
        xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
        out->append(" ").append(name).append("=");
        if (value) out->append(Comparable(reinterpret_cast<const char*>(value), true));
        xmlFree(value);
    }
    out->append(">");
    std::string text;
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE) {
            if (child->content) text += reinterpret_cast<const char*>(child->content);
            continue;
        }
        KR_FUZZ_CHECK(child->type == XML_ELEMENT_NODE);
        if (!text.empty()) out->append("T").append(Comparable(text, false)).append("|");
        text.clear();
        Flatten(doc, child, out);
    }
    if (!text.empty()) out->append("T").append(Comparable(text, false)).append("|");
    out->append("/>");
}

// Two faults of the libxml2 at hand (2.9.14) make it refuse well-formed documents the reader takes.
// It counts twice for each digit of a hexadecimal character reference and takes a letter only
// while the count is below 20, resetting it past 20: a letter for the 11th, 22nd, 33rd... digit is
// refused (leading zeros are allowed). And after a name's second colon it reads a name that must
// start as one, so a character that cannot ("a:b:0c") is left over. Only a document that libxml2
// refuses and that has one of these shapes is kept out of the comparisons with it.
bool HasLibxmlHexFault(const std::string& text)
{
    for (size_t at = text.find("&#x"); at != std::string::npos; at = text.find("&#x", at + 3)) {
        size_t digit = 0;
        for (size_t i = at + 3; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (++digit % 11 == 0 && std::isalpha(static_cast<unsigned char>(text[i]))) return true;
        }
    }
    return false;
}

// `text` with every hexadecimal character reference spelled in decimal, its value read here apart
// from both readers (one past the last plane where it is past it, which neither takes): libxml2
// reads that spelling without its fault, so the value the reader gave such a reference is still
// compared with one known independently of it.
std::string DecimalReferences(const std::string& text)
{
    std::string out;
    size_t from = 0;
    for (size_t at = text.find("&#x"); at != std::string::npos; at = text.find("&#x", from)) {
        out.append(text, from, at - from);
        size_t end = at + 3;
        uint32_t value = 0;
        for (; end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])); ++end) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[end])));
            const uint32_t digit = c <= '9' ? uint32_t(c - '0') : uint32_t(c - 'a' + 10);
            value = std::min<uint32_t>(value * 16 + digit, 0x110000);
        }
        if (end == at + 3 || end == text.size() || text[end] != ';') {
            out.append(text, at, end - at);  // no reference: as it was
        } else {
            out.append("&#").append(std::to_string(value));
        }
        from = end;
    }
    return out.append(text, from, std::string::npos);
}

// The reader's names are ASCII; libxml2 takes a prefix and a local part before the second colon
// only where each starts as a name without a colon does.
bool HasLibxmlNameFault(const char* name)
{
    const auto startsName = [](unsigned char c) { return std::isalpha(c) || c == '_'; };
    const char* first = std::strchr(name, ':');
    if (!first || first == name) return false;
    const char* local = first + 1;
    const char* second = std::strchr(local, ':');
    if (!second || !startsName(static_cast<unsigned char>(*local))) return false;
    const unsigned char next = static_cast<unsigned char>(second[1]);
    return next != 0 && !startsName(next) && next != ':';
}

bool TreeHasLibxmlNameFault(const QXXmlNode* node)
{
    if (node->type != QX_XML_NODE_ELEMENT) return false;
    if (HasLibxmlNameFault(node->name)) return true;
    for (const QXTableNode* a = node->attributes ? node->attributes->next : nullptr; a; a = a->next) {
        if (HasLibxmlNameFault(a->name)) return true;
    }
    for (uint32_t i = 0; i < node->childCount; ++i) {
        if (TreeHasLibxmlNameFault(node->children[i])) return true;
    }
    return false;
}

// libxml2's reading of a document, flattened; false when it finds the document not well-formed.
bool ReadWithLibxml(const std::string& text, std::string* flat)
{
    xmlDoc* doc = xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
    if (!doc) return false;
    const xmlNode* root = xmlDocGetRootElement(doc);
    KR_FUZZ_CHECK(root);
    if (flat) Flatten(doc, root, flat);
    xmlFreeDoc(doc);
    return true;
}

// Escapes for the writer below: every character the reader could take as markup, and the blanks of
// attribute values, go out as references, so the text reads back byte for byte.
void Escape(const char* text, bool attribute, std::string* out)
{
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '&':
                out->append("&amp;");
                break;
            case '<':
                out->append("&lt;");
                break;
            case '>':
                out->append("&gt;");
                break;
            case '"':
                out->append("&quot;");
                break;
            case '\r':
                out->append("&#13;");
                break;
            case '\t':
                out->append(attribute ? "&#9;" : "\t");
                break;
            case '\n':
                out->append(attribute ? "&#10;" : "\n");
                break;
            default:
                out->push_back(*p);
        }
    }
}

void Write(const QXXmlNode* node, std::string* out)
{
    out->append("<").append(node->name);
    for (const QXTableNode* a = node->attributes ? node->attributes->next : nullptr; a; a = a->next) {
        out->append(" ").append(a->name).append("=\"");
        Escape(a->value, true, out);
        out->append("\"");
    }
    if (node->childCount == 0) {  // "<a></a>" would read back with an empty text in it
        out->append("/>");
        return;
    }
    out->append(">");
    for (uint32_t i = 0; i < node->childCount; ++i) {
        const QXXmlNode* child = node->children[i];
        if (child->type == QX_XML_NODE_TEXT) {
            Escape(child->text, false, out);
        } else {
            Write(child, out);
        }
    }
    out->append("</").append(node->name).append(">");
}

int ParseWhole(const std::string& text, std::string* rendered, std::string* flat, std::string* written)
{
    TnLibCtx* lib = KrFuzzLib();
    QXInputStream* stream = nullptr;
    QXXmlParser* parser = nullptr;
    KR_FUZZ_CHECK(qxInputStreamCreate(QXInputStreamImplString, text.data(), uint32_t(text.size()), 0, &stream, lib) ==
                  0);
    KR_FUZZ_CHECK(qxXmlParserCreate(&parser, lib) == 0);
    const int status = qxXmlParserParse(parser, stream, lib);
    if (status == 0) {
        KR_FUZZ_CHECK(parser->root);
        if (rendered) Render(parser->root, 1, rendered);
        if (flat) Flatten(parser->root, flat);
        if (written) Write(parser->root, written);
        int32_t value = 0;
        TarnGetIntAttribute(&value, parser->root, "version", lib);
    }
    qxXmlParserDestroy(&parser, lib);
    qxInputStreamDestroy(&stream, lib);
    return status;
}

// The data-node writer's text of a document the reader accepted, when the tree converts.
bool DataNodeXml(const std::string& text, std::string* xml)
{
    TnLibCtx* lib = KrFuzzLib();
    TnDataNodeObject* tree = nullptr;
    if (TnCreateDataNodeObjectFromXMLBuffer(lib, text.data(), uint32_t(text.size()), &tree) != 0) return false;
    TnStreamObject* out = nullptr;
    KR_FUZZ_CHECK(TnCreateStreamObject(lib, TnStreamImplMemory, nullptr, &out) == 0);
    const int status = TarnDataNodeWriteXMLPrivate(tree, 0x3A20, out);
    unsigned char* bytes = nullptr;
    TnStreamSize size = 0;
    if (status == 0 && TnStreamGetBuffer(out, &bytes, &size) == 0) xml->assign(reinterpret_cast<char*>(bytes), size);
    TnDestroyStreamObject(&out);
    TnDestroyDataNodeObject(&tree);
    return status == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    xmlInitParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    TnLibCtx* lib = KrFuzzLib();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string whole, flat, written;
    const int wholeStatus = ParseWhole(text, &whole, &flat, &written);

    QXXmlParser* bytewise = nullptr;
    KR_FUZZ_CHECK(qxXmlParserCreate(&bytewise, lib) == 0);
    int bytewiseStatus = 0;
    for (size_t i = 0; i < size && bytewiseStatus == 0; ++i) {
        bytewiseStatus = qxXmlParserParseChar(bytewise, data[i], lib);
    }
    if (bytewiseStatus == 0) bytewiseStatus = qxXmlParserFinish(bytewise, lib);
    KR_FUZZ_CHECK(wholeStatus == bytewiseStatus);
    bool nameFault = false;
    if (wholeStatus == 0) {
        std::string b;
        Render(bytewise->root, 1, &b);
        KR_FUZZ_CHECK(whole == b);
        nameFault = TreeHasLibxmlNameFault(bytewise->root);
    }
    qxXmlParserDestroy(&bytewise, lib);
    if (wholeStatus != 0) return 0;
    // libxml2 must read what the reader took, unless it refuses a text with the shape of one of its
    // faults (the written forms below carry the same names, and references of their own, whose
    // values the tree compared above already holds).
    const auto libxmlFault = [nameFault](const std::string& xml) { return nameFault || HasLibxmlHexFault(xml); };

    std::string reference;
    if (ReadWithLibxml(text, &reference)) {
        KR_FUZZ_CHECK(flat == reference);
    } else if (!nameFault && HasLibxmlHexFault(text)) {
        // Refused for the spelling of a reference, not for its value: the same document with the
        // values spelled as libxml2 reads them must read alike.
        reference.clear();
        KR_FUZZ_CHECK(ReadWithLibxml(DecimalReferences(text), &reference));
        KR_FUZZ_CHECK(flat == reference);
    } else {
        KR_FUZZ_CHECK(nameFault);
    }

    // Every cut that drops more than trailing blanks is refused (quadratic: small documents only).
    if (size <= 4096) {
        size_t end = size;
        while (end > 0 && std::strchr(" \t\r\n", data[end - 1])) --end;
        for (size_t n = 0; n < end; ++n) KR_FUZZ_CHECK(ParseWhole(text.substr(0, n), nullptr, nullptr, nullptr) != 0);
    }

    std::string again;
    KR_FUZZ_CHECK(ParseWhole(written, &again, nullptr, nullptr) == 0);
    KR_FUZZ_CHECK(again == whole);
    KR_FUZZ_CHECK(ReadWithLibxml(written, nullptr) || libxmlFault(written));

    std::string nodeXml;
    if (DataNodeXml(text, &nodeXml)) KR_FUZZ_CHECK(ReadWithLibxml(nodeXml, nullptr) || libxmlFault(nodeXml));
    return 0;
}
