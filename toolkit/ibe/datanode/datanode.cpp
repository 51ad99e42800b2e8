// Data nodes: typed values, child lists, the path resolver, the XML writer and the XML reader.
#include "ibe/datanode/datanode.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/qxlib/source/qxxml.h"
#include "tn/memory.h"
#include "tn/stream.h"

// Keeps a tree of named nodes, each with at most one typed value: a child list, an integer, a
// boolean or a stream, plus the text it was set from. Children form a singly linked list through
// next, and a parent owns all nodes in its list. SetType is the one place where an old value is
// released, so the setters, the path resolver and the XML reader go through it before a node takes
// another kind of value. Paths are resolved one part at a time by ResolveName and ResolveIndex,
// which can create what is missing. XML output walks the tree with its own stack, while XML input
// is parsed completely first and then copied into nodes.
static constexpr const char* kTarnModule = "ibe/datanode/datanode";

namespace {

// Longest name part of a path, without the NUL. The buffer in ResolveName is sized by it, and
// TnDataNodeResolveChild checks it before the call.
constexpr uint32_t kMaxSegment = 255;
// Filling a list up to an index that a path names costs one node per index: a bound keeps a
// stray "[4000000000]" from exhausting memory.
constexpr uint32_t kMaxCreatedIndex = 65535;

// Frees a chain of siblings with all their descendants, without recursion: the children of each
// node are spliced in front of the rest of the chain before the node goes.
void DestroyChain(TnDataNodeObject* chain)
{
    while (chain) {
        TnDataNodeObject* node = chain;
        chain = node->next;
        if (node->type == TN_DATA_NODE_CONTAINER && node->value.firstChild) {
            // Example: for chain A, B with A holding a1 and a2, a2 is linked to B and the chain
            // becomes a1, a2, B; then A is freed.
            TnDataNodeObject* last = node->value.firstChild;
            while (last->next) last = last->next;
            last->next = chain;
            chain = node->value.firstChild;
        } else if (node->type == TN_DATA_NODE_STREAM && node->streamOwned) {
            TnDestroyStreamObject(&node->value.stream);
        }
        // The context is read out first because the last call frees the node that holds it.
        TnLibCtx* lib = node->libCtx;
        TnFree(lib, &node->name);
        TnFree(lib, &node->stringValue);
        TnFree(lib, &node);
    }
}

// Releases what the old type owned, then clears the value and sets the new type. Asking for the
// type the node already has changes nothing, so a container keeps its children. The text in
// stringValue is left alone, so a node turned into a container still returns it.
void SetType(TnDataNodeObject* node, int32_t type)
{
    if (node->type == type) return;
    if (node->type == TN_DATA_NODE_STREAM && node->streamOwned) TnDestroyStreamObject(&node->value.stream);
    if (node->type == TN_DATA_NODE_CONTAINER) DestroyChain(node->value.firstChild);
    std::memset(&node->value, 0, sizeof(node->value));
    node->streamOwned = 0;
    node->type = type;
}

// Characters a path may use in a name. Names given to TnCreateDataNodeObject or read from XML are
// not held to this set, and a node with other characters in its name can be reached by index or
// TnDataNodeLookupChild, not by a path.
bool IsNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Appends child after last (the list's current tail, or null for an empty list).
void LinkAfter(TnDataNodeObject* parent, TnDataNodeObject* last, TnDataNodeObject* child)
{
    if (last) {
        child->next = last->next;
        last->next = child;
    } else {
        child->next = parent->value.firstChild;
        parent->value.firstChild = child;
    }
}

// Walks the whole list, so code that appends many nodes should keep the tail itself, as
// ResolveIndex and FromXmlNode do.
TnDataNodeObject* LastChild(TnDataNodeObject* parent)
{
    TnDataNodeObject* last = parent->type == TN_DATA_NODE_CONTAINER ? parent->value.firstChild : nullptr;
    while (last && last->next) last = last->next;
    return last;
}

// Copies nameLength bytes and adds the NUL, so name may be a slice of a longer text. A null name
// leaves the node without one, which differs from an empty name: lookup skips the former and can
// find the latter. The node starts zeroed, so it has no sibling and no text.
int NewNode(TnLibCtx* lib, const char* name, size_t nameLength, TnDataNodeObject** out)
{
    auto* node = static_cast<TnDataNodeObject*>(
        TarnAllocZero(lib, sizeof(TnDataNodeObject), 0, "TnCreateDataNodeObject", __LINE__));
    if (!node) return TN_ERROR_MEMORY;
    node->libCtx = lib;
    if (name) {
        node->name = static_cast<char*>(TarnAlloc(lib, nameLength + 1, 0, "TnCreateDataNodeObject", __LINE__));
        if (!node->name) {
            TnFree(lib, &node);
            return TN_ERROR_MEMORY;
        }
        std::memcpy(node->name, name, nameLength);
        node->name[nameLength] = '\0';
    }
    *out = node;
    return TN_SUCCESS;
}

// Resolves one name segment below *current.
int ResolveName(TnDataNodeObject** current, const char* name, size_t length, int create)
{
    char segment[kMaxSegment + 1];
    std::memcpy(segment, name, length);
    segment[length] = '\0';
    TnDataNodeObject* child = nullptr;
    int status = TnDataNodeLookupChild(*current, segment, &child);
    // A node that is not a container also reports not found, so with create set it becomes a
    // container here and loses the integer or stream it held.
    if (status == TN_ERROR_DATA_NODE_NOT_FOUND && create) {
        status = NewNode((*current)->libCtx, segment, length, &child);
        if (status == TN_SUCCESS) {
            // The tail is taken before the type change. For a node that was no container it is
            // null, and the new child becomes the first in the list.
            TnDataNodeObject* last = LastChild(*current);
            SetType(*current, TN_DATA_NODE_CONTAINER);
            LinkAfter(*current, last, child);
        }
    }
    if (status == TN_SUCCESS) *current = child;
    return status;
}

// Resolves one index part below *current.
int ResolveIndex(TnDataNodeObject** current, uint32_t index, int create)
{
    TnDataNodeObject* parent = *current;
    if (parent->type == TN_DATA_NODE_CONTAINER) {
        uint32_t i = 0;
        TnDataNodeObject* child = parent->value.firstChild;
        while (child && i < index) {
            child = child->next;
            ++i;
        }
        if (child) {
            *current = child;
            return TN_SUCCESS;
        }
    }
    if (!create) {
        return parent->type == TN_DATA_NODE_CONTAINER ? TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS
                                                      : TN_ERROR_DATA_NODE_WRONG_TYPE;
    }
    // The bound applies just to creation; an existing child beyond it was already found above.
    if (index > kMaxCreatedIndex) return TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS;
    // Unnamed nodes fill the list up to the index, so the node made lands where the path says
    // and a second resolve of the same path finds it.
    SetType(parent, TN_DATA_NODE_CONTAINER);
    TnDataNodeObject* last = LastChild(parent);
    uint32_t count = 0;
    for (TnDataNodeObject* c = parent->value.firstChild; c; c = c->next) ++count;
    // With one child and index 2, count runs over 1 and 2, so two nodes are added and last is the
    // one at index 2. At least one node is made, because the walk above found no child at index.
    // If an allocation fails, the nodes added so far stay linked and belong to the parent.
    for (; count <= index; ++count) {
        TnDataNodeObject* filler = nullptr;
        int status = NewNode(parent->libCtx, "", 0, &filler);
        if (status != TN_SUCCESS) return status;
        LinkAfter(parent, last, filler);
        last = filler;
    }
    *current = last;
    return TN_SUCCESS;
}

// ----- XML writing -----

struct XmlWriter {
    TnStreamObject* out;
    uint32_t flags;
};

// Zero bytes are not sent to the stream; this happens between two escapes that follow each other
// directly.
int Put(const XmlWriter& w, const char* bytes, size_t length)
{
    return length ? TnStreamWrite(w.out, bytes, TnStreamSize(length)) : TN_SUCCESS;
}

int LineEnd(const XmlWriter& w)
{
    // Without the newline flag the line end style is not looked at, so an invalid style is
    // reported only when newlines are wanted.
    if (!(w.flags & TN_DATA_NODE_XML_NEWLINES)) return TN_SUCCESS;
    switch (w.flags & TN_DATA_NODE_XML_LINE_END_MASK) {
        case TN_DATA_NODE_XML_LINE_END_CR:
            return Put(w, "\r", 1);
        case TN_DATA_NODE_XML_LINE_END_LF:
            return Put(w, "\n", 1);
        case TN_DATA_NODE_XML_LINE_END_CRLF:
            return Put(w, "\r\n", 2);
        default:
            return TN_ERROR_DATA_NODE_INVALID_FORMAT_FLAGS;
    }
}

int Indent(const XmlWriter& w, uint32_t level)
{
    // Level 0 returns before the flags are checked, so output that stays at level 0 needs no
    // indent style. Once a node lies deeper, having neither tabs nor spaces chosen is an error.
    if (level == 0) return TN_SUCCESS;
    const char* unit;
    size_t unitLength;
    static const char kSpaces[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    if (w.flags & TN_DATA_NODE_XML_INDENT_TAB) {
        unit = "\t";
        unitLength = 1;
    } else if (w.flags & TN_DATA_NODE_XML_INDENT_SPACES) {
        unit = kSpaces;
        // The width is stored in the flags shifted left by 4. Width 0 writes nothing and is no
        // error.
        unitLength = (w.flags & TN_DATA_NODE_XML_SPACES_MASK) >> 4;
    } else {
        return TN_ERROR_DATA_NODE_INVALID_FORMAT_FLAGS;
    }
    for (uint32_t i = 0; i < level; ++i) {
        int status = Put(w, unit, unitLength);
        if (status != TN_SUCCESS) return status;
    }
    return TN_SUCCESS;
}

// Sends unescaped stretches in one piece and puts each entity between them: a<b becomes three
// writes, a, &lt; and b. run marks the first byte not yet written.
int WriteEscaped(const XmlWriter& w, const char* text)
{
    const char* run = text;
    for (const char* p = text;; ++p) {
        const char* escape = nullptr;
        switch (*p) {
            case '"':
                escape = "&quot;";
                break;
            case '&':
                escape = "&amp;";
                break;
            case '\'':
                escape = "&apos;";
                break;
            case '<':
                escape = "&lt;";
                break;
            case '>':
                escape = "&gt;";
                break;
            case '\0':
                return Put(w, run, size_t(p - run));
            default:
                // This continues the for loop, not the switch, so an ordinary character just
                // extends the current run.
                continue;
        }
        int status = Put(w, run, size_t(p - run));
        if (status == TN_SUCCESS) status = Put(w, escape, std::strlen(escape));
        if (status != TN_SUCCESS) return status;
        run = p + 1;
    }
}

// "<name>", "<name/>" or "</name>", built in the 256 bytes the tag texts have always had.
int WriteTag(const XmlWriter& w, const TnDataNodeObject* node, const char* open, const char* close)
{
    const char* name = node->name ? node->name : "";
    const size_t nameLength = std::strlen(name);
    char tag[256];
    const size_t openLength = std::strlen(open), closeLength = std::strlen(close);
    std::memcpy(tag, open, openLength);
    std::memcpy(tag + openLength, name, nameLength);
    std::memcpy(tag + openLength + nameLength, close, closeLength);
    return Put(w, tag, openLength + nameLength + closeLength);
}

// The text and the child list alone decide, so a node that holds just a stream counts as empty and
// is written as a single tag.
bool IsEmpty(const TnDataNodeObject* node)
{
    const bool noText = !node->stringValue || !node->stringValue[0];
    const bool noChildren = node->type != TN_DATA_NODE_CONTAINER || !node->value.firstChild;
    return noText && noChildren;
}

bool HasChildren(const TnDataNodeObject* node)
{
    return node->type == TN_DATA_NODE_CONTAINER && node->value.firstChild;
}

// Writes the start of one node: the whole of a node without children, or its start tag.
int WriteOpen(const XmlWriter& w, const TnDataNodeObject* node, uint32_t level)
{
    // Checked before anything of this node is written. WriteClose has no check of its own, because
    // it runs on nodes that passed here.
    if (node->name && std::strlen(node->name) >= 253) return TN_ERROR_BUFFER_TOO_SMALL;
    int status = Indent(w, level);
    if (status != TN_SUCCESS) return status;
    if (IsEmpty(node)) {
        status = WriteTag(w, node, "<", "/>");
        return status == TN_SUCCESS ? LineEnd(w) : status;
    }
    status = WriteTag(w, node, "<", ">");
    if (status != TN_SUCCESS) return status;
    // A node with children gets no text of its own in the output, even if stringValue is set. Its
    // end tag is left to WriteClose, once the children are done.
    if (HasChildren(node)) return LineEnd(w);
    // Not empty and without children means stringValue is set and has at least one character, so
    // it needs no null check.
    status = WriteEscaped(w, node->stringValue);
    if (status == TN_SUCCESS) status = WriteTag(w, node, "</", ">");
    return status == TN_SUCCESS ? LineEnd(w) : status;
}

int WriteClose(const XmlWriter& w, const TnDataNodeObject* node, uint32_t level)
{
    int status = Indent(w, level);
    if (status == TN_SUCCESS) status = WriteTag(w, node, "</", ">");
    return status == TN_SUCCESS ? LineEnd(w) : status;
}

// One open element on the stack: its start tag is written, nextChild is the child still to be
// handled, and null there means the end tag is due.
struct WriteFrame {
    const TnDataNodeObject* node;
    const TnDataNodeObject* nextChild;
    uint32_t level;
};

// Depth-first over an explicit stack, so that a tree of any depth can be written.
int WriteTree(const XmlWriter& w, const TnDataNodeObject* root, uint32_t level, TnLibCtx* lib)
{
    int status = WriteOpen(w, root, level);
    // A root without children is already complete, so no stack is allocated for it.
    if (status != TN_SUCCESS || !HasChildren(root)) return status;
    uint32_t capacity = 16, depth = 0;
    auto* stack = static_cast<WriteFrame*>(TarnAlloc(lib, capacity * sizeof(WriteFrame), 0, __func__, __LINE__));
    if (!stack) return TN_ERROR_MEMORY;
    stack[depth++] = {root, root->value.firstChild, level};
    const bool nest = (w.flags & TN_DATA_NODE_XML_NEST) != 0;
    while (depth && status == TN_SUCCESS) {
        WriteFrame& top = stack[depth - 1];
        if (!top.nextChild) {
            status = WriteClose(w, top.node, top.level);
            --depth;
            continue;
        }
        const TnDataNodeObject* child = top.nextChild;
        // Moved on before the child is written, since the frame may lie below others by the time
        // it is used again.
        top.nextChild = child->next;
        const uint32_t childLevel = top.level + (nest ? 1 : 0);
        status = WriteOpen(w, child, childLevel);
        // A childless node was written whole and needs no frame. After an error this goes back to
        // the loop condition, which ends the walk.
        if (status != TN_SUCCESS || !HasChildren(child)) continue;
        if (depth == capacity) {
            // Growing may move the stack, and top would then point at the old memory. That is why
            // childLevel was computed earlier and top is not used after this point.
            status = TnRealloc(lib, size_t(capacity) * 2 * sizeof(WriteFrame), 0, &stack);
            if (status != TN_SUCCESS) break;
            capacity *= 2;
        }
        stack[depth++] = {child, child->value.firstChild, childLevel};
    }
    TnFree(lib, &stack);
    return status;
}

// ----- XML reading -----

// Converts an element; the reader bounds the nesting, which bounds this recursion.
int FromXmlNode(TnLibCtx* lib, const QXXmlNode* element, TnDataNodeObject** out)
{
    TnDataNodeObject* node = nullptr;
    const char* name = element->name ? element->name : "";
    int status = NewNode(lib, name, std::strlen(name), &node);
    if (status != TN_SUCCESS) return status;
    TnDataNodeObject* last = nullptr;
    for (uint32_t i = 0; i < element->childCount && status == TN_SUCCESS; ++i) {
        const QXXmlNode* child = element->children[i];
        if (child->type == QX_XML_NODE_ELEMENT) {
            TnDataNodeObject* converted = nullptr;
            status = FromXmlNode(lib, child, &converted);
            if (status != TN_SUCCESS) break;
            // Drops an integer or boolean derived from earlier text but keeps that text as
            // stringValue. From the second child on it has no effect.
            SetType(node, TN_DATA_NODE_CONTAINER);
            LinkAfter(node, last, converted);
            last = converted;
        } else if (!last && child->text && child->text[0]) {
            status = TnDataNodeSetStringValue(node, child->text);
        }
    }
    if (status != TN_SUCCESS) {
        DestroyChain(node);
        return status;
    }
    *out = node;
    return TN_SUCCESS;
}

}  // namespace

// name may be null for a node without a name. It is copied, and the caller owns the new node until
// it is put into a tree.
int TnCreateDataNodeObject(TnLibCtx* libCtx, const char* name, TnDataNodeObject** node)
{
    if (!node) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsLibCtx(libCtx)) {
        // The context is not usable here, so the error is logged without it.
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    int status = NewNode(libCtx, name, name ? std::strlen(name) : 0, node);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

// Frees the node with all its descendants and sets the caller's pointer to null; a null node is
// fine. A node does not know its parent, so one that is still in a child list must not be passed
// here: the list would keep pointing at freed memory.
int TnDestroyDataNodeObject(TnDataNodeObject** node)
{
    if (!node) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!*node) return TN_SUCCESS;
    (*node)->next = nullptr;  // its siblings are not part of it
    DestroyChain(*node);
    *node = nullptr;
    return TN_SUCCESS;
}

// The name belongs to the node and is null for one created without a name.
int TnDataNodeGetName(TnDataNodeObject* node, const char** name)
{
    if (!node || !name) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *name = node->name;
    return TN_SUCCESS;
}

int TnDataNodeGetType(TnDataNodeObject* node, int* type)
{
    if (!node || !type) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *type = node->type;
    return TN_SUCCESS;
}

// Counts by walking the list. A node that is not a container has 0 children and gives no error.
int TnDataNodeGetChildCount(TnDataNodeObject* node, int* count)
{
    if (!node || !count) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    int n = 0;
    if (node->type == TN_DATA_NODE_CONTAINER) {
        for (TnDataNodeObject* c = node->value.firstChild; c; c = c->next) ++n;
    }
    *count = n;
    return TN_SUCCESS;
}

// *child still belongs to the parent. A negative index is treated like one past the end.
int TnDataNodeGetChild(TnDataNodeObject* parent, int index, TnDataNodeObject** child)
{
    if (!parent || !child) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (parent->type != TN_DATA_NODE_CONTAINER) {
        TARN_LOG_ORIGIN(parent->libCtx, nullptr, TN_ERROR_DATA_NODE_WRONG_TYPE);
        return TN_ERROR_DATA_NODE_WRONG_TYPE;
    }
    TnDataNodeObject* c = index < 0 ? nullptr : parent->value.firstChild;
    for (int i = 0; c && i < index; ++i) c = c->next;
    if (!c) {
        TARN_LOG_ORIGIN(parent->libCtx, nullptr, TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS);
        return TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS;
    }
    *child = c;
    return TN_SUCCESS;
}

// Returns the first child with exactly this name, case included. Not finding one is an ordinary
// result and is not logged, as ResolveName relies on it to decide about creating. *child is null
// in that case.
int TnDataNodeLookupChild(TnDataNodeObject* parent, const char* name, TnDataNodeObject** child)
{
    if (!parent || !name || !child) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *child = nullptr;
    if (parent->type != TN_DATA_NODE_CONTAINER) return TN_ERROR_DATA_NODE_NOT_FOUND;
    for (TnDataNodeObject* c = parent->value.firstChild; c; c = c->next) {
        if (c->name && std::strcmp(c->name, name) == 0) {
            *child = c;
            return TN_SUCCESS;
        }
    }
    return TN_ERROR_DATA_NODE_NOT_FOUND;
}

// Index 0 puts the child first, a negative index or one past the end puts it last. Otherwise it
// lands at that index: in a, b, c with index 2 it goes behind b. The parent owns the child from
// then on. The child must not be in another list, since its next pointer is overwritten.
int TnDataNodeInsertChild(TnDataNodeObject* parent, TnDataNodeObject* child, int index)
{
    if (!parent || !child) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // Whatever non-child value the parent held is released here, before the list is used.
    SetType(parent, TN_DATA_NODE_CONTAINER);
    TnDataNodeObject* after = nullptr;  // insert at the head
    if (index != 0) {
        after = parent->value.firstChild;
        for (int i = 1; after && after->next && (index < 0 || i < index); ++i) after = after->next;
    }
    child->next = nullptr;
    LinkAfter(parent, after, child);
    return TN_SUCCESS;
}

// Takes paths such as a.b[2].c, going one node down for each name and each index. An empty path
// gives the parent itself. With create set, nodes made for earlier parts stay in the tree when a
// later part fails; *node is written only on success.
int TnDataNodeResolveChild(TnDataNodeObject* parent, const char* path, int create, TnDataNodeObject** node)
{
    if (!parent || !path || !node) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnDataNodeObject* current = parent;
    const char* segment = path;
    int status = TN_SUCCESS;
    for (const char* p = path; status == TN_SUCCESS; ++p) {
        const char c = *p;
        if (IsNameChar(c)) continue;
        if (c != '.' && c != '[' && c != '\0') {
            status = TN_ERROR_DATA_NODE_INVALID_EXPRESSION;
            break;
        }
        const size_t length = size_t(p - segment);
        if (length > kMaxSegment) {
            status = TN_ERROR_DATA_NODE_INVALID_EXPRESSION;
            break;
        }
        // The length is 0 for the dot behind a closing bracket or for a path that starts with an
        // index, so there is no name to resolve there.
        if (length) status = ResolveName(&current, segment, length, create);
        if (status != TN_SUCCESS || c == '\0') break;
        if (c == '[') {
            ++p;
            uint64_t index = 0;
            const char* digits = p;
            while (*p >= '0' && *p <= '9') {
                index = index * 10 + uint64_t(*p - '0');
                // Stopping at the limit keeps a long row of digits from overflowing the 64-bit
                // sum. The check below then refuses the path.
                if (index > INT32_MAX) break;
                ++p;
            }
            // Covers empty brackets and a path that ends inside them: p stops at the NUL and does
            // not run past it.
            if (p == digits || *p != ']' || index > INT32_MAX) {
                status = TN_ERROR_DATA_NODE_INVALID_EXPRESSION;
                break;
            }
            status = ResolveIndex(&current, uint32_t(index), create);
        }
        // p stands on the dot or the closing bracket here, so the next name starts one further.
        segment = p + 1;
    }
    if (status != TN_SUCCESS) {
        // A missing name is left for the caller to judge; other failures are logged.
        if (status != TN_ERROR_DATA_NODE_NOT_FOUND) TARN_LOG_ORIGIN(parent->libCtx, nullptr, status);
        return status;
    }
    *node = current;
    return TN_SUCCESS;
}

// Works for a node of any type: numbers return their text, and a node without text gives an empty
// string, not null. The pointer belongs to the node and ends with the next string or integer set
// on it.
int TnDataNodeGetStringValue(TnDataNodeObject* node, const char** value)
{
    if (!node || !value) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *value = node->stringValue ? node->stringValue : "";
    return TN_SUCCESS;
}

// Booleans are read as 1 or 0. A string node is refused, since digits were already recognised when
// the text was set.
int TnDataNodeGetIntegerValue(TnDataNodeObject* node, int32_t* value)
{
    if (!node || !value) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (node->type != TN_DATA_NODE_INTEGER && node->type != TN_DATA_NODE_BOOLEAN) {
        TARN_LOG_ORIGIN(node->libCtx, nullptr, TN_ERROR_DATA_NODE_WRONG_TYPE);
        return TN_ERROR_DATA_NODE_WRONG_TYPE;
    }
    *value = node->value.integer;
    return TN_SUCCESS;
}

// Hands out the node's stream without passing on ownership.
int TnDataNodeGetStreamValue(TnDataNodeObject* node, TnStreamObject** stream)
{
    if (!node || !stream) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (node->type != TN_DATA_NODE_STREAM) {
        TARN_LOG_ORIGIN(node->libCtx, nullptr, TN_ERROR_DATA_NODE_WRONG_TYPE);
        return TN_ERROR_DATA_NODE_WRONG_TYPE;
    }
    *stream = node->value.stream;
    return TN_SUCCESS;
}

// The type follows from the text: a listed word gives a boolean, digits alone an integer, anything
// else a string. So on is boolean 1, 42 is integer 42, and True or -5 are strings. The original
// text is kept in each case. A null value clears the text and leaves type TN_DATA_NODE_NONE.
int TnDataNodeSetStringValue(TnDataNodeObject* node, const char* value)
{
    if (!node) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    int32_t type = TN_DATA_NODE_NONE;
    uint32_t number = 0;
    if (value) {
        static constexpr struct {
            const char* word;
            uint32_t value;
        } kWords[] = {{"true", 1},  {"TRUE", 1},  {"on", 1},  {"ON", 1},
                      {"false", 0}, {"FALSE", 0}, {"off", 0}, {"OFF", 0}};
        for (const auto& w : kWords) {
            if (std::strcmp(value, w.word) == 0) {
                type = TN_DATA_NODE_BOOLEAN;
                number = w.value;
            }
        }
        if (type == TN_DATA_NODE_NONE) {
            type = TN_DATA_NODE_INTEGER;
            for (const char* p = value; *p; ++p) {
                if (*p < '0' || *p > '9') {
                    type = TN_DATA_NODE_STRING;
                    break;
                }
                // Unsigned arithmetic wraps at 32 bits without undefined behaviour, so 4294967295
                // ends up as -1 in the signed field. stringValue still holds all digits.
                number = number * 10 + uint32_t(*p - '0');
            }
        }
    }
    char* copy = nullptr;
    if (value) {
        // Copied before anything is changed: a failed allocation leaves the node as it was, and
        // value may point into the node's own text or a child's, which the next steps free.
        copy = TarnDupText(node->libCtx, value, __func__, __LINE__);
        if (!copy) {
            TARN_LOG_ORIGIN(node->libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
    }
    SetType(node, type);
    TnFree(node->libCtx, &node->stringValue);
    node->stringValue = copy;
    // Stored after SetType, which clears the value when the type changes.
    if (type == TN_DATA_NODE_INTEGER || type == TN_DATA_NODE_BOOLEAN) node->value.integer = int32_t(number);
    return TN_SUCCESS;
}

// Also sets the matching text, so both getters agree. Digits are written from the end of the
// buffer backwards.
int TnDataNodeSetIntegerValue(TnDataNodeObject* node, int32_t value)
{
    if (!node) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // Room for the ten digits of the largest 32-bit value plus the NUL.
    char digits[11];
    char* p = digits + sizeof(digits);
    *--p = '\0';
    // Negative values are written in unsigned form: -1 becomes 4294967295, which
    // TnDataNodeSetStringValue turns back into -1.
    uint32_t v = uint32_t(value);
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    char* copy = TarnDupText(node->libCtx, p, __func__, __LINE__);
    if (!copy) {
        TARN_LOG_ORIGIN(node->libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    SetType(node, TN_DATA_NODE_INTEGER);
    TnFree(node->libCtx, &node->stringValue);
    node->stringValue = copy;
    node->value.integer = value;
    return TN_SUCCESS;
}

// With owned set, the node destroys the stream when it is freed or takes another value; otherwise
// the stream must outlive its use through the node. Setting the same stream again just changes the
// ownership. Existing text is kept.
int TarnDataNodeSetStreamValue(TnDataNodeObject* node, TnStreamObject* stream, int owned)
{
    if (!node || !stream) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The stream the node already holds must not be destroyed on its way back in.
    if (node->type != TN_DATA_NODE_STREAM || node->value.stream != stream) SetType(node, TN_DATA_NODE_NONE);
    // For a different stream the type went through TN_DATA_NODE_NONE first, because SetType does
    // nothing when old and new type are equal and the old stream would not be released.
    node->type = TN_DATA_NODE_STREAM;
    node->value.stream = stream;
    node->streamOwned = owned ? 1 : 0;
    return TN_SUCCESS;
}

// The flags carry both the format and, in their low bits, the level of the root node. Output goes
// straight to the stream, so after an error part of the document may already have been written.
int TarnDataNodeWriteXMLPrivate(TnDataNodeObject* node, uint32_t flags, TnStreamObject* output)
{
    if (!node || !output) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    const XmlWriter w{output, flags};
    const uint32_t level = flags & TN_DATA_NODE_XML_LEVEL_MASK;
    int status = TN_SUCCESS;
    if (flags & TN_DATA_NODE_XML_DECLARATION) {
        // The size includes the NUL, which is left out when writing.
        static constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        status = Indent(w, level);
        if (status == TN_SUCCESS) status = Put(w, kDeclaration, sizeof(kDeclaration) - 1);
        if (status == TN_SUCCESS) status = LineEnd(w);
    }
    if (status == TN_SUCCESS) status = WriteTree(w, node, level, node->libCtx);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(node->libCtx, nullptr, status);
    return status;
}

// The caller owns *node, which is written only on success. A null xml is accepted with length 0;
// what comes of it is decided by the parse.
int TnCreateDataNodeObjectFromXMLBuffer(TnLibCtx* libCtx, const char* xml, uint32_t length, TnDataNodeObject** node)
{
    if (!node || (!xml && length)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    QXInputStream* stream = nullptr;
    QXXmlParser* parser = nullptr;
    int status = qxInputStreamCreate(QXInputStreamImplString, xml, length, 0, &stream, libCtx);
    if (status == TN_SUCCESS) status = qxXmlParserCreate(&parser, libCtx);
    if (status == TN_SUCCESS) {
        status = qxXmlParserParse(parser, stream, libCtx);
        // All parser failures, and input that yields no root element, are reported as the same
        // parse error.
        if (status != TN_SUCCESS || !parser->root) status = TN_ERROR_DATA_NODE_XML_PARSE;
    }
    // Has to run before the parser is destroyed, since the tree it reads from is reached through
    // the parser.
    if (status == TN_SUCCESS) status = FromXmlNode(libCtx, parser->root, node);
    // Reached on success and failure alike; both pointers start as null for the case that creation
    // failed early.
    qxXmlParserDestroy(&parser, libCtx);
    qxInputStreamDestroy(&stream, libCtx);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

// Takes NUL-terminated text. A null node is caught by the buffer version, which also does the rest
// of the checks.
int TnCreateDataNodeObjectFromXMLString(TnLibCtx* libCtx, const char* xml, TnDataNodeObject** node)
{
    if (!xml) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    const size_t length = std::strlen(xml);
    // The buffer version takes a 32-bit length, so a longer text is refused here and not cut
    // short.
    if (length > UINT32_MAX) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT_LENGTH);
        return TN_ERROR_INVALID_INPUT_LENGTH;
    }
    int status = TnCreateDataNodeObjectFromXMLBuffer(libCtx, xml, uint32_t(length), node);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}
