/*
 * Keeps the add-in's switches in gGlobals.m_settings and moves them between there and the current
 * user's registry key. Two tables pair each value name with a member of KrSettings, and one loop
 * per direction walks its table. Loading starts from the defaults and replaces a switch only with
 * a valid stored value. PRadio stands only in the write table, because loading takes it from the
 * client options.
 */
#include "outlook/KrSettings.h"

#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/KrGlobals.h"
#include "platform/registry.h"

namespace {

using outlook::OlLog;

const OlLog& Log()
{
    static const OlLog log("KROL.KrRegistry");
    return log;
}

constexpr const char16_t* kKey = u"Software\\Orvanta\\KrOutlook";

struct Switch {
    const char16_t* name;
    // A pointer to member, so that one loop can reach every switch through m_settings.*field. A
    // switch that is to survive a restart needs a row in both tables.
    DWORD KrSettings::*field;
};

// The order in which the start-up reads them.
const Switch kReadOrder[] = {
    {u"ReminderCheck", &KrSettings::ReminderCheck},
    {u"ExistsAttachCheck", &KrSettings::ExistsAttachCheck},
    {u"SaveAttachCheck", &KrSettings::SaveAttachCheck},
    {u"PaneAttach2000Check", &KrSettings::PaneAttach2000Check},
    {u"MixedCheck", &KrSettings::MixedCheck},
    {u"ReaderHTMLCheck", &KrSettings::ReaderHTMLCheck},
    {u"OfflineReceiverCheck", &KrSettings::OfflineReceiverCheck},
    {u"OfflineSenderCheck", &KrSettings::OfflineSenderCheck},
    {u"VCFCheck", &KrSettings::VCFCheck},
    {u"ConfirmRTFConversionCheck", &KrSettings::ConfirmRTFConversionCheck},
    {u"DistroCheck", &KrSettings::DistroCheck},
    {u"BCCSupportWarningCheck", &KrSettings::BCCSupportWarningCheck},
    {u"RulesEncryptNoShow", &KrSettings::RulesEncryptNoShow},
    {u"ConversationEncryptNoShow", &KrSettings::ConversationEncryptNoShow},
};

// The order in which the clean-up writes them.
const Switch kWriteOrder[] = {
    {u"PRadio", &KrSettings::PRadio},
    {u"ReminderCheck", &KrSettings::ReminderCheck},
    {u"ExistsAttachCheck", &KrSettings::ExistsAttachCheck},
    {u"SaveAttachCheck", &KrSettings::SaveAttachCheck},
    {u"PaneAttach2000Check", &KrSettings::PaneAttach2000Check},
    {u"MixedCheck", &KrSettings::MixedCheck},
    {u"ReaderHTMLCheck", &KrSettings::ReaderHTMLCheck},
    {u"OfflineReceiverCheck", &KrSettings::OfflineReceiverCheck},
    {u"OfflineSenderCheck", &KrSettings::OfflineSenderCheck},
    {u"ConfirmRTFConversionCheck", &KrSettings::ConfirmRTFConversionCheck},
    {u"VCFCheck", &KrSettings::VCFCheck},
    {u"DistroCheck", &KrSettings::DistroCheck},
    {u"BCCSupportWarningCheck", &KrSettings::BCCSupportWarningCheck},
    {u"RulesEncryptNoShow", &KrSettings::RulesEncryptNoShow},
    {u"ConversationEncryptNoShow", &KrSettings::ConversationEncryptNoShow},
};

// Creates the key when it is not there yet, so even the first load leaves an empty key behind.
// Returns null on failure; otherwise the caller has to close the key.
HKEY CreateKey()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

// Closes the key also when the client-options query raises.
struct KeyCloser {
    HKEY key;
    ~KeyCloser() { RegCloseKey(key); }
};

}  // namespace

void InitGlobalSettings()
{
    // The defaults come first, so they stand when the key cannot be opened or a value is absent.
    gGlobals.m_settings = KrSettings{};
    HKEY key = CreateKey();
    if (!key) return;
    KeyCloser closer{key};
    if (ClientOptions::Usable()) gGlobals.m_settings.PRadio = ClientOptions::Enabled() ? 1 : 0;
    for (const auto& s : kReadOrder) {
        // All three are set anew for each value, because the query overwrites type and size.
        DWORD value = 0, type = 0, size = sizeof value;
        // Only a DWORD of 0 or 1 is accepted. A stored 2, or the text "1", leaves the default in
        // place.
        if (RegQueryValueExW(key, s.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value && value < 2)
            gGlobals.m_settings.*s.field = value;
    }
}

void SaveGlobalSettings()
{
    HKEY key = CreateKey();
    if (!key) {
        Log()(OlLog::kError, "SaveGlobalSettings: CRegKey::Create Failed.");
        return;
    }
    // The current state is written in full, switches still at their default included.
    for (const auto& s : kWriteOrder) {
        DWORD value = gGlobals.m_settings.*s.field;
        RegSetValueExW(key, s.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    RegCloseKey(key);
}
