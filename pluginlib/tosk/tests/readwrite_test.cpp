// The protected-file writer and reader and the secure-mail reader against the local district:
// a file written for two recipients and its sender is read by each of the three in pieces of 1 and
// 1000 bytes and whole, with the recipient choice handed back; signatures that verify, that fail
// on one flipped byte of signed content and that are missing; version-1 armour with its charsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "district_fixture.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskReader.h"
#include "pluginlib/ToskWriter.h"
#include "tn/algorithm.h"
#include "tn/certvfy.h"
#include "tn/crypto.h"
#include "tn/pkcs7.h"
#include "tn/postvane.h"
#include "tn/status.h"
#include "tn/symmetric.h"

namespace tosktest {
namespace {

using Bytes = std::vector<unsigned char>;

// Fills n bytes that do not repeat every 256: i * 29 alone would, so i >> 7 shifts the values by
// one more after each 128 bytes. Byte 0 is 0 while byte 256 is 2, so a block that is lost, doubled
// or swapped on the way shows in the comparison.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 29 + (i >> 7));
    return b;
}

// The moment handed to Verify, made from Unix seconds by the library's own conversion.
TnTime Now()
{
    return ToskLib::TnTimeFromLocalUnixTime(static_cast<int64_t>(std::time(nullptr)));
}

Bytes ToBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// WriteFile makes its input through the file writer, while SignedEnvelope calls the toolkit
// directly, so that it can spoil the signature or leave it out. AsFile and AsArmour then wrap its
// DER for the file reader and the mail reader. Whichever reader is used, a question for the
// recipient is answered through Choose.
class ToskReadWriteTest : public ToskDistrictTest {
protected:
    // Chooses the recipient with the given address through a fresh slate.
    void Choose(ToskReaderCore& reader, const std::string& who)
    {
        ToskIdentitySlate slate;
        reader.FillSlate(slate);
        const std::vector<TnIdentityObject*>& ids = slate.Identities();
        bool found = false;
        // Null entries are skipped. Should the address stand in the slate twice, the later one is
        // chosen.
        for (uint32_t i = 0; i < ids.size(); ++i) {
            if (ids[i] && ToskIdentity::CommonNameFromIdentityObject(ids[i]) == who) {
                slate.SetChosen(i);
                found = true;
            }
        }
        // A failed ASSERT leaves this helper only: the index is not set, chooses is not counted,
        // and the caller carries on.
        ASSERT_TRUE(found) << who;
        // The reader gets the index the slate gives for its choice, not the loop's position i.
        reader.SetRecipientIndex(slate.ChosenListIndex());
        ++chooses;
    }

    // Writes content as ann's file in pieces of at most chunk bytes and joins what each call gives
    // out. With 2500 bytes and a chunk of 1000 the updates carry 1000, 1000 and 500. A chunk of 0
    // would never advance pos, so it must be at least 1.
    Bytes WriteFile(const Bytes& content, size_t chunk, const std::vector<std::string>& to)
    {
        std::shared_ptr<ToskFileWriter> writer = lib->NewFileWriter();
        writer->SetTransport(lib->Transport());
        writer->SetStorage(storage);
        // SetRecipientList adds a sender that is already set, so this has to come first. That is
        // how ann, who is not named in `to`, can read the file as well.
        writer->SetSenderId(Person("ann@open.test"));
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        for (const std::string& who : to) list->Add(Person(who));
        writer->SetRecipientList(list);
        writer->SetFileName("report.txt");
        writer->SetDataLen(static_cast<uint32_t>(content.size()));
        writer->WriteInit();
        Bytes out;
        for (size_t pos = 0; pos < content.size(); pos += chunk) {
            size_t n = std::min(chunk, content.size() - pos);
            writer->WriteUpdate(content.data() + pos, static_cast<uint32_t>(n));
            // Produced speaks of the latest update, so its bytes are taken before the next one.
            out.insert(out.end(), writer->Output(), writer->Output() + writer->Produced());
        }
        uint32_t length = 0;
        const unsigned char* last = writer->WriteFinal(&length);
        if (last) out.insert(out.end(), last, last + length);
        return out;
    }

