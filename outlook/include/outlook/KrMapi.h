// The add-in's wrapper of its mail-store session: here, the optional entry point of the mail
// client's extended library that tells a body's native type.
#pragma once

#include "platform/core_library.h"
#include "platform/mapi.h"

class KrMapi {
public:
    KrMapi() = default;
    virtual ~KrMapi() = default;
    KrMapi(const KrMapi&) = delete;
    KrMapi& operator=(const KrMapi&) = delete;

    // Finds WrapCompressedRTFStreamEx: FGetComponentPath of "mapi32.dll" (else of "mapistub.dll")
    // names the extended library. What it finds is kept; the libraries are never freed. Never
    // throws.
    void LoadExtendedMapi();
    // Null until LoadExtendedMapi found it.
    LPWRAPCOMPRESSEDRTFSTREAMEX WrapCompressedRTFStreamEx() const { return wrapCompressedRtfStreamEx_; }

private:
    HMODULE mapi32_ = nullptr;
    HMODULE extendedMapi_ = nullptr;
    HMODULE mapiStub_ = nullptr;
    LPFGETCOMPONENTPATH fGetComponentPath_ = nullptr;
    LPWRAPCOMPRESSEDRTFSTREAMEX wrapCompressedRtfStreamEx_ = nullptr;
};

// The add-in's one KrMapi, set by its start-up (null before).
extern KrMapi* gKrMapi;
