/*
 * Decrypts a protected stream into a clear one for callers that drive a COM object through
 * properties. The setters take the storage, the streams and an identity choice while the state is
 * accepting, and writing cfwpxDecryptDone to RunState then runs Decrypt to its end within that
 * call. The outcome is left in the state and the error fields, which the getters read. A run
 * without a valid choice stops with cfwpxErrNeedIdentityChoice and offers its candidates through a
 * separate list object. Since the ended run no longer accepts settings, the choice is given to a
 * new object.
 */
#include <openssl/crypto.h>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "../manager/protected_input.h"
#include "DispatchMembers.h"
#include "baselib/KrBase.h"
#include "baselib/KrStreamSetBack.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/WPXScriptObjects.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrIdentityPicker.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "tn/status.h"

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

// The reads of the body; the header is fed in the protected-input helper's pieces.
constexpr ULONG kBodyPiece = 2048;
// The transport's second number for these objects' readers.
constexpr uint32_t kTransportFlags = 2;

// A run that ends with the error.
struct Failed {
    CLEARFromWPXError code;
};

// A UTF-8 copy of a secret, wiped when it goes.
struct WipedUtf8 {
    explicit WipedUtf8(const std::u16string& text) : bytes(KrBase::UTF8StringFromW(text)) {}
    // The destructor also runs when an exception leaves the scope, so a call that throws while
    // using the password still has its copy wiped.
    ~WipedUtf8() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::string bytes;
};

// Writes one piece of clear output into the sink, keeping what it covers so that the sink can be
// set back.
void WriteAll(IStream* sink, KrStreamSetBack& setBack, const unsigned char* bytes, uint32_t count)
{
    if (count == 0) return;
    // Noted before the write, so that a write that fails partway has its stretch of the sink
    // covered as well.
    setBack.Covering(count);
    ULONG written = 0;
    // A short write counts as a failure even with a success code, as the clear output would
    // otherwise lack bytes unnoticed.
    if (FAILED(sink->Write(bytes, count, &written)) || written != count) throw std::runtime_error("sink write");
    // Each piece of clear output is handed on at once.
    sink->Commit(STGC_DEFAULT);
}

HRESULT CopyText(const std::u16string& text, BSTR* out)
{
    if (!out) return E_INVALIDARG;
    return Bstr(text).CopyTo(out);
}

// Succeeds with a null BSTR, which COM callers read as empty text. The getters use it when their
// state has nothing to tell.
HRESULT NoText(BSTR* out)
{
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CCLEARFromWPXAccessList
// ---------------------------------------------------------------------------------------------
CCLEARFromWPXAccessList::CCLEARFromWPXAccessList(platform::com::ServerModule* module) : Object(module) {}

// Takes its own vector of shared identities, so the list stays usable after the object that made
// it is gone. The automatic choice is kept counted from 0, as the picker gave it.
void CCLEARFromWPXAccessList::Fill(ToskIdentityVector candidates, LONG autoChoice)
{
    candidates_ = std::move(candidates);
    autoChoice_ = autoChoice;
}

const platform::com::DispatchTable<CCLEARFromWPXAccessList>& CCLEARFromWPXAccessList::Members()
{
    using T = CCLEARFromWPXAccessList;
    static const platform::com::DispatchTable<T> table{
        krcom3::Getter<T, VT_I4>(u"IBEIdentityCount", 1, &T::get_IBEIdentityCount),
        {u"IBEIdentityItem", 2, DISPATCH_PROPERTYGET,
         [](T& self, WORD, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             // This getter takes an index, so its entry unpacks the argument itself. The argument
             // is asked for as VT_I4, which makes lVal the member to read.
             VARIANT index;
             VariantInit(&index);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I4, &index); FAILED(hr)) return hr;
             IDispatch* item = nullptr;
             HRESULT hr = self.get_IBEIdentityItem(index.lVal, &item);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(item, result);
             return hr;
         }},
        krcom3::Getter<T, VT_I4>(u"AutoPickerChoice", 3, &T::get_AutoPickerChoice),
    };
    return table;
}

STDMETHODIMP CCLEARFromWPXAccessList::get_IBEIdentityCount(LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = static_cast<LONG>(candidates_.size());
    return S_OK;
}

