// Version-1 protected files: written in one streaming pass with exact sizes, read back in pieces
// of any size by each recipient, and checked independently with OpenSSL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pvfixture.h"
#include "tn/certvfy.h"

namespace pvtest {
namespace {

struct Opened {
    ReadResult read;
    std::string fileName;
    uint32_t signerCount = 0;
    int verified = -1;
};

Opened OpenFile(Toolkit& tk, const Bytes& file, const std::string& who, size_t piece = 0, size_t outSize = 4096)
{
    Opened o;
    TnLeafvaneObject* reader = NewFileReader(tk);
    o.read = Read(
        tk, reader, kFileApi, file, [piece](size_t) { return piece; }, outSize, who);
    if (o.read.status == 0) {
        const char* name = nullptr;
        if (TnGetLeafvaneParam(reader, TnLeafvaneParamFileName, &name) == 0) o.fileName = name;
        TnIdentityList* signers = nullptr;
        EXPECT_EQ(TnGetLeafvaneParam(reader, TnLeafvaneParamSignerList, &signers), 0);
        uint32_t highest = 0;
        if (signers) TnGetIdentityListCount(signers, &o.signerCount, &highest);
        EXPECT_EQ(
            TnLeafvaneVerify(reader, tk.policy, tk.storage, tk.transport, tk.verifier, nullptr, nullptr, &o.verified),
            0);
    }
    TnDestroyLeafvaneObject(&reader);
    return o;
}

TEST(Leafvane, WrittenFileStartsWithTheVersionLinesAndReadsBack)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(1000);
    Bytes file = ProtectFile(tk, content, {kBob}, true, 0, "report.txt", &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(file.size(), 15u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 14), "version: 1\r\n\r\n");
    EXPECT_EQ(file[14], 0x30);
    Opened o = OpenFile(tk, file, kBob);
    ASSERT_EQ(o.read.status, 0);
    EXPECT_EQ(o.read.content, content);
    EXPECT_EQ(o.fileName, "report.txt");
    EXPECT_EQ(o.signerCount, 1u);
    EXPECT_EQ(o.verified, 1);
}

// A name holding ";" (the descriptor's own separator, which also ends the name) reads back whole.
TEST(Leafvane, ANameHoldingTheSeparatorReadsBackWhole)
{
    Toolkit tk;
    for (const char* name : {"semi;x.txt", "a;b;c", ";lead.txt", "trail;", "plain.txt"}) {
        SCOPED_TRACE(name);
        int status = -1;
        const Bytes content = Pattern(40);
        const Bytes file = ProtectFile(tk, content, {kBob}, true, 0, name, &status);
        ASSERT_EQ(status, 0);
        const Opened o = OpenFile(tk, file, kBob);
        ASSERT_EQ(o.read.status, 0);
        EXPECT_EQ(o.fileName, name);
    }
}

TEST(Leafvane, EachRecipientReadsInAnyPiecesWithSmallBuffers)
{
    Toolkit tk;
    struct Case {
        size_t size;
        std::vector<size_t> pieces;  // 0: whole
    } cases[] = {{0, {0, 1}}, {1, {0, 1, 7}}, {1 << 20, {0, 4093}}};
    for (bool aes : {true, false}) {
        for (size_t count : {1, 3}) {
            std::vector<std::string> to = {kAnn, kBob, kCid};
            to.resize(count);
            for (const Case& c : cases) {
                Bytes content = Pattern(c.size, 5);
                int status = -1;
                Bytes file = ProtectFile(tk, content, to, aes, c.size > 4096 ? 65536 : 0, "in.dat", &status);
                ASSERT_EQ(status, 0);
                for (const std::string& who : to) {
                    for (size_t piece : c.pieces) {
                        Opened o = OpenFile(tk, file, who, piece, 16);
                        ASSERT_EQ(o.read.status, 0) << aes << " " << count << " " << c.size << " " << piece;
                        EXPECT_TRUE(o.read.content == content);
                        EXPECT_EQ(o.read.chooseCount, 1);
                        EXPECT_EQ(o.fileName, "in.dat");
                        EXPECT_EQ(o.signerCount, 1u);
                        EXPECT_EQ(o.verified, 1);
                    }
                }
                // Someone the file was not written for is not among its recipients.
                Opened o = OpenFile(tk, file, kDan);
                EXPECT_EQ(o.read.status, TN_ERROR_ENTRY_NOT_FOUND);
            }
        }
    }
}

// A version-1 file with its header lines replaced.
Bytes WithHeader(const Bytes& file, const std::string& header)
{
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), file.begin() + 14, file.end());
    return out;
}

