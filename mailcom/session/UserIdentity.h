// Read-only views of the store's user identities and enrolments for the session's callers. Each
// view holds its stored object and reads it on every call, so it never goes stale; a view created
// directly by a client holds nothing and answers as empty.
#pragma once

#include <memory>

#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrStored.h"

class CUserIdentity final : public platform::com::Object<CUserIdentity, IUserIdentity> {
public:
    CUserIdentity();
    // A view over a stored identity, as IUserIdentity with one reference; null when out of memory.
    static platform::com::ComPtr<IUserIdentity> Over(std::shared_ptr<KrStoredUserIdentity> identity);

    STDMETHODIMP get_Name(BSTR* name) override;
    STDMETHODIMP get_UserEnrollmentCount(LONG* count) override;
    STDMETHODIMP get_UserEnrollmentItem(LONG index, IUserEnrollment** enrollment) override;

private:
    std::shared_ptr<KrStoredUserIdentity> identity_;
};

class CUserEnrollment final : public platform::com::Object<CUserEnrollment, IUserEnrollment> {
public:
    CUserEnrollment();
    static platform::com::ComPtr<IUserEnrollment> Over(KrStored::EnrollmentPtr enrollment);

    STDMETHODIMP get_DistrictName(BSTR* name) override;
    STDMETHODIMP get_DistrictDisplayName(BSTR* name) override;
    STDMETHODIMP get_IsDefault(LONG* isDefault) override;
    // Both fail (E_FAIL) on a view that holds no enrolment.
    STDMETHODIMP get_TimeOnSendClock(LONGLONG* time) override;
    STDMETHODIMP get_CanExtendSendClock(LONG* canExtend) override;

private:
    KrStored::EnrollmentPtr enrollment_;
};
