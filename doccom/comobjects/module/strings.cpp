// The server's own texts of its message boxes, which serve when no resource library is installed
// (a resource library holds the same ids).
#include "doccom/KrCOM3Resources.h"
#include "module_resources.h"

// Fills the caller's table with one UTF-16 text per id, in a single chain of calls where each
// String call hands back something the next can be called on. Titles and bodies are separate
// entries, and some bodies, such as IDS_SOURCE_CHANGED, have no title id named after them. Texts
// hold percent-letter slots that are left unfilled here, so whoever shows a text must fill them.
// Some entries are not whole messages but pieces worded to fit a slot of another: the IDS_HOLDER_
// phrases read as %h, the IDS_HOLDER_END_ sentences as %e, and the IDS_WHAT_ phrases as the %w
// that opens the IDS_NOT_SAVED_ texts.
void FillModuleStrings(platform::ResourceTable& t)
{
    // A slot letter has meaning only within its own text: %p is the encrypted file in
    // IDS_SOURCE_PARTLY_WIPED but a process in IDS_HOLDER_PROGRAM, and %n is a byte count in
    // IDS_NAME_TOO_LONG but a program's name there. Slots may repeat, as '%s' does in
    // IDS_SOURCE_PARTLY_WIPED, so these are not printf formats, where %n would write through a
    // pointer. Keep the comma ending IDS_HOLDER_PROGRAM: with program x and process 12,
    // IDS_FILE_HELD reads "because another program, 'x' (process 12), has it open". Adjacent
    // literals join with nothing between them, so each broken line needs its own trailing space.
    t.String(IDS_GENERAL_ERROR_TITLE, u"General Error")
        .String(IDS_GENERAL_ERROR, u"An error has occurred.  Please try again later.")
        .String(IDS_UNEXPECTED_ERROR_TITLE, u"Unexpected Error")
        .String(IDS_UNEXPECTED_ERROR, u"An unexpected error has occurred.  Please try again later.")
        .String(IDS_NETWORK_REQUIRED_TITLE, u"Network Required to Proceed")
        .String(IDS_NETWORK_REQUIRED,
                u"You must be online to complete this operation.  Please check your internet connection and try "
                u"again.")
        .String(IDS_FILE_UNOPENABLE_TITLE, u"File Unopenable Error")
        .String(IDS_FILE_UNOPENABLE,
                u"%s cannot be opened.  Make sure no other application is using this file and try again.")
        .String(IDS_FILE_UNCREATABLE_TITLE, u"File Uncreatable Error")
        .String(IDS_FILE_UNCREATABLE,
                u"%s cannot be created.  Make sure you have sufficient space on the disk and the file is not in use "
                u"by another application.")
        .String(IDS_FILE_UNWRITABLE_TITLE, u"File Unwritable Error")
        .String(IDS_FILE_UNWRITABLE,
                u"%s cannot be written.  Make sure you have sufficient space on the disk and the file is not in use by "
                u"another application.")
        .String(IDS_INVALID_HEADER_TITLE, u"Invalid Document Header")
        .String(IDS_INVALID_HEADER,
                u"The encryption header for this document is invalid.  The document cannot be decrypted.")
        .String(IDS_UNSUPPORTED_IDENTITY_TITLE, u"Unsupported Identity Error")
        .String(IDS_UNSUPPORTED_IDENTITY,
                u"The key server for %s no longer supports this identity.  Select a different identity and try "
                u"again.")
        .String(IDS_CANNOT_REMOVE_DEFAULT_TITLE, u"Cannot Remove Default Identity")
        .String(IDS_CANNOT_CHANGE_DEFAULT, u"Your default email identity, '%s', may not be edited or removed.")
        .String(IDS_NO_DISTRICT_TITLE, u"No District for User")
        .String(IDS_NO_DISTRICT,
                u"Your encryption server is not configured to support the email identity '%s'.  \nPlease contact "
                u"your Administrator to fix this problem, and/or remove this email address and try again.")
        .String(IDS_CONFIRM_REMOVE_TITLE, u"Confirm Remove Encryption")
        .String(IDS_CONFIRM_REMOVE, u"Are you sure you want to remove encryption from this document?")
        .String(IDS_POLICY_NOT_AVAILABLE_TITLE, u"Policy Not Available")
        .String(IDS_POLICY_NOT_AVAILABLE,
                u"The policy file from you local security district cannot be downloaded.  Please try again later.")
        .String(IDS_INVALID_POLICY_TITLE, u"Invalid Policy")
        .String(IDS_INVALID_POLICY,
                u"The policy file from your local security district is invalid.  Please try again later.")
        .String(IDS_CANNOT_REMOVE_CURRENT_TITLE, u"Cannot Remove Current Identity")
        .String(IDS_CANNOT_CHANGE_CURRENT, u"Your current email identity, '%s', may not be edited or removed.")
        .String(IDS_ADDRESS_BOOK_TITLE, u"Address Book")
        .String(IDS_ADDRESS_BOOK_UNSUPPORTED,
                u"Address book functionality is only compatible with Microsoft Outlook.  Please see the Leafvane "
                u"Help Troubleshooting section for more information")
        .String(IDS_INVALID_LEAFVANE_TITLE, u"Leafvane Open Error")
        .String(IDS_INVALID_LEAFVANE, u"'%s' is not a valid Leafvane, or has been damaged and cannot be decrypted.")
        .String(IDS_FILE_TOO_LARGE_TITLE, u"File Too Large Error")
        .String(IDS_FILE_TOO_LARGE, u"'%s' cannot be encrypted because it exceeds the 2 GB limit.")
        .String(IDS_CANNOT_EDIT_CURRENT_TITLE, u"Cannot Edit Current Identity")
        .String(IDS_CANNOT_EDIT_DEFAULT_TITLE, u"Cannot Edit Default Identity")
        .String(IDS_UNRESOLVED_ENTRIES_TITLE, u"Unresolved Address Book Entry Warning")
        .String(IDS_UNRESOLVED_ENTRIES, u"The following address book entries could not be added to the user list:")
        .String(IDS_UNREACHABLE_SERVER,
                u"The Key Server for your email identity cannot be reached.  Please check your internet connection "
                u"and try again.  \n\rIf the problem persists, contact your System Administrator.")
        .String(IDS_UNREACHABLE_SERVER_TITLE, u"Unreachable Server Error")
        .String(IDS_READ_ONLY_FILE_TITLE, u"Read-only File Error")
        .String(IDS_READ_ONLY_FILE, u"'%s' cannot be encrypted because it is read-only.")
        .String(IDS_FILE_CREATION_TITLE, u"File Creation Error")
        .String(IDS_FILE_CREATION,
                u"You do not have permission to create the file  '%s' in its current location. This may be because the "
                u"folder is Read-only.")
        .String(IDS_MODIFY_ACCESS_DENIED_TITLE, u"File Access Denied")
        .String(IDS_MODIFY_ACCESS_DENIED,
                u"You do not have permission to modify the file '%s' in its current location.  This may be because "
                u"the folder is write-protected.")
        .String(IDS_CREATE_ACCESS_DENIED_TITLE, u"File Access Denied")
        .String(IDS_CREATE_ACCESS_DENIED,
                u"You do not have permission to create the file '%s' in this directory.  This may be because the "
                u"folder is write-protected.")
        .String(IDS_UNAUTHORIZED_IDENTITY_TITLE, u"Identity Selection Error")
        .String(IDS_UNAUTHORIZED_IDENTITY,
                u"You are not authorized to use the identity '%s'.  Please select a different identity.  \n\rIf you "
                u"feel you have reached this message in error, please contact your administrator.")
        .String(IDS_UNSUPPORTED_FORMAT_TITLE, u"Unsupported File Format")
        .String(IDS_UNSUPPORTED_FORMAT,
                u"This file was protected with a newer format than this version of the program can read.  Please "
                u"install a newer version to open it.")
        .String(IDS_UNTRUSTED_KEY_SERVER_TITLE, u"Untrusted Key Server")
        .String(IDS_UNTRUSTED_KEY_SERVER,
                u"In order to download keys for this email identity, you need to install the root certificate for "
                u"your key server's CA on this machine.  Please contact your Administrator if you need assistance.")
        .String(IDS_FILE_IN_USE_TITLE, u"File in Use Error")
        .String(IDS_FILE_IN_USE,
                u"'%s' cannot be encrypted because it is currently open in another application.  Please close the "
                u"other application and try again.")
        .String(IDS_ACCESS_LIST_CAPTION, u"Encrypted Document Access List")
        .String(IDS_READ_ONLY_REMOVE_ENCRYPTION,
                u"The 'remove encryption' operation cannot be performed on the file '%s' because it is read-only.")
        .String(IDS_LOCKED_FILE,
                u"The '%o' operation cannot be performed on the file '%s' because it is locked.  Please check that it "
                u"is not open in any other applications and try again.")
        .String(IDS_LOCKED_FILE_TITLE, u"Locked File Error")
        .String(IDS_SOURCE_NOT_REMOVED_TITLE, u"Clear File Not Removed")
        .String(IDS_SOURCE_NOT_REMOVED,
                u"The encrypted file was written, but the original file '%s' could not be removed.  It is still "
                u"unencrypted: delete it yourself once no other application is using it.")
        .String(IDS_SOURCE_CHANGED,
                u"The encrypted file was written from '%s' as it was when the encryption began, but the file was "
                u"changed or saved anew while it was being encrypted, so it was not removed: the encrypted file does "
                u"not hold those changes.  Encrypt the file again to protect its new content.")
        .String(IDS_SOURCE_NOT_YOURS,
                u"The encrypted file was written, but the original file '%s' was neither wiped nor removed: it is "
                u"another account's file, which you may read but not change.  It is still unencrypted: ask its "
                u"owner or your administrator to delete it.")
        .String(IDS_SOURCE_IMMUTABLE,
                u"The encrypted file was written, but the original file '%s' was neither wiped nor removed: it is "
                u"marked immutable, so that no one may change or remove it until an administrator takes that mark "
                u"off.  It is still unencrypted: delete it once the mark is off.")
        .String(IDS_SOURCE_NO_ROOM_TO_WIPE,
                u"The encrypted file was written, but the original file '%s' could not be removed: its disk has not "
                u"the room that overwriting it takes (%r), so nothing of it was overwritten.  It is still "
                u"unencrypted: delete it yourself.")
        .String(IDS_SOURCE_PARTLY_WIPED,
                u"The encrypted file was written, but the original file '%s' could not be removed: its wipe stopped "
                u"part way (%r), so part of it is now overwritten with random bytes and the rest is still "
                u"unencrypted.  Its content is whole in the encrypted file '%p': delete '%s' yourself.")
        .String(IDS_CLEAR_COPY_PARTLY_WIPED,
                u"The encrypted file '%p' could not be removed, and the decrypted copy written for it, '%s', could "
                u"not be taken back whole: its wipe stopped part way (%r), so part of it is now overwritten with "
                u"random bytes and the rest is still unencrypted.  The content is whole in the encrypted file, which "
                u"is kept: delete '%s' yourself.")
        .String(IDS_NAME_TOO_LONG_TITLE, u"Name Too Long")
        .String(IDS_NAME_TOO_LONG,
                u"'%s' cannot be written: its %w is %n bytes long, and a %w here may have %m bytes at most.  Nothing "
                u"was written.  Give the file or a folder on its path a shorter name and try again.")
        .String(IDS_IMMUTABLE_OPERATION,
                u"The '%o' operation cannot be performed on the file '%s' because it is marked immutable: no one "
                u"may change or remove it until an administrator takes that mark off.")
        .String(IDS_SOURCE_CHANGED_WHILE_READ_TITLE, u"File Changed")
        .String(IDS_SOURCE_CHANGED_WHILE_READ,
                u"'%s' was changed by another program while it was being encrypted, so it was not encrypted: no "
                u"encrypted file was written and the file is as that program left it.  Encrypt it again once it "
                u"is saved.")
        .String(IDS_TEMPORARIES_FULL,
                u"%s cannot be written: its temporary copy cannot be created in the temporary folder '%t', as there "
                u"is not sufficient space on the disk of that folder.  Make room there, or name a temporary folder "
                u"on another disk with TMP, and try again.")
        .String(IDS_NAME_UNUSABLE_TITLE, u"File Name Not Supported")
        .String(IDS_NAME_UNUSABLE,
                u"'%s' cannot be encrypted: its name holds a character that this program does not take in a file "
                u"name (a control character such as a newline or a tab, or one of < > \" | ? * \\).  Rename the "
                u"file and try again.")
        .String(IDS_EXTRACT_TEMPORARIES_FULL,
                u"'%s' cannot be decrypted: its decrypted content cannot be written in the temporary folder '%t', "
                u"as there is not sufficient space on the disk of that folder.  Make room there, or name a temporary "
                u"folder on another disk with TMP, and try again.")
        .String(IDS_NAME_UNUSABLE_DOCUMENT,
                u"'%s' cannot be worked on: its name holds a character that this program does not take in a file "
                u"name (a control character such as a newline or a tab, or one of < > \" | ? * \\).  Rename the "
                u"file and try again.")
        .String(IDS_DOCUMENT_HELD,
                u"The '%o' operation cannot be performed on the file '%s' because %h has it open.  %e")
        .String(IDS_NO_IDENTITY_CHOSEN,
                u"No identity is chosen.  Choose the identity to decrypt with in the list, then click Use "
                u"Selected Identity.")
        .String(IDS_NO_IDENTITY_CHOSEN_TITLE, u"No Identity Chosen")
        .String(IDS_HELP_FILE_MISSING,
                u"Help cannot be shown: the help file '%s' is not installed on this computer.  Ask your "
                u"administrator for the help of Orvanta Leafvane.")
        .String(IDS_HELP_VIEWER_MISSING,
                u"Help cannot be shown: the help viewer could not be started on this computer.  The help is in "
                u"the file '%s'.")
        .String(IDS_HELP_NOT_SHOWN_TITLE, u"Help")
        .String(IDS_CANNOT_EDIT_HERE,
                u"'%s' cannot be opened for editing here: no application on this computer edits this type of "
                u"file.  Choose where to save a decrypted copy of it, or cancel.")
        .String(IDS_CANNOT_EDIT_HERE_TITLE, u"Cannot Edit File")
        .String(IDS_ENCRYPT_HELD, u"'%s' cannot be encrypted because %h has it open.  %e")
        .String(IDS_FILE_HELD, u"'%s' cannot be written because %h has it open.  %e")
        .String(IDS_FILE_HELD_UNKNOWN,
                u"'%s' cannot be written because another application has it open.  Close it there and try again.")
        .String(IDS_HOLDER_EDIT, u"this suite's own edit of the file (process %p)")
        .String(IDS_HOLDER_COMMAND, u"another command of this suite, '%v' (process %p),")
        .String(IDS_HOLDER_PROGRAM, u"another program, '%n' (process %p),")
        .String(IDS_HOLDER_END_EDIT, u"Save your changes and close that edit, then try again.")
        .String(IDS_HOLDER_END_COMMAND, u"Let it finish or cancel it, then try again.")
        .String(IDS_HOLDER_END_PROGRAM, u"Close the file there, then try again.")
        .String(IDS_HOLDER_STOPPED,
                u"That program is stopped (as Ctrl-Z stops it): bring it back with 'fg' in the terminal it was "
                u"started from and let it finish, or end it, then try again.")
        .String(IDS_NOT_SAVED_TITLE, u"Not Saved")
        .String(IDS_NOT_SAVED_STOPPED,
                u"%w could not be saved: %p, which is stopped (as Ctrl-Z stops it), holds the %s.  It is used for "
                u"this command all the same, and asked for or fetched again until it is saved.  Bring that program "
                u"back with 'fg' in the terminal it was started from and let it finish, or end it.")
        .String(IDS_NOT_SAVED_HELD,
                u"%w could not be saved: another program kept the %s in use.  It is used for this command all the "
                u"same, and asked for or fetched again until it is saved.")
        .String(IDS_KEY_STORE_BUSY_TITLE, u"Key Store Busy")
        .String(IDS_KEY_STORE_BUSY_STOPPED,
                u"Which of your identities opens '%f' cannot be read now: %p, which is stopped (as Ctrl-Z stops "
                u"it), holds your key store.  Bring that program back with 'fg' in the terminal it was started from "
                u"and let it finish, or end it, then choose Retry; or choose Cancel to pick the identity from the list "
                u"yourself.")
        .String(IDS_KEY_STORE_BUSY_HELD,
                u"Which of your identities opens '%f' cannot be read now: %p kept your key store in use for the "
                u"whole wait.  Let it finish, then choose Retry; or choose Cancel to pick the identity from the list "
                u"yourself.")
        .String(IDS_WHAT_DEFAULT_IDENTITY, u"Your default identity '%a'")
        .String(IDS_WHAT_KEY_STATUS, u"The record that the keys of '%a' are on this computer")
        .String(IDS_PROTECTED_NOT_REMOVED_TITLE, u"Protected File Not Removed")
        .String(IDS_CLEAR_COPY_KEPT,
                u"The decrypted content was written to '%s' and is kept there, but the encrypted file could not be "
                u"removed: both are there now.  Delete the one you do not want yourself.")
        .String(IDS_SOURCE_HAS_OTHER_NAMES,
                u"The encrypted file was written and the original file '%s' was removed, but its content was "
                u"not wiped: another name still leads to it (a hard link, such as a snapshot or backup makes). "
                u"It is still unencrypted there: delete its other names yourself if it must not be kept.")
        .String(IDS_SOURCE_IS_LINK,
                u"The encrypted file was written and the link '%s' was removed, but the file it led to was not "
                u"wiped: another name still leads to it, '%t', where it is still unencrypted.  Protect or delete "
                u"that file itself if it must not be kept.")
        .String(IDS_BROKEN_LINK_TITLE, u"Broken Link")
        .String(IDS_BROKEN_LINK,
                u"'%s' is a link to '%t', which does not exist or cannot be reached: nothing was read or written "
                u"through it.  Check where the link leads and try again.")
        .String(IDS_READ_ONLY_FILE_SYSTEM,
                u"The '%o' operation cannot be performed on the file '%s' because the file system it is on is "
                u"read-only (a write-protected medium, or one mounted read-only).")
        .String(IDS_READ_ONLY_DESTINATION,
                u"'%s' cannot be written because the file system it would be on is read-only (a write-protected "
                u"medium, or one mounted read-only).")
        .String(IDS_READ_ONLY_OPERATION,
                u"The '%o' operation cannot be performed on the file '%s' because it is read-only.")
        .String(IDS_FILE_GONE_TITLE, u"File Removed or Replaced")
        .String(IDS_FILE_GONE,
                u"'%s' was removed, renamed or replaced while the operation was working on it, so the operation "
                u"was not completed.  Check where the file is now and try again.")
        .String(IDS_FILE_SYSTEM_UNFIT_TITLE, u"File System Not Supported")
        .String(IDS_FILE_SYSTEM_UNFIT,
                u"'%s' cannot be written in its folder: the file system there cannot keep track of the temporary "
                u"files that writing it safely needs (a RAM disk, or one that names its files afresh, such as a FUSE "
                u"mount).  Move the file to a folder on another drive and try again.")
        .String(IDS_EDIT_NOT_SAVED_TITLE, u"Changes Not Saved")
        .String(IDS_EDIT_NOT_SAVED,
                u"Your changes to '%s' were not saved: they could not be encrypted again and no decrypted copy of "
                u"them was kept.  The encrypted file holds the last version that was saved.")
        .String(IDS_HELP_TIP, u"Help")
        .String(IDS_LOCAL_PASSWORD_INCORRECT, u"Local Password Incorrect: Re-enter Local Password")
        .String(IDS_EMAIL_ADDRESS_COLUMN, u"Email Address")
        .String(IDS_RESELECT_DEFAULT_IDENTITY, u"Re-select Default Email Identity")
        .String(IDS_INVALID_EMAIL_ADDRESS, u"'%s' is not a valid email address.  Please try again:")
        .String(IDS_NOT_AUTHORIZED_TO_ENROLL,
                u"'%s' could not be added because you are not authorized to enroll this identity.  Please try a "
                u"different email address:")
        .String(IDS_KEY_SERVER_NOT_REACHED,
                u"The Orvanta ZUV key server could not be reached.  If this problem persists, contact your system "
                u"administrator.")
        .String(IDS_KEY_SERVER_NOT_REACHED_TITLE, u"Cannot Connect to Key Server")
        .String(IDS_CONFIRM_SAVE_TITLE, u"Save Changes")
        .String(IDS_CONFIRM_SAVE, u"Do you want to save changes to %s?")
        .String(IDS_OFFICE_DOCUMENT_NOT_CHANGED,
                u"The document was not changed.  Office documents are protected, and their protection changed "
                u"or removed, inside Word, Excel and PowerPoint: open the document there.")
        .String(IDS_PROTECTED_FILE_WRITTEN_AS,
                u"Orvanta Leafvane: '%w' is taken, so the protected file was written as '%s'.")
        .String(IDS_CLEAR_FILE_WRITTEN_AS, u"Orvanta Leafvane: '%w' is taken, so the clear file was written as '%s'.")
        .String(IDS_INTERRUPTED_AFTER_PROTECT,
                u"Orvanta Leafvane: interrupted once the work was done: '%s' is protected as '%p', and the clear "
                u"file is removed.")
        .String(IDS_INTERRUPTED_CLEAR_FILE_REMAINS,
                u"Orvanta Leafvane: interrupted once '%s' was protected as '%p', before the clear file was "
                u"removed: its content is still unencrypted, under its name or beside it.")
        .String(IDS_CANNOT_OPEN_FILE_TITLE, u"Cannot Open File")
        .String(IDS_CANNOT_OPEN_FILE,
                u"An error occured while trying to open '%s'.  This may be because the file is damaged.");
}
