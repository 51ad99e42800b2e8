// The document user and access list objects: the list's collection rules, cloning of users and
// lists with their shared identities and session headers, and the session table's life cycle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../../pluginlib/tosk/tests/tosk_fixture.h"
#include "doccom/IBEDocAccessList.h"
#include "doccom/IBEIdentity.h"
#include "doccom/KrDocHeader.h"
#include "platform/com_testing.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::testing::ScopedClassOverride;

class AccessListTest : public tosktest::ToskTest {
protected:
    static ComPtr<IIBEDocAccessList> NewList()
    {
        ComPtr<IIBEDocAccessList> list;
        // The helpers that return a value use EXPECT, since gtest's ASSERT macros can only leave a
        // function returning void.
        EXPECT_EQ(CIBEDocAccessList::CreateInstance(nullptr, IID_IIBEDocAccessList, reinterpret_cast<void**>(&list)),
                  S_OK);
        return list;
    }
    // Without withIdentity the identity is left unset rather than set to null, which the property
    // refuses.
    static ComPtr<IIBEDocUser> NewUser(LONG type, bool withIdentity = false)
    {
        ComPtr<IIBEDocUser> user;
        EXPECT_EQ(CIBEDocUser::CreateInstance(nullptr, IID_IIBEDocUser, reinterpret_cast<void**>(&user)), S_OK);
        user->put_UserType(type);
        if (withIdentity) {
            ComPtr<IIBEIdentity> identity;
            EXPECT_EQ(CIBEIdentity::CreateInstance(nullptr, IID_IIBEIdentity, reinterpret_cast<void**>(&identity)),
                      S_OK);
            user->put_IBEIdentity(identity.Get());
        }
        return user;
    }
    static LONG Count(IIBEDocAccessList* list)
    {
        // No real count is negative, so a getter that writes nothing shows up as -1 in the
        // comparison.
        LONG count = -1;
        list->get_UserCount(&count);
        return count;
    }
    // Positions start at 1, and the index must be in range because the item is used without a null
    // check.
    static LONG TypeAt(IIBEDocAccessList* list, LONG index)
    {
        ComPtr<IDispatch> item;
        EXPECT_EQ(list->get_UserItem(index, &item), S_OK);
        ComPtr<IIBEDocUser> user;
        item->QueryInterface(IID_IIBEDocUser, reinterpret_cast<void**>(&user));
        LONG type = -1;
        user->get_UserType(&type);
        return type;
    }
    static std::shared_ptr<KrDocHeader> Header(const char16_t* rights)
    {
        auto item = std::make_shared<KrDocHeaderItem>(false, nullptr, nullptr, u"content", u"access", rights, rights,
                                                      u"<ablock/>");
        return std::make_shared<KrDocHeader>(false, nullptr, KrDocHeader::Items{item}, item, u"<header/>");
    }

    // As a fixture member it lasts for the whole of each test, since gtest builds a new fixture
    // every time.
    ScopedClassOverride<CIBEDocUser> userClass_{CLSID_IBEDocUser};
};

