// Persistence interfaces that objects of the suite implement or call.
#pragma once

#include "platform/com_base.h"
#include "platform/com_stream.h"

// Contracts through which an object names its class and loads or saves its state; the file and
// stream variants each derive directly from this one, so GetClassID precedes their own methods in
// the vtable.
struct IPersist : IUnknown {
    STDMETHOD(GetClassID)(CLSID* clsid) PURE;

protected:
    // Protected and non-virtual, so deleting through an interface pointer does not compile;
    // lifetime ends through Release.
    ~IPersist() = default;
};
PLATFORM_DEFINE_IID(IPersist, IUnknown, "{0000010C-0000-0000-C000-000000000046}");

struct IPersistFile : IPersist {
    // S_OK means changed and S_FALSE unchanged; both pass SUCCEEDED, so compare with S_OK.
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(Load)(LPCOLESTR fileName, DWORD mode) PURE;
    STDMETHOD(Save)(LPCOLESTR fileName, BOOL remember) PURE;
    STDMETHOD(SaveCompleted)(LPCOLESTR fileName) PURE;
    STDMETHOD(GetCurFile)(LPOLESTR* fileName) PURE;

protected:
    ~IPersistFile() = default;
};
PLATFORM_DEFINE_IID(IPersistFile, IPersist, "{0000010B-0000-0000-C000-000000000046}");

struct IPersistStream : IPersist {
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(Load)(IStream* stream) PURE;
    STDMETHOD(Save)(IStream* stream, BOOL clearDirty) PURE;
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* size) PURE;

protected:
    ~IPersistStream() = default;
};
PLATFORM_DEFINE_IID(IPersistStream, IPersist, "{00000109-0000-0000-C000-000000000046}");

// Not derived from IPersistStream despite sharing its four methods, so callers must query for each
// IID separately.
struct IPersistStreamInit : IPersist {
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(Load)(IStream* stream) PURE;
    STDMETHOD(Save)(IStream* stream, BOOL clearDirty) PURE;
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* size) PURE;
    // Called instead of Load to start from default state.
    STDMETHOD(InitNew)() PURE;

protected:
    ~IPersistStreamInit() = default;
};
PLATFORM_DEFINE_IID(IPersistStreamInit, IPersist, "{7FD52380-4E07-101B-AE2D-08002B2BD119}");
