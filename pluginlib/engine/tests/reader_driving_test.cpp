// Driving a reader through the choice feed, the pick and the remaining feed, with a reader that
// stands in for the object layer's: it takes a header of known length before it asks for the
// recipient, then turns every byte it is fed into output. Real readers over protected inputs are
// driven in the tests of the decryptors.
#include <gtest/gtest.h>

#include <string>

#include "baselib/KrBase.h"
#include "engine_fixture.h"
#include "platform/com_ptr.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrToskGlobal.h"

namespace enginetest {
namespace {

struct HeaderReader {
    uint32_t headerLeft = 0;
    bool chosen = false;
    std::string output;
    uint32_t produced = 0;
    std::string finalBytes = "|end";
    std::shared_ptr<ToskIdentityList> recipients;
    int64_t chosenIndex = -1;
    int refusals = 0;  // SetRecipientIndex fails with a connection error this often

    // Readers that take less than offered: at most `limit` bytes a call (0: all), and with
    // `holdBack` a call's output comes out of the next call, which takes no input then.
    uint32_t limit = 0;
    bool holdBack = false;
    bool stalls = false;  // after the choice takes nothing and gives nothing
    std::string held;

    uint32_t Update(const unsigned char* input, uint32_t length, uint32_t* consumed)
    {
        produced = 0;
        *consumed = 0;
        const uint32_t most = limit ? std::min(length, limit) : length;
        if (!chosen) {
            const uint32_t take = std::min(most, headerLeft);
            headerLeft -= take;
            *consumed = take;
            if (headerLeft == 0) throw ToskException(TN_ERROR_CHOOSE_RECIPIENT, 0);
            return 0;
        }
        if (stalls) return 0;
        if (!held.empty()) {
            output.swap(held);
            held.clear();
        } else {
            *consumed = most;
            (holdBack ? held : output).assign(reinterpret_cast<const char*>(input), most);
            for (char& c : holdBack ? held : output) c = static_cast<char>(c ^ 0x20);
            if (holdBack) return 0;
        }
        produced = static_cast<uint32_t>(output.size());
        return produced;
    }
    const unsigned char* Output() const { return reinterpret_cast<const unsigned char*>(output.data()); }
    uint32_t Produced() const { return produced; }
    const unsigned char* ReadFinal(uint32_t* length)
    {
        output = held + finalBytes;
        held.clear();
        *length = static_cast<uint32_t>(output.size());
        return reinterpret_cast<const unsigned char*>(output.data());
    }
    void FillSlate(ToskIdentitySlate& slate) { slate.SetIdentityList(recipients->Handle()); }
    void SetRecipientIndex(uint32_t index)
    {
        if (refusals > 0) {
            --refusals;
            ToskException e(TN_ERROR_NETWORK_CONNECT, 0);
            e.SetProperty("account", "rita@open.test");
            throw e;
        }
        chosen = true;
        chosenIndex = index;
    }
};

int StartReads = 0;
void StartReading(HeaderReader&)
{
    ++StartReads;
}

class ReaderDrivingTest : public DistrictEngineTest {
protected:
    void SetUp() override
    {
        DistrictEngineTest::SetUp();
        KrIdentityManagerImpl manager;
        manager.SetStored(store);
        recipients = lib->NewIdentityList();
        for (const char16_t* who : {u"tom@open.test", u"rita@open.test"}) {
            std::shared_ptr<ToskIdentity> identity = manager.GetIdentityForEncryption(who, true);
            ASSERT_TRUE(identity);
            recipients->Add(identity);
        }
        // The slate sorts the list itself: rita comes first, and the person picks her.
        user->picks = std::deque<int>(10, 0);
    }
    std::shared_ptr<HeaderReader> Reader(uint32_t header)
    {
        auto reader = std::make_shared<HeaderReader>();
        reader->headerLeft = header;
        reader->recipients = recipients;
        return reader;
    }

