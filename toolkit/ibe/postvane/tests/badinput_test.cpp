// Bad input: cuts and flipped bytes never end in success with a verified signer, the repairs of
// the readers' failure handling, and a body length that no body can have.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pvfixture.h"
#include "tn/crypto.h"
#include "tn/symmetric.h"

namespace pvtest {
namespace {

// The -1 defaults mean "not reached": verified keeps -1 when the read fails, since verify is then
// not called, so a test for verified == 1 can't be met by a failed read.
struct Outcome {
    int status = -1;
    int verified = -1;
    Bytes content;
};

// Reads a whole input through final; answers the status and, on success, the verify result.
Outcome ReadAll(Toolkit& tk, bool mail, const Bytes& input, size_t piece = 0)
{
    // The same piece size is answered at every position of the input, so one call covers both
    // one-piece and chopped reading. The expectation on the verify call checks only that verifying
    // ran; whether the signer was good is left to the caller in verified.
    Outcome o;
    // Both kinds of reader are held through the mail type, so each later use for a file has to
    // cast back to TnLeafvaneObject, the destroy at the end included.
    TnPostvaneObject* reader = mail ? NewMailReader(tk) : NewFileReader(tk);
    ReadResult r = Read(
        tk, reader, mail ? kMailApi : kFileApi, input, [piece](size_t) { return piece; }, 64, kBob);
    o.status = r.status;
    o.content = r.content;
    if (o.status == 0) {
        EXPECT_EQ((mail ? TnPostvaneVerify(reader, tk.policy, tk.storage, tk.transport, tk.verifier, nullptr, nullptr,
                                           &o.verified)
                        : TnLeafvaneVerify(static_cast<TnLeafvaneObject*>(reader), tk.policy, tk.storage, tk.transport,
                                           tk.verifier, nullptr, nullptr, &o.verified)),
                  0);
    }
    if (mail)
        TnDestroyPostvaneObject(&reader);
    else
        TnDestroyLeafvaneObject(reinterpret_cast<TnLeafvaneObject**>(&reader));
    return o;
}

// Two kinds of damage get different demands. A cut input must fail outright, while a flipped one
// may still read to the end as long as it doesn't verify with changed content.
TEST(BadInput, CutsAndFlippedBytesNeverVerify)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(100);
    Bytes file = ProtectFile(tk, content, {kBob}, true, 0, "cut.bin", &status);
    ASSERT_EQ(status, 0);
    Bytes armour = MakeArmour(tk, content, {kBob}, 0, &status, "");
    ASSERT_EQ(status, 0);
    // The armour's last marker may lose its line end and stay whole; the marker text may not.
    const size_t armourWhole = armour.size() - 2;
    for (bool mail : {false, true}) {
        const Bytes& whole = mail ? armour : file;
        // The loop stops below keep, so the longest armour cut is three bytes short, losing the
        // line end and the last character of the marker. The longest file cut lacks a single byte.
        size_t keep = mail ? armourWhole : whole.size();
        // Steps are single near both ends, where headers and closing structures lie, and 23 bytes
        // between, to bound the number of reads. With keep = 1000 the cuts run 0 to 48 one by one,
        // then 71, 94 and so on to 968 and 991, then singly to 999. Cut 0 is the empty input.
        for (size_t cut = 0; cut < keep; cut += (cut < 48 || cut + 24 > keep) ? 1 : 23) {
            // Cuts divisible by three are read with piece size 5 and the others with 0, so both
            // ways of feeding meet short input.
            Outcome o = ReadAll(tk, mail, Bytes(whole.begin(), whole.begin() + cut), cut % 3 ? 0 : 5);
            EXPECT_NE(o.status, 0) << mail << " cut " << cut;
        }
        for (size_t at = 0; at < whole.size(); at += 13) {
            Bytes bad = whole;
            // Flipping the lowest bit of a text byte often gives another valid Base64 letter, as
            // 'B' (0x42) becomes 'C' (0x43), so the damage can get past the decoder to the binary
            // data. For the file, 0x5A flips four bits at once.
            bad[at] ^= mail ? 0x01 : 0x5A;
            Outcome o = ReadAll(tk, mail, bad);
            // A few bytes of the recipient info are not looked at by its decoder (its version
            // among them); such a flip changes nothing that is read.
            EXPECT_TRUE(o.status != 0 || o.verified != 1 || o.content == content) << mail << " flip " << at;
        }
    }
}

// Signed data that stops short of its end, enveloped for bob: the envelope finishes, the signed
// content does not.
Bytes EnvelopeShortSignedData(Toolkit& tk)
{
    TnPkcs7Object* signer = nullptr;
    EXPECT_EQ(TnCreatePkcs7Object(tk.lib, TnPkcs7ImplWriteSignedDSA, nullptr, &signer), 0);
    EXPECT_EQ(TnSetPkcs7Param(signer, TnPkcs7ParamSignerId, tk.Person(kAnn)), 0);
    EXPECT_EQ(TnPkcs7WriteInit(signer, tk.policy, tk.storage, tk.transport, tk.random), 0);
    std::string content = "content-type: text/plain\r\n\r\nhello";
    uint32_t needed = 0;
    // The first final call has no room for output and only reports the size in needed. It must
    // leave the object usable, because the same final call is repeated below with a buffer of that
    // size.
    EXPECT_EQ(TnPkcs7WriteFinal(signer, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                                nullptr, 0, &needed),
              TN_ERROR_BUFFER_TOO_SMALL);
    Bytes signedData(needed);
    EXPECT_EQ(TnPkcs7WriteFinal(signer, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                                signedData.data(), needed, &needed),
              0);
    TnDestroyPkcs7Object(&signer);
    // The bytes are dropped before enveloping, so the envelope is built over the short data and is
    // itself complete. Cutting the finished envelope instead would make the outer layer fail
    // first.
    signedData.resize(signedData.size() - 20);
    TnPkcs7Object* envelope = nullptr;
    EXPECT_EQ(TnCreatePkcs7Object(tk.lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &envelope), 0);
    EXPECT_EQ(TnSetPkcs7Param(envelope, TnPkcs7ParamEnvAES128CBC, nullptr), 0);
    EXPECT_EQ(TnSetPkcs7Param(envelope, TnPkcs7ParamRecipientList, tk.ListOf({tk.Person(kBob)})), 0);
    EXPECT_EQ(TnPkcs7WriteInit(envelope, tk.policy, tk.storage, tk.transport, tk.random), 0);
    EXPECT_EQ(TnPkcs7WriteFinal(envelope, nullptr, signedData.data(), signedData.size(), nullptr, 0, &needed),
              TN_ERROR_BUFFER_TOO_SMALL);
    Bytes der(needed);
    EXPECT_EQ(TnPkcs7WriteFinal(envelope, nullptr, signedData.data(), signedData.size(), der.data(), needed, &needed),
              0);
    TnDestroyPkcs7Object(&envelope);
    return der;
}

// Text armour around DER, made with the Base64 coder (64-character lines, CR LF).
Bytes Armour(const Bytes& der)
{
    kribetesting::Env env;
    TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
    TnAlgorithmObject* coder = nullptr;
    EXPECT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBase64, &info, &coder), 0);
    EXPECT_EQ(TnEncodeInit(coder), 0);
    // Base64 takes 4 characters for 3 bytes, plus CR LF for each 64-character line, about 1.4
    // times the input. Twice the size plus 100 is always enough: 60 bytes need some 84 characters
    // and get 220.
    Bytes body(der.size() * 2 + 100);
    uint32_t produced = 0;
    EXPECT_EQ(TnEncodeFinal(coder, nullptr, der.data(), der.size(), body.data(), body.size(), &produced), 0);
    TnDestroyAlgorithmObject(&coder);
    // Only the produced bytes are copied, as the rest of body is unused. The closing marker
    // follows directly, so the coder's output has to end with its own line end for the marker to
    // start a line.
    std::string text = "-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\n-----BEGIN ORVANTA SECURE BLOCK V1-----\r\n" +
                       std::string(body.begin(), body.begin() + produced) +
                       "-----END ORVANTA SECURE BLOCK V1-----\r\n-----END ORVANTA MESSAGE BLOCK V1-----\r\n";
    return ToBytes(text);
}

