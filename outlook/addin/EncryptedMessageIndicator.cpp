/*
 * Strips the secure-message marker from a subject line, at its start or right after a
 * four-character prefix. Initialize reads the on/off switch from the registry and has to run
 * first, since the switch starts off and cleaning then returns the subject unchanged. The marker
 * text is loaded separately, on the first cleaning with the switch on, and is kept in process-wide
 * state from then on.
 */
#include "outlook/EncryptedMessageIndicator.h"

#include "message/OlLog.h"
#include "outlook/KrUtils.h"
#include "platform/registry.h"

namespace {

using outlook::OlLog;
using outlook::OlScope;

const OlLog& Log()
{
    static const OlLog log("KROL.EncryptedMessageIndicator");
    return log;
}

constexpr const char16_t* kKey = u"Software\\Orvanta\\KrOutlook";
constexpr const char* kDefaultMarker = "[Secure Message] ";
constexpr const char* kReplyPrefix = "RE: ";
constexpr const char* kForwardPrefix = "FW: ";
constexpr std::size_t kPrefixLength = 4;

// Process-wide; used on the host's user-interface thread only.
bool gSwitch = false;
bool gLoaded = false;
std::string gMarker = kDefaultMarker;

// A missing key is created on the way, so null means that the registry refused the call. The
// caller closes the key.
HKEY OpenKey()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

bool StartsWithPrefix(const std::string& text)
{
    return text.compare(0, kPrefixLength, kReplyPrefix) == 0 || text.compare(0, kPrefixLength, kForwardPrefix) == 0;
}

}  // namespace

// Rereads the switch alone, which stays off unless the value is a nonzero REG_DWORD; a marker
// already loaded is kept.
void EncryptedMessageIndicator::Initialize()
{
    gSwitch = false;
    HKEY key = OpenKey();
    if (!key) return;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, u"MessageIndicator", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value)
        gSwitch = value != 0;
    RegCloseKey(key);
}

void EncryptedMessageIndicator::LoadDataFromRegistry()
{
    if (gLoaded) return;
    // Set before the read, so the registry is tried once and a failure leaves the default marker
    // in use.
    gLoaded = true;
    HKEY key = OpenKey();
    if (!key) return;
    char text[260];
    DWORD type = 0, size = sizeof text;
    if (RegQueryValueExA(key, "SecureMessageSubjectPrefix", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        std::string marker(text, size);
        // The stored size may count the terminator, so the text is cut at its first null: "ab"
        // arriving as three bytes becomes two.
        marker.resize(marker.find('\0') == std::string::npos ? marker.size() : marker.find('\0'));
        if (!marker.empty()) gMarker = marker;
    }
    RegCloseKey(key);
}

bool EncryptedMessageIndicator::CleanupEncryptionIndicatorFromMsgSubject(std::string& cleaned,
                                                                         const std::string& subject)
{
    OlScope scope(Log(), "CleanupEncryptionIndicatorFromMsgSubject");
    cleaned = subject;
    if (!gSwitch) return false;
    LoadDataFromRegistry();
    if (subject.empty()) return false;
    std::size_t found = subject.find(gMarker);
    if (found == 0) {
        cleaned = subject.substr(gMarker.size());
        Log()(OlLog::kDebug, "CleanupEncryptionIndicatorFromMsgSubject: indicator at the start removed.");
        return true;
    }
    // The four characters ahead of the marker are not compared with the known prefixes; a marker
    // first found at another offset leaves the subject as it was.
    if (found != kPrefixLength) return false;
    // "RE: [Secure Message] FW: x" first becomes "RE: FW: x" and then "RE: x".
    cleaned = subject.substr(0, kPrefixLength) + subject.substr(kPrefixLength + gMarker.size());
    // "RE: [marker] FW: x" keeps one prefix: the second goes when it follows the first at once.
    if (StartsWithPrefix(cleaned) && StartsWithPrefix(cleaned.substr(kPrefixLength)))
        cleaned.erase(kPrefixLength, kPrefixLength);
    Log()(OlLog::kDebug, "CleanupEncryptionIndicatorFromMsgSubject: indicator after the prefix removed.");
    return true;
}

bool EncryptedMessageIndicator::CleanupEncryptionIndicatorFromMsgSubject(std::string& cleaned, IMessage* message)
{
    cleaned.clear();
    if (!message) return false;
    std::string subject;
    // When the subject cannot be read, cleaned stays empty, whereas the text overload hands back
    // the unchanged subject along with false.
    if (!KrGetSubjectTextFromOutlookMsg(message, subject)) return false;
    return CleanupEncryptionIndicatorFromMsgSubject(cleaned, subject);
}

void EncryptedMessageIndicator::ResetForTesting()
{
    gSwitch = false;
    gLoaded = false;
    gMarker = kDefaultMarker;
}
