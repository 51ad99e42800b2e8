// Mail: Simple MAPI (the mail program's compose window) and an in-memory Extended MAPI address
// book.
//
// Simple MAPI lives in the library "MAPI32.DLL" (built as MAPI32.so into the folder "platform-mail"
// beside the test programs; put that folder on KR_LIBRARY_PATH to make a mail program available).
// Its MAPISendMail with MAPI_DIALOG shows the compose window, a modal dialog captioned
// "New Message" with the recipients, subject, text and attachments as read-only texts and the
// buttons Send (IDOK) and Cancel (IDCANCEL), through the UI driver. Every call is recorded
// (platform::mail::SentMessages): Send answers SUCCESS_SUCCESS, Cancel MAPI_USER_ABORT. Without
// MAPI_DIALOG nothing is shown and the message is recorded as sent. A test can queue the mail
// program's failures (platform::mail::QueueSendAnswer).
//
// The address book is made by tests from rows of typed properties (platform::mail::AddressBookData)
// and reached through the Extended MAPI interfaces below, only the methods the suite calls.
// Objects count their references; platform::mail::LiveObjects tells how many are alive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com_base.h"
#include "platform/com_stream.h"
#include "platform/core.h"

// ---------------------------------------------------------------------------------------------
// Simple MAPI
// ---------------------------------------------------------------------------------------------
using LHANDLE = ULONG_PTR;
using FLAGS = ULONG;
#define SUCCESS_SUCCESS 0
#define MAPI_USER_ABORT 1
#define MAPI_E_USER_ABORT MAPI_USER_ABORT
#define MAPI_E_FAILURE 2
#define MAPI_E_LOGON_FAILURE 3
#define MAPI_E_ATTACHMENT_NOT_FOUND 11
#define MAPI_E_ATTACHMENT_OPEN_FAILURE 12
#define MAPI_LOGON_UI 0x00000001u
#define MAPI_DIALOG 0x00000008u
#define MAPI_ORIG 0
#define MAPI_TO 1
#define MAPI_CC 2
#define MAPI_BCC 3

struct MapiRecipDesc {
    ULONG ulReserved;
    ULONG ulRecipClass;
    LPSTR lpszName;
    LPSTR lpszAddress;
    ULONG ulEIDSize;
    LPVOID lpEntryID;
};
struct MapiFileDesc {
    ULONG ulReserved;
    ULONG flFlags;
    ULONG nPosition;
    LPSTR lpszPathName;
    LPSTR lpszFileName;
    LPVOID lpFileType;
};
struct MapiMessage {
    ULONG ulReserved;
    LPSTR lpszSubject;
    LPSTR lpszNoteText;
    LPSTR lpszMessageType;
    LPSTR lpszDateReceived;
    LPSTR lpszConversationID;
    FLAGS flFlags;
    MapiRecipDesc* lpOriginator;
    ULONG nRecipCount;
    MapiRecipDesc* lpRecips;
    ULONG nFileCount;
    MapiFileDesc* lpFiles;
};
using LPMAPISENDMAIL = ULONG (*)(LHANDLE session, ULONG_PTR uiParam, MapiMessage* message, FLAGS flags, ULONG reserved);

// ---------------------------------------------------------------------------------------------
// Extended MAPI: properties, rows, tables, the address book, sessions, stores, folders, messages
// ---------------------------------------------------------------------------------------------
#define PT_UNSPECIFIED 0x0000u
#define PT_NULL 0x0001u
#define PT_I2 0x0002u
#define PT_LONG 0x0003u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_OBJECT 0x000Du
#define PT_I8 0x0014u
#define PT_STRING8 0x001Eu
#define PT_UNICODE 0x001Fu
#define PT_SYSTIME 0x0040u
#define PT_BINARY 0x0102u
#define MV_FLAG 0x1000u
#define PT_MV_STRING8 (MV_FLAG | PT_STRING8)
#define PT_MV_UNICODE (MV_FLAG | PT_UNICODE)
#define PT_MV_BINARY (MV_FLAG | PT_BINARY)
#define PROP_TYPE(tag) (static_cast<ULONG>(tag) & 0xFFFFu)
#define PROP_ID(tag) (static_cast<ULONG>(tag) >> 16)
#define PROP_TAG(type, id) ((static_cast<ULONG>(id) << 16) | static_cast<ULONG>(type))
#define CHANGE_PROP_TYPE(tag, type) ((static_cast<ULONG>(tag) & 0xFFFF0000u) | static_cast<ULONG>(type))
#define PR_NULL PROP_TAG(PT_NULL, 0)

// Open, create and save flags.
#define MAPI_MODIFY 0x00000001u
#define MAPI_CREATE 0x00000002u
#define MAPI_DEFERRED_ERRORS 0x00000008u
#define MAPI_BEST_ACCESS 0x00000010u
#define MAPI_UNICODE 0x80000000u
#define KEEP_OPEN_READONLY 0x00000001u
#define KEEP_OPEN_READWRITE 0x00000002u
#define FORCE_SAVE 0x00000004u
#define MESSAGE_MOVE 0x00000001u
#define MDB_NO_DIALOG 0x00000001u
#define MDB_WRITE 0x00000004u
// MAPILogonEx
#define MAPI_NEW_SESSION 0x00000002u
#define MAPI_ALLOW_OTHERS 0x00000008u
#define MAPI_EXPLICIT_PROFILE 0x00000010u
#define MAPI_EXTENDED 0x00000020u
#define MAPI_USE_DEFAULT 0x00000040u
#define MAPI_NO_MAIL 0x00008000u
#define MAPI_INIT_VERSION 0
#define MAPI_MULTITHREAD_NOTIFICATIONS 0x00000001u

