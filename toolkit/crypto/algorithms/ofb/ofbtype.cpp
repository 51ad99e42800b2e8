// Output feedback: the cipher's encryption makes a key stream, so the object works byte by byte.
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"

static constexpr const char* kTarnModule = "crypto/algorithms/ofb/ofbtype";

namespace {

struct OfbData {
  uint32_t n;
  unsigned char iv[16];
  unsigned char o[16];
  uint32_t used;
  TarnCipherInitFunction encryptInit;
  TarnCipherUpdateFunction encryptUpdate;
};

OfbData* DataOf(TnAlgorithmObject* alg) { return static_cast<OfbData*>(TarnCipherCtxOf(alg)->dataPair.feedbackData); }

int OFBEncryptInit(TnAlgorithmObject* alg, TnKeyObject* key) {
  static constexpr const char* kTarnModule = "crypto/algorithms/ofb/ofbimpl";
  OfbData* d = DataOf(alg);
  std::memcpy(d->o, d->iv, d->n);
  d->used = d->n;
  const int status = d->encryptInit(alg, key);
  if (status != 0) TARN_LOG_APPEND(nullptr, alg, status);
  return status;
}

int OFBUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len, unsigned char* out,
              uint32_t* outLen) {
  OfbData* d = DataOf(alg);
  for (uint32_t i = 0; i < len; ++i) {
    if (d->used == d->n) {
      TarnEncryptOneBlock(alg, d->encryptUpdate, d->o, d->o);
      d->used = 0;
    }
    out[i] = in[i] ^ d->o[d->used++];
  }
  *outLen = len;
  return 0;
}

}  // namespace

int TnFeedbackOFB(void* object, void* info, int code) {
  auto* alg = static_cast<TnAlgorithmObject*>(object);
  const unsigned char* iv = nullptr;
  uint32_t n = 0;
  int status = TarnCheckFeedbackPlace(alg, info, code, &iv, &n);
  if (status != 0) {
    TARN_LOG_ORIGIN(nullptr, alg, status);
    return status;
  }
  auto* d = static_cast<OfbData*>(TarnAllocAlgData(alg, sizeof(OfbData), "SetObjectOFB", __LINE__));
  if (!d) {
    alg->state = TARN_STATE_UNUSABLE;
    TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_MEMORY);
    return TN_ERROR_MEMORY;
  }
  TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
  d->n = n;
  std::memcpy(d->iv, iv, n);
  d->used = n;
  d->encryptInit = ctx->encryptInit;
  d->encryptUpdate = ctx->encryptUpdate;
  ctx->dataPair.feedbackData = d;
  ctx->dataPair.feedbackDataRelease = TarnStandardAlgDataRelease;
  ctx->encryptInit = OFBEncryptInit;
  ctx->decryptInit = OFBEncryptInit;
  ctx->encryptUpdate = OFBUpdate;
  ctx->decryptUpdate = OFBUpdate;
  ctx->inputBlockSize = 1;
  ctx->outputBlockSize = 1;
  ctx->getOutputSize = TarnStreamGetOutputSize;
  ctx->setupState = TARN_CIPHER_SETUP_FEEDBACK;
  alg->mode = 4;
  return 0;
}
