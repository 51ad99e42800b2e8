// Version-1 pages through the page object: the mail form (armour in the hidden field, on its line
// or the next) and the document form (the type field, then a protected file's Base64 lines), read
// in pieces of every kind, with what the content descriptors tell.
#include <cctype>
#include <cstring>
#include <functional>

#include "pvfixture.h"
#include "tn/crypto.h"
#include "tn/qln.h"
#include "tn/symmetric.h"

namespace pvtest {
namespace {

// Builds version-1 pages by joining fixed HTML pieces around protected data, reads them back
// through the page object, and compares the content, the descriptors and the verify and
// content-intact answers with what went in. ReadV1 is the common driver: it creates and
// initialises a reader, feeds it, answers the recipient question once, and asks for the parameters
// and the verdicts only after read-final has succeeded. Its V1Read result keeps failures as
// values, so that the tests can also use it on pages that are damaged or carry no message.
const std::string kHead =
    "<html><head>\r\n<meta name=\"OrvantaQPTVersion\" content=\"1\">\r\n"
    "<meta name=\"OrvantaQPTType\" content=\"OrvantaQPTMsg\">\r\n</head><body>\r\n";
// The value attribute is left open here; the data follows directly or after a line end, and kTail
// begins with the quote and bracket that close it.
const std::string kField = "<input type=\"hidden\" name=\"QPTdata\" value=\"";
const std::string kType = "<input type=\"hidden\" name=\"QPTtype\" value=\"OrvantaQPTDoc\">\r\n";
const std::string kTail = "\">\r\n</body></html>\r\n";
// The file name carries further descriptor lines: the subject, then a line that takes the ";".
const char kNamed[] = "page.doc;\r\nQLR-Subject: Plans for Friday\r\nX-Pad: ";

std::string Text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

struct V1Read {
    // The first error that ended the read, or 0; the descriptor fields, the verdict and the final
    // intact answer are filled in only when it is 0.
    int status = -1;
    Bytes content;
    std::string subject, contentType, fileName;
    int subjectStatus = -1, fileNameStatus = -1;
    // Input bytes the reader reported as taken, summed over all calls, including those that ended
    // in a request for room or for a recipient.
    uint32_t consumed = 0;
    int verified = -1;
    // Whether the content is what was signed: 2 while not answered.
    uint64_t intact = 2;
    // The status of asking for the answer before any input was given, not the answer itself.
    int intactBeforeFinal = -1;
};

// Reads a page in pieces (the last through read-final), choosing bob when asked.
V1Read ReadV1(Toolkit& tk, const Bytes& page, size_t piece)
{
    V1Read r;
    TnQLNObject* reader = nullptr;
    r.status = TnCreateQLNObject(tk.lib, TnQLNImplRead, ReadInfo(), &reader);
    if (r.status == 0) r.status = TnQLNReadInit(reader);
    if (r.status == 0) r.intactBeforeFinal = TnGetQLNParam(reader, TnQLNParamContentIntact, &r.intact);
    // Kept small on purpose, so that longer output makes the reader ask for more room.
    Bytes out(64);
    size_t pos = 0;
    bool asked = false, toFinal = false;
    // The guard bounds the number of calls, so a reader that stopped making progress could not
    // hang the test.
    for (long guard = 0; r.status == 0 && guard < 10000000; ++guard) {
        const size_t rest = page.size() - pos;
        // A piece of 0 offers all that remains at once. Otherwise the call that covers the rest is
        // the final one: if 1000 bytes are fed by 333 and all are taken, three updates are
        // followed by a final with 1 byte.
        const size_t n = toFinal || !piece ? rest : std::min(piece, rest);
        const bool last = n == rest;
        uint32_t taken = 0, got = 0;
        int s = (last ? TnQLNReadFinal : TnQLNReadUpdate)(reader, n ? page.data() + pos : nullptr, uint32_t(n), &taken,
                                                          out.data(), uint32_t(out.size()), &got);
        // The position moves before the status is looked at, because input can be taken even by a
        // call that then asks for something; giving it again would duplicate it.
        pos += taken;
        r.consumed += taken;
        // Here got is the room needed, not a count of bytes delivered. The call is repeated with
        // the larger buffer and nothing is added to the content.
        if (s == TN_ERROR_BUFFER_TOO_SMALL) {
            out.resize(got);
            continue;
        }
        // Answered once only; a second request falls through to the error branch and ends the
        // read.
        if (s == TN_ERROR_CHOOSE_RECIPIENT && !asked) {
            asked = true;
            TnIdentityList* list = nullptr;
            s = TnGetQLNParam(reader, TnQLNParamRecipientList, &list);
            // The pages are made for bob alone, so he is at index 0. The policy, storage and
            // transport go along with the choice.
            TnPkcs7RecipientIndex choice{0, tk.policy, tk.storage, tk.transport};
            if (s == 0) s = TnSetQLNParam(reader, TnQLNParamRecipientIndex, &choice);
            if (s) r.status = s;
            continue;
        }
        if (s) {
            r.status = s;
            break;
        }
        r.content.insert(r.content.end(), out.begin(), out.begin() + got);
        if (last) break;
        // An update that neither takes nor gives anything would repeat unchanged for ever, so the
        // next call gives all the remaining input to read-final.
        if (taken == 0 && got == 0) toFinal = true;
    }
    if (r.status == 0) {
        const char* text = nullptr;
        r.subjectStatus = TnGetQLNParam(reader, TnQLNParamSubjectLine, &text);
        // The text is copied at once, since the same pointer is reused below and the reader is
        // destroyed before the results are returned.
        if (r.subjectStatus == 0) r.subject = text;
        if (TnGetQLNParam(reader, TnQLNParamContentType, &text) == 0) r.contentType = text;
        r.fileNameStatus = TnGetQLNParam(reader, TnQLNParamFileName, &text);
        if (r.fileNameStatus == 0) r.fileName = text;
        // The return value says only that verification could be carried out; the verdict goes to
        // r.verified. The check therefore applies to damaged pages as well.
        EXPECT_EQ(TnQLNVerify(reader, tk.policy, tk.storage, tk.transport, tk.verifier, nullptr, nullptr, &r.verified),
                  0);
        EXPECT_EQ(TnGetQLNParam(reader, TnQLNParamContentIntact, &r.intact), 0);
    }
    TnDestroyQLNObject(&reader);
    return r;
}

std::string Base64Lines(const Bytes& file)
{
    kribetesting::Env env;
    TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
    TnAlgorithmObject* coder = nullptr;
    EXPECT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBase64, &info, &coder), 0);
    EXPECT_EQ(TnEncodeInit(coder), 0);
    // Each 48 bytes become 64 characters and a two-character line end, 66 in all, so twice the
    // size is ample; the 100 covers very short files.
    Bytes body(file.size() * 2 + 100);
    uint32_t produced = 0;
    EXPECT_EQ(TnEncodeFinal(coder, nullptr, file.data(), uint32_t(file.size()), body.data(), uint32_t(body.size()),
                            &produced),
              0);
    TnDestroyAlgorithmObject(&coder);
    return std::string(body.begin(), body.begin() + produced);
}