// Status codes.
#define MAPI_E_CALL_FAILED E_FAIL
#define MAPI_E_NOT_ENOUGH_MEMORY E_OUTOFMEMORY
#define MAPI_E_NOT_ENOUGH_DISK PLATFORM_HRESULT(0x8004010D)
#define MAPI_E_INVALID_PARAMETER E_INVALIDARG
#define MAPI_E_INTERFACE_NOT_SUPPORTED E_NOINTERFACE
#define MAPI_E_NO_ACCESS E_ACCESSDENIED
#define MAPI_E_NO_SUPPORT PLATFORM_HRESULT(0x80040102)
#define MAPI_E_UNKNOWN_FLAGS PLATFORM_HRESULT(0x80040106)
#define MAPI_E_INVALID_ENTRYID PLATFORM_HRESULT(0x80040107)
#define MAPI_E_OBJECT_CHANGED PLATFORM_HRESULT(0x80040109)
#define MAPI_E_OBJECT_DELETED PLATFORM_HRESULT(0x8004010A)
#define MAPI_E_NOT_FOUND PLATFORM_HRESULT(0x8004010F)
#define MAPI_E_COMPUTED PLATFORM_HRESULT(0x8004011A)
#define MAPI_E_LOGON_FAILED PLATFORM_HRESULT(0x80040111)
#define MAPI_E_UNKNOWN_ENTRYID PLATFORM_HRESULT(0x80040201)
#define MAPI_E_BAD_VALUE PLATFORM_HRESULT(0x80040301)
#define MAPI_E_INVALID_TYPE PLATFORM_HRESULT(0x80040302)
#define MAPI_E_NOT_INITIALIZED PLATFORM_HRESULT(0x80040605)
#define MAPI_E_USER_CANCEL PLATFORM_HRESULT(0x80040113)
#define MAPI_W_ERRORS_RETURNED PLATFORM_HRESULT(0x00040380)
#define MAPI_W_PARTIAL_COMPLETION PLATFORM_HRESULT(0x00040680)
#define MAPI_W_POSITION_CHANGED PLATFORM_HRESULT(0x00040481)

// Object types.
#define MAPI_STORE 1u
#define MAPI_ADDRBOOK 2u
#define MAPI_FOLDER 3u
#define MAPI_ABCONT 4u
#define MAPI_MESSAGE 5u
#define MAPI_MAILUSER 6u
#define MAPI_ATTACH 7u
#define MAPI_DISTLIST 8u
#define MAPI_PROFSECT 9u
#define DT_GLOBAL 0x00020000u

// Notification events.
#define fnevCriticalError 0x00000001u
#define fnevNewMail 0x00000002u
#define fnevObjectCreated 0x00000004u
#define fnevObjectDeleted 0x00000008u
#define fnevObjectModified 0x00000010u
#define fnevObjectMoved 0x00000020u
#define fnevObjectCopied 0x00000040u

// Restrictions and table positions.
#define RES_PROPERTY 4u
#define RELOP_EQ 4u
#define BOOKMARK_BEGINNING 0u
#define BOOKMARK_CURRENT 1u
#define BOOKMARK_END 2u
#define DIR_BACKWARD 0x00000001u

// Named properties.
#define MNID_ID 0u
#define MNID_STRING 1u

// Properties of the mail store.
#define PR_ENTRYID PROP_TAG(PT_BINARY, 0x0FFF)
#define PR_OBJECT_TYPE PROP_TAG(PT_LONG, 0x0FFE)
#define PR_STORE_ENTRYID PROP_TAG(PT_BINARY, 0x0FFB)
#define PR_STORE_RECORD_KEY PROP_TAG(PT_BINARY, 0x0FFA)
#define PR_RECORD_KEY PROP_TAG(PT_BINARY, 0x0FF9)
#define PR_PARENT_ENTRYID PROP_TAG(PT_BINARY, 0x0E09)
#define PR_MESSAGE_RECIPIENTS PROP_TAG(PT_OBJECT, 0x0E12)
#define PR_MESSAGE_ATTACHMENTS PROP_TAG(PT_OBJECT, 0x0E13)
#define PR_ATTACH_NUM PROP_TAG(PT_LONG, 0x0E21)
#define PR_ROWID PROP_TAG(PT_LONG, 0x3000)
#define PR_DISPLAY_NAME_A PROP_TAG(PT_STRING8, 0x3001)
#define PR_DISPLAY_NAME_W PROP_TAG(PT_UNICODE, 0x3001)
#define PR_RECIPIENT_TYPE PROP_TAG(PT_LONG, 0x0C15)
#define PR_ADDRTYPE_W PROP_TAG(PT_UNICODE, 0x3002)
#define PR_EMAIL_ADDRESS_W PROP_TAG(PT_UNICODE, 0x3003)
#define PR_SMTP_ADDRESS_W PROP_TAG(PT_UNICODE, 0x39FE)
#define PR_MESSAGE_CLASS_A PROP_TAG(PT_STRING8, 0x001A)
#define PR_MESSAGE_CLASS_W PROP_TAG(PT_UNICODE, 0x001A)
#define PR_DEFAULT_STORE PROP_TAG(PT_BOOLEAN, 0x3400)
#define PR_STORE_SUPPORT_MASK PROP_TAG(PT_LONG, 0x340D)
#define PR_MDB_PROVIDER PROP_TAG(PT_BINARY, 0x3414)
#define PR_IPM_SUBTREE_ENTRYID PROP_TAG(PT_BINARY, 0x35E0)
#define PR_IPM_OUTBOX_ENTRYID PROP_TAG(PT_BINARY, 0x35E2)
#define PR_IPM_SENTMAIL_ENTRYID PROP_TAG(PT_BINARY, 0x35E4)
#define PR_IPM_DRAFTS_ENTRYID PROP_TAG(PT_BINARY, 0x36D7)
#define PR_SERVICE_UID PROP_TAG(PT_BINARY, 0x3D0C)
#define PR_PROFILE_NAME_A PROP_TAG(PT_STRING8, 0x3D12)
#define PR_PROFILE_NAME_W PROP_TAG(PT_UNICODE, 0x3D12)
#define STORE_RTF_OK 0x00000800u
#define STORE_HTML_OK 0x00010000u
#define STORE_UNICODE_OK 0x00040000u

