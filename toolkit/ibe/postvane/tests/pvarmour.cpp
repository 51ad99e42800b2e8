/*
 * Builds version-1 armour for tests out of a file writer that is already write-initialised. One
 * way runs a mail body through the writer's signed and then enveloped data and puts the Base64
 * text between marker lines. The other changes the writer in place, swapping its header, trailer
 * and coder, so that its ordinary write calls then yield armour. Both use the same marker lines
 * and Base64 settings.
 */
#include "pvarmour.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ibe/postvane/common/pvobj.h"
#include "tn/crypto.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/pkcs7.h"
#include "tn/symmetric.h"

namespace pvtest {

namespace {

// The length counts the text alone, not the extra byte allocated, so an empty text still asks for
// one byte.
TarnPVLine Line(TnLibCtx* lib, const std::string& text)
{
    TarnPVLine line{nullptr, static_cast<uint32_t>(text.size())};
    EXPECT_EQ(TnMalloc(lib, text.size() + 1, 0, &line.bytes), 0);
    std::memcpy(line.bytes, text.data(), text.size());
    return line;
}

// The whole output of a write-initialised PKCS#7 writer for `input`, written in one final.
std::string WriteWhole(TnLibCtx* lib, TnPkcs7Object* writer, TnRandomObject* random, const std::string& input)
{
    // The total output size depends on the input length, so the length is set before the size is
    // asked for.
    uint64_t length = input.size();
    EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen64, &length), 0);
    uint64_t total = 0;
    EXPECT_EQ(TnGetTotalOutputLen64(lib, TnGetOutputLen64ImplPkcs7, writer, &total), 0);
    std::string out(static_cast<size_t>(total), '\0');
    uint32_t written = 0;
    EXPECT_EQ(TnPkcs7WriteFinal(writer, random, reinterpret_cast<const unsigned char*>(input.data()),
                                static_cast<uint32_t>(input.size()), reinterpret_cast<unsigned char*>(out.data()),
                                static_cast<uint32_t>(out.size()), &written),
              0);
    out.resize(written);
    return out;
}

}  // namespace

std::string BodyArmour(TnLibCtx* lib, TnLeafvaneObject* writer, const std::string& contentType, const std::string& body,
                       const std::string& clearLine)
{
    TnRandomObject* random = nullptr;
    EXPECT_EQ(TnGetLibCtxParam(lib, TnLibCtxParamRandomObj, &random), 0);
    const std::string signedData =
        WriteWhole(lib, writer->signedData, random, "content-type: " + contentType + "\r\n\r\n" + body);
    // The signed data is the input of the envelope, so the signing pass has to be complete first.
    const std::string enveloped = WriteWhole(lib, writer->envelopedData, random, signedData);
    TnBase64Info base64{64, TN_BASE64_LINE_END_CRLF, 1};
    TnAlgorithmObject* coder = nullptr;
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &base64, &coder), 0);
    EXPECT_EQ(TnEncodeInit(coder), 0);
    std::string text(enveloped.size() * 2 + 100, '\0');
    uint32_t produced = 0;
    EXPECT_EQ(TnEncodeFinal(coder, random, reinterpret_cast<const unsigned char*>(enveloped.data()),
                            static_cast<uint32_t>(enveloped.size()), reinterpret_cast<unsigned char*>(text.data()),
                            static_cast<uint32_t>(text.size()), &produced),
              0);
    TnDestroyAlgorithmObject(&coder);
    text.resize(produced);
    // The end marker must begin a line of its own, so a line end is added when the coder did not
    // leave one.
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
    std::string armour = "-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\n";
    if (!clearLine.empty()) armour += clearLine + "\r\n";
    return armour + "-----BEGIN ORVANTA SECURE BLOCK V1-----\r\n" + text +
           "-----END ORVANTA SECURE BLOCK V1-----\r\n-----END ORVANTA MESSAGE BLOCK V1-----\r\n";
}

void MakeArmourWriter(TnLibCtx* lib, TnLeafvaneObject* writer, const std::string& clearLine)
{
    auto* ctx = static_cast<TarnPostvaneWriteCtx*>(writer->implCtx);
    // The old first header line is released before its pointer is overwritten below.
    TnFree(lib, &ctx->header[0].bytes);
    ctx->header[0] = Line(lib, "-----BEGIN ORVANTA MESSAGE BLOCK V1-----");
    ctx->header[1] = clearLine.empty() ? TarnPVLine{} : Line(lib, clearLine);
    ctx->header[2] = Line(lib, "-----BEGIN ORVANTA SECURE BLOCK V1-----");
    ctx->trailer[0] = Line(lib, "-----END ORVANTA SECURE BLOCK V1-----");
    ctx->trailer[1] = Line(lib, "-----END ORVANTA MESSAGE BLOCK V1-----");
    ctx->headerLength = 0;
    // Adds two bytes for the CRLF after each line and skips an absent clear line. The begin
    // markers give 40 + 2 + 39 + 2 = 83; a clear line of 15 characters raises that to 100.
    for (const TarnPVLine& l : ctx->header)
        if (l.length) ctx->headerLength += l.length + 2;
    // The two end markers are 37 and 38 characters long, each followed by CRLF: 79 bytes. Changing
    // their text means changing these numbers.
    ctx->trailerLength = 37 + 2 + 38 + 2;
    TnDestroyAlgorithmObject(&writer->coder);
    TnBase64Info base64{64, TN_BASE64_LINE_END_CRLF, 1};
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &base64, &writer->coder), 0);
    EXPECT_EQ(TnEncodeInit(writer->coder), 0);
    // Size predictions must follow the coder just installed, so the size function is replaced
    // together with it.
    writer->coderSize = TarnBase64GetEncodeDecodeSize;
}

}  // namespace pvtest