TEST(QlnVersion1, MailAndDocumentPages)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(700);
    const std::string armour = Text(MakeArmour(tk, content, {kBob}, 0, &status, "Sent protected.", true, kNamed));
    ASSERT_EQ(status, 0);
    Bytes file = ProtectFile(tk, content, {kBob}, true, 0, kNamed, &status);
    ASSERT_EQ(status, 0);
    const std::string lines = Base64Lines(file);
    struct Case {
        const char* what;
        std::string page;
        bool document;
    } cases[] = {
        {"mail, same line", kHead + kField + armour + kTail, false},
        {"mail, next line", kHead + kField + "\r\n" + armour + kTail, false},
        {"document, same line", kHead + kType + kField + lines + kTail, true},
        {"document, next line", kHead + kType + kField + "\r\n" + lines + kTail, true},
    };
    for (const Case& c : cases) {
        // Size 0 gives the page whole, 1 splits it between every two characters, and 7 and 333 put
        // the boundaries at varying places in tags, line ends and data. The result must not depend
        // on the division.
        for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(333)}) {
            V1Read r = ReadV1(tk, ToBytes(c.page), piece);
            ASSERT_EQ(r.status, 0) << c.what << " " << piece;
            EXPECT_TRUE(r.content == content) << c.what << " " << piece;
            // Everything after the message is taken and ignored.
            EXPECT_EQ(r.consumed, c.page.size()) << c.what;
            EXPECT_EQ(r.verified, 1) << c.what;
            EXPECT_EQ(r.intactBeforeFinal, TN_ERROR_GET_INFO_UNAVAILABLE) << c.what;
            EXPECT_EQ(r.intact, 1u) << c.what;
            EXPECT_EQ(r.subject, "Plans for Friday") << c.what;
            EXPECT_EQ(r.contentType, "application/octet-stream") << c.what;
            // Both forms are made with the same name text, but only the document form reports a
            // file name. That name stops before the semicolon, and the lines after it are read as
            // descriptors of their own, which is where the subject comes from.
            EXPECT_EQ(r.fileNameStatus, c.document ? 0 : TN_ERROR_GET_INFO_UNAVAILABLE) << c.what;
            if (c.document) {
                EXPECT_EQ(r.fileName, "page.doc");
            }
        }
    }
    // Without the subject descriptor the subject is unavailable.
    const std::string plain = Text(MakeArmour(tk, content, {kBob}, 0, &status));
    ASSERT_EQ(status, 0);
    V1Read r = ReadV1(tk, ToBytes(kHead + kField + plain + kTail), 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.subjectStatus, TN_ERROR_GET_INFO_UNAVAILABLE);
    // A page without the field never reaches a message.
    r = ReadV1(tk, ToBytes(kHead + kTail), 5);
    EXPECT_EQ(r.status, TN_ERROR_INVALID_INPUT_LENGTH);
}

