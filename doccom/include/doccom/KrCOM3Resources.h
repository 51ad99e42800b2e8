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

// The shared dialog support: the bitmap Help button.
#define IDC_HELP_BUTTON 4
#define IDB_HELP_NORMAL 211
#define IDB_HELP_PUSHED 212
#define IDS_HELP_TIP 165

// The local password dialog.
#define IDD_LOCAL_PASSWORD 133
#define IDC_PASSWORD_EDIT 212
#define IDS_LOCAL_PASSWORD_INCORRECT 129

// The default-identity dialog.
#define IDD_SELECT_DEFAULT_IDENTITY 134
#define IDC_DEFAULT_IDENTITY_EDIT 212
#define IDS_RESELECT_DEFAULT_IDENTITY 132
#define IDS_INVALID_EMAIL_ADDRESS 133
#define IDS_NOT_AUTHORIZED_TO_ENROLL 134
#define IDS_KEY_SERVER_NOT_REACHED 209
#define IDS_KEY_SERVER_NOT_REACHED_TITLE 210

// The decryptor identity choice dialog.
#define IDD_SELECT_DECRYPTOR_IDENTITY 139
#define IDC_IDENTITY_LIST 213
#define IDS_EMAIL_ADDRESS_COLUMN 130

// Display names of the Office-document user types.
#define IDS_RIGHTS_VIEWER 123
#define IDS_RIGHTS_EDITOR 124
#define IDS_RIGHTS_OWNER 125
#define IDS_RIGHTS_MIXED 126
// Message boxes of the global tools and the manager's commands: title and text.
#define IDS_GENERAL_ERROR_TITLE 101
#define IDS_GENERAL_ERROR 102
#define IDS_UNEXPECTED_ERROR_TITLE 103
#define IDS_UNEXPECTED_ERROR 104
#define IDS_NETWORK_REQUIRED_TITLE 109
#define IDS_NETWORK_REQUIRED 110
#define IDS_FILE_UNOPENABLE_TITLE 111
#define IDS_FILE_UNOPENABLE 112
#define IDS_FILE_UNCREATABLE_TITLE 115
#define IDS_FILE_UNCREATABLE 116
#define IDS_FILE_UNWRITABLE_TITLE 117
#define IDS_FILE_UNWRITABLE 118
#define IDS_INVALID_HEADER_TITLE 119
#define IDS_INVALID_HEADER 120
#define IDS_UNSUPPORTED_IDENTITY_TITLE 127
#define IDS_UNSUPPORTED_IDENTITY 128
#define IDS_CANNOT_REMOVE_DEFAULT_TITLE 142
#define IDS_CANNOT_CHANGE_DEFAULT 143
#define IDS_NO_DISTRICT_TITLE 144
#define IDS_NO_DISTRICT 145
#define IDS_CONFIRM_REMOVE_TITLE 146
#define IDS_CONFIRM_REMOVE 147
#define IDS_POLICY_NOT_AVAILABLE_TITLE 149
#define IDS_POLICY_NOT_AVAILABLE 150
#define IDS_INVALID_POLICY_TITLE 151
#define IDS_INVALID_POLICY 152
#define IDS_CANNOT_REMOVE_CURRENT_TITLE 162
#define IDS_CANNOT_CHANGE_CURRENT 163
#define IDS_ADDRESS_BOOK_TITLE 169
#define IDS_ADDRESS_BOOK_UNSUPPORTED 170
#define IDS_FILE_TOO_LARGE_TITLE 171
#define IDS_FILE_TOO_LARGE 172
#define IDS_CANNOT_EDIT_CURRENT_TITLE 173
#define IDS_CANNOT_EDIT_DEFAULT_TITLE 174
#define IDS_UNRESOLVED_ENTRIES_TITLE 176
#define IDS_UNRESOLVED_ENTRIES 177
#define IDS_UNREACHABLE_SERVER 181
#define IDS_UNREACHABLE_SERVER_TITLE 182
#define IDS_FILE_CREATION_TITLE 185
#define IDS_FILE_CREATION 186
#define IDS_UNAUTHORIZED_IDENTITY_TITLE 193
#define IDS_UNAUTHORIZED_IDENTITY 194
#define IDS_MODIFY_ACCESS_DENIED_TITLE 197
#define IDS_MODIFY_ACCESS_DENIED 198
#define IDS_CREATE_ACCESS_DENIED_TITLE 199
#define IDS_CREATE_ACCESS_DENIED 200
#define IDS_UNTRUSTED_KEY_SERVER_TITLE 201
#define IDS_UNTRUSTED_KEY_SERVER 202
#define IDS_FILE_IN_USE_TITLE 206
#define IDS_FILE_IN_USE 207
#define IDS_ACCESS_LIST_CAPTION 208

// The server's resource instances: the server's own module, with the resource library in front
// once it is loaded. Dialogs are made from GetResourceInstance(); texts come from the first
// instance that holds them.
platform::ModuleResources& KrCOM3Resources();
