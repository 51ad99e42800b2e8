// The compact XML reader of the key-server support library: a string input stream, growable string
// buffers, attribute tables, element and text nodes, and the byte-at-a-time parser that builds a
// tree from a key-server answer or a client policy.
//
// The grammar is narrow on purpose: elements, double-quoted attributes, text with the five named
// entities and decimal or hexadecimal character references (decoded to UTF-8, in text and in
// attribute values alike), one root element. Declarations, comments, processing instructions,
// CDATA and single-quoted attributes are refused. Elements may nest at most kQxMaxDepth deep, so
// every walk over a parsed tree is bounded.
//
// Everything it accepts is a well-formed XML 1.0 document: the input is UTF-8 of XML characters
// only, names are ASCII name characters, a reference is one of the five names or a character
// reference to an XML character, attributes are separated by blanks and named once, and the input
// ends with the root element closed and nothing but blanks after it. A document cut anywhere is
// therefore refused rather than read as a shorter one.
//
// Every function takes the library context last and allocates through its memory provider.
#ifndef TARN_PROVIDERS_QXLIB_QXXML_H
#define TARN_PROVIDERS_QXLIB_QXXML_H

#include <cstdint>

#include "providers/qxlib/source/qxstack.h"
#include "tn/libctx.h"

// Deepest element nesting the parser accepts; a deeper start tag fails with TN_ERROR_INVALID_INPUT.
constexpr uint32_t kQxMaxDepth = 256;

// ---------------------------------------------------------------------------------------------
// Input stream
// ---------------------------------------------------------------------------------------------
struct QXInputStream;

// Sets up a freshly allocated (zeroed) stream record over text/length. With copy non-zero the
// text is copied (NUL-terminated) and freed at close; otherwise the caller keeps it alive.
typedef int (*QXInputStreamImpl)(QXInputStream* stream, const char* text, uint32_t length, int copy, TnLibCtx* libCtx);

struct QXInputStream {
    // Reads up to count bytes; *got is 0 at the end of the input (which is no failure).
    int (*read)(QXInputStream* stream, unsigned char* buffer, uint32_t count, uint32_t* got);
    // The next byte without consuming it; *got 0 at the end.
    int (*peek)(QXInputStream* stream, unsigned char* byte, uint32_t* got);
    // Skips up to count bytes.
    int (*skip)(QXInputStream* stream, uint32_t count);
    void (*close)(QXInputStream* stream, TnLibCtx* libCtx);
    void* impl;
};

// The only implementation: the text itself.
int QXInputStreamImplString(QXInputStream* stream, const char* text, uint32_t length, int copy, TnLibCtx* libCtx);

// Null impl, out or (non-empty) text: TN_ERROR_NULL_ARG; *out must be null (TN_ERROR_NON_NULL_ARG);
// no memory: TN_ERROR_MEMORY.
int qxInputStreamCreate(QXInputStreamImpl impl, const char* text, uint32_t length, int copy, QXInputStream** out,
                        TnLibCtx* libCtx);
int qxInputStreamRead(QXInputStream* stream, unsigned char* buffer, uint32_t count, uint32_t* got);
// Skips bytes 9-13 and 32; *skipped (may be null) receives how many.
int qxInputStreamSkipWhitespace(QXInputStream* stream, uint32_t* skipped);
// Closes and frees the stream and clears *stream; null is accepted.
void qxInputStreamDestroy(QXInputStream** stream, TnLibCtx* libCtx);

// ---------------------------------------------------------------------------------------------
// String buffer: always NUL-terminated, capacity doubling.
// ---------------------------------------------------------------------------------------------
struct QXStringBuffer {
    char* data;
    uint32_t capacity;
    uint32_t count;
};

int qxStringBufferCreate(QXStringBuffer** out, TnLibCtx* libCtx);
int qxStringBufferAppend(QXStringBuffer* buffer, char c, TnLibCtx* libCtx);
// Appends length bytes at once (the same result as appending them one by one).
int qxStringBufferAppendBytes(QXStringBuffer* buffer, const char* bytes, uint32_t length, TnLibCtx* libCtx);
// Empties the buffer, keeping its memory.
void qxStringBufferReset(QXStringBuffer* buffer);
void qxStringBufferDestroy(QXStringBuffer** buffer, TnLibCtx* libCtx);

// ---------------------------------------------------------------------------------------------
// Attribute table: a list of {name, value}; the first node is an empty head.
// ---------------------------------------------------------------------------------------------
struct QXTableNode {
    char* name;
    char* value;
    QXTableNode* next;
};

