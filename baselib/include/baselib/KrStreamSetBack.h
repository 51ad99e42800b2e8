// A caller's stream that clear bytes go into before their signature is checked, kept so that it
// can be set back as it was when the check fails: the bytes each write covers are kept before they
// are written over, and on the way back they return, what was appended is overwritten with zeros
// and cut off, and the position is where it stood.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com.h"

class KrStreamSetBack {
public:
    // Notes where `stream` stands and its size; a stream that cannot say either (one written only)
    // cannot be set back, and `Restore` then answers false. The stream must outlive this object.
    explicit KrStreamSetBack(IStream* stream);
    KrStreamSetBack(const KrStreamSetBack&) = delete;
    KrStreamSetBack& operator=(const KrStreamSetBack&) = delete;

    // Called before `count` bytes are written at the stream's position: keeps the stream's bytes
    // they will cover. Throws std::runtime_error when those cannot be read, with nothing kept.
    void Covering(uint32_t count);
    // Sets the stream back as it was and commits it; false when that cannot be done whole.
    bool Restore() noexcept;

private:
    static constexpr uint64_t kWipePiece = 64 * 1024;

    bool WriteAll(const char* bytes, std::size_t size) noexcept;

    IStream* stream_;
    bool restorable_ = false;
    uint64_t start_ = 0, size_ = 0, offset_ = 0;
    std::string kept_;
};