TEST(Leafvane, ClearHeaderCases)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(300);
    Bytes file = ProtectFile(tk, content, {kBob}, true, 0, "h", &status);
    ASSERT_EQ(status, 0);
    struct Case {
        std::string header;
        int status;
    } cases[] = {
        {"", 0},
        {"version: 1\n\n", 0},
        {"version: 1\r\r", 0},
        {"version: 1\r\n\n", 0},
        {"version: 2\r\n\r\n", TN_ERROR_INVALID_LEAFVANE_MSG},
        {"version: 1x\r\n\r\n", TN_ERROR_INVALID_LEAFVANE_MSG},
        {"version: 1 \r\n\r\n", TN_ERROR_INVALID_LEAFVANE_MSG},
        {"version: \r\n\r\n", TN_ERROR_INVALID_LEAFVANE_MSG},
        {"version: 1\r\nx\r\n", TN_ERROR_INVALID_LEAFVANE_MSG},
        {"version: 1\r\n \r\n", TN_ERROR_INVALID_LEAFVANE_MSG},
        {"vorsion: 1\r\n\r\n", TN_ERROR_INVALID_LEAFVANE_MSG},
    };
    for (const Case& c : cases) {
        Bytes input = WithHeader(file, c.header);
        for (size_t piece : {0, 1, 5}) {
            Opened o = OpenFile(tk, input, kBob, piece);
            EXPECT_EQ(o.read.status, c.status) << c.header << " " << piece;
            if (c.status == 0) {
                EXPECT_TRUE(o.read.content == content);
            }
        }
    }
}

TEST(Leafvane, FirstLineIsDecidedWithoutWaitingForItsEnd)
{
    Toolkit tk;
    // A "v" line longer than the version line is refused as soon as it is longer.
    TnLeafvaneObject* reader = NewFileReader(tk);
    std::string line = "version: 1 and more and more";
    uint32_t taken = 0, produced = 0;
    unsigned char out[16];
    int status = 0;
    size_t fed = 0;
    for (; fed < line.size() && status == 0; ++fed)
        status = TnLeafvaneReadUpdate(reader, reinterpret_cast<const unsigned char*>(line.data()) + fed, 1, &taken, out,
                                      sizeof out, &produced);
    EXPECT_EQ(status, TN_ERROR_INVALID_LEAFVANE_MSG);
    EXPECT_EQ(fed, 11u);
    TnDestroyLeafvaneObject(&reader);

    // Without the header, the body goes to the envelope from its first byte on: a body without
    // any line end still reaches the recipient question.
    int written = -1;
    Bytes file = ProtectFile(tk, Pattern(50), {kBob}, true, 0, "n", &written);
    ASSERT_EQ(written, 0);
    Bytes body(file.begin() + 14, file.end());
    reader = NewFileReader(tk);
    status = 0;
    size_t pos = 0;
    while (pos < body.size() && status == 0) {
        status = TnLeafvaneReadUpdate(reader, body.data() + pos, 1, &taken, out, sizeof out, &produced);
        pos += taken;
    }
    EXPECT_EQ(status, TN_ERROR_CHOOSE_RECIPIENT);
    EXPECT_LT(pos, 600u);
    TnDestroyLeafvaneObject(&reader);
}

