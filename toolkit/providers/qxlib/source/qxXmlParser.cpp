// The byte-at-a-time XML parser of the key-server support library and the handlers that build
// the element tree.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/qxlib/source/qxxml.h"

// Turns a stream of bytes into a tree of element and text nodes, refusing input outside a small
// subset of XML. qxXmlParserParse reads chunks and passes each byte to qxXmlParserParseChar,
// except for plain stretches of text and attribute values, which it checks and appends in bulk.
// The state machine gathers names, values and text in the parser's buffers and calls the handlers
// at each tag and text boundary. The handlers link nodes under parser->root and keep the currently
// open elements on parser->open. qxXmlParserFinish then decides whether the document was complete.
static constexpr const char* kTarnModule = "providers/qxlib/source/qxXmlParser";

namespace {

// What the parser has just read and so what it may accept next. For <a b="1"> the states run
// kStart, kAfterOpen, kTagName, kBetweenAttributes, kAttributeName, kAfterEquals, kAttributeValue,
// kAfterValue and kContent.
enum State : int32_t {
    kStart = 0,
    kAfterOpen = 1,
    kTagName = 2,
    kBetweenAttributes = 3,
    kAttributeName = 4,
    kAfterEquals = 5,
    kAttributeValue = 6,
    kContent = 7,
    kAfterSlash = 8,
    // Kept apart from kBetweenAttributes so that a second attribute directly after a closing
    // quote, as in a="1"b="2", is refused.
    kAfterValue = 9,
    // There is no way out of this state: qxXmlParserParseChar refuses any further byte.
    kError = 10,
    kTextEntity = 11,
    kAttributeEntity = 12,
};

// Groups bytes by their role in markup. Letters, digits and whatever else has no entry of its own
// are kOther, so name characters are tested separately.
enum ByteClass : unsigned char {
    kOther = 0,
    kSpace,
    kOpen,
    kClose,
    kSlash,
    kEquals,
    kQuote,
    kAmpersand,
    kSemicolon,
    kNul,
};

// Built at compile time with one entry for each value of an unsigned char, so a lookup needs no
// bounds check.
struct ClassTable {
    unsigned char of[256];
    constexpr ClassTable() : of{}
    {
        // Codes 11 and 12 are classed as blanks here, but AcceptByte refuses them before the class
        // is looked at.
        for (int c = 9; c <= 13; ++c) of[c] = kSpace;
        of[static_cast<unsigned char>(' ')] = kSpace;
        of[static_cast<unsigned char>('<')] = kOpen;
        of[static_cast<unsigned char>('>')] = kClose;
        of[static_cast<unsigned char>('/')] = kSlash;
        of[static_cast<unsigned char>('=')] = kEquals;
        of[static_cast<unsigned char>('"')] = kQuote;
        of[static_cast<unsigned char>('&')] = kAmpersand;
        of[static_cast<unsigned char>(';')] = kSemicolon;
        of[0] = kNul;
    }
};
constexpr ClassTable kClasses;

// Names are limited to ASCII name characters, a subset of what XML allows that covers every name
// the key server and the policies use.
bool IsNameStart(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool IsNameChar(unsigned char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsXmlChar(uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Follows the input's UTF-8 one byte at a time; false for a byte that makes it anything but a
// sequence of XML characters (control bytes, overlong or truncated forms, surrogates, U+FFFE).
bool AcceptByte(QXXmlParser* parser, unsigned char c)
{
    if (parser->utf8Need == 0) {
        if (c < 0x80) return IsXmlChar(c);
        // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only values beyond
        // U+10FFFF, so neither is taken as a lead byte. A continuation byte without a lead is
        // refused in the same way.
        if (c >= 0xC2 && c <= 0xDF) {
            parser->utf8Need = 1;
            parser->utf8Value = c & 0x1Fu;
            parser->utf8Min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            parser->utf8Need = 2;
            parser->utf8Value = c & 0x0Fu;
            parser->utf8Min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            parser->utf8Need = 3;
            parser->utf8Value = c & 0x07u;
            parser->utf8Min = 0x10000;
        } else {
            return false;
        }
        return true;
    }
    if ((c & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC while
    // utf8Need drops from 2 to 0. These fields live in the parser, so a character may be split
    // between two chunks.
    parser->utf8Value = (parser->utf8Value << 6) | (c & 0x3Fu);
    if (--parser->utf8Need != 0) return true;
    // The full value is judged at the last byte. E0 80 80 gives 0, which is below utf8Min 0x800
    // and so overlong; ED A0 80 gives the surrogate 0xD800, which IsXmlChar refuses.
    return parser->utf8Value >= parser->utf8Min && IsXmlChar(parser->utf8Value);
}

// Reports the error and also stops the parser for good, so the bytes after a refused one cannot be
// read as a fresh start.
int Fail(QXXmlParser* parser, int status, TnLibCtx* libCtx, const char* function)
{
    parser->state = kError;
    TARN_LOG_NAMED(libCtx, nullptr, status, TN_LOG_ORIGIN, function);
    return status;
}

// Expects a code point already checked by IsXmlChar, which keeps it within four bytes. For example
// 0xE9 becomes C3 A9.
int AppendUtf8(QXStringBuffer* buffer, uint32_t cp, TnLibCtx* libCtx)
{
    char out[4];
    uint32_t n;
    if (cp < 0x80) {
        out[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        out[0] = char(0xF0 | (cp >> 18));
        out[1] = char(0x80 | ((cp >> 12) & 0x3F));
        out[2] = char(0x80 | ((cp >> 6) & 0x3F));
        out[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    }
    return qxStringBufferAppendBytes(buffer, out, n, libCtx);
}

// Decodes the entity name collected in parser->entity and appends its characters to target. An
// unknown name, a malformed number, or a number that is no XML character is refused: dropping it
// would read a different document than the one sent.
int DecodeEntity(QXXmlParser* parser, QXStringBuffer* target, TnLibCtx* libCtx)
{
    const char* name = parser->entity->data;
    const uint32_t length = parser->entity->count;
    struct Named {
        const char* name;
        char value;
    };
    static constexpr Named kNamed[] = {{"quot", '"'}, {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}};
    for (const Named& named : kNamed) {
        // A plain string comparison covers the whole name, because AcceptByte lets no NUL byte
        // into the buffer.
        if (std::strcmp(name, named.name) == 0) return qxStringBufferAppend(target, named.value, libCtx);
    }
    if (length < 2 || name[0] != '#') return TN_ERROR_INVALID_INPUT;
    // Only a lower-case x marks a hexadecimal number; after "#X" the X is taken as a decimal digit
    // and refused.
    const bool hex = name[1] == 'x';
    const uint32_t first = hex ? 2 : 1;
    // Refuses "#x" with no digits behind it.
    if (first >= length) return TN_ERROR_INVALID_INPUT;
    uint32_t cp = 0;
    for (uint32_t i = first; i < length; ++i) {
        const char c = name[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = uint32_t(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = uint32_t(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = uint32_t(c - 'A' + 10);
        } else {
            return TN_ERROR_INVALID_INPUT;
        }
        cp = cp * (hex ? 16 : 10) + digit;
        // Checking after each digit keeps cp small enough that the next multiplication cannot
        // wrap. For "#x41" cp goes 4, then 65, which is "A".
        if (cp > 0x10FFFF) return TN_ERROR_INVALID_INPUT;
    }
    // A number in range can still be no character, such as 0 or a surrogate.
    if (!IsXmlChar(cp)) return TN_ERROR_INVALID_INPUT;
    return AppendUtf8(target, cp, libCtx);
}

// Starts a fresh tag: the name and attribute buffers are emptied and the tag has no table yet.
void BeginTag(QXXmlParser* parser, TnLibCtx* libCtx)
{
    qxStringBufferReset(parser->tagName);
    qxStringBufferReset(parser->attributeName);
    qxStringBufferReset(parser->attributeValue);
    qxTableDestroy(&parser->attributes, libCtx);
    parser->selfClosing = 0;
    parser->inTag = 1;
}

// Files the finished name and value under the current tag.
int PutAttribute(QXXmlParser* parser, TnLibCtx* libCtx)
{
    // The table is made at the first attribute, so a tag without attributes hands a null table to
    // the handler.
    if (!parser->attributes) {
        int status = qxTableCreate(&parser->attributes, libCtx);
        if (status != TN_SUCCESS) return status;
    }
    // A name given twice would let the later value silently replace the earlier.
    if (qxTableGet(parser->attributes, parser->attributeName->data)) return TN_ERROR_INVALID_INPUT;
    int status = qxTablePut(parser->attributes, parser->attributeName->data, parser->attributeValue->data, libCtx);
    // The next name is appended byte by byte, so both buffers must be empty again by then. The
    // table keeps its own copies.
    qxStringBufferReset(parser->attributeName);
    qxStringBufferReset(parser->attributeValue);
    return status;
}

// Passes a complete tag to the matching handler. The leading "/" kept in tagName marks an end tag
// and is left out of the name it passes on, so "/a" arrives as "a".
int DispatchTag(QXXmlParser* parser, TnLibCtx* libCtx)
{
    parser->inTag = 0;
    const char* name = parser->tagName->data;
    int status;
    if (name[0] == '/') {
        qxTableDestroy(&parser->attributes, libCtx);
        status = parser->endTag(parser, name + 1, libCtx);
    } else {
        QXTableNode* table = parser->attributes;
        parser->attributes = nullptr;  // the handler owns it from here, also when it fails
        status = parser->startTag(parser, name, table, parser->selfClosing, libCtx);
    }
    // Emptied only after the handler returns, because name points into this buffer.
    qxStringBufferReset(parser->tagName);
    return status;
}

// The innermost open element; the stack must not be empty.
QXXmlNode* OpenElement(const QXXmlParser* parser)
{
    return static_cast<QXXmlNode*>(parser->open->items[parser->open->count - 1]);
}

// Takes over attributes on each path: they end up in the new node or are destroyed here. The depth
// limit applies to self-closing elements too, and it bounds the recursion of qxXmlNodeDestroy.
int HandleStartTag(QXXmlParser* parser, const char* name, QXTableNode* attributes, int selfClosing, TnLibCtx* libCtx)
{
    static constexpr const char* kName = "qxXmlHandleStartTag";
    int status = TN_SUCCESS;
    QXXmlNode* node = nullptr;
    if (parser->root && parser->open->count == 0) {
        status = TN_ERROR_INVALID_INPUT;  // a second root element
    } else if (parser->open->count >= kQxMaxDepth) {
        status = TN_ERROR_INVALID_INPUT;  // nested deeper than any document of ours
    } else {
        status = qxXmlNodeCreateWithText(QX_XML_NODE_ELEMENT, name, uint32_t(std::strlen(name)), &node, libCtx);
    }
    if (status == TN_SUCCESS) {
        node->attributes = attributes;
        // The node owns the table now; clearing the local keeps the failure path below from
        // freeing it a second time.
        attributes = nullptr;
        if (!parser->root) {
            parser->root = node;
        } else {
            status = qxXmlNodeAddChild(OpenElement(parser), node, libCtx);
            // The node never reached the tree, so it is destroyed here together with its
            // attributes.
            if (status != TN_SUCCESS) qxXmlNodeDestroy(&node, libCtx);
        }
    }
    // Once in the tree the node belongs to it, also when it cannot be opened.
    if (status == TN_SUCCESS && !selfClosing) status = qxStackPush(parser->open, node, libCtx);
    if (status != TN_SUCCESS) {
        qxTableDestroy(&attributes, libCtx);
        TARN_LOG_NAMED(libCtx, nullptr, status, TN_LOG_ORIGIN, kName);
    }
    return status;
}

// Closes the innermost open element, whose name has to match, so crossed tags such as <a><b></a>
// are refused.
int HandleEndTag(QXXmlParser* parser, const char* name, TnLibCtx* libCtx)
{
    static constexpr const char* kName = "qxXmlHandleEndTag";
    if (parser->open->count == 0) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, kName);
        return TN_ERROR_NULL_ARG;
    }
    if (std::strcmp(OpenElement(parser)->name, name) != 0) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_INVALID_INPUT, TN_LOG_ORIGIN, kName);
        return TN_ERROR_INVALID_INPUT;
    }
    // Popping only ends the element's turn as parent; the node itself stays in the tree.
    return qxStackPop(parser->open, nullptr, libCtx);
}

// Adds one text node to the innermost open element. Empty runs are stored too while an element is
// open: in <a><b/></a> the element a gets an empty text, b and another empty text as children, so
// code that walks children must expect them.
int HandleText(QXXmlParser* parser, const char* text, uint32_t length, TnLibCtx* libCtx)
{
    static constexpr const char* kName = "qxXmlHandleText";
    if (parser->open->count == 0) {
        // Between a closed root and a following tag there is nothing to attach to: an empty run
        // is no text (so a second root is reported as such), anything else is refused.
        if (length == 0) return TN_SUCCESS;
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, kName);
        return TN_ERROR_NULL_ARG;
    }
    QXXmlNode* node = nullptr;
    int status = qxXmlNodeCreateWithText(QX_XML_NODE_TEXT, text, length, &node, libCtx);
    if (status == TN_SUCCESS) status = qxXmlNodeAddChild(OpenElement(parser), node, libCtx);
    if (status != TN_SUCCESS) {
        // Reached with a node that was not linked, or with null when it could not be created.
        qxXmlNodeDestroy(&node, libCtx);
        TARN_LOG_NAMED(libCtx, nullptr, status, TN_LOG_ORIGIN, kName);
    }
    return status;
}

// Runs of bytes that only accumulate in the current state are appended in one step; the result is
// the same as feeding them one by one through qxXmlParserParseChar.
size_t RunLength(const unsigned char* bytes, size_t n, unsigned char stop1, unsigned char stop2, unsigned char stop3)
{
    size_t i = 0;
    while (i < n) {
        const unsigned char cls = kClasses.of[bytes[i]];
        // A NUL also ends the run, whatever the stop classes are, and so goes through
        // qxXmlParserParseChar.
        if (cls == stop1 || cls == stop2 || cls == stop3 || cls == kNul) break;
        ++i;
    }
    return i;
}

}  // namespace

int qxXmlParserCreate(QXXmlParser** out, TnLibCtx* libCtx)
{
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    auto* parser = static_cast<QXXmlParser*>(TARN_ALLOC_ZERO(libCtx, sizeof(QXXmlParser), 0));
    if (!parser) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // These pointers are what qxXmlParserParseChar calls, so the tree is built only through them.
    parser->startTag = HandleStartTag;
    parser->endTag = HandleEndTag;
    parser->text = HandleText;
    parser->state = kStart;
    int status = qxStringBufferCreate(&parser->tagName, libCtx);
    if (status == TN_SUCCESS) status = qxStringBufferCreate(&parser->attributeName, libCtx);
    if (status == TN_SUCCESS) status = qxStringBufferCreate(&parser->attributeValue, libCtx);
    if (status == TN_SUCCESS) status = qxStringBufferCreate(&parser->textBuffer, libCtx);
    if (status == TN_SUCCESS) status = qxStringBufferCreate(&parser->entity, libCtx);
    if (status == TN_SUCCESS) status = qxStackCreate(&parser->open, libCtx);
    if (status != TN_SUCCESS) {
        // Destroying a half-built parser works because the record was zeroed and the destroy
        // functions return early on members that are still null.
        qxXmlParserDestroy(&parser, libCtx);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *out = parser;
    return TN_SUCCESS;
}

namespace {

// The tag being read is an end tag (its name begins with "/").
bool InEndTag(const QXXmlParser* parser)
{
    return parser->tagName->count > 0 && parser->tagName->data[0] == '/';
}

// Nothing but the "/" of an end tag has been read of the name yet.
bool NameEmpty(const QXXmlParser* parser)
{
    // Needed because the "/" is stored as part of the name: after "</" the count is 1, yet no name
    // character has been read.
    return parser->tagName->count == 0 || (parser->tagName->count == 1 && InEndTag(parser));
}

// Once the root element is closed only blanks and a following tag (refused as a second root) may
// come.
bool AfterRoot(const QXXmlParser* parser)
{
    return parser->root && parser->open->count == 0;
}

}  // namespace

// Feeds one byte to the state machine. A byte either moves the state, is added to a buffer or
// fails the parse, and a tag is dispatched at its closing ">". The parser must not be null.
int qxXmlParserParseChar(QXXmlParser* parser, unsigned char c, TnLibCtx* libCtx)
{
    static constexpr const char* kName = "qxXmlParserParseChar";
    // The UTF-8 check comes before any state sees the byte, so a markup byte in the middle of a
    // multi-byte character is refused rather than acted upon.
    if (parser->state == kError || !AcceptByte(parser, c)) return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
    const unsigned char cls = kClasses.of[c];
    int status = TN_SUCCESS;
    switch (parser->state) {
        case kStart:
            if (cls == kSpace) return TN_SUCCESS;
            if (cls != kOpen) return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            parser->state = kAfterOpen;
            return TN_SUCCESS;
        case kAfterOpen:
            // Anything but a name or "/" is refused after "<", and with it comments, CDATA
            // sections, processing instructions and document type declarations.
            if (cls != kSlash && !IsNameStart(c)) return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            BeginTag(parser, libCtx);
            status = qxStringBufferAppend(parser->tagName, char(c), libCtx);
            parser->state = kTagName;
            break;
        case kTagName:
            if (cls == kClose || cls == kSlash || cls == kSpace) {
                // Refuses a tag without a name, such as "</>", and an end tag that also closes
                // itself, such as "</a/>".
                if (NameEmpty(parser) || (cls == kSlash && InEndTag(parser))) {
                    return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
                }
            } else if (NameEmpty(parser) ? !IsNameStart(c) : !IsNameChar(c)) {
                return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            }
            if (cls == kClose) {
                parser->state = kContent;
                status = DispatchTag(parser, libCtx);
            } else if (cls == kSlash) {
                parser->state = kAfterSlash;
            } else if (cls == kSpace) {
                qxStringBufferReset(parser->attributeName);
                qxStringBufferReset(parser->attributeValue);
                parser->state = kBetweenAttributes;
            } else {
                status = qxStringBufferAppend(parser->tagName, char(c), libCtx);
            }
            break;
        case kBetweenAttributes:
        case kAfterValue:
            if (cls == kSpace) {
                // After a value this blank is the separator that lets another attribute begin.
                parser->state = kBetweenAttributes;
                break;
            }
            if (cls == kClose) {
                parser->state = kContent;
                status = DispatchTag(parser, libCtx);
                break;
            }
            // An end tag carries no attributes, and attributes are set apart by blanks.
            if (InEndTag(parser) || (cls != kSlash && (parser->state == kAfterValue || !IsNameStart(c)))) {
                return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            }
            // A "/" may follow a value directly, as in <a b="1"/>, while a further attribute may
            // not.
            if (cls == kSlash) {
                parser->state = kAfterSlash;
            } else {
                status = qxStringBufferAppend(parser->attributeName, char(c), libCtx);
                parser->state = kAttributeName;
            }
            break;
        case kAttributeName:
            // A blank inside a name or before "=" is refused, as a blank after it is.
            if (cls == kEquals) {
                parser->state = kAfterEquals;
            } else if (IsNameChar(c)) {
                status = qxStringBufferAppend(parser->attributeName, char(c), libCtx);
            } else {
                return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            }
            break;
        case kAfterEquals:
            // Only double quotes open a value, and no blank may stand between "=" and the quote.
            if (cls != kQuote) return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            parser->state = kAttributeValue;
            break;
        case kAttributeValue:
            if (cls == kQuote) {
                // If storing the attribute fails, the state set on the next line is replaced by
                // kError at the end of the function.
                status = PutAttribute(parser, libCtx);
                parser->state = kAfterValue;
            } else if (cls == kAmpersand) {
                qxStringBufferReset(parser->entity);
                parser->state = kAttributeEntity;
            } else if (cls == kOpen) {
                // A bare "<" may not appear in a value; it has to be written as a reference. A
                // bare ">" is accepted.
                return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            } else {
                status = qxStringBufferAppend(parser->attributeValue, char(c), libCtx);
            }
            break;
        case kContent:
            // Behind the closed root only blanks and "<" get past this point, and the "<" then
            // leads to a refusal in the handlers.
            if (AfterRoot(parser) && cls != kSpace && cls != kOpen) {
                return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            }
            if (cls == kOpen) {
                // Text is handed over only when the next tag begins, so references do not split
                // it: "a&amp;b" arrives as the single text "a&b".
                status = parser->text(parser, parser->textBuffer->data, parser->textBuffer->count, libCtx);
                qxStringBufferReset(parser->textBuffer);
                parser->state = kAfterOpen;
            } else if (cls == kAmpersand) {
                qxStringBufferReset(parser->entity);
                parser->state = kTextEntity;
            } else {
                // The sequence "]]>" is not allowed in text. brackets counts the "]" bytes
                // directly before this one, so "]>" passes and "]]]>" is refused.
                if (cls == kClose && parser->brackets >= 2) return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
                parser->brackets = c == ']' ? parser->brackets + 1 : 0;
                status = qxStringBufferAppend(parser->textBuffer, char(c), libCtx);
            }
            // A reference or a tag breaks a row of brackets, so "]&amp;]>" is accepted.
            if (parser->state != kContent) parser->brackets = 0;
            break;
        case kAfterSlash:
            if (cls != kClose) return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            // Set before the dispatch, since the start handler uses it to decide whether the
            // element stays open.
            parser->selfClosing = 1;
            parser->state = kContent;
            status = DispatchTag(parser, libCtx);
            break;
        case kTextEntity:
        case kAttributeEntity:
            if (cls == kSemicolon) {
                const bool inText = parser->state == kTextEntity;
                // The decoded character goes straight into the buffer and not through the state
                // machine, so "&lt;" becomes text and cannot open a tag.
                status = DecodeEntity(parser, inText ? parser->textBuffer : parser->attributeValue, libCtx);
                parser->state = inText ? kContent : kAttributeValue;
            } else if (IsNameChar(c) || (c == '#' && parser->entity->count == 0)) {
                status = qxStringBufferAppend(parser->entity, char(c), libCtx);
            } else {
                return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
            }
            break;
        default:
            return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
    }
    // Failures that come back from a handler or a buffer stop the parser here; refusals of the
    // byte itself have already returned through Fail.
    if (status != TN_SUCCESS) {
        parser->state = kError;
        TARN_LOG_NAMED(libCtx, nullptr, status, 0, kName);
    }
    return status;
}

// Has to be called once after the last byte. Until then a document that is merely cut short looks
// no different from one still arriving.
int qxXmlParserFinish(QXXmlParser* parser, TnLibCtx* libCtx)
{
    static constexpr const char* kName = "qxXmlParserFinish";
    if (!parser) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, kName);
        return TN_ERROR_NULL_ARG;
    }
    // A cut document must not read as a shorter one: the root has to be closed, and no character,
    // tag or reference may be left half read.
    if (parser->state != kContent || parser->utf8Need != 0 || !AfterRoot(parser)) {
        return Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, kName);
    }
    return TN_SUCCESS;
}

// Reads the stream to its end and finishes the document. Parser state carries over between chunks,
// so a tag, reference or character may lie across a chunk boundary.
int qxXmlParserParse(QXXmlParser* parser, QXInputStream* stream, TnLibCtx* libCtx)
{
    static constexpr const char* kName = "qxXmlParserParse";
    if (!parser || !stream) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, kName);
        return TN_ERROR_NULL_ARG;
    }
    // Leading blanks go through the parser, which refuses the control bytes among them.
    int status = TN_SUCCESS;
    unsigned char chunk[4096];
    for (;;) {
        uint32_t got = 0;
        status = stream->read(stream, chunk, sizeof(chunk), &got);
        if (status != TN_SUCCESS || got == 0) break;
        size_t i = 0;
        while (i < got && status == TN_SUCCESS) {
            size_t run = 0;
            QXStringBuffer* target = nullptr;
            // After the root the fast path is off, because there each byte must be checked for
            // being a blank.
            if (parser->state == kContent && !AfterRoot(parser)) {
                // Stopping at ">" leaves the "]]>" check to qxXmlParserParseChar, which relies on
                // the brackets count kept up to date below.
                run = RunLength(chunk + i, got - i, kOpen, kAmpersand, kClose);
                target = parser->textBuffer;
            } else if (parser->state == kAttributeValue) {
                // Stops at the closing quote, at a reference, and at "<", which must reach the
                // state machine to be refused.
                run = RunLength(chunk + i, got - i, kQuote, kAmpersand, kOpen);
                target = parser->attributeValue;
            }
            if (run) {
                // The whole run is checked before any of it is appended. Reusing AcceptByte keeps
                // the UTF-8 state right for the byte that follows the run.
                for (size_t k = 0; k < run; ++k) {
                    if (!AcceptByte(parser, chunk[i + k])) {
                        status = Fail(parser, TN_ERROR_INVALID_INPUT, libCtx, "qxXmlParserParseChar");
                        break;
                    }
                    if (target == parser->textBuffer) parser->brackets = chunk[i + k] == ']' ? parser->brackets + 1 : 0;
                }
                if (status == TN_SUCCESS)
                    status = qxStringBufferAppendBytes(target, (const char*)chunk + i, run, libCtx);
                // Moving on is harmless after a failure too, since the loop condition also tests
                // status.
                i += run;
                continue;
            }
            // Structural bytes, and bytes in the remaining states, take the slow path one at a
            // time.
            status = qxXmlParserParseChar(parser, chunk[i++], libCtx);
        }
        if (status != TN_SUCCESS) break;
    }
    // Completeness is judged only if the stream was read to its end without an error, so an
    // earlier status is not overwritten.
    if (status == TN_SUCCESS) status = qxXmlParserFinish(parser, libCtx);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(libCtx, nullptr, status, 0, kName);
    return status;
}

// Frees the tree along with the parser, so nodes under parser->root must not be used afterwards
// unless root was cleared beforehand.
void qxXmlParserDestroy(QXXmlParser** parser, TnLibCtx* libCtx)
{
    if (!parser || !*parser) return;
    QXXmlParser* p = *parser;
    qxXmlNodeDestroy(&p->root, libCtx);
    // The stack only borrows its elements from the tree, so they are not freed again here.
    qxStackDestroy(&p->open, libCtx);
    // Still set when parsing stopped inside a tag, before the table was handed to the start
    // handler.
    qxTableDestroy(&p->attributes, libCtx);
    qxStringBufferDestroy(&p->tagName, libCtx);
    qxStringBufferDestroy(&p->attributeName, libCtx);
    qxStringBufferDestroy(&p->attributeValue, libCtx);
    qxStringBufferDestroy(&p->textBuffer, libCtx);
    qxStringBufferDestroy(&p->entity, libCtx);
    TnFree(libCtx, parser);
}
