/*
 * Implements a message whose text lives in string fields and whose attachments are streams in a
 * temporary compound file. CreateInstance creates that file first and passes it to the
 * constructor, and the object holds it until destruction. Setters store their own copies of
 * incoming strings, and getters hand out fresh copies that the caller must free. Addresses and
 * attachments sit in vectors read by zero-based index. Late-bound calls pass through one static
 * table, which leads back to the ordinary RemovedRecipients getter and setter.
 */
#include "message/TemporaryMessage.h"

#include <new>
#include <string>

#include "adapters/ComText.h"
#include "module/KrCOM2Module.h"
#include "platform/ole.h"

namespace {

using platform::com::Bstr;

// A stored copy is cut at the first NUL; null stays null. False when memory runs out.
bool StoreCopy(Bstr& target, BSTR value)
{
    // The cast picks the constructor that takes a plain character pointer, so the length stored
    // with the BSTR plays no part: a, b, NUL, c is kept as the two characters a, b.
    Bstr copy(static_cast<const char16_t*>(value));
    // A null copy of a non-null value can only mean a failed allocation. Returning before the move
    // leaves the target with its old text.
    if (value && !copy.Get()) return false;
    target = std::move(copy);
    return true;
}

// A handed-out copy keeps the full stored length; a failed allocation hands out null.
void CopyOut(const Bstr& source, BSTR* out)
{
    *out = source.Get() ? SysAllocStringLen(source.Get(), source.Length()) : nullptr;
}

// A field that was never set is handed out as null together with S_OK, so callers must accept null
// text.
HRESULT GetString(const Bstr& field, BSTR* out)
{
    if (!out) return E_INVALIDARG;
    CopyOut(field, out);
    return S_OK;
}

HRESULT PutString(Bstr& field, BSTR value)
{
    return StoreCopy(field, value) ? S_OK : E_FAIL;
}

// With two entries, indexes 0 and 1 succeed while -1 and 2 return E_FAIL and leave the out
// parameter untouched.
HRESULT GetItem(const std::vector<Bstr>& list, LONG index, BSTR* out)
{
    if (!out) return E_INVALIDARG;
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return E_FAIL;
    CopyOut(list[static_cast<std::size_t>(index)], out);
    return S_OK;
}

// Replaces entry `index` when it exists, appends otherwise.
HRESULT PutItem(std::vector<Bstr>& list, LONG index, BSTR value)
{
    // The copy is made before the list is touched, so running out of memory here leaves the list
    // as it was.
    Bstr copy;
    if (!StoreCopy(copy, value)) return E_FAIL;
    try {
        // With two entries, index 1 overwrites the second one, while 2, 7 and -1 all append a
        // third. A value put at 7 is therefore read back at 2, not at 7.
        if (index >= 0 && static_cast<std::size_t>(index) < list.size()) {
            list[static_cast<std::size_t>(index)] = std::move(copy);
        } else {
            list.push_back(std::move(copy));
        }
    } catch (const std::bad_alloc&) {
        // push_back may throw while growing, and a C++ exception must not cross the COM boundary.
        return E_FAIL;
    }
    return S_OK;
}

HRESULT Count(std::size_t n, LONG* out)
{
    if (!out) return E_INVALIDARG;
    *out = static_cast<LONG>(n);
    return S_OK;
}

const platform::com::DispatchTable<CTemporaryMessage>& DispatchMembers()
{
    // Built once, on the first call, and shared by all instances. This works because the outer
    // lambda captures nothing and receives the object as a parameter.
    static const platform::com::DispatchTable<CTemporaryMessage> table{
        {u"RemovedRecipients", 1, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT,
         [](CTemporaryMessage& self, WORD kind, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             // Both accessors capture by reference and must not be kept beyond this call.
             return krcom2::DispatchTextProperty(
                 kind, params, result, [&](BSTR* out) { return self.get_RemovedRecipients(out); },
                 [&](BSTR in) { return self.put_RemovedRecipients(in); });
         }},
    };
    return table;
}

}  // namespace

HRESULT CTemporaryMessage::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // COM requires an aggregating outer object to ask for IUnknown first, since it needs the inner
    // object's own identity.
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    platform::com::ComPtr<IStorage> storage;
    // A null name makes OLE choose a unique temporary file, and STGM_DELETEONRELEASE removes it
    // when the root storage is released.
    HRESULT hr = StgCreateDocfile(nullptr, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE,
                                  0, &storage);
    if (FAILED(hr)) return hr;
    // The local pointer gives up its reference on return, so storage_ must hold one of its own.
    return Base::CreateInstance(outer, iid, out, storage.Get());
}

