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

// The Office-document identity choice dialog.
#define IDD_SELECT_OFFICE_DOC_IDENTITY 132
#define IDC_OFFICE_IDENTITY_LIST 211
#define IDS_EMAIL_ADDRESS_HEADER 121
#define IDS_RIGHTS_HEADER 122

// The view access list dialog.
#define IDD_VIEW_ACCESS_LIST 227
#define IDC_ACCESS_LIST 204
// The Office-document user list (dialog 140), the edit dialog of its users (165) and that of a
// protected file's user (174), and the list's context menu.
#define IDD_ADD_OFFICE_DOC_USERS 140
#define IDD_EDIT_DOC_USER 165
#define IDD_EDIT_LEAFVANE_USER 174
// The editing host: never shown.
#define IDD_OPEN_LEAFVANE 173
#define IDC_OPEN_ADDRESS_PICKER 201
#define IDC_EMAIL_COMBO 202
#define IDC_ADD_BUTTON 203
#define IDC_REMOVE_BUTTON 205
#define IDC_EDIT_BUTTON 206
#define IDC_ADDRESS_BOOK_BUTTON 207
#define IDC_RIGHTS_COMBO 216
#define IDC_USER_LIST 220
#define IDC_REMOVE_ENCRYPTION 221
#define IDC_ENCRYPT_BUTTON 222
#define IDC_RESET_BUTTON 223
#define IDC_EMAIL_EDIT 224
#define IDC_EMAIL_LABEL 225
#define IDC_RIGHTS_LABEL 226
#define IDR_USER_LIST_MENU 207
#define ID_USER_LIST_EDIT 32769
#define ID_USER_LIST_REMOVE 32770
#define ID_USER_LIST_ADDRESS_BOOK 32771
#define IDS_MODIFY_USERS 139
#define IDS_OK_BUTTON 166
#define IDS_VIEW_USERS 175

