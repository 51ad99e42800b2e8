/*
 * Issues a document header for an access list: makes two fresh random keys, puts them into one
 * envelope per user, and joins the resulting blocks into a single text. WriteDocHeader drives the
 * work through BuildHeader, which calls BuildAblock for each user in turn. The access list must be
 * set through AccessListDisp first, and it is also where the results go, since the encoded content
 * key and the header text are stored back on it. One user that cannot be processed fails the whole
 * header.
 */
#include <utility>

#include "../comobjects/DispatchMembers.h"
#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEDocHeader.h"
#include "doccom/IBEIdentity.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeaderFormat.h"
#include "doccom/KrDocRights.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskLib.h"
#include "wiped.h"

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

constexpr uint32_t kDocKeySize = 32;

// Returns null both when the user has no identity and when its object lacks the interface, so
// callers need only one check.
ComPtr<IIBEIdentity> IdentityOf(IIBEDocUser* user)
{
    ComPtr<IDispatch> object;
    ComPtr<IIBEIdentity> identity;
    if (SUCCEEDED(user->get_IBEIdentity(&object)) && object)
        object->QueryInterface(IID_IIBEIdentity, reinterpret_cast<void**>(&identity));
    return identity;
}

}  // namespace

// A null object clears the target and counts as success. An object of the wrong kind gives
// E_INVALIDARG and leaves the target as it was, because the query goes into a local pointer first.
HRESULT AccessListFromDispatch(IDispatch* object, ComPtr<IIBEDocAccessList>& into)
{
    if (!object) {
        into = nullptr;
        return S_OK;
    }
    ComPtr<IIBEDocAccessList> list;
    if (FAILED(object->QueryInterface(IID_IIBEDocAccessList, reinterpret_cast<void**>(&list))) || !list)
        return E_INVALIDARG;
    into = std::move(list);
    return S_OK;
}

// The caller receives a reference of its own and must release it. An unset list comes back as null
// with S_OK.
HRESULT AccessListToDispatch(const ComPtr<IIBEDocAccessList>& list, IDispatch** out)
{
    if (!out) return E_INVALIDARG;
    *out = list.Get();
    if (*out) (*out)->AddRef();
    return S_OK;
}

CIBEDocHeaderWriter::CIBEDocHeaderWriter(platform::com::ServerModule* module) : Object(module) {}

const platform::com::DispatchTable<CIBEDocHeaderWriter>& CIBEDocHeaderWriter::Members()
{
    using T = CIBEDocHeaderWriter;
    static const platform::com::DispatchTable<T> table{
        {u"WriteDocHeader", 4, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             // WriteDocHeader assigns its output only at the very end, so on failure this is still
             // null and there is nothing to hand on or free.
             BSTR header = nullptr;
             HRESULT hr = self.WriteDocHeader(&header);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_BSTR>(header, result);
             return hr;
         }},
        krcom3::Property<T, VT_DISPATCH>(u"AccessListDisp", 7, &T::get_AccessListDisp, &T::put_AccessListDisp),
    };
    return table;
}

STDMETHODIMP CIBEDocHeaderWriter::get_AccessListDisp(IDispatch** pVal)
{
    return AccessListToDispatch(list_, pVal);
}

STDMETHODIMP CIBEDocHeaderWriter::put_AccessListDisp(IDispatch* newVal)
{
    return AccessListFromDispatch(newVal, list_);
}

