// The header objects and the builder: the user list, user lookups and clones; the single-owner
// header, the header rebuilt from a user list, the encoding's refusals and the missing random
// object; an address whose quoted local part holds XML's specials; and a document shared with a
// user who fetches his key from the key server first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderController.h"
#include "doccom/KrDocHeaderFormat.h"
#include "header_fixture.h"
#include "officedoc_tools.h"
#include "pluginlib/ToskIdentity.h"

namespace officedoctest {
namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Compared as an exact string, so the order of the names and the bare commas matter. A header item
// with these outer rights is listed as dutOwner, and a single-owner header must carry them both as
// its rights and as its outer bits.
const std::u16string kOwnerRights = u"View,Edit,Save,Extract,Print,ObjectModel,FullControl";

class DocHeaderBuilderTest : public DocHeaderTest {};

// Items are made by hand here, without the controller, so no keys or encrypted blocks are involved
// and each user's type can come only from the outer rights given to the item.
TEST_F(DocHeaderBuilderTest, HeaderObjects)
{
    std::shared_ptr<ToskIdentity> alice = Person("alice@open.test"), bob = Person("bob@open.test");
    ASSERT_TRUE(alice && bob);
    // Only the identity and the outer rights vary; each item has the content key "C", which
    // ContentKey() returns further down.
    auto item = [&](const std::shared_ptr<ToskIdentity>& who, const std::u16string& outer) {
        return std::make_shared<KrDocHeaderItem>(false, lib, who, u"C", u"", u"", outer, u"<x/>");
    };
    std::shared_ptr<KrDocHeaderItem> owner = item(alice, kOwnerRights), viewer = item(bob, u"");
    auto header = std::make_shared<KrDocHeader>(false, lib, KrDocHeader::Items{owner, viewer}, viewer, u"<h/>");
    auto [users, current] = header->GetUserList();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users.front(), (DocUserPair{u"alice@open.test", dutOwner}));
    EXPECT_EQ(users.back(), (DocUserPair{u"bob@open.test", dutViewer})) << "no outer rights count as a viewer";
    EXPECT_EQ(current, users.back()) << "the current item is the second";
    EXPECT_EQ(header->GetUserEmails(), (std::list<std::u16string>{u"alice@open.test", u"bob@open.test"}));
    EXPECT_TRUE(header->HasUser({u"Alice@OPEN.test", dutOwner}));
    EXPECT_FALSE(header->HasUser({u"alice@open.test", dutViewer}));
    EXPECT_FALSE(header->HasUser({u"carol@open.test", dutOwner}));
    // The result is the very identity object the item was made with; asking for bob as dutEditor
    // gives null, because he is listed as a viewer.
    EXPECT_EQ(header->FindUserIdentity({u"BOB@open.test", dutViewer}), bob);
    EXPECT_EQ(header->FindUserIdentity({u"bob@open.test", dutEditor}), nullptr);
    EXPECT_EQ(header->ContentKey(), u"C");

    // The clone is a new header over the same item pointers, so a change made to an item through
    // one header would be seen through the other. The current item and the XML text carry over as
    // well.
    std::shared_ptr<KrDocHeader> copy = KrDocHeader::Clone(header);
    ASSERT_NE(copy, header);
    EXPECT_EQ(copy->GetItems(), header->GetItems()) << "the clone shares the item objects";
    EXPECT_EQ(copy->CurrentItem(), viewer);
    EXPECT_EQ(copy->HeaderXml(), u"<h/>");

    // Without a current item: an empty pair; an item without identity has no address.
    auto orphan = std::make_shared<KrDocHeader>(true, lib, KrDocHeader::Items{item(nullptr, u"View")}, nullptr, u"");
    auto [orphanUsers, none] = orphan->GetUserList();
    EXPECT_EQ(none, (DocUserPair{u"", dutInvalid}));
    EXPECT_EQ(orphanUsers.front().first, u"");
    // The orphan's only item does hold the content key "C", yet the header reports an empty one:
    // the header's key is that of its current item, not of the first item found.
    EXPECT_EQ(orphan->ContentKey(), u"");
}