// The access-list dialog of a protected file (131): its own controls beside the shared ones of
// the user dialogs above, its texts, and those of its hand-off to the mail program.
#define IDD_SELECT_LEAFVANE_OPTIONS 131
#define IDC_LEAFVANE_USER_LIST 204
#define IDC_LEAFVANE_SAVE_BUTTON 208
#define IDC_SAVE_AND_EMAIL 3
#define IDS_MODIFY_LEAFVANE_CAPTION 153
#define IDS_SAVE_CHANGES 154
#define IDS_ENCRYPT_AND_EMAIL 205
#define IDS_ACCESS_LIST_TIP 178
#define IDS_EMAIL_ATTACHMENT_ERROR_TITLE 189
#define IDS_EMAIL_ATTACHMENT_ERROR 190
#define IDS_MAIL_BODY 214
#define IDS_RENAMED 215
#define IDS_PATH_SEPARATOR 216
// No e-mail made after the protected file ("%s") was written, and why ("%r": one of the reasons
// below; "%n" the mail program's error); the file to attach, below the attachment error's text.
#define IDS_EMAIL_NOT_MADE_TITLE 350
#define IDS_EMAIL_NOT_MADE 351
#define IDS_EMAIL_NO_MAIL_PROGRAM 352
#define IDS_EMAIL_NO_SIMPLE_MAIL 353
#define IDS_EMAIL_LOGON_FAILED 354
#define IDS_EMAIL_REFUSED 355
#define IDS_EMAIL_NOT_HANDED 356
#define IDS_EMAIL_FILE_TO_ATTACH 357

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
#define IDS_INVALID_LEAFVANE_TITLE 167
#define IDS_INVALID_LEAFVANE 168
#define IDS_FILE_TOO_LARGE_TITLE 171
#define IDS_FILE_TOO_LARGE 172
#define IDS_CANNOT_EDIT_CURRENT_TITLE 173
#define IDS_CANNOT_EDIT_DEFAULT_TITLE 174
#define IDS_UNRESOLVED_ENTRIES_TITLE 176
#define IDS_UNRESOLVED_ENTRIES 177
#define IDS_UNREACHABLE_SERVER 181
#define IDS_UNREACHABLE_SERVER_TITLE 182
#define IDS_READ_ONLY_FILE_TITLE 183
#define IDS_READ_ONLY_FILE 184
#define IDS_FILE_CREATION_TITLE 185
#define IDS_FILE_CREATION 186
#define IDS_CONFIRM_SAVE_TITLE 187
#define IDS_CONFIRM_SAVE 188
#define IDS_UNAUTHORIZED_IDENTITY_TITLE 193
#define IDS_UNAUTHORIZED_IDENTITY 194
#define IDS_UNSUPPORTED_FORMAT_TITLE 195
#define IDS_UNSUPPORTED_FORMAT 196
#define IDS_MODIFY_ACCESS_DENIED_TITLE 197
#define IDS_MODIFY_ACCESS_DENIED 198
#define IDS_CREATE_ACCESS_DENIED_TITLE 199
#define IDS_CREATE_ACCESS_DENIED 200
#define IDS_UNTRUSTED_KEY_SERVER_TITLE 201
#define IDS_UNTRUSTED_KEY_SERVER 202
#define IDS_CANNOT_OPEN_FILE_TITLE 203
#define IDS_CANNOT_OPEN_FILE 204
#define IDS_FILE_IN_USE_TITLE 206
#define IDS_FILE_IN_USE 207
#define IDS_ACCESS_LIST_CAPTION 208
#define IDS_READ_ONLY_REMOVE_ENCRYPTION 211
#define IDS_LOCKED_FILE 212
#define IDS_LOCKED_FILE_TITLE 213
// The warning that a protected file was written while its clear source could not be removed.
#define IDS_SOURCE_NOT_REMOVED_TITLE 232
#define IDS_SOURCE_NOT_REMOVED 233
// The same warning when the source's name was removed but another name still leads to its bytes.
#define IDS_SOURCE_HAS_OTHER_NAMES 234
// The warning that an edit was neither protected again nor kept as a decrypted copy.
#define IDS_EDIT_NOT_SAVED_TITLE 235
#define IDS_EDIT_NOT_SAVED 236
// The source warning when the name given was a symbolic link: the file it led to is named.
#define IDS_SOURCE_IS_LINK 237
// A symbolic link named as a document that leads to nothing.
#define IDS_BROKEN_LINK_TITLE 238
#define IDS_BROKEN_LINK 239
// A file that cannot be written because the file system it is on is read-only: for an operation
// on a document (with "%o"), and for a file to be written.
#define IDS_READ_ONLY_FILE_SYSTEM 240
#define IDS_READ_ONLY_DESTINATION 241
// A document that another program removed, renamed or replaced while a command worked on it.
#define IDS_FILE_GONE_TITLE 242
#define IDS_FILE_GONE 243
// An operation on a document that carries the read-only attribute.
#define IDS_READ_ONLY_OPERATION 244
// A file whose folder lies on a file system where the temporaries that writing it needs are refused.
#define IDS_FILE_SYSTEM_UNFIT_TITLE 250
#define IDS_FILE_SYSTEM_UNFIT 251
// The clear-file warning when the clear file was changed or saved anew while it was protected.
#define IDS_SOURCE_CHANGED 270
// A document or file that a known process has open: the operation refused ("%o", "%s"), or the
// file that cannot be written ("%s"), with the holder ("%h") and how its hold ends ("%e"); and the
// file that cannot be written while an unknown process has it open.
#define IDS_DOCUMENT_HELD 271
#define IDS_FILE_HELD 272
#define IDS_FILE_HELD_UNKNOWN 273
// The holders ("%p" its process id, "%v" a command's verb, "%n" a program's name) and the ends of
// their holds.
#define IDS_HOLDER_EDIT 274
#define IDS_HOLDER_COMMAND 275
#define IDS_HOLDER_PROGRAM 276
#define IDS_HOLDER_END_EDIT 277
#define IDS_HOLDER_END_COMMAND 278
#define IDS_HOLDER_END_PROGRAM 279
#define IDS_HOLDER_STOPPED 280
// A removal of the protection whose protected file stayed while its clear file ("%s") was kept.
#define IDS_PROTECTED_NOT_REMOVED_TITLE 281
#define IDS_CLEAR_COPY_KEPT 282
// The file-in-use box when the process that has the file open is known ("%h", "%e" as above).
#define IDS_ENCRYPT_HELD 283
// The clear-file warning when the clear file could be read but not changed, so it was neither
// wiped nor removed: another account's file, or one marked immutable.
#define IDS_SOURCE_NOT_YOURS 290
#define IDS_SOURCE_IMMUTABLE 291
// The clear-file warnings when the clear file ("%s") could not be wiped: its disk has not the room
// an overwrite takes ("%r" what of it takes room, and the room there is), so nothing of it was
// written; or its wipe failed midway ("%r" the system's
// reason), so it is partly overwritten while its content is whole in the protected file ("%p").
#define IDS_SOURCE_NO_ROOM_TO_WIPE 360
#define IDS_SOURCE_PARTLY_WIPED 361
// A removal of the protection whose protected file ("%p") stayed while the clear file written for
// it ("%s") could not be taken back whole: its wipe failed midway ("%r").
#define IDS_CLEAR_COPY_PARTLY_WIPED 362
// A file ("%s") that cannot be written because its name or its path ("%w") is longer ("%n" bytes)
// than the file system takes ("%m" bytes).
#define IDS_NAME_TOO_LONG_TITLE 363
#define IDS_NAME_TOO_LONG 364
// An operation on a document marked immutable ("%o", "%s").
#define IDS_IMMUTABLE_OPERATION 292
// A clear file written in place while it was read for protecting ("%s"): nothing was written.
#define IDS_SOURCE_CHANGED_WHILE_READ_TITLE 293
#define IDS_SOURCE_CHANGED_WHILE_READ 294
// A file ("%s") whose temporary could not be written for want of room in the temporary folder
// ("%t"), which lies on another disk than where the file goes.
#define IDS_TEMPORARIES_FULL 295
// A file to be encrypted ("%s") whose name holds a character that no file call here takes.
#define IDS_NAME_UNUSABLE_TITLE 296
#define IDS_NAME_UNUSABLE 297
// "Use Selected Identity" with no identity chosen in the list.
#define IDS_NO_IDENTITY_CHOSEN 300
#define IDS_NO_IDENTITY_CHOSEN_TITLE 301
// A Help button whose help cannot be shown: the help file ("%s") is not there, or the help viewer
// did not start.
#define IDS_HELP_FILE_MISSING 302
#define IDS_HELP_VIEWER_MISSING 303
#define IDS_HELP_NOT_SHOWN_TITLE 304
// An open whose content ("%s", its file name) no application here edits: said before Save As.
#define IDS_CANNOT_EDIT_HERE 305
#define IDS_CANNOT_EDIT_HERE_TITLE 306
// A record of the user's ("%w": the default identity, the key status of an identity) that could
// not be written while the command went on without it: by whom ("%p": the stopped processes).
#define IDS_NOT_SAVED_TITLE 330
#define IDS_NOT_SAVED_STOPPED 331
#define IDS_NOT_SAVED_HELD 332
#define IDS_WHAT_DEFAULT_IDENTITY 333
#define IDS_WHAT_KEY_STATUS 334
// A protected file ("%s") whose clear content could not be written for want of room in the
// temporary folder ("%t"), which lies on another disk than the file.
#define IDS_EXTRACT_TEMPORARIES_FULL 340
// A protected file ("%s") whose name holds a character that no file call here takes.
#define IDS_NAME_UNUSABLE_DOCUMENT 341
// The key store held by another process while a command reads from it which identity opens a
// file ("%f"), by whom ("%p"), with Retry and Cancel.
#define IDS_KEY_STORE_BUSY_TITLE 335
#define IDS_KEY_STORE_BUSY_STOPPED 336
#define IDS_KEY_STORE_BUSY_HELD 337
// Below the path in the box of an Office-document command, which changes nothing here.
#define IDS_OFFICE_DOCUMENT_NOT_CHANGED 370
// A file written under another name than its own because that one is taken ("%w" the name
// wanted, "%s" the name written): said in a line on the standard error stream.
#define IDS_PROTECTED_FILE_WRITTEN_AS 371
#define IDS_CLEAR_FILE_WRITTEN_AS 372
// An interrupt once a protect had written its protected file ("%p") in place, after the clear file
// ("%s") had gone, or before it had: said in a line on the standard error stream as the process ends.
#define IDS_INTERRUPTED_AFTER_PROTECT 373
#define IDS_INTERRUPTED_CLEAR_FILE_REMAINS 374

// The server's resource instances: the server's own module, with the resource library in front
// once it is loaded. Dialogs are made from GetResourceInstance(); texts come from the first
// instance that holds them.
platform::ModuleResources& KrCOM3Resources();
