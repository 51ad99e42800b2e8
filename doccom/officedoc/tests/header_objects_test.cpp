// The header writer object over access lists of identities of the local district: the lists it
// refuses (leaving them as they were), fresh keys on every write, and the blocks it writes as the
// stream reader and the block controller read them back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/IBEDocHeader.h"
#include "doccom/IBEIdentity.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeader.h"
#include "header_fixture.h"
#include "platform/com_dispatch.h"

namespace officedoctest {
namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// The three people are looked up for encryption only, so their public side is ready but no private
// key is in the store until a test calls FetchKey.
class HeaderObjectsTest : public DocHeaderTest {
protected:
    void SetUp() override
    {
        // The base must run first because Person uses the manager it creates. If the assertion
        // below fails, GoogleTest skips the test body, so tests can use the three identities
        // unchecked.
        DocHeaderTest::SetUp();
        alice = Person("alice@open.test");
        bob = Person("bob@open.test");
        carol = Person("carol@open.test");
        ASSERT_TRUE(alice && bob && carol);
    }
    static ComPtr<IIBEDocAccessList> NewList()
    {
        ComPtr<IIBEDocAccessList> list;
        EXPECT_EQ(CIBEDocAccessList::CreateInstance(nullptr, IID_IIBEDocAccessList, reinterpret_cast<void**>(&list)),
                  S_OK);
        return list;
    }
    // A user of the type; its identity is the person's, an empty identity object (no encoding)
    // when `person` is null and `identity` is set, none otherwise.
    static ComPtr<IIBEDocUser> NewUser(LONG type, const std::shared_ptr<ToskIdentity>& person, bool identity = true)
    {
        ComPtr<IIBEDocUser> user;
        EXPECT_EQ(CIBEDocUser::CreateInstance(nullptr, IID_IIBEDocUser, reinterpret_cast<void**>(&user)), S_OK);
        user->put_UserType(type);
        ComPtr<IIBEIdentity> object;
        if (person) {
            // Attach takes over the reference the function returns without adding another; a plain
            // assignment would add one and leak the object.
            object.Attach(IBEIdentityFromToskIdentity(person));
        } else if (identity) {
            EXPECT_EQ(CIBEIdentity::CreateInstance(nullptr, IID_IIBEIdentity, reinterpret_cast<void**>(&object)), S_OK);
        }
        // With neither a person nor the identity flag the setter is not called at all, which gives
        // the "user without identity" case.
        if (object) user->put_IBEIdentity(object.Get());
        return user;
    }
    static void Add(IIBEDocAccessList* list, const ComPtr<IIBEDocUser>& user)
    {
        // The index is an out-parameter the call wants; the tests go by the order of adding
        // instead.
        LONG index = 0;
        EXPECT_EQ(list->AddUser(user.Get(), &index), S_OK);
    }
    // Also used with a null list, which the setter accepts; the lack of a list is reported only by
    // WriteDocHeader.
    static ComPtr<IIBEDocHeaderWriter> Writer(IIBEDocAccessList* list)
    {
        ComPtr<IIBEDocHeaderWriter> writer;
        EXPECT_EQ(
            CIBEDocHeaderWriter::CreateInstance(nullptr, IID_IIBEDocHeaderWriter, reinterpret_cast<void**>(&writer)),
            S_OK);
        EXPECT_EQ(writer->put_AccessListDisp(list), S_OK);
        return writer;
    }
    static std::u16string Encoding(IIBEDocAccessList* list)
    {
        Bstr text;
        list->get_Encoding(&text);
        return text.Str();
    }
    static std::u16string ContentKey(IIBEDocAccessList* list)
    {
        Bstr text;
        list->get_ContentKey(&text);
        return text.Str();
    }

