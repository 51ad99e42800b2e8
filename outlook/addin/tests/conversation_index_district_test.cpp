// The secure-conversation mark in the conversation index, switched by the policy that the local
// district serves to the mail server's session.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "outlook/ClientOptions.h"
#include "outlook/ConversationIndex.h"
#include "platform/com_ptr.h"
#include "platform/mapi_testing.h"
#include "tests/session_fixture.h"

namespace {

using platform::com::ComPtr;
namespace mail = platform::mail;
using mail::Property;

constexpr const char* kProfile = "Conversations";

const std::string H = std::string("\x01\xDC\x6E\x12\x34\x56", 6) + std::string(16, '\x5A');
const std::string A("AAAAA"), B("BBBBB"), D("DDDDD"), Z(5, '\0');

class ConversationIndexSession : public sessiontest::SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        mail::StoreSetup store;
        store.displayName = u"Mailbox";
        store.provider = mail::kPrivateMailboxProvider;
        store.isDefault = true;
        ASSERT_EQ(mail::CreateProfile(kProfile, {store}, true), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session_), S_OK);
        AddinPlugin() = plugin;
    }
    void TearDown() override
    {
        AddinPlugin() = nullptr;
        session_ = nullptr;
        MAPIUninitialize();
        SessionTest::TearDown();
    }

    // A saved message with that index (none when nullopt), opened for writing.
    ComPtr<IMessage> Message(const std::optional<std::string>& index)
    {
        mail::MessageSetup setup;
        setup.props.push_back(Property::Unicode(0x0037, u"Subject"));
        if (index) setup.props.push_back(Property::Binary(0x0071, *index));
        std::string id;
        EXPECT_EQ(mail::AddMessage(kProfile, mail::FolderEntryId(kProfile, 0, u"Inbox"), setup, &id), S_OK);
        ComPtr<IMessage> message;
        ULONG type = 0;
        EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                      &IID_IMessage, MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&message)),
                  S_OK);
        return message;
    }

    ComPtr<IMAPISession> session_;
};

TEST_F(ConversationIndexSession, MarksRecognisesAndRemovesTheMarkWhenThePolicyAsks)
{
    Serve(Policy("on", "<secureConversations value=\"1\"/>"));
    Begin();
    ASSERT_TRUE(SecureConversationsEnabled());

    struct Case {
        const char* name;
        std::optional<std::string> index;
        std::string marked;    // after Mark (and after a second Mark)
        bool child;            // IsChildOfSecureMessage of the index as it was
        std::string unmarked;  // Unmark of the index as it was
    };
    const Case cases[] = {
        {"22 bytes", H, H + Z, false, H},
        {"H.A.B", H + A + B, H + A + B + B, false, H + A + B},
        {"H.A.B.B", H + A + B + B, H + A + B + B, false, H + A + B},
        // Only a repeat at the end is a mark: a reply's own block hides it.
        {"reply to a repeat mark H.A.B.B.D", H + A + B + B + D, H + A + B + B + D + D, true, H + A + B + B + D},
        {"H.A.B.D", H + A + B + D, H + A + B + D + D, false, H + A + B + D},
        {"reply to a zero mark H.0.D", H + Z + D, H + Z + D + D, true, H + D},
        {"H.D is too short", H + D, H + D + D, false, H + D},
        {"H.0.A.0", H + Z + A + Z, H + Z + A + Z + Z, false, H + A},
        {"25 bytes", H + "xyz", H + "xyz", false, H + "xyz"},
        {"shorter than a header", std::string(10, 'h'), std::string(10, 'h'), false, std::string(10, 'h')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMessage> message = Message(c.index);
        EXPECT_EQ(IsChildOfSecureMessage(message.Get()), c.child);
        MarkConversationIndex(message.Get());
        EXPECT_EQ(ConversationIndex(message.Get()), c.marked);
        MarkConversationIndex(message.Get());
        EXPECT_EQ(ConversationIndex(message.Get()), c.marked) << "marking twice changes nothing";

        ComPtr<IMessage> other = Message(c.index);
        UnmarkConversationIndex(other.Get());
        EXPECT_EQ(ConversationIndex(other.Get()), c.unmarked);
    }

    // A message without an index gets a new one of 22 bytes, marked with a zero block.
    ComPtr<IMessage> fresh = Message(std::nullopt);
    EXPECT_FALSE(IsChildOfSecureMessage(fresh.Get()));
    MarkConversationIndex(fresh.Get());
    std::string made = ConversationIndex(fresh.Get());
    ASSERT_EQ(made.size(), 27u);
    EXPECT_EQ(made[0], '\x01');
    EXPECT_EQ(made.substr(22), Z);
    // A reply to it, as the mail client builds one, is recognised.
    ULONG size = 0;
    LPBYTE reply = nullptr;
    ASSERT_EQ(ScCreateConversationIndex(static_cast<ULONG>(made.size()), reinterpret_cast<LPBYTE>(made.data()), &size,
                                        &reply),
              S_OK);
    ComPtr<IMessage> answer = Message(std::string(reinterpret_cast<const char*>(reply), size));
    MAPIFreeBuffer(reply);
    EXPECT_TRUE(IsChildOfSecureMessage(answer.Get()));
}

TEST_F(ConversationIndexSession, DoNothingWhileSecureConversationsAreOff)
{
    Serve(Policy("off", "<secureConversations value=\"0\"/>"));
    // Before the session has a policy the query fails, and the failure reaches the caller.
    ComPtr<IMessage> early = Message(H);
    EXPECT_THROW(MarkConversationIndex(early.Get()), OlComError);
    EXPECT_THROW(IsChildOfSecureMessage(early.Get()), OlComError);
    EXPECT_EQ(ConversationIndex(early.Get()), H);
    Begin();
    ASSERT_FALSE(SecureConversationsEnabled());
    for (const std::string& index : {H, H + Z + D, H + A + B + B + D, H + Z + A + Z}) {
        ComPtr<IMessage> message = Message(index);
        EXPECT_FALSE(IsChildOfSecureMessage(message.Get()));
        MarkConversationIndex(message.Get());
        EXPECT_EQ(ConversationIndex(message.Get()), index);
        UnmarkConversationIndex(message.Get());
        EXPECT_EQ(ConversationIndex(message.Get()), index);
    }
    ComPtr<IMessage> none = Message(std::nullopt);
    MarkConversationIndex(none.Get());
    EXPECT_EQ(ConversationIndex(none.Get()), "");
}

}  // namespace
