/*
 * Builds the library context a PKCS#7 test runs in and drives an object through its update and
 * final calls. Both drivers walk an offset through the input and collect output in one byte
 * vector, stopping at the first status they cannot handle. The writer asks for the size before
 * each piece, while the reader tries a small buffer first and grows it.
 */
#include "p7testutil.h"

#include <algorithm>

#include "tn/error.h"
#include "tn/memory.h"
#include "tn/thread.h"

namespace p7test {

void P7Fixture::SetUp()
{
    // The order matters: the context comes first, and each default is created from it and
    // registered before the next one is created.
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
    ASSERT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
    ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
    ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
}

void P7Fixture::TearDown()
{
    // Teardown runs in reverse of creation, so the context goes last, after the objects made from
    // it.
    EXPECT_EQ(TnDestroyRandomObject(&random), 0);
    EXPECT_EQ(TnDestroyMpIntCtx(&mp), 0);
    EXPECT_EQ(TnDestroyErrorCtx(&errors), 0);
    EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
}

namespace {

// One write call with the size query first; appends what came out.
int WriteCall(TnPkcs7Object* writer, const unsigned char* data, uint32_t length, bool final, Bytes* out)
{
    uint32_t needed = 0;
    auto call = final ? TnPkcs7WriteFinal : TnPkcs7WriteUpdate;
    int status = call(writer, nullptr, data, length, nullptr, 0, &needed);
    if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL) return status;
    // Success on the size query means the piece went through with nothing to output; calling again
    // would feed the same bytes twice.
    if (status == TN_SUCCESS) return TN_SUCCESS;
    // The extra byte keeps data() non-null when needed is 0, so the second call is not mistaken
    // for another query.
    Bytes buffer(needed + 1);
    uint32_t produced = 0;
    status = call(writer, nullptr, data, length, buffer.data(), needed, &produced);
    if (status == TN_SUCCESS) out->insert(out->end(), buffer.begin(), buffer.begin() + produced);
    return status;
}

}  // namespace

Bytes WriteInPieces(TnPkcs7Object* writer, const Bytes& content, size_t chunk, int* status)
{
    Bytes out;
    *status = TN_SUCCESS;
    size_t pos = 0;
    if (chunk) {
        // The strict comparison leaves the last full piece to Final: 8 bytes in chunks of 4 make
        // one update and one final of 4.
        while (content.size() - pos > chunk) {
            *status = WriteCall(writer, content.data() + pos, static_cast<uint32_t>(chunk), false, &out);
            if (*status) return out;
            pos += chunk;
        }
    }
    *status = WriteCall(writer, content.data() + pos, static_cast<uint32_t>(content.size() - pos), true, &out);
    return out;
}

Bytes ReadInPieces(TnPkcs7Object* reader, const Bytes& der, size_t chunk, int* status)
{
    Bytes out;
    Bytes buffer(16);
    size_t pos = 0;
    *status = TN_SUCCESS;
    size_t step = chunk ? chunk : der.size();
    for (int guard = 0; guard < 10000000; ++guard) {
        size_t piece = std::min(step, der.size() - pos);
        bool last = pos + piece == der.size();
        uint32_t consumed = 0, produced = 0;
        auto call = last ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate;
        *status = call(reader, der.data() + pos, static_cast<uint32_t>(piece), &consumed, buffer.data(),
                       static_cast<uint32_t>(buffer.size()), &produced);
        // Advance before looking at the status, because a call that ran out of room may still have
        // consumed input.
        pos += consumed;
        if (*status == TN_ERROR_BUFFER_TOO_SMALL) {
            // Asked for 20 with 16 in hand it grows to 32; asked for 100 it grows to 100.
            buffer.resize(std::max<size_t>(produced, buffer.size() * 2));
            continue;
        }
        if (*status != TN_SUCCESS) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + produced);
        // A Final that left bytes unread is repeated with the rest.
        if (last && consumed == piece) return out;
    }
    *status = -1;
    return out;
}

}  // namespace p7test
