// What the versioned-armour tests share: armour written over a page writer of the page tests'
// world, and read back in pieces with a small output buffer that grows on the reader's answers.
#ifndef IBE_POSTVANE_TESTS_PV2FIXTURE_H
#define IBE_POSTVANE_TESTS_PV2FIXTURE_H

#include <functional>
#include <string>

#include "qlnfixture.h"
#include "tn/postvane.h"

namespace pv2test {

using namespace qlntest;

// Owns a secure-mail object.
class Pv {
public:
    Pv() = default;
    ~Pv() { TnDestroyPostvaneObject(&object_); }
    Pv(const Pv&) = delete;
    Pv& operator=(const Pv&) = delete;
    TnPostvaneObject** out() { return &object_; }
    operator TnPostvaneObject*() const { return object_; }

private:
    TnPostvaneObject* object_ = nullptr;
};

// Armour of the message for the recipients in the format (5 text, 9 HTML; 0 leaves it unset).
// piece 0: one write-final sized first; otherwise write-update with buffers of `piece` bytes
// until the writer is done, then write-final for the trailer. before(writer) runs before
// write-init. The policy is the world's unless policy is given.
Bytes WriteArmour(PageWorld& pw, TnIdentityList* recipients, const PageMessage& message, uint32_t format, size_t piece,
                  int* status, const std::function<void(TnPostvaneObject*)>& before = {}, void* policy = nullptr);

// The same message's raw encrypted index (page format 1).
Bytes RawIndex(PageWorld& pw, TnIdentityList* recipients, const PageMessage& message, int* status);

struct ArmourRead {
    int status = -1;
    Bytes content;
    std::string contentType, characterSet, originalCharacterSet;
    uint32_t version = 0;
    int chooseCount = 0;
    int verified = -1;
};

// Feeds the armour in pieces of feedPiece bytes (0: whole) with an output buffer of outPiece bytes
// that grows to what the reader asks for, chooses `who` when asked, ends with read-final and
// verifies.
ArmourRead ReadArmour(PageWorld& pw, const Bytes& armour, size_t feedPiece, const std::string& who, size_t outPiece);

// Text armour around the given decoded body, version 2, without a header text.
Bytes TextArmour(const Bytes& body, uint32_t version = 2);

}  // namespace pv2test

#endif  // IBE_POSTVANE_TESTS_PV2FIXTURE_H
