/*
 * Builds version-1 messages, the pages that wrap them and damaged copies, for tests that need such
 * input. NewWriter sets up a file writer and starts it; WriteVersion1 then runs the content
 * through it, and BodyArmour hands it to the armour helper. ReaderPage and DocumentPage put the
 * result into the hidden QPTdata field of an HTML page. MakeDamagedPlan uses both writing paths
 * and derives its broken variants from the finished file.
 */
#include "legacy_messages.h"

#include <gtest/gtest.h>

#include "../../../toolkit/ibe/postvane/tests/pvarmour.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskWriter.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/symmetric.h"

namespace enginetest {

namespace {

std::string Base64Lines(TnLibCtx* lib, const std::string& bytes)
{
    TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
    TnAlgorithmObject* coder = nullptr;
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &info, &coder), 0);
    EXPECT_EQ(TnEncodeInit(coder), 0);
    // Base64 turns 3 bytes into 4 characters, so twice the input leaves room for the line ends
    // too, and the extra 100 covers very short or empty input. The string is cut to the produced
    // length afterwards.
    std::string out(bytes.size() * 2 + 100, '\0');
    uint32_t produced = 0;
    EXPECT_EQ(TnEncodeFinal(coder, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()), reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<uint32_t>(out.size()), &produced),
              0);
    TnDestroyAlgorithmObject(&coder);
    out.resize(produced);
    return out;
}

// A version-1 file writer from the sender for the recipient, write-initialised.
std::shared_ptr<ToskFileWriter> NewWriter(ToskLib& lib, const std::shared_ptr<ToskStorage>& storage,
                                          const std::string& sender, const std::string& recipient,
                                          const std::string& content, const std::string& name)
{
    // Everything is set before WriteInit, including the total length, so the caller must then feed
    // exactly the content given here. An empty name leaves the file name unset.
    std::shared_ptr<ToskFileWriter> writer = lib.NewFileWriter();
    writer->SetTransport(lib.Transport());
    writer->SetStorage(storage);
    auto person = [&](const std::string& address) {
        std::shared_ptr<ToskIdentity> identity = lib.NewIdentity();
        identity->SetEmail(address);
        return identity;
    };
    writer->SetSenderId(person(sender));
    std::shared_ptr<ToskIdentityList> list = lib.NewIdentityList();
    list->Add(person(recipient));
    writer->SetRecipientList(list);
    if (!name.empty()) writer->SetFileName(name);
    writer->SetDataLen(static_cast<uint32_t>(content.size()));
    writer->WriteInit();
    return writer;
}

}  // namespace

std::string WriteVersion1(ToskLib& lib, const std::shared_ptr<ToskStorage>& storage, const std::string& sender,
                          const std::string& recipient, const std::string& content, const std::string& name,
                          bool armour)
{
    std::shared_ptr<ToskFileWriter> writer = NewWriter(lib, storage, sender, recipient, content, name);
    // The armour is attached after WriteInit but before the first content byte goes in, so all
    // output collected below comes from the armoured writer.
    if (armour) pvtest::MakeArmourWriter(lib.LibCtx(), writer->Handle(), "Sent protected.");
    std::string out;
    writer->WriteUpdate(reinterpret_cast<const unsigned char*>(content.data()), static_cast<uint32_t>(content.size()));
    // The output of the update is taken before WriteFinal is called, which keeps the pieces in
    // order. The final step may return no data, hence the null check.
    out.append(reinterpret_cast<const char*>(writer->Output()), writer->Produced());
    uint32_t length = 0;
    const unsigned char* last = writer->WriteFinal(&length);
    if (last) out.append(reinterpret_cast<const char*>(last), length);
    return out;
}

std::string BodyArmour(ToskLib& lib, const std::shared_ptr<ToskStorage>& storage, const std::string& sender,
                       const std::string& recipient, const std::string& contentType, const std::string& body)
{
    // The body is needed twice: here for the length the writer announces, and below as the text to
    // be armoured. No file name is given.
    std::shared_ptr<ToskFileWriter> writer = NewWriter(lib, storage, sender, recipient, body, "");
    return pvtest::BodyArmour(lib.LibCtx(), writer->Handle(), contentType, body, "Sent protected.");
}

// Takes text that is already armoured and inserts it unchanged, so it must be fit for a
// double-quoted attribute.
std::string ReaderPage(const std::string& armour)
{
    return "<html><head>\r\n<meta name=\"OrvantaQPTVersion\" content=\"1\">\r\n"
           "<meta name=\"OrvantaQPTType\" content=\"OrvantaQPTMsg\">\r\n</head><body>\r\n"
           "<input type=\"hidden\" name=\"QPTdata\" value=\"" +
           armour + "\">\r\n</body></html>\r\n";
}

// Unlike ReaderPage, this takes the raw bytes of a file and encodes them itself, so it expects the
// output of WriteVersion1 without armour.
std::string DocumentPage(ToskLib& lib, const std::string& file)
{
    return "<html><head>\r\n<meta name=\"OrvantaQPTVersion\" content=\"1\">\r\n"
           "<meta name=\"OrvantaQPTType\" content=\"OrvantaQPTDoc\">\r\n</head><body>\r\n"
           "<input type=\"hidden\" name=\"QPTtype\" value=\"OrvantaQPTDoc\">\r\n"
           "<input type=\"hidden\" name=\"QPTdata\" value=\"" +
           Base64Lines(lib.LibCtx(), file) + "\">\r\n</body></html>\r\n";
}

DamagedPlan MakeDamagedPlan(ToskLib& lib, const std::shared_ptr<ToskStorage>& storage, const std::string& sender,
                            const std::string& recipient)
{
    DamagedPlan m;
    m.clear = "Bob, the plan for April.";
    m.plan.assign(20000, '\0');
    // A repeatable binary pattern. The product alone would repeat every 256 bytes; the shifted
    // index makes neighbouring blocks differ, for instance 0 at index 0 but 4 at index 256.
    for (std::size_t i = 0; i < m.plan.size(); ++i) m.plan[i] = static_cast<char>((i * 131) ^ (i >> 6));
    m.body = BodyArmour(lib, storage, sender, recipient, "text/plain", m.clear);
    m.file = WriteVersion1(lib, storage, sender, recipient, m.plan, "plan.bin", false);
    m.flipped = m.file;
    // Flips a single bit in the middle byte, so the file keeps its length and only its content is
    // wrong.
    m.flipped[m.flipped.size() / 2] = static_cast<char>(m.flipped[m.flipped.size() / 2] ^ 0x10);
    // Drops the last 100 bytes, so the file ends early. It must be longer than that, since for a
    // shorter one the subtraction would wrap and nothing would be cut; the 20000-byte plan sees to
    // it.
    m.cut = m.file.substr(0, m.file.size() - 100);
    return m;
}

}  // namespace enginetest
