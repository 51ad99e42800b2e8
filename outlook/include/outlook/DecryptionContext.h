// The result of one decryption as the read path keeps it. What it holds is the read path's; the
// cache only shares it.
#pragma once

class DecryptionContext {
public:
    DecryptionContext() = default;
    virtual ~DecryptionContext() = default;
    DecryptionContext(const DecryptionContext&) = delete;
    DecryptionContext& operator=(const DecryptionContext&) = delete;
};
