// Secure-mail armour through the writer and reader wrappers against the local district: a message
// written by the page writer, armoured by NewPVWriter and WriteAll in text and HTML, and read by
// each of three recipients with the armour fed in pieces of 1 and 1000 bytes and whole, the
// recipient choice handed back and the signer checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>
#include <string>

#include "district.h"
#include "district_fixture.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskReader.h"
#include "pluginlib/ToskWriter.h"
#include "protocol.h"
#include "tn/status.h"

namespace tosktest {
namespace {

// Armour writes a message and Read takes it apart again. Both work on the library that the base
// class makes in its SetUp, and Read and Choose share the counter of recipient questions.
class ToskArmourTest : public ToskDistrictTest {
protected:
    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        // This policy takes the place of the bare one from the base SetUp. The templates are
        // markup themselves, so they are escaped to be carried as element text. The internal
        // header is the text that the format 0 armour is expected to show straight after its BEGIN
        // line.
        const std::string policy =
            "<clientPolicy version=\"2\">\n  <qlr2Template>" + krdistrict::XmlEscape(krdistrict::TestQln2Template()) +
            "</qlr2Template>\n  <msgBodyTemplate>" + krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) +
            "</msgBodyTemplate>\n  <messageHeaderInternal>Protected for you.</messageHeaderInternal>\n"
            "</clientPolicy>\n";
        ASSERT_TRUE(lib->UpdatePolicy(lib->NewPolicy(policy.c_str())));
    }

    // The message armoured in the format (1 HTML, 0 text).
    std::string Armour(const std::string& body, int format)
    {
        std::shared_ptr<ToskQLNWriter> writer = lib->NewQLN2Writer();
        writer->SetTransport(lib->Transport());
        writer->SetSenderId(Person("ann@open.test"));
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        for (const char* who : {"bob@open.test", "cid@open.test", "dan@open.test"}) list->Add(Person(who));
        writer->SetRecipientList(list);
        writer->SetSubject("Minutes");
        // Transport, sender, recipients and subject are all set before WriteInit. WriteFinal then
        // has to end the input before the armour is written, since WriteAll refuses a message that
        // is still open.
        writer->WriteInit();
        writer->EnsureOutputBuffer();
        writer->WriteUpdate(reinterpret_cast<const unsigned char*>(body.data()), static_cast<uint32_t>(body.size()));
        uint32_t length = 0;
        writer->WriteFinal(&length);
        std::shared_ptr<ToskPVWriter> armour = writer->NewPVWriter();
        // An ASSERT cannot be used in a function that returns a string, so a missing writer is
        // recorded here and the next line leaves before it is dereferenced.
        EXPECT_TRUE(armour);
        if (!armour) return "";
        armour->SetTemplateCharset("windows-1252");
        armour->SetMessageFormat(format);
        armour->WriteInit();
        std::ostringstream out;
        armour->WriteAll(out);
        return out.str();
    }

    // Feeds the armour in pieces; the recipient question is answered with `who`.
    std::string Read(ToskPostvaneReader& reader, const std::string& armour, size_t piece, const std::string& who)
    {
        EXPECT_EQ(TnPostvaneReadInit(reader.Handle()), 0);
        std::string out;
        std::string buffer(1000, '\0');
        auto* data = reinterpret_cast<const unsigned char*>(armour.data());
        // A piece of 0 stands for the whole armour in one call.
        const size_t step = piece ? piece : armour.size();
        chooses = 0;
        // The bound is inclusive, so a call with no bytes left is still made when the reader has
        // taken all input but has output or a question pending. With 3500 bytes in pieces of 1000,
        // the calls start at 0, 1000, 2000 and 3000, and the last one, with 500 bytes, is the
        // final one.
        for (size_t pos = 0; pos <= armour.size();) {
            const uint32_t n = static_cast<uint32_t>(std::min(step, armour.size() - pos));
            uint32_t consumed = 0, produced = 0;
            const bool final = pos + n == armour.size();
            auto* into = reinterpret_cast<unsigned char*>(buffer.data());
            const auto size = static_cast<uint32_t>(buffer.size());
            int status = 0;
            // The last piece goes through the wrapper, which throws, and the earlier ones through
            // the C function, which returns a status. The catch turns both into one status for the
            // code below.
            if (final) {
                try {
                    reader.ReadFinal(data + pos, n, &consumed, into, size, &produced);
                } catch (const ToskException& e) {
                    status = e.Code();
                }
            } else {
                status = TnPostvaneReadUpdate(reader.Handle(), data + pos, n, &consumed, into, size, &produced);
            }
            // Only what the reader took is skipped. Input it left is offered again in the next
            // round, also after a larger buffer or a recipient choice.
            pos += consumed;
            if (status == TN_ERROR_BUFFER_TOO_SMALL) {
                // Grown to what the reader holds, as the engine does.
                buffer.resize(produced);
                continue;
            }
            // Output is kept before the status is looked at, so bytes delivered together with the
            // recipient question are not lost.
            out.append(buffer, 0, produced);
            if (status == TN_ERROR_CHOOSE_RECIPIENT) {
                Choose(reader, who);
                continue;
            }
            // Any status other than the two handled above is a failure and ends the loop, which
            // might otherwise go round forever without taking input.
            EXPECT_EQ(status, 0);
            if (status || final) break;
        }
        return out;
    }

