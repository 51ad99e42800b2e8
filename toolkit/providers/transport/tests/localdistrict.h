// A local district on loopback for the protocol tests: one server for the whole test program,
// with an old-form district (alpha.test, browser sign-in) and an IETF-form one (beta.ietf, keys
// without sign-in), reached through the platform's HTTPS stand-in; and a library context with an
// HTTPS transport context for each test.
#ifndef TOOLKIT_PROVIDERS_TRANSPORT_TESTS_LOCALDISTRICT_H
#define TOOLKIT_PROVIDERS_TRANSPORT_TESTS_LOCALDISTRICT_H

#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "server.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/mpint.h"
#include "tn/transport.h"

class LocalDistrictTest : public FrameTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static krdistrict::Server& server() { return *server_; }
    static krdistrict::District& alpha() { return *server_->Find("alpha.test"); }
    static krdistrict::District& beta() { return *server_->Find("beta.ietf"); }
    static void Change(krdistrict::District& d, const std::function<void(krdistrict::DistrictSettings&)>& change)
    {
        server_->UpdateDistrict(d, change);
    }

    // A district named by its qualified name (when it holds '#') or its domain.
    TnDistrictObject* NewDistrict(const std::string& name);
    // A district with its parameters downloaded.
    TnDistrictObject* Downloaded(const std::string& name);
    // An e-mail identity of now in the district, with its encoding made.
    TnIdentityObject* NewIdentity(const std::string& address, TnDistrictObject* district);
    std::string Encoding(TnIdentityObject* identity);

    TnMpIntCtx* mp = nullptr;
    TnTransportCtx* transport = nullptr;

private:
    static inline std::string* dir_ = nullptr;
    static inline krdistrict::Server* server_ = nullptr;
    std::vector<TnDistrictObject*> districts_;
    std::vector<TnIdentityObject*> identities_;
};

#endif  // TOOLKIT_PROVIDERS_TRANSPORT_TESTS_LOCALDISTRICT_H
