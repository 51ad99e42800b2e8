// The key-server request protocol without a network: the request document byte for byte, its
// form body, the reading of answers and the mapping of result codes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/api/tests/frame_fixture.h"
#include "ibe/identity/idobj.h"
#include "protocol.h"
#include "providers/qxlib/source/qxserver.h"
#include "providers/transport/secure/krserver.h"
#include "tn/identity.h"
#include "tn/keyacq.h"
#include "tn/memory.h"
#include "tn/mpint.h"
#include "tn/policy.h"
#include "tn/status.h"
#include "tn/transport.h"

namespace {

// Calls the steps of a key request directly, without sending anything. On the way out, attribute
// tags and token lines go into the request document, which becomes the Base64 of a form body. On
// the way back, qxParseServerResponse fills a QxServerResponse from the answer's text, and
// TarnMapServerResult turns its code into a status. SetUp supplies the integer context and an
// identity without attributes; a policy exists only in tests that call UsePolicy. Text the
// builders allocate is taken over, and freed, by Take.
class KeyServerProtocol : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
        // lib gets its integer context before the identity is made from it; TearDown goes the
        // other way, identity first, then mp, then lib.
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
        ASSERT_EQ(TnCreateIdentityObject(lib, TnIdentityImplBasic, nullptr, &identity), 0);
    }
    void TearDown() override
    {
        // Null in the tests that never call UsePolicy.
        if (policy) TnDestroyPolicyCtx(&policy);
        TnDestroyIdentityObject(&identity);
        TnDestroyMpIntCtx(&mp);
        FrameTest::TearDown();
    }
    // Attributes add up on the identity over the calls of one test; there is no way here to remove
    // one.
    void AddAttribute(const char* name, const std::string& value)
    {
        TarnKeyRequestAttrInfo info{name, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<uint32_t>(value.size())};
        ASSERT_EQ(TnSetIdentityParam(identity, TarnIdentityParamKeyRequestAttr, &info), 0);
    }
    // To be called once per test, since TearDown destroys only the context policy points to at the
    // end.
    void UsePolicy(const std::string& xml)
    {
        ASSERT_EQ(TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>(xml.c_str()), &policy), 0);
    }
    // Copies the text and frees the original. A null becomes "<null>", so a missing text shows up
    // as a mismatch and is told apart from an empty one. The pointer comes by value: the caller's
    // own variable still holds the freed address and must be filled again before it is read.
    std::string Take(char* text)
    {
        std::string s = text ? text : "<null>";
        TnFree(lib, &text);
        return s;
    }

    TnMpIntCtx* mp = nullptr;
    TnIdentityObject* identity = nullptr;
    TnPolicyCtx* policy = nullptr;
};

// Two tests expect this same document: one passes the Base64 texts directly, the other starts from
// the bytes 1, 2, 3 for "AQID" and 0x30, 0x00 for "MAA=". Attributes stand between the client line
// and the tokens.
const char kWithRequest[] =
    "<kr:request xmlns:kr=\"http://www.orvanta.com/xmlns/krpv1\">\n"
    "  <kr:header>\n"
    "    <kr:client version=\"VIREZ/2.4.1.0\"/>\n"
    "    <kr:brand>Acme</kr:brand>\n"
    "    <kr:authToken value=\"tok\"/>\n"
    "  </kr:header>\n"
    "  <kr:body>\n"
    "    <kr:keyRequest>\n"
    "      <kr:id>\n"
    "        AQID\n"
    "      </kr:id>\n"
    "    </kr:keyRequest>\n"
    "    <kr:pkcs10>\n"
    "      MAA=\n"
    "    </kr:pkcs10>\n"
    "  </kr:body>\n"
    "</kr:request>\n";

