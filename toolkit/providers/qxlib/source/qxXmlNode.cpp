// Element and text nodes of the XML reader.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/qxlib/source/qxxml.h"

// Builds, links and frees the nodes of a document tree, and reads integer attributes from them. A
// node owns its children, its attribute table and its texts, so destroying a root releases the
// whole tree. A name or text given at creation lives in the same block as the node, and
// qxXmlNodeDestroy tells it apart from a separately allocated one by its address.
static constexpr const char* kTarnModule = "providers/qxlib/source/qxXmlNode";

int qxXmlNodeCreate(int32_t type, QXXmlNode** out, TnLibCtx* libCtx)
{
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (type != QX_XML_NODE_ELEMENT && type != QX_XML_NODE_TEXT) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    auto* node = static_cast<QXXmlNode*>(TARN_ALLOC_ZERO(libCtx, sizeof(QXXmlNode), 0));
    if (!node) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    node->type = type;
    *out = node;
    return TN_SUCCESS;
}

int qxXmlNodeCreateWithText(int32_t type, const char* text, uint32_t length, QXXmlNode** out, TnLibCtx* libCtx)
{
    if (!out || (!text && length)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (type != QX_XML_NODE_ELEMENT && type != QX_XML_NODE_TEXT) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    // One block holds the node, the bytes and a terminator. Widening length first keeps the sum
    // from being computed in 32 bits.
    auto* node = static_cast<QXXmlNode*>(TARN_ALLOC(libCtx, sizeof(QXXmlNode) + size_t(length) + 1, 0));
    if (!node) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Only the node part needs clearing, as the bytes behind it are written in full below.
    std::memset(node, 0, sizeof(QXXmlNode));
    node->type = type;
    char* inlineText = reinterpret_cast<char*>(node + 1);
    if (length) std::memcpy(inlineText, text, length);
    inlineText[length] = '\0';
    (type == QX_XML_NODE_TEXT ? node->text : node->name) = inlineText;
    *out = node;
    return TN_SUCCESS;
}

// On success the parent owns the child and destroys it with itself; on failure the child still
// belongs to the caller.
int qxXmlNodeAddChild(QXXmlNode* parent, QXXmlNode* child, TnLibCtx* libCtx)
{
    if (!parent || !child) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (parent->childCount == parent->childCapacity) {
        // Doubling keeps a wide element linear to build.
        if (parent->childCapacity > UINT32_MAX / 2 / sizeof(QXXmlNode*)) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        // A node starts without a child array, so the capacities run 0, 4, 8, 16.
        uint32_t capacity = parent->childCapacity ? parent->childCapacity * 2 : 4;
        auto* fresh = static_cast<QXXmlNode**>(TARN_ALLOC(libCtx, capacity * sizeof(QXXmlNode*), 0));
        if (!fresh) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        if (parent->childCount) std::memcpy(fresh, parent->children, parent->childCount * sizeof(QXXmlNode*));
        TnFree(libCtx, &parent->children);
        parent->children = fresh;
        parent->childCapacity = capacity;
    }
    parent->children[parent->childCount++] = child;
    return TN_SUCCESS;
}

void qxXmlNodeDestroy(QXXmlNode** node, TnLibCtx* libCtx)
{
    if (!node || !*node) return;
    QXXmlNode* n = *node;
    // Recursion depth is bounded by the parser's nesting limit.
    for (uint32_t i = 0; i < n->childCount; ++i) qxXmlNodeDestroy(&n->children[i], libCtx);
    TnFree(libCtx, &n->children);
    qxTableDestroy(&n->attributes, libCtx);
    // Text stored behind the node has exactly this address. It goes away with the node's block and
    // must not be freed by itself.
    const char* inlineText = reinterpret_cast<const char*>(n + 1);
    if (n->text != inlineText) TnFree(libCtx, &n->text);
    if (n->name != inlineText) TnFree(libCtx, &n->name);
    // Freed last, because the children, the attributes and the inline text are all reached through
    // it.
    TnFree(libCtx, node);
}

// Returns 0 or -1 rather than a TN_ status, and leaves *out untouched on failure. Blanks, a plus
// sign and a lone minus are refused.
int TarnGetIntAttribute(int32_t* out, const QXXmlNode* element, const char* name, TnLibCtx* /*libCtx*/)
{
    if (!out || !element || !name) return -1;
    const char* text = qxTableGet(element->attributes, name);
    if (!text) return -1;
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
        if (!*text) return -1;
    }
    int64_t value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return -1;
        value = value * 10 + (*text - '0');
        // Checked after each digit, so a long digit string is refused long before the 64-bit value
        // could overflow. The bound is one above INT32_MAX to let the smallest negative number
        // through.
        if (value > int64_t(INT32_MAX) + 1) return -1;
    }
    if (negative) value = -value;
    // The sign settles the extra value: "-2147483648" is accepted, while "2147483648" passes the
    // loop and is refused here.
    if (value > INT32_MAX) return -1;
    *out = int32_t(value);
    return 0;
}
