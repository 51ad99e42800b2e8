// The object and its parameters, the writer core's exact sizes and the coder-size answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pvfixture.h"
#include "tn/crypto.h"
#include "tn/symmetric.h"

namespace pvtest {
namespace {

// Runs through the refusals of mail reader, file reader and file writer, and checks that a refused
// call leaves the object usable.
TEST(SecureMessageObject, HandlesKindsCodesAndStates)
{
    Toolkit tk;
    // Destroying nothing.
    TnPostvaneObject* none = nullptr;
    // Both a null argument and a pointer to a null handle count as success.
    EXPECT_EQ(TnDestroyPostvaneObject(nullptr), 0);
    EXPECT_EQ(TnDestroyPostvaneObject(&none), 0);
    EXPECT_EQ(TnDestroyLeafvaneObject(nullptr), 0);

    TnPostvaneObject* mail = NewMailReader(tk);
    TnLeafvaneObject* file = NewFileReader(tk);
    TnLeafvaneObject* writer = NewFileWriter(tk, {kBob}, kAnn, true, "a.txt");
    // The casts change only the static type. The library has to recognise the kind from the object
    // itself.
    auto* fileAsMail = reinterpret_cast<TnPostvaneObject*>(static_cast<TnPostvaneObject*>(file));
    auto* mailAsFile = static_cast<TnLeafvaneObject*>(mail);
    // Kept to show further down that the refused calls did not move the object on.
    uint32_t state = mail->state;
    uint32_t n = 0, version = 0;
    unsigned char out[8];
    int result = 7;

    // An object of the other kind: 539 (541), nothing changes.
    EXPECT_EQ(TnPostvaneReadInit(fileAsMail), TN_ERROR_INVALID_POSTVANE_OBJ);
    EXPECT_EQ(TnPostvaneReadUpdate(fileAsMail, out, 1, &n, out, 8, &n), TN_ERROR_INVALID_POSTVANE_OBJ);
    EXPECT_EQ(TnPostvaneVerify(fileAsMail, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result),
              TN_ERROR_INVALID_POSTVANE_OBJ);
    EXPECT_EQ(TnGetPostvaneParam(fileAsMail, TnPostvaneParamVersion, &version), TN_ERROR_INVALID_POSTVANE_OBJ);
    // The refused destroy must leave the object alive, since file is used until the end of this
    // test.
    EXPECT_EQ(TnDestroyPostvaneObject(&fileAsMail), TN_ERROR_INVALID_POSTVANE_OBJ);
    EXPECT_EQ(TnLeafvaneReadInit(mailAsFile), TN_ERROR_INVALID_LEAFVANE_OBJ);
    EXPECT_EQ(TnLeafvaneWriteFinal(mailAsFile, nullptr, out, 1, out, 8, &n), TN_ERROR_INVALID_LEAFVANE_OBJ);
    EXPECT_EQ(TnSetLeafvaneParam(mailAsFile, TnLeafvaneParamDataLen, &n), TN_ERROR_INVALID_LEAFVANE_OBJ);
    // Being refused for the wrong kind is not a failure of the object: state and failure stay as
    // they were, unlike the failed writes in the next test.
    EXPECT_EQ(mail->state, state);
    EXPECT_EQ(mail->failure, 0);

    // Codes other than the kind's set and get codes: 34.
    for (TnParamFunction p : {TnPostvaneParamRecipientList, TnPostvaneParamVersion, TnPostvaneParamSignerList,
                              TnPostvaneParamContentType, TnPostvaneParamCharacterSet})
        EXPECT_EQ(p(mail, &version, TN_CODE_LEAFVANE_SET), TN_ERROR_INVALID_TYPE);
    // The same check the other way round: a file object with a mail code. The parameter functions
    // are called directly here, without the get and set wrappers.
    for (TnParamFunction p :
         {TnLeafvaneParamRecipientList, TnLeafvaneParamFileName, TnLeafvaneParamDataLen, TnLeafvaneParamSignerList})
        EXPECT_EQ(p(file, &version, TN_CODE_POSTVANE_GET), TN_ERROR_INVALID_TYPE);

    // Set-only and get-only misuse.
    EXPECT_EQ(TnGetPostvaneParam(mail, TnPostvaneParamRecipientIndex, &n), TN_ERROR_INVALID_GET);
    // These values come out of reading, so setting them is refused.
    EXPECT_EQ(TnSetPostvaneParam(mail, TnPostvaneParamVersion, &n), TN_ERROR_INVALID_SET);
    EXPECT_EQ(TnSetPostvaneParam(mail, TnPostvaneParamSignerList, &n), TN_ERROR_INVALID_SET);
    EXPECT_EQ(TnSetPostvaneParam(mail, TnPostvaneParamContentDescriptors, &n), TN_ERROR_INVALID_SET);
    // Data length and sender can be set on a writer but not read back.
    EXPECT_EQ(TnGetLeafvaneParam(writer, TnLeafvaneParamDataLen, &n), TN_ERROR_INVALID_GET);
    EXPECT_EQ(TnGetLeafvaneParam(writer, TnLeafvaneParamSenderId, &n), TN_ERROR_INVALID_GET);
    EXPECT_EQ(TnSetLeafvaneParam(file, TnLeafvaneParamSignerList, &n), TN_ERROR_INVALID_SET);

    // Before read-final: signer list and time 15, verify 10, version unknown (666), descriptors 15.
    TnIdentityList* signers = nullptr;
    TnTime when{};
    // Nothing has been read yet, so there is no signer list or time to give; both handles are
    // asked in the state they were created in.
    EXPECT_EQ(TnGetPostvaneParam(mail, TnPostvaneParamSignerList, &signers), TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(TnGetPostvaneParam(mail, TnPostvaneParamMessageTime, &when), TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(TnGetLeafvaneParam(file, TnLeafvaneParamSignerList, &signers), TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(TnPostvaneVerify(mail, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result),
              TN_ERROR_INVALID_CALL_ORDER);
    // The variable began at 7, so a refused verify has cleared it; a caller who ignores the status
    // does not find an old value there.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TnLeafvaneVerify(file, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result),
              TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(TnGetPostvaneParam(mail, TnPostvaneParamVersion, &version), TN_ERROR_UNDETERMINED_VERSION);
    TnContentDescriptors* descriptors = nullptr;
    const char* text = nullptr;
    EXPECT_EQ(TnGetPostvaneParam(mail, TnPostvaneParamContentDescriptors, &descriptors), TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(TnGetLeafvaneParam(file, TnLeafvaneParamFileName, &text), TN_ERROR_GET_INFO_UNAVAILABLE);
    // This get answers with the object error, not with the unavailable code of the gets above.
    EXPECT_EQ(TnGetPostvaneParam(mail, TnPostvaneParamCharacterSet, &text), TN_ERROR_INVALID_POSTVANE_OBJ);

    // A second implementation on an object: 539 (541).
    EXPECT_EQ(TnPostvaneImplRead(&mail, nullptr, TN_CODE_POSTVANE_SET), TN_ERROR_INVALID_POSTVANE_OBJ);
    // Implementation functions are called directly on objects that already have an implementation,
    // which must not be replaced.
    EXPECT_EQ(TnLeafvaneImplRead(&file, nullptr, TN_CODE_LEAFVANE_SET), TN_ERROR_INVALID_LEAFVANE_OBJ);
    EXPECT_EQ(TnLeafvaneImplWrite(&writer, nullptr, TN_CODE_LEAFVANE_SET), TN_ERROR_INVALID_LEAFVANE_OBJ);
    // The same call with the other kind's code gives the type error, so the code is judged before
    // the existing implementation.
    EXPECT_EQ(TnPostvaneImplRead(&mail, nullptr, TN_CODE_LEAFVANE_SET), TN_ERROR_INVALID_TYPE);
    TnLeafvaneObject* refused = nullptr;
    int info = 0;
    // This writer takes no associated info; after the refusal the handle is still null, so no
    // half-made object is left to destroy.
    EXPECT_EQ(TnCreateLeafvaneObject(tk.lib, TnLeafvaneImplWrite, &info, &refused), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(refused, nullptr);

    // Writer parameters: the file name once (12), the sender once (541), the reader refuses both.
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamFileName, const_cast<char*>("b.txt")), TN_ERROR_INVALID_SET);
    // A null name gets its own error even though a name is already set, so the null check comes
    // before the set-once check.
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamFileName, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnGetLeafvaneParam(writer, TnLeafvaneParamFileName, &text), 0);
    // The first name has survived both refused attempts.
    EXPECT_STREQ(text, "a.txt");
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamSenderId, tk.Person(kAnn)), TN_ERROR_INVALID_LEAFVANE_OBJ);
    EXPECT_EQ(TnSetLeafvaneParam(file, TnLeafvaneParamFileName, const_cast<char*>("x")), TN_ERROR_INVALID_LEAFVANE_OBJ);
    EXPECT_EQ(TnGetLeafvaneParam(writer, TnLeafvaneParamRecipientList, &signers), TN_ERROR_INVALID_LEAFVANE_OBJ);
    // A refused null does not use up the single chance to set the length: the valid value two
    // lines on is still accepted, and only the one after it is refused.
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    uint32_t length = 5;
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length), 0);
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length), TN_ERROR_INVALID_LEAFVANE_OBJ);

    EXPECT_EQ(TnDestroyLeafvaneObject(&writer), 0);
    EXPECT_EQ(TnDestroyLeafvaneObject(&file), 0);
    EXPECT_EQ(TnDestroyPostvaneObject(&mail), 0);
    // A successful destroy also clears the caller's handle.
    EXPECT_EQ(mail, nullptr);
}

