// Handing interface pointers between threads: CoMarshalInterThreadInterfaceInStream /
// CoGetInterfaceAndReleaseStream and the Global Interface Table.
//
// This layer has no apartments yet: an unmarshalled pointer is the object itself, so calls run on
// the calling thread, not on the thread that created the object. The marshalling calls still
// keep COM's reference rules (the stream or the table holds a reference until it is unmarshalled
// or revoked), so code written for real apartments works unchanged.
#pragma once

#include "platform/com_base.h"
#include "platform/com_stream.h"

// The marshalled form is an opaque token in a new memory stream (it holds one reference to the
// object). E_INVALIDARG for null arguments; E_NOINTERFACE when `unknown` does not answer `iid`.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, LPUNKNOWN unknown, LPSTREAM* stream);
// Reads the token from the stream (E_INVALIDARG when it holds none or one already used), answers
// `iid`, and releases the stream. *object is null on failure.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM stream, REFIID iid, LPVOID* object);

struct IGlobalInterfaceTable : IUnknown {
    // Holds a reference until revoked; cookies are never reused.
    STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* unknown, REFIID iid, DWORD* cookie) PURE;
    STDMETHOD(RevokeInterfaceFromGlobal)(DWORD cookie) PURE;
    // E_INVALIDARG for an unknown cookie.
    STDMETHOD(GetInterfaceFromGlobal)(DWORD cookie, REFIID iid, void** object) PURE;

protected:
    ~IGlobalInterfaceTable() = default;
};
PLATFORM_DEFINE_IID(IGlobalInterfaceTable, IUnknown, "{00000146-0000-0000-C000-000000000046}");

// The process's one table, created through CoCreateInstance like any class.
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = platform::MakeGuid("{00000323-0000-0000-C000-000000000046}");
