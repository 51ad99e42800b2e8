// The identity and key-storage objects without a key server: Ids, the registries, encodings, the
// in-memory password lock and the per-user store's answers.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../../../pluginlib/engine/tests/engine_fixture.h"
#include "../../../pluginlib/engine/tests/pending_store.h"
#include "../WeakRegistry.h"
#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/Manager.h"
#include "doccom/WPXScriptObjects.h"
#include "platform/com_testing.h"
#include "platform/shell.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Helpers here turn a getter's HRESULT and out parameter into a plain return value. They check
// with EXPECT because gtest's ASSERT macros need a function that returns void, so a failed call is
// reported and the caller goes on with the starting value.
class ObjectsTest : public enginetest::EngineTest {
protected:
    // Goes to the class's own factory instead of creating by CLSID, so no class registration is
    // needed. A failed creation gives a null pointer to the caller.
    static ComPtr<IIBEIdentity> NewIdentity()
    {
        ComPtr<IIBEIdentity> identity;
        EXPECT_EQ(CIBEIdentity::CreateInstance(nullptr, IID_IIBEIdentity, reinterpret_cast<void**>(&identity)), S_OK);
        return identity;
    }
    static LONG IdOf(IIBEIdentity* identity)
    {
        // -2 is no Id a test expects, so a getter that returns S_OK without writing shows up in
        // the comparison.
        LONG id = -2;
        EXPECT_EQ(identity->get_Id(&id), S_OK);
        return id;
    }
    // Takes the getter as a member pointer, so one helper serves the BSTR properties. The Bstr
    // owns what the getter hands out and frees it after the text has been copied into the result.
    static std::u16string Text(HRESULT (IIBEIdentity::*get)(BSTR*), IIBEIdentity* identity)
    {
        Bstr text;
        EXPECT_EQ((identity->*get)(&text), S_OK);
        return text.Str();
    }
};

// Identities and storage objects draw from one counter. If a has Id n, then b has n+1, the storage
// object n+2 and the identity made last n+3.
TEST_F(ObjectsTest, IdsAreConsecutiveAndAStorageObjectTakesOneInBetween)
{
    ComPtr<IIBEIdentity> a = NewIdentity(), b = NewIdentity();
    EXPECT_EQ(IdOf(b.Get()), IdOf(a.Get()) + 1);
    ComPtr<IIBEStorage> storage;
    ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&storage)), S_OK);
    LONG storageId = -1, again = -1;
    ASSERT_EQ(storage->get_Id(&storageId), S_OK);
    // The second read must repeat the first number. A getter that drew a fresh one at each read
    // would fail here and would also shift the Id expected of the next identity.
    ASSERT_EQ(storage->get_Id(&again), S_OK);
    EXPECT_EQ(storageId, IdOf(b.Get()) + 1);
    EXPECT_EQ(again, storageId);
    // The storage Id has been read by now, so this holds whether a storage object takes its number
    // when created or when first asked.
    EXPECT_EQ(IdOf(NewIdentity().Get()), storageId + 1);
    EXPECT_EQ(storage->get_Id(nullptr), E_INVALIDARG);
}

