// Identifiers of the add-in's resources.
#pragma once

#include <vector>

#include "platform/resources.h"

namespace krol {

inline constexpr UINT kInspectorWrapScript = 112;
inline constexpr UINT kApplicationWrapScript = 122;
inline constexpr UINT kWordWrapScript = 127;
inline constexpr UINT kExplorerWrapScript = 131;
inline constexpr UINT kTypeLibraryScript = 190;

inline constexpr int kSignatureDialog = 133;
inline constexpr int kSignerStatic = 225;
inline constexpr int kDistrictStatic = 226;
inline constexpr int kValidityStatic = 230;

// Strings the add-in's code names.
inline constexpr UINT IDS_TITLE = 125;
inline constexpr UINT IDS_SIGNATURE_TITLE = 168;
inline constexpr UINT IDS_AUTHENTICATED_BY = 169;
inline constexpr UINT IDS_SIGNED_BY = 170;
inline constexpr UINT IDS_INVALID_SIGNATURE = 196;
// Help that cannot be shown: the help file ("%s") is not there, or the help viewer did not start.
inline constexpr UINT IDS_HELP_FILE_MISSING = 740;
inline constexpr UINT IDS_HELP_VIEWER_MISSING = 741;
inline constexpr UINT IDS_HELP_NOT_SHOWN_TITLE = 742;
// A send stopped because the message's protected form could not be written ("%s" the reason); the
// message stays in its window as composed.
inline constexpr UINT IDS_PROTECTED_FORM_NOT_WRITTEN = 743;

void FillResources(platform::ResourceTable& t);
// The class scripts in registration order.
const std::vector<UINT>& ClassScripts();

}  // namespace krol
