// The identity printer: the texts that prompts and lists show for districts and identities.
// Districts are known by qualified names ("district#serial"); a person sees the district name, and
// the serial only where it helps: when the parameters are not the district's current ones.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "pluginlib/KrEngine.h"

class KrStored;

class KrIdentityPrinter {
public:
    // (account, qualified district name), both UTF-8.
    using IdentityPair = std::pair<std::string, std::string>;
    using IdentityPairList = std::list<IdentityPair>;

    virtual ~KrIdentityPrinter() = default;
    virtual void SetStored(const std::shared_ptr<KrStored>& store) = 0;
    virtual void SetUser(const std::shared_ptr<KrUser>& user) = 0;
    virtual void SetIdentities(IdentityPairList identities) = 0;
    // One line per kept pair, in order.
    virtual KrStringList PrintIdentities() = 0;
    virtual std::u16string PrintDistrictName(std::u16string qualifiedName) = 0;
};

class KrIdentityPrinterImpl : public KrIdentityPrinter {
public:
    void SetStored(const std::shared_ptr<KrStored>& store) override { store_ = store; }
    void SetUser(const std::shared_ptr<KrUser>& user) override { user_ = user; }
    void SetIdentities(IdentityPairList identities) override { identities_ = std::move(identities); }
    KrStringList PrintIdentities() override;
    std::u16string PrintDistrictName(std::u16string qualifiedName) override;

private:
    std::u16string PrintQualifiedDistrictName(const std::string& qualifiedName);

    std::shared_ptr<KrStored> store_;
    std::shared_ptr<KrUser> user_;
    IdentityPairList identities_;
};

// Splits at the first '#' and widens both parts from UTF-8; without '#' the serial is empty.
void SplitQualifiedDistrictName(const std::string& qualifiedName, std::u16string& district, std::u16string& serial);