struct SBinary {
    ULONG cb;
    LPBYTE lpb;
};
using LPSBinary = SBinary*;
struct SBinaryArray {
    ULONG cValues;
    SBinary* lpbin;
};
struct SLPSTRArray {
    ULONG cValues;
    LPSTR* lppszA;
};
struct SWStringArray {
    ULONG cValues;
    LPWSTR* lppszW;
};
union PV {
    short int i;
    LONG l;
    ULONG ul;
    unsigned short b;
    LPSTR lpszA;
    LPWSTR lpszW;
    SBinary bin;
    FILETIME ft;
    SLPSTRArray MVszA;
    SWStringArray MVszW;
    SBinaryArray MVbin;
    LONG err;
    LONG x;
    LONGLONG li;
};
struct SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    PV Value;
};
using LPSPropValue = SPropValue*;
struct SPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[1];
};
using LPSPropTagArray = SPropTagArray*;
// A tag array of N tags on the stack, as the system's SizedSPropTagArray.
#define SizedSPropTagArray(n, name) \
    struct {                        \
        ULONG cValues;              \
        ULONG aulPropTag[n];        \
    } name
// Bytes of a tag array of `n` tags.
#define CbNewSPropTagArray(n) (offsetof(SPropTagArray, aulPropTag) + sizeof(ULONG) * (n))
struct SPropProblem {
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    ULONG cProblem;
    SPropProblem aProblem[1];
};
using LPSPropProblemArray = SPropProblemArray*;
struct SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
};
struct SRowSet {
    ULONG cRows;
    SRow aRow[1];
};
using LPSRowSet = SRowSet*;
struct ADRENTRY {
    ULONG ulReserved1;
    ULONG cValues;
    LPSPropValue rgPropVals;
};
struct ADRLIST {
    ULONG cEntries;
    ADRENTRY aEntries[1];
};
using LPADRLIST = ADRLIST*;
// Bytes of an address list of `n` entries.
#define CbNewADRLIST(n) (offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY) * (n))
struct SPropertyRestriction {
    ULONG relop;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SRestriction {
    ULONG rt;
    union {
        SPropertyRestriction resProperty;
    } res;
};
using LPSRestriction = SRestriction*;
struct SSortOrderSet;
using LPCIID = const IID*;
using BOOKMARK = ULONG_PTR;
struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
};
using LPENTRYID = ENTRYID*;
struct ENTRYLIST {
    ULONG cValues;
    SBinary* lpbin;
};
using LPENTRYLIST = ENTRYLIST*;
struct MAPIUID {
    BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;
struct MAPINAMEID {
    LPGUID lpguid;
    ULONG ulKind;  // MNID_ID or MNID_STRING
    union {
        LONG lID;
        LPWSTR lpwstrName;
    } Kind;
};
using LPMAPINAMEID = MAPINAMEID*;
struct MAPIINIT_0 {
    ULONG ulVersion;
    ULONG ulFlags;
};

// What a store reports to an advise sink. Object notifications name the object, its folder and,
// for a move, where it was before; new-mail notifications name the message and its folder.
struct OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG ulObjType;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG cbOldID;
    LPENTRYID lpOldID;
    ULONG cbOldParentID;
    LPENTRYID lpOldParentID;
    LPSPropTagArray lpPropTagArray;
};
struct NEWMAIL_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG ulFlags;
    LPSTR lpszMessageClass;
    ULONG ulMessageFlags;
};
struct NOTIFICATION {
    ULONG ulEventType;
    ULONG ulAlignPad;
    union {
        NEWMAIL_NOTIFICATION newmail;
        OBJECT_NOTIFICATION obj;
    } info;
};
using LPNOTIFICATION = NOTIFICATION*;

// Buffers: MAPIAllocateMore ties a block to a parent from MAPIAllocateBuffer; MAPIFreeBuffer of
// the parent frees them all.
SCODE MAPIAllocateBuffer(ULONG size, LPVOID* block);
SCODE MAPIAllocateMore(ULONG size, LPVOID parent, LPVOID* block);
ULONG MAPIFreeBuffer(LPVOID block);
using LPALLOCATEBUFFER = SCODE (*)(ULONG size, LPVOID* block);
using LPALLOCATEMORE = SCODE (*)(ULONG size, LPVOID parent, LPVOID* block);
using LPFREEBUFFER = ULONG (*)(LPVOID block);
// Frees every row's properties, then the set.
void FreeProws(LPSRowSet rows);
// Frees every entry's properties, then the list.
void FreePadrlist(LPADRLIST list);

