// The texts and the two dialogs of the interactive user object, by number: what the resource
// library KrPluginResources holds and, behind it, the server's own table, so that a library that
// is missing or lacks a text never leaves a text blank.
#pragma once

#include "platform/resources.h"

namespace krcom2 {

inline constexpr unsigned kPluginIdentityDialog = 15003;
inline constexpr unsigned kPluginIdentityWithDistrict = 15004;  // account, district
inline constexpr unsigned kPluginIdentityAccountOnly = 15006;   // account
inline constexpr unsigned kPluginPendingEnrollment = 15007;     // e-mail address, district
inline constexpr unsigned kPluginCaption = 15008;
inline constexpr unsigned kPluginNoPolicy = 15011;
inline constexpr unsigned kPluginInvalidPolicy = 15012;
inline constexpr unsigned kPluginPolicyResetFailed = 15014;
inline constexpr unsigned kPluginPasswordDialog = 15015;
inline constexpr unsigned kPluginAuthentic = 15025;     // sender
inline constexpr unsigned kPluginUnverifiable = 15029;  // sender, sender
inline constexpr unsigned kPluginAttachmentInsecure = 15032;
inline constexpr unsigned kPluginVersionTooAdvanced = 15033;
inline constexpr unsigned kPluginNotAuthorized = 15034;  // account, district
inline constexpr unsigned kPluginDecryptionFailed = 15035;
inline constexpr unsigned kPluginInvalidSecureObject = 15036;
inline constexpr unsigned kPluginFraudulent = 15041;  // sender, sender
inline constexpr unsigned kPluginNetworkConnectError = 15042;
// Controls of the two dialogs.
inline constexpr int kPluginIdentityList = 16001;
inline constexpr int kPluginPasswordEdit = 16009;

// Adds the texts and both dialogs to `table`.
void FillPluginResources(platform::ResourceTable& table);

}  // namespace krcom2
