// The plug-in starter: at the start of a session it makes sure a valid client policy is stored
// (fetching it when it is missing or older than a day), installs it into the process's shared
// library, and later installs it again whenever the store's copy changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core_types.h"

class KrStored;
class KrUser;
struct HWND__;
using HWND = HWND__*;

class KrPluginStarter {
public:
    virtual ~KrPluginStarter() = default;
    // Throws KrPolicyMissingException or KrPolicyInvalidException (KrEngine.h) after telling the
    // user, or ToskException from the toolkit.
    virtual void Start(HWND window, const std::shared_ptr<KrStored>& stored, const std::shared_ptr<KrUser>& user) = 0;
    // Drops the user object, then the store.
    virtual void Release() = 0;
    virtual std::shared_ptr<KrStored> Stored() = 0;
    virtual std::shared_ptr<KrUser> User() = 0;
};

class KrPluginStarterProductionImpl : public KrPluginStarter {
public:
    void Start(HWND window, const std::shared_ptr<KrStored>& stored, const std::shared_ptr<KrUser>& user) override;
    void Release() override;
    std::shared_ptr<KrStored> Stored() override { return stored_; }
    std::shared_ptr<KrUser> User() override { return user_; }

    // Fetches the policy from the store's address and, when it is a client policy document, hands
    // it to the store; true then. The request time is recorded whatever the outcome.
    bool DownloadPolicy();
    // Installs the stored policy into the shared library when the store's copy changed since the
    // last installation; true when the library holds the stored policy afterwards.
    bool UpdatePolicy();

private:
    // Downloads when no policy is stored, or when the stored one is more than a day old and no
    // request was made in the last minute. Times come from the platform's clock.
    void DownloadPolicyIfDue();

    std::shared_ptr<KrStored> stored_;
    std::shared_ptr<KrUser> user_;
    std::string installedXml_;
    // The store's update time of the installed policy; -1 matches no stored time.
    int64_t installedTime_ = -1;
    // The installed text was found unchanged after the second of installedTime_ had passed.
    bool installedTimeSettled_ = false;
};