struct IMAPIProgress;
using LPMAPIPROGRESS = IMAPIProgress*;

struct IMAPIProp : public IUnknown {
    // Makes the object's changes lasting (stores keep them in their database). KEEP_OPEN_READWRITE
    // keeps the object usable for further changes. MAPI_E_OBJECT_CHANGED when another open copy
    // saved first, unless FORCE_SAVE.
    STDMETHOD(SaveChanges)(ULONG flags) PURE;
    // Null tags: every property, in the object's order. The array comes from MAPIAllocateBuffer.
    // A property the object lacks comes back as PT_ERROR with MAPI_E_NOT_FOUND, and the call then
    // answers MAPI_W_ERRORS_RETURNED.
    STDMETHOD(GetProps)(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* props) PURE;
    // A property as an interface: IID_IStream over PT_BINARY and string properties. Options
    // STGM_READ (0), STGM_WRITE or STGM_READWRITE; MAPI_CREATE makes a missing property (empty),
    // MAPI_MODIFY allows writing.
    STDMETHOD(OpenProperty)
    (ULONG tag, LPCIID iid, ULONG interfaceOptions, ULONG flags, IUnknown** object) PURE;
    // Properties that could not be set come back as problems (MAPIFreeBuffer), the call still S_OK.
    STDMETHOD(SetProps)(ULONG count, LPSPropValue props, LPSPropProblemArray* problems) PURE;
    STDMETHOD(DeleteProps)(LPSPropTagArray tags, LPSPropProblemArray* problems) PURE;
    // Copies every property not excluded (by property id) into `destination`, named properties
    // mapped by name, a message's attachments added to the target's and its recipients replacing
    // the target's (unless PR_MESSAGE_ATTACHMENTS or PR_MESSAGE_RECIPIENTS is excluded).
    // Properties the target refuses come back as problems.
    STDMETHOD(CopyTo)
    (ULONG excludedInterfaceCount, LPCIID excludedInterfaces, LPSPropTagArray excludedProps, ULONG_PTR uiParam,
     LPMAPIPROGRESS progress, LPCIID iid, LPVOID destination, ULONG flags, LPSPropProblemArray* problems) PURE;
    // Tags of named properties, PT_UNSPECIFIED in the type half. Without MAPI_CREATE an unknown
    // name gives PROP_TAG(PT_ERROR, 0) and the call answers MAPI_W_ERRORS_RETURNED.
    STDMETHOD(GetIDsFromNames)
    (ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) PURE;
};
using LPMAPIPROP = IMAPIProp*;
PLATFORM_DEFINE_IID(IMAPIProp, IUnknown, "{00020303-0000-0000-C000-000000000046}");

struct IMAPITable : public IUnknown {
    STDMETHOD(SetColumns)(LPSPropTagArray columns, ULONG flags) PURE;
    // Property restrictions with RELOP_EQ only (any single-valued type); null removes it. The
    // position goes back to the beginning.
    STDMETHOD(Restrict)(LPSRestriction restriction, ULONG flags) PURE;
    // Rows from the current position (each row's properties allocated apart, FreeProws).
    STDMETHOD(QueryRows)(LONG count, ULONG flags, LPSRowSet* rows) PURE;
    STDMETHOD(GetRowCount)(ULONG flags, ULONG* count) PURE;
    STDMETHOD(SeekRow)(BOOKMARK origin, LONG rowCount, LONG* sought) PURE;
    // Moves to the first row from `origin` that matches; MAPI_E_NOT_FOUND when none does.
    STDMETHOD(FindRow)(LPSRestriction restriction, BOOKMARK origin, ULONG flags) PURE;
};
using LPMAPITABLE = IMAPITable*;
PLATFORM_DEFINE_IID(IMAPITable, IUnknown, "{00020301-0000-0000-C000-000000000046}");

struct IMailUser : public IMAPIProp {};
PLATFORM_DEFINE_IID(IMailUser, IMAPIProp, "{0002030A-0000-0000-C000-000000000046}");

struct IMAPIContainer : public IMAPIProp {
    STDMETHOD(GetContentsTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(GetHierarchyTable)(ULONG flags, IMAPITable** table) PURE;
    // An entry of the container (address-book containers open what the book holds); containers
    // that cannot open entries answer MAPI_E_NO_SUPPORT.
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType, IUnknown** object)
    {
        (void)entryIdSize, (void)entryId, (void)iid, (void)flags, (void)objectType;
        if (object) *object = nullptr;
        return MAPI_E_NO_SUPPORT;
    }
};
PLATFORM_DEFINE_IID(IMAPIContainer, IMAPIProp, "{0002030B-0000-0000-C000-000000000046}");
struct IABContainer : public IMAPIContainer {};
PLATFORM_DEFINE_IID(IABContainer, IMAPIContainer, "{0002030D-0000-0000-C000-000000000046}");
// A distribution list: its contents table lists its members (mail users and nested lists).
struct IDistList : public IMAPIContainer {};
PLATFORM_DEFINE_IID(IDistList, IMAPIContainer, "{0002030E-0000-0000-C000-000000000046}");