// Announces 100 bytes and then supplies 101, in one final call or spread over updates, and checks
// that the writer refuses and stays refused. The last part covers setting a length too late.
TEST(SecureMessageObject, DataLengthAfterWritingStartedAndPassingTheMark)
{
    Toolkit tk;
    Bytes data = Pattern(101);
    // 0 passes all 101 bytes to one write-final; 1 sends 40, 40 and 21, so the total is 80 before
    // the third update and 101 with it.
    for (int third : {0, 1}) {
        TnLeafvaneObject* writer = NewFileWriter(tk, {kBob}, kAnn, true, "f");
        uint32_t announced = 100;
        ASSERT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &announced), 0);
        ASSERT_EQ(TnLeafvaneWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random), 0);
        // 64 KiB is far more than the output needs, so a buffer that is too small cannot hide the
        // length error.
        Bytes out(1 << 16);
        uint32_t produced = 0;
        if (third) {
            // Three small updates: the third passes the mark.
            ASSERT_EQ(TnLeafvaneWriteUpdate(writer, nullptr, data.data(), 40, out.data(), out.size(), &produced), 0);
            ASSERT_EQ(TnLeafvaneWriteUpdate(writer, nullptr, data.data(), 40, out.data(), out.size(), &produced), 0);
            // A length was already announced, so this gives the object error; the writer at the
            // end of the test, which never had one, gives the call-order error instead.
            EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &announced), TN_ERROR_INVALID_LEAFVANE_OBJ);
            EXPECT_EQ(TnLeafvaneWriteUpdate(writer, nullptr, data.data(), 21, out.data(), out.size(), &produced),
                      TN_ERROR_INVALID_INPUT_LENGTH);
        } else {
            EXPECT_EQ(TnLeafvaneWriteFinal(writer, nullptr, data.data(), 101, out.data(), out.size(), &produced),
                      TN_ERROR_INVALID_INPUT_LENGTH);
        }
        // A failed call reports no output, even where earlier updates went through with the same
        // variable.
        EXPECT_EQ(produced, 0u);
        // The object cannot continue after the failure.
        EXPECT_EQ(TnLeafvaneWriteFinal(writer, nullptr, data.data(), 20, out.data(), out.size(), &produced),
                  TN_ERROR_INVALID_CALL_ORDER);
        TnDestroyLeafvaneObject(&writer);
    }
    // A data length set after write-update started: 10.
    TnLeafvaneObject* writer = NewFileWriter(tk, {kBob}, kAnn, true, "f");
    ASSERT_EQ(TnLeafvaneWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random), 0);
    Bytes out(1 << 16);
    uint32_t produced = 0, length = 3;
    // No length was announced, and write-final alone still completes the message.
    ASSERT_EQ(TnLeafvaneWriteFinal(writer, nullptr, data.data(), 3, out.data(), out.size(), &produced), 0);
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length), TN_ERROR_INVALID_CALL_ORDER);
    TnDestroyLeafvaneObject(&writer);
}