CTemporaryMessage::CTemporaryMessage(IStorage* storage)
    : Base(&CKrCOM2Module::Instance().Objects()), signatureMessage_(u""), storage_(storage)
{
}

CTemporaryMessage::~CTemporaryMessage()
{
    // The streams go before the storage, which removes the temporary files.
    attachments_.clear();
    // Streams still held by callers do not keep the root storage open; once it is gone, they can
    // no longer be read or written.
    storage_ = nullptr;
}

IUnknown* CTemporaryMessage::FindInterface(REFIID iid)
{
    // ITemporaryMessageEx1 is answered, but not the IDispatch it derives from.
    return iid == IID_ITemporaryMessageEx1 ? static_cast<ITemporaryMessageEx1*>(this) : nullptr;
}

STDMETHODIMP CTemporaryMessage::get_Version(LONG* version)
{
    if (!version) return E_INVALIDARG;
    *version = version_;
    return S_OK;
}

STDMETHODIMP CTemporaryMessage::put_Version(LONG version)
{
    version_ = version;
    return S_OK;
}

STDMETHODIMP CTemporaryMessage::get_Subject(BSTR* subject)
{
    return GetString(subject_, subject);
}

STDMETHODIMP CTemporaryMessage::put_Subject(BSTR subject)
{
    return PutString(subject_, subject);
}

STDMETHODIMP CTemporaryMessage::get_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body)
{
    // All four pointers are checked before the first write, so E_INVALIDARG never leaves a partly
    // filled result.
    if (!format || !originalFormat || !originalCodepage || !body) return E_INVALIDARG;
    CopyOut(format_, format);
    CopyOut(originalFormat_, originalFormat);
    *originalCodepage = originalCodepage_;
    CopyOut(body_, body);
    return S_OK;
}

// The first three parameters are pointers but are only read here. A null body is valid and is
// stored as null.
STDMETHODIMP CTemporaryMessage::put_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR body)
{
    if (!format || !originalFormat || !originalCodepage) return E_INVALIDARG;
    // All copies are made in locals first. If one fails, the message keeps its previous format,
    // original format, codepage and body as a matching set.
    Bstr f, o, b;
    if (!StoreCopy(f, *format) || !StoreCopy(o, *originalFormat) || !StoreCopy(b, body)) return E_FAIL;
    format_ = std::move(f);
    originalFormat_ = std::move(o);
    body_ = std::move(b);
    originalCodepage_ = *originalCodepage;
    return S_OK;
}

// Despite being a property getter, each successful call adds an attachment with an empty stream,
// which the caller then fills.
STDMETHODIMP CTemporaryMessage::get_NewAttachmentItem(LONG id, BSTR name, LONG* index, IUnknown** stream)
{
    if (!index || !stream) return E_INVALIDARG;
    // The current size serves as both index and stream name: the first attachment is 0 and
    // "Attachment0", the thirteenth 12 and "Attachment12". Nothing here removes entries before
    // destruction, so stored entries never share a name.
    std::size_t n = attachments_.size();
    std::u16string streamName = u"Attachment";
    for (char c : std::to_string(n)) streamName += static_cast<char16_t>(c);
    Attachment entry{id, Bstr(), nullptr};
    if (!StoreCopy(entry.name, name)) return E_FAIL;
    // Compound files require exclusive sharing for streams. STGM_CREATE also lets a retry replace
    // the stream left behind when the push_back below failed.
    HRESULT hr = storage_->CreateStream(streamName.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                        &entry.stream);
    if (FAILED(hr)) return hr;
    try {
        attachments_.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return E_FAIL;
    }
    *index = static_cast<LONG>(n);
    IStream* s = attachments_.back().stream.Get();
    // The list keeps its own reference; this extra one belongs to the caller, who must release it.
    s->AddRef();
    *stream = s;
    return S_OK;
}

STDMETHODIMP CTemporaryMessage::get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream)
{
    if (!id || !name || !stream) return E_INVALIDARG;
    // The lookup goes by position, not by id; ids are stored as given and may repeat.
    if (index < 0 || static_cast<std::size_t>(index) >= attachments_.size()) return E_FAIL;
    const Attachment& a = attachments_[static_cast<std::size_t>(index)];
    *id = a.id;
    CopyOut(a.name, name);
    // The stream is never null here, because an entry is added only after CreateStream succeeded.
    a.stream->AddRef();
    *stream = a.stream.Get();
    return S_OK;
}

