// The secure archive's object and parameters: the permission rule, the checks each parameter makes
// of its info, the object functions' argument checks, and the empty-line test of names and values.
#include "ibe/postvane/common/sacommon.h"
#include "safixture.h"
#include "tn/stream.h"

namespace satest {
namespace {

// Drives a writer and a reader archive object through their set, get, create, destroy and verify
// calls and compares each status with the one a caller must see. Every test builds its own World
// and makes its archives from that library context, so nothing carries over between tests. Within
// a test the objects keep their state: what was set, started or refused earlier decides later
// answers, so the order of the calls is part of what is tested. ASSERT guards the steps later ones
// depend on, EXPECT the statuses under test.
TEST(SecureArchiveParams, PermissionsAndInfoChecks)
{
    // Declared before the archives on purpose: locals are destroyed in reverse order, so the
    // archives go before the library context they were made from.
    World w;
    Archive writer, reader;
    ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, nullptr, writer.out()), 0);
    TnPkcs7ReadInfo info = w.ReadInfo();
    ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplRead, &info, reader.out()), 0);
    uint32_t five = 5, three = 3, two = 2;
    TnSecureArchiveEntry entry5{5, 0, nullptr}, entry0{0, 0, nullptr};
    TnBufferTypeInfo memory{TN_SA_BUFFER_MEMORY, nullptr, nullptr}, odd{3, nullptr, nullptr};
    // The storage object is a live library object under the wrong type, so the refusal has to come
    // from a check of its kind and not from a null pointer.
    TnBufferTypeInfo wrongFile{TN_SA_BUFFER_FILE, nullptr, reinterpret_cast<TnFileCtx*>(w.storage)};
    TnSecureArchiveAttribute unnamed{nullptr, "value"};
    // Each row is one call on the same writer, with set choosing the direction. Rows that expect 0
    // change that writer for the rows after them. The info is passed as an untyped pointer, and
    // the get rows hand over a four-byte integer, so they count on being refused before a list or
    // node pointer is written through it.
    struct Case {
        const char* what;
        TnParamFunction param;
        void* info;
        bool set;
        int expected;
    } cases[] = {
        {"AES-128 with an info", TnSecureArchiveParamAES128CBC, &five, true, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"AES-128 without one", TnSecureArchiveParamAES128CBC, nullptr, true, 0},
        {"triple DES without one", TnSecureArchiveParam3DESCBC, nullptr, true, 0},
        {"current entry 5", TnSecureArchiveParamCurrentEntry, &entry5, true, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"current entry 0", TnSecureArchiveParamCurrentEntry, &entry0, true, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"current entry without info", TnSecureArchiveParamCurrentEntry, nullptr, true,
         TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"output type 3", TnSecureArchiveParamOutputType, &three, true, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"output type 2 before the end", TnSecureArchiveParamOutputType, &two, true, TN_ERROR_INVALID_CALL_ORDER},
        {"buffer type 3", TnSecureArchiveParamBufferType, &odd, true, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"buffer type 1", TnSecureArchiveParamBufferType, &memory, true, 0},
        {"file context of another kind", TnSecureArchiveParamBufferType, &wrongFile, true,
         TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"attribute without a name", TnSecureArchiveParamArchiveAttribute, &unnamed, true,
         TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"signer id of another kind", TnSecureArchiveParamSignerId, w.storage, true, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"recipient list of another kind", TnSecureArchiveParamRecipientList, w.storage, true,
         TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"output stream of another kind", TnSecureArchiveParamOutputStream, w.storage, true,
         TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"set-only got: buffer type", TnSecureArchiveParamBufferType, &five, false, TN_ERROR_INVALID_GET},
        {"set-only got: signer info", TnSecureArchiveParamSignerInfo, &five, false, TN_ERROR_INVALID_GET},
        {"get-only set: index size", TnSecureArchiveParamIndexSize, &five, true, TN_ERROR_INVALID_SET},
        {"get-only set: attributes node", TnSecureArchiveParamAttributesNode, &five, true, TN_ERROR_INVALID_SET},
        {"attributes node into nothing", TnSecureArchiveParamAttributesNode, nullptr, false, TN_ERROR_NULL_ARG},
        {"writer get of the signer list", TnSecureArchiveParamSignerList, &five, false, TN_ERROR_INVALID_GET},
    };
    // A failed row does not stop the loop; the trace adds its description to the message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int got =
            c.set ? TnSetSecureArchiveParam(writer, c.param, c.info) : TnGetSecureArchiveParam(writer, c.param, c.info);
        EXPECT_EQ(got, c.expected);
    }
    // The Param functions apply the rule themselves, whatever calls them.
    EXPECT_EQ(TnSecureArchiveParamAttributesNode(writer, nullptr, TN_CODE_SECURE_ARCHIVE_GET), TN_ERROR_NULL_ARG);
    // The pointer is not null here, so the null check of the call above cannot answer first and
    // the unknown type code 17 has to be what is refused.
    EXPECT_EQ(TnSecureArchiveParamAttributesNode(writer, &five, 17), TN_ERROR_INVALID_TYPE);
    // The reader: a recipient chosen before any decryption; writer-only parameters.
    TnPkcs7RecipientIndex choice{0, nullptr, nullptr, nullptr};
    // The round-trip test makes the same kind of call with success, but only after selecting an
    // entry has returned TN_ERROR_CHOOSE_RECIPIENT.
    EXPECT_EQ(TnSetSecureArchiveParam(reader, TnSecureArchiveParamRecipientIndex, &choice),
              TN_ERROR_INVALID_CALL_ORDER);
    // The writer accepted this same parameter with the same null info in the table, so it is the
    // object's Impl that decides here, not the info.
    EXPECT_EQ(TnSetSecureArchiveParam(reader, TnSecureArchiveParamAES128CBC, nullptr), TN_ERROR_INVALID_SET);
    uint32_t count = 9;
    EXPECT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamIndexSize, &count), TN_ERROR_INVALID_GET);
}