// Parts that are not given leave no trace, neither an empty element nor a blank line.
const char kWithoutRequest[] =
    "<kr:request xmlns:kr=\"http://www.orvanta.com/xmlns/krpv1\">\n"
    "  <kr:header>\n"
    "    <kr:client version=\"VIREZ/2.4.1.0\"/>\n"
    "  </kr:header>\n"
    "  <kr:body>\n"
    "    <kr:keyRequest>\n"
    "      <kr:id>\n"
    "        AQID\n"
    "      </kr:id>\n"
    "    </kr:keyRequest>\n"
    "  </kr:body>\n"
    "</kr:request>\n";

TEST_F(KeyServerProtocol, RequestDocumentIsByteForByte)
{
    char* text = nullptr;
    // Token and attribute lines are passed as finished markup, with indentation and line end,
    // while the version and the Base64 texts are bare values the builder wraps itself.
    ASSERT_EQ(qxBuildServerRequestAlloc(lib, "VIREZ/2.4.1.0", "    <kr:authToken value=\"tok\"/>\n", "AQID",
                                        "MAA=", "    <kr:brand>Acme</kr:brand>\n", &text),
              0);
    EXPECT_EQ(kWithRequest, Take(text));
    ASSERT_EQ(qxBuildServerRequestAlloc(lib, "VIREZ/2.4.1.0", nullptr, "AQID", nullptr, nullptr, &text), 0);
    EXPECT_EQ(kWithoutRequest, Take(text));
    // The version is an attribute value like any other.
    ASSERT_EQ(qxBuildServerRequestAlloc(lib, "a\"b<c", "", "AQID", nullptr, "", &text), 0);
    // Only the client line is compared: the quotation mark becomes &quot; and the less-than sign
    // &lt;, so the value cannot end its attribute.
    EXPECT_NE(std::string::npos, Take(text).find("<kr:client version=\"a&quot;b&lt;c\"/>\n"));
}

TEST_F(KeyServerProtocol, TokenLinesEscapeTheirValues)
{
    // The null in the middle is skipped: three entries give two lines, and the one after it is
    // still written.
    const char* tokens[] = {"a&b", nullptr, "x\"y'<z>"};
    char* text = nullptr;
    ASSERT_EQ(qxBuildTokenLinesAlloc(lib, tokens, 3, &text), 0);
    EXPECT_EQ(
        "    <kr:authToken value=\"a&amp;b\"/>\n"
        "    <kr:authToken value=\"x&quot;y&apos;&lt;z&gt;\"/>\n",
        Take(text));
    ASSERT_EQ(qxBuildTokenLinesAlloc(lib, nullptr, 0, &text), 0);
    // No tokens give an allocated empty string; a null would come back from Take as "<null>".
    EXPECT_EQ("", Take(text));
}

TEST_F(KeyServerProtocol, AttributesComeFromPolicyThenIdentityWithValuesEscaped)
{
    // The policy's &amp; is decoded on reading and escaped once more on writing, so the expected
    // text has a single &amp; and not &amp;amp;.
    UsePolicy("<clientPolicy version=\"2\"><brand>Acme &amp; Co</brand><locale>de-DE</locale></clientPolicy>");
    AddAttribute("keyType", "symmetric");
    AddAttribute("brand", "Other");            // the policy's brand wins
    AddAttribute("note", "</kr:note><kr:x>");  // would otherwise end the element early
    char* text = nullptr;
    ASSERT_EQ(TarnBuildAttrTagsAlloc(lib, identity, policy, &text), 0);
    EXPECT_EQ(
        "    <kr:brand>Acme &amp; Co</kr:brand>\n"
        "    <kr:locale>de-DE</kr:locale>\n"
        "    <kr:keyType>symmetric</kr:keyType>\n"
        "    <kr:note>&lt;/kr:note&gt;&lt;kr:x&gt;</kr:note>\n",
        Take(text));
}