STDMETHODIMP CIBEDocHeaderWriter::WriteDocHeader(BSTR* DocHeader)
{
    if (!DocHeader) return E_INVALIDARG;
    if (!list_) return E_FAIL;
    std::shared_ptr<ToskLib> library = GlobalTools::NewToskLibForClient();
    std::shared_ptr<ToskRandom> random = library ? library->Random() : nullptr;
    if (!random) return E_FAIL;
    // The content key ends up on the list as text as well as in the envelopes, while the access
    // key goes into the envelopes alone.
    KrWipedString contentKey, accessKey;
    try {
        contentKey.bytes = random->GenerateBytes(kDocKeySize);
        accessKey.bytes = random->GenerateBytes(kDocKeySize);
    } catch (const std::exception&) {
        return E_FAIL;
    }
    if (contentKey.bytes.size() < kDocKeySize || accessKey.bytes.size() < kDocKeySize) return E_FAIL;

    // Built before the list is touched, so a user that fails leaves the list's stored key and
    // encoding unchanged.
    const std::u16string header = BuildHeader(list_.Get(), contentKey.bytes, accessKey.bytes);
    if (header.empty()) return E_FAIL;
    KrWiped<std::u16string> keyText(KrBase::Base64EncodeToWString(contentKey.bytes));
    if (keyText.bytes.empty()) return E_FAIL;
    // Two separate strings hold the header: one is passed to the list, the other is detached for
    // the caller, who then owns it.
    Bstr key(keyText.bytes), text(header), copy(header);
    if (!key.Get() || !text.Get() || !copy.Get()) return E_OUTOFMEMORY;
    if (FAILED(list_->put_ContentKey(key.Get())) || FAILED(list_->put_Encoding(text.Get()))) return E_FAIL;
    OPENSSL_cleanse(key.Get(), key.Length() * sizeof(char16_t));
    *DocHeader = copy.Detach();
    return S_OK;
}

std::u16string CIBEDocHeaderWriter::BuildHeader(IIBEDocAccessList* list, const std::string& contentKey,
                                                const std::string& accessKey) const
{
    LONG count = 0;
    // An empty list yields an empty text, which WriteDocHeader reports as E_FAIL.
    if (!list || FAILED(list->get_UserCount(&count)) || count < 1) return {};
    std::u16string text = DocHeaderOpening();
    // List positions start at 1, so the count itself is a valid index. With two users the text is
    // the opening, block 1, a newline, block 2, a newline, then the closing.
    for (LONG index = 1; index <= count; ++index) {
        ComPtr<IDispatch> object;
        ComPtr<IIBEDocUser> user;
        if (FAILED(list->get_UserItem(index, &object)) || !object ||
            FAILED(object->QueryInterface(IID_IIBEDocUser, reinterpret_cast<void**>(&user))) || !user) {
            return {};
        }
        const std::u16string block = BuildAblock(user.Get(), contentKey, accessKey);
        if (block.empty()) return {};
        text += block;
        text += u'\n';
    }
    return text + kDocHeaderClosing;
}

std::u16string CIBEDocHeaderWriter::BuildAblock(IIBEDocUser* user, const std::string& contentKey,
                                                const std::string& accessKey) const
{
    // Starting from dutInvalid means a getter that succeeds without writing a type is refused too.
    LONG type = dutInvalid;
    if (!user || FAILED(user->get_UserType(&type)) || type == dutInvalid) return {};
    const std::u16string rights = RightsFromDocUserType(static_cast<IBEDocUserType>(type));
    if (rights.empty()) return {};
    ComPtr<IIBEIdentity> identity = IdentityOf(user);
    if (!identity) return {};
    Bstr encoding;
    if (FAILED(identity->get_Encoding(&encoding)) || encoding.Str().empty()) return {};
    // Detach gives up this function's reference and leaves the pointer null, so the encoding has
    // to be read before this step.
    std::shared_ptr<ToskIdentity> tosk = IdentityFromIBEIdentity(identity.Detach());
    std::shared_ptr<ToskLib> library = GlobalTools::NewToskLibForClient();
    if (!tosk || !library) return {};
    std::u16string envelopeText;
    try {
        KrDocAblockController::AblockValues keys;
        envelopeText = KrBase::Base64EncodeToWString(
            KrDocAblockController().BuildEnvelope(library, tosk, contentKey, accessKey, rights, keys));
        OPENSSL_cleanse(keys.second.data(), keys.second.size() * sizeof(char16_t));
        OPENSSL_cleanse(keys.third.data(), keys.third.size() * sizeof(char16_t));
    } catch (const std::exception&) {
        return {};
    }
    if (envelopeText.empty()) return {};
    Bstr email;
    // The result is not checked: a user whose email cannot be read still gets a block.
    user->get_UserEmail(&email);
    return BuildAblockXml(email.Str(), encoding.Str(), rights, envelopeText);
}
