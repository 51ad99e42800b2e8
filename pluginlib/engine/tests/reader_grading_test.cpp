// Grading a signature: one table of failure sets, signers, senders and received times, run in a
// time zone that is not UTC, and the rule by which a result message takes a new grade.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <set>
#include <string>

#include "engine_fixture.h"
#include "pluginlib/KrToskGlobal.h"

namespace enginetest {
namespace {

// 2024-01-06 12:00:00 UTC.
constexpr int64_t kSigned = 1704542400;

// What the grading reads of a reader.
struct FakeReader {
    // What Verify reports; an empty set stands for a signature without failures.
    std::set<uint32_t> failures;
    // Mixed case on purpose: the sender lists below are in lower case, so a comparison that minded
    // case would grade 3 where the tables expect 1.
    std::string signer = "Ann@Example.Test";
    int verifies = 0;
    bool broken = false;

    void MessageTime(TnTime& time) { time = ToskLib::TnTimeFromLocalUnixTime(kSigned); }
    std::set<uint32_t> Verify(const TnTime& time)
    {
        // Counted before the throw, so an attempt that fails counts too.
        ++verifies;
        if (broken) throw ToskException(TN_ERROR_GENERAL, 0);
        // Checks that the grading passes on the signing time from MessageTime unchanged: the value
        // must convert back to kSigned even in the shifted zone.
        EXPECT_EQ(UnixTimeFromTnTime(time), kSigned);
        return failures;
    }
    std::string SignerName() { return signer; }
    std::string SignerDistrict() { return "example.test#1"; }
};

// Runs the grading in a zone east of UTC, where reading the signing time as local time would move
// the window by five and a half hours.
class ZoneGuard {
public:
    ZoneGuard()
    {
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* tz = getenv("TZ")) saved_ = tz;
        setenv("TZ", "Asia/Kolkata", 1);
        // Makes the C library take up the new TZ value; the destructor repeats it after restoring
        // the old one.
        tzset();
    }
    ~ZoneGuard()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all, which is not the same as TZ set to an empty string; the
    // destructor unsets the variable in that case.
    std::optional<std::string> saved_;
};

TEST(SignatureGrading, Table)
{
    ZoneGuard zone;
    // The signer's address comes second, so a check that stopped at the first sender would fail.
    const KrStringList ann = {u"other@example.test", u"ann@example.test"};
    const struct {
        const char* name;
        std::set<uint32_t> failures;
        // When false the grading gets a null received message, and the row's senders and time are
        // not used.
        bool withReceived;
        KrStringList senders;
        int64_t received;  // seconds after the signing time; 0 with kNoTime
        // Passes an absolute received time of 0, which `received` cannot express because it is an
        // offset from kSigned.
        bool noTime;
        // 1 is authentic, 2 fraudulent and 3 unverifiable, and 2 outweighs 3: {2, 263} gives 2, as
        // does {2} outside the time window. Both ends of the window still count as inside: kSigned
        // + 1209600 = 1705752000 gives 1, and one second more gives 3.
        int32_t code;
    } cases[] = {
        {"verified, no received message", {}, false, {}, 0, true, 1},
        {"signer among the senders, any case", {}, true, ann, 0, true, 1},
        {"signer not among the senders", {}, true, {u"other@example.test"}, 0, true, 3},
        {"no senders: no sender check", {}, true, {}, 0, true, 1},
        {"district unavailable", {772}, true, ann, 0, true, 3},
        {"district untrusted", {773}, false, {}, 0, true, 3},
        {"district not current", {774}, true, ann, 0, true, 3},
        {"chain", {263}, true, ann, 0, true, 3},
        {"fraud and doubt", {2, 263}, true, ann, 0, true, 2},
        {"no certificate", {1}, false, {}, 0, true, 2},
        {"key usage", {266}, false, {}, 0, true, 2},
        {"attribute digest", {515}, false, {}, 0, true, 2},
        {"content type", {521}, false, {}, 0, true, 2},
        {"failed without a reason", {65288}, false, {}, 0, true, 2},
        {"an unknown reason alone", {9999}, true, ann, 0, true, 1},
        {"an hour before", {}, true, ann, -3600, false, 1},
        {"an hour and a second before", {}, true, ann, -3601, false, 3},
        {"fourteen days after", {}, true, ann, 1209600, false, 1},
        {"a second later", {}, true, ann, 1209601, false, 3},
        {"received time 0 skips the window", {}, true, ann, 0, true, 1},
        {"outside the window and fraudulent", {2}, true, ann, 1209601, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = std::make_shared<FakeReader>();
        reader->failures = c.failures;
        std::shared_ptr<KrReceivedMessage> received;
        if (c.withReceived)
            received = std::make_shared<ReceivedMessage>(c.noTime ? 0 : static_cast<uint64_t>(kSigned + c.received),
                                                         c.senders);
        EXPECT_EQ(GetSignatureCodeFromReader(reader, received, 0), c.code);
    }
}

// The result message as the grading sees it.
class Sink : public KrArchivedMessage {
public:
    int32_t code = 0;
    std::u16string message, signer, district, printed;
    // Counts calls of SetSignatureCode alone; the other setters are not counted.
    int writes = 0;

    void SetSubject(const std::string&) override {}
    std::string Subject() override { return {}; }
    void SetVersion(int32_t) override {}
    int32_t Version() override { return 0; }
    void SetBody(const std::string&, const std::string&, const std::string&, UINT, UINT) override {}
    std::string Body(std::string&, std::string&, UINT&) override { return {}; }
    std::shared_ptr<KrArchivedAttachment> NewAttachment(uint32_t, const std::u16string&) override { return {}; }
    void Unsupported1() override {}
    void Unsupported2() override {}
    KrStringList ToAddresses() override { return {}; }
    void AddToAddress(const KrStringList&) override {}
    KrStringList CcAddresses() override { return {}; }
    void AddCcAddress(const KrStringList&) override {}
    std::u16string SenderAddress() override { return {}; }
    void SetSenderAddress(const std::u16string&) override {}
    std::u16string SignerAddress() override { return signer; }
    void SetSignerAddress(const std::u16string& a) override { signer = a; }
    std::u16string SigningDistrict() override { return district; }
    void SetSigningDistrict(const std::u16string& d) override { district = d; }
    std::u16string PrintedSigningDistrict() override { return printed; }
    void SetPrintedSigningDistrict(const std::u16string& d) override { printed = d; }
    int32_t SignatureCode() override { return code; }
    void SetSignatureCode(int32_t c) override
    {
        code = c;
        ++writes;
    }
    std::u16string SignatureMessage() override { return message; }
    void SetSignatureMessage(const std::u16string& m) override { message = m; }
};

// Severity rises in the order 0, 1, 3, 2, not by number. An existing 3 stays when the new grade is
// 1 and gives way to 2. An existing 2 is kept without verifying, and the values outside 0 to 3
// become 3, also without verifying: -1 ends at 3 although the reader would report {2}.
TEST(SignatureGrading, ResultMessagesTakeOnlyMoreSevereGrades)
{
    const struct {
        int32_t existing;
        std::set<uint32_t> failures;  // graded: {} 1, {263} 3, {2} 2
        int32_t after;
        bool graded;
    } cases[] = {
        {0, {}, 1, true},  {0, {263}, 3, true}, {0, {2}, 2, true},    {1, {}, 1, true}, {1, {263}, 3, true},
        {1, {2}, 2, true}, {2, {}, 2, false},   {2, {263}, 2, false}, {3, {}, 3, true}, {3, {263}, 3, true},
        {3, {2}, 2, true}, {7, {}, 3, false},   {-1, {2}, 3, false},
    };
    auto user = std::make_shared<ScriptedUser>();
    // Time 0 leaves the window out, and ann is among the senders, so the failure set alone decides
    // the new grade.
    auto received = std::make_shared<ReceivedMessage>(0, KrStringList{u"ann@example.test", u"bob@example.test"});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.existing) + " " + std::to_string(c.after));
        auto reader = std::make_shared<FakeReader>();
        reader->failures = c.failures;
        auto sink = std::make_shared<Sink>();
        // Set on the field rather than through the setter, so that `writes` starts at 0.
        sink->code = c.existing;
        UpdateSignatureCodeAndMessageInSinkFromReader<FakeReader>(sink, reader, received, user, nullptr, 0);
        EXPECT_EQ(sink->code, c.after);
        EXPECT_EQ(reader->verifies, c.graded ? 1 : 0);
        // A regrade to the same value writes nothing: for existing 1 and no failures the reader is
        // verified once, yet the code is not set again and the message stays empty.
        const bool written = c.after != c.existing;
        EXPECT_EQ(sink->writes, written ? 1 : 0);
        if (written) {
            const std::u16string text = c.after == 1 ? u"authentic:" : c.after == 2 ? u"fraudulent:" : u"unverifiable:";
            EXPECT_EQ(sink->message, text + u"ann@example.test");
            // The signer keeps the reader's spelling, while the message text above has the address
            // in lower case.
            EXPECT_EQ(sink->signer, u"Ann@Example.Test");
            EXPECT_EQ(sink->district, u"example.test#1");
            EXPECT_EQ(sink->printed, u"example.test, [serial #1]");
        } else {
            EXPECT_TRUE(sink->message.empty());
        }
    }
    // A grading that fails leaves the result message as it was.
    auto reader = std::make_shared<FakeReader>();
    reader->broken = true;
    auto sink = std::make_shared<Sink>();
    // An existing 1 is a grade that does get verified, as the table shows, so the throw in Verify
    // is reached; the exception must not leave the call.
    sink->code = 1;
    UpdateSignatureCodeAndMessageInSinkFromReader<FakeReader>(sink, reader, nullptr, user, nullptr, 0);
    EXPECT_EQ(sink->code, 1);
    EXPECT_EQ(sink->writes, 0);
}

}  // namespace
}  // namespace enginetest
