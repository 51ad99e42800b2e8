// A message's body as the mail store keeps it in compressed RTF: the native body (RTF, HTML or
// plain text, through the extended library when it is there), the uncompressed RTF, and RTF
// written without bringing the other bodies into step. Logs under "KROL.MessageHandler".
#pragma once

#include <string>

#include "platform/mapi.h"

// The native body of PR_RTF_COMPRESSED (`type` MAPI_NATIVE_BODY_TYPE_*) in the message's code page
// (`codePage`), every UTF-8 byte-order mark replaced by a space when that is 65001. False when the
// property, the extended library or the body cannot be had.
bool NativeDataArrayFromMessage(IMessage* message, std::string& body, ULONG& type, UINT& codePage);

// The uncompressed RTF of PR_RTF_COMPRESSED in a new buffer (delete[]) with a NUL after it, its
// size in `count`; null when there is none or it cannot be read.
BYTE* RtfArrayFromMessage(IMessage* message, ULONG* count);

// Writes `count` bytes of RTF into PR_RTF_COMPRESSED, in pieces of at most 1,024 bytes. S_OK, or
// the failure: of the open or the wrap, of a write (E_FAIL for a short one) or of the commit; a
// failed write is not committed.
HRESULT UpdateRTFBodyNoSync(IMessage* message, const BYTE* rtf, ULONG count);