TEST(SecureArchiveParams, FileBufferNeedsAFileContext)
{
    World w;
    Archive writer;
    ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, nullptr, writer.out()), 0);
    TnBufferTypeInfo file{TN_SA_BUFFER_FILE, nullptr, nullptr};
    // With no context in the info, the one set in the library context is used.
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamBufferType, &file), 0);
    // Without the library's default file context a file buffer needs one of its own.
    ASSERT_EQ(TnSetLibCtxParam(w.lib, TnLibCtxParamFileCtx, nullptr), 0);
    // The info is the same one that was accepted three lines up; only the library's default has
    // changed. The check is made when the parameter is set, not when a buffer is first needed.
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamBufferType, &file), TN_ERROR_NO_FILE_CTX);
    TnBufferTypeInfo own{TN_SA_BUFFER_FILE, nullptr, w.files};
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamBufferType, &own), 0);
}

TEST(SecureArchiveParams, ObjectFunctionsCheckTheirArguments)
{
    World w;
    Archive writer, reader;
    ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, nullptr, writer.out()), 0);
    TnPkcs7ReadInfo info = w.ReadInfo();
    ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplRead, &info, reader.out()), 0);
    int five = 5;
    // Both the info and the result pointer are wrong; the expected status shows that the null
    // result pointer is reported first. The next call repeats the info with a valid result pointer
    // and gets the info's own error.
    EXPECT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, &five, nullptr), TN_ERROR_NULL_ARG);
    TnSecureArchiveObject* none = nullptr;
    EXPECT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, &five, &none),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    // A failed create leaves the caller's handle null, so it can be handed to destroy as it is,
    // which happens below.
    EXPECT_EQ(none, nullptr);
    // The writer already has its Impl, yet the wrong type code is what gets reported: the code is
    // looked at before the object.
    EXPECT_EQ(TnSecureArchiveImplWrite(writer.out(), nullptr, TN_CODE_SECURE_ARCHIVE_GET), TN_ERROR_INVALID_TYPE);
    EXPECT_EQ(TnSecureArchiveImplWrite(writer.out(), nullptr, TN_CODE_SECURE_ARCHIVE_SET),
              TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ);  // already has an Impl
    // A reader info with an MP context of another kind.
    TnPkcs7ReadInfo bad = info;
    // Only this field differs from the info that made the reader above, so the status can be put
    // down to it.
    bad.mpCtx = reinterpret_cast<TnMpIntCtx*>(w.storage);
    EXPECT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplRead, &bad, &none), TN_ERROR_INVALID_MP_INT_CTX);

    // Destroy: null accepted, another kind refused and left alone.
    EXPECT_EQ(TnDestroySecureArchiveObject(nullptr), 0);
    EXPECT_EQ(TnDestroySecureArchiveObject(&none), 0);
    auto* wrong = reinterpret_cast<TnSecureArchiveObject*>(w.storage);
    EXPECT_EQ(TnDestroySecureArchiveObject(&wrong), TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ);
    // A refused destroy does not clear the caller's pointer either. The handle is used again below
    // as an object of the wrong kind.
    EXPECT_EQ(wrong, reinterpret_cast<TnSecureArchiveObject*>(w.storage));

    // Operations the Impl lacks, and null required pointers.
    uint32_t length = 0;
    // 7 is neither 0 nor 1, so the 0 expected at the end shows that a failing verify wrote the
    // result.
    int verified = 7;
    // An operation the Impl lacks gives the same status as a handle of another kind, so a caller
    // cannot tell the two apart by it.
    EXPECT_EQ(TnSecureArchiveReadInit(writer), TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ);
    EXPECT_EQ(TnSecureArchiveWriteInit(reader, nullptr, nullptr, nullptr, nullptr),
              TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ);
    EXPECT_EQ(TnSecureArchiveVerify(writer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified),
              TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ);
    // Nothing has been decrypted here either, but the missing result pointer is reported before
    // the call order is.
    EXPECT_EQ(TnSecureArchiveVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              TN_ERROR_NULL_ARG);
    // The length pointer is required even when there is neither input nor room for output.
    EXPECT_EQ(TnSecureArchiveWriteUpdate(writer, nullptr, 0, nullptr, 0, nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnSecureArchiveWriteUpdate(wrong, nullptr, 0, nullptr, 0, &length), TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ);
    EXPECT_EQ(TnSetSecureArchiveParam(writer, nullptr, &five), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnSetSecureArchiveParam(wrong, TnSecureArchiveParamAES128CBC, nullptr),
              TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ);
    // Nothing decrypted yet: verify has nothing to say.
    EXPECT_EQ(TnSecureArchiveVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified),
              TN_ERROR_INVALID_CALL_ORDER);
    // A caller that overlooks the status reads 0, not the 1 of a good signature.
    EXPECT_EQ(verified, 0);
}

