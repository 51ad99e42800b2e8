// Attribute tables of the XML reader: a singly linked list behind an empty head node.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/qxlib/source/qxxml.h"

static constexpr const char* kTarnModule = "providers/qxlib/source/qxTable";

int qxTableCreate(QXTableNode** out, TnLibCtx* libCtx)
{
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    auto* head = static_cast<QXTableNode*>(TARN_ALLOC_ZERO(libCtx, sizeof(QXTableNode), 0));
    if (!head) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    *out = head;
    return TN_SUCCESS;
}

namespace {

// A node and its two texts in one block: attribute-heavy documents make many of them.
QXTableNode* NewNode(const char* name, const char* value, TnLibCtx* libCtx)
{
    const size_t nameLength = std::strlen(name) + 1;
    const size_t valueLength = std::strlen(value) + 1;
    auto* node = static_cast<QXTableNode*>(
        TarnAlloc(libCtx, sizeof(QXTableNode) + nameLength + valueLength, 0, "qxTablePut", __LINE__));
    if (!node) return nullptr;
    node->name = reinterpret_cast<char*>(node + 1);
    node->value = node->name + nameLength;
    node->next = nullptr;
    std::memcpy(node->name, name, nameLength);
    std::memcpy(node->value, value, valueLength);
    return node;
}

}  // namespace

int qxTablePut(QXTableNode* table, const char* name, const char* value, TnLibCtx* libCtx)
{
    if (!table || !name || !value) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    QXTableNode* previous = table;
    QXTableNode* existing = table->next;
    while (existing && std::strcmp(existing->name, name) != 0) {
        previous = existing;
        existing = existing->next;
    }
    QXTableNode* node = NewNode(name, value, libCtx);
    if (!node) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // A repeated name takes the place of the old node, so its value is replaced where it stands.
    previous->next = node;
    if (existing) {
        node->next = existing->next;
        TnFree(libCtx, &existing);
    }
    return TN_SUCCESS;
}

const char* qxTableGet(const QXTableNode* table, const char* name)
{
    if (!table || !name) return nullptr;
    for (const QXTableNode* node = table->next; node; node = node->next) {
        if (std::strcmp(node->name, name) == 0) return node->value;
    }
    return nullptr;
}

void qxTableDestroy(QXTableNode** table, TnLibCtx* libCtx)
{
    if (!table) return;
    QXTableNode* node = *table;
    while (node) {
        QXTableNode* next = node->next;
        TnFree(libCtx, &node);  // its texts live in the same block
        node = next;
    }
    *table = nullptr;
}
