// The identity picker: which of the identities a received message is encrypted for is the local
// person's. In order of preference: one whose decryption key is held, one with a completed
// enrolment, one with a pending enrolment (when the person agrees), one whose district or domain
// has a delegated adapter, and finally the person's own pick from the whole list. Within each
// pass the first in slate order wins; a confirmation the person declines only moves the search on.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/core_types.h"

class KrStored;
class KrUser;
class ToskIdentitySlate;

class KrIdentityPicker {
public:
    virtual ~KrIdentityPicker() = default;
    virtual void SetStored(const std::shared_ptr<KrStored>& store) = 0;
    virtual void SetUser(const std::shared_ptr<KrUser>& user) = 0;
    virtual void ChooseIndex(const std::shared_ptr<ToskIdentitySlate>& slate) = 0;
    // Writes the choice into the slate and, when given, into index (-1 when, without anyone to
    // ask, the first entry was taken for want of a match). Throws KrEmptyContainerException for
    // no slate or an empty one, KrUserCancelledException when the person refuses a pending
    // enrolment or cancels the pick.
    virtual void ChooseIndex(const std::shared_ptr<ToskIdentitySlate>& slate, int32_t* index) = 0;
};

class KrIdentityPickerImpl : public KrIdentityPicker {
public:
    KrIdentityPickerImpl();
    void SetStored(const std::shared_ptr<KrStored>& store) override { store_ = store; }
    void SetUser(const std::shared_ptr<KrUser>& user) override { user_ = user; }
    void ChooseIndex(const std::shared_ptr<ToskIdentitySlate>& slate) override { ChooseIndex(slate, nullptr); }
    void ChooseIndex(const std::shared_ptr<ToskIdentitySlate>& slate, int32_t* index) override;

private:
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<KrUser> user_;
    LONG logger_ = 0;
};
