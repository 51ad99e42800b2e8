// Small owners the secure-archive writer and reader use around toolkit calls: a growable block
// from the library's memory provider (wiped when freed), and the two-call sizing loop of the
// PKCS#7 write and read calls.
#ifndef IBE_POSTVANE_COMMON_SAPIECES_H
#define IBE_POSTVANE_COMMON_SAPIECES_H

#include <cstdint>

#include "tn/memory.h"
#include "tn/pkcs7.h"

class TarnSaBlock {
public:
    explicit TarnSaBlock(TnLibCtx* lib) : lib_(lib) {}
    ~TarnSaBlock() { TnFree(lib_, &data_); }
    TarnSaBlock(const TarnSaBlock&) = delete;
    TarnSaBlock& operator=(const TarnSaBlock&) = delete;
    // Makes room for at least size bytes (the content is not kept).
    int Reserve(uint32_t size)
    {
        if (data_ && size <= size_) return TN_SUCCESS;
        TnFree(lib_, &data_);
        size_ = 0;
        int status = TnMalloc(lib_, size ? size : 1, 0, &data_);
        if (status == TN_SUCCESS) size_ = size;
        return status;
    }
    unsigned char* data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    TnLibCtx* lib_;
    unsigned char* data_ = nullptr;
    uint32_t size_ = 0;
};

// One PKCS#7 write call into out, growing it to the size the writer asks for.
inline int TarnSaP7Write(TnPkcs7Object* writer, TnRandomObject* random, const unsigned char* data, uint32_t length,
                         bool final, TarnSaBlock& out, uint32_t* produced)
{
    auto call = final ? TnPkcs7WriteFinal : TnPkcs7WriteUpdate;
    for (int round = 0; round < 4; ++round) {
        int status = call(writer, random, data, length, out.data(), out.size(), produced);
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return status;
        if (*produced <= out.size()) return TN_ERROR_GENERAL;
        status = out.Reserve(*produced);
        if (status != TN_SUCCESS) return status;
    }
    return TN_ERROR_GENERAL;
}

#endif  // IBE_POSTVANE_COMMON_SAPIECES_H
