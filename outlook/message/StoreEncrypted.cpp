#include "outlook/StoreEncrypted.h"

#include "OlLog.h"
#include "outlook/OutlookMessage.h"

namespace {

using outlook::OlLog;

const OlLog& Log()
{
    static const OlLog log("KROL.StoreEncrypted");
    return log;
}

constexpr GUID kDecryptionIdSet = platform::MakeGuid("{91B37484-066A-431C-B889-CBACE3827B30}");

ULONG DecryptionIdTag(IMessage* message)
{
    GUID set = kDecryptionIdSet;
    MAPINAMEID id{&set, MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<LPWSTR>(u"KrMDecryptionID");
    return OutlookMessage::NamedPropTag(message, &id, PT_STRING8);
}

}  // namespace

std::string StoreEncrypted::DecryptionIDFromMessage(IMessage* message)
{
    if (!message) return {};
    const ULONG tag = DecryptionIdTag(message);
    return tag ? OutlookMessage::StringPropertyFromMessage(message, tag) : std::string();
}

void StoreEncrypted::DidRestoreMessage(IMessage* message)
{
    if (!message) return;
    const ULONG tag = DecryptionIdTag(message);
    if (!tag) {
        Log()(OlLog::kWarn, "DidRestoreMessage: No decryption id tag.");
        return;
    }
    SizedSPropTagArray(1, tags) = {1, {tag}};
    const HRESULT hr = message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
    if (FAILED(hr)) Log()(OlLog::kWarn, "DidRestoreMessage: DeleteProps failed.");
}