// Follows one identity from its binary form to an object, to text, to a second object and back,
// then lets go of every holder and checks that the registry kept nothing alive.
TEST_F(ObjectsTest, EncodingsRoundTripAndAReleasedIdentityResolvesToNothing)
{
    // Must stay in scope to the end of the test: the conversions below are handed only an identity
    // or a text and have to find the class for the object themselves.
    platform::com::testing::ScopedClassOverride<CIBEIdentity> served(CLSID_IBEIdentity);
    std::shared_ptr<ToskIdentity> ann = ToyIdentity("ann@example.test", 1700000000);
    ComPtr<IIBEIdentity> wrapped;
    // Attach takes over the reference the raw pointer already carries. An ordinary assignment
    // would add one more, and the object would outlive its ComPtr.
    wrapped.Attach(IBEIdentityFromToskIdentity(ann));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(Text(&IIBEIdentity::get_EmailAddress, wrapped.Get()), u"ann@example.test");
    EXPECT_EQ(Text(&IIBEIdentity::get_DistrictName, wrapped.Get()), u"example.test#1");
    const std::u16string encoding = Text(&IIBEIdentity::get_Encoding, wrapped.Get());
    // The property text is the identity's binary encoding in Base64, widened to UTF-16.
    EXPECT_EQ(encoding, KrBase::WStringFromUTF8(KrBase::Base64Encode(ann->Encoding())));
    // The text goes without padding. Padded Base64 ends in one or two of these signs whenever the
    // byte count is not a multiple of three.
    EXPECT_EQ(encoding.find(u'='), std::u16string::npos);

    // From the text back to an object and to the identity behind it.
    ComPtr<IIBEIdentity> rebuilt;
    rebuilt.Attach(IBEIdentityFromEncoding(encoding));
    ASSERT_TRUE(rebuilt);
    // An Id names the object, not the identity in it: two objects with the same encoding still
    // have different Ids.
    EXPECT_NE(IdOf(rebuilt.Get()), IdOf(wrapped.Get()));
    EXPECT_EQ(Text(&IIBEIdentity::get_EmailAddress, rebuilt.Get()), u"ann@example.test");
    rebuilt.Get()->AddRef();  // IdentityFromIBEIdentity releases it
    std::shared_ptr<ToskIdentity> behind = IdentityFromIBEIdentity(rebuilt.Get());
    ASSERT_TRUE(behind);
    // Compared by encoding, because the rebuilt object need not share the ToskIdentity instance
    // ann points to.
    EXPECT_EQ(behind->Encoding(), ann->Encoding());
    // This holder has to go now, since the Id check at the end of the test needs the object to be
    // the last one.
    behind.reset();

    // Texts that are no encoding leave the object without identity.
    for (const char16_t* bad : {u"", u"not base64 at all!", u"QUJDRA"}) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(bad));
        ComPtr<IIBEIdentity> identity = NewIdentity();
        // The setter answers S_OK even for text it cannot use. That the object has no identity
        // shows only in the getter below, which gives S_OK and a null string.
        EXPECT_EQ(identity->put_Encoding(Bstr(bad).Get()), S_OK);
        // Starts with a text, so the null expected below cannot be just the starting value.
        Bstr address(u"x");
        EXPECT_EQ(identity->get_EmailAddress(&address), S_OK);
        EXPECT_EQ(address.Get(), nullptr);
        // The factory is stricter than the setter: for the same text it gives no object at all.
        EXPECT_EQ(IBEIdentityFromEncoding(bad), nullptr);
    }
    // A null BSTR is refused, while the empty text in the loop above was accepted.
    EXPECT_EQ(NewIdentity()->put_Encoding(nullptr), E_INVALIDARG);
    EXPECT_EQ(IBEIdentityFromToskIdentity(lib->NewIdentity()), nullptr);  // no encoding, no object

    // Once the object and every holder of the identity are gone, its Id resolves to nothing.
    const LONG id = IdOf(rebuilt.Get());
    // The result is a temporary that dies with this statement, so the check itself does not keep
    // the identity alive for the next lookup.
    ASSERT_TRUE(LookupIdentity(id));
    // Releases the last reference. This works only because the reference added before
    // IdentityFromIBEIdentity was used up there; one left over would keep the object, and the Id
    // would still resolve.
    rebuilt = nullptr;
    EXPECT_FALSE(LookupIdentity(id));
    EXPECT_FALSE(IdentityFromIBEIdentity(nullptr));
}