// Writes content of many sizes in several chunkings, as a file and as armour, and reads each
// result back. Status and content are checked on both sides, so a length that went wrong in
// writing would break the reading.
TEST(WriterCore, EveryCallWritesWhatItPredictedAndTheTotalsAddUp)
{
    Toolkit tk;
    // 48 bytes fill one 64-character base64 line, so 47, 48 and 49 sit around a line's end; 0 and
    // 1 are the smallest inputs.
    struct Case {
        size_t size;
        // 4093 is 85 lines of 48 and 13 bytes over, so chunk ends drift across the line ends. The
        // 1 MiB case leaves out single bytes, which would take over a million updates.
        std::vector<size_t> chunks;  // 0: one final, nothing announced
    } cases[] = {{0, {0, 1, 4093}},  {1, {0, 1, 4093}},    {47, {0, 1, 4093}},  {48, {0, 1, 4093}},
                 {49, {0, 1, 4093}}, {4096, {0, 1, 4093}}, {1 << 20, {0, 4093}}};
    for (const Case& c : cases) {
        Bytes content = Pattern(c.size, 3);
        for (size_t chunk : c.chunks) {
            for (bool armour : {false, true}) {
                int status = -1;
                Bytes out = armour ? MakeArmour(tk, content, {kBob}, chunk, &status)
                                   : ProtectFile(tk, content, {kBob}, true, chunk, "name.bin", &status);
                ASSERT_EQ(status, 0) << c.size << " " << chunk << " " << armour;
                ReadResult r;
                if (armour) {
                    TnPostvaneObject* reader = NewMailReader(tk);
                    r = Read(
                        tk, reader, kMailApi, out, [](size_t) { return 0; }, 64, kBob);
                    TnDestroyPostvaneObject(&reader);
                } else {
                    TnLeafvaneObject* reader = NewFileReader(tk);
                    r = Read(
                        tk, reader, kFileApi, out, [](size_t) { return 0; }, 64, kBob);
                    TnDestroyLeafvaneObject(&reader);
                }
                ASSERT_EQ(r.status, 0) << c.size << " " << chunk << " " << armour;
                EXPECT_EQ(r.content, content);
            }
        }
    }
}