int qxTableCreate(QXTableNode** out, TnLibCtx* libCtx);
// Replaces the value of an existing name (same bytes), else appends copies of name and value.
int qxTablePut(QXTableNode* table, const char* name, const char* value, TnLibCtx* libCtx);
// The value of the first node with that name, or null (also for a null table).
const char* qxTableGet(const QXTableNode* table, const char* name);
void qxTableDestroy(QXTableNode** table, TnLibCtx* libCtx);

// ---------------------------------------------------------------------------------------------
// XML nodes
// ---------------------------------------------------------------------------------------------
#define QX_XML_NODE_ELEMENT 0
#define QX_XML_NODE_TEXT 1

struct QXXmlNode {
    int32_t type;
    char* text;               // text nodes: own copy
    char* name;               // elements: own copy
    QXTableNode* attributes;  // elements: owned, or null when the tag had none
    QXXmlNode** children;
    uint32_t childCount;
    uint32_t childCapacity;
};

// A type other than element or text: TN_ERROR_INVALID_INPUT.
int qxXmlNodeCreate(int32_t type, QXXmlNode** out, TnLibCtx* libCtx);
// The same with the element's name or the text's text (length bytes, NUL added) kept in the
// node's own block.
int qxXmlNodeCreateWithText(int32_t type, const char* text, uint32_t length, QXXmlNode** out, TnLibCtx* libCtx);
// Appends child (which then belongs to parent); the child array grows geometrically.
int qxXmlNodeAddChild(QXXmlNode* parent, QXXmlNode* child, TnLibCtx* libCtx);
// Frees the node, its subtree, tables and texts; clears *node.
void qxXmlNodeDestroy(QXXmlNode** node, TnLibCtx* libCtx);

// ---------------------------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------------------------
struct QXXmlParser;

typedef int (*QXStartTagHandler)(QXXmlParser* parser, const char* name, QXTableNode* attributes, int selfClosing,
                                 TnLibCtx* libCtx);
typedef int (*QXEndTagHandler)(QXXmlParser* parser, const char* name, TnLibCtx* libCtx);
typedef int (*QXTextHandler)(QXXmlParser* parser, const char* text, uint32_t length, TnLibCtx* libCtx);

struct QXXmlParser {
    QXStartTagHandler startTag;
    QXEndTagHandler endTag;
    QXTextHandler text;
    int32_t state;
    QXStringBuffer* tagName;
    QXStringBuffer* attributeName;
    QXStringBuffer* attributeValue;
    QXStringBuffer* textBuffer;
    QXStringBuffer* entity;
    QXTableNode* attributes;  // of the tag being read
    int selfClosing;
    int inTag;  // a tag name is pending dispatch
    QXXmlNode* root;
    qxStack* open;          // the open elements, innermost on top
    uint32_t utf8Need;      // continuation bytes still expected of the current character
    uint32_t utf8Value;     // the bits of the current character so far
    uint32_t utf8Min;       // the smallest value its length may encode
    uint32_t brackets;      // literal ']' just before this byte in content ("]]>" is refused)
    uint32_t trailingText;  // a byte other than a blank after the root element
};

int qxXmlParserCreate(QXXmlParser** out, TnLibCtx* libCtx);
// Parses the whole stream and then checks its end (qxXmlParserFinish). On success the root element
// is parser->root. On failure the partial tree stays with the parser for qxXmlParserDestroy.
int qxXmlParserParse(QXXmlParser* parser, QXInputStream* stream, TnLibCtx* libCtx);
// Feeds one byte.
int qxXmlParserParseChar(QXXmlParser* parser, unsigned char c, TnLibCtx* libCtx);
// Ends the input fed byte by byte: TN_ERROR_INVALID_INPUT unless a root element was read and
// closed, no character, tag or reference is left half read and only blanks follow the root.
int qxXmlParserFinish(QXXmlParser* parser, TnLibCtx* libCtx);
// Frees the parser and the tree it built; clears *parser. Null is accepted.
void qxXmlParserDestroy(QXXmlParser** parser, TnLibCtx* libCtx);

// Tree helpers of the callers.
// The value of attribute name of element as a 32-bit integer: 0 and *out written, or -1 (out
// untouched) when it is missing or not an optional "-" followed by decimal digits in range.
int TarnGetIntAttribute(int32_t* out, const QXXmlNode* element, const char* name, TnLibCtx* libCtx);

#endif  // TARN_PROVIDERS_QXLIB_QXXML_H
