// Every armour fixture read in two pieces, cut at each offset of its last 8 bytes, through the
// reader of its version and through the generic reader: each cut takes exactly the input and gives
// exactly the message that one piece does, whatever the cut parts (the CR and LF of the last line
// end among them). A caller that reads until its input is taken would otherwise never end.
#include <platform/kernel_time.h>

#include "lvworld.h"
#include "pv2fixture.h"

namespace pv2test {
namespace {

using satest::ReadData;

satest::Opened ReadCut(satest::World& w, TnImplFunction impl, const Bytes& input, size_t cut)
{
    TnPostvaneObject* reader = satest::NewPostvaneReader(w, impl);
    satest::Opened o = satest::ReadWith(
        w, reader, satest::Family::kMail, input, [cut](size_t pos) { return pos < cut ? cut - pos : 0; }, 1, 64);
    TnDestroyPostvaneObject(&reader);
    return o;
}

// The recipient at index 1 of the armour holds a key in the world.
void ExpectEveryCutReadsAsOnePiece(satest::World& w, const char* fixture, TnImplFunction impl)
{
    SCOPED_TRACE(fixture);
    const Bytes input = ReadData(fixture);
    ASSERT_GT(input.size(), 8u);
    const satest::Opened whole = ReadCut(w, impl, input, input.size());
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(whole.taken, input.size());
    for (size_t cut = input.size() - 8; cut < input.size(); ++cut) {
        const satest::Opened o = ReadCut(w, impl, input, cut);
        EXPECT_EQ(o.status, 0) << cut;
        EXPECT_EQ(o.taken, whole.taken) << "cut at " << cut << " of " << input.size();
        EXPECT_TRUE(o.content == whole.content) << cut;
    }
}

class ArmourCuts : public ::testing::Test {
protected:
    void SetUp() override { satest::FixClock({2026, 12, 1, 14, 10, 15, 0, 0}); }
    void TearDown() override { platform::ResetClock(); }
};

TEST_F(ArmourCuts, VersionOne)
{
    satest::World w(0, S(ReadData("sa_params.txt")));
    w.GiveKey(w.Person("bob@alpha.test"));
    for (TnImplFunction impl : {TnPostvaneImplRead, TnPostvaneGenericImplRead})
        ExpectEveryCutReadsAsOnePiece(w, "v1_mail.txt", impl);
}

TEST_F(ArmourCuts, VersionsTwoAndThree)
{
    std::vector<std::string> params;
    for (const char* name : {"qln_params_alpha.txt", "qln_params_beta.txt", "qln_params_gamma.txt"})
        params.push_back(S(ReadData(name)));
    const Bytes key = ReadData("qln_signer.key"), cert = ReadData("qln_signer.der");
    PageWorld pw(Districts(), 0, params, &key, &cert);
    pw.Person("bob@beta.test");
    pw.Person("cid@gamma.test");
    for (const char* fixture : {"pv2_v2.txt", "pv2_v3.html"}) {
        for (TnImplFunction impl : {TnPostvane2ImplRead, TnPostvaneGenericImplRead})
            ExpectEveryCutReadsAsOnePiece(*pw.world, fixture, impl);
    }
}

}  // namespace
}  // namespace pv2test
