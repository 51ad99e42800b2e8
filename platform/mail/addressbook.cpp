// The in-memory address book and the record of sent messages.
#include <cstring>
#include <mutex>

#include "mail_internal.h"

using platform::mail::Property;
using platform::mail::PropertyRow;

namespace {

using namespace platform::mail::detail;

// The writing half of IMAPIProp, which address-book objects do not offer.
#define KR_READ_ONLY_PROPS                                                                                \
    STDMETHODIMP SaveChanges(ULONG) override                                                              \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, IUnknown** object) override                    \
    {                                                                                                     \
        if (object) *object = nullptr;                                                                    \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override                             \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override                              \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG, \
                        LPSPropProblemArray*) override                                                    \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override                  \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }

HRESULT Props(const PropertyRow& row, LPSPropTagArray tags, ULONG* count, LPSPropValue* props)
{
    if (!count || !props) return E_INVALIDARG;
    PropertyRow chosen;
    if (tags) {
        for (ULONG i = 0; i < tags->cValues; ++i) chosen.push_back(Column(row, tags->aulPropTag[i]));
    } else {
        chosen = row;
    }
    *props = ToMapi(chosen, nullptr, count);
    return *props ? S_OK : E_OUTOFMEMORY;
}

class MailUser : public platform::com::Object<MailUser, IMailUser>, Counted {
public:
    explicit MailUser(PropertyRow row) : row_(std::move(row)) {}
    KR_READ_ONLY_PROPS
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props(row_, tags, count, props);
    }

private:
    PropertyRow row_;
};

class Container : public platform::com::Object<Container, IABContainer>, Counted {
public:
    explicit Container(std::vector<PropertyRow> hierarchy) : hierarchy_(std::move(hierarchy)) {}
    KR_READ_ONLY_PROPS
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props({}, tags, count, props);
    }
    STDMETHODIMP GetContentsTable(ULONG, IMAPITable** table) override
    {
        if (table) *table = nullptr;
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP GetHierarchyTable(ULONG, IMAPITable** table) override { return CreateTable(hierarchy_, table); }

private:
    std::vector<PropertyRow> hierarchy_;
};

class AddressBook : public platform::com::Object<AddressBook, IAddrBook>, Counted {
public:
    explicit AddressBook(platform::mail::AddressBookData data) : data_(std::move(data)) {}
    KR_READ_ONLY_PROPS
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props({}, tags, count, props);
    }
    STDMETHODIMP OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG, ULONG* objectType,
                           IUnknown** object) override
    {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        if (size == 0) {
            if (objectType) *objectType = MAPI_ABCONT;
            return Container::CreateInstance(nullptr, iid ? *iid : IID_IABContainer, reinterpret_cast<void**>(object),
                                             data_.hierarchy);
        }
        if (!entryId) return E_INVALIDARG;
        std::string id(reinterpret_cast<const char*>(entryId), size);
        for (const auto& [key, row] : data_.mailUsers) {
            if (key != id) continue;
            if (objectType) *objectType = MAPI_MAILUSER;
            return MailUser::CreateInstance(nullptr, iid ? *iid : IID_IMailUser, reinterpret_cast<void**>(object), row);
        }
        return MAPI_E_NOT_FOUND;
    }
    STDMETHODIMP GetPAB(ULONG* size, LPENTRYID* entryId) override
    {
        if (!size || !entryId) return E_INVALIDARG;
        *size = 0;
        *entryId = nullptr;
        if (data_.personalAddressBook.empty()) return S_OK;
        void* block = nullptr;
        if (MAPIAllocateBuffer(static_cast<ULONG>(data_.personalAddressBook.size()), &block)) return E_OUTOFMEMORY;
        std::memcpy(block, data_.personalAddressBook.data(), data_.personalAddressBook.size());
        *size = static_cast<ULONG>(data_.personalAddressBook.size());
        *entryId = static_cast<LPENTRYID>(block);
        return S_OK;
    }

private:
    platform::mail::AddressBookData data_;
};

std::mutex g_sentMutex;
std::vector<platform::mail::SentMessage>& Sent()
{
    static auto* sent = new std::vector<platform::mail::SentMessage>();
    return *sent;
}

}  // namespace

namespace platform::mail {

HRESULT CreateAddressBook(const AddressBookData& data, IAddrBook** book)
{
    if (!book) return E_INVALIDARG;
    return AddressBook::CreateInstance(nullptr, IID_IAddrBook, reinterpret_cast<void**>(book), data);
}

void RecordSentMessage(const SentMessage& message)
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    Sent().push_back(message);
}

std::vector<SentMessage> SentMessages()
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    return Sent();
}

void ClearSentMessages()
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    Sent().clear();
}

}  // namespace platform::mail
