// Identity lists: growth past the first ten entries, statuses and indexes, the highest active
// index, look-up by encoding, cloning and the stable sort by common name.
#include <gtest/gtest.h>

#include "ibe/api/reciplist.h"
#include "ibe/identity/tests/idfixture.h"
#include "tn/idlist.h"

namespace {

// Keeps the lists that a test creates or clones in one vector, so that teardown can destroy them
// even when an assertion ends the test early. A test that uses Person must set district first.
class IdListTest : public IdentityFixture {
protected:
    // The lists go before the base teardown, since they were created from the library context that
    // the fixture supplies. The loop takes a reference because destroy needs the address of the
    // stored pointer.
    void TearDown() override
    {
        for (TnIdentityList*& l : lists) EXPECT_EQ(TnDestroyIdentityList(&l), 0);
        IdentityFixture::TearDown();
    }
    // The list is registered for TearDown, so a test must not destroy it itself: the vector would
    // still hold the old pointer.
    TnIdentityList* NewList()
    {
        TnIdentityList* l = nullptr;
        EXPECT_EQ(TnCreateIdentityList(lib, TnIdentityListImplMpCtx, nullptr, &l), 0);
        lists.push_back(l);
        return l;
    }
    // Time and district are fixed, so two calls with the same address give separate objects with
    // equal encodings. FindByEncoding depends on this.
    TnIdentityObject* Person(const std::string& address)
    {
        TnIdentityObject* id = Email(address, TnTime{2026, 12, 14, 10, 0, 0}, district);
        Encode(id, TN_IDENTITY_ENCODING_DEFAULT);
        return id;
    }
    // Failures are recorded without ending the test, and a missing name comes back as an empty
    // string, which matches none of the expected addresses.
    std::string NameAt(TnIdentityList* l, uint32_t index)
    {
        TnIdentityObject* id = nullptr;
        EXPECT_EQ(TnGetIdentityListIdentity(l, index, &id), 0);
        TnIdentityCommonName* name = nullptr;
        EXPECT_EQ(TnGetIdentityParam(id, TnIdentityParamCommonName, &name), 0);
        return name ? std::string(name->name, name->length) : "";
    }