// The registry holds weak references, so an entry can outlive its value. Such an entry is
// invisible to Lookup at once, but is removed only when Register runs again.
TEST(WeakRegistry, LookupsNeverAddAndGoneEntriesAreDroppedOnTheNextWrite)
{
    krcom3::WeakRegistry<int> registry;
    auto kept = std::make_shared<int>(1);
    registry.Register(kept, 1);
    // The only owner is the temporary argument, so each value is gone when its Register call has
    // ended. This leaves eight dead entries, Ids 2 to 9.
    for (LONG id = 2; id < 10; ++id) registry.Register(std::make_shared<int>(static_cast<int>(id)), id);
    // Id 5 was registered and has died, 42 was never registered; a caller gets the same empty
    // pointer for both.
    EXPECT_FALSE(registry.Lookup(5));
    EXPECT_FALSE(registry.Lookup(42));
    auto last = std::make_shared<int>(10);
    registry.Register(last, 10);
    // Ten Ids have been registered by now. The write of Id 10 dropped the eight dead entries,
    // which leaves Ids 1 and 10.
    EXPECT_EQ(registry.Size(), 2u);
    EXPECT_EQ(*registry.Lookup(1), 1);
    registry.Register(std::make_shared<int>(11), 1);  // replaces
    // The value put in last died at once, and the lookup does not fall back to the earlier one,
    // although kept still holds it.
    EXPECT_FALSE(registry.Lookup(1));
}

