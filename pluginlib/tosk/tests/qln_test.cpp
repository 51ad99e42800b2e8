// Browser-readable pages through the writer and reader wrappers against the local district: a
// page with a body and two attachments for three recipients, read by each of them with the page
// fed in pieces of 1 and 1000 bytes and whole, the recipient choice handed back and the signer
// checked; the writer's output past its first 3000-byte buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "district.h"
#include "district_fixture.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskReader.h"
#include "pluginlib/ToskWriter.h"
#include "tn/status.h"

namespace tosktest {
namespace {

// Escapes text for use as XML element content. It goes over the input once, character by
// character, so the ampersands it writes are not escaped again, while an entity already in the
// input is escaped and reads back as it was.
std::string XmlText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

class ToskQLNTest : public ToskDistrictTest {
protected:
    void SetUp() override
    {
        // The base comes first because it provides lib, which the policy below needs.
        ToskDistrictTest::SetUp();
        // The template is itself markup, so it has to be escaped to travel as the text of one
        // element. Unescaped, its tags would become part of the policy.
        const std::string policy = "<clientPolicy version=\"2\">\n  <qlr2Template>" +
                                   XmlText(krdistrict::TestQln2Template()) + "</qlr2Template>\n</clientPolicy>\n";
        // A fatal failure in SetUp makes googletest skip the test body, so no page is written
        // without the template.
        ASSERT_TRUE(lib->UpdatePolicy(lib->NewPolicy(policy.c_str())));
    }

    // Writes a page from ann to bob, cid and dan and returns it whole. Identities, recipients and
    // headers are set before WriteInit, then come the body, each file and the final part. What a
    // call produced is appended before the next call is made, because Output and Produced describe
    // the latest one.
    std::string Page(const std::string& body, const std::vector<std::pair<std::string, std::string>>& files)
    {
        std::shared_ptr<ToskQLNWriter> writer = lib->NewQLN2Writer();
        writer->SetTransport(lib->Transport());
        writer->SetSenderId(Person("ann@open.test"));
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        for (const char* who : {"bob@open.test", "cid@open.test", "dan@open.test"}) list->Add(Person(who));
        writer->SetRecipientList(list);
        EXPECT_EQ(writer->SupportedVersion(), 3u);
        writer->SetSubject("Quarterly figures");
        writer->SetPrimaryRecipients({"bob@open.test", "cid@open.test"});
        // An empty list leaves the names of the line above in place: the reader still finds bob
        // and cid as primary recipients.
        writer->SetPrimaryRecipients({});
        writer->SetCCRecipients({"dan@open.test"});
        writer->WriteInit();
        writer->EnsureOutputBuffer();
        std::string page;
        writer->WriteUpdate(reinterpret_cast<const unsigned char*>(body.data()), static_cast<uint32_t>(body.size()));
        page.append(reinterpret_cast<const char*>(writer->Output()), writer->Produced());
        for (const auto& [name, content] : files) {
            // The attachment is selected before its name and content are given, so that both go to
            // it and not to the entry before.
            writer->SelectAttachment();
            writer->SetFileName(name);
            writer->WriteUpdate(reinterpret_cast<const unsigned char*>(content.data()),
                                static_cast<uint32_t>(content.size()));
            page.append(reinterpret_cast<const char*>(writer->Output()), writer->Produced());
        }
        uint32_t length = 0;
        // The final part comes back as pointer and length instead of through Produced. It alone
        // has to exceed 3000 bytes, which proves that the buffer grew.
        const unsigned char* last = writer->WriteFinal(&length);
        EXPECT_GT(length, 3000u) << "the page outgrew the first buffer";
        if (last) page.append(reinterpret_cast<const char*>(last), length);
        return page;
    }

    // Finds the wanted recipient by name in a slate filled from the reader and hands the choice
    // back. Slots may be null and are skipped. The reader needs the index in its own list, so the
    // slate's position goes through ChosenListIndex first.
    void Choose(ToskQLNReader& reader, const std::string& who)
    {
        ToskIdentitySlate slate;
        reader.FillSlate(slate);
        const std::vector<TnIdentityObject*>& ids = slate.Identities();
        for (uint32_t i = 0; i < ids.size(); ++i)
            if (ids[i] && ToskIdentity::CommonNameFromIdentityObject(ids[i]) == who) slate.SetChosen(i);
        reader.SetRecipientIndex(slate.ChosenListIndex());
        ++chooses;
    }