TEST(BadInput, ReadFinalAfterTheSignedContentFailedFailsAgain)
{
    Toolkit tk;
    Bytes der = EnvelopeShortSignedData(tk);
    Bytes file = ToBytes("version: 1\r\n\r\n");
    file.insert(file.end(), der.begin(), der.end());
    for (bool mail : {false, true}) {
        const Bytes input = mail ? Armour(der) : file;
        TnPostvaneObject* reader = mail ? NewMailReader(tk) : NewFileReader(tk);
        const ReaderApi& api = mail ? kMailApi : kFileApi;
        ReadResult r = Read(
            tk, reader, api, input, [](size_t) { return 0; }, 64, kBob);
        ASSERT_NE(r.status, 0);
        // One recipient choice shows that the read got as far as the envelope's recipients before
        // failing.
        EXPECT_EQ(r.chooseCount, 1);
        if (mail) {
            EXPECT_EQ(r.status, TN_ERROR_INVALID_POSTVANE_MSG);
        }
        unsigned char out[64];
        uint32_t taken = 0, produced = 0;
        // Final is called twice more with no input; a failed reader has to repeat its first status
        // each time, not report success because nothing is left to read.
        EXPECT_EQ(api.final(reader, nullptr, 0, &taken, out, sizeof out, &produced), r.status);
        EXPECT_EQ(api.final(reader, nullptr, 0, &taken, out, sizeof out, &produced), r.status);
        TnIdentityList* signers = nullptr;
        EXPECT_EQ(api.get(reader, mail ? TnPostvaneParamSignerList : TnLeafvaneParamSignerList, &signers),
                  TN_ERROR_GET_INFO_UNAVAILABLE);
        // Starting from -1 proves that the refused call still writes 0. The null arguments are
        // harmless here because the expected status is the call order error, not a complaint about
        // them.
        int verified = -1;
        EXPECT_EQ(mail ? TnPostvaneVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified)
                       : TnLeafvaneVerify(static_cast<TnLeafvaneObject*>(reader), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, &verified),
                  TN_ERROR_INVALID_CALL_ORDER);
        EXPECT_EQ(verified, 0);
        if (mail)
            TnDestroyPostvaneObject(&reader);
        else
            TnDestroyLeafvaneObject(reinterpret_cast<TnLeafvaneObject**>(&reader));
    }
}

