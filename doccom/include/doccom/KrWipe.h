// Wiping of texts that held a password or other secret in the document server.
#pragma once

#include <openssl/crypto.h>

// Overwrites the text's whole buffer (also what lies past its size and, for a short text, the
// object's own storage) and empties it.
template <class Text>
void KrWipeText(Text& text) noexcept
{
    OPENSSL_cleanse(text.data(), text.capacity() * sizeof(typename Text::value_type));
    text.clear();
}
