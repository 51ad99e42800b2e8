// The document server's resources: the identifiers of its string table, dialogs, icons and
// pictures, and the module's list of resource instances (the resource library, when one is
// loaded, stands in front of the server's own table).
#pragma once

#include "platform/resources.h"

// The wait dialog.
#define IDD_PROGRESS 148
#define IDC_PROGRESS_PICTURE 229
#define IDI_KRCOM3 204
#define IDB_PROGRESS_STILL 219
#define IDR_PROGRESS_ANIMATION 220
#define KRCOM3_GIF_TYPE u"GIF"

// Messages of the wait dialog.
#define IDS_ENCRYPTING_FILE 148
#define IDS_EXTRACTING_FILE 155
#define IDS_LOADING_USER_DATA 156
#define IDS_DOWNLOADING_KEYS 157
#define IDS_LOADING_DISTRICTS 159
#define IDS_PLEASE_WAIT 160
#define IDS_CANCELLING 161
#define IDS_SAVING_USER_CHANGES 164

// The web-authentication dialogs and their texts.
#define IDD_WEBAUTH_COMMENCE 135
#define IDD_WEBAUTH_FINISH 136
#define IDC_WEBAUTH_PROCEED 223
#define IDS_WEB_BROWSER_ERROR 179
#define IDS_BROWSER_NOT_OPENED 180

// Display names of the Office-document user types.
#define IDS_RIGHTS_VIEWER 123
#define IDS_RIGHTS_EDITOR 124
#define IDS_RIGHTS_OWNER 125
#define IDS_RIGHTS_MIXED 126

// The server's resource instances: the server's own module, with the resource library in front
// once it is loaded. Dialogs are made from GetResourceInstance(); texts come from the first
// instance that holds them.
platform::ModuleResources& KrCOM3Resources();
