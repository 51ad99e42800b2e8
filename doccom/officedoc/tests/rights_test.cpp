// Rights lists and user types, one table each way, and their display names from the server's
// string table.
#include <gtest/gtest.h>

#include "doccom/KrDocRights.h"
#include "platform/core_testroot_gtest.h"

namespace {

// The rows pin down that order, repeats and unknown words do not matter, that names are
// case-sensitive, and that anything short of a full set falls back to viewer. "View,Edit,Save" is
// still a viewer; the editor row has Extract and Print as well.
TEST(DocRights, UserTypeFromRights)
{
    const struct {
        const char16_t* rights;
        IBEDocUserType type;
    } cases[] = {
        {u"Owner", dutOwner},
        {u"FullControl, ObjectModel, Print, Extract, Save, Edit, View", dutOwner},
        {u"View,Edit,Save,Extract,Print,ObjectModel,FullControl", dutOwner},
        {u"\tView ,\nEdit,Save,Extract,Print,ObjectModel,FullControl,View,Nonsense", dutOwner},
        {u"View,Edit,Save,Extract,Print", dutEditor},
        {u"Editor", dutEditor},
        {u"Editor,Owner", dutOwner},
        {u"View,Edit,Save", dutViewer},
        {u"", dutViewer},
        {u"Reader,Writer", dutViewer},
        {u"view,edit,save,extract", dutViewer},
        {u"owner", dutViewer},
        // A carriage return is not one of the characters stripped.
        {u"Owner\r", dutViewer},
    };
    for (const auto& c : cases) {
        // The length in UTF-16 units hints at the failing row, but rows of equal length, such as
        // "Owner" and "owner" with 5, look alike.
        EXPECT_EQ(DocUserTypeFromRights(c.rights), c.type) << std::u16string(c.rights).size();
    }
}

// The trip starts from the type because lists do not survive it: "View,Edit,Save,Extract,Print"
// reads as an editor, whose own list has no Print.
TEST(DocRights, RightsFromUserTypeRoundTrip)
{
    const struct {
        IBEDocUserType type;
        const char16_t* rights;
    } cases[] = {
        {dutOwner, u"View,Edit,Save,Extract,Print,ObjectModel,FullControl"},
        {dutEditor, u"View,Edit,Save,Extract"},
        {dutViewer, u"View"},
        {dutInvalid, u"View"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RightsFromDocUserType(c.type), c.rights) << c.type;
        // dutInvalid is written as "View", which reads back as dutViewer, so it cannot make the
        // round trip.
        if (c.type != dutInvalid) {
            EXPECT_EQ(DocUserTypeFromRights(RightsFromDocUserType(c.type)), c.type);
        }
    }
}

class DocRightsNames : public platform::testing::PlatformRootTest {};

// Unknown rights text ends as "Viewer", while a type outside the known ones, such as 7, ends as
// "Mixed": the fallback differs with the way in.
TEST_F(DocRightsNames, DisplayNamesComeFromTheStringTable)
{
    EXPECT_EQ(GetRightsDisplayName(u"Owner"), u"Owner");
    EXPECT_EQ(GetRightsDisplayName(u"View,Edit,Save,Extract"), u"Editor");
    EXPECT_EQ(GetRightsDisplayName(u"View"), u"Viewer");
    EXPECT_EQ(GetRightsDisplayName(u"anything at all"), u"Viewer");
    EXPECT_EQ(GetDocUserTypeDisplayName(dutInvalid), u"Mixed");
    EXPECT_EQ(GetDocUserTypeDisplayName(static_cast<IBEDocUserType>(7)), u"Mixed");
}

}  // namespace