    // Null until a test assigns it; ArgumentChecks leaves it so because it never calls Person.
    TnDistrictObject* district = nullptr;
    std::vector<TnIdentityList*> lists;
};

TEST_F(IdListTest, GrowthStatusesAndIndexes)
{
    district = NewDistrict("example.com#1");
    TnIdentityList* list = NewList();
    for (uint32_t i = 0; i < 11; ++i) {
        // 99 is outside the range 0 to 10 used here, so an index that was not written cannot pass
        // for a right one.
        uint32_t index = 99;
        ASSERT_EQ(TnAddIdObjectToIdentityList(list, Person("user" + std::to_string(i) + "@example.com"), &index), 0);
        EXPECT_EQ(index, i);
    }
    EXPECT_EQ(NameAt(list, 10), "user10@example.com");  // the eleventh, past the first ten slots
    uint32_t active = 0, highest = 0;
    ASSERT_EQ(TnSetEntryStatusInIdentityList(list, 2, TN_ID_LIST_INACTIVE), 0);
    ASSERT_EQ(TnSetEntryStatusInIdentityList(list, 2, TN_ID_LIST_INACTIVE), 0);  // no double count
    // Eleven entries less entry 2 give 10 active. The highest active index is still 10, because
    // deactivating an entry in the middle does not renumber the rest.
    ASSERT_EQ(TnGetIdentityListCount(list, &active, &highest), 0);
    EXPECT_EQ(active, 10u);
    EXPECT_EQ(highest, 10u);
    TnIdentityObject* id = nullptr;
    // An inactive entry gives the same status as an index that was never filled, while entry 3
    // keeps its place.
    EXPECT_EQ(TnGetIdentityListIdentity(list, 2, &id), TN_ERROR_NO_ID_AT_INDEX);
    EXPECT_EQ(NameAt(list, 3), "user3@example.com");
    EXPECT_EQ(TnGetIdentityListIdentity(list, 11, &id), TN_ERROR_NO_ID_AT_INDEX);
    EXPECT_EQ(TnSetEntryStatusInIdentityList(list, 15, TN_ID_LIST_INACTIVE), TN_ERROR_NO_ID_AT_INDEX);
    // Index 1 exists, so it is the status value 2 that is refused here, not the index.
    EXPECT_EQ(TnSetEntryStatusInIdentityList(list, 1, 2), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // With 3 to 10 also inactive, only 0 and 1 remain. The highest index must fall from 10 past
    // the already inactive 2 down to 1.
    for (uint32_t i = 3; i <= 10; ++i) ASSERT_EQ(TnSetEntryStatusInIdentityList(list, i, TN_ID_LIST_INACTIVE), 0);
    ASSERT_EQ(TnGetIdentityListCount(list, &active, &highest), 0);
    EXPECT_EQ(active, 2u);
    EXPECT_EQ(highest, 1u);
    for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(TnSetEntryStatusInIdentityList(list, i, TN_ID_LIST_INACTIVE), 0);
    // With nothing active the highest index is 0, the same answer as for a lone active entry 0. A
    // caller has to read the active count to tell them apart.
    ASSERT_EQ(TnGetIdentityListCount(list, &active, &highest), 0);
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(highest, 0u);

    // The clone has its own copies with the same statuses.
    ASSERT_EQ(TnSetEntryStatusInIdentityList(list, 4, TN_ID_LIST_ACTIVE), 0);
    TnIdentityList* clone = nullptr;
    ASSERT_EQ(TnCloneObject(list, &clone), 0);
    // The clone is a list in its own right, so it needs its own destroy in TearDown.
    lists.push_back(clone);
    // Only entry 4 was made active again, so the count is 1 and the highest index 4, although
    // inactive entries 5 to 10 follow it.
    ASSERT_EQ(TnGetIdentityListCount(clone, &active, &highest), 0);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(highest, 4u);
    TnIdentityObject* a = nullptr;
    TnIdentityObject* b = nullptr;
    ASSERT_EQ(TnGetIdentityListIdentity(list, 4, &a), 0);
    ASSERT_EQ(TnGetIdentityListIdentity(clone, 4, &b), 0);
    // Different pointers with the same name below show that the identities were copied, not
    // shared.
    EXPECT_NE(a, b);
    EXPECT_EQ(NameAt(clone, 4), "user4@example.com");
}

TEST_F(IdListTest, FindByEncoding)
{
    district = NewDistrict("example.com#1");
    TnIdentityList* list = NewList();
    ASSERT_EQ(TnAddIdObjectToIdentityList(list, Person("a@example.com"), nullptr), 0);
    ASSERT_EQ(TnAddIdObjectToIdentityList(list, Person("b@example.com"), nullptr), 0);
    // A duplicate is accepted and gets its own entry, at index 2.
    ASSERT_EQ(TnAddIdObjectToIdentityList(list, Person("b@example.com"), nullptr), 0);
    uint32_t index = 99;
    // The identity searched for is a new object that was never added, so the match rests on its
    // encoding and not its address. Of the equal entries 1 and 2, the lower index is returned.
    ASSERT_EQ(TarnFindIdInList(lib, Person("b@example.com"), list, &index), 0);
    EXPECT_EQ(index, 1u);
    // Once entry 1 is inactive the search passes over it and finds the duplicate at 2.
    ASSERT_EQ(TnSetEntryStatusInIdentityList(list, 1, TN_ID_LIST_INACTIVE), 0);
    ASSERT_EQ(TarnFindIdInList(lib, Person("b@example.com"), list, &index), 0);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(TarnFindIdInList(lib, Person("c@example.com"), list, &index), TN_ERROR_ENTRY_NOT_FOUND);
    // This identity was not given an encoding here through Encode, and the call reports a bad
    // object rather than an entry not found.
    EXPECT_EQ(TarnFindIdInList(lib, NewIdentity(), list, &index), TN_ERROR_INVALID_ID_OBJ);
}

TEST_F(IdListTest, SortIsStableByCommonName)
{
    EXPECT_EQ(TarnCompareCommonNames(lib, "Alice", 5, "alice2", 6), 0);  // case folded, then a prefix
    EXPECT_LT(TarnCompareCommonNames(lib, "Alice", 5, "bob", 3), 0);
    EXPECT_GT(TarnCompareCommonNames(lib, "\xC3\xA9t\xC3\xA9", 6, "\xC3\xA0t", 3), 0);
    EXPECT_EQ(TarnCompareCommonNames(lib, "ab\xE2\x82", 4, "ab\xE2\x82\xAC", 5), 0);  // cut sequence

    district = NewDistrict("example.com#1");
    TnIdentityList* list = NewList();
    for (const char* a : {"bob@example.com", "carol@example.com", "ann@example.com", "bob@example.com"})
        ASSERT_EQ(TnAddIdObjectToIdentityList(list, Person(a), nullptr), 0);
    // Entry 3 is the second bob. Making it inactive marks it, so that the two equal names can be
    // told apart after the sort.
    ASSERT_EQ(TnSetEntryStatusInIdentityList(list, 3, TN_ID_LIST_INACTIVE), 0);
    // The pointer is kept because the name alone could not show which bob ends up first.
    TnIdentityObject* firstBob = nullptr;
    ASSERT_EQ(TnGetIdentityListIdentity(list, 0, &firstBob), 0);
    // The order bob, carol, ann, bob becomes ann, bob, bob (inactive), carol, so index 2 must
    // answer as inactive and carol must stand at 3.
    ASSERT_EQ(TnSortIdentityList(list, TnIdentityListSortImplAlphaCommonName, nullptr), 0);
    EXPECT_EQ(NameAt(list, 0), "ann@example.com");
    EXPECT_EQ(NameAt(list, 1), "bob@example.com");
    TnIdentityObject* bob = nullptr;
    ASSERT_EQ(TnGetIdentityListIdentity(list, 1, &bob), 0);
    EXPECT_EQ(bob, firstBob);  // equal names keep their order; the status moves with its identity
    TnIdentityObject* id = nullptr;
    EXPECT_EQ(TnGetIdentityListIdentity(list, 2, &id), TN_ERROR_NO_ID_AT_INDEX);
    EXPECT_EQ(NameAt(list, 3), "carol@example.com");

    // An identity without a common name stops the sort and leaves the list as it was.
    TnIdentityObject* empty = nullptr;
    ASSERT_EQ(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, mp, &empty), 0);
    ASSERT_EQ(TarnAddIdObjectReference(list, empty, nullptr), 0);  // the list owns it now
    EXPECT_NE(TnSortIdentityList(list, TnIdentityListSortImplAlphaCommonName, nullptr), 0);
    EXPECT_EQ(NameAt(list, 0), "ann@example.com");
    EXPECT_EQ(NameAt(list, 3), "carol@example.com");
    int info = 0;
    // This sort takes no associated information, so a non-null pointer is refused.
    EXPECT_EQ(TnSortIdentityList(list, TnIdentityListSortImplAlphaCommonName, &info), TN_ERROR_INVALID_ASSOCIATED_INFO);
}

TEST_F(IdListTest, ArgumentChecks)
{
    TnIdentityList* list = NewList();
    // A live object of another kind, so that the calls have real memory to look at when they check
    // the type.
    TnIdentityList* notList = reinterpret_cast<TnIdentityList*>(mp);
    EXPECT_EQ(TnDestroyIdentityList(&notList), 0);  // another kind is ignored
    // The pointer is not cleared when the object is not a list; the caller still holds it.
    EXPECT_EQ(notList, reinterpret_cast<TnIdentityList*>(mp));
    EXPECT_EQ(TnDestroyIdentityList(nullptr), 0);
    // A null identity and an object of the wrong kind have different statuses.
    EXPECT_EQ(TnAddIdObjectToIdentityList(list, nullptr, nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnAddIdObjectToIdentityList(list, reinterpret_cast<TnIdentityObject*>(mp), nullptr),
              TN_ERROR_INVALID_ID_OBJ);
    EXPECT_EQ(TnAddIdObjectToIdentityList(notList, NewIdentity(), nullptr), TN_ERROR_INVALID_ID_LIST_OBJ);
    uint32_t a = 0, h = 0;
    EXPECT_EQ(TnGetIdentityListCount(notList, &a, &h), TN_ERROR_INVALID_ID_LIST_OBJ);
    EXPECT_EQ(TnSortIdentityList(list, TnIdentityListSortImplAlphaCommonName, nullptr), 0);  // empty
    int info = 0;
    TnIdentityList* other = nullptr;
    // The basic implementation accepts no associated information, and a failed create leaves the
    // output null.
    EXPECT_EQ(TnCreateIdentityList(lib, TnIdentityListImplBasic, &info, &other), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(other, nullptr);
    // NewList passes null to this implementation and succeeds, but an object of the wrong kind is
    // refused.
    EXPECT_EQ(TnCreateIdentityList(lib, TnIdentityListImplMpCtx, lib, &other), TN_ERROR_INVALID_ASSOCIATED_INFO);
}

}  // namespace