// Address-book properties. PR_ANR_W restricts a container's contents table to the entries whose
// display name or address begins with the text, case ignored (the ambiguous-name search).
#define AB_NO_DIALOG 0x00000001u
#define DT_MAILUSER 0x00000000u
#define DT_DISTLIST 0x00000001u
#define PR_DISPLAY_TYPE PROP_TAG(PT_LONG, 0x3900)
#define PR_ADDRTYPE_A PROP_TAG(PT_STRING8, 0x3002)
#define PR_EMAIL_ADDRESS_A PROP_TAG(PT_STRING8, 0x3003)
#define PR_SMTP_ADDRESS_A PROP_TAG(PT_STRING8, 0x39FE)
#define PR_ORIGINAL_ENTRYID PROP_TAG(PT_BINARY, 0x3A12)
#define PR_ANR_W PROP_TAG(PT_UNICODE, 0x360C)
#define PR_EMS_AB_PROXY_ADDRESSES_A PROP_TAG(PT_MV_STRING8, 0x800F)
#define PR_EMS_AB_IS_MEMBER_OF_DL PROP_TAG(PT_OBJECT, 0x8008)
// The directory cannot be reached (the address book's offline switch).
#define MAPI_E_NETWORK_ERROR PLATFORM_HRESULT(0x80040115)
// IMessage::ModifyRecipients: 0 replaces every recipient by the list, MODRECIP_ADD appends.
#define MODRECIP_ADD 0x00000002u

// The address book's "Select Names" dialog (IAddrBook::Address). Texts are ANSI unless ulFlags
// holds MAPI_UNICODE. Well i lists the entries whose PR_RECIPIENT_TYPE is lpulDestComps[i].
#define DIALOG_MODAL 0x00000001u
#define DIALOG_SDI 0x00000002u
#define AB_RESOLVE 0x00000020u
struct ADRPARM {
    ULONG cbABContEntryID;
    LPENTRYID lpABContEntryID;
    ULONG ulFlags;
    LPVOID lpReserved;
    ULONG ulHelpContext;
    LPTSTR lpszHelpFileName;
    LPVOID lpfnABSDI;
    LPVOID lpfnDismiss;
    LPVOID lpvDismissContext;
    LPTSTR lpszCaption;
    LPTSTR lpszNewEntryTitle;
    LPTSTR lpszDestWellsTitle;
    ULONG cDestFields;
    ULONG nDestFieldFocus;
    LPTSTR* lppszDestTitles;
    ULONG* lpulDestComps;
    LPSRestriction lpContRestriction;
    LPSRestriction lpHierRestriction;
};
using LPADRPARM = ADRPARM*;
// A one-off entry identifier's texts are UTF-16.
#define MAPI_ONE_OFF_UNICODE 0x8000u

struct IAddrBook : public IMAPIProp {
    // An empty identifier opens the root container; others the mail users the book holds
    // (MAPI_E_NOT_FOUND otherwise). A requested interface the object lacks: E_NOINTERFACE.
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType, IUnknown** object) PURE;
    // The personal address book's identifier (MAPIAllocateBuffer), size 0 and null when none.
    STDMETHOD(GetPAB)(ULONG* size, LPENTRYID* entryId) PURE;
    // The entry identifier (MAPIAllocateBuffer) of an address that is in no container; OpenEntry
    // opens it as a mail user with PR_DISPLAY_NAME, PR_ADDRTYPE, PR_EMAIL_ADDRESS and PR_ENTRYID.
    // The texts are UTF-16 with MAPI_UNICODE, else ANSI.
    STDMETHOD(CreateOneOff)
    (LPTSTR name, LPTSTR addressType, LPTSTR address, ULONG flags, ULONG* entryIdSize, LPENTRYID* entryId) PURE;
    // The modal "Select Names" dialog over the window *uiParam: the book's mail users by display
    // name, and one well per destination holding the entries of *addressList of its recipient
    // type. OK replaces *addressList (the old list freed with FreePadrlist) by a new one with
    // every well's entries in well order, each with PR_RECIPIENT_TYPE first and, for a mail user
    // added from the book, its PR_ENTRYID, PR_DISPLAY_NAME, PR_ADDRTYPE and PR_EMAIL_ADDRESS;
    // entries of no well's type stay at the end. Cancel answers MAPI_E_USER_CANCEL and leaves the
    // list alone. Only DIALOG_MODAL is offered (MAPI_E_NO_SUPPORT otherwise); the container must
    // be the personal address book or a container of the root's hierarchy (MAPI_E_INVALID_ENTRYID).
    STDMETHOD(Address)(ULONG_PTR* uiParam, LPADRPARM parameters, LPADRLIST* addressList) PURE;
};
PLATFORM_DEFINE_IID(IAddrBook, IMAPIProp, "{00020309-0000-0000-C000-000000000046}");
using LPADRBOOK = IAddrBook*;

struct IAttach : public IMAPIProp {};
using LPATTACH = IAttach*;
PLATFORM_DEFINE_IID(IAttach, IMAPIProp, "{00020308-0000-0000-C000-000000000046}");