TEST_F(AccessListTest, CollectionRulesAndIds)
{
    ComPtr<IIBEDocAccessList> list = NewList();
    EXPECT_EQ(Count(list.Get()), 0);
    Bstr text;
    EXPECT_EQ(list->get_Encoding(&text), S_OK);
    EXPECT_EQ(text.Length(), 0u);
    EXPECT_EQ(list->get_ContentKey(&text), S_OK);
    EXPECT_EQ(text.Length(), 0u);
    // Starts at a value the test does not expect, so dutViewer must have been written by the list,
    // here one with no users and no session.
    LONG type = -1;
    EXPECT_EQ(list->get_UserType(&type), S_OK);
    EXPECT_EQ(type, dutViewer);

    // The loop value serves as both user type and expected position, so a type read back later
    // tells which user sits there.
    for (LONG i = 1; i <= 3; ++i) {
        LONG index = 0;
        EXPECT_EQ(list->AddUser(NewUser(i).Get(), &index), S_OK);
        EXPECT_EQ(index, i);
    }
    EXPECT_EQ(list->AddUser(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(list->RemoveUser(2), S_OK);
    EXPECT_EQ(Count(list.Get()), 2);
    // The third user has moved up into the gap left by the second.
    EXPECT_EQ(TypeAt(list.Get(), 2), 3);
    // Removing outside the range is quietly accepted and changes nothing, whereas fetching an item
    // outside it is an error.
    for (LONG outside : {0, 5}) {
        EXPECT_EQ(list->RemoveUser(outside), S_OK);
        EXPECT_EQ(Count(list.Get()), 2);
    }
    ComPtr<IDispatch> item;
    EXPECT_EQ(list->get_UserItem(0, &item), E_INVALIDARG);
    EXPECT_EQ(list->get_UserItem(3, &item), E_INVALIDARG);

    // Has the same type as the list's first user, so the answer 0 shows that users are matched by
    // object and not by type. Zero can mean "not found" because positions start at 1.
    ComPtr<IIBEDocUser> stranger = NewUser(1);
    LONG index = -1;
    EXPECT_EQ(list->get_UserIndex(stranger.Get(), &index), S_OK);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(list->get_UserItem(2, &item), S_OK);
    EXPECT_EQ(list->get_UserIndex(item.Get(), &index), S_OK);
    EXPECT_EQ(index, 2);

    LONG first = -1, second = -1;
    list->get_DocHeaderID(&first);
    // IDs are consecutive in order of creation, so no other list may be created between these two
    // calls.
    NewList()->get_DocHeaderID(&second);
    EXPECT_EQ(second, first + 1);
}

TEST_F(AccessListTest, CloneCopiesUsersAndSessionAndEntriesGoWithTheirLists)
{
    DocumentSessionTable& table = DocumentSessionTable::Instance();
    // The baseline for the last check, which expects every entry added here to be gone.
    const std::size_t before = table.Size();
    ComPtr<IIBEDocAccessList> list = NewList();
    LONG id = -1;
    list->get_DocHeaderID(&id);
    table.Register(id, Header(u"Owner"));
    list->put_Encoding(Bstr(u"<header/>").Get());
    list->put_ContentKey(Bstr(u"key").Get());
    ComPtr<IIBEDocUser> alice = NewUser(dutOwner, true);
    // The index output is optional; the clone's count of 1 below confirms that the user was added.
    list->AddUser(alice.Get(), nullptr);

    ComPtr<IDispatch> cloneDisp;
    ASSERT_EQ(list->Clone(&cloneDisp), S_OK);
    ComPtr<IIBEDocAccessList> clone;
    ASSERT_EQ(cloneDisp->QueryInterface(IID_IIBEDocAccessList, reinterpret_cast<void**>(&clone)), S_OK);
    // Drops the extra reference, so that clearing the clone pointer later really destroys the
    // clone and its table entry.
    cloneDisp = nullptr;
    LONG cloneId = -1;
    clone->get_DocHeaderID(&cloneId);
    EXPECT_NE(cloneId, id);
    Bstr text;
    clone->get_Encoding(&text);
    EXPECT_EQ(text.Str(), u"<header/>");
    clone->get_ContentKey(&text);
    EXPECT_EQ(text.Str(), u"key");
    ASSERT_EQ(Count(clone.Get()), 1);
    EXPECT_EQ(TypeAt(clone.Get(), 1), dutOwner);
    // The clone has a session entry under its own ID, and it is a separate header object from the
    // original's.
    ASSERT_NE(table.Lookup(cloneId), nullptr);
    EXPECT_NE(table.Lookup(cloneId), table.Lookup(id));

    // The cloned user is a new object that shares the identity object.
    ComPtr<IDispatch> item;
    clone->get_UserItem(1, &item);
    LONG index = -1;
    list->get_UserIndex(item.Get(), &index);
    EXPECT_EQ(index, 0);
    ComPtr<IIBEDocUser> clonedUser;
    item->QueryInterface(IID_IIBEDocUser, reinterpret_cast<void**>(&clonedUser));
    ComPtr<IDispatch> identity, clonedIdentity;
    alice->get_IBEIdentity(&identity);
    clonedUser->get_IBEIdentity(&clonedIdentity);
    // Without this check, two null identities would compare equal and the sharing test would pass
    // for nothing.
    ASSERT_NE(identity.Get(), nullptr);
    EXPECT_EQ(identity.Get(), clonedIdentity.Get());

    // Releases the last reference to the original, and its session entry goes with it. The clone
    // must still report owner afterwards, so it cannot depend on that entry.
    list = nullptr;
    EXPECT_EQ(table.Lookup(id), nullptr);
    LONG type = -1;
    clone->get_UserType(&type);
    EXPECT_EQ(type, dutOwner);
    // Asking for a session that is gone, or for a list's that has none, adds nothing.
    const std::size_t live = table.Size();
    EXPECT_EQ(table.Lookup(id), nullptr);
    ComPtr<IIBEDocAccessList> bare = NewList();
    bare->get_UserType(&type);
    EXPECT_EQ(table.Size(), live);
    // The clone takes its own entry with it, while the bare list never had one, which brings the
    // table back to its starting size.
    clone = nullptr;
    bare = nullptr;
    EXPECT_EQ(table.Size(), before);
}

TEST_F(AccessListTest, UserEmailNeedsAnIdentity)
{
    ComPtr<IIBEDocUser> user = NewUser(dutViewer);
    Bstr email;
    // The user was made without an identity, so reading the email fails rather than giving an
    // empty string.
    EXPECT_EQ(user->get_UserEmail(&email), E_FAIL);
    EXPECT_EQ(user->put_IBEIdentity(nullptr), E_INVALIDARG);
    EXPECT_EQ(user->get_OwnerKey(nullptr), E_INVALIDARG);
}

}  // namespace