// Looks into the finished writer to check that the recorded part lengths add up to the real
// output, and that the descriptor carries the file name exactly.
TEST(WriterCore, TotalOutputIsHeaderEncodedAndTrailerAndTheDescriptorNamesTheFile)
{
    Toolkit tk;
    // The descriptor lengths come to 55, 56 and 70 bytes.
    for (const char* name : {"", "x", "a file name.txt"}) {
        TnLeafvaneObject* writer = NewFileWriter(tk, {kBob, kCid}, kAnn, true, name);
        // The announced length equals the content written below; a greater content would be
        // refused, as the test above shows.
        uint32_t length = 4096;
        ASSERT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length), 0);
        ASSERT_EQ(TnLeafvaneWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random), 0);
        int status = -1;
        Bytes out = Write(writer, Pattern(4096), 1000, &status);
        ASSERT_EQ(status, 0);
        // The context belongs to the writer, so it is read before the destroy. This ties the test
        // to the writer's internal fields.
        auto* ctx = static_cast<TarnPostvaneWriteCtx*>(writer->implCtx);
        std::string descriptor(ctx->descriptor, ctx->descriptor + ctx->descriptorLength);
        EXPECT_EQ(descriptor, std::string("content-type: application/octet-stream; file-name=") + name + ";\r\n\r\n");
        // 50 characters stand before the name and 5 after it: the semicolon and two line breaks.
        EXPECT_EQ(descriptor.size(), std::strlen(name) + 55);
        EXPECT_EQ(out.size(), writer->totalOutput);
        EXPECT_EQ(writer->totalOutput, ctx->headerLength + ctx->encodedTotal + ctx->trailerLength);
        // The version line "version: 1" has 10 characters, and two CRLF pairs make 14.
        EXPECT_EQ(ctx->headerLength, 14u);
        // A file carries the enveloped bytes as they are, so encoding adds nothing; base64 would
        // make this total larger.
        EXPECT_EQ(ctx->encodedTotal, ctx->envelopedTotal);
        TnDestroyLeafvaneObject(&writer);
    }
}

