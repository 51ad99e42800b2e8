// The session's way to the message encryptor and decryptor.
#include "crypt/CMessageDecryptor.h"
#include "crypt/CMessageEncryptor.h"
#include "session/SessionParts.h"

namespace krcom2 {

// Creates the object, gives it its session and only then hands its one reference to the caller.
HRESULT NewMessageEncryptor(const std::shared_ptr<KrUser>& user, const std::shared_ptr<KrStored>& store,
                            const std::u16string& componentId, IMessageEncryptor** out)
{
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // Exceptions stop here and become E_FAIL; the ComPtr then releases the object and the caller's
    // pointer stays null.
    try {
        platform::com::ComPtr<IMessageEncryptor> object;
        if (FAILED(
                CMessageEncryptor::CreateInstance(nullptr, IID_IMessageEncryptor, reinterpret_cast<void**>(&object))) ||
            !object) {
            return E_FAIL;
        }
        // The downcast holds because CMessageEncryptor's own CreateInstance made this object a few
        // lines above.
        static_cast<CMessageEncryptor*>(object.Get())->SetSession(user, store, componentId);
        *out = object.Detach();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Built in the same steps as the encryptor, without a component id.
HRESULT NewMessageDecryptor(const std::shared_ptr<KrUser>& user, const std::shared_ptr<KrStored>& store,
                            IMessageDecryptor** out)
{
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    try {
        platform::com::ComPtr<IMessageDecryptor> object;
        if (FAILED(
                CMessageDecryptor::CreateInstance(nullptr, IID_IMessageDecryptor, reinterpret_cast<void**>(&object))) ||
            !object) {
            return E_FAIL;
        }
        // SetSession takes the store first here, while the encryptor's takes the user first.
        static_cast<CMessageDecryptor*>(object.Get())->SetSession(store, user);
        *out = object.Detach();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace krcom2
