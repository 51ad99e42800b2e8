// What the version-2 page writer and reader and the versioned armour share: versioned tags, the
// wrapper template's expansion and its message-data variable, Base64 input sizing and message IDs.
#ifndef IBE_POSTVANE_COMMON_QLN2COMMON_H
#define IBE_POSTVANE_COMMON_QLN2COMMON_H

#include <cstddef>
#include <cstdint>

#include "tn/algorithm.h"
#include "tn/datanode.h"
#include "tn/random.h"
#include "tn/stream.h"

// The secure block's tags, before and after the decimal version.
#define TARN_QLN2_SECURE_BEGIN_PREFIX "-----BEGIN ORVANTA SECURE BLOCK V"
#define TARN_QLN2_SECURE_END_PREFIX "-----END ORVANTA SECURE BLOCK V"
#define TARN_QLN2_MESSAGE_BEGIN_PREFIX "-----BEGIN ORVANTA MESSAGE BLOCK V"
#define TARN_QLN2_MESSAGE_END_PREFIX "-----END ORVANTA MESSAGE BLOCK V"
#define TARN_QLN2_TAG_SUFFIX "-----"

// The length bytes of data equal text's, ASCII letter case ignored.
bool TarnQLN2SameNoCase(const unsigned char* data, const char* text, size_t length);

// "<!--" when inComment, prefix, decimal version, suffix, "-->" when inComment, then the trailing
// text (may be null): a new NUL-terminated text of the library's memory in *outTag.
int TarnQLN2FormatMessageTag(TnLibCtx* libCtx, const char* prefix, const char* suffix, const char* trailing,
                             uint32_t version, int inComment, char** outTag);

// The first place where the prefix stands (letter case ignored), then decimal digits whose value
// lies in [lowest, highest], then the suffix (letter case ignored). Returns 1 with the version,
// the prefix's offset and the offset just after the suffix, or 0 when there is none. A candidate
// whose number is out of range or lacks the suffix is passed over; one whose suffix would run past
// the data ends the search. Requires 0 < lowest <= highest (else 0).
int TarnQLN2FindVersionedTag(TnLibCtx* libCtx, const char* prefix, const char* suffix, const unsigned char* data,
                             uint32_t dataLength, uint32_t lowest, uint32_t highest, uint32_t* version,
                             uint32_t* startOffset, uint32_t* endOffset);

// Compiles the template text and writes it with the variables into a new memory stream, rewound,
// in *outStream (the caller destroys it). On failure *outStream stays null.
int TarnQLN2ExpandTemplate(TnLibCtx* libCtx, const char* text, uint32_t length, TnDataNodeObject* variables,
                           TnStreamObject** outStream);

// Splits the template at the first "${MessageData}" (letter case ignored): the header before it,
// the trailer after it. None: TN_ERROR_NO_MESSAGE_DATA_VAR.
int TarnQLN2FindMessageDataInTemplate(TnLibCtx* libCtx, const char* text, uint32_t length, const char** headerStart,
                                      uint32_t* headerLength, const char** trailerStart, uint32_t* trailerLength);

// The policy's text answer to the info id (argument passed on), copied into *out (null when the
// policy has none); the caller frees it.
int TarnQLN2PolicyText(TnLibCtx* libCtx, void* policy, int id, void* argument, char** out);

// The largest input length whose Base64 text (as the encoder's final would write it, the bytes it
// holds counted) fits in `room` characters.
int TarnDetermineBase64InputSize(TnLibCtx* libCtx, TnAlgorithmObject* encoder, uint32_t room, uint32_t* inputSize);

// The default suffix of message IDs.
#define TARN_QLN2_MESSAGE_ID_SUFFIX "@qln.orvanta.invalid"
// 16 random bytes as 32 upper-case hexadecimal digits, then the suffix (null: the default), in a
// new NUL-terminated text of the library's memory.
int TarnQLN2GenerateMessageID(TnLibCtx* libCtx, TnRandomObject* random, char** outId, const char* suffix);

#endif  // IBE_POSTVANE_COMMON_QLN2COMMON_H
