// Messages kept stored encrypted: the decryption id a message decrypted for reading carries until
// its encrypted form is put back.
#pragma once

#include <string>

#include "platform/mapi.h"

class StoreEncrypted {
public:
    // The message's decryption id; empty when it has none.
    static std::string DecryptionIDFromMessage(IMessage* message);
    // Deletes the decryption id, so the encrypted form is never put back over the message (a
    // message being sent, or one restored already). Not saved here.
    static void DidRestoreMessage(IMessage* message);
};