    // Selects an entry; the first selection asks for the recipient and is made again.
    void Select(ToskQLNReader& reader, const std::string& who, const std::function<void()>& select)
    {
        // Only the request for a recipient is answered here, any other failure goes on to the
        // test. The second attempt is outside the try block, so a repeated request is a failure
        // too.
        try {
            select();
        } catch (const ToskException& e) {
            if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
            Choose(reader, who);
            select();
        }
    }

    // Reads the selected entry out.
    std::string Entry(ToskQLNReader& reader, const std::string& who)
    {
        std::string out;
        // The limit turns a reader that does not reach the end into a test failure instead of a
        // hang.
        for (int guard = 0; guard < 100000; ++guard) {
            try {
                // The page has been fed completely by now, so the call passes no input and only
                // draws output.
                uint32_t produced = reader.Update(nullptr, 0);
                out.append(reinterpret_cast<const char*>(reader.Output()), produced);
            } catch (const ToskException& e) {
                // The end of an entry is reported as an exception and is the normal way out of
                // this loop. After a recipient request, the choice is made and the next round
                // tries again.
                if (e.Code() == TN_ERROR_END_OF_STREAM) return out;
                if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
                Choose(reader, who);
            }
        }
        ADD_FAILURE() << "no end of the entry";
        return out;
    }

    int chooses = 0;
};

TEST_F(ToskQLNTest, PageWithBodyAndTwoAttachmentsIsReadByEachRecipient)
{
    const std::string body = "<p>Figures attached.</p>" + std::string(3000, 'b');
    const std::vector<std::pair<std::string, std::string>> files = {{"q1.csv", std::string(1500, '1')},
                                                                    {"q2.csv", std::string(2500, '2')}};
    const std::string page = Page(body, files);
    ASSERT_GT(page.size(), 3000u);
    for (const char* who : {"bob@open.test", "cid@open.test", "dan@open.test"}) {
        for (size_t piece : {1u, 1000u, 0u}) {
            // Feeding single bytes is done for bob alone, the other two read in thousands and
            // whole.
            if (piece == 1 && std::string(who) != "bob@open.test") continue;
            SCOPED_TRACE(testing::Message() << who << " fed in pieces of " << piece);
            std::shared_ptr<ToskQLNReader> reader = lib->NewQLN2Reader();
            reader->SetTransport(lib->Transport());
            reader->ReadInit();
            reader->EnsureOutputBuffer();
            auto* data = reinterpret_cast<const unsigned char*>(page.data());
            // The position moves by what the reader consumed, which may be less than what was
            // offered, and the rest is offered again. The assertion on consumed keeps a reader
            // that takes nothing from looping forever.
            for (size_t pos = 0; pos < page.size();) {
                uint32_t n = static_cast<uint32_t>(piece ? std::min(piece, page.size() - pos) : page.size() - pos);
                uint32_t consumed = 0;
                reader->Update(data + pos, n, &consumed);
                ASSERT_GT(consumed, 0u);
                pos += consumed;
            }
            chooses = 0;
            Select(*reader, who, [&] { reader->SelectBody(); });
            EXPECT_EQ(Entry(*reader, who), body);
            // One choice has to do for selecting the body and reading it to its end. The count is
            // taken before the attachments are read.
            EXPECT_EQ(chooses, 1);
            EXPECT_EQ(reader->ChosenName(), who);
            EXPECT_EQ(reader->RecipientNames().size(), 3u);
            EXPECT_EQ(reader->AttachmentCount(), 2u);
            for (uint32_t i = 0; i < 2; ++i) {
                Select(*reader, who, [&] { reader->SelectAttachment(i); });
                EXPECT_EQ(Entry(*reader, who), files[i].second);
                EXPECT_EQ(reader->FileName(), files[i].first);
            }
            EXPECT_EQ(reader->Subject(), "Quarterly figures");
            EXPECT_EQ(reader->PrimaryRecipients(), (std::vector<std::string>{"bob@open.test", "cid@open.test"}));
            EXPECT_EQ(reader->CCRecipients(), std::vector<std::string>{"dan@open.test"});
            EXPECT_EQ(reader->SignerName(), "ann@open.test");
            // An empty set means that verification has nothing to report. The current time is
            // converted first, as Verify takes the toolkit's time and not Unix time.
            EXPECT_EQ(reader->Verify(ToskLib::TnTimeFromLocalUnixTime(std::time(nullptr))), std::set<uint32_t>{});
            // An index past the recipient texts keeps the chosen texts and still reaches the toolkit.
            EXPECT_NE(StatusOf([&] { reader->SetRecipientIndex(7); }), 0);
            EXPECT_EQ(reader->ChosenName(), who);
        }
    }
}

}  // namespace
}  // namespace tosktest