STDMETHODIMP CCLEARFromWPXAccessList::get_IBEIdentityItem(LONG Index, IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    // Callers count from 1: with three candidates, 1 to 3 are taken and 3 gives element 2, while 0
    // and 4 are refused. The test below 1 comes first, so a negative number never reaches the
    // unsigned cast.
    if (Index < 1 || static_cast<size_t>(Index) > candidates_.size()) return E_INVALIDARG;
    *pVal = IBEIdentityFromToskIdentity(candidates_[static_cast<size_t>(Index - 1)]);
    return S_OK;
}

// Turns the picker's index into the callers' count from 1, with 0 for no pick: a stored 0 is told
// as 1, and -1 or an index past the candidates as 0.
STDMETHODIMP CCLEARFromWPXAccessList::get_AutoPickerChoice(LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = autoChoice_ >= 0 && static_cast<size_t>(autoChoice_) < candidates_.size() ? autoChoice_ + 1 : 0;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CCLEARFromWPX
// ---------------------------------------------------------------------------------------------
CCLEARFromWPX::CCLEARFromWPX(platform::com::ServerModule* module) : Object(module) {}

// Wipes a password that was set but never used by a run, as Decrypt clears it only when it ends.
CCLEARFromWPX::~CCLEARFromWPX()
{
    WipePassword();
}

const platform::com::DispatchTable<CCLEARFromWPX>& CCLEARFromWPX::Members()
{
    using T = CCLEARFromWPX;
    static const platform::com::DispatchTable<T> table{
        krcom3::Putter<T, VT_DISPATCH>(u"IBEStorageDisp", 1, &T::put_IBEStorageDisp),
        krcom3::StreamPutter<T>(u"WPXSourceStream", 2, &T::put_WPXSourceStream),
        krcom3::StreamPutter<T>(u"CLEARSinkStream", 3, &T::put_CLEARSinkStream),
        krcom3::Getter<T, VT_DISPATCH>(u"CLEARFromWPXAccessListDisp", 4, &T::get_CLEARFromWPXAccessListDisp),
        krcom3::Putter<T, VT_I4>(u"CLEARFromWPXAccessListChoice", 5, &T::put_CLEARFromWPXAccessListChoice),
        krcom3::Property<T, VT_I4>(u"RunState", 6, &T::get_RunState, &T::put_RunState),
        krcom3::Getter<T, VT_I4>(u"ErrorCode", 7, &T::get_ErrorCode),
        krcom3::Getter<T, VT_BSTR>(u"ErrorURL", 8, &T::get_ErrorURL),
        krcom3::Getter<T, VT_BSTR>(u"BlockEmail", 9, &T::get_BlockEmail),
        krcom3::Getter<T, VT_BSTR>(u"ErrorEmail", 10, &T::get_ErrorEmail),
        krcom3::Getter<T, VT_BSTR>(u"CLEARFilename", 11, &T::get_CLEARFilename),
        krcom3::CredentialsMethod<T>(u"SetCredentials", 12, &T::SetCredentials),
    };
    return table;
}

STDMETHODIMP CCLEARFromWPX::put_IBEStorageDisp(IDispatch* newVal)
{
    // Once a run has started, a new value is dropped and the call still succeeds; the stream and
    // choice setters do the same.
    if (state_ != cfwpxAccepting) return S_OK;
    if (!newVal) {
        // Null is taken and clears the storage; a run started like this ends with
        // cfwpxErrInvalidStorage.
        storage_ = nullptr;
        return S_OK;
    }
    ComPtr<IIBEStorage> storage;
    if (FAILED(newVal->QueryInterface(IID_IIBEStorage, reinterpret_cast<void**>(&storage))) || !storage)
        return E_INVALIDARG;
    storage_ = std::move(storage);
    return S_OK;
}

STDMETHODIMP CCLEARFromWPX::put_WPXSourceStream(IStream* newVal)
{
    if (state_ == cfwpxAccepting) source_ = ComPtr<IStream>(newVal);
    return S_OK;
}

STDMETHODIMP CCLEARFromWPX::put_CLEARSinkStream(IStream* newVal)
{
    if (state_ == cfwpxAccepting) sink_ = ComPtr<IStream>(newVal);
    return S_OK;
}

STDMETHODIMP CCLEARFromWPX::get_CLEARFromWPXAccessListDisp(IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    // Outside the one error that asks for a choice there is no list, and the caller gets success
    // with a null pointer, so it must test the pointer too.
    if (state_ != cfwpxDecryptError || error_ != cfwpxErrNeedIdentityChoice) return S_OK;
    ComPtr<CCLEARFromWPXAccessList> list;
    if (FAILED(CCLEARFromWPXAccessList::CreateInstance(nullptr, IID_ICLEARFromWPXAccessList,
                                                       reinterpret_cast<void**>(&list))) ||
        !list) {
        return S_OK;
    }
    list->Fill(candidates_, autoChoice_);
    // The caller's reference comes from this query; the local one is released on return.
    list->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
    return S_OK;
}

STDMETHODIMP CCLEARFromWPX::put_CLEARFromWPXAccessListChoice(LONG newVal)
{
    // Counted from 1, 0 for none: a negative number names nobody (and the lowest has no choice
    // below it).
    if (newVal < 0) return E_INVALIDARG;
    // A caller's 2 is kept as 1, and its 0 becomes -1, which Decrypt treats as no choice made.
    if (state_ == cfwpxAccepting) choice_ = newVal - 1;
    return S_OK;
}

STDMETHODIMP CCLEARFromWPX::get_RunState(CLEARFromWPXRunState* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = state_;
    return S_OK;
}

// Success here says only that the request was taken, not that the decryption worked: the caller
// reads RunState and ErrorCode afterwards. Asking for cfwpxDecryptDone again after a run does
// nothing, and cfwpxDecryptCancel leaves the state as it is.
STDMETHODIMP CCLEARFromWPX::put_RunState(CLEARFromWPXRunState newVal)
{
    if (newVal == cfwpxDecryptDone) {
        if (state_ == cfwpxAccepting) {
            // Set before the run, so that a call coming back into this object from a stream can
            // neither start a second run nor swap the streams under the first.
            state_ = cfwpxDecrypting;
            Decrypt();
        }
    } else if (newVal != cfwpxDecryptCancel) {
        state_ = cfwpxDecryptError;
        error_ = cfwpxErrGeneral;
    }
    return S_OK;
}

STDMETHODIMP CCLEARFromWPX::get_ErrorCode(CLEARFromWPXError* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = state_ == cfwpxDecryptError ? error_ : cfwpxErrNone;
    return S_OK;
}

STDMETHODIMP CCLEARFromWPX::get_ErrorURL(BSTR* pVal)
{
    return state_ == cfwpxDecryptError ? CopyText(errorUrl_, pVal) : NoText(pVal);
}

STDMETHODIMP CCLEARFromWPX::get_BlockEmail(BSTR* pVal)
{
    const bool blocked = state_ == cfwpxDecryptBlockedBasicAuthProxy || state_ == cfwpxDecryptBlockedNTLMAuthProxy ||
                         state_ == cfwpxDecryptBlockedNTLMAuth;
    return blocked ? CopyText(ChosenIdentityEmail(), pVal) : NoText(pVal);
}

STDMETHODIMP CCLEARFromWPX::get_ErrorEmail(BSTR* pVal)
{
    return state_ == cfwpxDecryptError ? CopyText(ChosenIdentityEmail(), pVal) : NoText(pVal);
}

STDMETHODIMP CCLEARFromWPX::get_CLEARFilename(BSTR* pVal)
{
    return state_ == cfwpxDecryptDone ? CopyText(clearFilename_, pVal) : NoText(pVal);
}

STDMETHODIMP CCLEARFromWPX::SetCredentials(BSTR UserName, BSTR Password)
{
    // The old password is wiped before the assignment, which may free or partly overwrite its
    // buffer and leave the old characters in memory.
    WipePassword();
    userName_ = platform::com::BstrView(UserName);
    password_ = platform::com::BstrView(Password);
    return S_OK;
}

// Empty when there is no valid choice, which includes a run that failed before the candidates were
// read. A name that cannot be converted also gives empty text, so the getters that call this need
// not handle the exception.
std::u16string CCLEARFromWPX::ChosenIdentityEmail() const
{
    if (choice_ < 0 || static_cast<size_t>(choice_) >= candidates_.size()) return {};
    try {
        return KrBase::WStringFromUTF8(candidates_[static_cast<size_t>(choice_)]->CommonName());
    } catch (const std::exception&) {
        return {};
    }
}

void CCLEARFromWPX::WipePassword()
{
    // The cleanse counts bytes, hence the factor: 8 characters are 16 bytes. It must come before
    // clear(), after which size() is 0 and nothing would be wiped.
    OPENSSL_cleanse(password_.data(), password_.size() * sizeof(char16_t));
    password_.clear();
}

// Goes from checking the settings through the header, the recipient choice and the key to the
// body, and sets cfwpxDecryptDone only as its last step. Any failure is thrown and turned into an
// error code by the handlers below, so no exception reaches the COM caller.
void CCLEARFromWPX::Decrypt()
{
    // The sink as it stood when the clear output began, to set it back on a failure.
    std::optional<KrStreamSetBack> setBack;
    try {
        std::shared_ptr<KrStored> store;
        if (storage_) {
            storage_->AddRef();
            store = StorageFromIBEStorage(storage_.Get());
        }
        // These checks run before any reading, and the first that fails decides the code: with
        // both storage and sink absent, the storage is reported.
        if (!store) throw Failed{cfwpxErrInvalidStorage};
        if (store->GetHasPasshash() && !store->GetHasPasskey()) throw Failed{cfwpxErrStorageRequiresKey};
        if (!source_) throw Failed{cfwpxErrSourceUnreadable};
        if (!sink_) throw Failed{cfwpxErrSinkUnwritable};
        try {
            KrIdentityManagerImpl refresher;
            refresher.SetStored(store);
            refresher.RefreshStored();
        } catch (...) {
            // A store that cannot be refreshed still serves what it holds.
        }

        std::shared_ptr<ToskLib> library = GlobalTools::NewToskLibForClient();
        std::shared_ptr<ToskFileReader> reader = library ? library->NewFileReader() : nullptr;
        std::shared_ptr<ToskTransport> transport =
            library ? library->NewTransport(nullptr, static_cast<uint32_t>(store->GetParamDownloadTransportTimeout()),
                                            kTransportFlags)
                    : nullptr;
        // A null library leaves reader and transport null as well, so this one test covers all
        // three.
        if (!reader || !transport) throw Failed{cfwpxErrUnexpected};
        {
            // The inner scope ends the UTF-8 copy as soon as the transport has been given it,
            // rather than at the end of the run.
            WipedUtf8 password(password_);
            transport->SetUserPass(KrBase::UTF8StringFromW(userName_), password.bytes);
        }
        reader->SetTransport(transport);
        StartReading(*reader);

        // Stops feeding where the recipients are known, since a recipient must be set before the
        // body can be read. The body loop later goes on from where the source then stands.
        if (!krmanager::FeedHeaderUntilRecipientChoice(*reader, source_.Get())) throw Failed{cfwpxErrSourceNotWPX};

        auto slate = std::make_shared<ToskIdentitySlate>();
        reader->FillSlate(*slate);
        // Stays -1 if the picker settles on nobody, which the access list tells as 0.
        int32_t picked = -1;
        try {
            KrIdentityPickerImpl picker;
            picker.SetStored(store);
            picker.ChooseIndex(slate, &picked);
        } catch (const KrEmptyContainerException&) {
            throw Failed{cfwpxErrSourceIsMalformed};
        }
        // Rebuilt in the slate's order with no entry skipped, because choice_ indexes both this
        // vector and the slate. An identity that cannot be made therefore ends the run instead of
        // shifting those after it.
        candidates_.clear();
        const auto count = static_cast<uint32_t>(slate->Identities().size());
        for (uint32_t i = 0; i < count; ++i) {
            const std::string encoding = slate->EncodingAt(i);
            std::shared_ptr<ToskIdentity> identity =
                encoding.empty() ? nullptr : library->NewIdentityFromEncoding(encoding);
            if (!identity) throw Failed{cfwpxErrUnexpected};
            candidates_.push_back(std::move(identity));
        }
        autoChoice_ = picked;
        // Thrown only after candidates_ and autoChoice_ are filled, as the access list is made
        // from them. With three candidates, a choice_ of -1 or 3 ends here, while 0 to 2 go on.
        if (choice_ < 0 || static_cast<size_t>(choice_) >= candidates_.size()) throw Failed{cfwpxErrNeedIdentityChoice};

        slate->SetChosen(static_cast<uint32_t>(choice_));
        // The slate's index and the position the reader wants are separate numbers, so the reader
        // gets this one and not choice_. Both it and the encoding depend on SetChosen having been
        // called.
        const uint32_t position = slate->ChosenListIndex();
        const std::string encoding = slate->ChosenEncoding();
        if (encoding.empty()) throw Failed{cfwpxErrUnexpected};
        {
            KrIdentityManagerImpl keys;
            keys.SetStored(store);
            WipedUtf8 password(password_);
            keys.SetCredentials(KrBase::UTF8StringFromW(userName_), password.bytes);
            keys.PrepareIdentityForDecryption(encoding);
        }
        reader->SetRecipientIndex(position);

        // Made only now, just before the first write: a run that fails earlier has not touched the
        // sink and has nothing to restore.
        setBack.emplace(sink_.Get());
        std::vector<unsigned char> piece(kBodyPiece);
        for (;;) {
            ULONG got = 0;
            // A claim of more than the piece holds would have the reader look past it.
            if (FAILED(source_->Read(piece.data(), kBodyPiece, &got)) || got > kBodyPiece)
                throw std::runtime_error("source read");
            if (got == 0) break;
            // The reader may take only part of a piece. If it consumes 1500 of 2048 bytes, the
            // next turn offers the remaining 548 from offset 1500.
            for (uint32_t offset = 0; offset < got;) {
                uint32_t consumed = 0;
                const uint32_t produced = reader->Update(piece.data() + offset, got - offset, &consumed);
                WriteAll(sink_.Get(), *setBack, reader->Output(), produced);
                // Output without input taken is progress, and so is the reverse. Neither would
                // repeat the same call forever.
                if (consumed == 0 && produced == 0) throw std::runtime_error("the reader takes nothing");
                offset += consumed;
            }
        }
        uint32_t length = 0;
        // The reader can still hold clear bytes when the source ends; without this call the output
        // would lack its tail.
        const unsigned char* last = reader->ReadFinal(&length);
        WriteAll(sink_.Get(), *setBack, last, length);
        // The clear bytes went out before the signature could be checked: the run of a file that
        // does not hold what its signer signed fails, and the sink is set back below.
        if (!reader->ContentIntact()) throw Failed{cfwpxErrSourceIsMalformed};
        const std::string name = reader->FileName();
        // A missing name fails the run even though the whole body is written by now, so the sink
        // is set back here too.
        if (name.empty()) throw Failed{cfwpxErrSourceNotWPX};
        clearFilename_ = KrBase::WStringFromUTF8(name);
        // Comes last, since the test after the handlers takes any other state as a failure and
        // restores the sink.
        state_ = cfwpxDecryptDone;
    } catch (const Failed& failed) {
        error_ = failed.code;
    } catch (ToskException& e) {
        // Sorts the library's errors into what the caller can act on: a source of the wrong kind,
        // a password wanted, or a token wanted with its address in errorUrl_. The rest become
        // cfwpxErrGeneral.
        switch (e.Code()) {
            case TN_ERROR_INVALID_POSTVANE_OBJ:
            case TN_ERROR_INVALID_POSTVANE_MSG:
            case TN_ERROR_INVALID_LEAFVANE_OBJ:
            case TN_ERROR_INVALID_LEAFVANE_MSG:
            case TN_ERROR_INVALID_QLN_OBJ:
            case TN_ERROR_INVALID_QLN_MSG:
                error_ = cfwpxErrSourceNotWPX;
                break;
            case TN_ERROR_AUTHORIZATION_DENIED:
                error_ = cfwpxErrServerRequiresPassword;
                break;
            case TN_ERROR_ASYNC_DOWNLOAD:
                // Handed out as the key server gave it; only the web-authentication path opens it.
                errorUrl_ = KrBase::WStringFromUTF8(e.Property("redirect-url"));
                error_ = cfwpxErrServerRequiresToken;
                break;
            default:
                error_ = cfwpxErrGeneral;
        }
    } catch (...) {
        // Failed reads and writes of the streams, thrown as runtime_error, end up here, as does
        // anything else not caught above.
        error_ = cfwpxErrUnexpected;
    }
    if (state_ != cfwpxDecryptDone) {
        state_ = cfwpxDecryptError;
        // Clear bytes of a run that failed were never verified: they do not stay in the sink (one
        // that cannot say where it stands, written only, cannot be set back).
        if (setBack) setBack->Restore();
    }
    // The run has ended: the key server's password is not kept past it.
    WipePassword();
}
