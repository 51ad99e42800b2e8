// Wiping of texts that held a secret inside the object layer.
#pragma once

#include <openssl/crypto.h>

#include <string>

// Overwrites the whole buffer of a text that held a secret, then empties it.
inline void ToskWipe(std::string& text) noexcept
{
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