// All steps act on one object, and each starts from the lock and key the one before left, so the
// rows cannot be reordered or run alone.
TEST_F(ObjectsTest, InMemoryStorageKeepsItsPasswordLock)
{
    ComPtr<IIBEStorage> s;
    ASSERT_EQ(CIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&s)), S_OK);
    // Each step: an operation, its answer, then what the lock and the key report.
    enum Op { Change, SetKey };
    struct Step {
        const char* name;
        Op op;
        // For Change these are the old and the new password; SetKey uses only the first.
        const char16_t* first;
        const char16_t* second;
        // The answer is the call's own out flag. The other two are what get_HasPasswordLock and
        // get_HasPasswordKey report afterwards. A refused key leaves a held one in place, so
        // answer false with key true is a valid outcome; only the empty key drops it.
        bool answer, lock, key;
    } steps[] = {
        {"new", SetKey, u"x", nullptr, false, false, true},  // no lock: nothing to set, the key counts as there
        {"first lock", Change, u"anything", u"Secret", true, true, true},
        {"wrong key", SetKey, u"wrong", nullptr, false, true, true},
        {"empty key clears", SetKey, u"", nullptr, false, true, false},
        {"case matters", SetKey, u"secret", nullptr, false, true, false},
        {"right key", SetKey, u"Secret", nullptr, true, true, true},
        {"wrong old password", Change, u"secret", u"Other", false, true, true},
        {"changed", Change, u"Secret", u"Other", true, true, true},
        {"new lock's key", SetKey, u"Other", nullptr, true, true, true},
    };
    // Traced: the first lock accepts any old password and leaves the key for "Secret" held.
    // "wrong" is refused without losing it, the empty key drops it, "secret" does not bring it
    // back, "Secret" does. A change with the wrong old password alters nothing; with the right one
    // both lock and key move to "Other".
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Starts true, so a refusal counts only if the call really writes false.
        VARIANT_BOOL answer = VARIANT_TRUE;
        if (step.op == Change) {
            // A wrong password is not a failed call: the HRESULT stays S_OK and the refusal is in
            // the flag.
            ASSERT_EQ(s->ChangePasswordLock(Bstr(step.first).Get(), Bstr(step.second).Get(), &answer), S_OK);
        } else {
            ASSERT_EQ(s->SetPasswordKey(Bstr(step.first).Get(), &answer), S_OK);
        }
        EXPECT_EQ(answer, step.answer ? VARIANT_TRUE : VARIANT_FALSE);
        VARIANT_BOOL lock = VARIANT_FALSE, key = VARIANT_FALSE;
        ASSERT_EQ(s->get_HasPasswordLock(&lock), S_OK);
        ASSERT_EQ(s->get_HasPasswordKey(&key), S_OK);
        EXPECT_EQ(lock, step.lock ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(key, step.key ? VARIANT_TRUE : VARIANT_FALSE);
    }
    VARIANT_BOOL out = VARIANT_FALSE;
    EXPECT_EQ(s->SetPasswordKey(Bstr(u"x").Get(), nullptr), E_INVALIDARG);
    // A null old password is an argument error, unlike a wrong one, which is answered with S_OK
    // and false.
    EXPECT_EQ(s->ChangePasswordLock(nullptr, Bstr(u"x").Get(), &out), E_INVALIDARG);
    EXPECT_EQ(s->get_HasPasswordLock(nullptr), E_INVALIDARG);

    Bstr primary(u"unchanged");
    EXPECT_EQ(s->get_PrimaryEmailAddress(&primary), S_OK);
    // An account that was never set reads as a null string with S_OK, and the text put in
    // beforehand is gone.
    EXPECT_EQ(primary.Get(), nullptr);
    EXPECT_EQ(s->put_PrimaryEmailAddress(nullptr), E_INVALIDARG);
    EXPECT_EQ(s->put_PrimaryEmailAddress(Bstr(u"ann@example.test").Get()), S_OK);
    EXPECT_EQ(s->get_PrimaryEmailAddress(&primary), S_OK);
    EXPECT_EQ(primary.Str(), u"ann@example.test");

    // The fixed answers; the Id is never written, so no object can resolve this storage.
    IDispatch* identity = reinterpret_cast<IDispatch*>(8);
    Bstr address(u"ann@example.test");
    // Arguments are checked before the answer that the call is not implemented: a null address or
    // a null out pointer gives E_INVALIDARG, the rest E_NOTIMPL.
    EXPECT_EQ(s->get_CurrentWeekIBEIdentityForEmailAddress(nullptr, VARIANT_TRUE, &identity), E_INVALIDARG);
    EXPECT_EQ(s->get_CurrentWeekIBEIdentityForEmailAddress(address.Get(), VARIANT_FALSE, &identity), E_NOTIMPL);
    EXPECT_EQ(s->get_CurrentWeekIBEIdentityForEmailAddress(address.Get(), VARIANT_TRUE, &identity), E_NOTIMPL);
    EXPECT_EQ(s->get_CurrentWeekIBEIdentityForEmailAddress(address.Get(), VARIANT_TRUE, nullptr), E_INVALIDARG);
    // The value 8 is only a mark and is never dereferenced. It is still there, so none of the
    // refused calls wrote to the out parameter.
    EXPECT_EQ(identity, reinterpret_cast<IDispatch*>(8));
    LONG id = 77;
    EXPECT_EQ(s->get_Id(&id), S_OK);
    // The call succeeds but leaves the 77 alone, so a caller must not take S_OK here as proof of
    // an Id.
    EXPECT_EQ(id, 77);
    // StorageFromIBEStorage uses up one reference. Without this extra one the ComPtr would later
    // release an object that is already gone.
    s.Get()->AddRef();
    EXPECT_FALSE(StorageFromIBEStorage(s.Get()));
    ComPtr<ISupportErrorInfo> errors;
    EXPECT_EQ(s.As(&errors), S_OK);
}