STDMETHODIMP CTemporaryMessage::get_AttachmentCount(LONG* count)
{
    return Count(attachments_.size(), count);
}

STDMETHODIMP CTemporaryMessage::get_ToAddressCount(LONG* count)
{
    return Count(to_.size(), count);
}

STDMETHODIMP CTemporaryMessage::get_ToAddressItem(LONG index, BSTR* address)
{
    return GetItem(to_, index, address);
}

// Passing the current count as the index, so 0, 1, 2 in turn, builds the list in order.
STDMETHODIMP CTemporaryMessage::put_ToAddressItem(LONG index, BSTR address)
{
    return PutItem(to_, index, address);
}

STDMETHODIMP CTemporaryMessage::get_CcAddressCount(LONG* count)
{
    return Count(cc_.size(), count);
}

STDMETHODIMP CTemporaryMessage::get_CcAddressItem(LONG index, BSTR* address)
{
    return GetItem(cc_, index, address);
}

STDMETHODIMP CTemporaryMessage::put_CcAddressItem(LONG index, BSTR address)
{
    return PutItem(cc_, index, address);
}

STDMETHODIMP CTemporaryMessage::get_SenderAddress(BSTR* address)
{
    return GetString(sender_, address);
}

STDMETHODIMP CTemporaryMessage::put_SenderAddress(BSTR address)
{
    return PutString(sender_, address);
}

STDMETHODIMP CTemporaryMessage::get_SignerAddress(BSTR* address)
{
    return GetString(signer_, address);
}

STDMETHODIMP CTemporaryMessage::put_SignerAddress(BSTR address)
{
    return PutString(signer_, address);
}

STDMETHODIMP CTemporaryMessage::get_SigningDistrict(BSTR* district)
{
    return GetString(signingDistrict_, district);
}

STDMETHODIMP CTemporaryMessage::put_SigningDistrict(BSTR district)
{
    return PutString(signingDistrict_, district);
}

STDMETHODIMP CTemporaryMessage::get_SignatureCode(LONG* code)
{
    if (!code) return E_INVALIDARG;
    *code = signatureCode_;
    return S_OK;
}

// Stored without checking it against the signature message, so the caller must keep the two in
// step.
STDMETHODIMP CTemporaryMessage::put_SignatureCode(LONG code)
{
    signatureCode_ = code;
    return S_OK;
}

STDMETHODIMP CTemporaryMessage::get_SignatureMessage(BSTR* message)
{
    return GetString(signatureMessage_, message);
}

STDMETHODIMP CTemporaryMessage::put_SignatureMessage(BSTR message)
{
    return PutString(signatureMessage_, message);
}

STDMETHODIMP CTemporaryMessage::get_PrintedSigningDistrict(BSTR* district)
{
    return GetString(printedSigningDistrict_, district);
}

STDMETHODIMP CTemporaryMessage::put_PrintedSigningDistrict(BSTR district)
{
    return PutString(printedSigningDistrict_, district);
}

// Accepts a null out pointer and still reports S_OK, unlike the other string getters. Direct calls
// and late-bound ones both end here.
STDMETHODIMP CTemporaryMessage::get_RemovedRecipients(BSTR* recipients)
{
    if (recipients) CopyOut(removedRecipients_, recipients);
    return S_OK;
}

STDMETHODIMP CTemporaryMessage::put_RemovedRecipients(BSTR recipients)
{
    return PutString(removedRecipients_, recipients);
}

// A count of 0 announces that there is no type information, which is why GetTypeInfo refuses every
// index.
STDMETHODIMP CTemporaryMessage::GetTypeInfoCount(UINT* count)
{
    if (!count) return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

STDMETHODIMP CTemporaryMessage::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
}

STDMETHODIMP CTemporaryMessage::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    // Names and ids come from the same table that Invoke uses, so the two cannot drift apart. The
    // locale is ignored.
    return DispatchMembers().GetIDsOfNames(names, count, ids);
}

STDMETHODIMP CTemporaryMessage::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                       EXCEPINFO*, UINT*)
{
    // The shared table holds no object, so this one is passed along. The exception and argument
    // error parameters are never filled, leaving the HRESULT as the only error report.
    return DispatchMembers().Invoke(*this, id, flags, params, result);
}
