/*
 * Records in a message's conversation index that it belongs to a secure conversation, and finds or
 * removes that record. The index is a 22-byte header followed by 5-byte blocks, one for each reply
 * level. The mark is one extra block that repeats the last one, or is all zero when there is only
 * a header. Marking, unmarking and the child test do nothing while the SecureConversations policy
 * is off.
 */
#include "outlook/ConversationIndex.h"

#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/OutlookMessage.h"

namespace {

using outlook::OlLog;

const OlLog& Log()
{
    static const OlLog log("KROL.KrUtils");
    return log;
}

constexpr std::size_t kHeader = 22;
constexpr std::size_t kBlock = 5;
const std::string kZeroBlock(kBlock, '\0');

bool WellFormed(const std::string& index)
{
    return index.size() >= kHeader && (index.size() - kHeader) % kBlock == 0;
}

// A zero block counts as the mark only at 27 bytes; from 32 bytes on, the last two blocks must be
// equal. This keeps a second call from adding another mark.
bool AlreadyMarked(const std::string& index)
{
    const std::size_t size = index.size();
    if (size == kHeader + kBlock) return index.compare(kHeader, kBlock, kZeroBlock) == 0;
    return size >= kHeader + 2 * kBlock && index.compare(size - kBlock, kBlock, index, size - 2 * kBlock, kBlock) == 0;
}

void Write(IMessage* message, const std::string& index)
{
    OutlookMessage::propData(message, PR_CONVERSATION_INDEX, reinterpret_cast<const BYTE*>(index.data()),
                             static_cast<ULONG>(index.size()));
}

}  // namespace

std::string ConversationIndex(IMessage* message)
{
    std::string index;
    if (!message) return index;
    LPSPropValue value = nullptr;
    if (SUCCEEDED(HrGetOneProp(message, PR_CONVERSATION_INDEX, &value)) && value &&
        value->ulPropTag == PR_CONVERSATION_INDEX && value->Value.bin.lpb) {
        index.assign(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return index;
}

void MarkConversationIndex(IMessage* message)
{
    if (!SecureConversationsEnabled()) {
        Log()(OlLog::kInfo, "MarkConversationIndex: SecureConversations NOT Enabled.");
        return;
    }
    std::string index = ConversationIndex(message);
    if (index.empty()) {
        ULONG size = 0;
        LPBYTE bytes = nullptr;
        if (SUCCEEDED(ScCreateConversationIndex(0, nullptr, &size, &bytes)) && bytes)
            index.assign(reinterpret_cast<const char*>(bytes), size);
        MAPIFreeBuffer(bytes);
        if (index.empty()) {
            Log()(OlLog::kError, "MarkConversationIndex: ScCreateConversationIndex failed.");
            return;
        }
    }
    if (!WellFormed(index) || AlreadyMarked(index)) return;
    // 22 bytes become 27 with a zero block, and 32 bytes holding blocks A, B become 37 holding A,
    // B, B. WellFormed has ensured that the block copied here lies wholly after the header.
    index += index.size() == kHeader ? kZeroBlock : index.substr(index.size() - kBlock);
    Write(message, index);
    Log()(OlLog::kDebug, "MarkConversationIndex: marked.");
}

bool IsChildOfSecureMessage(IMessage* message)
{
    if (!SecureConversationsEnabled()) return false;
    const std::string index = ConversationIndex(message);
    const std::size_t size = index.size();
    if (size <= kHeader || !WellFormed(index) || size < kHeader + 2 * kBlock) return false;
    // The last block is the reply's own, so the mark is sought before it: 32 bytes need zeros at
    // 22 to 26, while 37 bytes need the block at 27 to equal the one at 22.
    if (size == kHeader + 2 * kBlock) return index.compare(kHeader, kBlock, kZeroBlock) == 0;
    return index.compare(size - 2 * kBlock, kBlock, index, size - 3 * kBlock, kBlock) == 0;
}

void UnmarkConversationIndex(IMessage* message)
{
    if (!SecureConversationsEnabled()) {
        Log()(OlLog::kInfo, "UnmarkConversationIndex: SecureConversations NOT Enabled.");
        return;
    }
    const std::string index = ConversationIndex(message);
    const std::size_t size = index.size();
    if (size <= kHeader || !WellFormed(index)) return;
    std::string result = index.substr(0, kHeader);
    for (std::size_t p = kHeader; p < size; p += kBlock) {
        // Of a run of equal blocks only the last survives, so A, B, B, C becomes A, B, C; zero
        // blocks go wherever they stand.
        const bool nextToLastRepeat = p + kBlock < size && index.compare(p, kBlock, index, p + kBlock) == 0;
        if (nextToLastRepeat || index.compare(p, kBlock, kZeroBlock) == 0) continue;
        result.append(index, p, kBlock);
    }
    if (result.size() != size) Write(message, result);
}