    // Reads through the file reader in pieces (0: whole), choosing `who` when asked.
    Bytes ReadFile(ToskFileReader& reader, const Bytes& file, size_t piece, const std::string& who)
    {
        EXPECT_EQ(TnLeafvaneReadInit(reader.Handle()), 0);
        reader.SetTransport(lib->Transport());
        Bytes out;
        size_t pos = 0;
        // The guard ends a read that makes no headway, such as one where Choose finds nobody and
        // the same question keeps coming back.
        for (int guard = 0; pos < file.size() && guard < 10000000; ++guard) {
            size_t n = piece ? std::min(piece, file.size() - pos) : file.size() - pos;
            uint32_t consumed = 0;
            try {
                uint32_t produced = reader.Update(file.data() + pos, static_cast<uint32_t>(n), &consumed);
                out.insert(out.end(), reader.Output(), reader.Output() + produced);
            } catch (const ToskException& e) {
                // consumed also counts on the throwing path: bytes taken before the question must
                // not be given a second time. The rest of the piece is offered again in the next
                // turn, once the recipient is set.
                pos += consumed;
                // Any other code goes on to the caller, so a test can look at the status of a
                // failed read.
                if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
                Choose(reader, who);
                continue;
            }
            pos += consumed;
        }
        uint32_t length = 0;
        const unsigned char* last = reader.ReadFinal(&length);
        if (last) out.insert(out.end(), last, last + length);
        return out;
    }

