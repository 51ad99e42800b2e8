/*
 * Runs a client policy refresh for a COM client that sets a property: writing runFinished to
 * RunState does the whole run inside that call. SetStorage and SetLibrary supply what the run
 * works with, so they count only when called before that write. A failed run still returns S_OK,
 * so the caller has to read RunState and ErrorCode to learn how it ended. Nothing here sets the
 * state back to runIdle, so one object serves one run.
 */
#include <stdexcept>

#include "../comobjects/DispatchMembers.h"
#include "baselib/KrLogging.h"
#include "doccom/IBEStorage.h"
#include "doccom/KrCOM3Module.h"
#include "doccom/KrRefreshAndValidateClientPolicy.h"
#include "doccom/Manager.h"
#include "pluginlib/KrStored.h"

CRefreshAndValidateClientPolicy::CRefreshAndValidateClientPolicy()
    : Object(&CKrCOM3Module::Instance().Objects()),
      points_(static_cast<IConnectionPointContainer*>(this), {DIID__IRefreshAndValidateClientPolicyEvents})
{
}

CRefreshAndValidateClientPolicy::~CRefreshAndValidateClientPolicy()
{
    if (storage_) storage_->Release();
}

void CRefreshAndValidateClientPolicy::SetStorage(IIBEStorage* storage)
{
    // The new reference is taken before the old one is dropped: setting the same storage again
    // would otherwise free it when this object holds its last reference. Null just clears the
    // storage.
    if (storage) storage->AddRef();
    if (storage_) storage_->Release();
    storage_ = storage;
}

void CRefreshAndValidateClientPolicy::SetLibrary(std::shared_ptr<ToskLib> library)
{
    library_ = std::move(library);
}

const platform::com::DispatchTable<CRefreshAndValidateClientPolicy>& CRefreshAndValidateClientPolicy::Members()
{
    using C = CRefreshAndValidateClientPolicy;
    static const platform::com::DispatchTable<C> table = {
        krcom3::Property<C, VT_I4>(u"RunState", 1, &C::get_RunState, &C::put_RunState),
        krcom3::Getter<C, VT_I4>(u"ErrorCode", 2, &C::get_ErrorCode),
    };
    return table;
}

STDMETHODIMP CRefreshAndValidateClientPolicy::get_RunState(RunState* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = runState_;
    return S_OK;
}

STDMETHODIMP CRefreshAndValidateClientPolicy::get_ErrorCode(ErrorCode* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = errorCode_;
    return S_OK;
}

STDMETHODIMP CRefreshAndValidateClientPolicy::put_RunState(RunState newVal)
{
    // Only a request to finish starts the run, and only once.
    if (runState_ != runIdle || newVal != runFinished) return S_OK;
    errorCode_ = errNone;
    // Set before the work starts, so a second write that arrives during the run stops at the check
    // above.
    runState_ = runRunning;
    KrClassLog log("KrCOM3.CRefreshAndValidateClientPolicy.put_RunState");
    try {
        if (storage_) storage_->AddRef();  // the look-up releases what it is given
        const std::shared_ptr<KrStored> store = StorageFromIBEStorage(storage_);
        // Lands in the std::exception handler below, so a missing store is logged and ends as
        // errUnexpected.
        if (!store) throw std::runtime_error("no client store for the storage object");
        KrRefreshAndValidateClientPolicy(library_, store, nullptr).Run();
        runState_ = runFinished;
        return S_OK;
    } catch (const KrRefreshAndValidateClientPolicy::NoPolicyException&) {
        errorCode_ = errNoClientPolicy;
    } catch (const KrRefreshAndValidateClientPolicy::InvalidPolicyException&) {
        errorCode_ = errInvalidClientPolicy;
    } catch (const KrRefreshAndValidateClientPolicy::GeneralException&) {
        errorCode_ = errGeneral;
    } catch (const std::exception& e) {
        log(KrClassLog::kError, std::string("Unexpected error: ") + e.what());
        errorCode_ = errUnexpected;
    }
    // Every handler above falls through to here with its error code set; success has already
    // returned.
    runState_ = runFailed;
    return S_OK;
}

STDMETHODIMP CRefreshAndValidateClientPolicy::EnumConnectionPoints(IEnumConnectionPoints** points)
{
    return points_.EnumConnectionPoints(points);
}

STDMETHODIMP CRefreshAndValidateClientPolicy::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    return points_.FindConnectionPoint(iid, point);
}
