/*
 * Builds document headers: each item joins an identity to the content key and access key through
 * one XML block, and the header text is those blocks between a fixed opening and closing. A first
 * header gets two fresh random keys and one owner item. A header for more users takes the keys
 * back from the current item of an existing header and adds a block per user around the same keys.
 * Both paths make their blocks in CreateDocHeaderItem and their text in EncodeDocHeader, and a
 * failed step is reported by throwing UnexpectedException.
 */
#include <openssl/crypto.h>

#include "baselib/KrBase.h"
#include "doc_log.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeaderController.h"
#include "doccom/KrDocHeaderFormat.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskLib.h"
#include "wiped.h"

namespace {

// Length in bytes of the content key and of the access key, so 256 bits each.
constexpr uint32_t kDocKeySize = 32;

}  // namespace

std::shared_ptr<KrDocHeader> KrDocHeaderController::CreateDocHeaderWithSingleOwner(
    const std::shared_ptr<ToskLib>& library, const std::shared_ptr<ToskIdentity>& owner) const
{
    KrDocTrace trace("KrCOM3.KrDocHeaderController.CreateDocHeaderWithSingleOwner");
    // Logs and then throws, so the code after a call to it can rely on the condition just tested.
    auto fail = [&](const char* text) {
        trace.Log().Error(text);
        throw UnexpectedException();
    };
    KrWipedString contentKey, accessKey;
    // A missing library leaves random null, which ends in the same failure as keys that could not
    // be made.
    std::shared_ptr<ToskRandom> random = library ? library->Random() : nullptr;
    if (random) {
        try {
            contentKey.bytes = random->GenerateBytes(kDocKeySize);
            accessKey.bytes = random->GenerateBytes(kDocKeySize);
        } catch (const std::exception&) {
            fail("Failed to construct keys.");
        }
    }
    // The sizes are tested as well as the exception, so a generator that returns too few bytes
    // without throwing cannot lead to a header under a short key.
    if (!random || contentKey.bytes.size() < kDocKeySize || accessKey.bytes.size() < kDocKeySize)
        fail("Failed to construct keys.");

    std::shared_ptr<KrDocHeaderItem> item;
    try {
        // The exception is swallowed here so that the null item below is logged under this
        // method's tag too, after CreateDocHeaderItem has logged its own cause.
        item = CreateDocHeaderItem(library, owner, contentKey.bytes, accessKey.bytes, RightsFromDocUserType(dutOwner));
    } catch (const UnexpectedException&) {
    }
    if (!item) fail("Failed to acquire header-item for identity.");
    KrDocHeader::Items items{item};
    std::u16string text;
    try {
        text = EncodeDocHeader(items);
    } catch (const UnexpectedException&) {
    }
    if (text.empty()) fail("Failed to generated header encoding.");
    std::shared_ptr<KrDocHeader> header;
    try {
        // The list and the current item must share one object: GetUserList finds the current user
        // by comparing pointers, and CreateDocHeaderFromUserList later takes the keys from it.
        header = std::make_shared<KrDocHeader>(false, library, std::move(items), item, std::move(text));
    } catch (const std::exception&) {
        fail("Failed to allocate KrDocHeader.");
    }
    trace.Exit();
    return header;
}

std::shared_ptr<KrDocHeaderItem> KrDocHeaderController::CreateDocHeaderItem(
    const std::shared_ptr<ToskLib>& library, const std::shared_ptr<ToskIdentity>& identity,
    const std::string& contentKey, const std::string& accessKey, const std::u16string& rights) const
{
    KrDocTrace trace("KrCOM3.KrDocHeaderController.CreateDocHeaderItem");
    auto fail = [&](const char* text) {
        trace.Log().Error(text);
        throw UnexpectedException();
    };
    KrDocAblockController::AblockValues block;
    try {
        block = KrDocAblockController().BuildAblock(library, identity, contentKey, accessKey, rights);
    } catch (const KrDocAblockController::AnyException&) {
        fail("Failed to acquire outer ablock for identity.");
    }
    // The first value is the block's XML and the second the content key text; without either, the
    // item could not be written into a header or lend its key to further blocks.
    if (block.first.empty() || block.second.empty()) fail("Failed to acquire outer ablock for identity.");
    std::shared_ptr<KrDocHeaderItem> item;
    try {
        // The rights go in twice, as rights and as outer bits, so the user type that KrDocHeader
        // derives from the outer bits agrees with the rights granted here.
        item = std::make_shared<KrDocHeaderItem>(false, library, identity, std::move(block.second),
                                                 std::move(block.third), rights, rights, std::move(block.first));
    } catch (const std::exception&) {
        fail("Failed to allocate KrDocHeaderItem.");
    }
    trace.Exit();
    return item;
}

std::shared_ptr<KrDocHeader> KrDocHeaderController::CreateDocHeaderFromUserList(
    const std::shared_ptr<ToskLib>& library, const std::shared_ptr<KrDocHeader>& header,
    const std::list<UserEntry>& users) const
{
    std::shared_ptr<KrDocHeaderItem> current = header ? header->CurrentItem() : nullptr;
    if (!current) throw UnexpectedException();
    // Items hold their keys as base64 text, while CreateDocHeaderItem takes raw bytes, so both are
    // decoded once before the loop.
    KrWipedString contentKey(KrBase::Base64DecodeFromWString(current->ContentKey()));
    KrWipedString accessKey(KrBase::Base64DecodeFromWString(current->AccessKey()));
    // The current item comes first and keeps its existing block. The users are compared neither
    // with it nor with each other, so three entries always give four items, even when one repeats.
    KrDocHeader::Items items{current};
    for (const UserEntry& user : users) {
        std::shared_ptr<KrDocHeaderItem> item =
            CreateDocHeaderItem(library, user.identity, contentKey.bytes, accessKey.bytes, user.rights);
        if (!item) throw UnexpectedException();
        items.push_back(std::move(item));
    }
    std::u16string text = EncodeDocHeader(items);
    if (text.empty()) throw UnexpectedException();
    try {
        // The new header keeps the same current item object as the old one, so its ContentKey()
        // gives the same key.
        return std::make_shared<KrDocHeader>(false, library, std::move(items), current, std::move(text));
    } catch (const std::exception&) {
        throw UnexpectedException();
    }
}

std::u16string KrDocHeaderController::EncodeDocHeader(const KrDocHeader::Items& items) const
{
    std::u16string text = DocHeaderOpening();
    for (const std::shared_ptr<KrDocHeaderItem>& item : items) {
        // One item without a block fails the whole header, rather than leaving that user out
        // unnoticed. An empty list is no error and gives just the opening and closing.
        if (!item || item->AblockXml().empty()) throw UnexpectedException();
        text += item->AblockXml();
        text += u'\n';
    }
    text += kDocHeaderClosing;
    return text;
}