TEST(BadInput, NoCallContinuesAfterAFailure)
{
    Toolkit tk;
    int status = -1;
    Bytes armour = MakeArmour(tk, Pattern(30), {kBob}, 0, &status);
    ASSERT_EQ(status, 0);
    TnPostvaneObject* reader = NewMailReader(tk);
    Bytes text = ToBytes("Hello\r\n");
    Bytes out(4096);
    uint32_t taken = 0, produced = 0;
    EXPECT_EQ(TnPostvaneReadUpdate(reader, text.data(), text.size(), &taken, out.data(), out.size(), &produced),
              TN_ERROR_NOT_SPECIFIED_FORMAT);
    // The message that follows is not read as if nothing had happened.
    EXPECT_EQ(TnPostvaneReadUpdate(reader, armour.data(), armour.size(), &taken, out.data(), out.size(), &produced),
              TN_ERROR_INVALID_CALL_ORDER);
    // The refused call must report that it consumed nothing, even though a whole valid message was
    // offered.
    EXPECT_EQ(taken, 0u);
    TnDestroyPostvaneObject(&reader);

    // A writer that failed emits nothing more.
    TnLeafvaneObject* writer = NewFileWriter(tk, {kBob}, kAnn, true, "w");
    // The writer is told to expect 10 bytes, so the update with 11 exceeds the declared length.
    // The final call then offers exactly 10, which would fit, and must still be refused because of
    // the earlier failure.
    uint32_t length = 10;
    ASSERT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length), 0);
    ASSERT_EQ(TnLeafvaneWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random), 0);
    Bytes data = Pattern(11);
    EXPECT_EQ(TnLeafvaneWriteUpdate(writer, nullptr, data.data(), 11, out.data(), out.size(), &produced),
              TN_ERROR_INVALID_INPUT_LENGTH);
    EXPECT_EQ(TnLeafvaneWriteFinal(writer, nullptr, data.data(), 10, out.data(), out.size(), &produced),
              TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(produced, 0u);
    TnDestroyLeafvaneObject(&writer);
}

TEST(BadInput, ABodyLengthNoBodyCanHave)
{
    Toolkit tk;
    // The first byte 0x30 is the SEQUENCE tag and 0x88 says that eight length octets follow. The
    // first case claims 2^64 - 16 bytes; the second claims 2^56, which fits in 64 bits but is far
    // beyond the data present.
    struct Case {
        Bytes der;
        int status;
    } cases[] = {
        // A length of eight octets near 2^64: the body length would overflow.
        {Bytes{0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, TN_ERROR_INVALID_POSTVANE_MSG},
        {Bytes{0x30, 0x88, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, TN_ERROR_INVALID_POSTVANE_MSG},
        // Not a SEQUENCE at all.
        {Bytes{0x04, 0x03, 0x01, 0x02, 0x03}, TN_ERROR_INVALID_POSTVANE_MSG},
    };
    for (const Case& c : cases) {
        Bytes der = c.der;
        // Filler brings each case to 60 bytes, so the reader gets some body after the bad header.
        // That encodes to 80 characters, over two lines and without Base64 padding.
        der.resize(60, 0x11);
        Outcome o = ReadAll(tk, true, Armour(der));
        EXPECT_EQ(o.status, c.status);
    }
}

}  // namespace
}  // namespace pvtest