// The same interface on the class backed by the local store. Its answers differ from the in-memory
// class: the account comes from the stored default enrolment, and neither the lock nor the account
// can be changed through it.
TEST_F(ObjectsTest, PerUserStorageAnswersFromTheLocalStore)
{
    // A second handle on the local store, used to change what is stored behind the object's back.
    std::shared_ptr<KrStored> seeded = GlobalTools::OpenLocalKeyStore(lib);
    ASSERT_TRUE(seeded);
    ComPtr<IIBEStorage> s;
    ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&s)), S_OK);

    // Nothing stored: an empty account; then the stored default account.
    Bstr primary;
    ASSERT_EQ(s->get_PrimaryEmailAddress(&primary), S_OK);
    EXPECT_EQ(primary.Str(), u"");
    seeded->SetDefaultEnrollment(u"ann@open.test", u"open.test");
    ASSERT_EQ(s->get_PrimaryEmailAddress(&primary), S_OK);
    // The object already exists and has answered once; it still sees the new default, so it reads
    // the store at each call. Only the address is given out, not the district stored with it.
    EXPECT_EQ(primary.Str(), u"ann@open.test");
    EXPECT_EQ(s->get_PrimaryEmailAddress(nullptr), E_INVALIDARG);

    VARIANT_BOOL flag = VARIANT_TRUE;
    // The address is checked for form first: one text has no @, the next has no dot after the @,
    // and both are refused like a null.
    EXPECT_EQ(s->get_HaveCurrentWeekDecryptKeyForLocalEmailAddress(Bstr(u"ann.open.test").Get(), &flag), E_INVALIDARG);
    EXPECT_EQ(s->get_HaveCurrentWeekDecryptKeyForLocalEmailAddress(Bstr(u"ann@open").Get(), &flag), E_INVALIDARG);
    EXPECT_EQ(s->get_HaveCurrentWeekDecryptKeyForLocalEmailAddress(nullptr, &flag), E_INVALIDARG);
    ASSERT_EQ(s->get_HaveCurrentWeekDecryptKeyForLocalEmailAddress(Bstr(u"ann@open.test").Get(), &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);  // no policy names a local domain

    VARIANT_BOOL lock = VARIANT_TRUE, set = VARIANT_TRUE;
    ASSERT_EQ(s->get_HasPasswordLock(&lock), S_OK);
    EXPECT_EQ(lock, VARIANT_FALSE);
    EXPECT_EQ(s->SetPasswordKey(nullptr, &set), E_INVALIDARG);
    EXPECT_EQ(s->SetPasswordKey(Bstr(u"x").Get(), nullptr), E_INVALIDARG);
    // Locking is not offered here, so even well-formed passwords get E_NOTIMPL.
    EXPECT_EQ(s->ChangePasswordLock(Bstr(u"a").Get(), Bstr(u"b").Get(), &set), E_NOTIMPL);
    // Four null arguments still give E_NOTIMPL, so this method does not look at its arguments
    // first.
    EXPECT_EQ(s->CreateIBEEnrollment(nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(s->put_PrimaryEmailAddress(Bstr(u"x").Get()), E_NOTIMPL);

    IDispatch* identity = reinterpret_cast<IDispatch*>(8);
    EXPECT_EQ(s->get_CurrentWeekIBEIdentityForEmailAddress(Bstr(u"ann@open.test").Get(), VARIANT_FALSE, &identity),
              S_OK);
    // Unlike the in-memory class, this one answers S_OK and overwrites the mark with null, so a
    // caller has to test the pointer and not just the HRESULT.
    EXPECT_EQ(identity, nullptr);
    EXPECT_EQ(s->get_CurrentWeekIBEIdentityForEmailAddress(nullptr, VARIANT_TRUE, &identity), E_INVALIDARG);

    VARIANT_BOOL has = VARIANT_TRUE;
    EXPECT_EQ(s->HasStoredIBEDistrictWithParamsForIBEIdentity(nullptr, &has), E_INVALIDARG);
    ComPtr<IIBEIdentity> empty = NewIdentity();
    // An object without an identity is refused like a null pointer.
    EXPECT_EQ(s->HasStoredIBEDistrictWithParamsForIBEIdentity(empty.Get(), &has), E_INVALIDARG);
    // The flag began as true, so the refused calls do write false to it.
    EXPECT_EQ(has, VARIANT_FALSE);
}

// The Id is the way from a storage object to the KrStored behind it: reading it comes first, and
// both the Id and the object then lead to the same store instance.
TEST_F(ObjectsTest, AStorageObjectWhoseIdIsReadFirstResolvesToItsStore)
{
    ComPtr<IIBEStorage> s;
    ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&s)), S_OK);
    LONG id = -1;
    ASSERT_EQ(s->get_Id(&id), S_OK);
    std::shared_ptr<KrStored> store = LookupStorage(id);
    ASSERT_TRUE(store);
    // Balances the reference StorageFromIBEStorage uses up, so that clearing s below really
    // destroys the object.
    s.Get()->AddRef();
    EXPECT_EQ(StorageFromIBEStorage(s.Get()), store);
    // The registry holds the store weakly: it goes with its object.
    store.reset();
    // With the local pointer reset and this the last reference, nothing owns the store any more
    // and the Id stops resolving.
    s = nullptr;
    EXPECT_FALSE(LookupStorage(id));
}

