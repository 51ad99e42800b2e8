/*
 * Builds the display text for districts and identities. A UTF-8 qualified name is split into
 * district and serial, widened to UTF-16, and given its serial depending on what the key store
 * knows of it. The wide-string entry point and the identity list both go through that one path.
 * The store and the user are optional, and the text falls back to a simpler form without them.
 */
#include "pluginlib/KrIdentityPrinter.h"

#include <exception>

#include "baselib/KrBase.h"
#include "pluginlib/KrStored.h"

void SplitQualifiedDistrictName(const std::string& qualifiedName, std::u16string& district, std::u16string& serial)
{
    std::string narrowDistrict, narrowSerial;
    SplitQualifiedDistrictNameA(qualifiedName, narrowDistrict, narrowSerial);
    district = KrBase::WStringFromUTF8(narrowDistrict);
    serial = KrBase::WStringFromUTF8(narrowSerial);
}

// With district `corp` and serial `7`, a missing store gives `corp, [serial #7]`, a stored
// district that is no longer current gives `corp, old [serial #7]`, and a current or unknown one
// gives plain `corp`.
std::u16string KrIdentityPrinterImpl::PrintQualifiedDistrictName(const std::string& qualifiedName)
{
    std::u16string district, serial;
    SplitQualifiedDistrictName(qualifiedName, district, serial);
    if (district.empty()) district = u"INVALID_DOMAIN";
    if (serial.empty()) return district;
    if (!store_) return district + u", [serial #" + serial + u"]";
    // A name the key store cannot even look up (no district before the '#') is one it does not
    // know.
    bool old = false;
    try {
        std::shared_ptr<KrStored::District> stored = store_->FindDistrict(qualifiedName);
        old = stored && !stored->IsCurrent();
    } catch (const std::exception&) {
        old = false;
    }
    return old ? district + u", old [serial #" + serial + u"]" : district;
}

std::u16string KrIdentityPrinterImpl::PrintDistrictName(std::u16string qualifiedName)
{
    return PrintQualifiedDistrictName(KrBase::AStringFromW(qualifiedName));
}

KrStringList KrIdentityPrinterImpl::PrintIdentities()
{
    KrStringList lines;
    for (const IdentityPair& pair : identities_) {
        const std::u16string account = KrBase::WStringFromUTF8(pair.first);
        const std::u16string district = PrintQualifiedDistrictName(pair.second);
        lines.push_back(user_ ? user_->IdentityDisplayText(account, district) : account + u" - " + district);
    }
    return lines;
}
