/*
 * Serves stored user identities and their enrolments to COM callers through small view objects. An
 * Over call creates an empty view and then puts the stored object into its private field; the
 * getters read that field on each call inside GuardedGet and treat a null field as an ordinary
 * state. A caller goes from an identity view to its enrolment views by index and owns the
 * reference it receives.
 */
#include "session/UserIdentity.h"

#include "adapters/ComText.h"
#include "baselib/KrBase.h"
#include "module/KrCOM2Module.h"
#include "pluginlib/KrIdentityPrinter.h"
#include "session/Getters.h"

using krcom2::GuardedGet;
using krcom2::ToBstr;
using platform::com::ComPtr;

namespace {

// The view is created empty and filled afterwards, because CreateInstance takes no stored value.
// The static_cast holds only because the object behind the interface was created as a View one
// line earlier. Each Over forms the member pointer inside its own class, which gives this free
// function access to a private field.
template <class View, class Interface, class Stored>
ComPtr<Interface> NewView(Stored stored, Stored View::*field)
{
    ComPtr<Interface> out;
    if (FAILED(View::CreateInstance(nullptr, platform::IidOf<Interface>(), reinterpret_cast<void**>(&out)))) return {};
    static_cast<View*>(out.Get())->*field = std::move(stored);
    return out;
}

}  // namespace

CUserIdentity::CUserIdentity()
    : platform::com::Object<CUserIdentity, IUserIdentity>(&CKrCOM2Module::Instance().Objects())
{
}

ComPtr<IUserIdentity> CUserIdentity::Over(std::shared_ptr<KrStoredUserIdentity> identity)
{
    return NewView<CUserIdentity, IUserIdentity>(std::move(identity), &CUserIdentity::identity_);
}

STDMETHODIMP CUserIdentity::get_Name(BSTR* name)
{
    return GuardedGet(name, [&] {
        *name = ToBstr(identity_ ? identity_->Name() : std::u16string()).Detach();
        return S_OK;
    });
}

STDMETHODIMP CUserIdentity::get_UserEnrollmentCount(LONG* count)
{
    return GuardedGet(count, [&] {
        *count = identity_ ? identity_->EnrollmentCount() : 0;
        return S_OK;
    });
}

STDMETHODIMP CUserIdentity::get_UserEnrollmentItem(LONG index, IUserEnrollment** enrollment)
{
    // Refused before the cast to unsigned below, which would turn -1 into 4294967295. The caller's
    // pointer is not written in this case.
    if (index < 0) return E_INVALIDARG;
    return GuardedGet(enrollment, [&] {
        *enrollment = nullptr;
        // An empty view and an index past the end both give S_OK with a null enrollment, so a
        // caller has to test the pointer as well as the result.
        if (!identity_) return S_OK;
        // The stored identity reads its list afresh when counted; an index past it finds nothing.
        identity_->EnrollmentCount();
        KrStored::EnrollmentPtr stored = identity_->EnrollmentAt(static_cast<unsigned>(index));
        if (!stored) return S_OK;
        ComPtr<IUserEnrollment> view = CUserEnrollment::Over(std::move(stored));
        // A view that could not be created is a failure, which keeps it distinct from an index
        // that finds nothing.
        if (!view) return E_FAIL;
        *enrollment = view.Detach();
        return S_OK;
    });
}

CUserEnrollment::CUserEnrollment()
    : platform::com::Object<CUserEnrollment, IUserEnrollment>(&CKrCOM2Module::Instance().Objects())
{
}

ComPtr<IUserEnrollment> CUserEnrollment::Over(KrStored::EnrollmentPtr enrollment)
{
    return NewView<CUserEnrollment, IUserEnrollment>(std::move(enrollment), &CUserEnrollment::enrollment_);
}

STDMETHODIMP CUserEnrollment::get_DistrictName(BSTR* name)
{
    return GuardedGet(name, [&] {
        *name = enrollment_ ? ToBstr(enrollment_->DistrictName()).Detach() : nullptr;
        return S_OK;
    });
}

STDMETHODIMP CUserEnrollment::get_DistrictDisplayName(BSTR* name)
{
    return GuardedGet(name, [&] {
        *name = nullptr;
        std::u16string district = enrollment_ ? enrollment_->DistrictName() : std::u16string();
        // Without a district there is nothing to print, so the null set above stands and the call
        // succeeds.
        if (district.empty()) return S_OK;
        KrIdentityPrinterImpl printer;
        printer.SetStored(enrollment_->Stored());
        *name = ToBstr(printer.PrintDistrictName(district)).Detach();
        return S_OK;
    });
}

STDMETHODIMP CUserEnrollment::get_IsDefault(LONG* isDefault)
{
    // An empty view answers 0, the same as an enrolment that is not the default; the two clock
    // getters below tell these cases apart by failing.
    return GuardedGet(isDefault, [&] {
        *isDefault = enrollment_ && enrollment_->IsDefault() ? 1 : 0;
        return S_OK;
    });
}

STDMETHODIMP CUserEnrollment::get_TimeOnSendClock(LONGLONG* time)
{
    return GuardedGet(time, [&] {
        if (!enrollment_) return E_FAIL;
        *time = enrollment_->TimeOnSendClock();
        return S_OK;
    });
}

STDMETHODIMP CUserEnrollment::get_CanExtendSendClock(LONG* canExtend)
{
    return GuardedGet(canExtend, [&] {
        if (!enrollment_) return E_FAIL;
        *canExtend = enrollment_->CanExtendSendClock() ? 1 : 0;
        return S_OK;
    });
}
