// Bytes that held a key or clear content, wiped when they go.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <utility>

template <class Bytes>
struct KrWiped {
    Bytes bytes;
    KrWiped() = default;
    explicit KrWiped(Bytes b) : bytes(std::move(b)) {}
    ~KrWiped() { OPENSSL_cleanse(bytes.data(), bytes.size() * sizeof(bytes[0])); }
    KrWiped(const KrWiped&) = delete;
    KrWiped& operator=(const KrWiped&) = delete;
};

using KrWipedString = KrWiped<std::string>;
