// Protected files and version-1 armour over the secure-archive tests' offline world (a district
// of the test authority in a file store, recipients' keys from its key extractor, a signer it
// certified): writing them whole, and reading them through any reader of the file or mail family
// in pieces, with the recipient question answered by a given index.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ibe/postvane/common/pvobj.h"
#include "safixture.h"
#include "tn/postvane.h"

namespace satest {

// A version-1 file for the recipients, signed by the signer (whose key and certificate the
// world's store holds), written by one final call; armour: version-1 armour instead.
Bytes ProtectV1(World& w, const Signer& signer, const std::vector<TnIdentityObject*>& to, const Bytes& content,
                const char* fileName, int* status, bool armour = false, bool aes = true);

struct Opened {
    int status = -1;
    Bytes content;
    int chooseCount = 0;
    std::string fileName;  // empty when the reader has none
    std::string signer;    // the first signer's address, after a successful read
    int verified = -1;     // verify's flag, -1 when verify itself failed
    int verifyStatus = -1;
    size_t taken = 0;  // input bytes the reader took
};

// The object's API (mail or file family).
enum class Family { kMail, kFile };

// Reads `input` through the read-initialised reader in pieces (`pieces` gives the size of the
// next piece from the position; 0: the rest), the last through read-final, the output buffer
// starting at outSize and grown when asked; answers the recipient question with `index`.
Opened ReadWith(World& w, TnPostvaneObject* reader, Family family, const Bytes& input,
                const std::function<size_t(size_t)>& pieces, uint32_t index, size_t outSize = 4096);
inline std::function<size_t(size_t)> Every(size_t piece)
{
    return [piece](size_t) { return piece; };
}

// A read-initialised reader made by impl with the world's read info.
TnLeafvaneObject* NewLeafvaneReader(World& w, TnImplFunction impl);
TnPostvaneObject* NewPostvaneReader(World& w, TnImplFunction impl);

}  // namespace satest
