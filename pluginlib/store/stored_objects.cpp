/*
 * Answers questions about enrollments, districts and user identities by asking the store on
 * demand. An enrollment reads its own row by id, follows the district id found there to the name,
 * and looks up certificates and keys by week-long ranges of start times. Qualified district names
 * are cut at '#' so that domain and serial can be checked separately. The send clock and a user's
 * enrollment list stay in the object once read.
 */
#include "stored_objects.h"

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/kernel_time.h"
#include "pluginlib/ToskIdentity.h"

namespace {

constexpr int64_t kWeek = 604800;

}  // namespace

int64_t KrStoreNow()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts units of 100 ns; the division drops the fraction, so 15000000 units past the
    // epoch give 1.
    return static_cast<int64_t>((platform::FileTimeToUInt64(ft) - platform::kFileTimeUnixEpoch) / 10000000ull);
}

namespace {

// Cuts at the first '#': "open.test#1" gives "open.test" and "1", "a#b#c" gives "a" and "b#c".
// Neither output may be the input string itself, which is read again after district is written.
template <class Char>
void Split(const std::basic_string<Char>& qualified, std::basic_string<Char>& district, std::basic_string<Char>& serial)
{
    const auto hash = qualified.find(Char('#'));
    if (hash == std::basic_string<Char>::npos) {
        district = qualified;
        serial.clear();
    } else {
        district = qualified.substr(0, hash);
        serial = qualified.substr(hash + 1);
    }
}

}  // namespace

void SplitQualifiedDistrictNameA(const std::string& qualified, std::string& district, std::string& serial)
{
    Split(qualified, district, serial);
}

void SplitQualifiedDistrictNameW(const std::u16string& qualified, std::u16string& district, std::u16string& serial)
{
    Split(qualified, district, serial);
}

// ---- Enrollment ----

std::u16string KrStoredEnrollmentImpl::AccountName()
{
    return KrBase::WStringFromUTF8(store_->DbGetString("UserEnrollments", "user_email", id_));
}

std::u16string KrStoredEnrollmentImpl::DistrictName()
{
    const int district = store_->DbGetInt("UserEnrollments", "district_id", id_);
    if (district < 0) return {};
    return KrBase::WStringFromUTF8(store_->DbGetString("IBEDistricts", "district_name", district));
}

bool KrStoredEnrollmentImpl::IsDefault()
{
    if (!store_) return false;
    return KrBase::JoinAccountAndDistrict(AccountName(), DistrictName()) == store_->GetDefaultEnrollmentName();
}

bool KrStoredEnrollmentImpl::HasSigningCertForTime(int64_t time)
{
    // A start time counts if it lies in the week before the given time: for 1000000, from 395200
    // on.
    return store_->DbGetIBEIdentityWithCertByEnrollmentAndStartRange(id_, time - kWeek, time) >= 0;
}

bool KrStoredEnrollmentImpl::HasDecryptionKeyForTime(int64_t time)
{
    return store_->DbGetIBEIdentityWithDKeyByEnrollmentAndStartRange(id_, time - kWeek, time) >= 0;
}

// With now at 1000000 and a certificate begun at 700000, 304800 seconds remain; one for the next
// week makes it 909600. The result is cached for the object's life, even the -1 of a failed
// lookup.
int64_t KrStoredEnrollmentImpl::TimeOnSendClock()
{
    if (sendClockKnown_) return sendClock_;
    int64_t value = 0;
    try {
        const int64_t now = KrStoreNow();
        const int current = store_->DbGetIBEIdentityWithCertByEnrollmentAndStartRange(id_, now - kWeek, now);
        if (current >= 0) value = store_->DbGetTime("IBEIdentities", "start_time", current) + kWeek - now;
        // A certificate starting exactly now belongs to the next week.
        if (store_->DbGetIBEIdentityWithCertByEnrollmentAndStartRange(id_, now, now + kWeek) >= 0) value += kWeek;
    } catch (...) {
        value = -1;
    }
    sendClock_ = value;
    sendClockKnown_ = true;
    return value;
}

bool KrStoredEnrollmentImpl::CanExtendSendClock()
{
    // A failed lookup gives -1, which also passes here, so an error does not block extending.
    return TimeOnSendClock() < kWeek;
}

int64_t KrStoredEnrollmentImpl::LastAttemptToExtend()
{
    return store_->DbGetTime("UserEnrollments", "last_extend", id_);
}

void KrStoredEnrollmentImpl::SetLastAttemptToExtend(int64_t time)
{
    store_->DbSetTime("UserEnrollments", "last_extend", id_, time);
}

int KrStoredEnrollmentImpl::TimesFailedToExtend()
{
    return store_->DbGetInt("UserEnrollments", "failed_extends", id_);
}

void KrStoredEnrollmentImpl::SetTimesFailedToExtend(int count)
{
    store_->DbSetInt("UserEnrollments", "failed_extends", id_, count);
}

// ---- District ----

std::string KrStoredDistrictImpl::QualifiedName()
{
    return district_->QualifiedName();
}

bool KrStoredDistrictImpl::IsCurrent()
{
    std::string district, serial;
    SplitQualifiedDistrictNameA(QualifiedName(), district, serial);
    return store_->DistrictSerialIsCurrentForDomain(serial, district);
}

// ---- User identity ----

int KrStoredUserIdentityImpl::EnrollmentCount()
{
    KrStored::EnrollmentList list = store_->FindEnrollmentsForAccount(email_);
    enrollments_.assign(list.begin(), list.end());
    return static_cast<int>(enrollments_.size());
}

KrStored::EnrollmentPtr KrStoredUserIdentityImpl::EnrollmentAt(unsigned index)
{
    // An account without enrollments is looked up again on each call; an index past the end gives
    // null.
    if (enrollments_.empty()) EnrollmentCount();
    return index < enrollments_.size() ? enrollments_[index] : nullptr;
}