// Asks the size function for its answer first and then runs the coder on the same input, so the
// prediction is compared with real output for encoding, and with update output for decoding.
TEST(CoderSizes, Base64AnswersEqualWhatTheCoderEmits)
{
    kribetesting::Env env;
    TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
    Bytes data = Pattern(300);
    // Bytes fed in beforehand, so that the coder holds a partial line when it is asked; 47 leaves
    // it one byte short of a full line.
    for (size_t held : {0, 1, 2, 47}) {
        for (size_t n : {0, 1, 2, 3, 46, 47, 48, 49, 95, 96, 97, 200}) {
            TnAlgorithmObject* coder = nullptr;
            ASSERT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBase64, &info, &coder), 0);
            ASSERT_EQ(TnEncodeInit(coder), 0);
            Bytes out(1000);
            uint32_t produced = 0;
            ASSERT_EQ(TnEncodeUpdate(coder, nullptr, data.data(), held, out.data(), out.size(), &produced), 0);
            TarnCoderSizes update{n, 0}, final{n, 0};
            // A size question is answered with the buffer-too-small status, and the size is in
            // output. Kinds 1 and 2 stand for encode update and final. Both are asked before the n
            // bytes go in, because the answer depends on what the coder holds at that moment.
            EXPECT_EQ(TarnBase64GetEncodeDecodeSize(coder, nullptr, 1, &update), TN_ERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(TarnBase64GetEncodeDecodeSize(coder, nullptr, 2, &final), TN_ERROR_BUFFER_TOO_SMALL);
            ASSERT_EQ(TnEncodeUpdate(coder, nullptr, data.data() + held, n, out.data(), out.size(), &produced), 0);
            EXPECT_EQ(produced, update.output) << held << " " << n;
            uint32_t last = 0;
            // Final gets no new input and only flushes what the update held back.
            ASSERT_EQ(TnEncodeFinal(coder, nullptr, nullptr, 0, out.data(), out.size(), &last), 0);
            // The final answer for the same input covers update and final together.
            EXPECT_EQ(produced + last, final.output) << held << " " << n;
            if (held == 0 && n == 48) {
                // One full line: 64 characters and its CRLF.
                EXPECT_EQ(final.output, 66u);
            }

            // Decoding: held-back characters, then n more.
            std::string text(n + held, 'A');
            // The same coder object is turned round for decoding once its encoding is finished.
            ASSERT_EQ(TnDecodeInit(coder), 0);
            ASSERT_EQ(TnDecodeUpdate(coder, nullptr, reinterpret_cast<const unsigned char*>(text.data()), held,
                                     out.data(), out.size(), &produced),
                      0);
            TarnCoderSizes dUpdate{n, 0}, dFinal{n, 0};
            EXPECT_EQ(TarnBase64GetEncodeDecodeSize(coder, nullptr, 3, &dUpdate), TN_ERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(TarnBase64GetEncodeDecodeSize(coder, nullptr, 4, &dFinal), TN_ERROR_BUFFER_TOO_SMALL);
            ASSERT_EQ(TnDecodeUpdate(coder, nullptr, reinterpret_cast<const unsigned char*>(text.data()) + held, n,
                                     out.data(), out.size(), &produced),
                      0);
            EXPECT_EQ(produced, dUpdate.output) << held << " " << n;
            // The answer rounds up to whole groups of four characters at three bytes each. With 47
            // held, 3 are left over, so n = 1 gives 7 / 4 = 1 group and 3 bytes. Decode final is
            // not run, since many of these totals are not a multiple of four.
            EXPECT_EQ(dFinal.output, (held % 4 + n + 3) / 4 * 3);
            TnDestroyAlgorithmObject(&coder);
        }
    }
    // 64-bit lengths.
    TnAlgorithmObject* coder = nullptr;
    ASSERT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBase64, &info, &coder), 0);
    ASSERT_EQ(TnEncodeInit(coder), 0);
    // Only the size is asked for, so no buffer of this length is needed. The input leaves r = 21,
    // which adds 7 groups or 28 characters and a CRLF to the full lines; the result is far beyond
    // 32 bits.
    TarnCoderSizes big{(1ull << 40) + 5, 0};
    EXPECT_EQ(TarnBase64GetEncodeDecodeSize(coder, nullptr, 2, &big), TN_ERROR_BUFFER_TOO_SMALL);
    uint64_t lines = big.input / 48, r = big.input % 48;
    EXPECT_EQ(big.output, lines * 66 + (r + 2) / 3 * 4 + 2);
    // Kinds 1 to 4 are the ones used above; 5 is refused.
    EXPECT_EQ(TarnBase64GetEncodeDecodeSize(coder, nullptr, 5, &big), TN_ERROR_INVALID_CALL_ORDER);
    TnDestroyAlgorithmObject(&coder);
}

