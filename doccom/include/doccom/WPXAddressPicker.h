// The mail client's address book as a source of e-mail addresses: one picker logs on to the mail
// system for one selection, shows the address book's "Select Names" dialog with one or more wells
// filled with the caller's current addresses, and returns per well the Internet addresses the user
// ended with. Entries that yield no valid address are kept by display name for the caller to list.
//
// The picker runs on the calling dialog's thread; the address-book dialog is modal over the given
// window. Every mail-system object it takes is released, and the mail system uninitialised, on
// every path out of it.
#pragma once

#include <exception>
#include <list>
#include <string>
#include <vector>

#include "baselib/KrLogging.h"
#include "platform/com_ptr.h"
#include "platform/mapi.h"
#include "platform/ui.h"

// No mail system, no profile or session, no address book or container to show, or no memory for
// the entry list.
class WPXAddressPickerSessionException : public std::exception {
public:
    const char* what() const noexcept override { return "address book unavailable"; }
};
// The chosen entries could not be read.
class WPXAddressPickerNoValidAddressException : public std::exception {
public:
    const char* what() const noexcept override { return "address book entries unreadable"; }
};

class WPXAddressPicker {
public:
    struct Well {
        std::u16string title;
        std::list<std::u16string> addresses;  // shown in the well at the start
    };
    // One list per well, in well order, each sorted by code unit without repeats; no lists at all
    // when the address book handed back no entry list.
    using Result = std::vector<std::list<std::u16string>>;

    // Initialises the mail system and logs on with its default profile; the session exception
    // when either fails (the mail system is then uninitialised again).
    explicit WPXAddressPicker(HWND parent);
    ~WPXAddressPicker();
    WPXAddressPicker(const WPXAddressPicker&) = delete;
    WPXAddressPicker& operator=(const WPXAddressPicker&) = delete;

    // The recipient type of well i is i. Throws either exception above, and std::exception when a
    // pre-filled address cannot be made into an entry.
    Result pickAddress(HWND parent, const std::vector<Well>& wells, ULONG focus);
    // Every well empty at the start.
    Result pickAddress(HWND parent, const std::list<std::u16string>& titles, ULONG focus);

    // The display names of the entries of the selections so far that gave no valid address.
    std::list<std::u16string> GetUnresolved() const { return unresolved_; }

private:
    platform::com::ComPtr<IMAPISession> session_;
    KrClassLog log_;
    std::list<std::u16string> unresolved_;
};
