// The body of a protected Office document: the interfaces, class ids and classes of the body
// writer and reader. The body stream is "ICE0", the format version 1 and a skip length (32-bit
// little-endian each), then the clear document as PKCS#7 EncryptedData (BER, indefinite lengths,
// AES-256-CBC) under the document's content key, which the objects receive as Base64 text.
//
// Both objects read their source from its current position on, stream in pieces of 5000 bytes
// and write each piece's output before reading the next, so a document of any size takes the
// same memory. Failures: E_FAIL without key or source, for a prefix not written or read in full,
// a wrong magic or version, a failing seek over the skip length, a key that decodes to nothing
// and any failure of the cryptography; E_INVALIDARG for a target without IStream; an error of the
// source's Read or the target's Write is handed on as it is. Bytes already written stay written.
#pragma once

#include "platform/com.h"
#include "platform/com_dispatch.h"

struct IIBEDocBodyWriter : IDispatch {
    // Write-only properties: the getters answer S_OK and give no value.
    STDMETHOD(get_ContentKey)(BSTR* key) PURE;
    STDMETHOD(put_ContentKey)(BSTR key) PURE;
    STDMETHOD(get_ContentSource)(IUnknown** source) PURE;
    STDMETHOD(put_ContentSource)(IUnknown* source) PURE;
    STDMETHOD(WriteBody)(IUnknown* bodyUnk) PURE;

protected:
    ~IIBEDocBodyWriter() = default;
};
PLATFORM_DEFINE_IID(IIBEDocBodyWriter, IDispatch, "{218953C1-2CE8-4331-9465-FD79075ACDEA}");

struct IIBEDocBodyReader : IDispatch {
    STDMETHOD(get_BodyKey)(BSTR* key) PURE;
    STDMETHOD(put_BodyKey)(BSTR key) PURE;
    STDMETHOD(get_BodySource)(IUnknown** source) PURE;
    STDMETHOD(put_BodySource)(IUnknown* source) PURE;
    STDMETHOD(ReadContent)(IUnknown* contentUnk) PURE;

protected:
    ~IIBEDocBodyReader() = default;
};
PLATFORM_DEFINE_IID(IIBEDocBodyReader, IDispatch, "{8E04FEDE-466E-484F-B350-B3DA38799EC9}");

inline constexpr CLSID CLSID_IBEDocBodyWriter = platform::MakeGuid("{33814F2A-6E35-49EE-A308-7D693038E8F6}");
inline constexpr CLSID CLSID_IBEDocBodyReader = platform::MakeGuid("{835F8D8D-AAE0-4835-8CFA-FCBB480FEB7C}");

// The magic and the one version of the body stream.
inline constexpr char kDocBodyMagic[4] = {'I', 'C', 'E', '0'};
inline constexpr ULONG kDocBodyVersion = 1;
inline constexpr ULONG kDocBodyPrefixSize = 12;
// The piece in which both objects stream.
inline constexpr ULONG kDocBodyChunkSize = 5000;

// Made with CreateInstance (aggregatable); `module`, when given, counts the object as live.
class CIBEDocBodyWriter final : public platform::com::Object<CIBEDocBodyWriter, IIBEDocBodyWriter> {
    PLATFORM_DISPATCH_FROM_TABLE(CIBEDocBodyWriter, Members())

public:
    explicit CIBEDocBodyWriter(platform::com::ServerModule* module = nullptr);

    STDMETHODIMP get_ContentKey(BSTR* key) override;
    STDMETHODIMP put_ContentKey(BSTR key) override;
    STDMETHODIMP get_ContentSource(IUnknown** source) override;
    STDMETHODIMP put_ContentSource(IUnknown* source) override;
    STDMETHODIMP WriteBody(IUnknown* bodyUnk) override;

private:
    static const platform::com::DispatchTable<CIBEDocBodyWriter>& Members();

    platform::com::ComPtr<IStream> source_;
    platform::com::Bstr key_;
};

class CIBEDocBodyReader final : public platform::com::Object<CIBEDocBodyReader, IIBEDocBodyReader> {
    PLATFORM_DISPATCH_FROM_TABLE(CIBEDocBodyReader, Members())

public:
    explicit CIBEDocBodyReader(platform::com::ServerModule* module = nullptr);

    STDMETHODIMP get_BodyKey(BSTR* key) override;
    STDMETHODIMP put_BodyKey(BSTR key) override;
    STDMETHODIMP get_BodySource(IUnknown** source) override;
    STDMETHODIMP put_BodySource(IUnknown* source) override;
    STDMETHODIMP ReadContent(IUnknown* contentUnk) override;

private:
    static const platform::com::DispatchTable<CIBEDocBodyReader>& Members();

    platform::com::ComPtr<IStream> source_;
    platform::com::Bstr key_;
};