TEST_F(DocHeaderBuilderTest, BuildsAndRebuildsHeaders)
{
    KrDocHeaderController controller;
    KrDocAblockController blocks;
    std::shared_ptr<ToskIdentity> alice = Person("alice@open.test"), bob = Person("bob@open.test"),
                                  carol = Person("carol@open.test");
    ASSERT_TRUE(alice && bob && carol);
    // The result is dropped on purpose: reading a logger's lines also takes them, so the exact
    // comparison after the call sees just what that call logged.
    Lines("KrCOM3.KrDocHeaderController.CreateDocHeaderWithSingleOwner");
    std::shared_ptr<KrDocHeader> single = controller.CreateDocHeaderWithSingleOwner(lib, alice);
    EXPECT_EQ(Lines("KrCOM3.KrDocHeaderController.CreateDocHeaderWithSingleOwner"),
              (std::vector<std::string>{"5:Entering", "5:Exiting"}));
    ASSERT_EQ(single->GetItems().size(), 1u);
    std::shared_ptr<KrDocHeaderItem> current = single->CurrentItem();
    EXPECT_EQ(current, single->GetItems().front());
    EXPECT_EQ(current->Rights(), kOwnerRights);
    EXPECT_EQ(current->OuterBits(), kOwnerRights);
    EXPECT_FALSE(single->NonOwner());
    // Items hold their keys as Base64 text, so they are decoded before the length is checked. The
    // two keys must differ, since every user gets the content key but only an owner may hold the
    // access key.
    std::string contentKey = KrBase::Base64DecodeFromWString(current->ContentKey()),
                accessKey = KrBase::Base64DecodeFromWString(current->AccessKey());
    EXPECT_EQ(contentKey.size(), 32u);
    EXPECT_EQ(accessKey.size(), 32u);
    EXPECT_NE(contentKey, accessKey);
    // Encoding the same items a second time gives the same text, so this step joins blocks that
    // are already written and does not encrypt them again.
    EXPECT_EQ(single->HeaderXml(), controller.EncodeDocHeader(single->GetItems()));

    // Rebuilt from a user list: the current item as it was, a fresh block for everybody else.
    std::shared_ptr<KrDocHeader> shared = controller.CreateDocHeaderFromUserList(
        lib, single, {{u"Bob", u"View,Edit,Save,Extract", bob}, {u"Carol", u"View", carol}});
    ASSERT_EQ(shared->GetItems().size(), 3u);
    EXPECT_EQ(shared->CurrentItem(), current);
    EXPECT_EQ(shared->GetItems().front(), current);
    EXPECT_EQ(shared->HeaderXml().find(current->AblockXml()), single->HeaderXml().find(current->AblockXml()))
        << "the owner's block is kept byte for byte";
    KrDocHeaderReader reader;
    // The temporary stream lives until the end of the full statement, so the raw pointer from
    // Get() stays valid for the whole read.
    reader.ReadHeaderFromStream(MemoryStream(Framed(shared->HeaderXml())).Get());
    std::list<std::shared_ptr<KrDocAblock>> ablocks = reader.Ablocks();
    ASSERT_EQ(ablocks.size(), 3u);
    for (const std::shared_ptr<KrDocAblock>& ablock : ablocks) {
        // No private key has been fetched in this test. The owner's access key alone opens each of
        // the three blocks, his own included.
        KrDocAblockController::AblockValues opened =
            blocks.OpenAblockWithAccessKey(lib, ablock->Encoding(), ablock->EnvelopeText(), accessKey);
        EXPECT_EQ(opened.first, current->ContentKey()) << "one content key for all";
    }
    // Rebuilding again writes the others' blocks anew; the owner's stays.
    std::shared_ptr<KrDocHeader> again = controller.CreateDocHeaderFromUserList(
        lib, single, {{u"Bob", u"View,Edit,Save,Extract", bob}, {u"Carol", u"View", carol}});
    // The users, rights and content key are the same as before, yet the text differs, so two
    // headers cannot be compared as text to tell whether they grant the same access.
    EXPECT_NE(again->HeaderXml(), shared->HeaderXml());
    EXPECT_EQ((*std::next(again->GetItems().begin()))->AccessKey(), u"") << "an editor's item holds no access key";

    // Refusals.
    auto blank = std::make_shared<KrDocHeaderItem>(false, lib, bob, u"C", u"", u"View", u"View", u"");
    EXPECT_THROW(controller.EncodeDocHeader({current, blank}), KrDocHeaderController::UnexpectedException);
    // An empty list is no error: the result is the opening directly followed by the closing, with
    // no block between them.
    EXPECT_EQ(controller.EncodeDocHeader({}), DocHeaderOpening() + kDocHeaderClosing);
    EXPECT_THROW(controller.CreateDocHeaderFromUserList(lib, nullptr, {}), KrDocHeaderController::UnexpectedException);
    EXPECT_THROW(controller.CreateDocHeaderFromUserList(lib, single, {{u"x", u"View", nullptr}}),
                 KrDocHeaderController::UnexpectedException);
    // The null identity is noticed while its item is being made, so the message is found under
    // CreateDocHeaderItem and not under the method the test called.
    EXPECT_EQ(Lines("KrCOM3.KrDocHeaderController.CreateDocHeaderItem").back(),
              "2:Failed to acquire outer ablock for identity.");

    // A library without a random object cannot make keys.
    auto bare = std::make_shared<ToskLib>("bare");
    Lines("KrCOM3.KrDocHeaderController.CreateDocHeaderWithSingleOwner");
    EXPECT_THROW(controller.CreateDocHeaderWithSingleOwner(bare, alice), KrDocHeaderController::UnexpectedException);
    // The failing call logs its entry and the error but no "Exiting", because the exception leaves
    // before that line is reached.
    EXPECT_EQ(Lines("KrCOM3.KrDocHeaderController.CreateDocHeaderWithSingleOwner"),
              (std::vector<std::string>{"5:Entering", "2:Failed to construct keys."}));
}

