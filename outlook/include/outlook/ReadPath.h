// What the read path keeps of one decryption in the decryption cache: the decryptor's decision,
// the message it was for, and the temporary message that holds the decrypted form.
#pragma once

#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "outlook/DecryptionContext.h"
#include "platform/com_ptr.h"

class ReadDecryptionContext final : public DecryptionContext {
public:
    using EntryId = std::vector<unsigned char>;

    // `result` is the decryptor's answer as the 32-bit value it wrote.
    ReadDecryptionContext(LONG result, EntryId entryId, platform::com::ComPtr<ITemporaryMessage> temporary)
        : result_(result), entryId_(std::move(entryId)), temporary_(std::move(temporary))
    {
    }
    LONG result() const { return result_; }
    const EntryId& entryId() const { return entryId_; }
    ITemporaryMessage* temporary() const { return temporary_.Get(); }

private:
    LONG result_;
    EntryId entryId_;
    platform::com::ComPtr<ITemporaryMessage> temporary_;
};
