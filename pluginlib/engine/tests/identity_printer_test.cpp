// The identity printer: qualified district names and identity lines, without a store, with a
// store that does not know the district, and with one that holds it current or superseded.
#include <gtest/gtest.h>

#include "baselib/KrBase.h"
#include "engine_fixture.h"
#include "pending_store.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrIdentityPrinter.h"

namespace enginetest {
namespace {

class IdentityPrinterTest : public DistrictEngineTest {};

TEST_F(IdentityPrinterTest, DistrictNames)
{
    // The local district's parameters are stored as open.test's current ones.
    KrIdentityManagerImpl manager;
    manager.SetStored(store);
    ASSERT_TRUE(manager.GetIdentityForEncryption(u"pat@open.test", true));
    KrIdentityPrinterImpl unstored;
    KrIdentityPrinterImpl stored;
    stored.SetStored(store);

    const struct {
        const char16_t* name;
        const char16_t* withoutStore;
        const char16_t* withStore;
    } cases[] = {
        {u"open.test#7", u"open.test, [serial #7]", u"open.test"},  // not known to the store
        {u"open.test#1", u"open.test, [serial #1]", u"open.test"},  // current
        {u"open.test", u"open.test", u"open.test"},
        {u"#7", u"INVALID_DOMAIN, [serial #7]", u"INVALID_DOMAIN"},
        {u"", u"INVALID_DOMAIN", u"INVALID_DOMAIN"},
        {u"a#b#c", u"a, [serial #b#c]", u"a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(c.name));
        EXPECT_EQ(unstored.PrintDistrictName(c.name), c.withoutStore);
        EXPECT_EQ(stored.PrintDistrictName(c.name), c.withStore);
    }

    // A district the store holds but that is no longer current shows its serial as old.
    auto held = std::make_shared<PendingStore>(store);
    held->districts = {{"old.test#1", false}, {"old.test#2", true}};
    stored.SetStored(held);
    EXPECT_EQ(stored.PrintDistrictName(u"old.test#1"), u"old.test, old [serial #1]");
    EXPECT_EQ(stored.PrintDistrictName(u"old.test#2"), u"old.test");
    EXPECT_EQ(unstored.PrintDistrictName(u"old.test#1"), u"old.test, [serial #1]");
}

TEST_F(IdentityPrinterTest, IdentityLines)
{
    KrIdentityPrinterImpl printer;
    EXPECT_TRUE(printer.PrintIdentities().empty());
    printer.SetIdentities({{"zoë@open.test", "open.test#3"}, {"al@x.test", "x.test"}});
    EXPECT_EQ(printer.PrintIdentities(),
              (KrStringList{u"zoë@open.test - open.test, [serial #3]", u"al@x.test - x.test"}));
    printer.SetUser(user);
    EXPECT_EQ(printer.PrintIdentities(),
              (KrStringList{u"<zoë@open.test|open.test, [serial #3]>", u"<al@x.test|x.test>"}));
    printer.SetIdentities({});
    EXPECT_TRUE(printer.PrintIdentities().empty());
}

}  // namespace
}  // namespace enginetest