TEST(SecureArchiveParams, EmptyLinesAreRefusedInNamesAndValues)
{
    // A break is CR LF, a lone LF or a lone CR, and two breaks with nothing between them make an
    // empty line. So "\r\n" is one break and passes, "\n\r" is two and is refused, "\r\n\n" is a
    // pair and a single and is refused, and a space between two breaks is enough to pass.
    struct Case {
        const char* text;
        bool empty;
    } cases[] = {
        {"one two", false},         {"one\r\ntwo", false}, {"one\ntwo", false},      {"one\rtwo", false},
        {"one\r\n", false},         {"", false},           {"one\r\n\r\ntwo", true}, {"one\n\ntwo", true},
        {"one\r\rtwo", true},       {"one\n\rtwo", true},  {"\n\n", true},           {"one\r\n\ntwo", true},
        {"one\r\n \r\ntwo", false},
    };
    World w;
    Signer s = w.NewSigner("sam@alpha.test");
    Archive writer;
    ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, nullptr, writer.out()), 0);
    ASSERT_EQ(TnSecureArchiveWriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    // An attachment has to be current before the loop: with the main data current, the file name
    // and the entry attribute would be refused for the entry, whatever their text.
    TnSecureArchiveEntry secure{TN_SA_ENTRY_SECURE, 0, nullptr};
    ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &secure), 0);
    for (const Case& c : cases) {
        // PrintToString escapes the control characters, so CR and LF can be told apart in a
        // failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(TarnSecureArchiveHasEmptyLine(c.text), c.empty);
        int refused = c.empty ? TN_ERROR_INVALID_END_OF_LINES : 0;
        // The rule is tried directly first, then through each of the three setters that take text.
        // Passing rows set the same name and attributes again and again, so a repeated set must be
        // accepted here, unlike that of a signer.
        EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamFileName, const_cast<char*>(c.text)), refused);
        TnSecureArchiveAttribute archive{"Subject", c.text}, entry{"Note", c.text};
        EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamArchiveAttribute, &archive), refused);
        EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamEntryAttribute, &entry), refused);
    }
}

