// The generic secure-mail reader over the version-1 and versioned readers: either kind of message
// reads through it in any pieces, the reader that cannot read it drops out as soon as it can tell,
// the survivor's questions and answers come through, and broken messages report why.
#include "lvworld.h"
#include "pv2fixture.h"

namespace pv2test {
namespace {

// One message written three ways: by the version-1 writer, and as versioned armour in text and in
// HTML. All three carry the same body, which is kept beside them so that reads can be compared
// with one value.
struct Messages {
    Bytes v1, text, html;
    Bytes body;
};

const Messages& TheMessages()
{
    // The static local is built on the first call and shared by every test here. The lambda
    // returns a value, so it can use only EXPECT checks; a gtest ASSERT needs a function that
    // returns void.
    static const Messages m = [] {
        Shared& s = TheWorld();
        Messages out;
        PageMessage message;
        message.body = B("Bob,\r\n\r\nthe keys are at the desk.\r\n");
        out.body = message.body;
        // Starting at -1 makes the check fail if the writer leaves the status unset.
        int status = -1;
        out.v1 = satest::ProtectV1(*s.pw.world, s.pw.sender, {s.ann, s.bob}, out.body, nullptr, &status, true);
        EXPECT_EQ(status, 0);
        TnIdentityList* people = s.pw.world->ListOf({s.ann, s.bob});
        out.text = WriteArmour(s.pw, people, message, TN_POSTVANE_FORMAT_TEXT, 0, &status);
        EXPECT_EQ(status, 0);
        out.html = WriteArmour(s.pw, people, message, TN_POSTVANE_FORMAT_HTML, 0, &status);
        EXPECT_EQ(status, 0);
        return out;
    }();
    return m;
}

// Owns a read-initialised generic reader.
struct Generic {
    Generic() { reader = satest::NewPostvaneReader(*TheWorld().pw.world, TnPostvaneGenericImplRead); }
    ~Generic() { TnDestroyPostvaneObject(&reader); }
    TnPostvaneObject* reader = nullptr;
};

satest::Opened Read(const Bytes& message, size_t piece)
{
    // Each call makes a new reader, so no state passes from one message or piece size to the next.
    Generic g;
    return satest::ReadWith(*TheWorld().pw.world, g.reader, satest::Family::kMail, message, satest::Every(piece), 1);
}

TEST(PostvaneGeneric, EitherVersionReadsInAnyPieces)
{
    const Messages& m = TheMessages();
    for (const Bytes* message : {&m.v1, &m.text, &m.html}) {
        for (size_t piece : {size_t(1), size_t(77), size_t(0)}) {
            satest::Opened o = Read(*message, piece);
            ASSERT_EQ(o.status, 0) << piece << "\n" << S(*message).substr(0, 60);
            EXPECT_TRUE(o.content == m.body);
            EXPECT_EQ(o.chooseCount, 1);
            EXPECT_EQ(o.signer, "sam@alpha.test");
            EXPECT_EQ(o.verified, 1);
        }
    }
}

// Feeds the first n bytes, one at a time, and answers the version then.
uint32_t VersionAfter(Generic& g, const Bytes& message, size_t from, size_t to, int* status)
{
    // The range is [from, to), so a second call that starts where the first ended continues the
    // same message in the same reader, as 0 to 30 and then 30 to 60 do below. Each byte must be
    // taken at once, even while the version is still open.
    Bytes out(64);
    for (size_t i = from; i < to; ++i) {
        uint32_t taken = 0, got = 0;
        EXPECT_EQ(TnPostvaneReadUpdate(g.reader, message.data() + i, 1, &taken, out.data(), 64, &got), 0) << i;
        EXPECT_EQ(taken, 1u);
    }
    uint32_t version = 0;
    *status = TnGetPostvaneParam(g.reader, TnPostvaneParamVersion, &version);
    return version;
}

TEST(PostvaneGeneric, TheOtherReaderDropsOutEarly)
{
    const Messages& m = TheMessages();
    {
        Generic g;
        int status = 0;
        // After 30 bytes neither reader has been settled on, so the version is undetermined and
        // the recipient list is refused as a call out of order.
        VersionAfter(g, m.v1, 0, 30, &status);
        EXPECT_EQ(status, TN_ERROR_UNDETERMINED_VERSION);
        TnIdentityList* list = nullptr;
        EXPECT_EQ(TnGetPostvaneParam(g.reader, TnPostvaneParamRecipientList, &list), TN_ERROR_INVALID_CALL_ORDER);
        // The begin line and enough for the versioned reader to compare its tags.
        EXPECT_EQ(VersionAfter(g, m.v1, 30, 60, &status), 1u);
        EXPECT_EQ(status, 0);
        TnContentDescriptors* descriptors = nullptr;
        EXPECT_EQ(TnGetPostvaneParam(g.reader, TnPostvaneParamContentDescriptors, &descriptors),
                  TN_ERROR_GET_INFO_UNAVAILABLE);
    }
    {
        // The version-1 reader leaves at the page's first line; the versioned one then answers.
        Generic g;
        int status = 0;
        // Eight bytes do not settle the version, yet the content type already gets an answer of
        // its own and not the call-order error seen above.
        VersionAfter(g, m.html, 0, 8, &status);
        EXPECT_EQ(status, TN_ERROR_UNDETERMINED_VERSION);
        const char* type = nullptr;
        EXPECT_EQ(TnGetPostvaneParam(g.reader, TnPostvaneParamContentType, &type), TN_ERROR_GET_INFO_UNAVAILABLE);
    }
}

TEST(PostvaneGeneric, BrokenMessagesSayWhy)
{
    const Messages& m = TheMessages();
    std::string v1 = S(m.v1);
    const std::string end = "-----END ORVANTA SECURE BLOCK V1-----";
    // The new marker has the same length, so only the version digit is wrong. If the marker were
    // missing, find would return npos and replace would throw.
    v1.replace(v1.find(end), end.size(), "-----END ORVANTA SECURE BLOCK V7-----");
    std::string html = S(m.html);
    // Five dashes become five equals signs, so the page keeps its length but loses the end tag.
    html.replace(html.find("-----END ORVANTA SECURE BLOCK V2-----"), 5, "=====");
    struct Case {
        const char* what;
        Bytes message;
        // Here -1 stands for any failure: the loop then asks only for a non-zero status.
        int status;
    } cases[] = {
        {"plain text", B("Dear Bob,\r\nsee you.\r\n"), TN_ERROR_NOT_SPECIFIED_FORMAT},
        // The version-1 reader's answer comes first when neither says "broken".
        {"nothing", Bytes(), TN_ERROR_INVALID_INPUT_LENGTH},
        {"a version-1 message with a wrong secure-end marker", B(v1), TN_ERROR_INVALID_POSTVANE_MSG},
        {"a versioned message whose secure-end tag became text", B(html), -1},
        {"a version-1 message cut short", Bytes(m.v1.begin(), m.v1.end() - 60), TN_ERROR_INVALID_INPUT_LENGTH},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(0)}) {
            const int status = Read(c.message, piece).status;
            if (c.status == -1)
                EXPECT_NE(status, 0) << c.what;
            else
                EXPECT_EQ(status, c.status) << c.what;
        }
    }
}

