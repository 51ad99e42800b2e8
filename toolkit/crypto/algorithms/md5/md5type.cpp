/*
 * Plugs MD5 into the algorithm object. TnAlgorithmImplMD5 installs three callbacks in the object's
 * digest block, and each callback finds the MD5 state through TarnDigestStateOf and passes it to
 * the core.
 */
#include "crypto/algorithms/sha1/digesttype.h"
#include "crypto/api/error.h"
#include "tn/symmetric.h"

static constexpr const char* kTarnModule = "crypto/algorithms/md5/md5type";

namespace {

int Md5Init(TnAlgorithmObject* alg)
{
    tarn::md5::Init(TarnDigestStateOf(alg)->md5);
    return 0;
}
int Md5Update(TnAlgorithmObject* alg, const unsigned char* data, uint32_t len)
{
    // A null data pointer counts as empty input, whatever len says.
    tarn::md5::Update(TarnDigestStateOf(alg)->md5, data, data ? len : 0);
    return 0;
}
int Md5Final(TnAlgorithmObject* alg, unsigned char* out)
{
    tarn::md5::Final(TarnDigestStateOf(alg)->md5, out);
    return 0;
}

}  // namespace

int TnAlgorithmImplMD5(void* handleAddress, void* info, int code)
{
    // MD5 takes no parameters, so info on a set call is refused before the object is touched.
    if (code == TN_CODE_ALGORITHM_SET && info) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TarnDigestBlock* block = nullptr;
    const int status = TarnSetObjectDigest(handleAddress, code, TnAlgorithmImplMD5, kTarnModule, &block);
    if (status != 0) return status;
    block->ctx.init = Md5Init;
    block->ctx.update = Md5Update;
    block->ctx.final = Md5Final;
    block->ctx.algorithm = 5;
    block->ctx.digestLength = 16;
    // The state is initialised here as well, before the object is marked as configured.
    Md5Init(*static_cast<TnAlgorithmObject**>(handleAddress));
    TarnSetConfigured(*static_cast<void**>(handleAddress));
    return 0;
}
