// The user's .pdf association in the per-user Explorer entries: whether it points at the
// protected-file program's ProgID, and taking it back. Shared by the agent and the protected-file
// program.
#pragma once

#include <string>

namespace kragent {

inline constexpr char16_t kPdfProgId[] = u"wpxpdf";
inline constexpr char16_t kPdfFileExtsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf";

// True when the FileExts Progid of .pdf, or else the Progid of its UserChoice key, is not exactly
// the ProgID (a missing value counts as another).
bool PdfAssociationNeedsRepair();

// Deletes the FileExts Application value, sets its Progid, and makes UserChoice anew with the
// ProgID alone. Only per-user entries are written. False when one of them could not be (every step
// is tried all the same).
bool TakePdfAssociation();
// The same for any ProgID (the PDF reader's, when the program gives .pdf back).
bool SetPdfAssociation(const std::u16string& progId);

}  // namespace kragent