TEST(PostvaneGeneric, WhatFollowsAMessageIsReadAndIgnored)
{
    const Messages& m = TheMessages();
    for (const Bytes* message : {&m.v1, &m.text}) {
        Bytes longer = *message;
        // The tail is 5030 bytes: a 7-byte separator, a 23-byte line and 5000 more characters. It
        // has to be taken without an error and without reaching the content.
        const Bytes tail = B("\r\n-- \r\nSent from the office.\r\n" + std::string(5000, 'x'));
        longer.insert(longer.end(), tail.begin(), tail.end());
        for (size_t piece : {size_t(3), size_t(0)}) {
            satest::Opened o = Read(longer, piece);
            ASSERT_EQ(o.status, 0) << piece;
            EXPECT_TRUE(o.content == m.body);
        }
    }
}

TEST(PostvaneGeneric, CutsNeverSucceed)
{
    const Messages& m = TheMessages();
    for (const Bytes* message : {&m.v1, &m.html}) {
        const std::string text = S(*message);
        const size_t end = text.find("-----END ORVANTA SECURE");
        // Steps of 41 bytes cover most of the message and single bytes the last stretch before the
        // end tag. With the tag at 1000, n goes 0, 41 and so on to 861 and 902, then by one to
        // 999. The tag itself is left out of each cut.
        for (size_t n = 0; n < end; n += n < end - 100 ? 41 : 1)
            EXPECT_NE(Read(Bytes(message->begin(), message->begin() + n), 0).status, 0) << n;
    }
}

}  // namespace
}  // namespace pv2test
