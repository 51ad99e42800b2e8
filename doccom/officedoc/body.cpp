#include <openssl/crypto.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskPkcs7.h"
#include "wiped.h"

using platform::com::ComPtr;

namespace {

HRESULT KeepKey(BSTR key, platform::com::Bstr& slot)
{
    platform::com::Bstr copy;
    if (key) {
        copy = platform::com::Bstr(platform::com::BstrView(key));
        if (!copy.Get()) return E_OUTOFMEMORY;
    }
    if (slot.Get()) OPENSSL_cleanse(slot.Get(), slot.Length() * sizeof(OLECHAR));
    slot = std::move(copy);
    return S_OK;
}

HRESULT KeepStream(IUnknown* source, ComPtr<IStream>& slot)
{
    ComPtr<IStream> stream;
    if (source) source->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
    slot = std::move(stream);
    return S_OK;
}

HRESULT Nothing(void* out)
{
    if (out) *static_cast<void**>(out) = nullptr;
    return S_OK;
}

// The whole buffer or an error: a target that takes fewer bytes than it was given and still
// reports success would lose the rest of the document without a word.
HRESULT WriteAll(IStream* target, const void* data, size_t size)
{
    if (size == 0) return S_OK;
    ULONG written = 0;
    HRESULT hr = target->Write(data, static_cast<ULONG>(size), &written);
    if (FAILED(hr)) return hr;
    return written == size ? S_OK : E_FAIL;
}

// Reads until `size` bytes came or a read delivers none: a source may hand out fewer bytes than
// asked long before its end (a pipe, a network stream), so a short read proves nothing.
HRESULT ReadFull(IStream* source, unsigned char* buffer, ULONG size, ULONG* got)
{
    *got = 0;
    while (*got < size) {
        ULONG n = 0;
        HRESULT hr = source->Read(buffer + *got, size - *got, &n);
        if (FAILED(hr)) return hr;
        // A claim of more than was asked for is no count of bytes in the buffer.
        if (n > size - *got) return STG_E_READFAULT;
        if (n == 0) break;
        *got += n;
    }
    return S_OK;
}

std::shared_ptr<ToskLib> Library()
{
    return GetSharedToskLib(std::u16string());
}

// The content key's bytes from its Base64 text (empty when it decodes to nothing).
std::string DecodedKey(const platform::com::Bstr& key)
{
    return KrBase::Base64DecodeFromWString(key.Str());
}

void PutLittleEndian(unsigned char* at, ULONG value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

ULONG GetLittleEndian(const unsigned char* at)
{
    return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
           static_cast<ULONG>(at[3]) << 24;
}

// The late-bound members of both objects: the key (a text), the source (an object) and the run
// (an object as its one argument). The getters give no value, as the properties are write-only.
template <class T>
platform::com::DispatchTable<T> BodyMembers(const char16_t* keyName, const char16_t* sourceName,
                                            const char16_t* runName, HRESULT (T::*putKey)(BSTR),
                                            HRESULT (T::*putSource)(IUnknown*), HRESULT (T::*run)(IUnknown*))
{
    auto call = [](auto method, VARTYPE vt) {
        return [method, vt](T& self, WORD kind, DISPPARAMS* params, VARIANT*) -> HRESULT {
            if (kind == DISPATCH_PROPERTYGET) return S_OK;
            VARIANT v;
            VariantInit(&v);
            if (HRESULT hr = platform::com::GetArgument(params, 0, vt, &v); FAILED(hr)) return hr;
            HRESULT hr;
            if constexpr (std::is_same_v<decltype(method), HRESULT (T::*)(BSTR)>)
                hr = (self.*method)(V_BSTR(&v));
            else
                hr = (self.*method)(v.punkVal);
            VariantClear(&v);
            return hr;
        };
    };
    return platform::com::DispatchTable<T>{
        {keyName, 1, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, call(putKey, VT_BSTR)},
        {sourceName, 2, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF,
         call(putSource, VT_UNKNOWN)},
        {runName, 3, DISPATCH_METHOD, call(run, VT_UNKNOWN)},
    };
}

}  // namespace

// ---- writer ----

CIBEDocBodyWriter::CIBEDocBodyWriter(platform::com::ServerModule* module) : Object(module) {}

const platform::com::DispatchTable<CIBEDocBodyWriter>& CIBEDocBodyWriter::Members()
{
    static const platform::com::DispatchTable<CIBEDocBodyWriter> table = BodyMembers<CIBEDocBodyWriter>(
        u"ContentKey", u"ContentSource", u"WriteBody", &CIBEDocBodyWriter::put_ContentKey,
        &CIBEDocBodyWriter::put_ContentSource, &CIBEDocBodyWriter::WriteBody);
    return table;
}

STDMETHODIMP CIBEDocBodyWriter::get_ContentKey(BSTR* key)
{
    return Nothing(key);
}

STDMETHODIMP CIBEDocBodyWriter::put_ContentKey(BSTR key)
{
    return KeepKey(key, key_);
}

STDMETHODIMP CIBEDocBodyWriter::get_ContentSource(IUnknown** source)
{
    return Nothing(source);
}

STDMETHODIMP CIBEDocBodyWriter::put_ContentSource(IUnknown* source)
{
    return KeepStream(source, source_);
}

STDMETHODIMP CIBEDocBodyWriter::WriteBody(IUnknown* bodyUnk)
{
    if (!source_ || !key_.Get()) return E_FAIL;
    ComPtr<IStream> target;
    if (!bodyUnk || FAILED(bodyUnk->QueryInterface(IID_IStream, reinterpret_cast<void**>(&target))) || !target)
        return E_INVALIDARG;
    try {
        unsigned char prefix[kDocBodyPrefixSize];
        std::memcpy(prefix, kDocBodyMagic, 4);
        PutLittleEndian(prefix + 4, kDocBodyVersion);
        PutLittleEndian(prefix + 8, 0);
        ULONG written = 0;
        if (FAILED(target->Write(prefix, sizeof prefix, &written)) || written != sizeof prefix) return E_FAIL;

        std::shared_ptr<ToskPkcs7WriteEncryptedData> writer = Library()->NewPkcs7WriteEncryptedData();
        KrWipedString key(DecodedKey(key_));
        if (!writer || key.bytes.empty()) return E_FAIL;
        writer->SetContentKey(key.bytes);

        KrWiped<std::vector<unsigned char>> chunk;
        bool started = false;
        for (;;) {
            chunk.bytes.resize(kDocBodyChunkSize);
            ULONG got = 0;
            HRESULT hr = source_->Read(chunk.bytes.data(), kDocBodyChunkSize, &got);
            if (FAILED(hr)) return hr;
            // A source that claims more than the chunk holds has not ended: the document would be
            // protected without its rest.
            if (got > kDocBodyChunkSize) return STG_E_READFAULT;
            if (got == 0) break;
            chunk.bytes.resize(got);
            std::string out = started ? writer->WriteUpdate(chunk.bytes) : writer->WriteInit(chunk.bytes);
            started = true;
            if (HRESULT w = WriteAll(target.Get(), out.data(), out.size()); FAILED(w)) return w;
        }
        if (started) {
            std::string out = writer->WriteFinal({});
            if (HRESULT w = WriteAll(target.Get(), out.data(), out.size()); FAILED(w)) return w;
        }
        return S_OK;
    } catch (const std::exception&) {
        return E_FAIL;
    }
}

// ---- reader ----

CIBEDocBodyReader::CIBEDocBodyReader(platform::com::ServerModule* module) : Object(module) {}

const platform::com::DispatchTable<CIBEDocBodyReader>& CIBEDocBodyReader::Members()
{
    static const platform::com::DispatchTable<CIBEDocBodyReader> table =
        BodyMembers<CIBEDocBodyReader>(u"BodyKey", u"BodySource", u"ReadContent", &CIBEDocBodyReader::put_BodyKey,
                                       &CIBEDocBodyReader::put_BodySource, &CIBEDocBodyReader::ReadContent);
    return table;
}

STDMETHODIMP CIBEDocBodyReader::get_BodyKey(BSTR* key)
{
    return Nothing(key);
}

STDMETHODIMP CIBEDocBodyReader::put_BodyKey(BSTR key)
{
    return KeepKey(key, key_);
}

STDMETHODIMP CIBEDocBodyReader::get_BodySource(IUnknown** source)
{
    return Nothing(source);
}

STDMETHODIMP CIBEDocBodyReader::put_BodySource(IUnknown* source)
{
    return KeepStream(source, source_);
}

STDMETHODIMP CIBEDocBodyReader::ReadContent(IUnknown* contentUnk)
{
    if (!source_ || !key_.Get()) return E_FAIL;
    ComPtr<IStream> target;
    if (!contentUnk || FAILED(contentUnk->QueryInterface(IID_IStream, reinterpret_cast<void**>(&target))) || !target)
        return E_INVALIDARG;
    try {
        unsigned char prefix[kDocBodyPrefixSize];
        ULONG got = 0;
        if (HRESULT hr = ReadFull(source_.Get(), prefix, sizeof prefix, &got); FAILED(hr)) return hr;
        if (got != sizeof prefix || std::memcmp(prefix, kDocBodyMagic, 4) != 0 ||
            GetLittleEndian(prefix + 4) != kDocBodyVersion)
            return E_FAIL;
        if (ULONG skip = GetLittleEndian(prefix + 8); skip != 0) {
            LARGE_INTEGER move;
            move.QuadPart = skip;
            ULARGE_INTEGER position{};
            if (FAILED(source_->Seek(move, STREAM_SEEK_CUR, &position))) return E_FAIL;
            // Streams let a seek pass their end, after which the body would read as an empty
            // document: a skip beyond the end is a cut body.
            STATSTG stat{};
            if (SUCCEEDED(source_->Stat(&stat, STATFLAG_NONAME)) && position.QuadPart > stat.cbSize.QuadPart)
                return E_FAIL;
        }

        std::shared_ptr<ToskPkcs7ReadEncryptedData> reader = Library()->NewPkcs7ReadEncryptedData();
        KrWipedString key(DecodedKey(key_));
        if (!reader || key.bytes.empty()) return E_FAIL;
        reader->SetContentKey(key.bytes);

        std::vector<unsigned char> chunk;
        bool started = false;
        for (;;) {
            chunk.resize(kDocBodyChunkSize);
            ULONG n = 0;
            HRESULT hr = source_->Read(chunk.data(), kDocBodyChunkSize, &n);
            if (FAILED(hr)) return hr;
            if (n > kDocBodyChunkSize) return STG_E_READFAULT;
            if (n == 0) break;
            chunk.resize(n);
            KrWipedString clear(started ? reader->ReadUpdate(chunk) : reader->ReadInit(chunk));
            started = true;
            if (HRESULT w = WriteAll(target.Get(), clear.bytes.data(), clear.bytes.size()); FAILED(w)) return w;
        }
        if (started) {
            KrWipedString clear(reader->ReadFinal({}));
            if (HRESULT w = WriteAll(target.Get(), clear.bytes.data(), clear.bytes.size()); FAILED(w)) return w;
        }
        return S_OK;
    } catch (const std::exception&) {
        return E_FAIL;
    }
}
