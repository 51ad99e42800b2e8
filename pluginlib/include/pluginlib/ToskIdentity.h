// The wrappers of the toolkit objects that name people and their keys: identities, districts, ZUV
// private keys, signing certificates, identity lists, and the slate from which one recipient of a
// message is chosen. Texts are 8-bit; identity encodings are byte strings that may hold zero
// bytes. Static operations ending in FromIdentityObject or FromDistrictObject work on bare toolkit
// handles, so identities owned by toolkit lists are read without a wrapper.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core_types.h"
#include "tn/cert.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/key.h"

class ToskLib;
class ToskTransport;

class ToskDistrict {
public:
    ToskDistrict(TnDistrictObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskDistrict();
    ToskDistrict(const ToskDistrict&) = delete;
    ToskDistrict& operator=(const ToskDistrict&) = delete;

    TnDistrictObject* Handle() const noexcept { return handle_; }
    // "domain#serial"; empty when not set.
    std::string QualifiedName() const;
    void SetQualifiedName(const std::string& name);

    static void GetParamFromDistrictObject(TnParamFunction param, void* out, TnDistrictObject* district);
    static std::string QualifiedNameFromDistrictObject(TnDistrictObject* district);
    static std::string DomainNameFromDistrictObject(TnDistrictObject* district);

private:
    TnDistrictObject* handle_;
    std::shared_ptr<ToskLib> lib_;
};

class ToskIdentity {
public:
    ToskIdentity(TnIdentityObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskIdentity();
    ToskIdentity(const ToskIdentity&) = delete;
    ToskIdentity& operator=(const ToskIdentity&) = delete;

    TnIdentityObject* Handle() const noexcept { return handle_; }

    // The encoding the toolkit object holds (from its last encode or decode); empty when none.
    std::string Encoding() const;
    static std::string EncodingFromIdentityObject(TnIdentityObject* identity);
    static void GetParamFromIdentityObject(TnParamFunction param, void* out, TnIdentityObject* identity);
    // The lower-case address; empty when absent.
    static std::string CommonNameFromIdentityObject(TnIdentityObject* identity);
    static TnDistrictObject* DistrictObjectFromIdentityObject(TnIdentityObject* identity);
    static std::string DistrictNameFromIdentityObject(TnIdentityObject* identity);
    static std::string DistrictDomainName(TnIdentityObject* identity);
    // Start of the key period the identity's encoding stands for, as Unix time; 0 without one.
    static int64_t StartTimeFromIdentityObject(TnIdentityObject* identity);

    std::string CommonName() const { return CommonNameFromIdentityObject(handle_); }
    std::string DistrictName() const;
    int64_t StartTime() const;

    void SetParam(void* info, TnParamFunction param);
    // The account with the current time.
    void SetEmail(const std::string& account);
    void SetAccountNameWithCustomTime(const std::string& account, int64_t unixTime);
    // Once per identity: a second call throws std::logic_error.
    void SetDistrictName(const std::string& qualifiedName);
    // The address a key download asked the user to sign in at; empty when none.
    std::string AuthRedirectUrl() const;

    // Derives the encoding (fetching district parameters through the transport when needed) and
    // keeps it in the identity; Encode uses the signer flags and dumps the download traces.
    void Encode(const std::shared_ptr<ToskTransport>& transport);
    void EncodeForEncryption(const std::shared_ptr<ToskTransport>& transport);
    // Lets the toolkit settle the identity's district from the given storage alone, with no
    // transport; the encoding is discarded. A failure is thrown as ToskException.
    void EncodeIdentityFromStorageWithLocalDistrict(TnStorageCtx* storage);

private:
    TnIdentityObject* handle_;
    std::shared_ptr<ToskLib> lib_;
    std::shared_ptr<ToskDistrict> district_;
    TnEmailIdentityInfo emailInfo_{};
    std::string email_;
    LONG logger_ = 0;
};

class ToskKey {
public:
    ToskKey(TnKeyObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskKey();
    ToskKey(const ToskKey&) = delete;
    ToskKey& operator=(const ToskKey&) = delete;

    TnKeyObject* Handle() const noexcept { return handle_; }
    // The ZUV private-key record of a key object.
    static void GetParamFromKeyObject(void* out, TnKeyObject* key);
    void GetParam(void* out) const { GetParamFromKeyObject(out, handle_); }
    // Encoding of the identity the key belongs to; empty when it cannot be read.
    std::string IdentityEncoding() const;
    // Built once from IdentityEncoding; empty without one.
    std::shared_ptr<ToskIdentity> Identity();
    std::string IdentityCommonName();
    std::string IdentityDistrictName();

private:
    TnKeyObject* handle_;
    std::shared_ptr<ToskLib> lib_;
    std::shared_ptr<ToskIdentity> identity_;
};

class ToskCert {
public:
    ToskCert(TnCertObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskCert();
    ToskCert(const ToskCert&) = delete;
    ToskCert& operator=(const ToskCert&) = delete;

    TnCertObject* Handle() const noexcept { return handle_; }
    static void GetCertParam(TnCertObject* cert, TnParamFunction param, void* out);
    // These answer empty on any failure.
    std::string IdentityEncoding() const;
    std::shared_ptr<ToskIdentity> Identity();
    std::string SubjectCommonName() const;
    std::string DistrictName() const;

private:
    TnCertObject* handle_;
    std::shared_ptr<ToskLib> lib_;
    std::shared_ptr<ToskIdentity> identity_;
};

class ToskIdentityList {
public:
    ToskIdentityList(TnIdentityList* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskIdentityList();
    ToskIdentityList(const ToskIdentityList&) = delete;
    ToskIdentityList& operator=(const ToskIdentityList&) = delete;

    TnIdentityList* Handle() const noexcept { return handle_; }
    // Appends a copy to the toolkit list and keeps the wrapper alive with the list.
    void Add(const std::shared_ptr<ToskIdentity>& identity);
    // The number of slots to walk: the last occupied index plus 1 (1 for an empty list).
    static uint32_t Count(TnIdentityList* list);
    // The identity in a slot, owned by the list; null for an empty slot.
    static TnIdentityObject* Identity(TnIdentityList* list, uint32_t index);

private:
    TnIdentityList* handle_;
    std::shared_ptr<ToskLib> lib_;
    std::vector<std::shared_ptr<ToskIdentity>> members_;
    LONG logger_ = 0;
};

// A sorted view of a recipient list owned by a reader, from which the picker chooses one entry.
class ToskIdentitySlate {
public:
    ToskIdentitySlate();

    // Sorts the list by common name and takes one entry per slot (null for an empty slot).
    void SetIdentityList(TnIdentityList* list);
    const std::vector<TnIdentityObject*>& Identities() const noexcept { return entries_; }
    uint32_t Chosen() const noexcept { return chosen_; }
    void SetChosen(uint32_t index) noexcept { chosen_ = index; }
    // The list slot of the chosen entry; chosen must be below the number of entries.
    uint32_t ChosenListIndex() const;
    std::string ChosenEncoding() const { return EncodingAt(chosen_); }
    // Empty for an empty slot and for an index past the entries.
    std::string EncodingAt(uint32_t index) const;

private:
    TnIdentityList* list_ = nullptr;
    std::vector<TnIdentityObject*> entries_;
    std::map<TnIdentityObject*, uint32_t> indexOf_;
    uint32_t chosen_ = 0;
    LONG logger_ = 0;
};
