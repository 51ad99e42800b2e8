// Version-1 secure mail: armour made with the writer core, read in every chunking and with every
// line end, the body length computed from the first line, the markers, and the hidden-field forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pvfixture.h"
#include "tn/crypto.h"
#include "tn/symmetric.h"

namespace pvtest {
namespace {

// Replaces every CR LF of the armour by the given line end.
Bytes WithLineEnds(const Bytes& armour, const std::string& end)
{
    Bytes out;
    for (size_t i = 0; i < armour.size(); ++i) {
        // A CR or LF standing alone is copied unchanged; the bound check keeps a CR in the last
        // position from reading past the end.
        if (armour[i] == '\r' && i + 1 < armour.size() && armour[i + 1] == '\n') {
            out.insert(out.end(), end.begin(), end.end());
            ++i;
        } else {
            out.push_back(armour[i]);
        }
    }
    return out;
}

// Each call uses a fresh reader. With keep set, the reader is handed to the caller, who must
// destroy it; otherwise it is destroyed here.
ReadResult ReadMail(Toolkit& tk, const Bytes& armour, const std::function<size_t(size_t)>& pieces,
                    const std::string& who = kBob, size_t outSize = 4096, TnPostvaneObject** keep = nullptr)
{
    TnPostvaneObject* reader = NewMailReader(tk);
    ReadResult r = Read(tk, reader, kMailApi, armour, pieces, outSize, who);
    if (keep)
        *keep = reader;
    else
        TnDestroyPostvaneObject(&reader);
    return r;
}

// Gives the same piece size at every position.
std::function<size_t(size_t)> Every(size_t n)
{
    return [n](size_t) { return n; };
}

TEST(Postvane, ArmourReadsInEveryChunkingAndWithEveryLineEnd)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(700);
    Bytes armour = MakeArmour(tk, content, {kBob, kCid}, 0, &status);
    ASSERT_EQ(status, 0);
    std::string text(armour.begin(), armour.end());
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(text.rfind("-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\nSent protected.\r\n", 0), 0u);
    for (const std::string end : {"\r\n", "\n", "\r"}) {
        Bytes input = WithLineEnds(armour, end);
        // A full body line carries 48 bytes as 64 characters, 66 with CR LF. Pieces of 66
        // therefore keep step with such lines, while 67 moves the cut by one character from line
        // to line, and 1 splits every marker and line end.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{66}, size_t{67}, size_t{1000}}) {
            ReadResult r = ReadMail(tk, input, Every(piece));
            ASSERT_EQ(r.status, 0) << "piece " << piece << " end " << end.size() << (end == "\r" ? " CR" : "");
            EXPECT_EQ(r.content, content);
            // The recipient question comes once, however the input is cut, even with two
            // recipients.
            EXPECT_EQ(r.chooseCount, 1);
        }
    }
}

std::string Text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// Changes the first occurrence only. A missing pattern is reported as a test failure and the text
// comes back unchanged, so a case cannot pass unnoticed with unedited armour.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

constexpr char kSha256Policy[] = "<clientPolicy version=\"2\"><ibeAlgorithm value=\"2\"/></clientPolicy>";
// The markers include their CR LF, so replacing one replaces its whole line.
const std::string kBegin = "-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\n";
const std::string kSecure = "-----BEGIN ORVANTA SECURE BLOCK V1-----\r\n";
const std::string kSecureEnd = "-----END ORVANTA SECURE BLOCK V1-----\r\n";
const std::string kEnd = "-----END ORVANTA MESSAGE BLOCK V1-----\r\n";

