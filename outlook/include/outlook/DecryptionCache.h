// Decryption results by message entry id, for the life of the process. Called from the mail
// client's user-interface thread only; the shared pointers count atomically.
#pragma once

#include <memory>
#include <vector>

#include "outlook/DecryptionContext.h"

class DecryptionCache {
public:
    using EntryId = std::vector<unsigned char>;

    // The filed context, or empty for an empty or unknown id.
    static std::shared_ptr<DecryptionContext> FindDecryptionContext(EntryId entryId);
    // An empty id clears the table; an empty context removes the id's entry; otherwise files the
    // context under the id (replacing another).
    static void SetDecryptionContext(EntryId entryId, std::shared_ptr<DecryptionContext> context);
    static void Clear();
};