// One bad name refuses the whole list: the valid locale added before it is not returned either.
TEST_F(KeyServerProtocol, AttributesWithoutPolicyAndNamesOutsideTheirSetAreRefused)
{
    char* text = nullptr;
    ASSERT_EQ(TarnBuildAttrTagsAlloc(lib, identity, nullptr, &text), 0);
    EXPECT_EQ("", Take(text));
    AddAttribute("locale", "fr");
    ASSERT_EQ(TarnBuildAttrTagsAlloc(lib, identity, nullptr, &text), 0);
    EXPECT_EQ("    <kr:locale>fr</kr:locale>\n", Take(text));
    AddAttribute("bad name>", "x");
    // Take freed the last text but text still holds its address, so the null check below means
    // something only after this reset.
    text = nullptr;
    EXPECT_EQ(TarnBuildAttrTagsAlloc(lib, identity, nullptr, &text), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(nullptr, text);
}

// Reverses the form body: first the two escapes, then the Base64. "MAA%3D" becomes "MAA=", which
// decodes to three bytes, and dropping one for the padding leaves 0x30, 0x00. Any other escape
// stays as it is and makes the decoding fail.
std::string FormDecoded(const std::string& form)
{
    std::string b64;
    for (size_t i = 0; i < form.size(); ++i) {
        if (form.compare(i, 3, "%2B") == 0) {
            b64 += '+';
            // Two here and one from the loop step over the three characters of the escape.
            i += 2;
        } else if (form.compare(i, 3, "%3D") == 0) {
            b64 += '=';
            i += 2;
        } else {
            b64 += form[i];
        }
    }
    // Larger than needed, since every four characters decode to three bytes; cut to length at the
    // end.
    std::string out(b64.size(), '\0');
    // Returns a negative number for bad characters or a length that is not a multiple of four. It
    // counts padding as zero bytes, which is why the result has to be shortened below.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return "<undecodable>";
    size_t pads = 0;
    while (pads < b64.size() && b64[b64.size() - 1 - pads] == '=') ++pads;
    out.resize(static_cast<size_t>(n) - pads);
    return out;
}

TEST_F(KeyServerProtocol, FormBodyEscapesPlusAndEqualsAndCarriesTheDocument)
{
    UsePolicy("<clientPolicy version=\"2\"><brand>Acme</brand></clientPolicy>");
    const unsigned char id[] = {1, 2, 3};
    const unsigned char p10[] = {0x30, 0x00};
    const char* tokens[] = {"tok"};
    // The same values as in kWithRequest, each pointer followed by its count.
    QxServerFields fields{"keys.example.test", "VIREZ/2.4.1.0", tokens, 1, id, 3, p10, 2};
    char* text = nullptr;
    ASSERT_EQ(qxFormServerRequest(lib, &fields, identity, policy, &text), 0);
    const std::string form = Take(text);
    ASSERT_EQ(0u, form.rfind("request=", 0));
    // Starts at 8, after "request=", whose own equals sign is the only one allowed.
    EXPECT_EQ(std::string::npos, form.find_first_of("+=", 8));
    EXPECT_EQ(kWithRequest, FormDecoded(form.substr(8)));

    // Every '+' of the document's Base64 is escaped, every '/' kept.
    std::string b64(4 * sizeof kWithRequest, '\0');
    // EncodeBlock's return value leaves out the NUL it appends, so the resize drops that along
    // with the spare room. The - 1 keeps the terminator of kWithRequest out of the input.
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                   reinterpret_cast<const unsigned char*>(kWithRequest),
                                                   sizeof kWithRequest - 1)));
    // Counts occurrences by restarting one character after each hit, which is exact because none
    // of the patterns used can overlap itself.
    auto count = [](const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(b64, "+"), count(form, "%2B"));
    // Equal counts show that slashes went through unescaped; the "request=" prefix adds none.
    EXPECT_EQ(count(b64, "/"), count(form, "/"));
    EXPECT_EQ(count(b64, "="), count(form, "%3D"));

    // Versions of three lengths: two of the documents end in padding.
    size_t padded = 0;
    // Each version is one byte longer than the one before, so the three document lengths leave
    // different remainders modulo 3, and Base64 pads all but the one that divides evenly.
    for (const char* version : {"1.0", "1.0a", "1.0ab"}) {
        QxServerFields other{"k", version, nullptr, 0, id, 3, nullptr, 0};
        ASSERT_EQ(qxFormServerRequest(lib, &other, identity, nullptr, &text), 0);
        const std::string f = Take(text);
        EXPECT_EQ(std::string::npos, f.find_first_of("+=", 8));
        // One trailing "%3D" is enough to count, whether the padding is one character or two. The
        // size check keeps the subtraction from wrapping.
        padded += f.size() >= 3 && f.compare(f.size() - 3, 3, "%3D") == 0;
    }
    EXPECT_EQ(2u, padded);
}

