// The server's texts and dialog templates of the prompt objects, and the ids their dialogs use.
#pragma once

#include "platform/resources.h"

namespace krcom2 {

// Dialog templates.
inline constexpr int IDD_PROMPT = 112;
inline constexpr int IDD_PROMPT_WIDE = 228;
inline constexpr int IDD_SELECT_IDENTITY = 148;
inline constexpr int IDD_ENTER_PASSWORD = 149;
inline constexpr int IDD_SAFELIST = 224;

// Controls of the prompt dialogs.
inline constexpr int IDC_ACTION1 = 203;
inline constexpr int IDC_SUMMARY = 205;
inline constexpr int IDC_ICON = 209;
inline constexpr int IDC_ACTION2 = 211;
inline constexpr int IDC_MORE = 215;
inline constexpr int IDC_DONT_ASK = 225;
// Password dialog.
inline constexpr int IDC_PASSWORD_LABEL = 208;
inline constexpr int IDC_INVALID_PASSWORD = 209;
inline constexpr int IDC_PASSWORD = 210;
// Identity dialog.
inline constexpr int IDC_IDENTITY_LIST = 207;
inline constexpr int IDC_IDENTITY_LABEL = 208;
// Safe-list dialog.
inline constexpr int IDC_SHOW_SAFELIST = 227;
inline constexpr int IDC_SAFELIST_CANCEL = 228;
inline constexpr int IDC_SEND_SECURE = 229;
inline constexpr int IDC_ID_LIST = 1067;
inline constexpr int IDC_SAFELIST_TEXT = 1068;
inline constexpr int IDC_SAFELIST_ICON = 1070;
// Rows of the id list: the id text, its add link and its remove link.
inline constexpr int kIdTextBase = 2000;
inline constexpr int kAddLinkBase = 3000;
inline constexpr int kRemoveLinkBase = 4000;
// The message a link sends its parent: wParam its id, lParam the action.
inline constexpr unsigned kLinkClickMessage = 0x83FD;
enum LinkAction { kLinkRemove = 0, kLinkAdd = 1, kLinkShow = 2 };

// Texts.
enum UserText : unsigned {
    IDS_RULES_PREFIX = 105,
    IDS_ABSENT_ACTION = 107,
    IDS_MORE = 113,
    IDS_ADDED_TO_SAFELIST = 160,
    IDS_REMOVED_FROM_MESSAGE = 177,
    IDS_REMOVE_FROM_MESSAGE = 179,
    IDS_ADD_TO_SAFELIST = 180,
    IDS_SAFELIST_QUESTION = 181,
    IDS_SAFELIST_FULL = 186,
    IDS_SAFELIST_ERROR = 187,
    IDS_ALREADY_IN_SAFELIST = 188,
    IDS_SHOW_SAFELIST = 192,
    // Above the password field when no attempt failed: whose password it asks for.
    IDS_LOCAL_STORE_PASSWORD = 600,
};

// Adds the texts 101 to 192 and 600 and the dialogs above to the server's resource table.
void FillUserResources(platform::ResourceTable& table);

}  // namespace krcom2
