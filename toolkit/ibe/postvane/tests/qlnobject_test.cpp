// The page object's rules (parameter masks, the checks made before an Impl sees a value,
// destruction), the recognition of a page by its first bytes, and the shared version-2 functions.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "ibe/postvane/common/qln2common.h"
#include "kribetesting.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/identity.h"
#include "tn/memory.h"
#include "tn/qln.h"
#include "tn/stream.h"
#include "tn/symmetric.h"

namespace {

namespace kt = kribetesting;

// Checks argument and state handling at the edges of the page library by calling it with small
// hand-made inputs and comparing exact status codes and outputs; no page is written or read in
// full. The object tests start from a writer and a reader made here and not yet initialised, so
// the parameter and call-order refusals come from the objects' first state. The sniffing and
// version-2 tests are tables of literal inputs passed to one function, with outputs preset where a
// failure must be seen to clear them. Objects destroys the writer and the reader in its destructor
// body, which runs before the env member and its library context go away.
struct Objects {
    kt::Env env;
    TnQLNObject* writer = nullptr;
    TnQLNObject* reader = nullptr;
    Objects()
    {
        // The checks here are EXPECT because a fatal ASSERT returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(TnCreateQLNObject(env.lib(), TnQLN2ImplWrite, nullptr, &writer), 0);
        // The arrays are static so that they outlive this constructor along with the reader made
        // from them; info itself is a local and ends here.
        static TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoderSHA1,
                                      TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
        static TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        TnPkcs7ReadInfo info{coders, 5, reinterpret_cast<void**>(decoders), 1, env.mp()};
        EXPECT_EQ(TnCreateQLNObject(env.lib(), TnQLN2ImplRead, &info, &reader), 0);
    }
    ~Objects()
    {
        TnDestroyQLNObject(&writer);
        TnDestroyQLNObject(&reader);
    }
};

TEST(QlnObject, ParameterRules)
{
    Objects o;
    // Each value breaks one rule: entry 4 and format 8 are out of range, while format 1 is a valid
    // value that is refused only because the input has not ended.
    uint32_t entry4[2] = {4, 0}, format8 = 8, format1 = 1, any = 0;
    char* addresses[2] = {const_cast<char*>("ann@alpha.test"), nullptr};
    // The count decides whether the array matters: a count of 0 with a null array is accepted,
    // while a count of 2 whose second address is null is refused.
    TnQLNEmailRecipientList empty{0, nullptr}, holed{2, addresses};
    const char* text = nullptr;
    // The info pointer is a void*, so the compiler cannot catch an object of the wrong kind. The
    // last two rows pass the writer itself where an identity or an identity list belongs and
    // expect the library to notice at run time.
    struct Case {
        const char* what;
        bool set;
        TnParamFunction param;
        void* info;
        int expected;
    } cases[] = {
        {"get of a set-only parameter", false, TnQLNParamTemplateCharset, &text, TN_ERROR_INVALID_GET},
        {"get of set-only data fill", false, TnQLNParamDataFill, &any, TN_ERROR_INVALID_GET},
        {"set of a get-only parameter", true, TnQLNParamSignerList, &any, TN_ERROR_INVALID_SET},
        {"set of the supported version", true, TnQLNParamSupportedVersion, &any, TN_ERROR_INVALID_SET},
        {"required info missing", true, TnQLNParamSubjectLine, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"current entry 4", true, TnQLNParamCurrentEntry, entry4, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"message format 8", true, TnQLNParamMessageFormat, &format8, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"message format 1 before the end of input", true, TnQLNParamMessageFormat, &format1,
         TN_ERROR_INVALID_CALL_ORDER},
        {"empty To list without an array", true, TnQLNParamPrimaryEmailRecipientList, &empty, 0},
        {"Cc list with a null address", true, TnQLNParamCCEmailRecipientList, &holed, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"sender of another kind", true, TnQLNParamSenderId, o.writer, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"recipients of another kind", true, TnQLNParamRecipientList, o.writer, TN_ERROR_INVALID_ASSOCIATED_INFO},
    };
    // All rows act on the same writer in table order, so a row that succeeds, such as the empty To
    // list, leaves its setting in place for the later ones.
    for (const Case& c : cases) {
        int status = c.set ? TnSetQLNParam(o.writer, c.param, c.info) : TnGetQLNParam(o.writer, c.param, c.info);
        EXPECT_EQ(status, c.expected) << c.what;
    }
    // A writer has no verify; the reader refuses writer parameters.
    int result = 5;
    // The result starts at 5 so that the 0 checked next shows that verify clears it even when it
    // refuses the object.
    EXPECT_EQ(TnQLNVerify(o.writer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result),
              TN_ERROR_INVALID_QLN_OBJ);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TnSetQLNParam(o.reader, TnQLNParamSubjectLine, const_cast<char*>("x")), TN_ERROR_INVALID_QLN_OBJ);
    EXPECT_EQ(TnQLNReadInit(o.writer), TN_ERROR_INVALID_QLN_OBJ);
    EXPECT_EQ(TnQLNWriteInit(o.reader, nullptr, nullptr, nullptr, nullptr), TN_ERROR_INVALID_QLN_OBJ);
    uint32_t length = 0;
    // The two calls differ only in the last argument. The missing length is reported first
    // although write-init has not run; with the length supplied, the same call gets as far as the
    // call-order error.
    EXPECT_EQ(TnQLNWriteUpdate(o.writer, nullptr, nullptr, 0, nullptr, 0, nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnQLNWriteUpdate(o.writer, nullptr, nullptr, 0, nullptr, 0, &length), TN_ERROR_INVALID_CALL_ORDER);
    // The writer takes no info; codes other than the set code are refused.
    TnQLNObject* other = nullptr;
    EXPECT_EQ(TnCreateQLNObject(o.env.lib(), TnQLN2ImplWrite, &any, &other), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(TnQLN2ImplWrite(&o.writer, nullptr, TN_CODE_QLN_GET), TN_ERROR_INVALID_TYPE);
    // The code is the set code this time, so the refusal concerns the object, which already is a
    // writer.
    EXPECT_EQ(TnQLN2ImplRead(&o.writer, nullptr, TN_CODE_QLN_SET), TN_ERROR_INVALID_QLN_OBJ);
}

TEST(QlnObject, Destroy)
{
    kt::Env env;
    EXPECT_EQ(TnDestroyQLNObject(nullptr), 0);
    TnQLNObject* none = nullptr;
    EXPECT_EQ(TnDestroyQLNObject(&none), 0);
    TnIdentityObject* identity = nullptr;
    ASSERT_EQ(TnCreateIdentityObject(env.lib(), TnIdentityImplMpCtx, env.mp(), &identity), 0);
    auto* wrong = reinterpret_cast<TnQLNObject*>(identity);
    // A refused destroy must leave the caller's pointer alone. The identity is still owned by this
    // test and is destroyed properly through its own pointer below.
    EXPECT_EQ(TnDestroyQLNObject(&wrong), TN_ERROR_INVALID_QLN_OBJ);
    EXPECT_EQ(wrong, reinterpret_cast<TnQLNObject*>(identity));
    TnDestroyIdentityObject(&identity);
    TnQLNObject* bare = nullptr;
    // An object can be created without an Impl; it then refuses to read but must still be
    // destroyed, which also sets the caller's pointer to null.
    ASSERT_EQ(TnCreateQLNObject(env.lib(), nullptr, nullptr, &bare), 0);
    EXPECT_EQ(TnQLNReadInit(bare), TN_ERROR_INVALID_QLN_OBJ);
    EXPECT_EQ(TnDestroyQLNObject(&bare), 0);
    EXPECT_EQ(bare, nullptr);
}

// Builds one meta tag. With capitals, only the markup and the name are upper-cased, since the
// value is appended afterwards with its case kept; a test can thus vary the case of the name and
// of the value separately.
std::string Meta(const std::string& name, const std::string& value, bool capitals = false)
{
    std::string tag = "<meta name=\"" + name + "\" content=\"";
    if (capitals)
        for (char& c : tag) c = char(std::toupper(static_cast<unsigned char>(c)));
    return tag + value + "\">";
}

TEST(QlnObject, Sniffing)
{
    kt::Env env;
    const std::string v = "OrvantaQPTVersion", t = "OrvantaQPTType";
    // The version and type columns hold what must be written even on failure. The rows accept
    // versions 1 to 3, and give type 1 for the Msg value and 2 for the Doc value in either case. A
    // version value may have 31 characters but not 32: thirty zeros and a 2 give version 2,
    // thirty-one zeros and a 2 are refused. In the cut rows, the type tag cut at 45 ends 8
    // characters into its value, so version 3 is still reported, while the version tag cut at 40
    // ends just before its digit and gives 0.
    struct Case {
        std::string data;
        int status;
        uint32_t version, type;
    } cases[] = {
        {Meta(v, "3", true) + Meta(t, "OrvantaQPTMsg"), 0, 3, 1},
        {"<html><head>" + Meta(v, "2") + "\n" + Meta(t, "orvantaqptdoc", true) + "</head>", 0, 2, 2},
        {Meta(v, "1") + Meta(t, "OrvantaQPTMsg"), 0, 1, 1},
        {Meta(v, "4") + Meta(t, "OrvantaQPTMsg"), TN_ERROR_INVALID_QLN_MSG, 0, 0},
        {Meta(v, "x") + Meta(t, "OrvantaQPTMsg"), TN_ERROR_INVALID_QLN_MSG, 0, 0},
        {Meta(v, "") + Meta(t, "OrvantaQPTMsg"), TN_ERROR_INVALID_QLN_MSG, 0, 0},
        {Meta(v, std::string(31, '0') + "2") + Meta(t, "OrvantaQPTMsg"), TN_ERROR_INVALID_QLN_MSG, 0, 0},
        {Meta(v, std::string(30, '0') + "2") + Meta(t, "OrvantaQPTMsg"), 0, 2, 1},
        // A later valid tag stands in for an invalid one.
        {Meta(v, "4") + Meta(v, "x") + Meta(v, "3") + Meta(t, "OrvantaQPTMsg"), 0, 3, 1},
        {Meta(t, "Other") + Meta(v, "2") + Meta(t, "OrvantaQPTDoc"), 0, 2, 2},
        // A version without a valid type keeps the version.
        {Meta(v, "2") + Meta(t, "Other"), TN_ERROR_INVALID_QLN_MSG, 2, 0},
        {Meta(v, "2"), TN_ERROR_INVALID_QLN_MSG, 2, 0},
        // Cut off at the end of the data.
        {Meta(v, "3") + Meta(t, "OrvantaQPTMsg").substr(0, 45), TN_ERROR_INVALID_QLN_MSG, 3, 0},
        {Meta(v, "3").substr(0, 40), TN_ERROR_INVALID_QLN_MSG, 0, 0},
        {"", TN_ERROR_INVALID_QLN_MSG, 0, 0},
    };
    for (const Case& c : cases) {
        // Both start at 9, a value no row expects, so an output the function left untouched would
        // show up as a mismatch.
        uint32_t version = 9, type = 9;
        int status = TnQLNDetermineVersionAndType(env.lib(), reinterpret_cast<const unsigned char*>(c.data.data()),
                                                  uint32_t(c.data.size()), &version, &type);
        EXPECT_EQ(status, c.status) << c.data;
        EXPECT_EQ(version, c.version) << c.data;
        EXPECT_EQ(type, c.type) << c.data;
    }
    // Every cut of a page fails until its type tag is whole.
    const std::string page = Meta(v, "3") + Meta(t, "OrvantaQPTMsg");
    // The version tag is 43 characters and the type tag 52, so n runs from 0 to 94 and the last
    // cut lacks only the closing bracket. The pointer is always to the whole page, so the missing
    // characters do lie in memory behind the cut; only the length tells the function to stop.
    for (size_t n = 0; n < page.size(); ++n) {
        uint32_t version = 0, type = 0;
        EXPECT_EQ(TnQLNDetermineVersionAndType(env.lib(), reinterpret_cast<const unsigned char*>(page.data()),
                                               uint32_t(n), &version, &type),
                  TN_ERROR_INVALID_QLN_MSG)
            << n;
    }
}

const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Qln2Common, FormatAndFindTags)
{
    kt::Env env;
    char* tag = nullptr;
    // The flag 1 wraps the tag in an HTML comment, whose two dashes on each side join the tag's
    // five to make seven. The line end goes after the comment. The call below, with flag 0 and a
    // null line end, yields the bare tag. The caller frees the string in both cases.
    ASSERT_EQ(TarnQLN2FormatMessageTag(env.lib(), "-----BEGIN ORVANTA SECURE BLOCK V", "-----", "\n", 3, 1, &tag), 0);
    EXPECT_STREQ(tag, "<!-------BEGIN ORVANTA SECURE BLOCK V3------->\n");
    TnFree(env.lib(), &tag);
    ASSERT_EQ(TarnQLN2FormatMessageTag(env.lib(), "-----END ORVANTA SECURE BLOCK V", "-----", nullptr, 2, 0, &tag), 0);
    EXPECT_STREQ(tag, "-----END ORVANTA SECURE BLOCK V2-----");
    TnFree(env.lib(), &tag);

    const char* p = "-----BEGIN ORVANTA SECURE BLOCK V";
    // The prefix is 33 characters and the suffix 5, so a tag with a one-digit version is 39 long,
    // and end is one past its last character: a tag at 2 ends at 41. Leading zeros count towards
    // the length, so V0002 ends at 42. A version outside 2 to 3 or a wrong suffix does not stop
    // the search: the V1 tag is passed over and the V3 tag found at 40. Twenty digits exceed 32
    // bits and must not wrap round to a version that fits.
    struct Case {
        std::string data;
        int found;
        uint32_t version, start, end;
    } cases[] = {
        {"xx-----BEGIN ORVANTA SECURE BLOCK V2-----yy", 1, 2, 2, 41},
        {"-----begin orvanta secure block v3-----", 1, 3, 0, 39},
        {"-----BEGIN ORVANTA SECURE BLOCK V1----- -----BEGIN ORVANTA SECURE BLOCK V3-----", 1, 3, 40, 79},
        {"-----BEGIN ORVANTA SECURE BLOCK V4-----", 0, 0, 0, 0},
        {"-----BEGIN ORVANTA SECURE BLOCK V-----", 0, 0, 0, 0},
        {"-----BEGIN ORVANTA SECURE BLOCK V2---- -----BEGIN ORVANTA SECURE BLOCK V2-----", 1, 2, 39, 78},
        {"-----BEGIN ORVANTA SECURE BLOCK V0002-----", 1, 2, 0, 42},
        // A suffix that would run past the end ends the search.
        {"-----BEGIN ORVANTA SECURE BLOCK V2---", 0, 0, 0, 0},
        {"-----BEGIN ORVANTA SECURE BLOCK V99999999999999999999-----", 0, 0, 0, 0},
        {"-----BEGIN ORVANTA SECURE BLOCK", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t version = 0, start = 0, end = 0;
        int found = TarnQLN2FindVersionedTag(env.lib(), p, "-----", U(c.data), uint32_t(c.data.size()), 2, 3, &version,
                                             &start, &end);
        EXPECT_EQ(found, c.found) << c.data;
        // The positions are compared only for a found tag; nothing is required of them otherwise.
        if (found) {
            EXPECT_EQ(version, c.version) << c.data;
            EXPECT_EQ(start, c.start) << c.data;
            EXPECT_EQ(end, c.end) << c.data;
        }
    }
    uint32_t version = 0, start = 0, end = 0;
    const std::string any = "-----BEGIN ORVANTA SECURE BLOCK V2-----";
    // With the lowest version 3 and the highest 2 the range is empty, so even a well-formed tag is
    // not found.
    EXPECT_EQ(
        TarnQLN2FindVersionedTag(env.lib(), p, "-----", U(any), uint32_t(any.size()), 3, 2, &version, &start, &end), 0);
}

TEST(Qln2Common, MessageDataAndTemplates)
{
    kt::Env env;
    // The split is at the first variable, matched in any case; a second one stays in the trailer
    // as plain text. A name with a space in it or a missing closing brace does not count as the
    // variable.
    struct Case {
        std::string text;
        int status;
        std::string header, trailer;
    } cases[] = {
        {"<p>${MessageData}</p>", 0, "<p>", "</p>"},
        {"<p>${messagedata}</p>${MessageData}", 0, "<p>", "</p>${MessageData}"},
        {"head ${MessageData}", 0, "head ", ""},
        {"${MESSAGEDATA}", 0, "", ""},
        {"no variable ${Message Data}", TN_ERROR_NO_MESSAGE_DATA_VAR, "", ""},
        {"${MessageData", TN_ERROR_NO_MESSAGE_DATA_VAR, "", ""},
    };
    for (const Case& c : cases) {
        const char *head = nullptr, *tail = nullptr;
        uint32_t headLength = 0, tailLength = 0;
        int status = TarnQLN2FindMessageDataInTemplate(env.lib(), c.text.c_str(), uint32_t(c.text.size()), &head,
                                                       &headLength, &tail, &tailLength);
        EXPECT_EQ(status, c.status) << c.text;
        if (status) continue;
        EXPECT_EQ(std::string(head, headLength), c.header);
        EXPECT_EQ(std::string(tail, tailLength), c.trailer);
    }
    TnDataNodeObject* variables = nullptr;
    ASSERT_EQ(TnCreateDataNodeObject(env.lib(), "", &variables), 0);
    TnDataNodeObject* node = nullptr;
    // The node belongs to the tree under variables, so only the root is destroyed at the end.
    ASSERT_EQ(TnDataNodeResolveChild(variables, "MessageVersion", 1, &node), 0);
    ASSERT_EQ(TnDataNodeSetStringValue(node, "3"), 0);
    const std::string text = "<meta content=\"${MessageVersion}\">";
    TnStreamObject* out = nullptr;
    ASSERT_EQ(TarnQLN2ExpandTemplate(env.lib(), text.c_str(), uint32_t(text.size()), variables, &out), 0);
    unsigned char* bytes = nullptr;
    TnStreamSize size = 0;
    ASSERT_EQ(TnStreamGetBuffer(out, &bytes, &size), 0);
    // The text is copied out by its size while the stream still exists; the buffer is not freed
    // separately.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), "<meta content=\"3\">");
    TnDestroyStreamObject(&out);
    const std::string missing = "${Unknown}";
    // A variable that the tree does not define fails the whole expansion instead of expanding to
    // nothing, and no stream is handed out.
    EXPECT_NE(TarnQLN2ExpandTemplate(env.lib(), missing.c_str(), uint32_t(missing.size()), variables, &out), 0);
    EXPECT_EQ(out, nullptr);
    TnDestroyDataNodeObject(&variables);
}

TEST(Qln2Common, Base64InputSizeAndMessageIds)
{
    kt::Env env;
    TnBase64Info info{64, TN_BASE64_LINE_END_LF, 1};
    TnAlgorithmObject* encoder = nullptr;
    ASSERT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBase64, &info, &encoder), 0);
    ASSERT_EQ(TnEncodeInit(encoder), 0);
    // A line of 48 bytes is 64 characters and a line end; a partial line ends with one too.
    struct Case {
        // Rooms are in characters and inputs in bytes. Room 64 is one short of a full line with
        // its end, so it takes 15 groups and a line end, 61 characters for 45 bytes. Room 70 holds
        // a full line of 65 and one group with its end, 48 + 3 = 51 bytes; with 69 that group no
        // longer fits. Room 4000 holds 61 full lines (3965) and 8 groups in the 35 left: 2928 + 24
        // = 2952.
        uint32_t room, input;
    } cases[] = {{0, 0}, {4, 0}, {5, 3}, {64, 45}, {65, 48}, {66, 48}, {69, 48}, {70, 51}, {130, 96}, {4000, 2952}};
    for (const Case& c : cases) {
        uint32_t input = 99;
        EXPECT_EQ(TarnDetermineBase64InputSize(env.lib(), encoder, c.room, &input), 0) << c.room;
        EXPECT_EQ(input, c.input) << c.room;
    }
    TnDestroyAlgorithmObject(&encoder);

