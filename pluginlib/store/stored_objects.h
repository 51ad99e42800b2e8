// The objects the store hands out: each stands for one row (or one district entry) and keeps the
// store alive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pluginlib/KrStoredImpl.h"

class ToskDistrict;

// Seconds since 1970-01-01 by the platform clock.
int64_t KrStoreNow();

// Holds a row id and no copy of the row: names and extension counters are read from the database
// at each call, so a value written by a setter is seen by other objects for the same row.
class KrStoredEnrollmentImpl : public KrStored::Enrollment {
public:
    KrStoredEnrollmentImpl(std::shared_ptr<KrStoredImpl> store, int id) : store_(std::move(store)), id_(id) {}

    std::shared_ptr<KrStored> Stored() override { return store_; }
    std::u16string AccountName() override;
    std::u16string DistrictName() override;
    bool IsPending() override { return false; }
    bool IsDefault() override;
    bool HasSigningCertForTime(int64_t time) override;
    bool HasDecryptionKeyForTime(int64_t time) override;
    int64_t TimeOnSendClock() override;
    bool CanExtendSendClock() override;
    int64_t LastAttemptToExtend() override;
    void SetLastAttemptToExtend(int64_t time) override;
    int TimesFailedToExtend() override;
    void SetTimesFailedToExtend(int count) override;

    int Id() const noexcept { return id_; }

private:
    std::shared_ptr<KrStoredImpl> store_;
    int id_;
    int64_t sendClock_ = 0;
    // Needed beside the value because 0 (no certificate) and -1 (failed lookup) are both real
    // results and cannot mark an unread clock.
    bool sendClockKnown_ = false;
};

// The name comes from the shared district entry, while whether its serial is current is asked of
// the store at each call.
class KrStoredDistrictImpl : public KrStored::District {
public:
    KrStoredDistrictImpl(std::shared_ptr<ToskDistrict> district, std::shared_ptr<KrStoredImpl> store)
        : district_(std::move(district)), store_(std::move(store))
    {
    }

    std::string QualifiedName() override;
    bool IsCurrent() override;

private:
    std::shared_ptr<ToskDistrict> district_;
    std::shared_ptr<KrStoredImpl> store_;
};

class KrStoredUserIdentityImpl : public KrStoredUserIdentity {
public:
    KrStoredUserIdentityImpl(std::u16string email, std::shared_ptr<KrStoredImpl> store)
        : store_(std::move(store)), email_(std::move(email))
    {
    }

    std::u16string Name() override { return email_; }
    int EnrollmentCount() override;
    KrStored::EnrollmentPtr EnrollmentAt(unsigned index) override;

private:
    std::shared_ptr<KrStoredImpl> store_;
    std::u16string email_;
    // The list as of the last EnrollmentCount call, which replaces it whole; an index is valid
    // only against that count. Empty means either not loaded yet or no enrollments found.
    std::vector<KrStored::EnrollmentPtr> enrollments_;
};
