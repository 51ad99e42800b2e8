// The reader driving over protected files written by the toolkit's writer for two recipients and
// their sender: the chunked feed equals a whole feed, the key of the chosen recipient is fetched,
// and the signature grades.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "engine_fixture.h"
#include "platform/com_ptr.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskReader.h"
#include "pluginlib/ToskWriter.h"
#include "tn/postvane.h"

namespace enginetest {
namespace {

class ReaderFilesTest : public DistrictEngineTest {
protected:
    // The same reader fed the whole input at once, choosing the recipient the driving chose.
    std::string WholeFeed(const std::string& file, uint32_t chosen)
    {
        std::shared_ptr<ToskFileReader> reader = NewReader();
        StartReading(*reader);
        std::string out;
        size_t pos = 0;
        while (pos < file.size()) {
            uint32_t consumed = 0;
            try {
                const uint32_t produced = reader->Update(reinterpret_cast<const unsigned char*>(file.data()) + pos,
                                                         static_cast<uint32_t>(file.size() - pos), &consumed);
                out.append(reinterpret_cast<const char*>(reader->Output()), produced);
            } catch (const ToskException& e) {
                if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
                reader->SetRecipientIndex(chosen);
            }
            pos += consumed;
        }
        uint32_t length = 0;
        const unsigned char* last = reader->ReadFinal(&length);
        if (last) out.append(reinterpret_cast<const char*>(last), length);
        return out;
    }
};

TEST_F(ReaderFilesTest, ChunkedDrivingEqualsAWholeFeed)
{
    std::string content;
    for (int i = 0; i < 70000; ++i) content += static_cast<char>(i * 31 + (i >> 9));
    const std::string file = WriteFile(content);
    ASSERT_GT(file.size(), content.size());

    // Nothing held: the person picks rita, whose key is fetched.
    user->picks = {1};
    std::shared_ptr<ToskFileReader> reader = NewReader();
    auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
    GetOutputFromInput(std::static_pointer_cast<KrOutputStream>(output), InputOf(file),
                       std::static_pointer_cast<KrUser>(user), std::static_pointer_cast<KrStored>(store), reader);
    EXPECT_TRUE(output->Contents() == content);
    ASSERT_EQ(user->pickedFrom.size(), 3u);
    EXPECT_EQ(user->pickedFrom.front(), u"<ann@open.test|open.test>");
    EXPECT_EQ(Sql("select user_email || ' ' || has_decryptkey from UserEnrollments, IBEIdentities where "
                  "UserEnrollments.self_id = IBEIdentities.enrollment_id"),
              "rita@open.test 1");

    // The signature: the sender signed, in whatever case the host gives her address.
    EXPECT_EQ(
        GetSignatureCodeFromReader(reader, std::make_shared<ReceivedMessage>(0, KrStringList{u"ANN@open.test"}), 0), 1);
    EXPECT_EQ(
        GetSignatureCodeFromReader(reader, std::make_shared<ReceivedMessage>(0, KrStringList{u"tom@open.test"}), 0), 3);

    // The key is held now: the same recipient is taken without asking, and a reader fed whole
    // with that choice gives the same bytes.
    user->calls.clear();
    user->confirms = {true};
    std::shared_ptr<ToskFileReader> again = NewReader();
    auto second = std::make_shared<KrOutputStreamStringStreamImpl>();
    std::shared_ptr<KrInputStream> input = InputOf(file);
    StartReading(*again);
    UpdateReaderUntilRecipientChoiceEvent(again, input);
    auto slate = std::make_shared<ToskIdentitySlate>();
    again->FillSlate(*slate);
    PickRecipientInReader(again, std::static_pointer_cast<KrUser>(user), std::static_pointer_cast<KrStored>(store));
    EXPECT_EQ(user->calls, (std::vector<std::string>{"ConfirmSelectedIdentity rita@open.test open.test"}));
    UpdateReaderUntilDone(again, input, std::static_pointer_cast<KrOutputStream>(second));
    EXPECT_TRUE(second->Contents() == content);
    slate->SetChosen(1);
    EXPECT_TRUE(WholeFeed(file, slate->ChosenListIndex()) == content);

    // An input that ends before the reader asks: the reader has no recipient list to give, and the
    // driving fails rather than produce anything.
    user->picks = {1};
    auto nothing = std::make_shared<KrOutputStreamStringStreamImpl>();
    EXPECT_THROW(GetOutputFromInput(std::static_pointer_cast<KrOutputStream>(nothing), InputOf(file.substr(0, 20)),
                                    std::static_pointer_cast<KrUser>(user), std::static_pointer_cast<KrStored>(store),
                                    NewReader()),
                 ToskException);
    EXPECT_TRUE(nothing->Contents().empty());
}

}  // namespace
}  // namespace enginetest
