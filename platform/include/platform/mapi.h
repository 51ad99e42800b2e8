// Mail: Simple MAPI (the mail program's compose window) and an in-memory Extended MAPI address
// book.
//
// Simple MAPI lives in the library "MAPI32.DLL" (built as MAPI32.so into the folder "platform-mail"
// beside the test programs; put that folder on KR_LIBRARY_PATH to make a mail program available).
// Its MAPISendMail with MAPI_DIALOG shows the compose window, a modal dialog captioned
// "New Message" with the recipients, subject, text and attachments as read-only texts and the
// buttons Send (IDOK) and Cancel (IDCANCEL), through the UI driver. Every call is recorded
// (platform::mail::SentMessages): Send answers SUCCESS_SUCCESS, Cancel MAPI_USER_ABORT. Without
// MAPI_DIALOG nothing is shown and the message is recorded as sent.
//
// The address book is made by tests from rows of typed properties (platform::mail::AddressBookData)
// and reached through the Extended MAPI interfaces below, only the methods the suite calls.
// Objects count their references; platform::mail::LiveObjects tells how many are alive.
#pragma once

#include <string>
#include <vector>

#include "platform/com_base.h"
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
// Extended MAPI: properties, rows, tables, the address book
// ---------------------------------------------------------------------------------------------
#define PT_UNSPECIFIED 0x0000u
#define PT_LONG 0x0003u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_STRING8 0x001Eu
#define PT_UNICODE 0x001Fu
#define PT_BINARY 0x0102u
#define PROP_TYPE(tag) (static_cast<ULONG>(tag) & 0xFFFFu)
#define PROP_ID(tag) (static_cast<ULONG>(tag) >> 16)
#define PROP_TAG(type, id) ((static_cast<ULONG>(id) << 16) | static_cast<ULONG>(type))

#define MAPI_MODIFY 0x00000001u
#define MAPI_E_NOT_FOUND PLATFORM_HRESULT(0x8004010F)
#define MAPI_E_INVALID_PARAMETER E_INVALIDARG
#define MAPI_E_NO_SUPPORT PLATFORM_HRESULT(0x80040102)
#define DT_GLOBAL 0x00020000u
#define MAPI_ABCONT 4u
#define MAPI_MAILUSER 6u
#define RES_PROPERTY 4u
#define RELOP_EQ 4u

struct SBinary {
    ULONG cb;
    LPBYTE lpb;
};
union PV {
    short int i;
    LONG l;
    ULONG ul;
    unsigned short b;
    LPSTR lpszA;
    LPWSTR lpszW;
    SBinary bin;
    LONG err;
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
struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
};
using LPENTRYID = ENTRYID*;

// Buffers: MAPIAllocateMore ties a block to a parent from MAPIAllocateBuffer; MAPIFreeBuffer of
// the parent frees them all.
SCODE MAPIAllocateBuffer(ULONG size, LPVOID* block);
SCODE MAPIAllocateMore(ULONG size, LPVOID parent, LPVOID* block);
ULONG MAPIFreeBuffer(LPVOID block);
// Frees every row's properties, then the set.
void FreeProws(LPSRowSet rows);

struct IMAPIProp : public IUnknown {
    // Null tags: every property, in the object's order. The array comes from MAPIAllocateBuffer.
    STDMETHOD(GetProps)(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* props) PURE;
};
PLATFORM_DEFINE_IID(IMAPIProp, IUnknown, "{00020303-0000-0000-C000-000000000046}");

struct IMAPITable : public IUnknown {
    STDMETHOD(SetColumns)(LPSPropTagArray columns, ULONG flags) PURE;
    STDMETHOD(Restrict)(LPSRestriction restriction, ULONG flags) PURE;
    // Rows from the current position (each row's properties allocated apart, FreeProws).
    STDMETHOD(QueryRows)(LONG count, ULONG flags, LPSRowSet* rows) PURE;
};
PLATFORM_DEFINE_IID(IMAPITable, IUnknown, "{00020301-0000-0000-C000-000000000046}");

struct IMailUser : public IMAPIProp {};
PLATFORM_DEFINE_IID(IMailUser, IMAPIProp, "{0002030A-0000-0000-C000-000000000046}");

struct IMAPIContainer : public IMAPIProp {
    STDMETHOD(GetHierarchyTable)(ULONG flags, IMAPITable** table) PURE;
};
PLATFORM_DEFINE_IID(IMAPIContainer, IMAPIProp, "{0002030B-0000-0000-C000-000000000046}");
struct IABContainer : public IMAPIContainer {};
PLATFORM_DEFINE_IID(IABContainer, IMAPIContainer, "{0002030D-0000-0000-C000-000000000046}");

struct IAddrBook : public IMAPIProp {
    // An empty identifier opens the root container; others the mail users the book holds
    // (MAPI_E_NOT_FOUND otherwise). A requested interface the object lacks: E_NOINTERFACE.
    STDMETHOD(OpenEntry)
    (ULONG entryIdSize, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType, IUnknown** object) PURE;
    // The personal address book's identifier (MAPIAllocateBuffer), size 0 and null when none.
    STDMETHOD(GetPAB)(ULONG* size, LPENTRYID* entryId) PURE;
};
PLATFORM_DEFINE_IID(IAddrBook, IMAPIProp, "{00020309-0000-0000-C000-000000000046}");

// Sets the columns, applies the restriction (property restrictions with RELOP_EQ on PT_LONG) and
// reads every row. `sortOrder` must be null; `maxRows` 0 means no limit.
HRESULT HrQueryAllRows(IMAPITable* table, LPSPropTagArray columns, LPSRestriction restriction, SSortOrderSet* sortOrder,
                       LONG maxRows, LPSRowSet* rows);

namespace platform::mail {

// A property of a test's address book: its tag decides how the value is read.
struct Property {
    ULONG tag = 0;
    LONG number = 0;          // PT_LONG, PT_ERROR, PT_BOOLEAN
    std::string text;         // PT_STRING8 (bytes in the ANSI code page), PT_BINARY (the bytes)
    std::u16string wideText;  // PT_UNICODE
    static Property Long(ULONG id, LONG value);
    static Property String8(ULONG id, std::string value);
    static Property Unicode(ULONG id, std::u16string value);
    static Property Binary(ULONG id, std::string bytes);
};
using PropertyRow = std::vector<Property>;

struct AddressBookData {
    std::vector<PropertyRow> hierarchy;  // rows of the root container's hierarchy table
    // Mail users by entry identifier (bytes): the properties GetProps answers, in order.
    std::vector<std::pair<std::string, PropertyRow>> mailUsers;
    std::string personalAddressBook;  // identifier bytes; empty: there is none
};

// A new address book (one reference, the caller's).
HRESULT CreateAddressBook(const AddressBookData& data, IAddrBook** book);
// Address-book objects (books, containers, tables, mail users) alive in this process.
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
void RecordSentMessage(const SentMessage& message);
std::vector<SentMessage> SentMessages();
void ClearSentMessages();

}  // namespace platform::mail