TEST(Postvane, MarkersAndTheTextAroundThem)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(200);
    std::string armour = Text(MakeArmour(tk, content, {kBob}, 0, &status));
    ASSERT_EQ(status, 0);
    // Each case edits valid armour in one place. White space may come before the opening marker,
    // but other text, a trailing space or lower case there means the format is not recognised. The
    // text between the two opening markers may be missing, or hold several lines, even an indented
    // one that starts like a marker. An empty line is refused right after the secure opening and
    // between the two closing markers, yet allowed before the secure closing. The last marker may
    // lack its line end, but input that stops before it fails with the length error.
    struct Case {
        std::string text;
        int status;
    } cases[] = {
        {"\r\n \t\n\n" + armour, 0},
        {"  \t" + armour, 0},
        {"Hello\r\n" + armour, TN_ERROR_NOT_SPECIFIED_FORMAT},
        {Replace(armour, kBegin, "-----BEGIN ORVANTA MESSAGE BLOCK V1----- \r\n"), TN_ERROR_NOT_SPECIFIED_FORMAT},
        {Replace(armour, kBegin, "-----begin ORVANTA MESSAGE BLOCK V1-----\r\n"), TN_ERROR_NOT_SPECIFIED_FORMAT},
        {Replace(armour, "Sent protected.\r\n", ""), 0},
        {Replace(armour, "Sent protected.\r\n", "a\r\nb\r\n\r\n  \t-----BEGIN x\r\n"), 0},
        {Replace(armour, kSecure, "\t " + kSecure), 0},
        {Replace(armour, kSecure, kSecure + "\r\n"), TN_ERROR_INVALID_POSTVANE_MSG},
        {Replace(armour, kSecureEnd, "\r\n\r\n " + kSecureEnd), 0},
        {Replace(armour, kSecureEnd, "-----END ORVANTA SECURE BLOCK V2-----\r\n"), TN_ERROR_INVALID_POSTVANE_MSG},
        {Replace(armour, kEnd, "\r\n" + kEnd), TN_ERROR_INVALID_POSTVANE_MSG},
        {Replace(armour, kEnd, "-----END ORVANTA MESSAGE BLOCK V1----"), TN_ERROR_INVALID_POSTVANE_MSG},
        {Replace(armour, kEnd, "-----END ORVANTA MESSAGE BLOCK V1-----"), 0},
        {Replace(armour, kEnd, "\t-----END ORVANTA MESSAGE BLOCK V1-----\r"), 0},
        {armour.substr(0, armour.size() - kEnd.size()), TN_ERROR_INVALID_INPUT_LENGTH},
        {armour.substr(0, armour.size() - kEnd.size() - kSecureEnd.size()), TN_ERROR_INVALID_INPUT_LENGTH},
    };
    for (const Case& c : cases) {
        Bytes input(c.text.begin(), c.text.end());
        // The status must not depend on the cutting; single bytes make the reader recognise or
        // refuse a marker across many calls.
        for (size_t piece : {0, 1, 13}) {
            ReadResult r = ReadMail(tk, input, Every(piece));
            EXPECT_EQ(r.status, c.status) << piece << "\n" << c.text.substr(0, 120);
            if (c.status == 0) {
                EXPECT_TRUE(r.content == content);
            }
        }
    }
}

TEST(Postvane, InputAfterTheMessageIsNotCounted)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(90);
    Bytes armour = MakeArmour(tk, content, {kBob}, 0, &status);
    ASSERT_EQ(status, 0);
    // The added text starts with a line end of its own, which must not be mistaken for the one
    // that closes the last marker's line.
    Bytes input = armour;
    std::string after = "\r\nQuoted reply text\r\n";
    input.insert(input.end(), after.begin(), after.end());
    TnPostvaneObject* reader = NewMailReader(tk);
    Bytes out(4096);
    uint32_t taken = 0, produced = 0;
    // Driven by hand instead of through ReadMail, so that the counts of both calls can be checked.
    // The first call is offered everything and stops at the recipient question.
    ASSERT_EQ(TnPostvaneReadUpdate(reader, input.data(), input.size(), &taken, out.data(), out.size(), &produced),
              TN_ERROR_CHOOSE_RECIPIENT);
    TnIdentityList* list = nullptr;
    ASSERT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamRecipientList, &list), 0);
    // The message has a single recipient, so index 0 is the right one. The choice must be set
    // before reading goes on.
    TnPkcs7RecipientIndex choice{0, tk.policy, tk.storage, tk.transport};
    ASSERT_EQ(TnSetPostvaneParam(reader, TnPostvaneParamRecipientIndex, &choice), 0);
    uint32_t rest = 0;
    // Goes on from the first byte the update did not take; rest counts this call's input alone.
    ASSERT_EQ(TnPostvaneReadFinal(reader, input.data() + taken, input.size() - taken, &rest, out.data(), out.size(),
                                  &produced),
              0);
    // The two counts add up to the armour alone, which lets a caller find where the following text
    // begins.
    EXPECT_EQ(taken + rest, armour.size());
    // All the content comes from the final call, as produced was overwritten by it and out holds
    // it from the start.
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + produced) == content);
    uint32_t version = 0;
    EXPECT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamVersion, &version), 0);
    EXPECT_EQ(version, 1u);
    // The descriptors and the content type.
    TnContentDescriptors* d = nullptr;
    ASSERT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamContentDescriptors, &d), 0);
    // The message was made without a file name, so the descriptor carries an empty one.
    ASSERT_EQ(d->count, 1u);
    EXPECT_STREQ(d->lines[0], "content-type: application/octet-stream; file-name=;");
    const char* type = nullptr;
    EXPECT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamContentType, &type), 0);
    EXPECT_STREQ(type, "application/octet-stream; file-name=;");
    TnIdentityList* signers = nullptr;
    EXPECT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamSignerList, &signers), 0);
    TnTime when{};
    EXPECT_EQ(TnGetPostvaneParam(reader, TnPostvaneParamMessageTime, &when), 0);
    // Only a lower bound is checked, since the message is made anew on each run.
    EXPECT_GE(when.year, 2024);
    // Starts at a value that is neither outcome, so the 1 expected below must have been written by
    // verify, which runs after the final read.
    int verified = -1;
    EXPECT_EQ(TnPostvaneVerify(reader, tk.policy, tk.storage, tk.transport, tk.verifier, nullptr, nullptr, &verified),
              0);
    EXPECT_EQ(verified, 1);
    TnDestroyPostvaneObject(&reader);
}