    // One DER element.
    static Bytes Tlv(unsigned char tag, const Bytes& content)
    {
        Bytes out{tag};
        size_t n = content.size();
        // Lengths below 128 take a single byte, longer ones 0x82 and two bytes with the high byte
        // first: a content of 300 bytes gets 82 01 2C. Two bytes hold at most 65535, so nothing
        // longer may be passed in.
        if (n < 128) {
            out.push_back(static_cast<unsigned char>(n));
        } else {
            out.push_back(0x82);
            out.push_back(static_cast<unsigned char>(n >> 8));
            out.push_back(static_cast<unsigned char>(n));
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    }
    static Bytes Cat(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Signed data of text made for the sender ann, with one byte of its content flipped after
    // signing when asked, or signed data without any signer, enveloped for bob.
    Bytes SignedEnvelope(const std::string& text, bool sign, bool flip)
    {
        Bytes inner = ToBytes(text);
        uint32_t needed = 0;
        // Without a signer the signed data is put together by hand, from the inside out: the text
        // is wrapped as data, then joined with the fields around it. The last field is a set of
        // length 0, which leaves no place for a signer.
        if (!sign) {
            const Bytes p7 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
            // Both identifiers start with p7 and differ in their last byte, 1 for data and 2 for
            // signed data.
            Bytes dataOid = p7, signedOid = p7;
            dataOid.push_back(1);
            signedOid.push_back(2);
            Bytes content = Tlv(0x30, Cat({Tlv(0x06, dataOid), Tlv(0xA0, Tlv(0x04, inner))}));
            const Bytes sha1 = {0x31, 0x0B, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
            Bytes body = Tlv(0x30, Cat({Bytes{0x02, 0x01, 0x01}, sha1, content, Bytes{0x31, 0x00}}));
            inner = Tlv(0x30, Cat({Tlv(0x06, signedOid), Tlv(0xA0, body)}));
        } else {
            TnPkcs7Object* signer = nullptr;
            // EXPECT is used throughout because a fatal assertion can only stand in a function
            // that returns void, and this one returns the bytes.
            EXPECT_EQ(TnCreatePkcs7Object(lib->LibCtx(), TnPkcs7ImplWriteSignedDSA, nullptr, &signer), 0);
            std::shared_ptr<ToskIdentity> ann = Person("ann@open.test");
            EXPECT_EQ(TnSetPkcs7Param(signer, TnPkcs7ParamSignerId, ann->Handle()), 0);
            EXPECT_EQ(TnPkcs7WriteInit(signer, nullptr, nullptr, nullptr, nullptr), 0);
            // The first call passes no buffer and only asks for the size: it answers
            // TN_ERROR_BUFFER_TOO_SMALL and leaves the size in needed. The second call gets the
            // same input and does the writing. The envelope below is made with the same pair of
            // calls.
            EXPECT_EQ(TnPkcs7WriteFinal(signer, nullptr, inner.data(), static_cast<uint32_t>(inner.size()), nullptr, 0,
                                        &needed),
                      TN_ERROR_BUFFER_TOO_SMALL);
            Bytes signedData(needed);
            EXPECT_EQ(TnPkcs7WriteFinal(signer, nullptr, inner.data(), static_cast<uint32_t>(inner.size()),
                                        signedData.data(), needed, &needed),
                      0);
            TnDestroyPkcs7Object(&signer);
            if (flip) {
                // The flip turns the h of hello (0x68) into H (0x48). No length changes, so the
                // structure around it can still be parsed and only the signed content differs. A
                // text that is to be flipped must contain this word.
                const std::string mark = "hello";
                auto at = std::search(signedData.begin(), signedData.end(), mark.begin(), mark.end());
                EXPECT_NE(at, signedData.end());
                *at ^= 0x20;
            }
            inner = signedData;
        }
        TnPkcs7Object* envelope = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(lib->LibCtx(), TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &envelope), 0);
        EXPECT_EQ(TnSetPkcs7Param(envelope, TnPkcs7ParamEnvAES128CBC, nullptr), 0);
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        // This list goes to the envelope directly and not through a file writer, so ann is not
        // added to it and the message is read as bob.
        list->Add(Person("bob@open.test"));
        EXPECT_EQ(TnSetPkcs7Param(envelope, TnPkcs7ParamRecipientList, list->Handle()), 0);
        EXPECT_EQ(TnPkcs7WriteInit(envelope, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(TnPkcs7WriteFinal(envelope, nullptr, inner.data(), static_cast<uint32_t>(inner.size()), nullptr, 0,
                                    &needed),
                  TN_ERROR_BUFFER_TOO_SMALL);
        Bytes der(needed);
        EXPECT_EQ(TnPkcs7WriteFinal(envelope, nullptr, inner.data(), static_cast<uint32_t>(inner.size()), der.data(),
                                    needed, &needed),
                  0);
        TnDestroyPkcs7Object(&envelope);
        return der;
    }

    // The file form is a text header closed by an empty line, followed by the raw DER without
    // Base64.
    Bytes AsFile(const Bytes& der)
    {
        Bytes file = ToBytes("version: 1\r\n\r\n");
        file.insert(file.end(), der.begin(), der.end());
        return file;
    }

    // Version-1 armour: the marker lines around the Base64 of the DER.
    Bytes AsArmour(const Bytes& der)
    {
        TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
        TnAlgorithmObject* coder = nullptr;
        EXPECT_EQ(TnCreateAlgorithmObject(lib->LibCtx(), TnAlgorithmImplBase64, &info, &coder), 0);
        EXPECT_EQ(TnEncodeInit(coder), 0);
        // Base64 makes four characters of three bytes and adds line ends, so twice the size plus
        // 100 leaves room: 300 bytes become 400 characters in a buffer of 700.
        Bytes body(der.size() * 2 + 100);
        uint32_t produced = 0;
        EXPECT_EQ(TnEncodeFinal(coder, nullptr, der.data(), static_cast<uint32_t>(der.size()), body.data(),
                                static_cast<uint32_t>(body.size()), &produced),
                  0);
        TnDestroyAlgorithmObject(&coder);
        // No line end is added between the body and the END marker; the encoder's own has to close
        // the last Base64 line.
        return ToBytes("-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\n-----BEGIN ORVANTA SECURE BLOCK V1-----\r\n" +
                       std::string(body.begin(), body.begin() + produced) +
                       "-----END ORVANTA SECURE BLOCK V1-----\r\n-----END ORVANTA MESSAGE BLOCK V1-----\r\n");
    }

    // Questions answered by Choose since this was last set to 0. A test that counts them over
    // several readers resets it for each.
    int chooses = 0;
};

// One-byte reads are done only on the file that was written byte by byte, so there are 3 people
// times (3 + 2 + 2) piece sizes, 21 reads in all, each with a new reader.
TEST_F(ToskReadWriteTest, FileWrittenForTwoIsReadByThemAndTheSenderInAnyPieces)
{
    Bytes content = Pattern(2500);
    for (size_t chunk : {1u, 1000u, 2500u}) {
        SCOPED_TRACE(testing::Message() << "writes of " << chunk);
        Bytes file = WriteFile(content, chunk, {"bob@open.test", "cid@open.test"});
        ASSERT_GT(file.size(), content.size());
        for (const char* who : {"ann@open.test", "bob@open.test", "cid@open.test"}) {
            for (size_t piece : {1u, 1000u, 0u}) {
                if (piece == 1 && chunk != 1) continue;
                SCOPED_TRACE(testing::Message() << who << " in reads of " << piece);
                std::shared_ptr<ToskFileReader> reader = lib->NewFileReader();
                chooses = 0;
                EXPECT_EQ(ReadFile(*reader, file, piece, who), content);
                // The recipient is asked for once per read, even when the file arrives a byte at a
                // time: after the choice the question does not come back.
                EXPECT_EQ(chooses, 1);
                EXPECT_EQ(reader->FileName(), "report.txt");
                EXPECT_EQ(reader->SignerName(), "ann@open.test");
                // rfind from position 0 tests for a prefix, so a district name with a suffix such
                // as #1 passes.
                EXPECT_EQ(reader->SignerDistrict().rfind("open.test", 0), 0u) << reader->SignerDistrict();
                // Verify returns the reasons that speak against the signature; an empty set means
                // that it holds.
                EXPECT_EQ(reader->Verify(Now()), std::set<uint32_t>{});
                // The year starts as 1, so the check against 2020 passes only if MessageTime
                // filled the value in.
                TnTime time{1, 2, 3, 4, 5, 6};
                reader->MessageTime(time);
                EXPECT_GE(time.year, 2020);
            }
        }
    }
}

// SetRecipientList works on the caller's own list. Without a sender the count stays at 1; with ann
// set, the same list grows to 2, so a list used for one writer carries that writer's sender into
// the next.
TEST_F(ToskReadWriteTest, WriterWithoutSenderHandsTheListOverUnchanged)
{
    std::shared_ptr<ToskFileWriter> writer = lib->NewFileWriter();
    std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
    list->Add(Person("bob@open.test"));
    writer->SetRecipientList(list);
    EXPECT_EQ(ToskIdentityList::Count(list->Handle()), 1u);
    std::shared_ptr<ToskFileWriter> withSender = lib->NewFileWriter();
    withSender->SetSenderId(Person("ann@open.test"));
    withSender->SetRecipientList(list);
    EXPECT_EQ(ToskIdentityList::Count(list->Handle()), 2u);
}

// A bad or missing signature does not stop the reading: all three cases are read with status 0,
// and only Verify tells them apart. It is asked after ReadFinal, when the whole content has gone
// through the reader.
TEST_F(ToskReadWriteTest, VerifyGivesTheReasonsOfAFailure)
{
    const std::string text = "content-type: application/octet-stream; file-name=a.txt;\r\n\r\nhello there";
    struct Case {
        const char* name;
        bool sign, flip;
    } cases[] = {{"good signature", true, false}, {"flipped signed byte", true, true}, {"no signer", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = AsFile(SignedEnvelope(text, c.sign, c.flip));
        std::shared_ptr<ToskFileReader> reader = lib->NewFileReader();
        Bytes content;
        ASSERT_EQ(StatusOf([&] { content = ReadFile(*reader, file, 0, "bob@open.test"); }), 0);
        std::set<uint32_t> reasons = reader->Verify(Now());
        if (!c.sign) {
            // With no signer the set holds 0xFF08 alone, and the signer's name and district are
            // empty strings rather than errors.
            EXPECT_EQ(reasons, std::set<uint32_t>{0xFF08});
            EXPECT_EQ(reader->SignerName(), "");
            EXPECT_EQ(reader->SignerDistrict(), "");
        } else if (c.flip) {
            EXPECT_FALSE(reasons.empty());
            // Where there is a signer but the check fails, the set holds other reasons and 0xFF08
            // is not among them.
            EXPECT_EQ(reasons.count(0xFF08), 0u) << "the check recorded its reasons";
        } else {
            EXPECT_EQ(reasons, std::set<uint32_t>{});
            EXPECT_EQ(reader->SignerName(), "ann@open.test");
        }
    }
}

// Feeds the armour through the C functions, which report the question for the recipient as a
// status where the reader's own Update throws, so the loop here differs from ReadFile.
TEST_F(ToskReadWriteTest, VersionOneMailGivesUtf8CharsetsAndItsVersion)
{
    Bytes armour = AsArmour(SignedEnvelope("content-type: text/plain\r\n\r\nhello mail", true, false));
    std::shared_ptr<ToskPostvaneReader> reader = lib->NewPostvaneReader();
    reader->SetTransport(lib->Transport());
    ASSERT_EQ(TnPostvaneReadInit(reader->Handle()), 0);
    Bytes out(4096), content;
    size_t pos = 0;
    while (pos < armour.size()) {
        uint32_t consumed = 0, produced = 0;
        int status =
            TnPostvaneReadUpdate(reader->Handle(), armour.data() + pos, static_cast<uint32_t>(armour.size() - pos),
                                 &consumed, out.data(), static_cast<uint32_t>(out.size()), &produced);
        // Both counts are applied before the status is looked at, so bytes taken or given out
        // together with the question are neither repeated nor lost.
        pos += consumed;
        content.insert(content.end(), out.begin(), out.begin() + produced);
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            Choose(*reader, "bob@open.test");
            continue;
        }
        ASSERT_EQ(status, 0);
        // A call that neither takes nor gives anything would repeat without end. Whatever is left
        // of the armour then goes to ReadFinal.
        if (consumed == 0 && produced == 0) break;
    }
    uint32_t consumed = 0, produced = 0;
    reader->ReadFinal(armour.data() + pos, static_cast<uint32_t>(armour.size() - pos), &consumed, out.data(),
                      static_cast<uint32_t>(out.size()), &produced);
    content.insert(content.end(), out.begin(), out.begin() + produced);
    // The content-type header inside the signed text is not part of the output; ContentType gives
    // its value instead.
    EXPECT_EQ(std::string(content.begin(), content.end()), "hello mail");
    EXPECT_EQ(reader->Version(), 1u);
    EXPECT_EQ(reader->ContentType(), "text/plain");
    // These lines are dropped; the ones checked below are taken after both charset calls have run.
    Lines("KrPluginLib.ToskPostvaneReader");
    // For a version 1 message both getters answer utf-8 and log the toolkit's failure instead of
    // passing it on. The checks compare whole log lines, so a change to the wording of either
    // message breaks them.
    EXPECT_EQ(reader->Charset(), "utf-8");
    EXPECT_EQ(reader->OriginalCharset(), "utf-8");
    std::vector<std::string> lines = Lines("KrPluginLib.ToskPostvaneReader");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "5:Charset: Exception when reading the charset of the message, must be V1 message. can "
                        "ignore TN_ERROR_INVALID_POSTVANE_OBJ toolkit error."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "5:OriginalCharset: Exception when reading the OriginalCharset of the message, must be V1 "
                        "message. can ignore TN_ERROR_INVALID_POSTVANE_OBJ toolkit error."),
              lines.end());
    EXPECT_EQ(reader->SignerName(), "ann@open.test");
    EXPECT_EQ(reader->Verify(Now()), std::set<uint32_t>{});
}

}  // namespace
}  // namespace tosktest