struct IMessage : public IMAPIProp {
    // Columns PR_ATTACH_NUM and the attachments' properties.
    STDMETHOD(GetAttachmentTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(OpenAttach)(ULONG attachmentNumber, LPCIID iid, ULONG flags, IAttach** attachment) PURE;
    // A new attachment; it joins the message on its own SaveChanges.
    STDMETHOD(CreateAttach)(LPCIID iid, ULONG flags, ULONG* attachmentNumber, IAttach** attachment) PURE;
    STDMETHOD(DeleteAttach)(ULONG attachmentNumber, ULONG_PTR uiParam, LPMAPIPROGRESS progress, ULONG flags) PURE;
    // Columns PR_ROWID and the recipients' properties.
    STDMETHOD(GetRecipientTable)(ULONG flags, IMAPITable** table) PURE;
    // Flags 0: the list's entries become the message's recipients (rows numbered anew); with
    // MODRECIP_ADD they are appended. Kept on the message's SaveChanges. MAPI_E_NO_SUPPORT for
    // other flags.
    STDMETHOD(ModifyRecipients)(ULONG flags, LPADRLIST list) PURE;
};
using LPMESSAGE = IMessage*;
PLATFORM_DEFINE_IID(IMessage, IMAPIProp, "{00020307-0000-0000-C000-000000000046}");

struct IMAPIFolder : public IMAPIContainer {
    STDMETHOD(CreateMessage)(LPCIID iid, ULONG flags, IMessage** message) PURE;
    // MESSAGE_MOVE moves (the moved messages get new entry ids); otherwise copies.
    STDMETHOD(CopyMessages)
    (LPENTRYLIST messages, LPCIID iid, LPVOID destinationFolder, ULONG_PTR uiParam, LPMAPIPROGRESS progress,
     ULONG flags) PURE;
    STDMETHOD(DeleteMessages)(LPENTRYLIST messages, ULONG_PTR uiParam, LPMAPIPROGRESS progress, ULONG flags) PURE;
};
using LPMAPIFOLDER = IMAPIFolder*;
PLATFORM_DEFINE_IID(IMAPIFolder, IMAPIContainer, "{0002030C-0000-0000-C000-000000000046}");

struct IMAPIAdviseSink : public IUnknown {
    STDMETHOD_(ULONG, OnNotify)(ULONG count, LPNOTIFICATION notifications) PURE;
};
using LPMAPIADVISESINK = IMAPIAdviseSink*;
PLATFORM_DEFINE_IID(IMAPIAdviseSink, IUnknown, "{00020302-0000-0000-C000-000000000046}");

struct IMsgStore : public IMAPIProp {
    // Notifications of the events in `mask` for the whole store (a null entry id) or one object,
    // delivered on the thread whose call caused them, before that call returns.
    STDMETHOD(Advise)
    (ULONG entryIdSize, LPENTRYID entryId, ULONG eventMask, LPMAPIADVISESINK sink, ULONG_PTR* connection) PURE;
    STDMETHOD(Unadvise)(ULONG_PTR connection) PURE;
    STDMETHOD(CompareEntryIDs)
    (ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG flags, ULONG* result) PURE;
    // An empty identifier opens the store's root folder.
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType, IUnknown** object) PURE;
};
using LPMDB = IMsgStore*;
PLATFORM_DEFINE_IID(IMsgStore, IMAPIProp, "{00020306-0000-0000-C000-000000000046}");

struct IProfSect : public IMAPIProp {};
using LPPROFSECT = IProfSect*;
PLATFORM_DEFINE_IID(IProfSect, IMAPIProp, "{00020304-0000-0000-C000-000000000046}");

struct IMAPISession : public IUnknown {
    // Rows of the profile's stores: PR_ENTRYID, PR_RECORD_KEY, PR_DISPLAY_NAME_W, PR_MDB_PROVIDER,
    // PR_DEFAULT_STORE, PR_SERVICE_UID (when the store has one), PR_OBJECT_TYPE.
    STDMETHOD(GetMsgStoresTable)(ULONG flags, IMAPITable** table) PURE;
    STDMETHOD(OpenMsgStore)
    (ULONG_PTR uiParam, ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, IMsgStore** store) PURE;
    // The profile's address book (MAPI_E_NOT_FOUND when the profile has none).
    STDMETHOD(OpenAddressBook)(ULONG_PTR uiParam, LPCIID iid, ULONG flags, IAddrBook** book) PURE;
    // Any section answers PR_PROFILE_NAME (both forms).
    STDMETHOD(OpenProfileSection)(LPMAPIUID uid, LPCIID iid, ULONG flags, IProfSect** section) PURE;
    // The profile's identity entry id (MAPIAllocateBuffer); MAPI_E_NOT_FOUND when it has none.
    STDMETHOD(QueryIdentity)(ULONG* entryIdSize, LPENTRYID* entryId) PURE;
    STDMETHOD(Logoff)(ULONG_PTR uiParam, ULONG flags, ULONG reserved) PURE;
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType, IUnknown** object) PURE;
    // `result` TRUE when both name the same object (a short-term id matches its long-term one).
    STDMETHOD(CompareEntryIDs)
    (ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG flags, ULONG* result) PURE;
};
using LPMAPISESSION = IMAPISession*;
PLATFORM_DEFINE_IID(IMAPISession, IUnknown, "{00020300-0000-0000-C000-000000000046}");

// Sets the columns, applies the restriction (property restrictions with RELOP_EQ) and reads every
// row. `sortOrder` must be null; `maxRows` 0 means no limit.
HRESULT HrQueryAllRows(IMAPITable* table, LPSPropTagArray columns, LPSRestriction restriction, SSortOrderSet* sortOrder,
                       LONG maxRows, LPSRowSet* rows);