// The body length computed from the first line equals the real one whether the last line is
// full, one byte short, one byte over or partly filled. The ciphers move the body in steps of 8
// or 16 bytes, so its residue by 8 comes from the rest of the structure: the recipients' infos,
// whose size follows their addresses (an address needs only the district's public parameters).
// One byte short needs a residue of 7 by 8, which the three-recipient triple-DES case below has.
TEST(Postvane, BodyLengthFromTheFirstLine)
{
    Toolkit tk;
    // Residues of the body by 48: 0 (full), 47 (one byte short), 1 (one byte over), above 24.
    const size_t kResidues[] = {0, 47, 1, 25};
    bool seen[4] = {false, false, false, false};
    auto all = [&] { return seen[0] && seen[1] && seen[2] && seen[3]; };
    const std::string x = "x@alpha.test", y = "yyyyyyyyy@alpha.test";
    const struct {
        bool aes;
        std::vector<std::string> to;
    } cases[] = {{false, {kBob, x, y}}, {true, {kBob}}, {false, {kBob}}, {true, {kBob, kCid}}, {false, {kBob, kCid}}};
    for (const auto& c : cases) {
        // Content lengths 1 to 48 cover one full line's worth of bytes; the search stops as soon
        // as each of the four kinds has been met.
        for (size_t n = 1; n <= 48 && !all(); ++n) {
            int status = -1;
            Bytes content = Pattern(n);
            Bytes armour = MakeArmour(tk, content, c.to, 0, &status, "", c.aes);
            ASSERT_EQ(status, 0);
            std::string text = Text(armour);
            // The body lies between the end of the secure opening line and the start of the secure
            // closing marker.
            size_t begin = text.find(kSecure) + kSecure.size(), end = text.find(kSecureEnd);
            std::string body = text.substr(begin, end - begin);
            size_t chars = 0, pads = 0;
            for (char ch : body) {
                if (ch != '\r' && ch != '\n') ++chars;
                if (ch == '=') ++pads;
            }
            // Four characters stand for three bytes, less one for each pad. For example, 128
            // characters with one pad give 96 - 1 = 95 bytes, and 95 % 48 = 47: the last line is
            // one byte short.
            const size_t residue = (chars / 4 * 3 - pads) % 48;
            int which = -1;
            // The fourth kind takes any residue from 25 to 46, not just the listed 25, because the
            // cipher's block steps limit which residues can occur.
            for (int i = 0; i < 4; ++i)
                if (residue == kResidues[i] || (i == 3 && residue > 24 && residue < 47)) which = i;
            // One armour for each kind is enough, so further ones are made but not read.
            if (which < 0 || seen[which]) continue;
            seen[which] = true;
            for (size_t piece : {0, 1, 66}) {
                ReadResult r = ReadMail(tk, armour, Every(piece));
                EXPECT_EQ(r.status, 0) << residue << " " << piece;
                EXPECT_TRUE(r.content == content);
            }
        }
    }
    // On failure the four flags printed show which kind was never produced.
    EXPECT_TRUE(all()) << seen[0] << seen[1] << seen[2] << seen[3];
}

