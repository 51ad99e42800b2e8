// The client policy file, read once with libxml2: every key is an XPath from the document root, so
// an element counts wherever it stands.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/kernel.h"
#include "policy.h"

namespace {

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// Parsed in pieces by the push parser, as libxml2 parses a file it reads: parsing the whole text
// at once first copies it into a buffer of the parser's own, which with large templates cost
// about as much as the parse. The first bytes go in at creation, for the encoding.
Document Parse(const std::string& text, const char* name)
{
    constexpr size_t kPiece = size_t(1) << 16;
    const int head = static_cast<int>(std::min<size_t>(4, text.size()));
    xmlParserCtxtPtr context = xmlCreatePushParserCtxt(nullptr, nullptr, text.data(), head, name);
    if (!context) return Document(nullptr, xmlFreeDoc);
    // libxml2's messages go to the log, never to the person's terminal.
    xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool ok = true;
    for (size_t at = static_cast<size_t>(head); ok;) {
        const size_t n = std::min(kPiece, text.size() - at);
        const bool last = at + n == text.size();
        ok = xmlParseChunk(context, text.data() + at, static_cast<int>(n), last ? 1 : 0) == 0;
        at += n;
        if (last) break;
    }
    xmlDoc* doc = context->myDoc;
    context->myDoc = nullptr;
    if (!ok || !context->wellFormed) {
        if (const xmlError* error = xmlCtxtGetLastError(context); error && error->message) {
            KrScopeLogger trace("KrPluginLib", "Policy::Parse", 5);
            trace.WriteAt(2, std::string(name) + ":" + std::to_string(error->line) + ": " + error->message);
        }
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(context);
    return Document(doc, xmlFreeDoc);
}

// The node set of an expression, or none; the caller frees the result.
xmlXPathObjectPtr Evaluate(xmlDoc* doc, const char* expression)
{
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(doc),
                                                                             xmlXPathFreeContext);
    if (!context) return nullptr;
    return xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), context.get());
}

bool XPathExists(xmlDoc* doc, const char* expression)
{
    xmlXPathObjectPtr result = Evaluate(doc, expression);
    const bool exists = result && result->nodesetval && result->nodesetval->nodeNr > 0 && result->nodesetval->nodeTab;
    xmlXPathFreeObject(result);
    return exists;
}

std::string XPathText(xmlDoc* doc, const char* expression)
{
    xmlXPathObjectPtr result = Evaluate(doc, expression);
    std::string text;
    if (result && result->nodesetval && result->nodesetval->nodeNr > 0 && result->nodesetval->nodeTab) {
        const xmlNode* node = result->nodesetval->nodeTab[0];
        const xmlNode* only = node->type == XML_ELEMENT_NODE ? node->children : nullptr;
        // An element holding one text or CDATA node (a template, say) gives that text as it stands,
        // without the copy of it that xmlNodeGetContent makes first.
        if (only && !only->next && (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE)) {
            if (only->content) text = reinterpret_cast<const char*>(only->content);
        } else if (xmlChar* content = xmlNodeGetContent(node)) {
            text = reinterpret_cast<const char*>(content);
            xmlFree(content);
        }
    }
    xmlXPathFreeObject(result);
    return text;
}

const std::string kBlanks = " \r\t\n";

std::string Trimmed(const std::string& text)
{
    return KrBase::TrimStringA(text, kBlanks);
}

// Leading blanks, an optional sign, the digits up to the first other character (0 without any);
// the default when the text is empty.
int XPathInt(xmlDoc* doc, const char* expression, int defaultValue)
{
    const std::string text = XPathText(doc, expression);
    if (text.empty()) return defaultValue;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Beyond the int's range the number is cut to it rather than wrapped.
        if (value > 2147483648LL) value = 2147483648LL;
    }
    value = negative ? -value : value;
    if (value > 2147483647LL) value = 2147483647LL;
    return static_cast<int>(value);
}

std::vector<std::string> XPathLines(xmlDoc* doc, const char* expression)
{
    std::vector<std::string> lines;
    const std::string text = XPathText(doc, expression);
    if (text.empty()) return lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        lines.push_back(KrBase::TrimStringA(text.substr(start, end - start), " \r\t"));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

std::set<std::string> XPathPatternSet(xmlDoc* doc, const char* expression)
{
    std::vector<std::string> lines = XPathLines(doc, expression);
    std::set<std::string> set(lines.begin(), lines.end());
    set.erase(std::string());
    return set;
}

bool MatchesAnyPattern(const std::set<std::string>& patterns, const std::string& name)
{
    const std::string lowered = KrBase::LoweredStringA(name);
    for (const std::string& pattern : patterns)
        if (KrBase::WildcardMatch(KrBase::LoweredStringA(pattern), lowered)) return true;
    return false;
}

}  // namespace

bool IsClientPolicyDocument(const std::string& bytes)
{
    static const std::string start = "<clientPolicy";
    return bytes.size() >= start.size() && bytes.compare(0, start.size(), start) == 0 &&
           bytes.find("<qlrTemplate") != std::string::npos;
}

KrStoredPolicyImpl::KrStoredPolicyImpl(std::shared_ptr<KrStored> store) : store_(std::move(store)) {}

bool KrStoredPolicyImpl::Init(const std::u16string& path, bool takeRulesFile)
{
    return loaded_ || InitPrimitive(path, takeRulesFile);
}

