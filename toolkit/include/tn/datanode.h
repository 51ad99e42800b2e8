// Data nodes: named, typed values that may hold an ordered list of children, the toolkit's small
// document tree. The message formats keep template variables, recipient lists and archive
// attributes in such trees, read them from XML and write them back as XML; the template engine
// looks variables up in them by path expressions such as "list[1].name".
//
// Nodes are plain records allocated through the library context's memory provider, not
// reference-counted objects. A tree lives until its root is destroyed; nodes returned by the get,
// lookup and resolve functions belong to the tree. A tree is used by one thread at a time.
//
// Null node, parent or result arguments give TN_ERROR_NULL_ARG throughout.
#ifndef TN_DATANODE_H
#define TN_DATANODE_H

#include <cstdint>

#include "tn/object.h"

struct TnDataNodeObject;
struct TnStreamObject;

// Node types.
#define TN_DATA_NODE_NONE 0
#define TN_DATA_NODE_STRING 1
#define TN_DATA_NODE_INTEGER 2
#define TN_DATA_NODE_BOOLEAN 3
#define TN_DATA_NODE_STREAM 4
#define TN_DATA_NODE_CONTAINER 5

// XML format flags of TarnDataNodeWriteXMLPrivate.
#define TN_DATA_NODE_XML_LEVEL_MASK 0x000Fu     // indent level of the node written first
#define TN_DATA_NODE_XML_SPACES_MASK 0x00F0u    // spaces per indent unit (with INDENT_SPACES)
#define TN_DATA_NODE_XML_LINE_END_MASK 0x0300u  // 0x0100 CR, 0x0200 LF, 0x0300 CR LF
#define TN_DATA_NODE_XML_LINE_END_CR 0x0100u
#define TN_DATA_NODE_XML_LINE_END_LF 0x0200u
#define TN_DATA_NODE_XML_LINE_END_CRLF 0x0300u
#define TN_DATA_NODE_XML_INDENT_TAB 0x0400u     // one tab per level
#define TN_DATA_NODE_XML_INDENT_SPACES 0x0800u  // bits 4-7 spaces per level
#define TN_DATA_NODE_XML_NEWLINES 0x1000u       // a line end after each element
#define TN_DATA_NODE_XML_NEST 0x2000u           // children one level deeper than their parent
#define TN_DATA_NODE_XML_DECLARATION 0x4000u    // <?xml version="1.0" encoding="UTF-8"?> first

// A new node of type none with a copy of name (which may be null). TN_ERROR_MEMORY on failure.
int TnCreateDataNodeObject(TnLibCtx* libCtx, const char* name, TnDataNodeObject** node);
// Frees the node with its whole subtree and an owned stream, and clears *node. A null *node is
// accepted; a null address gives TN_ERROR_NULL_ARG. Never destroy a node still linked into a
// parent. Works without recursion, so trees of any depth can be freed.
int TnDestroyDataNodeObject(TnDataNodeObject** node);

// The node's own name (not a copy; may be null).
int TnDataNodeGetName(TnDataNodeObject* node, const char** name);
int TnDataNodeGetType(TnDataNodeObject* node, int* type);
// Number of children of a container; 0 for any other type.
int TnDataNodeGetChildCount(TnDataNodeObject* node, int* count);
// The child at a 0-based index. Not a container: TN_ERROR_DATA_NODE_WRONG_TYPE; no such index:
// TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS.
int TnDataNodeGetChild(TnDataNodeObject* parent, int index, TnDataNodeObject** child);
// The first child named exactly name. None, or not a container: *child null and
// TN_ERROR_DATA_NODE_NOT_FOUND, which is not logged (callers test presence with it).
int TnDataNodeLookupChild(TnDataNodeObject* parent, const char* name, TnDataNodeObject** child);
// Makes parent a container (a value of another type is dropped) and inserts child, which then
// belongs to parent, at the 0-based index; a negative index or one past the end appends.
int TnDataNodeInsertChild(TnDataNodeObject* parent, TnDataNodeObject* child, int index);
// The node a path names below parent: name segments separated by "." with index parts "[n]"
// (names of letters, digits, "_" and "-"; segments at most 255 bytes). With create set, missing
// names are appended and missing indexes are filled, unnamed nodes standing in for the indexes
// before, so that the node lands at the index the path names (at most index 65535 is made).
// Errors: TN_ERROR_DATA_NODE_INVALID_EXPRESSION, TN_ERROR_DATA_NODE_NOT_FOUND,
// TN_ERROR_DATA_NODE_WRONG_TYPE, TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS. Nodes made before a
// failure stay in the tree. An empty path names parent.
int TnDataNodeResolveChild(TnDataNodeObject* parent, const char* path, int create, TnDataNodeObject** node);

// The string value, or the empty text; never null.
int TnDataNodeGetStringValue(TnDataNodeObject* node, const char** value);
// Integer and boolean nodes; others TN_ERROR_DATA_NODE_WRONG_TYPE.
int TnDataNodeGetIntegerValue(TnDataNodeObject* node, int32_t* value);
// Stream nodes; others TN_ERROR_DATA_NODE_WRONG_TYPE.
int TnDataNodeGetStreamValue(TnDataNodeObject* node, TnStreamObject** stream);
// Sets the text (copied; null allowed) and derives the type: null none; "true", "TRUE", "on",
// "ON" (1) and "false", "FALSE", "off", "OFF" (0) boolean; only digits (the empty text too)
// integer, read modulo 2^32; anything else string. A container loses its children.
int TnDataNodeSetStringValue(TnDataNodeObject* node, const char* value);
// An integer node whose text is the value written as unsigned decimal.
int TnDataNodeSetIntegerValue(TnDataNodeObject* node, int32_t value);

// Writes the node and its subtree as XML to the stream (format flags above). A name of 253 bytes
// or more: TN_ERROR_BUFFER_TOO_SMALL; an indent or line end asked for without its kind:
// TN_ERROR_DATA_NODE_INVALID_FORMAT_FLAGS. Attributes are never written; a node with children
// writes no text of its own.
int TarnDataNodeWriteXMLPrivate(TnDataNodeObject* node, uint32_t flags, TnStreamObject* output);
// Builds a tree from XML read with the compact XML reader: elements become nodes named after
// their tags, the last non-empty text before an element's first child element becomes its value
// (typed as by TnDataNodeSetStringValue), attributes are ignored. An unreadable text, or one
// without a root element: TN_ERROR_DATA_NODE_XML_PARSE.
int TnCreateDataNodeObjectFromXMLBuffer(TnLibCtx* libCtx, const char* xml, uint32_t length, TnDataNodeObject** node);
int TnCreateDataNodeObjectFromXMLString(TnLibCtx* libCtx, const char* xml, TnDataNodeObject** node);

#endif  // TN_DATANODE_H
