// The secure-conversation mark in a message's conversation index. A message stored decrypted gets
// one extra child block (five zero bytes, or a copy of its last block), so that the index the mail
// client builds for a reply (the parent's index plus one block) shows that the parent arrived
// protected. Every operation first asks the client options whether secure conversations are on and
// does nothing (answers false) when they are not; a failing policy query raises OlComError.
#pragma once

#include <string>

#include "platform/mapi.h"

inline constexpr ULONG PR_CONVERSATION_INDEX = PROP_TAG(PT_BINARY, 0x0071);

// The index's bytes; empty when the message has none.
std::string ConversationIndex(IMessage* message);
// Adds the mark (making an index first when there is none); a missing, malformed or already
// marked index is left alone. A failing write throws OutlookMessageException; not saved here.
void MarkConversationIndex(IMessage* message);
// Whether the message replies to (or forwards) a marked message.
bool IsChildOfSecureMessage(IMessage* message);
// Drops the mark: the next-to-last block when it equals the last, and every zero block. A failing
// write throws OutlookMessageException; not saved here.
void UnmarkConversationIndex(IMessage* message);
