// MAPI memory held by a scope.
#pragma once

#include "platform/mapi.h"

namespace outlook {

// A MAPI block freed with the scope.
template <class T>
class MapiBlock {
public:
    MapiBlock() = default;
    ~MapiBlock() { MAPIFreeBuffer(p_); }
    MapiBlock(const MapiBlock&) = delete;
    MapiBlock& operator=(const MapiBlock&) = delete;
    T** operator&() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

// The rows of a table query, freed with the scope.
class RowSet {
public:
    RowSet() = default;
    ~RowSet() { FreeProws(p_); }
    RowSet(const RowSet&) = delete;
    RowSet& operator=(const RowSet&) = delete;
    LPSRowSet* operator&() { return &p_; }
    LPSRowSet operator->() const { return p_; }
    LPSRowSet get() const { return p_; }

private:
    LPSRowSet p_ = nullptr;
};

}  // namespace outlook
