// The per-user .pdf association entries.
#include "kragent/PdfAssociation.h"

#include "baselib/KrBase.h"

namespace kragent {

namespace {

const std::u16string kUserChoiceKey = std::u16string(kPdfFileExtsKey) + u"\\UserChoice";

// A ProgID is a short name; anything longer than this is not ours.
constexpr int kProgIdLength = 260;

}  // namespace

bool PdfAssociationNeedsRepair()
{
    std::u16string progId;
    if (!KrBase::ReadRegistryString(progId, HKEY_CURRENT_USER, kPdfFileExtsKey, u"Progid", kProgIdLength) ||
        progId != kPdfProgId) {
        return true;
    }
    std::u16string choice;
    return !KrBase::ReadRegistryString(choice, HKEY_CURRENT_USER, kUserChoiceKey, u"Progid", kProgIdLength) ||
           choice != kPdfProgId;
}

void TakePdfAssociation()
{
    SetPdfAssociation(kPdfProgId);
}

void SetPdfAssociation(const std::u16string& progId)
{
    KrBase::DeleteUserRegistryValue(kPdfFileExtsKey, u"Application");
    KrBase::SetUserRegistryString(kPdfFileExtsKey, u"Progid", progId);
    KrBase::DeleteUserRegistryKeyTree(kPdfFileExtsKey, u"UserChoice");
    KrBase::SetUserRegistryString(kUserChoiceKey, u"Progid", progId);
}

}  // namespace kragent