// One property (MAPIAllocateBuffer); the PT_ERROR value's code when the object lacks it.
HRESULT HrGetOneProp(LPMAPIPROP object, ULONG tag, LPSPropValue* value);
// One property; the problem's code when the object refused it.
HRESULT HrSetOneProp(LPMAPIPROP object, LPSPropValue value);

// A conversation index (MAPIAllocateBuffer): without a parent (size 0) a new 22-byte header (the
// reserved byte 0x01, bits 55..16 of the platform clock's file time, a new GUID); with one, the
// parent's bytes followed by one 5-byte block holding the time since the parent's header.
// E_INVALIDARG for a parent shorter than a header.
SCODE ScCreateConversationIndex(ULONG parentSize, LPBYTE parent, ULONG* size, LPBYTE* index);

// Sessions. MAPIInitialize counts its callers; MAPILogonEx needs one (MAPI_E_NOT_INITIALIZED).
// MAPILogonEx opens the named profile (MAPI_EXPLICIT_PROFILE or a name) or, with
// MAPI_USE_DEFAULT or no name, the default profile; MAPI_E_LOGON_FAILED when there is none.
HRESULT MAPIInitialize(LPVOID init);
void MAPIUninitialize();
HRESULT MAPILogonEx(ULONG_PTR uiParam, LPSTR profileName, LPSTR password, FLAGS flags, LPMAPISESSION* session);

// In-memory messages over a storage: the message keeps its properties, attachments and
// recipients in memory for the life of the session.
struct IMalloc;
using LPMALLOC = IMalloc*;
struct IStorage;
using LPSTORAGE = IStorage*;
struct IMsgSess;
using LPMSGSESS = IMsgSess*;
using MSGCALLRELEASE = void(ULONG context, LPMESSAGE message);
SCODE OpenIMsgSession(LPMALLOC malloc, ULONG flags, LPMSGSESS* session);
void CloseIMsgSession(LPMSGSESS session);
SCODE OpenIMsgOnIStg(LPMSGSESS session, LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                     LPFREEBUFFER freeBuffer, LPMALLOC malloc, LPVOID mapiSupport, LPSTORAGE storage,
                     MSGCALLRELEASE* callRelease, ULONG callbackData, ULONG flags, LPMESSAGE* message);
// A storage kept in `stream` (STGM_CREATE | STGM_READWRITE, or STGM_READ to open one).
HRESULT HrIStorageFromStream(LPUNKNOWN stream, LPCIID iid, ULONG flags, LPSTORAGE* storage);

// Compressed RTF (PR_RTF_COMPRESSED). WrapCompressedRTFStream reads the whole compressed stream
// at once: the compressed form (its CRC checked) and the uncompressed form, and an empty stream as
// an empty body; a stream whose header, sizes, CRC or data do not hold answers MAPI_E_CORRUPT_DATA
// and no stream. With MAPI_MODIFY the stream starts empty and its Commit writes the compressed form
// (the uncompressed form with STORE_UNCOMPRESSED_RTF) over the given stream, from its start.
#define PR_RTF_COMPRESSED PROP_TAG(PT_BINARY, 0x1009)
#define PR_RTF_IN_SYNC PROP_TAG(PT_BOOLEAN, 0x0E1F)
#define MAPI_E_CORRUPT_DATA PLATFORM_HRESULT(0x8004011B)
#define STORE_UNCOMPRESSED_RTF 0x00008000u
HRESULT WrapCompressedRTFStream(LPSTREAM compressed, ULONG flags, LPSTREAM* uncompressed);

// RTFSync: the store records each call with its flags (platform::mail::RtfSyncCalls); the body
// properties are not regenerated. `updated` gets FALSE.
#define RTF_SYNC_RTF_CHANGED 0x00000001u
#define RTF_SYNC_BODY_CHANGED 0x00000002u
HRESULT RTFSync(LPMESSAGE message, ULONG flags, BOOL* updated);

// The mail client's extended library, named by FGetComponentPath of "MAPI32.DLL" (and of
// "mapistub.dll") for the component below: the library "MSMAPI32.so" beside MAPI32.so, when it is
// there. Its WrapCompressedRTFStreamEx with MAPI_NATIVE_BODY tells the native body type (HTML for
// an RTF document marked \fromhtml1, plain text for \fromtext, RTF otherwise) and hands out the
// HTML or text carried in the RTF, converted from the document's \ansicpg (or the in code page)
// to the out code page; an RTF body comes out as it is.
#define MSMAPI_COMPONENT_ID "{FF1D0740-D227-11D1-A4B0-006008AF820E}"
#define MAPI_NATIVE_BODY 0x00010000u
#define MAPI_NATIVE_BODY_TYPE_RTF 0x00000001u
#define MAPI_NATIVE_BODY_TYPE_HTML 0x00000002u
#define MAPI_NATIVE_BODY_TYPE_PLAINTEXT 0x00000004u
struct RTF_WCSINFO {
    ULONG size;
    ULONG ulFlags;
    ULONG ulInCodePage;
    ULONG ulOutCodePage;
};
struct RTF_WCSRETINFO {
    ULONG size;
    ULONG ulStreamFlags;
};
using LPWRAPCOMPRESSEDRTFSTREAMEX = HRESULT (*)(LPSTREAM compressed, const RTF_WCSINFO* info, LPSTREAM* uncompressed,
                                                RTF_WCSRETINFO* retInfo);
