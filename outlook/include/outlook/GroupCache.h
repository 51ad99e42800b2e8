// The group cache file: the member addresses of the directory groups the encryption rules name,
// written at an online start so that membership can be answered offline.
//
// Layout (integers 32-bit little-endian, texts UTF-16LE without terminator): the byte-order mark
// FF FE; per group a record of its member count, the byte length of its name, the name, and per
// member the byte length of the address and the address; the end marker FF FF FF FF (a member
// count below 0).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace GroupCache {

struct Record {
    std::u16string group;
    std::vector<std::u16string> members;
    friend bool operator==(const Record&, const Record&) = default;
};

enum class Status {
    Complete,   // the end marker was reached
    Truncated,  // the bytes end before it (inside a record or after a whole one)
    Malformed,  // no byte-order mark, or a length that is negative or odd for wide text
};

// Reads every whole record in file order into `records` (appended). A record cut short or holding
// a bad length ends the read without that record; no length is allocated before the bytes it
// names are known to be there. A member of length 0 or below carries no address and is skipped.
// Bytes after the end marker are not read.
Status Parse(std::string_view bytes, std::vector<Record>* records);

// The file's first bytes, one record, the end marker.
std::string ByteOrderMark();
void AppendRecord(std::string& out, const std::u16string& group, const std::vector<std::u16string>& members);
void AppendEndMarker(std::string& out);

}  // namespace GroupCache