TEST(SecureArchiveParams, EntryParametersBelongToTheirEntry)
{
    World w;
    Archive writer;
    ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, nullptr, writer.out()), 0);
    // Main data is current at first: neither a file name nor an entry attribute belongs to it.
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamFileName, const_cast<char*>("a.txt")),
              TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY);
    TnSecureArchiveAttribute note{"Note", "x"};
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamEntryAttribute, &note),
              TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY);
    // Tried as an archive attribute because an entry attribute would already be refused for the
    // main data, before its name could matter.
    TnSecureArchiveAttribute badName{"no spaces allowed", "x"};
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamArchiveAttribute, &badName),
              TN_ERROR_SECURE_ARCHIVE_ATTR_NAME);
    // The signer is given once.
    Signer s = w.NewSigner("sam@alpha.test");
    TnSecureArchiveSignerInfo info{s.key, s.cert, s.identity};
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamSignerInfo, &info), 0);
    // A signer id and a signer info count as the same choice: once either is refused as a repeat
    // of the info above, its own validity plays no part.
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamSignerId, s.identity), TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamSignerInfo, &info), TN_ERROR_INVALID_CALL_ORDER);
    // Recipients: none given yet; the remaining output only once the input has ended.
    TnIdentityList* list = nullptr;
    // A writer may ask for its recipients, so the status says there is nothing to give yet, where
    // the signer list in the first test is refused as a get.
    EXPECT_EQ(TnGetSecureArchiveParam(writer, TnSecureArchiveParamRecipientList, &list), TN_ERROR_GET_INFO_UNAVAILABLE);
    uint32_t remaining = 0;
    EXPECT_EQ(TnGetSecureArchiveParam(writer, TnSecureArchiveParamRemainingOutputSize, &remaining),
              TN_ERROR_INVALID_CALL_ORDER);
    // A plain entry written without its path cannot be sealed.
    ASSERT_EQ(TnSecureArchiveWriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    TnSecureArchiveEntry plain{TN_SA_ENTRY_PLAIN, 0, nullptr}, end{TN_SA_ENTRY_END, 0, nullptr};
    ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &plain), 0);
    uint32_t none = 0;
    // The byte is accepted although no path was set. The refusal comes only when selecting the end
    // entry closes this one.
    ASSERT_EQ(TnSecureArchiveWriteUpdate(writer, reinterpret_cast<const unsigned char*>("x"), 1, nullptr, 0, &none), 0);
    EXPECT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &end), TN_ERROR_INVALID_CALL_ORDER);
    // After that failure the archive stays unusable.
    EXPECT_EQ(TnSecureArchiveWriteUpdate(writer, reinterpret_cast<const unsigned char*>("x"), 1, nullptr, 0, &none),
              TN_ERROR_INVALID_CALL_ORDER);
}

}  // namespace
}  // namespace satest
