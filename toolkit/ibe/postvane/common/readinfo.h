// The decoding information that every reader of the secure-message family hands to its PKCS#7
// readers: the DER coder list (with the SHA-256 variant of the ZUV key transport inserted, so
// that recipient infos of either variant decode), the identity-schema decoders and a clone of the
// MP-integer context. The version-1 mail and file readers, the QLN readers and the secure-archive
// reader build it the same way from their optional creation info.
#ifndef IBE_POSTVANE_COMMON_READINFO_H
#define IBE_POSTVANE_COMMON_READINFO_H

#include <cstdint>

#include "tn/pkcs7.h"

// Owned by the reader that built it; released with TarnFreeFormatReadInfo.
struct TarnFormatReadInfo {
    TnDerCoder* coders;
    uint32_t coderCount;
    void** schemaDecoders;
    uint32_t schemaDecoderCount;
    TnMpIntCtx* mpCtx;  // a clone: the reader's own
};

// Builds the read info from the given one (null or partly empty: the missing lists and MP context
// come from the library context). Whenever the coder list holds TnDerCoderBFType1IBE,
// TnDerCoderBFType1IBEwSHA256 is inserted right after its first occurrence.
// Failures: TN_ERROR_NO_DER_CODERS, TN_ERROR_NO_SCHEMA_DECODERS or TN_ERROR_NO_MATH_LIBRARY when a
// part is neither given nor in the library context; TN_ERROR_INVALID_MP_INT_CTX for a given MP
// context of another kind; TN_ERROR_MEMORY. On failure *out is left empty. *lastDefault (may be
// null) receives the status that the last default looked up in the library context would have
// given had it been missing (613, 614 or 49), or 0 when the caller gave all three parts.
int TarnMakeFormatReadInfo(TnLibCtx* libCtx, const TnPkcs7ReadInfo* given, TarnFormatReadInfo* out, int* lastDefault);

// Releases the lists and the MP-context clone and empties *info. Null accepted.
void TarnFreeFormatReadInfo(TnLibCtx* libCtx, TarnFormatReadInfo* info);

// The read info as the PKCS#7 reader Impls take it (borrowed: valid while info lives).
inline TnPkcs7ReadInfo TarnFormatReadInfoView(const TarnFormatReadInfo* info)
{
    return TnPkcs7ReadInfo{info->coders, info->coderCount, info->schemaDecoders, info->schemaDecoderCount, info->mpCtx};
}

#endif  // IBE_POSTVANE_COMMON_READINFO_H
