// What the format tests share: one local district per test program, started once, from which
// the senders' and recipients' keys and certificates are fetched into a file store (the browser
// sign-in played here); the district is then stopped, so every format test runs from the store
// alone. Drivers write and read protected files and armour in pieces of any size, growing the
// output whenever the object asks, and check every predicted size against what is written.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ibe/ibekeys/tests/keyacq_fixture.h"
#include "ibe/postvane/common/pvobj.h"
#include "tn/postvane.h"

namespace pvtest {

using Bytes = std::vector<unsigned char>;

inline constexpr char kAnn[] = "ann@alpha.test";
inline constexpr char kBob[] = "bob@alpha.test";
inline constexpr char kCid[] = "cid@alpha.test";
inline constexpr char kDan[] = "dan@alpha.test";  // has keys, but no message is sent to him

// The platform root and store of the whole program (set up on first use).
const std::string& StorePath();
// Starts the district, fetches every person's keys into the store and stops it again.
void PrepareStore();

Bytes Pattern(size_t n, unsigned seed = 1);
Bytes ToBytes(const std::string& s);

struct Toolkit : keyacqtest::Toolkit {
    Toolkit();
    TnCertVerifyCtx* verifier = nullptr;
    ~Toolkit();
};

// The reader information an application gives: its coders (the SHA-256 key transport left for
// the reader to add) and the e-mail schema; the MP context is the library's.
TnPkcs7ReadInfo* ReadInfo();
// A version-1 file or mail reader, read-initialised.
TnLeafvaneObject* NewFileReader(Toolkit& tk);
TnPostvaneObject* NewMailReader(Toolkit& tk);

// Reads through the TnPostvane or TnLeafvane API alike.
struct ReaderApi {
    int (*update)(TnPostvaneObject*, const unsigned char*, uint32_t, uint32_t*, unsigned char*, uint32_t, uint32_t*);
    int (*final)(TnPostvaneObject*, const unsigned char*, uint32_t, uint32_t*, unsigned char*, uint32_t, uint32_t*);
    TnParamFunction recipientList, recipientIndex;
    int (*set)(TnPostvaneObject*, TnParamFunction, void*);
    int (*get)(TnPostvaneObject*, TnParamFunction, void*);
};
extern const ReaderApi kMailApi;
extern const ReaderApi kFileApi;

struct ReadResult {
    int status = -1;
    Bytes content;
    int chooseCount = 0;
};

// Feeds input in pieces (`pieces` gives the size of each next piece; 0: the rest), the last one
// through Final; the output buffer starts at outSize and grows when asked. On the recipient
// question the person `who` is looked up in the recipient list and chosen. `progress`, when given,
// sees the input taken and the output handed out so far after every call.
ReadResult Read(Toolkit& tk, TnPostvaneObject* reader, const ReaderApi& api, const Bytes& input,
                const std::function<size_t(size_t)>& pieces, size_t outSize, const std::string& who,
                const std::function<void(size_t, size_t)>& progress = nullptr);

// Writes content through a writer in updates of `chunk` bytes (0: one Final, nothing announced),
// checking that each call writes exactly what its size query predicted and that a too-small
// buffer changes nothing.
Bytes Write(TnPostvaneObject* writer, const Bytes& content, size_t chunk, int* status, bool leafvane = true);

// A version-1 file writer for the recipients, signed by the sender.
TnLeafvaneObject* NewFileWriter(Toolkit& tk, const std::vector<std::string>& to, const std::string& from, bool aes,
                                const char* fileName);
// Writes a whole file; status of the first failure in *status.
Bytes ProtectFile(Toolkit& tk, const Bytes& content, const std::vector<std::string>& to, bool aes, size_t chunk,
                  const char* fileName, int* status);
// Armour made with the writer core: the marker lines as header and trailer, the Base64 coder.
// fileName: the descriptor's file name (may carry further descriptor lines).
Bytes MakeArmour(Toolkit& tk, const Bytes& content, const std::vector<std::string>& to, size_t chunk, int* status,
                 const std::string& clearLine = "Sent protected.", bool aes = true, const char* fileName = nullptr);

}  // namespace pvtest