// A request carries a stored token up to the longest its form can take to the key server: with
// the longest token of bytes that grow most in it (XML escapes; bytes whose Base64 is "+", each
// written "%2B"), the form stays within the server's limit; a token a byte longer is left out.
TEST_F(KeyServerProtocol, ARequestCarriesTokensUpToTheLongestItsFormCanTake)
{
    const unsigned char id[] = {1, 2, 3};
    TarnQxServer* server = nullptr;
    // mDoHTTP is only handed over; this test sends no request.
    ASSERT_EQ(0, mQxServerCreateObject(lib, mDoHTTP, nullptr, 0, 1000, &server));
    // What three bytes of each unit grow to in the form: three quotation marks are 18 characters
    // of XML and 24 of Base64; the three high bytes, when aligned to a Base64 group, are four plus
    // signs and so 12 characters; "<&>" is 13 characters of XML, a little over 17 of Base64.
    for (const std::string& unit : {std::string("\""), std::string("\xFB\xEF\xBE"), std::string("<&>")}) {
        SCOPED_TRACE(unit);
        std::string longest;
        while (longest.size() < TN_MAX_AUTH_TOKEN_LENGTH) longest += unit;
        // A three-byte unit can overshoot the limit, so the text is cut to exactly the longest
        // length.
        longest.resize(TN_MAX_AUTH_TOKEN_LENGTH);
        const std::string longer = longest + unit[0];
        // The token that is too long comes first, to show that leaving it out neither fails the
        // request nor loses the one after it.
        const char* tokens[] = {longer.c_str(), longest.c_str()};
        ASSERT_EQ(0,
                  mQxServerSetRequest(server, 0, "keys.example.test", "VIREZ/2.4.1.0", tokens, 2, id, 3, nullptr, 0));
        ASSERT_EQ(1u, server->tokenCount);
        EXPECT_EQ(longest, server->tokens[0]);
        // Built from the tokens the server object kept, so the form measured is the one such a
        // request would carry.
        const QxServerFields fields{
            "keys.example.test", "VIREZ/2.4.1.0", server->tokens, server->tokenCount, id, 3, nullptr, 0};
        char* text = nullptr;
        ASSERT_EQ(qxFormServerRequest(lib, &fields, identity, nullptr, &text), 0);
        // The bound is the body size the local district's server accepts.
        EXPECT_LE(Take(text).size(), krdistrict::kMaxBodySize);
    }
    mQxServerDestroyObject(&server);
}

// ---- answers ----

std::string Answer(const std::string& code, const std::string& inner)
{
    // The code is inserted as it stands, so that a case can give a malformed one. The line end
    // after the closing tag matters to the test that cuts answers short.
    return "<kr:response xmlns:kr=\"http://www.orvanta.com/xmlns/krpv1\" code=\"" + code + "\" message=\"ok\">\n" +
           inner + "</kr:response>\n";
}