// Drives the objects through IDispatch by member name, the way a script does, with arguments and
// results in VARIANTs.
TEST_F(ObjectsTest, ScriptsReachTheObjectsByName)
{
    std::shared_ptr<ToskIdentity> ann = ToyIdentity("ann@example.test", 1700000000);
    const std::u16string encoding = KrBase::WStringFromUTF8(KrBase::Base64Encode(ann->Encoding()));
    ComPtr<IIBEIdentity> identity = NewIdentity();
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(encoding.c_str());
    // The call takes the arguments over.
    EXPECT_EQ(platform::com::InvokeByName(identity.Get(), u"Encoding", DISPATCH_PROPERTYPUT, {text}, nullptr), S_OK);
    VARIANT result;
    VariantInit(&result);
    // The property was declared as EmailAddress; the lower-case name finds it too, since script
    // callers do not keep to one case.
    ASSERT_EQ(platform::com::InvokeByName(identity.Get(), u"emailaddress", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(platform::com::BstrView(result.bstrVal)), u"ann@example.test");
    // Frees the returned string and sets the type back to empty, so the same VARIANT can take the
    // next result.
    VariantClear(&result);

    ComPtr<IIBEIdentityRequest> request;
    ASSERT_EQ(CIBEIdentityRequest::CreateInstance(nullptr, IID_IIBEIdentityRequest, reinterpret_cast<void**>(&request)),
              S_OK);
    ASSERT_EQ(platform::com::InvokeByName(request.Get(), u"ReadyState", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    // A new request has been given nothing yet, so this is its starting state.
    EXPECT_EQ(result.lVal, irsNeedParameters);
    // The name lookup fails before anything is called, and that error is passed on unchanged.
    EXPECT_EQ(platform::com::InvokeByName(request.Get(), u"Unknown", DISPATCH_METHOD, {}, &result), DISP_E_UNKNOWNNAME);
}

// Gives the classes of the range test one signature, so that each can be held in a std::function
// and made afresh for every row. A failed creation is reported and returned as null.
template <class Class>
ComPtr<IDispatch> MakeDispatch()
{
    ComPtr<IDispatch> object;
    EXPECT_EQ(Class::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)), S_OK);
    return object;
}

// Numbers a script passes for a run state or a choice are checked before they are taken: a run
// state outside its enumeration (VARIANT_TRUE is -1) and a choice below 0 are refused and change
// nothing; the members' own values still reach the objects.
TEST_F(ObjectsTest, NumbersOutsideTheirRangeAreRefusedThroughIDispatch)
{
    // A VT_I4 VARIANT owns no memory, so the rows can copy it freely and nobody has to clear it.
    auto number = [](LONG value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = value;
        return v;
    };
    // A script's True arrives as VT_BOOL, not as a number. Converted to a LONG it is -1, so it has
    // to meet the same refusal as number(-1).
    VARIANT yes;
    VariantInit(&yes);
    yes.vt = VT_BOOL;
    yes.boolVal = VARIANT_TRUE;
    const std::function<ComPtr<IDispatch>()> clear = MakeDispatch<CCLEARFromWPX>;
    const std::function<ComPtr<IDispatch>()> protect = MakeDispatch<CWPXFromCLEAR>;
    const std::function<ComPtr<IDispatch>()> constructor = MakeDispatch<CWPXEncryptAccessListConstructor>;
    const std::function<ComPtr<IDispatch>()> policy = MakeDispatch<CRefreshAndValidateClientPolicy>;
    struct Case {
        const char* what;
        // Held by reference, so the four factories above must outlive the table.
        const std::function<ComPtr<IDispatch>()>& make;
        const char16_t* name;
        WORD kind;
        VARIANT value;
        HRESULT result;
        // For the choice rows this is still RunState, which shows that setting a choice does not
        // start a run. CWPXEncryptAccessListConstructor has a SetRunState and GetRunState method
        // pair where the others have one property, hence a name and a kind for each direction.
        const char16_t* stateName;  // read back: the state the call leaves
        WORD stateKind;
        LONG state;
    } cases[] = {
        {"decryption state -1", clear, u"RunState", DISPATCH_PROPERTYPUT, number(-1), E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, cfwpxAccepting},
        {"decryption state 8", clear, u"RunState", DISPATCH_PROPERTYPUT, number(8), E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, cfwpxAccepting},
        {"decryption state VARIANT_TRUE", clear, u"RunState", DISPATCH_PROPERTYPUT, yes, E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, cfwpxAccepting},
        {"decryption state INT_MIN", clear, u"RunState", DISPATCH_PROPERTYPUT, number(INT_MIN), E_INVALIDARG,
         u"RunState", DISPATCH_PROPERTYGET, cfwpxAccepting},
        {"decryption state Decrypting", clear, u"RunState", DISPATCH_PROPERTYPUT, number(cfwpxDecrypting), S_OK,
         u"RunState", DISPATCH_PROPERTYGET, cfwpxDecryptError},
        {"choice INT_MIN", clear, u"CLEARFromWPXAccessListChoice", DISPATCH_PROPERTYPUT, number(INT_MIN), E_INVALIDARG,
         u"RunState", DISPATCH_PROPERTYGET, cfwpxAccepting},
        {"choice -1", clear, u"CLEARFromWPXAccessListChoice", DISPATCH_PROPERTYPUT, number(-1), E_INVALIDARG,
         u"RunState", DISPATCH_PROPERTYGET, cfwpxAccepting},
        {"choice 0 (none)", clear, u"CLEARFromWPXAccessListChoice", DISPATCH_PROPERTYPUT, number(0), S_OK, u"RunState",
         DISPATCH_PROPERTYGET, cfwpxAccepting},
        {"choice INT_MAX", clear, u"CLEARFromWPXAccessListChoice", DISPATCH_PROPERTYPUT, number(INT_MAX), S_OK,
         u"RunState", DISPATCH_PROPERTYGET, cfwpxAccepting},
        {"protection state -1", protect, u"RunState", DISPATCH_PROPERTYPUT, number(-1), E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, wpxfcAccepting},
        {"protection state 5", protect, u"RunState", DISPATCH_PROPERTYPUT, number(5), E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, wpxfcAccepting},
        {"protection state VARIANT_TRUE", protect, u"RunState", DISPATCH_PROPERTYPUT, yes, E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, wpxfcAccepting},
        {"validation state -1", constructor, u"SetRunState", DISPATCH_METHOD, number(-1), E_INVALIDARG, u"GetRunState",
         DISPATCH_METHOD, ealcAccepting},
        {"validation state 5", constructor, u"SetRunState", DISPATCH_METHOD, number(5), E_INVALIDARG, u"GetRunState",
         DISPATCH_METHOD, ealcAccepting},
        {"validation state VARIANT_TRUE", constructor, u"SetRunState", DISPATCH_METHOD, yes, E_INVALIDARG,
         u"GetRunState", DISPATCH_METHOD, ealcAccepting},
        {"policy state -1", policy, u"RunState", DISPATCH_PROPERTYPUT, number(-1), E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, runIdle},
        {"policy state 6", policy, u"RunState", DISPATCH_PROPERTYPUT, number(6), E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, runIdle},
        {"policy state VARIANT_TRUE", policy, u"RunState", DISPATCH_PROPERTYPUT, yes, E_INVALIDARG, u"RunState",
         DISPATCH_PROPERTYGET, runIdle},
    };
    // In the one row that sets a valid state, Decrypting is accepted with S_OK, but the object was
    // given nothing to work on and reads back as cfwpxDecryptError. A choice of INT_MAX is also
    // accepted: the setter checks only the lower bound.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each row, so the state read back comes from that row's call alone.
        ComPtr<IDispatch> object = c.make();
        ASSERT_TRUE(object);
        EXPECT_EQ(platform::com::InvokeByName(object.Get(), c.name, c.kind, {c.value}, nullptr), c.result);
        VARIANT state;
        VariantInit(&state);
        ASSERT_EQ(platform::com::InvokeByName(object.Get(), c.stateName, c.stateKind, {}, &state), S_OK);
        EXPECT_EQ(state.vt, VT_I4);
        EXPECT_EQ(state.lVal, c.state);
    }
}

