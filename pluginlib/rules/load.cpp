// Loading a rules file: libxml2 reads it (and validates it against the grammar file when there is
// one), then one walk over the root's children builds the rule set. Each check that fails writes
// one line to stderr naming the document and the element's line, and ends the load with 10.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "rules_internal.h"

namespace {

using namespace tgrules;

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
using Dtd = std::unique_ptr<xmlDtd, decltype(&xmlFreeDtd)>;
using ValidCtxt = std::unique_ptr<xmlValidCtxt, decltype(&xmlFreeValidCtxt)>;

// A failed check; the message has been written.
struct Refused {};

// The type test comes first because other nodes carry a name too: a processing instruction written
// with the target Rule would otherwise pass as a Rule element. The name comparison is exact, so
// case matters.
bool Named(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Cuts blanks at both ends and leaves inner ones: two spaces, "a b" and a newline give first = 2
// and last = 4, so substr(2, 3) returns "a b".
std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // Text of blanks alone ends here; substr with npos as its start would throw std::out_of_range,
    // which TgPolicyLoad does not catch.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Fills a policy it does not own while reading a document it does not own, so both must outlive
// it. A refusal leaves the policy half filled; the caller has to discard it.
class Walker {
public:
    // name_ borrows its characters from the document or from the caller's path, without a copy,
    // and serves only the messages.
    Walker(xmlDoc* doc, const char* rulesPath, TgPolicy& policy)
        : doc_(doc), name_(doc->URL ? reinterpret_cast<const char*>(doc->URL) : rulesPath), policy_(policy)
    {
    }

    // One pass in file order, so a default reaches only the rules after it: an encrypt rule placed
    // before DefaultEncryptFailAction "pass" keeps kTgDrop, one placed after it gets kTgPass. A
    // repeated default replaces the earlier one, several RuleSet elements append to one list, and
    // elements of other names are skipped. The root's own name is not looked at.
    void Document(xmlNode* root)
    {
        for (xmlNode* node = root->children; node; node = node->next) {
            if (Named(node, "DefaultPolicyLogging"))
                policy_.defaultLogging = Choice(node, "DefaultPolicyLogging", "yes", 1, "no", 0);
            else if (Named(node, "DefaultEncryptFailAction"))
                policy_.defaultEncryptFail = Choice(node, "DefaultEncryptFailAction", "pass", kTgPass, "drop", kTgDrop);
            else if (Named(node, "DefaultDecryptFailAction"))
                policy_.defaultDecryptFail = Choice(node, "DefaultDecryptFailAction", "pass", kTgPass, "drop", kTgDrop);
            else if (Named(node, "AddHeader"))
                policy_.added.push_back(HeaderOperation(node, "AddHeader"));
            else if (Named(node, "DelHeader"))
                policy_.deleted.push_back(HeaderOperation(node, "DelHeader"));
            else if (Named(node, "RuleSet"))
                for (xmlNode* rule = node->children; rule; rule = rule->next)
                    if (Named(rule, "Rule")) policy_.rules.push_back(ReadRule(rule));
        }
    }

private:
    // Leaves by exception, so Known and Required need no return value after calling it, and no
    // reader has to pass an error code upwards. Formats end with their own newline.
    [[noreturn]] void Refuse(xmlNode* node, const char* format, ...)
    {
        std::fprintf(stderr, "%s:%ld: parser error: ", name_, xmlGetLineNo(node));
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        throw Refused{};
    }

    // Keeps a missing attribute (nullopt) apart from an empty one (an empty string). libxml2 hands
    // over an allocated copy, which must go back through xmlFree.
    static std::optional<std::string> Attribute(xmlNode* node, const char* name)
    {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        if (!value) return std::nullopt;
        std::string text(reinterpret_cast<const char*>(value));
        xmlFree(value);
        return text;
    }

    // The element's text as it stands (the caller trims).
    std::string Text(xmlNode* node)
    {
        // The last argument asks for entity references to be replaced by their content; the parser
        // leaves them as nodes because XML_PARSE_NOENT is not given. An element without content
        // yields null, returned as an empty string.
        xmlChar* value = xmlNodeListGetString(doc_, node->children, 1);
        if (!value) return {};
        std::string text(reinterpret_cast<const char*>(value));
        xmlFree(value);
        return text;
    }

    // Looks at direct children only and returns the first, so a second HeaderName in the same
    // element has no effect.
    static xmlNode* Child(xmlNode* node, const char* name)
    {
        for (xmlNode* child = node->children; child; child = child->next)
            if (Named(child, name)) return child;
        return nullptr;
    }

    struct Word {
        const char* text;
        int value;
    };
    // The value of one of the attribute's words; any other word is refused.
    int Known(xmlNode* node, const char* attribute, const std::string& text, std::initializer_list<Word> words)
    {
        // Words are compared whole, with no trimming or case folding: "Yes" is refused where "yes"
        // is known.
        for (const Word& word : words)
            if (text == word.text) return word.value;
        Refuse(node, "Invalid %s attribute \"%s\"\n", attribute, text.c_str());
    }
    // A required attribute's value; missing, it is refused with the element's name.
    std::string Required(xmlNode* node, const char* attribute, const char* element)
    {
        // Only absence is refused here. An attribute written as "" passes and is then turned down
        // by Known as an invalid word.
        std::optional<std::string> value = Attribute(node, attribute);
        if (!value) Refuse(node, "Missing %s attribute for %s\n", attribute, element);
        return *value;
    }

    int Choice(xmlNode* node, const char* element, const char* first, int firstValue, const char* second,
               int secondValue)
    {
        return Known(node, "value", Required(node, "value", element), {{first, firstValue}, {second, secondValue}});
    }

    // Header names are printable US-ASCII without a colon.
    void CheckHeaderName(xmlNode* node, const std::string& name)
    {
        // As unsigned values, bytes from 0x80 up count as 128 or more and fail the upper bound;
        // space (32) and DEL (127) fall just outside the range. An empty name would pass the loop,
        // so callers refuse it beforehand.
        for (unsigned char c : name)
            if (c < 33 || c > 126 || c == ':')
                Refuse(node,
                       "Invalid HeaderName '%s': must be composed of printable US-ASCII characters (except for "
                       "colon)\n",
                       name.c_str());
    }

    HeaderOp HeaderOperation(xmlNode* node, const char* element)
    {
        HeaderOp op;
        // The words become a bit mask, so "always" is 4 + 2 + 1 = 7.
        op.when = Known(node, "when", Required(node, "when", element),
                        {{"encrypt", 4}, {"decrypt", 2}, {"pass", 1}, {"always", 7}});
        // The name is optional at this point: without the element, hasName stays false and name
        // stays empty, while an element holding only blanks is refused.
        if (xmlNode* name = Child(node, "HeaderName")) {
            op.name = Trim(Text(name));
            op.hasName = true;
            if (op.name.empty()) Refuse(node, "Missing HeaderName for %s\n", element);
            // The size test must stay first, since it keeps name[1] in range. "X-" alone, with
            // size 2, is accepted.
            if (op.name.size() < 2 || (op.name[0] != 'X' && op.name[0] != 'x') || op.name[1] != '-')
                Refuse(node, "HeaderName '%s' must be an extension header (i.e. begin with \"X-\")\n", op.name.c_str());
            CheckHeaderName(node, op.name);
        }
        if (xmlNode* value = Child(node, "HeaderValue")) op.value = Trim(Text(value));
        return op;
    }

    Rule ReadRule(xmlNode* node)
    {
        Rule rule;
        rule.action = Known(node, "action", Required(node, "action", "Rule"),
                            {{"encrypt", kTgEncrypt}, {"decrypt", kTgDecrypt}, {"pass", kTgPass}, {"drop", kTgDrop}});
        // The default is copied into the rule now, so later changes to the policy do not reach it.
        // With untouched defaults an encrypt rule gets kTgDrop and a decrypt rule kTgPass; pass
        // and drop rules start from kTgPass.
        rule.failAction = rule.action == kTgEncrypt   ? policy_.defaultEncryptFail
                          : rule.action == kTgDecrypt ? policy_.defaultDecryptFail
                                                      : kTgPass;
        // An explicit attribute overrides the default for any action, pass and drop included.
        if (const std::optional<std::string> fail = Attribute(node, "failAction"))
            rule.failAction = Known(node, "failAction", *fail, {{"pass", kTgPass}, {"drop", kTgDrop}});
        rule.logging = policy_.defaultLogging;
        if (const std::optional<std::string> logging = Attribute(node, "logging"))
            rule.logging = Known(node, "logging", *logging, {{"yes", 1}, {"no", 0}});
        // Both kinds of match go into one list, in document order.
        for (xmlNode* child = node->children; child; child = child->next) {
            if (Named(child, "Match"))
                rule.matches.push_back(ReadMatch(child));
            else if (Named(child, "MatchCustom"))
                rule.matches.push_back(ReadCustomMatch(child));
        }
        return rule;
    }

    Match ReadMatch(xmlNode* node)
    {
        Match match;
        // The field has to be known before the children are read: it decides how patterns split
        // into characters and whether MatchDirectory is allowed.
        match.kind = Known(node, "field", Required(node, "field", "Match"),
                           {{"envTo", kEnvTo},
                            {"envFrom", kEnvFrom},
                            {"hdrTo", kHdrTo},
                            {"hdrFrom", kHdrFrom},
                            {"hdrSubject", kHdrSubject}});
        for (xmlNode* child = node->children; child; child = child->next) {
            if (Named(child, "MatchString")) {
                const std::string text = Text(child);
                if (match.kind == kHdrSubject && !IsUtf8(text))
                    Refuse(child, "hdrSubject is not in valid UTF-8 format\n");
                // Subject patterns work on UTF-8 sequences, the others on bytes: "?" takes the two
                // bytes C3 A9 as one character in a subject, but only the first of them elsewhere.
                // An empty MatchString is kept and matches only an empty value.
                match.patterns.emplace_back(Trim(text), match.kind == kHdrSubject);
            } else if (Named(child, "MatchDirectory")) {
                match.directories.push_back(ReadDirectory(child, match.kind));
            }
        }
        return match;
    }

    DirectoryMatch ReadDirectory(xmlNode* node, int kind)
    {
        if (kind != kEnvTo && kind != kEnvFrom)
            Refuse(node, "MatchDirectory element only valid inside \"envTo\" and \"envFrom\" Match elements\n");
        DirectoryMatch entry;
        entry.directory = Known(node, "type", Required(node, "type", "MatchDirectory"), {{"ActiveDirectory", 0}});
        entry.test = Known(node, "test", Required(node, "test", "MatchDirectory"), {{"isMemberOf", 1}});
        entry.group = Trim(Text(node));
        if (entry.group.empty()) Refuse(node, "Missing Object for MatchDirectory\n");
        bool known = false;
        // Collects each group name once for the whole policy, in order of first use. The
        // comparison is exact, so "Staff" and "staff" are two entries.
        for (const std::string& group : policy_.groups) known = known || group == entry.group;
        if (!known) policy_.groups.push_back(entry.group);
        return entry;
    }

    Match ReadCustomMatch(xmlNode* node)
    {
        Match match;
        match.kind = kCustom;
        // Unlike the names in AddHeader and DelHeader, this one needs no "X-" prefix. Without the
        // element, hasHeader stays false.
        if (xmlNode* name = Child(node, "HeaderName")) {
            match.header = Trim(Text(name));
            match.hasHeader = true;
            if (match.header.empty()) Refuse(node, "Missing HeaderName for MatchCustom\n");
            CheckHeaderName(node, match.header);
        }
        for (xmlNode* child = node->children; child; child = child->next) {
            if (!Named(child, "MatchString")) continue;
            std::string pattern = Trim(Text(child));
            // Empty patterns are dropped here, whereas ReadMatch keeps them. Custom patterns are
            // always matched byte by byte.
            if (!pattern.empty()) match.patterns.emplace_back(std::move(pattern), false);
        }
        return match;
    }

    xmlDoc* doc_;
    const char* name_;
    TgPolicy& policy_;
};

// The validator's own messages, to stderr as well.
void ValidityMessage(void* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The stream is the userData that Validate puts in the context.
    std::vfprintf(static_cast<FILE*>(stream), format, args);
    va_end(args);
}

// libxml2's own messages of this thread held back while it lives: the load tells its failures in
// its own lines, and the person's terminal gets nothing of the parser's.
class QuietParser {
public:
    // The current handler is saved before the body replaces it, and the destructor puts it back on
    // every way out of the scope. Nested objects therefore restore in the right order.
    QuietParser() : context_(xmlGenericErrorContext), handler_(xmlGenericError)
    {
        xmlSetGenericErrorFunc(nullptr, Discard);
    }
    ~QuietParser() { xmlSetGenericErrorFunc(context_, handler_); }
    QuietParser(const QuietParser&) = delete;
    QuietParser& operator=(const QuietParser&) = delete;

private:
    static void Discard(void*, const char*, ...) {}
    void* context_;
    xmlGenericErrorFunc handler_;
};

int Validate(xmlDoc* doc, const char* rulesPath, const char* dtdPath)
{
    Dtd dtd(nullptr, xmlFreeDtd);
    {
        // Silence covers only the parsing of the grammar; the validator reports through the
        // context's own callbacks below.
        QuietParser quiet;
        dtd.reset(xmlParseDTD(nullptr, reinterpret_cast<const xmlChar*>(dtdPath)));
    }
    if (!dtd) {
        std::fprintf(stderr, "Couldn't parse DTD %s\n", dtdPath);
        return kTgInvalidRules;
    }
    ValidCtxt context(xmlNewValidCtxt(), xmlFreeValidCtxt);
    if (!context) {
        std::fprintf(stderr, "Couldn't allocate XML validation context\n");
        return kTgInvalidRules;
    }
    context->userData = stderr;
    context->error = ValidityMessage;
    context->warning = ValidityMessage;
    // Only 1 means valid, so every other result counts as a refusal.
    if (xmlValidateDtd(context.get(), doc, dtd.get()) != 1) {
        std::fprintf(stderr, "Document %s doesn't validate against %s\n", rulesPath, dtdPath);
        return kTgInvalidRules;
    }
    return kTgOk;
}

}  // namespace

// Writes the slot only on success, so after a failure the caller's pointer is still null.
// Ownership of the policy passes to the caller.
int TgPolicyLoad(TgPolicy** slot, const char* rulesPath, const char* dtdPath)
{
    // An occupied slot is refused, since overwriting it would lose the policy it holds.
    if (!slot || !rulesPath || *slot) return kTgBadArguments;
    // An empty file is the policy's way of holding no rules (it writes an empty text as an empty
    // file): no rule, and nothing to say.
    if (struct stat st{}; ::stat(rulesPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        // Returns before any validation, so the grammar plays no part for an empty file. The
        // policy keeps its member defaults.
        std::unique_ptr<TgPolicy> empty(new (std::nothrow) TgPolicy);
        if (!empty) return kTgOutOfMemory;
        *slot = empty.release();
        return kTgOk;
    }
    // No network and no external entities: the rules come from outside. libxml2's own messages
    // stay off the terminal; the line below tells the failure.
    Document doc(nullptr, xmlFreeDoc);
    {
        QuietParser quiet;
        doc.reset(xmlReadFile(rulesPath, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    }
    if (!doc) {
        std::fprintf(stderr, "Couldn't read in config file %s\n", rulesPath);
        return kTgUnreadableRules;
    }
    if (dtdPath) {
        if (const int status = Validate(doc.get(), rulesPath, dtdPath); status != kTgOk) return status;
    }
    // The nothrow form turns a failed allocation into a status; a throwing one here would escape,
    // being outside the try block.
    std::unique_ptr<TgPolicy> policy(new (std::nothrow) TgPolicy);
    if (!policy) return kTgOutOfMemory;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    try {
        // The walker is a temporary that ends with this statement, before the document whose URL
        // it borrows.
        if (root) Walker(doc.get(), rulesPath, *policy).Document(root);
    } catch (const Refused&) {
        // Refuse has already written the message. The unique_ptr frees the half-filled policy here
        // and in the branch below.
        return kTgInvalidRules;
    } catch (const std::bad_alloc&) {
        return kTgOutOfMemory;
    }
    *slot = policy.release();
    return kTgOk;
}
