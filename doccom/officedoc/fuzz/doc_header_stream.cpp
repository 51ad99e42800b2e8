// The header stream reader on arbitrary streams:
//   - a read that hands out the stream a few bytes at a time ends as the whole read does (the
//     same blocks and text, or a failure both times);
//   - a header that reads is refused once its stream is cut by one byte;
//   - libxml2 itself, parsing the same text with network and document type declarations off,
//     finds as many blocks of the header's namespace, and never reads a text the reader refuses
//     as malformed as one with blocks;
//   - each block's text, written alone into a header as the controller writes a kept block,
//     reads as the same block first, whatever prefix (or none) named it in the read header.
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>

#include "../tests/officedoc_tools.h"
#include "baselib/KrBase.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderFormat.h"
#include "krfuzz.h"

namespace {

struct Outcome {
    bool read = false;
    std::u16string text;
    std::list<std::u16string> blocks;
    std::list<std::u16string> xml;
};

Outcome Read(const std::string& bytes, ULONG perRead)
{
    Outcome outcome;
    platform::com::ComPtr<IStream> stream = officedoctest::DripStream(bytes, perRead);
    KrDocHeaderReader reader;
    try {
        reader.ReadHeaderFromStream(stream.Get());
        outcome.read = true;
    } catch (const KrDocHeaderReader::MalformedHeaderException&) {
    }
    outcome.text = reader.HeaderXml();
    for (const auto& block : reader.Ablocks()) {
        outcome.blocks.push_back(block->Encoding() + u"|" + block->OuterBits() + u"|" + block->EnvelopeText());
        outcome.xml.push_back(block->AblockXml());
    }
    return outcome;
}

// The blocks libxml2 finds in the text, or -1 when it does not read it as a plain document.
int ReferenceBlocks(const std::u16string& text)
{
    std::string utf8;
    if (!platform::Utf16ToUtf8(text, utf8)) return -1;
    xmlDocPtr doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
    if (!doc) return -1;
    int count = -1;
    if (!doc->intSubset && xmlDocGetRootElement(doc)) {
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        std::string uri = KrBase::UTF8StringFromW(kIceNamespaceUri);
        xmlXPathRegisterNs(ctx, BAD_CAST "ice", BAD_CAST uri.c_str());
        xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST "//ice:ablock", ctx);
        count = result && result->nodesetval ? result->nodesetval->nodeNr : 0;
        if (result) xmlXPathFreeObject(result);
        xmlXPathFreeContext(ctx);
    }
    xmlFreeDoc(doc);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        xmlInitParser();
        return SUCCEEDED(CoInitialize(nullptr));
    }();
    KR_FUZZ_CHECK(ready);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    Outcome whole = Read(bytes, 1u << 20);
    ULONG piece = size ? 1 + data[size - 1] % 7 : 1;
    Outcome pieces = Read(bytes, piece);
    KR_FUZZ_CHECK(whole.read == pieces.read);
    KR_FUZZ_CHECK(whole.text == pieces.text);
    KR_FUZZ_CHECK(whole.blocks == pieces.blocks);
    if (!whole.text.empty()) {
        int reference = ReferenceBlocks(whole.text);
        if (whole.read) {
            KR_FUZZ_CHECK(reference == static_cast<int>(whole.blocks.size()));
            uint32_t count = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                             static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
            Outcome cut = Read(bytes.substr(0, 4 + count - 1), 1u << 20);
            KR_FUZZ_CHECK(!cut.read && cut.text.empty());
            auto block = whole.blocks.begin();
            for (const std::u16string& xml : whole.xml) {
                Outcome alone =
                    Read(officedoctest::Framed(DocHeaderOpening() + xml + u"\n" + kDocHeaderClosing), 1u << 20);
                KR_FUZZ_CHECK(alone.read && !alone.blocks.empty() && alone.blocks.front() == *block++);
            }
        } else if (reference < 0) {
            KR_FUZZ_CHECK(whole.blocks.empty());
        }
    }
    return 0;
}