// The copy coder must hand bytes through unchanged, hold nothing back and predict output equal to
// input.
TEST(CoderSizes, CopyCoderPassesBytesUnchanged)
{
    kribetesting::Env env;
    TnAlgorithmObject* coder = nullptr;
    int info = 0;
    // Associated info is refused, as with the file writer; the coder is then created with none.
    EXPECT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplCopy, &info, &coder), TN_ERROR_INVALID_ASSOCIATED_INFO);
    ASSERT_EQ(CreateEncodeDecodeCopyObject(env.lib(), TnAlgorithmImplCopy, nullptr, &coder), 0);
    EXPECT_EQ(TnAlgorithmImplCopy(&coder, nullptr, TN_CODE_ALGORITHM_SET), TN_ERROR_INVALID_TYPE);
    ASSERT_EQ(TnEncodeInit(coder), 0);
    Bytes in = Pattern(77), out(100);
    uint32_t produced = 0;
    // The buffer is one byte short. The call names the 77 bytes it needs and takes no input, so
    // the same call with more room succeeds below.
    EXPECT_EQ(TnEncodeUpdate(coder, nullptr, in.data(), 77, out.data(), 76, &produced), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(produced, 77u);
    ASSERT_EQ(TnEncodeUpdate(coder, nullptr, in.data(), 77, out.data(), 100, &produced), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + produced), in);
    ASSERT_EQ(TnEncodeFinal(coder, nullptr, nullptr, 0, out.data(), 100, &produced), 0);
    // The update passed everything on, so final has nothing left to give.
    EXPECT_EQ(produced, 0u);
    for (int kind : {1, 2, 3, 4}) {
        // 2 to the power 35 does not fit in 32 bits, so a narrowed length would show up in each of
        // the four kinds.
        TarnCoderSizes s{1ull << 35, 0};
        EXPECT_EQ(TarnCopyGetEncodeDecodeSize(coder, nullptr, kind, &s), TN_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(s.output, s.input);
    }
    TnDestroyAlgorithmObject(&coder);
}

}  // namespace
}  // namespace pvtest