// Reading streams: the clear bytes come out as the input that holds them goes in, also for a
// caller that grows its buffer on 22 and feeds the next piece, so the memory a reader needs does
// not grow with the file. Only the headers, the cipher's held-back block and about two pieces may
// stand between input and output. Armour carries over seven bytes in ten characters.
TEST(Leafvane, OutputKeepsUpWithTheInput)
{
    Toolkit tk;
    constexpr size_t kSize = 4 << 20, kPiece = 65536, kLag = 2 * kPiece + 16384;
    Bytes content = Pattern(kSize, 9);
    for (bool mail : {false, true}) {
        int status = -1;
        Bytes input = mail ? MakeArmour(tk, content, {kBob}, kPiece, &status)
                           : ProtectFile(tk, content, {kBob}, true, kPiece, "big.bin", &status);
        ASSERT_EQ(status, 0);
        TnPostvaneObject* reader = mail ? NewMailReader(tk) : static_cast<TnPostvaneObject*>(NewFileReader(tk));
        size_t worst = 0;
        ReadResult read = Read(
            tk, reader, mail ? kMailApi : kFileApi, input, [](size_t) { return kPiece; }, kPiece, kBob,
            [&](size_t in, size_t out) {
                size_t carried = mail ? in / 10 * 7 : in;
                if (carried > out) worst = std::max(worst, carried - out);
            });
        auto* file = static_cast<TnLeafvaneObject*>(reader);
        mail ? TnDestroyPostvaneObject(&reader) : TnDestroyLeafvaneObject(&file);
        ASSERT_EQ(read.status, 0) << mail;
        EXPECT_TRUE(read.content == content) << mail;
        EXPECT_LE(worst, kLag) << mail;
    }
}

// The clear bytes come out before the signature can be checked, so a reader of a damaged file
// hands out other bytes: the content-intact answer tells them apart. One byte flipped anywhere in
// the body, whenever the file still reads, gives either the original content or an answer of 0;
// the version-1 reader and the generic reader over it answer alike.
TEST(Leafvane, AFileThatReadsToOtherBytesIsNotIntact)
{
    Toolkit tk;
    int status = -1;
    const Bytes content = Pattern(6000, 3);
    const Bytes file = ProtectFile(tk, content, {kBob}, true, 0, "flip.bin", &status);
    ASSERT_EQ(status, 0);
    for (TnImplFunction impl : {TnLeafvaneImplRead, TnLeafvaneImplReadPDFEmbedded}) {
        // -1 (as unsigned) while nothing was answered.
        constexpr uint64_t kNone = ~uint64_t{0};
        auto open = [&](const Bytes& input, uint64_t* intact) {
            TnLeafvaneObject* reader = nullptr;
            EXPECT_EQ(TnCreateLeafvaneObject(tk.lib, impl, ReadInfo(), &reader), 0);
            EXPECT_EQ(TnLeafvaneReadInit(reader), 0);
            // Before the read is finished nothing is known (the generic reader does not yet know
            // which of its readers will answer).
            EXPECT_EQ(TnGetLeafvaneParam(reader, TnLeafvaneParamContentIntact, intact),
                      impl == TnLeafvaneImplRead ? TN_ERROR_GET_INFO_UNAVAILABLE : TN_ERROR_INVALID_CALL_ORDER);
            ReadResult read = Read(
                tk, reinterpret_cast<TnPostvaneObject*>(reader), kFileApi, input, [](size_t) { return 0; }, 4096, kBob);
            *intact = kNone;
            if (read.status == 0) {
                EXPECT_EQ(TnGetLeafvaneParam(reader, TnLeafvaneParamContentIntact, intact), 0);
            }
            TnDestroyLeafvaneObject(&reader);
            return read;
        };
        uint64_t intact = kNone;
        ReadResult whole = open(file, &intact);
        ASSERT_EQ(whole.status, 0);
        EXPECT_TRUE(whole.content == content);
        EXPECT_EQ(intact, 1u);

        int otherBytes = 0;
        std::vector<size_t> flips;
        for (size_t at = 14; at < file.size(); at += (file.size() - 14) / 60) flips.push_back(at);
        flips.push_back(file.size() - 1);
        for (size_t at : flips) {
            Bytes damaged = file;
            damaged[at] ^= 0x01;
            ReadResult read = open(damaged, &intact);
            if (read.status != 0) continue;
            if (read.content == content) {
                EXPECT_NE(intact, kNone) << at;
                continue;
            }
            ++otherBytes;
            EXPECT_EQ(intact, 0u) << "byte " << at << " of " << file.size();
        }
        // The cipher text of the content lies in the middle: flips there read to other bytes.
        EXPECT_GT(otherBytes, 10);
    }
}

}  // namespace
}  // namespace pvtest