using LPFGETCOMPONENTPATH = BOOL (*)(LPSTR component, LPSTR qualifier, LPSTR dllPath, DWORD pathSize, BOOL install);

namespace platform::mail {

// A property as the stand-ins keep it (a test's address book, the mail store): its tag decides how
// the value is read.
struct Property {
    ULONG tag = 0;
    LONG number = 0;                        // PT_LONG, PT_I2, PT_ERROR, PT_BOOLEAN
    LONGLONG largeNumber = 0;               // PT_SYSTIME (a FILETIME's 100 ns ticks), PT_I8
    std::string text;                       // PT_STRING8 (bytes in the ANSI code page), PT_BINARY (the bytes)
    std::u16string wideText;                // PT_UNICODE
    std::vector<std::string> texts;         // PT_MV_STRING8, PT_MV_BINARY
    std::vector<std::u16string> wideTexts;  // PT_MV_UNICODE
    static Property Long(ULONG id, LONG value);
    static Property Boolean(ULONG id, bool value);
    static Property SysTime(ULONG id, ULONGLONG fileTime);
    static Property String8(ULONG id, std::string value);
    static Property Unicode(ULONG id, std::u16string value);
    static Property Binary(ULONG id, std::string bytes);
    static Property MultiString8(ULONG id, std::vector<std::string> values);
    static Property MultiUnicode(ULONG id, std::vector<std::u16string> values);
    static Property Error(ULONG id, HRESULT code);
    friend bool operator==(const Property&, const Property&) = default;
};
using PropertyRow = std::vector<Property>;

// An entry of the address book beyond the plain mail users: a distribution list or container
// (MAPI_DISTLIST, MAPI_ABCONT) whose contents table holds `contents`, or a directory mail user
// whose is-member-of table (OpenProperty of PR_EMS_AB_IS_MEMBER_OF_DL) holds `memberOf`.
struct AddressBookEntry {
    std::string entryId;
    ULONG objectType = 6;  // MAPI_MAILUSER
    PropertyRow props;     // what GetProps answers, in order
    std::vector<PropertyRow> contents;
    std::vector<PropertyRow> memberOf;
};

struct AddressBookData {
    std::vector<PropertyRow> hierarchy;  // rows of the root container's hierarchy table
    // Mail users by entry identifier (bytes): the properties GetProps answers, in order.
    std::vector<std::pair<std::string, PropertyRow>> mailUsers;
    std::string personalAddressBook;  // identifier bytes; empty: there is none
    std::vector<AddressBookEntry> entries;
    // The directory cannot be reached: containers' contents tables and is-member-of tables answer
    // MAPI_E_NETWORK_ERROR (mail users and distribution lists still open).
    bool offline = false;
};

// A new address book (one reference, the caller's).
HRESULT CreateAddressBook(const AddressBookData& data, IAddrBook** book);
// Mail objects (address books and their containers and users, sessions, stores, folders,
// messages, attachments, streams, tables) alive in this process.
long LiveObjects();
// Properties in MAPI's form for a test's address list: one block from MAPIAllocateBuffer.
LPSPropValue AllocateProperties(const PropertyRow& row);

// What reached the mail program through MAPISendMail.
struct SentRecipient {
    ULONG recipientClass = 0;
    std::string name;
    bool hasAddress = false;
    ULONG entryIdSize = 0;
};
struct SentFile {
    ULONG flags = 0;
    ULONG position = 0;
    std::string pathName;
    bool hasFileName = false;
    bool hasFileType = false;
};
struct SentMessage {
    ULONG_PTR parent = 0;
    LHANDLE session = 0;
    FLAGS flags = 0;
    bool hasSubject = false;
    std::string subject;
    std::string noteText;
    std::vector<SentRecipient> recipients;
    std::vector<SentFile> files;
    bool sent = false;  // false: cancelled in the compose window
};
// Compressed RTF as the store keeps it: the compressed form of `raw` (LZ form), or the
// uncompressed form with `compress` false.
std::string CompressRtf(std::string_view raw, bool compress = true);
// The RTF of a stored compressed-RTF stream (either form): S_OK, or MAPI_E_CORRUPT_DATA with
// `raw` cleared when the header, sizes, CRC or data do not hold.
HRESULT DecompressRtf(std::string_view stored, std::string* raw);
// The CRC of the compressed form over `bytes` (from `crc`, the running value).
ULONG CompressedRtfCrc(std::string_view bytes, ULONG crc = 0);
// The HTML or text carried in an RTF document, as MSMAPI32's WrapCompressedRTFStreamEx hands it
// out (MAPI_NATIVE_BODY_TYPE_* in `type`), as UTF-16.
std::u16string DeencapsulateRtf(std::string_view rtf, UINT defaultCodePage, ULONG* type);

void RecordSentMessage(const SentMessage& message);
std::vector<SentMessage> SentMessages();
void ClearSentMessages();
// Answers the mail program gives to the next MAPISendMail calls, one each in the order queued,
// without showing its window (the call is recorded as not sent): a logon failure, an attachment
// it cannot open... ClearSentMessages drops the ones not taken.
void QueueSendAnswer(ULONG status);
// The next queued answer (removed), or false when none is queued.
bool TakeSendAnswer(ULONG* status);

}  // namespace platform::mail
