// Shared fixture of the identity and district tests: a library context with an MP-integer context,
// districts filled the way the district provider fills them (toy identity-based parameter sets,
// the e-mail schema), and e-mail identities.
#ifndef TOOLKIT_IBE_IDENTITY_TESTS_IDFIXTURE_H
#define TOOLKIT_IBE_IDENTITY_TESTS_IDFIXTURE_H

#include <string>
#include <vector>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/der/tests/dertestutil.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/mpint.h"
#include "tn/parameter.h"

class IdentityFixture : public FrameTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A district named qualifiedName with the e-mail schema and, when asked, a BF and a BB set.
    TnDistrictObject* NewDistrict(const std::string& qualifiedName, bool bf = true, bool bb = false);
    TnIdentityObject* NewIdentity();
    // An identity with the address and time set (default validity) and a clone of the district.
    TnIdentityObject* Email(const std::string& address, const TnTime& time, TnDistrictObject* district = nullptr);
    // Two-call encoding; expects success.
    Bytes Encode(TnIdentityObject* identity, uint32_t flags);
    TnParameterObject* ToyBfParams();
    TnParameterObject* ToyBbParams();

    TnMpIntCtx* mp = nullptr;
    std::vector<TnDistrictObject*> districts;
    std::vector<TnIdentityObject*> identities;
    std::vector<TnParameterObject*> params;
};

#endif  // TOOLKIT_IBE_IDENTITY_TESTS_IDFIXTURE_H