    void Choose(ToskPostvaneReader& reader, const std::string& who)
    {
        ToskIdentitySlate slate;
        reader.FillSlate(slate);
        // Slots can be null and are passed over. The position in this vector is what SetChosen
        // takes, while the reader is given the slate's ChosenListIndex.
        const std::vector<TnIdentityObject*>& ids = slate.Identities();
        for (uint32_t i = 0; i < ids.size(); ++i)
            if (ids[i] && ToskIdentity::CommonNameFromIdentityObject(ids[i]) == who) slate.SetChosen(i);
        reader.SetRecipientIndex(slate.ChosenListIndex());
        ++chooses;
    }

    // Set to 0 at the start of each Read, so it counts the questions of one reading.
    int chooses = 0;
};

TEST_F(ToskArmourTest, TextAndHtmlAreReadByEachRecipient)
{
    // 20 bytes of text and 1500 of filler make 1520, more than the 1000 bytes that Read's buffer
    // starts with.
    const std::string body = "Minutes of Monday.\r\n" + std::string(1500, 'm');
    for (int format : {0, 1}) {
        const std::string armour = Armour(body, format);
        // More than 3000 bytes means at least four calls when fed in pieces of 1000.
        ASSERT_GT(armour.size(), 3000u);
        EXPECT_EQ(armour.find(format ? "<html>" : "-----BEGIN ORVANTA MESSAGE BLOCK V3-----\r\nProtected for you."),
                  0u);
        if (format) {
            EXPECT_NE(armour.find("charset=windows-1252"), std::string::npos);
        }
        for (const char* who : {"bob@open.test", "cid@open.test", "dan@open.test"}) {
            for (size_t piece : {1u, 1000u, 0u}) {
                // Single bytes take thousands of calls, so one recipient is enough for them. That
                // makes 3 + 2 + 2 = 7 readings for each format.
                if (piece == 1 && std::string(who) != "bob@open.test") continue;
                SCOPED_TRACE(testing::Message() << format << " " << who << " fed in pieces of " << piece);
                // A new reader for each reading, so that no earlier choice of recipient carries
                // over.
                std::shared_ptr<ToskPostvaneReader> reader = lib->NewPostvaneReader();
                reader->SetTransport(lib->Transport());
                // Compared as a bool so that a failure does not print both bodies.
                EXPECT_TRUE(Read(*reader, armour, piece, who) == body);
                EXPECT_EQ(chooses, 1);
                EXPECT_EQ(reader->Version(), 3u);
                EXPECT_EQ(reader->ContentType(), "text/plain");
                EXPECT_EQ(reader->Charset(), "utf-8");
                EXPECT_EQ(reader->SignerName(), "ann@open.test");
                EXPECT_EQ(reader->Verify(ToskLib::TnTimeFromLocalUnixTime(std::time(nullptr))), std::set<uint32_t>{});
            }
        }
    }
}

TEST_F(ToskArmourTest, WriteAllWithoutAnEndedMessageThrows)
{
    std::shared_ptr<ToskQLNWriter> writer = lib->NewQLN2Writer();
    writer->SetTransport(lib->Transport());
    writer->SetSenderId(Person("ann@open.test"));
    std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
    list->Add(Person("bob@open.test"));
    writer->SetRecipientList(list);
    writer->WriteInit();
    std::shared_ptr<ToskPVWriter> armour = writer->NewPVWriter();
    ASSERT_TRUE(armour);
    // Neither taking the armour writer nor its WriteInit is where the open message is noticed; the
    // refusal is expected from WriteAll.
    armour->WriteInit();
    std::ostringstream out;
    // The page writer's input was never ended: its raw index cannot be had.
    EXPECT_EQ(StatusOf([&] { armour->WriteAll(out); }), TN_ERROR_INVALID_CALL_ORDER);
}

}  // namespace
}  // namespace tosktest
