#include "store_fixture.h"

#include <filesystem>

#include "baselib/KrBase.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "kribetesting.h"
#include "pluginlib/ToskLib.h"
#include "tn/district.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/mpint.h"
#include "tn/parameter.h"

namespace storetest {

namespace kt = kribetesting;

void StoreTest::SetUp()
{
    ToskTest::SetUp();
    std::filesystem::create_directories(std::filesystem::path(root().path()) / "Orvanta");
    lib = SetUpLibrary();
    store = NewStore();
}

void StoreTest::TearDown()
{
    store.reset();
    lib.reset();
    ToskTest::TearDown();
}

std::u16string StoreTest::UserFolder() const
{
    return KrBase::WStringFromUTF8((std::filesystem::path(root().path()) / "Orvanta").string());
}

std::u16string StoreTest::DbPath() const
{
    return UserFolder() + u"/db1.dat";
}

std::string StoreTest::DbPathA() const
{
    return KrBase::UTF8StringFromW(DbPath());
}

std::shared_ptr<KrStoredImpl> StoreTest::NewStore(bool protectedMode, const std::u16string& lowFolder)
{
    return KrStoredImpl::New(UserFolder(), lowFolder, u"Software\\Orvanta", KrOpenStoreDatabase(DbPath()), lib,
                             protectedMode);
}

std::shared_ptr<ToskIdentity> StoreTest::Identity(const std::string& address, int64_t unixTime,
                                                  const std::string& district)
{
    // A district with a toy parameter set and the e-mail schema lets the toolkit encode offline.
    TnLibCtx* ctx = lib->LibCtx();
    TnMpIntCtx* mp = nullptr;
    EXPECT_EQ(TnCreateMpIntCtx(ctx, TnMpIntImplOpenSSL, nullptr, &mp), 0);
    const kt::BfParams& set = kt::ToyBf();
    kt::Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), base = kt::FromHex(set.P), pub = kt::FromHex(set.Ppub);
    auto item = [](kt::Bytes& b) { return TnItem{b.data(), static_cast<uint32_t>(b.size())}; };
    TnBFType1IBEParamsInfo info{item(p), item(q), {0, item(base), {nullptr, 0}}, {0, item(pub), {nullptr, 0}}};
    TnParameterObject* params = nullptr;
    EXPECT_EQ(TnCreateParameterObject(ctx, nullptr, nullptr, &params), 0);
    EXPECT_EQ(TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &info), 0);
    TnDistrictObject* d = nullptr;
    EXPECT_EQ(TnCreateDistrictObject(ctx, TnDistrictImplMpCtx, mp, &d), 0);
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamQualifiedName, const_cast<char*>(district.c_str())), 0);
    EXPECT_EQ(TarnDistrictAddSupportedSchema(d, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid), 0);
    EXPECT_EQ(TarnDistrictAddParameterSet(d, params), 0);
    TnIdentityObject* id = nullptr;
    EXPECT_EQ(TnCreateIdentityObject(ctx, TnIdentityImplMpCtx, mp, &id), 0);
    TnEmailIdentityInfo email{address.c_str(), ToskLib::TnTimeFromLocalUnixTime(unixTime)};
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822Email, &email), 0);
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDistrict, d), 0);
    uint32_t length = 0;
    EXPECT_EQ(TnEncodeIdentity(id, TN_IDENTITY_ENCODING_V2, nullptr, nullptr, nullptr, nullptr, 0, &length),
              TN_ERROR_BUFFER_TOO_SMALL);
    std::string encoding(length, '\0');
    EXPECT_EQ(TnEncodeIdentity(id, TN_IDENTITY_ENCODING_V2, nullptr, nullptr, nullptr,
                               reinterpret_cast<unsigned char*>(encoding.data()), length, &length),
              0);
    encoding.resize(length);
    TnDestroyIdentityObject(&id);
    TnDestroyDistrictObject(&d);
    TnDestroyParameterObject(&params);
    TnDestroyMpIntCtx(&mp);
    std::shared_ptr<ToskIdentity> identity = lib->NewIdentityFromEncoding(encoding);
    EXPECT_TRUE(identity);
    return identity;
}

std::string StoreTest::Sql(const std::string& sql)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(DbPathA().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    std::string out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW && sqlite3_column_text(s, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    else if (rc == SQLITE_ROW)
        out = "NULL";
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    EXPECT_EQ(rc, SQLITE_DONE) << sql;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

}  // namespace storetest