// A typed address may quote XML's specials in its local part: the attribute is escaped, so the
// header still parses and reads back as one block for that address.
TEST_F(DocHeaderBuilderTest, AddressesWithXmlSpecialsAreEscaped)
{
    // The identity is made directly from the library so that the address goes in exactly as
    // written. It is encoded before the controller sees it, because the block's encoding attribute
    // is read back below to recover the address.
    std::shared_ptr<ToskIdentity> odd = lib->NewIdentity();
    const std::string address = "\"a<b>&c'd\\\"e\"@open.test";
    odd->SetEmail(address);
    odd->EncodeForEncryption(lib->NewTransport(nullptr, 5000, 0));
    ASSERT_EQ(odd->CommonName(), address);
    std::shared_ptr<KrDocHeader> header = KrDocHeaderController().CreateDocHeaderWithSingleOwner(lib, odd);
    // All five XML specials are replaced by entities. The backslash is not special in XML and
    // stays, so the address's \" turns into \&quot; in the attribute.
    EXPECT_NE(header->HeaderXml().find(u"fname=\"&quot;a&lt;b&gt;&amp;c&apos;d\\&quot;e&quot;@open.test\""),
              std::u16string::npos);
    KrDocHeaderReader reader;
    reader.ReadHeaderFromStream(MemoryStream(Framed(header->HeaderXml())).Get());
    ASSERT_EQ(reader.Ablocks().size(), 1u);
    // The address is recovered from the encoding attribute and not from fname, so this shows that
    // the encoding next to the escaped attribute came through whole.
    EXPECT_EQ(KrDocAblockController().EmailFromEncoding(lib, reader.Ablocks().front()->Encoding()),
              KrBase::WStringFromUTF8(address));
    // The characters of plain addresses, rights lists and Base64 text pass through unchanged, so
    // escaping does not alter ordinary headers.
    EXPECT_EQ(XmlEscapeAttribute(u"plain@x.test,View+/="), u"plain@x.test,View+/=");
    // A user without an address has no fname attribute, and the block still reads.
    std::u16string nameless = BuildAblockXml(u"", u"QUJD", u"View", u"RU5W");
    EXPECT_EQ(nameless, u"    <ice:ablock encoding=\"QUJD\" outerbits=\"View\">\nRU5W\n    </ice:ablock>");
    KrDocHeaderReader namelessReader;
    // The block text ends without a line break, so whoever joins blocks into a header adds it, as
    // done here before the closing.
    namelessReader.ReadHeaderFromStream(
        MemoryStream(Framed(DocHeaderOpening() + nameless + u"\n" + kDocHeaderClosing)).Get());
    ASSERT_EQ(namelessReader.Ablocks().size(), 1u);
    EXPECT_EQ(namelessReader.Ablocks().front()->Encoding(), u"QUJD");
}

