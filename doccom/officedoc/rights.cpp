/*
 * Converts between user types and comma-separated lists of right names, and looks up the display
 * name of either.
 */
#include "baselib/KrBase.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocRights.h"

#include <set>
#include <string>

namespace {

// Must name the same rights as the owner text in RightsFromDocUserType, or that text would no
// longer read back as dutOwner.
const char* const kOwnerRights[] = {"View", "Edit", "Save", "Extract", "Print", "ObjectModel", "FullControl"};
const char* const kEditorRights[] = {"View", "Edit", "Save", "Extract"};

// Extra names do no harm; only a missing one makes this false.
template <size_t N>
bool HasAll(const std::set<std::string>& names, const char* const (&wanted)[N])
{
    for (const char* w : wanted)
        if (!names.count(w)) return false;
    return true;
}

}  // namespace

std::u16string RightsFromDocUserType(IBEDocUserType type)
{
    switch (type) {
        case dutOwner:
            return u"View,Edit,Save,Extract,Print,ObjectModel,FullControl";
        case dutEditor:
            return u"View,Edit,Save,Extract";
        default:
            return u"View";
    }
}

IBEDocUserType DocUserTypeFromRights(const std::u16string& rights)
{
    std::set<std::string> names;
    for (const std::string& name : KrBase::SplitAString(KrBase::UTF8StringFromW(rights), ",", "\t\n "))
        names.insert(name);
    // Owner is tried first because its rights include all the editor's.
    // "View,Edit,Save,Extract,Print" lacks ObjectModel and so reads as editor; "View,Edit" or an
    // empty text falls through to viewer.
    if (names.count("Owner") || HasAll(names, kOwnerRights)) return dutOwner;
    if (names.count("Editor") || HasAll(names, kEditorRights)) return dutEditor;
    return dutViewer;
}

std::u16string GetDocUserTypeDisplayName(IBEDocUserType type)
{
    switch (type) {
        case dutOwner:
            return KrCOM3Resources().LoadString(IDS_RIGHTS_OWNER);
        case dutEditor:
            return KrCOM3Resources().LoadString(IDS_RIGHTS_EDITOR);
        case dutViewer:
            return KrCOM3Resources().LoadString(IDS_RIGHTS_VIEWER);
        default:
            return KrCOM3Resources().LoadString(IDS_RIGHTS_MIXED);
    }
}

// Never gives the mixed name, as the conversion returns only owner, editor or viewer.
std::u16string GetRightsDisplayName(const std::u16string& rights)
{
    return GetDocUserTypeDisplayName(DocUserTypeFromRights(rights));
}
