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

bool TakePdfAssociation()
{
    return SetPdfAssociation(kPdfProgId);
}

bool SetPdfAssociation(const std::u16string& progId)
{
    // Each step runs whatever the one before did.
    bool done = KrBase::DeleteUserRegistryValue(kPdfFileExtsKey, u"Application");
    done = KrBase::SetUserRegistryString(kPdfFileExtsKey, u"Progid", progId) && done;
    done = KrBase::DeleteUserRegistryKeyTree(kPdfFileExtsKey, u"UserChoice") && done;
    return KrBase::SetUserRegistryString(kUserChoiceKey, u"Progid", progId) && done;
}

}  // namespace kragent