    // The fixed seed makes the run repeatable. Both identifiers draw on the same object, whose
    // state moves on, so they must still differ.
    TnRandomObject* random = kt::MakeFixedRandom(env.lib(), 7);
    char* first = nullptr;
    char* second = nullptr;
    // A null suffix selects the default one, as the table of pairs below expects.
    ASSERT_EQ(TarnQLN2GenerateMessageID(env.lib(), random, &first, nullptr), 0);
    ASSERT_EQ(TarnQLN2GenerateMessageID(env.lib(), random, &second, "@example.test"), 0);
    EXPECT_STRNE(first, second);
    for (const auto& [id, suffix] : {std::pair<char*, std::string>{first, TARN_QLN2_MESSAGE_ID_SUFFIX},
                                     std::pair<char*, std::string>{second, "@example.test"}}) {
        // Fatal, because the loop and the suffix comparison below index up to character 32.
        ASSERT_EQ(std::strlen(id), 32 + suffix.size());
        // isxdigit alone would also accept a to f, so lower case is ruled out separately.
        for (int i = 0; i < 32; ++i) EXPECT_TRUE(std::isxdigit(id[i]) && !std::islower(id[i])) << id;
        EXPECT_EQ(std::string(id + 32), suffix);
    }
    TnFree(env.lib(), &first);
    TnFree(env.lib(), &second);
    TnDestroyRandomObject(&random);
}

}  // namespace