// One Base64 character of the field changed in the middle of the data: the page still reads, to
// other bytes, and only the content-intact answer (and the signature) tells.
TEST(QlnVersion1, APageThatReadsToOtherBytesIsNotIntact)
{
    Toolkit tk;
    int status = -1;
    const Bytes content = Pattern(3000, 5);
    const std::string armour = Text(MakeArmour(tk, content, {kBob}, 0, &status));
    ASSERT_EQ(status, 0);
    const Bytes file = ProtectFile(tk, content, {kBob}, true, 0, "page.bin", &status);
    ASSERT_EQ(status, 0);
    for (const std::string& page :
         {kHead + kField + armour + kTail, kHead + kType + kField + Base64Lines(file) + kTail}) {
        // The range covers just the field's value, so the damage never touches the HTML around it.
        const size_t start = page.find(kField) + kField.size(), end = page.rfind(kTail);
        int otherBytes = 0;
        // Only the middle third is tried, away from the headers at the start and the closing data
        // at the end. On lines of 64 characters and a two-character end, a step of 97 moves 31
        // columns each time, so the changes fall at different places in the line.
        for (size_t at = start + (end - start) / 3; at < start + 2 * (end - start) / 3; at += 97) {
            std::string damaged = page;
            // Line ends and the other non-alphanumeric characters are left alone. The replacement
            // is always a different character that is still valid Base64, so the decoder itself
            // has nothing to object to.
            if (!std::isalnum(static_cast<unsigned char>(damaged[at]))) continue;
            damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
            const V1Read r = ReadV1(tk, ToBytes(damaged), 0);
            // Damage that makes the read fail, or that leaves the content as it was, says nothing
            // about the intact answer and is not counted.
            if (r.status != 0 || r.content == content) continue;
            ++otherBytes;
            EXPECT_EQ(r.intact, 0u) << at;
        }
        // Without this the test would pass even if no damaged page had ever been read to the end.
        EXPECT_GT(otherBytes, 0);
    }
}

TEST(QlnVersion1, ObjectRules)
{
    Toolkit tk;
    TnQLNObject* reader = nullptr;
    ASSERT_EQ(TnCreateQLNObject(tk.lib, TnQLNImplRead, ReadInfo(), &reader), 0);
    uint32_t taken = 0, got = 0;
    unsigned char byte = '<';
    EXPECT_EQ(TnQLNReadUpdate(reader, &byte, 1, &taken, nullptr, 0, &got), TN_ERROR_INVALID_CALL_ORDER);
    TnContentDescriptors* d = nullptr;
    // The two refusals differ: this reader does not offer the content descriptors at all, while
    // the signer list is known to it but has no value before a message is read.
    EXPECT_EQ(TnGetQLNParam(reader, TnQLNParamContentDescriptors, &d), TN_ERROR_INVALID_QLN_OBJ);
    TnIdentityList* signers = nullptr;
    EXPECT_EQ(TnGetQLNParam(reader, TnQLNParamSignerList, &signers), TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(TnSetQLNParam(reader, TnQLNParamSubjectLine, const_cast<char*>("x")), TN_ERROR_INVALID_QLN_OBJ);
    ASSERT_EQ(TnQLNReadInit(reader), 0);
    EXPECT_EQ(TnQLNReadInit(reader), TN_ERROR_INVALID_CALL_ORDER);
    int result = 1;
    // The call order is reported although the other arguments are null as well.
    EXPECT_EQ(TnQLNVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result),
              TN_ERROR_INVALID_CALL_ORDER);
    TnDestroyQLNObject(&reader);
    // A read info whose MP context is of another kind.
    TnPkcs7ReadInfo info = *ReadInfo();
    info.mpCtx = reinterpret_cast<TnMpIntCtx*>(tk.policy);
    // The context's kind is checked at creation, not at first use, and the failed creation leaves
    // no object.
    EXPECT_EQ(TnCreateQLNObject(tk.lib, TnQLNImplRead, &info, &reader), TN_ERROR_INVALID_MP_INT_CTX);
    EXPECT_EQ(reader, nullptr);
}

}  // namespace
}  // namespace pvtest