// Alice shares a document with Bob, whose store holds no key: he fetches his key from the key
// server, opens his block and reads the body Alice wrote under the content key.
TEST_F(DocHeaderBuilderTest, EndToEndAgainstTheLocalDistrict)
{
    KrDocHeaderController controller;
    std::shared_ptr<ToskIdentity> alice = Person("alice@open.test"), bob = Person("bob@open.test");
    ASSERT_TRUE(alice && bob);
    std::shared_ptr<KrDocHeader> header = controller.CreateDocHeaderFromUserList(
        lib, controller.CreateDocHeaderWithSingleOwner(lib, alice), {{u"bob@open.test", u"View", bob}});
    // The odd length cannot be a multiple of a cipher block or of an even buffer size, so the last
    // piece is a partial one. The bytes run 7, 38, 69 and so on, repeating after 256, which makes
    // shifted or lost data show up.
    std::string document(123457, '\0');
    for (size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 31 + 7);
    ComPtr<IIBEDocBodyWriter> writer;
    ASSERT_EQ(CIBEDocBodyWriter::CreateInstance(nullptr, IID_IIBEDocBodyWriter, reinterpret_cast<void**>(&writer)),
              S_OK);
    ComPtr<IStream> body = MemoryStream();
    writer->put_ContentKey(Bstr(header->ContentKey()).Get());
    // The temporary stream is released when this statement ends, so the writer has to hold its own
    // reference until WriteBody reads from it.
    writer->put_ContentSource(MemoryStream(document).Get());
    ASSERT_EQ(writer->WriteBody(body.Get()), S_OK);
    std::string headerStream = Framed(header->HeaderXml()), bodyBytes = StreamBytes(body.Get());

    // Bob's side: the header stream, his block, his key, the body.
    ASSERT_FALSE(store->HaveDecryptionKeyForIdentity(*bob));
    KrDocHeaderReader reader;
    reader.ReadHeaderFromStream(MemoryStream(headerStream).Get());
    KrDocAblockController blocks;
    // The address is spelled in another letter case and the type is dutInvalid; neither keeps
    // bob's viewer block from matching.
    KrDocAblockController::BlockCriteria mine(lib, u"Bob@Open.Test", u"", dutInvalid);
    std::shared_ptr<KrDocAblock> block;
    // The last match wins, and the pointer stays null when nothing matches, which the assertion
    // below catches before it is used.
    for (const std::shared_ptr<KrDocAblock>& candidate : reader.Ablocks())
        if (blocks.MatchesAblock(mine, candidate->Encoding(), candidate->OuterBits())) block = candidate;
    ASSERT_TRUE(block);
    // The attribute holds the identity's encoding as Base64, while the manager takes the raw
    // bytes. This must come before OpenAblock, which relies on the private key now placed in the
    // store.
    manager->PrepareIdentityForDecryption(KrBase::Base64DecodeFromWString(block->Encoding()));
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*bob));
    KrDocAblockController::AblockValues opened = blocks.OpenAblock(lib, block->EnvelopeText());
    EXPECT_EQ(opened.second, u"") << "a viewer's block holds no access key";
    EXPECT_EQ(opened.third, u"View");
    ComPtr<IIBEDocBodyReader> bodyReader;
    ASSERT_EQ(CIBEDocBodyReader::CreateInstance(nullptr, IID_IIBEDocBodyReader, reinterpret_cast<void**>(&bodyReader)),
              S_OK);
    ComPtr<IStream> clear = MemoryStream();
    // The key comes from bob's opened block and not from alice's header object, so the body can be
    // read only if the block really delivered it.
    bodyReader->put_BodyKey(Bstr(opened.first).Get());
    bodyReader->put_BodySource(MemoryStream(bodyBytes).Get());
    ASSERT_EQ(bodyReader->ReadContent(clear.Get()), S_OK);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both documents in full.
    EXPECT_TRUE(StreamBytes(clear.Get()) == document);
}

}  // namespace
}  // namespace officedoctest
