// Internal view of data nodes, for the formats that keep a stream as a node's value.
#ifndef TARN_IBE_DATANODE_DATANODE_H
#define TARN_IBE_DATANODE_DATANODE_H

#include <cstdint>

#include "tn/datanode.h"

struct TnDataNodeObject {
    TnDataNodeObject* next;  // next sibling
    char* name;
    char* stringValue;
    TnLibCtx* libCtx;
    int32_t type;
    union {
        TnDataNodeObject* firstChild;  // container
        TnStreamObject* stream;        // stream
        int32_t integer;               // integer and boolean
    } value;
    int32_t streamOwned;
};

// Makes node a stream node holding stream; with owned set the node destroys the stream with
// itself. The string value is kept.
int TarnDataNodeSetStreamValue(TnDataNodeObject* node, TnStreamObject* stream, int owned);

#endif  // TARN_IBE_DATANODE_DATANODE_H
