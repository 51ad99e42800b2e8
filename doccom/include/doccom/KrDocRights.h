// The rights of a protected Office document's users: the user types of the type library and the
// comma-separated rights lists that the access header carries, with the conversions between them.
#pragma once

#include <cstdint>
#include <string>

// The user types of a protected Office document (32-bit, as the type library has them).
enum IBEDocUserType : int32_t {
    dutInvalid = 0,
    dutOwner = 1,
    dutViewer = 2,
    dutEditor = 3,
};

// "View,Edit,Save,Extract,Print,ObjectModel,FullControl" for an owner, "View,Edit,Save,Extract"
// for an editor, "View" for any other value.
std::u16string RightsFromDocUserType(IBEDocUserType type);

// Owner when the list names "Owner" or all seven single rights; else Editor when it names
// "Editor" or View, Edit, Save and Extract; else Viewer (never dutInvalid). Names are compared
// exactly, after blanks, tabs and line feeds around each are dropped; order, repeats and unknown
// names do not matter.
IBEDocUserType DocUserTypeFromRights(const std::u16string& rights);

// The display name of the list's user type from the document server's string table ("Owner",
// "Editor", "Viewer"; "Mixed" for a type outside the three).
std::u16string GetRightsDisplayName(const std::u16string& rights);
// The display name of a user type itself, for the callers that hold one.
std::u16string GetDocUserTypeDisplayName(IBEDocUserType type);