    std::shared_ptr<ToskIdentity> alice, bob, carol;
};

TEST_F(HeaderObjectsTest, ListsTheWriterRefusesAreLeftAsTheyWere)
{
    struct Case {
        const char* what;
        std::function<void(IIBEDocAccessList*)> fill;
    } cases[] = {
        {"no users", [](IIBEDocAccessList*) {}},
        {"an owner whose identity has no encoding", [](IIBEDocAccessList* l) { Add(l, NewUser(dutOwner, nullptr)); }},
        {"a user of type dutInvalid after a good owner",
         [this](IIBEDocAccessList* l) {
             // The good owner comes first so that the writer meets the bad user after one it could
             // already have handled; the list must still come out unchanged.
             Add(l, NewUser(dutOwner, alice));
             Add(l, NewUser(dutInvalid, bob));
         }},
        {"a user without identity",
         [this](IIBEDocAccessList* l) {
             Add(l, NewUser(dutOwner, alice));
             Add(l, NewUser(dutViewer, nullptr, false));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IIBEDocAccessList> list = NewList();
        // These marker values reveal a write that stores its new key or header before it has
        // checked all users: after the refusal both must read back exactly as set here.
        list->put_Encoding(Bstr(u"before").Get());
        list->put_ContentKey(Bstr(u"key before").Get());
        c.fill(list.Get());
        ComPtr<IIBEDocHeaderWriter> writer = Writer(list.Get());
        // It stays null on failure, so there is no string to free.
        BSTR header = nullptr;
        EXPECT_EQ(writer->WriteDocHeader(&header), E_FAIL);
        EXPECT_EQ(header, nullptr);
        EXPECT_EQ(Encoding(list.Get()), u"before");
        EXPECT_EQ(ContentKey(list.Get()), u"key before");
    }

    // No list, a null out-pointer, and an object that is no access list.
    ComPtr<IIBEDocHeaderWriter> writer = Writer(nullptr);
    BSTR header = nullptr;
    EXPECT_EQ(writer->WriteDocHeader(&header), E_FAIL);
    EXPECT_EQ(writer->WriteDocHeader(nullptr), E_INVALIDARG);
    ComPtr<IIBEDocUser> user = NewUser(dutOwner, alice);
    // A refused object is not kept: the getter below still returns null, the list the writer was
    // made with.
    EXPECT_EQ(writer->put_AccessListDisp(user.Get()), E_INVALIDARG);
    // Preset to a non-null value so that the null found afterwards must have been written by the
    // getter. A raw pointer is used because a smart pointer would try to release this value.
    IDispatch* held = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(writer->get_AccessListDisp(&held), S_OK);
    EXPECT_EQ(held, nullptr);
}

TEST_F(HeaderObjectsTest, EachWriteHasFreshKeysAndOnlyOwnersCarryTheAccessKey)
{
    ComPtr<IIBEDocAccessList> list = NewList();
    Add(list.Get(), NewUser(dutOwner, alice));
    Add(list.Get(), NewUser(dutEditor, bob));
    Add(list.Get(), NewUser(dutViewer, carol));
    ComPtr<IIBEDocHeaderWriter> writer = Writer(list.Get());

    Bstr first, second;
    ASSERT_EQ(writer->WriteDocHeader(&first), S_OK);
    // Read between the two writes, because the second one replaces the key held by the list.
    const std::u16string firstKey = ContentKey(list.Get());
    ASSERT_EQ(writer->WriteDocHeader(&second), S_OK);
    const std::u16string key = ContentKey(list.Get());
    EXPECT_NE(first.Str(), second.Str());
    EXPECT_NE(firstKey, key);
    EXPECT_EQ(KrBase::Base64DecodeFromWString(key).size(), 32u);
    EXPECT_EQ(Encoding(list.Get()), second.Str()) << "the list holds the second header";

    // Read back by the stream reader: three blocks in list order with the users' rights.
    KrDocHeaderReader reader;
    reader.ReadHeaderFromStream(MemoryStream(Framed(second.Str())).Get());
    EXPECT_EQ(reader.HeaderXml(), second.Str());
    const std::list<std::shared_ptr<KrDocAblock>> blocks = reader.Ablocks();
    ASSERT_EQ(blocks.size(), 3u);
    // Copied into a vector because the blocks are looked up by position below: 0 is alice, 1 bob
    // and 2 carol, in the order they were added.
    std::vector<std::shared_ptr<KrDocAblock>> b(blocks.begin(), blocks.end());
    EXPECT_EQ(b[0]->OuterBits(), RightsFromDocUserType(dutOwner));
    EXPECT_EQ(b[1]->OuterBits(), RightsFromDocUserType(dutEditor));
    EXPECT_EQ(b[2]->OuterBits(), u"View");
    // The attribute is the Base64 form of the identity's binary encoding, so a comparison needs
    // the same conversion.
    EXPECT_EQ(b[0]->Encoding(), KrBase::Base64EncodeToWString(alice->Encoding()));

    // alice opens her block: the content key of the list and the access key, which opens bob's
    // and carol's blocks; theirs carry no access key.
    FetchKey(alice);
    KrDocAblockController blocksOf;
    KrDocAblockController::AblockValues own = blocksOf.OpenAblock(lib, b[0]->EnvelopeText());
    EXPECT_EQ(own.first, key);
    ASSERT_FALSE(own.second.empty()) << "the owner's block carries the access key";
    const std::string accessKey = KrBase::Base64DecodeFromWString(own.second);
    for (int i : {1, 2}) {
        // Neither bob's nor carol's private key is fetched: the access key from alice's block is
        // enough to open theirs.
        KrDocAblockController::AblockValues other =
            blocksOf.OpenAblockWithAccessKey(lib, b[i]->Encoding(), b[i]->EnvelopeText(), accessKey);
        EXPECT_EQ(other.first, key);
        EXPECT_EQ(other.second, u"") << i;
        // The rights sealed inside the envelope must equal the readable outerbits attribute next
        // to it, "View" in carol's case.
        EXPECT_EQ(other.third, b[i]->OuterBits());
    }
}

}  // namespace
}  // namespace officedoctest
