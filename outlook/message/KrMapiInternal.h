// What the parts of KrMapi share: the logger, row and entry-id tests, address trimming.
#pragma once

#include <string>

#include "OlLog.h"
#include "outlook/KrMapi.h"

namespace outlook::krmapi {

// The directory's address-book provider and the one-off provider, at bytes 4 to 19 of an entry id.
inline constexpr unsigned char kMuidEmsab[16] = {0xDC, 0xA7, 0x40, 0xC8, 0xC0, 0x42, 0x10, 0x1A,
                                                 0xB4, 0xB9, 0x08, 0x00, 0x2B, 0x2F, 0xE1, 0x82};
inline constexpr unsigned char kOneOffUid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                                 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};

const OlLog& Log();
// The row's value `index` carries exactly `tag`.
bool HasTag(const SRow& row, ULONG index, ULONG tag);
bool SameTextIgnoringCase(const std::string& a, const char* b);
KrMapi::Bytes EntryBytes(const SBinary& bin);
// Whether the entry id names that provider (ids shorter than 20 bytes name none).
bool CarriesProvider(const SBinary& entryId, const unsigned char (&provider)[16]);
// Trailing spaces, line breaks and full stops go, then leading spaces and line breaks; empty when
// nothing else is left.
std::string TrimAddress(const std::string& address);

}  // namespace outlook::krmapi
