// KrBaseMapi: handing a file to the mail program (Simple MAPI) and reading entries of its address
// book (Extended MAPI). Texts are narrow, in the ANSI code page. Nothing here throws or logs.
#pragma once

#include <list>
#include <string>

#include "platform/mapi.h"
#include "platform/ui.h"

namespace KrBaseMapi {

// Opens the mail program's compose window with one attached file and the recipients (each text
// one MAPI_TO recipient name), blocking until it closes. `fileName` is accepted and unused.
// 0 handed over; 1 empty file path; 2 null window; 3 not a window; 4 "MAPI32.DLL" cannot be
// loaded; 5 it has no "MAPISendMail"; 6 the mail program answered `status` (e.g. a cancel).
// `status` is set whenever the mail program was called.
int SendMail(HWND parent, const std::list<std::string>& recipients, const std::string& filePath,
             const std::string& fileName, const std::string& noteText, ULONG& status);

// Entry identifiers as byte strings; empty when there is none.
std::string GetGlobalAddressListEntryID(IAddrBook* book);
std::string GetPersonalAddressBookEntryID(IAddrBook* book);

struct SelectedRecipient {
    std::string address;  // empty when none was found
    ULONG type = 0;       // the row's recipient type, 0 when it has none
};
// A row chosen in the address-book dialog: its Internet address, else the address of the entry
// it names.
SelectedRecipient GetSelectedRecipientAddress(const ADRLIST* list, IAddrBook* book, ULONG row);
std::string GetSelectedRecipientDisplayName(const ADRLIST* list, IAddrBook* book, ULONG row);
// The first of the entry's address candidates (in the order it lists them) that is a valid
// e-mail address; empty when none is.
std::string GetMailUserEmailAddress(IMAPIProp* mailUser);

}  // namespace KrBaseMapi