bool KrStoredPolicyImpl::InitPrimitive(const std::u16string& path, bool takeRulesFile)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredPolicyImpl::InitPrimitive");
    std::string text = KrBase::ReadFileToString(path);
    if (text.empty()) return false;
    Document doc = Parse(text, "noname.xml");
    if (!doc) return false;
    xmlDoc* d = doc.get();

    secureConversations_ = XPathExists(d, "//secureConversations[@value='1']");
    prefetch_ = XPathExists(d, "//signerKeyPreFetch[@value='1']");
    bccSupport_ = XPathExists(d, "//bccSupport[@value='1']");
    version_ = XPathInt(d, "//clientPolicy/@version", 0);
    decryptionSettings_ = XPathInt(d, "//decryptionSettings/@value", 0);
    passwordCaching_ = XPathInt(d, "//passwordCaching/@value", 0);
    // Without a purge time nothing is purged: 0 would purge every key at each refresh.
    keyPurgeTime_ = XPathInt(d, "//keyPurgeTime/@value", -1);
    refreshNegative_ = XPathInt(d, "//parameterRefreshRate/@negative", 60);
    refreshPositive_ = XPathInt(d, "//parameterRefreshRate/@positive", 3600);
    bccHeaderName_ = KrBase::WStringFromUTF8(Trimmed(XPathText(d, "//bccXHeaderName")));
    bccHeaderValue_ = KrBase::WStringFromUTF8(Trimmed(XPathText(d, "//bccXHeaderValue")));
    footer_ = KrBase::WStringFromUTF8(XPathText(d, "//messageFooter"));
    headerInternalAndProvisioned_ = Trimmed(XPathText(d, "//messageHeaderInternalAndProvisioned"));
    headerInternal_ = Trimmed(XPathText(d, "//messageHeaderInternal"));
    qlrTemplate_ = XPathText(d, "//qlrTemplate");
    msgBodyTemplate_ = XPathText(d, "//msgBodyTemplate");
    qlr2Template_ = XPathText(d, "//qlr2Template");

    // The rules file's text comes first; the embedded rules only when the file gives none.
    rules_.clear();
    rulesFileUnreadable_ = false;
    if (takeRulesFile) {
        rules_ = KrBase::ReadFileToString(rulesXmlPath_);
        // A file that is there but cannot be read, or is cut, is not "no rule": the rules it held
        // may ask for encryption, so whoever asks the rules is told they cannot be read.
        WIN32_FILE_ATTRIBUTE_DATA there{};
        const bool present = !rulesXmlPath_.empty() &&
                             GetFileAttributesExW(rulesXmlPath_.c_str(), GetFileExInfoStandard, &there) != FALSE;
        const bool holdsBytes = present && (there.nFileSizeLow != 0 || there.nFileSizeHigh != 0);
        bool wellFormed = false;
        try {
            wellFormed = !rules_.empty() && Parse(rules_, "rules.xml") != nullptr;
        } catch (...) {
        }
        if (holdsBytes && !wellFormed) {
            rulesFileUnreadable_ = true;
            rules_.clear();
            trace.WriteAt(1, "The encryption rules file " + KrBase::UTF8StringFromW(rulesXmlPath_) +
                                 " cannot be read or is cut; messages are treated as ones the rules ask to "
                                 "encrypt.");
        }
    }
    if (rules_.empty()) rules_ = XPathText(d, "//encryptRules");
    bool confirmed = false;
    try {
        if (!rules_.empty()) {
            Document rules = Parse(rules_, "rules.xml");
            confirmed = rules && XPathExists(rules.get(), "/Document/RuleSet");
        }
    } catch (...) {
        trace.WriteAt(2, "Unknown exception");
    }
    if (!confirmed) rules_.clear();

    aggressiveDistricts_ = XPathPatternSet(d, "//parameterAggressiveDistricts");
    localDomains_ = XPathPatternSet(d, "//localDomains");
    trustedDistricts_ = XPathPatternSet(d, "//trustedDistricts");
    provisionedUsers_ = XPathPatternSet(d, "//provisionedUserList");
    const std::vector<std::string> local = XPathLines(d, "//localDomains");
    if (!local.empty()) localDomain_ = KrBase::WStringFromUTF8(local.front());
    provisionedUserDistrict_ = KrBase::LoweredStringA(Trimmed(XPathText(d, "//provisionedUserDistrict")));
    fallThroughDistrict_ = KrBase::LoweredStringA(Trimmed(XPathText(d, "//fallThroughDistrict")));
    defaultQln_ =
        KrBase::LoweredStringA(Trimmed(KrBase::AStringFromW(KrBase::WStringFromUTF8(XPathText(d, "//defaultQLN")))));

    xml_ = std::move(text);
    loaded_ = true;
    return true;
}

bool KrStoredPolicyImpl::IsParameterAggressiveDistrict(const std::string& name)
{
    return MatchesAnyPattern(aggressiveDistricts_, name);
}

bool KrStoredPolicyImpl::IsLocalDomain(const std::string& name)
{
    return MatchesAnyPattern(localDomains_, name);
}

bool KrStoredPolicyImpl::IsTrustedDistrict(const std::string& name)
{
    return MatchesAnyPattern(trustedDistricts_, name);
}

bool KrStoredPolicyImpl::IsProvisionedUser(const std::string& name)
{
    return MatchesAnyPattern(provisionedUsers_, name);
}

bool KrStoredPolicyImpl::IsProvisionedUserDistrict(const std::string& name)
{
    return KrBase::LoweredStringA(name) == provisionedUserDistrict_;
}

bool KrStoredPolicyImpl::IsFallThroughDistrict(const std::string& name)
{
    return KrBase::LoweredStringA(name) == fallThroughDistrict_;
}