    std::shared_ptr<ToskIdentityList> recipients;
};

std::string Flipped(std::string text)
{
    for (char& c : text) c = static_cast<char>(c ^ 0x20);
    return text;
}

TEST_F(ReaderDrivingTest, ChoiceFeedGivesBackWhatTheReaderDidNotTake)
{
    std::string body;
    for (int i = 0; i < 5000; ++i) body += static_cast<char>('A' + i % 26);
    // Headers that end inside a piece, at its end, and past the input.
    for (uint32_t header : {1u, 28u, 29u, 45u, 58u, 300u}) {
        SCOPED_TRACE(header);
        const std::string input = std::string(header, '#') + body;
        auto reader = Reader(header);
        auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
        StartReads = 0;
        GetOutputFromInput(std::static_pointer_cast<KrOutputStream>(output), InputOf(input),
                           std::static_pointer_cast<KrUser>(user), std::static_pointer_cast<KrStored>(store), reader);
        EXPECT_EQ(StartReads, 1);
        EXPECT_EQ(reader->chosenIndex, 0);
        EXPECT_EQ(output->Contents(), Flipped(body) + "|end");
    }
    // An input that ends before the reader asks: the pick goes on, nothing is left to read.
    auto reader = Reader(1000);
    std::shared_ptr<KrInputStream> input = InputOf(std::string(100, '#'));
    UpdateReaderUntilRecipientChoiceEvent(reader, input);
    EXPECT_EQ(reader->headerLeft, 900u);
    PickRecipientInReader(reader, std::static_pointer_cast<KrUser>(user), std::static_pointer_cast<KrStored>(store));
    EXPECT_EQ(reader->chosenIndex, 0);
    std::ostringstream stream;
    UpdateReaderUntilDoneToStream(stream, reader, input);
    EXPECT_EQ(stream.str(), "|end");
    EXPECT_EQ(Sql("select user_email || ' ' || has_decryptkey from UserEnrollments, IBEIdentities where "
                  "UserEnrollments.self_id = IBEIdentities.enrollment_id"),
              "rita@open.test 1");
}

TEST_F(ReaderDrivingTest, WhatTheReaderLeavesOfAPieceIsOfferedAgain)
{
    std::string body;
    for (int i = 0; i < 7000; ++i) body += static_cast<char>('a' + i % 26);
    struct Case {
        uint32_t limit;
        bool holdBack;
    };
    // Fewer than the choice feed's pieces, fewer than the remaining feed's, held output alone.
    for (Case c : {Case{7, false}, Case{1000, false}, Case{0, true}, Case{7, true}, Case{1500, true}}) {
        for (uint32_t header : {1u, 29u, 45u}) {
            SCOPED_TRACE(testing::Message() << c.limit << " " << c.holdBack << " " << header);
            user->picks = {0};
            auto reader = Reader(header);
            reader->limit = c.limit;
            reader->holdBack = c.holdBack;
            auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
            GetOutputFromInput(std::static_pointer_cast<KrOutputStream>(output),
                               InputOf(std::string(header, '#') + body), std::static_pointer_cast<KrUser>(user),
                               std::static_pointer_cast<KrStored>(store), reader);
            EXPECT_EQ(output->Contents(), Flipped(body) + "|end");
        }
    }
    // A reader that neither takes nor gives is refused, not fed for ever.
    user->picks = {0};
    auto reader = Reader(5);
    reader->stalls = true;
    auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
    try {
        GetOutputFromInput(std::static_pointer_cast<KrOutputStream>(output), InputOf(std::string(100, '#')),
                           std::static_pointer_cast<KrUser>(user), std::static_pointer_cast<KrStored>(store), reader);
        ADD_FAILURE() << "a stalled reader was not refused";
    } catch (const ToskException& e) {
        EXPECT_EQ(e.Code(), TN_ERROR_INVALID_INPUT_LENGTH);
    }
}

TEST_F(ReaderDrivingTest, UnreachableKeyServerIsRetriedWhileThePersonAsks)
{
    std::shared_ptr<KrUser> person = user;
    // Refused twice; the person retries twice and cancels the third time.
    RouteKeyServer("open.test", 1);
    user->retries = {true, true, false};
    auto reader = Reader(10);
    EXPECT_THROW(PickRecipientInReader(reader, person, std::static_pointer_cast<KrStored>(store)),
                 KrUserCancelledException);
    EXPECT_EQ(std::count(user->calls.begin(), user->calls.end(), "RetryKeyServer"), 3);
    ASSERT_EQ(user->retryArguments.size(), 3u);
    EXPECT_EQ(user->retryArguments[0], u"rita@open.test");
    EXPECT_EQ(user->retryArguments[1], u"open.test#1");
    EXPECT_EQ(KrBase::UTF8StringFromW(user->retryArguments[2]).rfind("https://keys.open.test/", 0), 0u);
    EXPECT_EQ(reader->chosenIndex, -1);

    // No one to ask: the failure goes on.
    EXPECT_THROW(PickRecipientInReader(reader, std::shared_ptr<KrUser>(), std::static_pointer_cast<KrStored>(store)),
                 ToskException);

    // The server comes back while the person is asked; the reader refuses the choice once more.
    user->calls.clear();
    user->retries = {true, true};
    user->onRetry = [] { RouteKeyServer("", 0); };
    reader->refusals = 1;
    PickRecipientInReader(reader, person, std::static_pointer_cast<KrStored>(store));
    EXPECT_EQ(std::count(user->calls.begin(), user->calls.end(), "RetryKeyServer"), 2);
    EXPECT_EQ(reader->chosenIndex, 0);
}

TEST_F(ReaderDrivingTest, NothingToChooseFrom)
{
    auto reader = Reader(10);
    reader->recipients = lib->NewIdentityList();
    EXPECT_THROW(PickRecipientInReader(reader, std::static_pointer_cast<KrUser>(user),
                                       std::static_pointer_cast<KrStored>(store)),
                 KrMessageCorruptException);
}

}  // namespace
}  // namespace enginetest
