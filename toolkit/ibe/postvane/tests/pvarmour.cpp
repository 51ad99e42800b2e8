#include "pvarmour.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ibe/postvane/common/pvobj.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

namespace pvtest {

namespace {

TarnPVLine Line(TnLibCtx* lib, const std::string& text)
{
    TarnPVLine line{nullptr, static_cast<uint32_t>(text.size())};
    EXPECT_EQ(TnMalloc(lib, text.size() + 1, 0, &line.bytes), 0);
    std::memcpy(line.bytes, text.data(), text.size());
    return line;
}

}  // namespace

void MakeArmourWriter(TnLibCtx* lib, TnLeafvaneObject* writer, const std::string& clearLine)
{
    auto* ctx = static_cast<TarnPostvaneWriteCtx*>(writer->implCtx);
    TnFree(lib, &ctx->header[0].bytes);
    ctx->header[0] = Line(lib, "-----BEGIN ORVANTA MESSAGE BLOCK V1-----");
    ctx->header[1] = clearLine.empty() ? TarnPVLine{} : Line(lib, clearLine);
    ctx->header[2] = Line(lib, "-----BEGIN ORVANTA SECURE BLOCK V1-----");
    ctx->trailer[0] = Line(lib, "-----END ORVANTA SECURE BLOCK V1-----");
    ctx->trailer[1] = Line(lib, "-----END ORVANTA MESSAGE BLOCK V1-----");
    ctx->headerLength = 0;
    for (const TarnPVLine& l : ctx->header)
        if (l.length) ctx->headerLength += l.length + 2;
    ctx->trailerLength = 37 + 2 + 38 + 2;
    TnDestroyAlgorithmObject(&writer->coder);
    TnBase64Info base64{64, TN_BASE64_LINE_END_CRLF, 1};
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &base64, &writer->coder), 0);
    EXPECT_EQ(TnEncodeInit(writer->coder), 0);
    writer->coderSize = TarnBase64GetEncodeDecodeSize;
}

}  // namespace pvtest