// Checks the reader alone, before any mapping: a code such as -10001 or 302 is read with status 0,
// because whether it means failure is decided later by TarnMapServerResult. A refusal must leave
// both the code and the response without any part of the answer.
TEST_F(KeyServerProtocol, AnswersAreReadOrRefusedAsAWhole)
{
    const std::string id = "  <kr:header>\n    <kr:id>AQID</kr:id>\n  </kr:header>\n";
    struct Case {
        const char* name;
        std::string text;
        int status;
        int32_t code;
    };
    // Made of a valid Base64 character, so the length is what gets it refused.
    const std::string hugeKey(QX_MAX_ELEMENT_TEXT + 4, 'A');
    // A token of `length` quotation marks, each written as its escape: the bound is on the token.
    auto tokenAnswer = [&](std::size_t length) {
        std::string escaped;
        for (std::size_t i = 0; i < length; ++i) escaped += "&quot;";
        return Answer("101", id + "<kr:body><kr:authToken>" + escaped + "</kr:authToken></kr:body>");
    };
    // A code may carry a sign and may be followed by a space and words, but "1a0" is refused.
    // Codes 100, 101 and 201 must bring their part, while 0 is read without a key. The "truncated"
    // text ends inside the body's opening tag: the first line takes 84 characters with its line
    // end, leaving "<kr:bo" of the 90.
    const Case cases[] = {
        {"key", Answer("100", id + "<kr:body><kr:privateKey>\n  AAEC\n</kr:privateKey></kr:body>\n"), 0, 100},
        {"code with words", Answer("100 keys follow", "<kr:body><kr:privateKey>AAEC</kr:privateKey></kr:body>"), 0,
         100},
        {"negative code", Answer("-10001", ""), 0, -10001},
        {"plus sign", Answer("+302", ""), 0, 302},
        {"location", Answer("201", "<kr:body><kr:location url=\"https://k/a?b=1\"/></kr:body>"), 0, 201},
        {"token", Answer("101", id + "<kr:body><kr:authToken>s:1</kr:authToken></kr:body>"), 0, 101},
        {"code 0 without key", Answer("0", ""), 0, 0},
        {"code with letters", Answer("1a0", ""), TN_ERROR_INVALID_INPUT, 0},
        {"empty code", Answer("", ""), TN_ERROR_INVALID_INPUT, 0},
        {"bare sign", Answer("-", ""), TN_ERROR_INVALID_INPUT, 0},
        {"code out of range", Answer("99999999999", ""), TN_ERROR_INVALID_INPUT, 0},
        {"no code", "<kr:response message=\"x\"/>", TN_ERROR_INVALID_INPUT, 0},
        {"other root", "<kr:request code=\"100\"/>", TN_ERROR_INVALID_INPUT, 0},
        {"not xml", "this is not a key-server answer", TN_ERROR_INVALID_INPUT, 0},
        {"empty", "", TN_ERROR_INVALID_INPUT, 0},
        {"truncated", Answer("100", "<kr:body><kr:privateKey>AAEC</kr:privateKey></kr:body>").substr(0, 90),
         TN_ERROR_INVALID_INPUT, 0},
        {"100 without key", Answer("100", id + "<kr:body/>"), TN_ERROR_INVALID_INPUT, 0},
        {"101 without token", Answer("101", id), TN_ERROR_INVALID_INPUT, 0},
        {"101 with the longest token", tokenAnswer(TN_MAX_AUTH_TOKEN_LENGTH), 0, 101},
        {"101 with a token a byte longer", tokenAnswer(TN_MAX_AUTH_TOKEN_LENGTH + 1), TN_ERROR_INVALID_INPUT, 0},
        {"101 without identity", Answer("101", "<kr:body><kr:authToken>s</kr:authToken></kr:body>"),
         TN_ERROR_INVALID_INPUT, 0},
        {"201 without location", Answer("201", ""), TN_ERROR_INVALID_INPUT, 0},
        {"location without url", Answer("201", "<kr:body><kr:location/></kr:body>"), TN_ERROR_INVALID_INPUT, 0},
        {"key with garbage", Answer("100", "<kr:body><kr:privateKey>!*no*!</kr:privateKey></kr:body>"),
         TN_ERROR_INVALID_INPUT, 0},
        {"key of two texts", Answer("100", "<kr:body><kr:privateKey>AA<b/>EC</kr:privateKey></kr:body>"),
         TN_ERROR_INVALID_INPUT, 0},
        {"huge key", Answer("100", "<kr:body><kr:privateKey>" + hugeKey + "</kr:privateKey></kr:body>"),
         TN_ERROR_INVALID_INPUT, 0},
        {"id without text", Answer("0", "<kr:header><kr:id/></kr:header>"), TN_ERROR_INVALID_INPUT, 0},
        {"certificate that is not one", Answer("0", "<kr:body><kr:cert>MAMCAQA=</kr:cert></kr:body>"),
         TN_ERROR_INVALID_ENCODING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QxServerResponse r;
        // A value no case expects, so that a code written before a refusal would be noticed.
        int32_t code = 12345;
        EXPECT_EQ(c.status, qxParseServerResponse(&code, &r, c.text.c_str(), lib));
        if (c.status == 0) {
            EXPECT_EQ(c.code, code);
        } else {
            EXPECT_EQ(12345, code);
            EXPECT_EQ(nullptr, r.identity);
            EXPECT_EQ(nullptr, r.key);
            EXPECT_EQ(nullptr, r.token);
            EXPECT_EQ(nullptr, r.location);
            EXPECT_EQ(nullptr, r.cert);
        }
        // Called after refusals too, when the pointers checked above are null.
        qxFreeServerResponse(lib, &r);
    }
}

// An answer cut in transit is refused, never read as the shorter answer it happens to hold (a cut
// before "</kr:response>" would otherwise still say 201 and send the caller elsewhere).
TEST_F(KeyServerProtocol, EveryCutOfAnAnswerIsRefused)
{
    // The tail element puts cuts after the location as well, where everything the caller needs has
    // already been seen.
    const std::string text =
        Answer("201", "<kr:body><kr:location url=\"https://k/a?b=1&amp;c=2\"/></kr:body>\n<kr:tail>x</kr:tail>");
    QxServerResponse r;
    int32_t code = 0;
    // The uncut text must be accepted first, otherwise the refusals below would prove nothing.
    ASSERT_EQ(0, qxParseServerResponse(&code, &r, text.c_str(), lib));
    qxFreeServerResponse(lib, &r);
    // Length up to and including the last ">". The line end after it is not counted, since an
    // answer that lost only that is still complete.
    const size_t whole = text.find_last_not_of('\n') + 1;
    // Starts with the empty text and ends one character short of the closing tag's end.
    for (size_t n = 0; n < whole; ++n) {
        code = 12345;
        EXPECT_EQ(TN_ERROR_INVALID_INPUT, qxParseServerResponse(&code, &r, text.substr(0, n).c_str(), lib)) << n;
        EXPECT_EQ(12345, code) << n;
        EXPECT_EQ(nullptr, r.location) << n;
        qxFreeServerResponse(lib, &r);
    }
}

// A symmetric key lands in the same key field as a private key, and the location is kept although
// the code is 101 and not 201: parts are stored by their presence, not by the code.
TEST_F(KeyServerProtocol, AnswerPartsAreKept)
{
    const std::string text = Answer("101",
                                    "<kr:header><kr:id>AQID</kr:id></kr:header><kr:body>"
                                    "<kr:symmetricKey>AAEC</kr:symmetricKey><kr:authToken>s:a&amp;b</kr:authToken>"
                                    "<kr:location url=\"https://keys.x/auth\"/></kr:body>");
    QxServerResponse r;
    int32_t code = 0;
    ASSERT_EQ(0, qxParseServerResponse(&code, &r, text.c_str(), lib));
    EXPECT_EQ(101, code);
    EXPECT_EQ(std::vector<unsigned char>({1, 2, 3}),
              std::vector<unsigned char>(r.identity, r.identity + r.identityLength));
    EXPECT_EQ(std::vector<unsigned char>({0, 1, 2}), std::vector<unsigned char>(r.key, r.key + r.keyLength));
    // The reader undoes the escape, so the token can be sent back as it is and escaped anew.
    EXPECT_STREQ("s:a&b", r.token);
    EXPECT_STREQ("https://keys.x/auth", r.location);
    EXPECT_STREQ("ok", r.message);
    qxFreeServerResponse(lib, &r);

    // A long message is cut to the field.
    const std::string longMessage(400, 'm');
    const std::string withMessage = "<kr:response code=\"304\" message=\"" + longMessage + "\"/>";
    ASSERT_EQ(0, qxParseServerResponse(&code, &r, withMessage.c_str(), lib));
    // One place of the field is left for the terminator. The overlong message does not make the
    // answer invalid.
    EXPECT_EQ(std::string(QX_MESSAGE_SIZE - 1, 'm'), r.message);
    qxFreeServerResponse(lib, &r);
}

// Needs no fixture, since the mapping takes nothing but the code, the response and the download
// flags.
TEST(KeyServerResult, CodesMapToStatuses)
{
    unsigned char key[] = {1};
    QxServerResponse withKey{};
    // Borrows the array on the stack, so this response must not go to qxFreeServerResponse.
    withKey.key = key;
    withKey.keyLength = 1;
    const QxServerResponse empty{};
    struct Case {
        int32_t code;
        int status;
    };
    // Codes without a meaning of their own, such as 200 and -1, end as TN_ERROR_INVALID_INPUT, and
    // so does 101.
    const Case cases[] = {{0, 0},
                          {100, 0},
                          {3, TN_ERROR_MEMORY},
                          {201, TN_ERROR_ASYNC_DOWNLOAD},
                          {300, TN_ERROR_INVALID_ENCODING},
                          {301, TN_ERROR_INVALID_ENCODING},
                          {303, TN_ERROR_INVALID_ENCODING},
                          {302, TN_ERROR_WRONG_DISTRICT},
                          {304, TN_ERROR_AUTHORIZATION_DENIED},
                          {-10001, TN_ERROR_NETWORK_CONNECT},
                          {-10002, TN_ERROR_INVALID_ENCODING},
                          {101, TN_ERROR_INVALID_INPUT},
                          {200, TN_ERROR_INVALID_INPUT},
                          {-1, TN_ERROR_INVALID_INPUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The key is supplied each time so that 0 and 100 are not refused for lacking it; the
        // other codes fail in spite of it.
        EXPECT_EQ(c.status, TarnMapServerResult(c.code, &withKey, TN_DOWNLOAD_PRIVATE_KEY));
    }
    // Success without what was asked for is no success.
    EXPECT_EQ(TN_ERROR_INVALID_INPUT, TarnMapServerResult(0, &empty, TN_DOWNLOAD_PRIVATE_KEY));
    // The symmetric key is checked for in the same way as the private one.
    EXPECT_EQ(TN_ERROR_INVALID_INPUT, TarnMapServerResult(100, &empty, TN_DOWNLOAD_SYMMETRIC_KEY));
    // Each requested part must be there: the key alone does not satisfy a request that also names
    // the certificate.
    EXPECT_EQ(TN_ERROR_INVALID_INPUT,
              TarnMapServerResult(0, &withKey, TN_DOWNLOAD_PRIVATE_KEY | TN_DOWNLOAD_CERTIFICATE));
    // With no flags nothing was asked for, so an empty response is a success.
    EXPECT_EQ(0, TarnMapServerResult(0, &empty, 0));
}

}  // namespace