// A store whose default enrolment name is a bare address.
class BareNameStore : public enginetest::PendingStore {
public:
    using PendingStore::PendingStore;
    // Stored names have the form address!district. This one lacks the separator; the rest of the
    // store's behaviour comes from PendingStore and the store it wraps.
    std::u16string GetDefaultEnrollmentName() override { return u"ann@open.test"; }
};

TEST_F(ObjectsTest, ADefaultEnrolmentNameWithoutSeparatorIsNoAccount)
{
    // A static needs no capture, so the lambda given to SetStoreOpener can reach the library
    // without one.
    static std::shared_ptr<ToskLib> library;
    library = lib;
    COrvantaIBEStorage::SetStoreOpener([] {
        return std::shared_ptr<KrStored>(std::make_shared<BareNameStore>(GlobalTools::OpenLocalKeyStore(library)));
    });
    ComPtr<IIBEStorage> s;
    ASSERT_EQ(COrvantaIBEStorage::CreateInstance(nullptr, IID_IIBEStorage, reinterpret_cast<void**>(&s)), S_OK);
    Bstr primary;
    EXPECT_EQ(s->get_PrimaryEmailAddress(&primary), S_OK);
    // The call still succeeds: a name that cannot be split is reported through this fixed text,
    // which a caller must not take for an address.
    EXPECT_EQ(primary.Str(), u"INVALID_ACCOUNT_NAME");
    // The opener is set for the class, not for one object, and would serve later tests as well;
    // null takes it back. The static library pointer is dropped next, so it does not outlive the
    // fixture's own.
    COrvantaIBEStorage::SetStoreOpener(nullptr);
    library.reset();
}

TEST_F(ObjectsTest, TheLocalStoreLiesInTheLowFolderInProtectedMode)
{
    namespace fs = std::filesystem;
    const fs::path normal = KrBase::UTF8StringFromW(KrBase::GetAppDataFolder() + u"/Orvanta/db1.dat");
    const fs::path low = KrBase::UTF8StringFromW(KrBase::WriteableFolderPath() + u"/Orvanta/db1.dat");
    // If both folders were the same, the checks on which file exists would prove nothing.
    ASSERT_NE(normal, low);
    EXPECT_TRUE(GlobalTools::OpenLocalKeyStore(lib));
    EXPECT_TRUE(fs::exists(normal));
    // Checked before protected mode is switched on, since the next opening creates this file.
    EXPECT_FALSE(fs::exists(low));
    // The setting reaches beyond this test. Only an EXPECT stands between here and the call that
    // clears it, so a failure cannot leave it on.
    platform::SetProtectedMode(true);
    EXPECT_TRUE(GlobalTools::OpenLocalKeyStore(lib));
    platform::ClearProtectedModeSetting();
    EXPECT_TRUE(fs::exists(low));
}

}  // namespace