TEST(Postvane, Sha256RecipientInfosDecode)
{
    Toolkit tk;
    // The toolkit's own policy is released first because the new one goes into the same pointer.
    // Both the writing and the reading helper are then given a toolkit that holds the new policy.
    TnDestroyPolicyCtx(&tk.policy);
    ASSERT_EQ(TnCreatePolicyCtx(tk.lib, TnPolicyImplXmlBuffer, const_cast<char*>(kSha256Policy), &tk.policy), 0);
    int status = -1;
    Bytes content = Pattern(64);
    Bytes armour = MakeArmour(tk, content, {kBob}, 0, &status);
    ASSERT_EQ(status, 0);
    ReadResult r = ReadMail(tk, armour, Every(0));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.content == content);
}

// The hidden-field forms of the browser-readable page, entered as its version-1 reader does.
ReadResult ReadPage(Toolkit& tk, const Bytes& page, size_t piece, uint32_t* format)
{
    TnPostvaneObject* reader = NewMailReader(tk);
    // The reader must be switched to page input before it is given any bytes.
    EXPECT_EQ(TarnPostvaneEnterQPT(reader), 0);
    // The output buffer of 64 bytes is smaller than the 500 bytes of content in the test below, so
    // the content cannot come out in one piece of that size.
    ReadResult r = Read(tk, reader, kMailApi, page, Every(piece), 64, kBob);
    *format = reader->formatCode;
    TnDestroyPostvaneObject(&reader);
    return r;
}

TEST(Postvane, HiddenFieldForms)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(500);
    std::string armour = Text(MakeArmour(tk, content, {kBob}, 0, &status));
    ASSERT_EQ(status, 0);
    const std::string head = "<html><body>\r\n<p>A protected message.</p>\r\n";
    // The value's quote is left open here and closed by the tail, so whatever is placed between
    // them becomes the field's value.
    const std::string field = "<input type=\"hidden\" name=\"QPTdata\" value=\"";
    const std::string tail = "\">\r\n</body></html>\r\n";
    for (size_t piece : {0, 1, 7}) {
        uint32_t format = 0;
        // Mail: the armour right after the field's opening, or on the next line.
        for (const std::string& page : {head + field + armour + tail, head + field + "\r\n" + armour + tail}) {
            ReadResult r = ReadPage(tk, ToBytes(page), piece, &format);
            ASSERT_EQ(r.status, 0) << piece;
            EXPECT_TRUE(r.content == content);
            // The format code tells the two forms apart: 0x90 for a page holding armour, 0xA0 for
            // one holding a document.
            EXPECT_EQ(format, 0x90u);
        }
        // Document: a protected file's Base64 lines, its version header inside them.
        Bytes file = ProtectFile(tk, content, {kBob}, true, 0, "page.doc", &status);
        ASSERT_EQ(status, 0);
        kribetesting::Env env;
        // Lines of 64 characters ending in CR LF, the same shape as the armour's body lines.
        TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
        TnAlgorithmObject* coder = nullptr;
        ASSERT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBase64, &info, &coder), 0);
        ASSERT_EQ(TnEncodeInit(coder), 0);
        // Base64 with line ends turns 48 bytes into 66 characters, well under twice the size, so
        // one final call has room for everything.
        Bytes body(file.size() * 2);
        uint32_t produced = 0;
        ASSERT_EQ(TnEncodeFinal(coder, nullptr, file.data(), file.size(), body.data(), body.size(), &produced), 0);
        TnDestroyAlgorithmObject(&coder);
        std::string lines(body.begin(), body.begin() + produced);
        // This extra field stands before the data field and is what sets a document page apart
        // from a mail page, which has none.
        const std::string type = "<input type=\"hidden\" name=\"QPTtype\" value=\"OrvantaQPTDoc\">\r\n";
        for (const std::string& page :
             {head + type + field + lines + tail, head + type + field + "\r\n" + lines + tail}) {
            ReadResult r = ReadPage(tk, ToBytes(page), piece, &format);
            ASSERT_EQ(r.status, 0) << piece;
            EXPECT_TRUE(r.content == content);
            EXPECT_EQ(format, 0xA0u);
        }
        // A page without the field never reaches a message.
        ReadResult r = ReadPage(tk, ToBytes(head + tail), piece, &format);
        // The same status as for armour that is cut short: the input ended while the reader was
        // still waiting for a message.
        EXPECT_EQ(r.status, TN_ERROR_INVALID_INPUT_LENGTH);
    }
}

}  // namespace
}  // namespace pvtest
