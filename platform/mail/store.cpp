// The mail store's objects: sessions, stores, folders, messages, attachments, property streams,
// profile sections and messages over a storage, and the notifications they raise.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/mapi_testing.h"
#include "platform/ole.h"
#include "store_db.h"

namespace platform::mail::detail {

// The property side of every object of the store, for copies between objects and for streams.
class PropHost {
public:
    // The stored properties: a row of the host's own, or one whose properties it shares with its
    // copies (an attachment's).
    virtual PropertyRow* Own() { return nullptr; }
    // FindStored, PutStored and EraseStored try Own first and come here when it is null. For a
    // host with neither row they find nothing and drop what is written.
    virtual SharedRow* Shared() { return nullptr; }
    // Appends the properties made up on demand from the object's place and identity. In GetProps
    // they hide stored ones of the same id, and SetProps and DeleteProps refuse to touch them.
    virtual void Computed(PropertyRow&) {}
    // Asked before SetProps, DeleteProps or a stream opened for writing changes the host, and of
    // the target in CopyTo.
    virtual bool Writable() const = 0;
    // Null where named properties are not supported, so callers test it before use.
    virtual NameSpace* Names() = 0;
    // Takes a property type, not a whole tag. A refused type becomes a problem entry in SetProps
    // and CopyRow, and an error when a stream is opened for writing.
    virtual bool Refuses(ULONG) { return false; }
    // Not null for a message: the recipients and attachments that CopyTo carries over besides the
    // properties.
    virtual MessageData* Content() { return nullptr; }

protected:
    // Protected and not virtual: these objects end through their COM reference count and cannot be
    // deleted through a PropHost pointer.
    ~PropHost() = default;
};

}  // namespace platform::mail::detail

namespace {

using namespace platform::mail::detail;
using platform::com::ComPtr;
using platform::mail::Property;
using platform::mail::PropertyRow;

// Guards Journal(). Raise lets go of it before it calls the sinks, so a sink may read the journal.
std::mutex g_journalMutex;
std::vector<platform::mail::Notice>& Journal()
{
    static auto* journal = new std::vector<platform::mail::Notice>();
    return *journal;
}

// The result points into the host's row and may go stale once that row changes.
const Property* FindStored(PropHost& host, ULONG id)
{
    if (PropertyRow* own = host.Own()) return FindId(*own, id);
    SharedRow* shared = host.Shared();
    return shared ? shared->Find(id) : nullptr;
}

void PutStored(PropHost& host, Property p)
{
    if (PropertyRow* own = host.Own())
        Put(*own, std::move(p));
    else if (SharedRow* shared = host.Shared())
        shared->Put(std::move(p));
}

void EraseStored(PropHost& host, ULONG id)
{
    if (PropertyRow* own = host.Own())
        EraseId(*own, id);
    else if (SharedRow* shared = host.Shared())
        shared->Erase(id);
}

// The same for a property that the caller keeps too.
void PutStored(PropHost& host, std::shared_ptr<const Property> p)
{
    // A host's own row gets a copy. A shared row takes the pointer itself, so the caller and the
    // row hold the same bytes.
    if (PropertyRow* own = host.Own())
        Put(*own, *p);
    else if (SharedRow* shared = host.Shared())
        shared->Put(std::move(p));
}

// This overload and the next give CopyRow one name for both kinds of row.
void PutInto(PropertyRow& row, Property p)
{
    Put(row, std::move(p));
}

void PutInto(SharedRow& row, Property p)
{
    row.Put(std::move(p));
}

// Builds the whole computed row to answer, which for a store means database reads. The answer
// follows the object's present state: PR_ENTRYID of a stored message counts as computed from its
// first save on.
bool IsComputed(PropHost& host, ULONG id)
{
    PropertyRow computed;
    host.Computed(computed);
    return FindId(computed, id) != nullptr;
}

// Copies the properties of `from` into `to` (named ones mapped by name), except the excluded ids.
// Refused and unmappable properties become problems indexed by their place in `from`.
template <class From, class To>
void CopyRow(const From& from, NameSpace* fromNames, To& to, PropHost& target, const std::vector<ULONG>& excluded,
             std::vector<SPropProblem>& problems)
{
    for (std::size_t i = 0; i < from.size(); ++i) {
        // Works on a copy, since the tag may be rewritten below and the source must stay as it is.
        Property p = from[i];
        ULONG id = PROP_ID(p.tag);
        if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) continue;
        if (target.Refuses(PROP_TYPE(p.tag))) {
            problems.push_back(SPropProblem{static_cast<ULONG>(i), p.tag, MAPI_E_INVALID_TYPE});
            continue;
        }
        // Ids from 0x8000 up are handed out by a name space, so the same number can stand for
        // different names in the source and the target.
        if (id >= 0x8000) {
            std::optional<PropName> name = fromNames ? fromNames->NameOf(id) : std::nullopt;
            // The target makes an id for a name it does not know yet. Without a name, or without a
            // name space on either side, the property cannot be carried over.
            std::optional<ULONG> mapped =
                name && target.Names() ? target.Names()->IdOf(*name, true) : std::optional<ULONG>();
            if (!mapped) {
                problems.push_back(SPropProblem{static_cast<ULONG>(i), p.tag, MAPI_E_NOT_FOUND});
                continue;
            }
            // The type stays: 0x8005001F, whose name has the id 0x8012 in the target, becomes
            // 0x8012001F.
            p.tag = PROP_TAG(PROP_TYPE(p.tag), *mapped);
        }
        PutInto(to, std::move(p));
    }
}

// Whether CopyRow would give the row unchanged: no named property to map, no type the target
// refuses, no id twice.
bool CopiesAsItIs(const SharedRow& row, PropHost& target)
{
    // When this holds, CopyTo assigns the row as a whole, and the copy shares its values with the
    // original.
    for (std::size_t i = 0; i < row.size(); ++i) {
        ULONG id = PROP_ID(row[i].tag);
        if (id >= 0x8000 || target.Refuses(PROP_TYPE(row[i].tag))) return false;
        for (std::size_t k = 0; k < i; ++k) {
            if (PROP_ID(row[k].tag) == id) return false;
        }
    }
    return true;
}

// PropObject::OpenProperty creates one, which is why its body stands behind this class and not in
// PropObject.
class PropStream;

// IMAPIProp over the host's properties.
template <class Derived, class I>
class PropObject : public platform::com::Object<Derived, I>, public PropHost, Counted {
public:
    // Computed properties win over stored ones. With a tag list the result has one entry per tag,
    // in the list's order, errors included. Without a list it holds the computed properties and
    // then the stored ones they do not hide.
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        if (!count || !props) return E_INVALIDARG;
        *props = nullptr;
        PropertyRow computed;
        this->Computed(computed);
        PropertyRow chosen;
        bool errors = false;
        if (tags) {
            // Only the properties asked for are copied: a computed one hides a stored one of its id.
            for (ULONG i = 0; i < tags->cValues; ++i) {
                ULONG id = PROP_ID(tags->aulPropTag[i]);
                const Property* p = FindId(computed, id);
                chosen.push_back(ColumnOf(p ? p : FindStored(*this, id), tags->aulPropTag[i]));
                // A caller who asked for the type PT_ERROR itself is not told of an error. Other
                // failures turn the result into MAPI_W_ERRORS_RETURNED, which still counts as
                // success, so the caller has to look at the entries.
                errors |= PROP_TYPE(chosen.back().tag) == PT_ERROR && PROP_TYPE(tags->aulPropTag[i]) != PT_ERROR;
            }
        } else {
            chosen = std::move(computed);
            // Generic because Own and Shared give different types of row.
            auto add = [&](const auto& stored) {
                for (std::size_t i = 0; i < stored.size(); ++i) {
                    if (!FindId(chosen, PROP_ID(stored[i].tag))) chosen.push_back(stored[i]);
                }
            };
            if (PropertyRow* own = this->Own())
                add(*own);
            else if (SharedRow* shared = this->Shared())
                add(*shared);
        }
        *props = ToMapi(chosen, nullptr, count);
        if (!*props) return E_OUTOFMEMORY;
        return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
    }

    // Takes the properties one by one. Those turned down go into the problem list with their
    // index, the others are stored, and the result is S_OK either way. The change stays in this
    // object until its SaveChanges.
    STDMETHODIMP SetProps(ULONG count, LPSPropValue props, LPSPropProblemArray* problemsOut) override
    {
        if (problemsOut) *problemsOut = nullptr;
        if (count && !props) return E_INVALIDARG;
        if (!this->Writable()) return MAPI_E_NO_ACCESS;
        std::vector<SPropProblem> problems;
        for (ULONG i = 0; i < count; ++i) {
            Property p;
            ULONG tag = props[i].ulPropTag;
            // A value that cannot be converted, an error value and a type the host refuses are all
            // reported as an invalid type.
            if (!FromMapi(props[i], &p) || PROP_TYPE(tag) == PT_ERROR || this->Refuses(PROP_TYPE(tag))) {
                problems.push_back(SPropProblem{i, tag, MAPI_E_INVALID_TYPE});
            } else if (IsComputed(*this, PROP_ID(tag))) {
                problems.push_back(SPropProblem{i, tag, MAPI_E_COMPUTED});
            } else {
                PutStored(*this, std::move(p));
            }
        }
        if (problemsOut) *problemsOut = ProblemArray(problems);
        return S_OK;
    }

    // An id that is not stored is passed over without a problem entry; a computed one is reported.
    STDMETHODIMP DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problemsOut) override
    {
        if (problemsOut) *problemsOut = nullptr;
        if (!tags) return E_INVALIDARG;
        if (!this->Writable()) return MAPI_E_NO_ACCESS;
        std::vector<SPropProblem> problems;
        for (ULONG i = 0; i < tags->cValues; ++i) {
            ULONG id = PROP_ID(tags->aulPropTag[i]);
            if (IsComputed(*this, id)) {
                problems.push_back(SPropProblem{i, tags->aulPropTag[i], MAPI_E_COMPUTED});
            } else {
                EraseStored(*this, id);
            }
        }
        if (problemsOut) *problemsOut = ProblemArray(problems);
        return S_OK;
    }

    STDMETHODIMP OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, IUnknown** object) override;

    // Gives one tag per name, in the order asked. A malformed or unknown name gets an error tag in
    // its place and does not stop the others. With MAPI_CREATE an unknown name is given an id.
    STDMETHODIMP GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) override
    {
        if (!tags) return E_INVALIDARG;
        *tags = nullptr;
        if (HRESULT hr = TakeScriptedFailure("GetIDsFromNames"); FAILED(hr)) return hr;
        if (!count || !names) return MAPI_E_NO_SUPPORT;  // listing every name is not offered
        NameSpace* space = this->Names();
        if (!space) return MAPI_E_NO_SUPPORT;
        std::vector<ULONG> out;
        bool errors = false;
        for (ULONG i = 0; i < count; ++i) {
            const MAPINAMEID* n = names[i];
            std::optional<ULONG> id;
            // Kind is a union, so its string pointer may be looked at for a string name but not
            // for a numeric one.
            if (n && n->lpguid && (n->ulKind == MNID_ID || (n->ulKind == MNID_STRING && n->Kind.lpwstrName))) {
                PropName name;
                name.guid = *n->lpguid;
                name.kind = n->ulKind;
                if (n->ulKind == MNID_ID)
                    name.id = n->Kind.lID;
                else
                    name.name = n->Kind.lpwstrName;
                id = space->IdOf(name, (flags & MAPI_CREATE) != 0);
            }
            // The id comes without a type, which the caller has to add. The error tag, PT_ERROR
            // with id 0, is 0x0000000A.
            out.push_back(id ? PROP_TAG(PT_UNSPECIFIED, *id) : PROP_TAG(PT_ERROR, 0));
            errors |= !id;
        }
        *tags = TagArray(out);
        if (!*tags) return E_OUTOFMEMORY;
        return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
    }

    // Copies the properties into another object of these classes and, between two messages, the
    // attachments and recipients as well. Excluded tags match by id, whatever their type. The
    // target changes in memory and needs its own SaveChanges.
    STDMETHODIMP CopyTo(ULONG, LPCIID, LPSPropTagArray excludedProps, ULONG_PTR, LPMAPIPROGRESS, LPCIID iid,
                        LPVOID destination, ULONG, LPSPropProblemArray* problemsOut) override
    {
        if (problemsOut) *problemsOut = nullptr;
        if (!destination || !iid) return E_INVALIDARG;
        // destination is a bare pointer, so iid is all that tells what it points to. The
        // interfaces listed derive from IMAPIProp, on which the cast below relies.
        if (*iid != IID_IMessage && *iid != IID_IAttach && *iid != IID_IMAPIProp && *iid != IID_IMAPIFolder &&
            *iid != IID_IMsgStore) {
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        }
        // Crosses from the interface to the PropHost of the same object. An object of another
        // implementation has none and is turned down.
        auto* target = dynamic_cast<PropHost*>(static_cast<IMAPIProp*>(destination));
        if (!target) return MAPI_E_NO_SUPPORT;
        // Copying a message onto itself would make its attachment list grow while the loop below
        // walks it.
        if (target == static_cast<PropHost*>(this)) return MAPI_E_NO_ACCESS;
        if (!target->Writable()) return MAPI_E_NO_ACCESS;
        if (HRESULT hr = TakeScriptedFailure("CopyTo"); FAILED(hr)) return hr;
        std::vector<ULONG> excluded;
        if (excludedProps) {
            for (ULONG i = 0; i < excludedProps->cValues; ++i)
                excluded.push_back(PROP_ID(excludedProps->aulPropTag[i]));
        }
        std::vector<SPropProblem> problems;
        // Picks the target's kind of row, while the calls below pick the source's, so the four
        // pairings are covered.
        auto copyInto = [&](const auto& from) {
            if (PropertyRow* own = target->Own())
                CopyRow(from, this->Names(), *own, *target, excluded, problems);
            else if (SharedRow* shared = target->Shared())
                CopyRow(from, this->Names(), *shared, *target, excluded, problems);
        };
        if (PropertyRow* own = this->Own())
            copyInto(*own);
        else if (SharedRow* shared = this->Shared())
            copyInto(*shared);
        MessageData* from = this->Content();
        MessageData* to = target->Content();
        if (from && to) {
            // The exclusion list can also switch off the attachments or the recipients as a whole,
            // by the ids of their table properties.
            auto keep = [&](ULONG tag) {
                return std::find(excluded.begin(), excluded.end(), PROP_ID(tag)) == excluded.end();
            };
            if (keep(PR_MESSAGE_ATTACHMENTS)) {
                for (const AttachData& a : from->attachments) {
                    AttachData copy;
                    // The copies join the attachments already there under fresh numbers: with
                    // nextAttachment at 3, two copies become 3 and 4.
                    copy.number = to->nextAttachment++;
                    if (CopiesAsItIs(a.props, *target)) {
                        copy.props = a.props;
                    } else {
                        std::vector<SPropProblem> ignored;  // the attachment's own problems are its own
                        // The exclusions name properties of the message, so they are not applied
                        // inside an attachment.
                        CopyRow(a.props, this->Names(), copy.props, *target, {}, ignored);
                    }
                    to->attachments.push_back(std::move(copy));
                }
            }
            if (keep(PR_MESSAGE_RECIPIENTS)) {
                // Unlike attachments, the recipients are replaced and not added to.
                to->recipients.clear();
                for (const PropertyRow& r : from->recipients) {
                    PropertyRow copy;
                    std::vector<SPropProblem> ignored;
                    CopyRow(r, this->Names(), copy, *target, {}, ignored);
                    to->recipients.push_back(std::move(copy));
                }
            }
        }
        if (problemsOut) *problemsOut = ProblemArray(problems);
        return S_OK;
    }

protected:
    PropObject() = default;
};

// A property as a stream. Writes reach the property on Commit and when the last reference goes;
// Revert drops those not yet committed. A stream reads the stored bytes themselves (`shared`) or
// its own copy of them until it first writes.
class PropStream : public platform::com::Object<PropStream, IStream>, Counted {
public:
    // owner keeps the object behind host alive. Given shared, the stream starts on those bytes and
    // ignores bytes; otherwise it wraps bytes. Either way shared_ is set in a fresh stream.
    // committed_ is initialised from shared_ and so must stay declared after it.
    PropStream(IUnknown* owner, PropHost* host, ULONG tag, std::string bytes, bool writable,
               std::shared_ptr<const std::string> shared = nullptr)
        : owner_(owner),
          host_(host),
          tag_(tag),
          shared_(shared ? std::move(shared) : std::make_shared<const std::string>(std::move(bytes))),
          committed_(shared_),
          writable_(writable)
    {
    }
    ~PropStream() override
    {
        // host_ is still valid here, because owner_ is let go after this body has run.
        if (dirty_) Store();
    }

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        ULONG n = 0;
        // Fetches the bytes in one piece, so a read after a long write joins the blocks first.
        const std::string& bytes = Bytes();
        if (position_ < bytes.size()) n = static_cast<ULONG>(std::min<std::size_t>(size, bytes.size() - position_));
        if (n) std::memcpy(buffer, bytes.data() + position_, n);
        position_ += n;
        if (read) *read = n;
        return S_OK;
    }
    // The first write turns shared bytes into the stream's own. Writing at the end can go on
    // without joining the blocks; a write anywhere else needs the bytes in one piece.
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        const HRESULT scripted = TakeScriptedFailure("Write");
        if (FAILED(scripted)) return scripted;
        if (!writable_) return STG_E_ACCESSDENIED;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        if (scripted == S_FALSE) size /= 2;  // a write that stops short
        Unshare();
        if (position_ == Size()) {
            Append(static_cast<const char*>(buffer), size);  // the common case
        } else {
            Join();
            // Zeros fill the gap when a Seek past the end came before this write.
            if (position_ + size > bytes_.size()) bytes_.resize(position_ + size, '\0');
            if (size) std::memcpy(bytes_.data() + position_, buffer, size);
        }
        position_ += size;
        dirty_ = true;
        if (written) *written = size;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        LONGLONG base = 0;
        if (origin == STREAM_SEEK_CUR)
            base = static_cast<LONGLONG>(position_);
        else if (origin == STREAM_SEEK_END)
            base = static_cast<LONGLONG>(Size());
        else if (origin != STREAM_SEEK_SET)
            return STG_E_INVALIDFUNCTION;
        LONGLONG target = base + move.QuadPart;
        // A place before the start is refused. One past the end is allowed: reads there give
        // nothing, and a write there grows the bytes.
        if (target < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<std::size_t>(target);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }
    // Growing adds zeros. The position is not moved, even when it now lies past the end.
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        if (!writable_) return STG_E_ACCESSDENIED;
        Unshare();
        Join();
        bytes_.resize(static_cast<std::size_t>(size.QuadPart), '\0');
        dirty_ = true;
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override
    {
        if (!target) return STG_E_INVALIDPOINTER;
        const std::string& bytes = Bytes();
        // size is cut to what is left, so a caller may pass a huge count to copy the rest.
        std::size_t n = position_ < bytes.size() ? std::min<ULONGLONG>(size.QuadPart, bytes.size() - position_) : 0;
        ULONG done = 0;
        HRESULT hr = n ? target->Write(bytes.data() + position_, static_cast<ULONG>(n), &done) : S_OK;
        position_ += n;
        if (read) read->QuadPart = n;
        if (written) written->QuadPart = done;
        return hr;
    }
    // Puts the bytes into the owner's property in memory. The owner's SaveChanges has to carry
    // them further.
    STDMETHODIMP Commit(DWORD) override
    {
        if (dirty_) Store();
        return S_OK;
    }
    // Goes back to the bytes of the last Commit or, without one, to those at opening. Clearing
    // dirty_ keeps the destructor from storing the dropped writes. The position stays where it
    // was.
    STDMETHODIMP Revert() override
    {
        blocks_.clear();
        full_ = 0;
        bytes_ = std::string();
        shared_ = committed_;
        dirty_ = false;
        return S_OK;
    }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = Size();
        stat->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
        return S_OK;
    }
    STDMETHODIMP Clone(IStream** clone) override
    {
        if (clone) *clone = nullptr;
        return E_NOTIMPL;
    }

    // The property's bytes as a stream shows them.
    static std::string BytesOf(const Property& p)
    {
        // Wide text goes out as UTF-16 with the low byte first, so U+20AC becomes AC 20. The other
        // types are kept as bytes already.
        if (PROP_TYPE(p.tag) != PT_UNICODE) return p.text;
        std::string out;
        for (char16_t c : p.wideText) {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
        return out;
    }

private:
    // The reference is good until the next write, SetSize, Commit or Revert.
    const std::string& Bytes()
    {
        Join();
        return shared_ ? *shared_ : bytes_;
    }
    // Works without joining the blocks, so Write can ask for it on each call at little cost.
    std::size_t Size() const { return shared_ ? shared_->size() : full_ + bytes_.size(); }
    // Appended bytes go into blocks of growing size, joined once when the bytes are needed whole,
    // so that a long write is not copied again each time its buffer grows.
    void Append(const char* data, std::size_t size)
    {
        if (!size) return;
        // Tried at most once for a stream: the bytes must have reached 1 MiB, the buffer must be
        // too small for the new piece, and no block may have been set aside.
        if (bytes_.capacity() - bytes_.size() < size && bytes_.size() >= kBlock && blocks_.empty() && !reserved_) {
            // Address space, not memory: pages are backed only as they are written, so one
            // reservation takes a long write whole and its bytes never need joining.
            reserved_ = true;
            // When the reservation fails, bytes_ is as it was and the scheme of blocks below takes
            // over.
            try {
                bytes_.reserve(kReach);
                PreferHugePages(bytes_.data(), kReach);
            } catch (const std::bad_alloc&) {
            }
        }
        // Still too small, so the reservation failed or is used up. The buffer is set aside
        // without copying, and the next one has at least twice its capacity: 1 MiB is followed by
        // 2 MiB or more. Below 1 MiB the string's own growth does the work.
        if (bytes_.capacity() - bytes_.size() < size && bytes_.size() >= kBlock) {
            const std::size_t next = std::max(size, 2 * bytes_.capacity());
            // Counted before the move, after which bytes_ has no dependable size.
            full_ += bytes_.size();
            blocks_.push_back(std::move(bytes_));
            // A moved-from string has an unspecified value; this gives bytes_ a known, empty one.
            bytes_ = std::string();
            bytes_.reserve(next);
            PreferHugePages(bytes_.data(), next);
        }
        bytes_.append(data, size);
    }
    // Afterwards bytes_ holds the whole content and can be indexed by position. The blocks must go
    // in the order they filled, with the unfinished piece last.
    void Join()
    {
        if (blocks_.empty()) return;
        std::string all;
        all.reserve(full_ + bytes_.size());
        PreferHugePages(all.data(), full_ + bytes_.size());
        for (const std::string& block : blocks_) all += block;
        all += bytes_;
        blocks_.clear();
        full_ = 0;
        bytes_ = std::move(all);
    }
    // The bytes to write: the stream's own again.
    void Unshare()
    {
        // While shared_ is set, bytes_ is not in use. Copying leaves the shared bytes unchanged
        // for others that hold them.
        if (!shared_) return;
        bytes_ = *shared_;
        shared_ = nullptr;
    }

    // Both callers test dirty_ first, and that matters: after a write the content is in bytes_ and
    // shared_ is null. On a stream not written to, bytes_ is empty and an empty property would be
    // stored.
    void Store()
    {
        Join();
        Property p;
        p.tag = tag_;
        if (PROP_TYPE(tag_) == PT_UNICODE) {
            // Two bytes make one unit, the low one first, so AC 20 gives U+20AC. An odd last byte
            // has no partner and stays out of the property: 5 bytes give 2 units.
            for (std::size_t i = 0; i + 1 < bytes_.size(); i += 2) {
                p.wideText.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes_[i]) |
                                                           (static_cast<unsigned char>(bytes_[i + 1]) << 8)));
            }
            PutStored(*host_, std::move(p));
            // The property holds wide text and not these bytes, so Revert needs a copy of them.
            // bytes_ itself stays in use for further writes.
            committed_ = std::make_shared<const std::string>(bytes_);
        } else {
            // The bytes go into the property; the stream reads them there from now on.
            p.text = std::move(bytes_);
            bytes_.clear();
            auto stored = std::make_shared<const Property>(std::move(p));
            // Shares ownership of the whole property but points at its text, so the bytes stay
            // valid for the stream even after the host has replaced the property.
            shared_ = std::shared_ptr<const std::string>(stored, &stored->text);
            PutStored(*host_, std::move(stored));
            committed_ = shared_;
        }
        dirty_ = false;
    }

    // Keeps the host's object alive; host_ is a plain pointer into that object.
    ComPtr<IUnknown> owner_;
    PropHost* host_;
    ULONG tag_;
    // Size from which a stream leaves the string's own growth: 1 MiB. kReach, the size of the
    // single reservation, is 1 GiB.
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kReach = std::size_t{1} << 30;
    bool reserved_ = false;
    std::string bytes_;  // after the full blocks
    std::vector<std::string> blocks_;
    std::size_t full_ = 0;                          // bytes in the full blocks
    std::shared_ptr<const std::string> shared_;     // never changed: the host replaces a property it changes
    std::shared_ptr<const std::string> committed_;  // what Revert goes back to
    std::size_t position_ = 0;
    bool writable_;
    // Set by Write and SetSize, cleared by Store and Revert. While it is set, the content is in
    // bytes_ and the blocks.
    bool dirty_ = false;
};

// Decides where the stream's first bytes come from: nothing for a created property, the stored
// value itself for a byte-typed property of a shared row, and a copy otherwise. The checks on the
// request and the access rights come before anything in the host changes.
template <class Derived, class I>
STDMETHODIMP PropObject<Derived, I>::OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, IUnknown** object)
{
    if (!object || !iid) return E_INVALIDARG;
    *object = nullptr;
    if (HRESULT hr = TakeScriptedFailure("OpenProperty"); FAILED(hr)) return hr;
    if (*iid != IID_IStream) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    ULONG type = PROP_TYPE(tag);
    if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE) return MAPI_E_NO_SUPPORT;
    // STGM_READ is 0, so a mode that allows writing shows up as one of these two bits. MAPI_CREATE
    // alone asks for writing too.
    bool write = (flags & (MAPI_MODIFY | MAPI_CREATE)) || (options & (STGM_WRITE | STGM_READWRITE));
    if (write && !this->Writable()) return MAPI_E_NO_ACCESS;
    if (write && this->Refuses(type)) return MAPI_E_INVALID_TYPE;
    // Refused for writing only: a computed property can still be read as a stream.
    if (IsComputed(*this, PROP_ID(tag)) && write) return MAPI_E_COMPUTED;
    std::string bytes;
    std::shared_ptr<const std::string> shared;
    PropertyRow all;
    this->Computed(all);
    const Property* existing = FindId(all, PROP_ID(tag));
    // A stream opened for writing reads the stored bytes too until it first writes.
    std::shared_ptr<const Property> kept =
        existing || (flags & MAPI_CREATE) || !this->Shared() ? nullptr : this->Shared()->Share(PROP_ID(tag));
    // A computed value wins over a stored one, as in GetProps. The pointer from FindStored may go
    // stale when the row changes, while kept holds on to its property.
    if (!existing) existing = kept ? kept.get() : FindStored(*this, PROP_ID(tag));
    if (flags & MAPI_CREATE) {
        // A created property starts empty, whatever it held.
        Property empty;
        empty.tag = tag;
        // Takes effect at once and does not wait for the stream's Commit, so a property that is
        // created but not written to exists and is empty.
        PutStored(*this, std::move(empty));
    } else if (!existing || PROP_TYPE(existing->tag) != type) {
        // The type must agree exactly: text stored as PT_STRING8 is not found when asked for as
        // PT_UNICODE.
        return MAPI_E_NOT_FOUND;
    } else if (kept && type != PT_UNICODE) {
        // The stream reads the stored bytes, held as they are for as long as it lives.
        shared = std::shared_ptr<const std::string>(kept, &kept->text);
    } else {
        // Wide text has to be turned into bytes first, and a computed or own-row value may change
        // or go while the stream lives, so these are copied.
        bytes = PropStream::BytesOf(*existing);
    }
    // Becomes the stream's owner, so the caller may release this object before the stream.
    IUnknown* self = static_cast<I*>(this);
    return PropStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(object), self,
                                      static_cast<PropHost*>(this), tag, std::move(bytes), write, std::move(shared));
}

HRESULT QueryAs(IUnknown* object, LPCIID iid, REFIID fallback, IUnknown** out)
{
    // A null iid asks for the object's usual interface, the fallback. The reference gained here is
    // the caller's, apart from the one that the calling function's ComPtr holds and drops.
    HRESULT hr = object->QueryInterface(iid ? *iid : fallback, reinterpret_cast<void**>(out));
    return hr == E_NOINTERFACE ? MAPI_E_INTERFACE_NOT_SUPPORTED : hr;
}

class Message;

// Works on its own copy of the attachment. SaveChanges puts that into the message's list by
// number, and the message's SaveChanges writes it to the database. The message keeps the data and
// no pointer to this object, so the reference held here makes no cycle.
class Attach : public PropObject<Attach, IAttach> {
public:
    Attach(Message* message, AttachData data, bool writable);
    ~Attach() override;

    SharedRow* Shared() override { return &data_.props; }
    void Computed(PropertyRow& out) override
    {
        out.push_back(Property::Long(PROP_ID(PR_ATTACH_NUM), static_cast<LONG>(data_.number)));
        out.push_back(Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_ATTACH));
    }
    bool Writable() const override { return writable_; }
    NameSpace* Names() override;
    bool Refuses(ULONG type) override;
    STDMETHODIMP SaveChanges(ULONG flags) override;

private:
    Message* message_;  // one reference
    AttachData data_;
    bool writable_;
};

// Holds the properties, recipients and attachments in memory from opening to release. The database
// learns of changes on SaveChanges, and another open object for the same message does not see
// them.
class Message : public PropObject<Message, IMessage> {
public:
    // Tells where the message lives. Folder fills it for a new message and OpenObject for a stored
    // one, while OpenIMsgOnIStg leaves it empty.
    struct Place {
        std::shared_ptr<Db> db;  // null: a message in memory
        LONGLONG store = 0;
        LONGLONG folder = 0;
        LONGLONG id = 0;  // 0: not saved yet
        // The version loaded or last saved through this object. SaveChanges compares it with the
        // database's to notice another writer.
        LONGLONG version = 0;
        std::string storeKey;
        ULONG supportMask = 0;
        // Property types the store does not take, read when the message is opened or created.
        std::vector<ULONG> refused;
    };
    Message(Place place, MessageData data, bool writable, std::shared_ptr<NameSpace> names,
            MSGCALLRELEASE* onRelease = nullptr, ULONG releaseData = 0)
        : place_(std::move(place)),
          data_(std::move(data)),
          writable_(writable),
          names_(std::move(names)),
          onRelease_(onRelease),
          releaseData_(releaseData)
    {
        // A stored message starts with memory and database in agreement. For a new one stored_
        // stays empty until the first save.
        if (place_.id) stored_ = data_.attachments;
    }
    ~Message() override
    {
        // Runs at the last release and hands back the value that was given along with the
        // callback.
        if (onRelease_) onRelease_(releaseData_, this);
    }

    PropertyRow* Own() override { return &data_.props; }
    void Computed(PropertyRow& out) override
    {
        out.push_back(Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_MESSAGE));
        // A message in memory belongs to no store, so its object type is all it can compute.
        if (!place_.db) return;
        // A new message has no entry id before its first successful save.
        if (place_.id) {
            out.push_back(Property::Binary(PROP_ID(PR_ENTRYID), MakeEntryId(place_.storeKey, MAPI_MESSAGE, place_.id)));
        }
        out.push_back(
            Property::Binary(PROP_ID(PR_PARENT_ENTRYID), MakeEntryId(place_.storeKey, MAPI_FOLDER, place_.folder)));
        out.push_back(
            Property::Binary(PROP_ID(PR_STORE_ENTRYID), MakeEntryId(place_.storeKey, MAPI_STORE, place_.store)));
        out.push_back(Property::Binary(PROP_ID(PR_STORE_RECORD_KEY), place_.storeKey));
        out.push_back(Property::Long(PROP_ID(PR_STORE_SUPPORT_MASK), static_cast<LONG>(place_.supportMask)));
    }
    bool Writable() const override { return writable_; }
    NameSpace* Names() override { return names_.get(); }
    bool Refuses(ULONG type) override
    {
        return std::find(place_.refused.begin(), place_.refused.end(), type) != place_.refused.end();
    }
    MessageData* Content() override { return &data_; }

    // Writes the whole message in one transaction and tells the sinks afterwards. A database
    // failure on the way rolls back and leaves place_ and stored_ as they were, so the save can be
    // tried again and a new message still counts as new.
    STDMETHODIMP SaveChanges(ULONG flags) override
    {
        if (HRESULT hr = TakeScriptedFailure("SaveChanges"); FAILED(hr)) return hr;
        if (!writable_) return MAPI_E_NO_ACCESS;
        // A message in memory has no database to go to, so saving it succeeds without effect.
        if (!place_.db) return S_OK;
        Db& db = *place_.db;
        ULONG event = fnevObjectModified;
        {
            // Held from the version check to the commit, so another save cannot slip in between.
            // The block ends before Raise, so the lock taken here is not held while sinks run.
            std::lock_guard<std::recursive_mutex> lock(db.Mutex());
            if (!db.Begin()) return MAPI_E_CALL_FAILED;
            LONGLONG id = place_.id;
            LONGLONG version = 0;
            // What the database holds is known only while nobody else has saved the message.
            bool known = false;
            if (!id) {
                id = db.CreateObject(MAPI_MESSAGE, place_.store, place_.folder);
                version = 1;
                event = fnevObjectCreated;
            } else {
                auto info = db.Info(id);
                if (!info) {
                    db.Rollback();
                    return MAPI_E_OBJECT_DELETED;
                }
                // A message opened at version 4 and now found at 5 has been saved elsewhere. The
                // call fails then, unless FORCE_SAVE asks to overwrite.
                if (info->version != place_.version && !(flags & FORCE_SAVE)) {
                    db.Rollback();
                    return MAPI_E_OBJECT_CHANGED;
                }
                // False after a forced save over another writer's version: stored_ then no longer
                // describes the database, and WriteMessage is given null in its place.
                known = info->version == place_.version;
                version = db.BumpVersion(id);
            }
            // Evaluated left to right up to the first failure. An id or a version of 0 stands for
            // a CreateObject or BumpVersion that failed.
            if (!id || !version || !db.WriteMessage(id, data_, known ? &stored_ : nullptr) || !db.Commit()) {
                // A store out of room says so, as the mail store does, so the caller can tell it.
                const bool noRoom = db.NoRoom();
                db.Rollback();
                return noRoom ? MAPI_E_NOT_ENOUGH_DISK : MAPI_E_CALL_FAILED;
            }
            place_.id = id;
            place_.version = version;
            // Updated after the commit, so it matches what the database holds when the next save
            // hands it to WriteMessage.
            stored_ = data_.attachments;
        }
        if (flags & KEEP_OPEN_READONLY) writable_ = false;
        Raise(place_.db, place_.store, event, MAPI_MESSAGE, place_.id, place_.folder);
        return S_OK;
    }

    // Built from the list in memory, so an attachment that is saved into the message but not yet
    // into the database appears too.
    STDMETHODIMP GetAttachmentTable(ULONG, IMAPITable** table) override
    {
        std::vector<TableRow> rows;
        for (const AttachData& a : data_.attachments) {
            rows.push_back(TableRow{{Property::Long(PROP_ID(PR_ATTACH_NUM), static_cast<LONG>(a.number))}, a.props});
        }
        return CreateSharedTable(std::move(rows), table);
    }
    // Hands out a new object with its own copy of the data, so of two objects open for one number
    // the one saved last wins. Asking to modify an attachment of a read-only message gives a
    // read-only object and not an error.
    STDMETHODIMP OpenAttach(ULONG number, LPCIID iid, ULONG flags, IAttach** attachment) override
    {
        if (!attachment) return E_INVALIDARG;
        *attachment = nullptr;
        for (const AttachData& a : data_.attachments) {
            if (a.number != number) continue;
            bool write = writable_ && (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS));
            return Attach::CreateInstance(nullptr, iid ? *iid : IID_IAttach, reinterpret_cast<void**>(attachment), this,
                                          a, write);
        }
        return MAPI_E_NOT_FOUND;
    }
    // The number is used up here, but the attachment joins the message on its own SaveChanges. One
    // released before that leaves just a gap in the numbers.
    STDMETHODIMP CreateAttach(LPCIID iid, ULONG, ULONG* number, IAttach** attachment) override
    {
        if (!attachment || !number) return E_INVALIDARG;
        *attachment = nullptr;
        if (!writable_) return MAPI_E_NO_ACCESS;
        AttachData a;
        a.number = data_.nextAttachment++;
        *number = a.number;
        return Attach::CreateInstance(nullptr, iid ? *iid : IID_IAttach, reinterpret_cast<void**>(attachment), this,
                                      std::move(a), true);
    }
    // CreateAttach does not hand out the deleted number again, since nextAttachment is not set
    // back.
    STDMETHODIMP DeleteAttach(ULONG number, ULONG_PTR, LPMAPIPROGRESS, ULONG) override
    {
        if (!writable_) return MAPI_E_NO_ACCESS;
        auto it = std::find_if(data_.attachments.begin(), data_.attachments.end(),
                               [&](const AttachData& a) { return a.number == number; });
        if (it == data_.attachments.end()) return MAPI_E_NOT_FOUND;
        data_.attachments.erase(it);
        return S_OK;
    }
    // PR_ROWID is counted off afresh for each table: three recipients get 0, 1 and 2.
    STDMETHODIMP GetRecipientTable(ULONG, IMAPITable** table) override
    {
        std::vector<PropertyRow> rows;
        LONG rowId = 0;
        for (const PropertyRow& r : data_.recipients) {
            PropertyRow row{Property::Long(PROP_ID(PR_ROWID), rowId++)};
            for (const Property& p : r) Put(row, p);
            rows.push_back(std::move(row));
        }
        return CreateTable(std::move(rows), table);
    }

    // Flags of 0 replace the list and MODRECIP_ADD extends it; a null list with flags of 0 leaves
    // no recipients. The new rows are built in full first, so a bad value returns with the old
    // list intact.
    STDMETHODIMP ModifyRecipients(ULONG flags, LPADRLIST list) override
    {
        if (flags != 0 && flags != MODRECIP_ADD) return MAPI_E_NO_SUPPORT;
        if (!writable_) return MAPI_E_NO_ACCESS;
        std::vector<PropertyRow> rows;
        for (ULONG i = 0; list && i < list->cEntries; ++i) {
            const ADRENTRY& entry = list->aEntries[i];
            PropertyRow row;
            for (ULONG k = 0; entry.rgPropVals && k < entry.cValues; ++k) {
                Property p;
                // Row numbers belong to a table made from the list and are not stored with the
                // recipient.
                if (PROP_ID(entry.rgPropVals[k].ulPropTag) == PROP_ID(PR_ROWID)) continue;
                if (!FromMapi(entry.rgPropVals[k], &p)) return MAPI_E_INVALID_PARAMETER;
                Put(row, std::move(p));
            }
            rows.push_back(std::move(row));
        }
        if (flags == 0) data_.recipients.clear();
        for (PropertyRow& row : rows) data_.recipients.push_back(std::move(row));
        return S_OK;
    }

    // An attachment's SaveChanges.
    void PutAttachment(const AttachData& a)
    {
        for (AttachData& existing : data_.attachments) {
            if (existing.number == a.number) {
                existing = a;
                return;
            }
        }
        // Reached by an attachment from CreateAttach on its first save, and by one that was
        // deleted while open, which comes back this way.
        data_.attachments.push_back(a);
        // Keeps the next number above those in use: adding number 5 while the next is 3 makes it
        // 6.
        data_.nextAttachment = std::max(data_.nextAttachment, a.number + 1);
    }

private:
    Place place_;
    MessageData data_;
    std::vector<AttachData> stored_;  // the attachments as the database holds them
    bool writable_;
    std::shared_ptr<NameSpace> names_;
    MSGCALLRELEASE* onRelease_;
    ULONG releaseData_;
};

Attach::Attach(Message* message, AttachData data, bool writable)
    : message_(message), data_(std::move(data)), writable_(writable)
{
    // The attachment asks the message for its names and refused types and saves into it, so the
    // message has to outlive it. The destructor gives this reference back.
    message_->AddRef();
}

Attach::~Attach()
{
    message_->Release();
}

// The message's own name space, so a named id means the same in the attachment as in the message.
NameSpace* Attach::Names()
{
    return message_->Names();
}

bool Attach::Refuses(ULONG type)
{
    return message_->Refuses(type);
}

// Changes the message in memory. Nothing reaches the database before the message itself is saved.
STDMETHODIMP Attach::SaveChanges(ULONG flags)
{
    if (HRESULT hr = TakeScriptedFailure("SaveChanges"); FAILED(hr)) return hr;
    if (!writable_) return MAPI_E_NO_ACCESS;
    message_->PutAttachment(data_);
    if (flags & KEEP_OPEN_READONLY) writable_ = false;
    return S_OK;
}

// What every object living in a profile's database knows.
struct Location {
    std::shared_ptr<Db> db;
    LONGLONG store = 0;
    std::string storeKey;
};

// Declared here for MsgStore::OpenEntry. The body creates stores, folders and messages, so it has
// to follow those classes.
HRESULT OpenObject(const Location& at, const EntryId& id, LPCIID iid, ULONG flags, ULONG* objectType, IUnknown** out);

// Reads its own properties once, at creation, and writes them back as a whole on SaveChanges. The
// child folders and messages are looked up in the database on each call.
class Folder : public PropObject<Folder, IMAPIFolder> {
public:
    // The initialiser of names_ reads at_ and not the parameter, which has been moved from. at_
    // must therefore stay declared before names_.
    Folder(Location at, LONGLONG id) : at_(std::move(at)), id_(id), names_(at_.db, at_.store)
    {
        props_ = at_.db->Props(id_);
        // Stays 0 when the database has no record of the folder.
        parent_ = at_.db->Info(id_).value_or(ObjectInfo{}).parent;
    }

    PropertyRow* Own() override { return &props_; }
    void Computed(PropertyRow& out) override
    {
        out.push_back(Property::Binary(PROP_ID(PR_ENTRYID), MakeEntryId(at_.storeKey, MAPI_FOLDER, id_)));
        // A root folder hangs directly under the store, so its parent's entry id has to be of the
        // store's kind.
        out.push_back(
            Property::Binary(PROP_ID(PR_PARENT_ENTRYID),
                             MakeEntryId(at_.storeKey, parent_ == at_.store ? MAPI_STORE : MAPI_FOLDER, parent_)));
        out.push_back(Property::Binary(PROP_ID(PR_STORE_ENTRYID), MakeEntryId(at_.storeKey, MAPI_STORE, at_.store)));
        out.push_back(Property::Binary(PROP_ID(PR_STORE_RECORD_KEY), at_.storeKey));
        out.push_back(Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_FOLDER));
    }
    bool Writable() const override { return true; }
    NameSpace* Names() override { return &names_; }
    // No version is compared here, unlike for messages: of two open objects for one folder the one
    // saved last wins.
    STDMETHODIMP SaveChanges(ULONG) override
    {
        if (HRESULT hr = TakeScriptedFailure("SaveChanges"); FAILED(hr)) return hr;
        return at_.db->SetProps(id_, props_) ? S_OK : MAPI_E_CALL_FAILED;
    }

    STDMETHODIMP GetContentsTable(ULONG, IMAPITable** table) override { return Rows(MAPI_MESSAGE, table); }
    STDMETHODIMP GetHierarchyTable(ULONG, IMAPITable** table) override { return Rows(MAPI_FOLDER, table); }

    // The database learns of the message on its first SaveChanges, so one released unsaved leaves
    // nothing behind.
    STDMETHODIMP CreateMessage(LPCIID iid, ULONG, IMessage** message) override
    {
        if (!message) return E_INVALIDARG;
        *message = nullptr;
        return Message::CreateInstance(nullptr, iid ? *iid : IID_IMessage, reinterpret_cast<void**>(message), Place(),
                                       MessageData(), true, std::make_shared<StoreNames>(at_.db, at_.store));
    }

    // Gives each message a transaction of its own. One that is not in this folder or cannot be
    // copied is passed over, and the result becomes MAPI_W_PARTIAL_COMPLETION. That is a success
    // code, so a caller who wants to know has to compare for it.
    STDMETHODIMP CopyMessages(LPENTRYLIST messages, LPCIID, LPVOID destination, ULONG_PTR, LPMAPIPROGRESS,
                              ULONG flags) override
    {
        if (!messages || !destination) return E_INVALIDARG;
        auto* target = dynamic_cast<Folder*>(static_cast<IMAPIFolder*>(destination));
        // CopyOne works in a single transaction, which can span two stores of one database but not
        // two databases.
        if (!target || target->at_.db != at_.db) return MAPI_E_NO_SUPPORT;
        bool partial = false;
        for (ULONG i = 0; i < messages->cValues; ++i) {
            std::optional<EntryId> id = ParseEntryId(messages->lpbin[i].lpb, messages->lpbin[i].cb);
            auto info = id ? at_.db->Info(id->object) : std::nullopt;
            // An id that parses may still name another store's message, one in another folder or
            // one deleted since.
            if (!id || id->kind != MAPI_MESSAGE || id->storeKey != at_.storeKey || !info || info->parent != id_) {
                partial = true;
                continue;
            }
            if (!CopyOne(id->object, *target, (flags & MESSAGE_MOVE) != 0)) partial = true;
        }
        return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    }

    // A transaction per message means that a failure does not undo the deletions before it.
    STDMETHODIMP DeleteMessages(LPENTRYLIST messages, ULONG_PTR, LPMAPIPROGRESS, ULONG) override
    {
        if (!messages) return E_INVALIDARG;
        bool partial = false;
        for (ULONG i = 0; i < messages->cValues; ++i) {
            std::optional<EntryId> id = ParseEntryId(messages->lpbin[i].lpb, messages->lpbin[i].cb);
            auto info = id ? at_.db->Info(id->object) : std::nullopt;
            if (!id || id->storeKey != at_.storeKey || !info || info->kind != MAPI_MESSAGE || info->parent != id_) {
                partial = true;
                continue;
            }
            bool done = false;
            {
                // The block ends before Raise, so the sinks are called without this lock.
                std::lock_guard<std::recursive_mutex> lock(at_.db->Mutex());
                done = at_.db->Begin() && at_.db->DeleteObject(id->object) && at_.db->Commit();
                if (!done) at_.db->Rollback();
            }
            if (!done) {
                partial = true;
                continue;
            }
            Raise(at_.db, at_.store, fnevObjectDeleted, MAPI_MESSAGE, id->object, id_);
        }
        return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    }

private:
    // id and version stay 0, which marks the message as new for SaveChanges.
    Message::Place Place() const
    {
        Message::Place place;
        place.db = at_.db;
        place.store = at_.store;
        place.folder = id_;
        place.storeKey = at_.storeKey;
        PropertyRow storeProps = at_.db->Props(at_.store);
        const Property* mask = FindId(storeProps, PROP_ID(PR_STORE_SUPPORT_MASK));
        place.supportMask = mask ? static_cast<ULONG>(mask->number) : 0;
        place.refused = at_.db->RefusedTypes(at_.store);
        return place;
    }

    // Takes the children and their properties as they are now. The ids made here come first and
    // win over stored properties with the same id.
    HRESULT Rows(ULONG kind, IMAPITable** table)
    {
        if (!table) return E_INVALIDARG;
        std::vector<PropertyRow> rows;
        for (auto& [child, number] : at_.db->Children(id_, kind)) {
            PropertyRow row{Property::Binary(PROP_ID(PR_ENTRYID), MakeEntryId(at_.storeKey, kind, child)),
                            Property::Long(PROP_ID(PR_OBJECT_TYPE), static_cast<LONG>(kind)),
                            Property::Binary(PROP_ID(PR_PARENT_ENTRYID), MakeEntryId(at_.storeKey, MAPI_FOLDER, id_))};
            for (const Property& p : at_.db->Props(child)) {
                if (!FindId(row, PROP_ID(p.tag))) row.push_back(p);
            }
            rows.push_back(std::move(row));
        }
        return CreateTable(std::move(rows), table);
    }

    // Copies or moves one message in one transaction and raises the events after the commit. A
    // move deletes the original within that transaction, so a failing step neither loses the
    // message nor leaves it in both places.
    bool CopyOne(LONGLONG message, Folder& target, bool move)
    {
        Db& db = *at_.db;
        LONGLONG copy = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(db.Mutex());
            if (target.at_.store == at_.store) {
                // Within the store the rows are copied as they are, large values by their files' names.
                if (!db.Begin()) return false;
                copy = db.CopyMessage(message, at_.store, target.id_);
            } else {
                // Another store has its own ids for named properties, so the message is loaded,
                // rewritten property by property and written as a new one.
                std::optional<MessageData> data = db.LoadMessage(message);
                if (!data || !db.Begin()) return false;
                // Named properties take the target store's ids.
                MessageData mapped;
                StoreNames from(at_.db, at_.store);
                std::vector<SPropProblem> ignored;
                // Properties the target refuses or cannot map are left out, and the caller is not
                // told of them.
                CopyRow(data->props, &from, mapped.props, target, {}, ignored);
                for (const AttachData& a : data->attachments) {
                    // Attachments can keep their numbers, because the new message has none of its
                    // own yet.
                    AttachData m{a.number, {}};
                    CopyRow(a.props, &from, m.props, target, {}, ignored);
                    mapped.attachments.push_back(std::move(m));
                }
                for (const PropertyRow& r : data->recipients) {
                    PropertyRow m;
                    CopyRow(r, &from, m, target, {}, ignored);
                    mapped.recipients.push_back(std::move(m));
                }
                copy = db.CreateObject(MAPI_MESSAGE, target.at_.store, target.id_);
                // Sends a failed write the same way as a failed creation, into the rollback below.
                if (copy && !db.WriteMessage(copy, mapped)) copy = 0;
            }
            if (!copy || (move && !db.DeleteObject(message)) || !db.Commit()) {
                db.Rollback();
                return false;
            }
        }
        // A move within the store is a single fnevObjectMoved event with the old and the new
        // place. Across stores it takes two: a creation in the target store and a deletion in this
        // one.
        if (move && target.at_.store == at_.store) {
            Raise(at_.db, at_.store, fnevObjectMoved, MAPI_MESSAGE, copy, target.id_, message, id_);
        } else {
            Raise(at_.db, target.at_.store, move ? fnevObjectCreated : fnevObjectCopied, MAPI_MESSAGE, copy, target.id_,
                  move ? 0 : message, move ? 0 : id_);
            if (move) Raise(at_.db, at_.store, fnevObjectDeleted, MAPI_MESSAGE, message, id_);
        }
        return true;
    }

    // PropHost for the target of a cross-store copy.
    friend class Message;
    Location at_;
    LONGLONG id_;
    LONGLONG parent_ = 0;
    PropertyRow props_;
    StoreNames names_;
};

// Counts the calls of MsgStore::OpenEntry, failed ones included. Session::OpenEntry does not add
// to it.
std::atomic<long> g_storeOpenEntries{0};

// Keeps the store's own properties in memory until SaveChanges, as Folder does, and reaches
// folders and sinks through the database.
class MsgStore : public PropObject<MsgStore, IMsgStore> {
public:
    explicit MsgStore(Location at) : at_(std::move(at)), names_(at_.db, at_.store)
    {
        props_ = at_.db->Props(at_.store);
    }

    PropertyRow* Own() override { return &props_; }
    // Reads the folders anew on each call, so the entry ids of the special folders follow a folder
    // that is created or renamed.
    void Computed(PropertyRow& out) override
    {
        out.push_back(Property::Binary(PROP_ID(PR_ENTRYID), MakeEntryId(at_.storeKey, MAPI_STORE, at_.store)));
        out.push_back(Property::Binary(PROP_ID(PR_STORE_ENTRYID), MakeEntryId(at_.storeKey, MAPI_STORE, at_.store)));
        out.push_back(Property::Binary(PROP_ID(PR_STORE_RECORD_KEY), at_.storeKey));
        out.push_back(Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_STORE));
        for (auto& [root, n] : at_.db->Children(at_.store, MAPI_FOLDER)) {
            out.push_back(
                Property::Binary(PROP_ID(PR_IPM_SUBTREE_ENTRYID), MakeEntryId(at_.storeKey, MAPI_FOLDER, root)));
            for (auto& [folder, m] : at_.db->Children(root, MAPI_FOLDER)) {
                PropertyRow props = at_.db->Props(folder);
                const Property* name = FindId(props, PROP_ID(PR_DISPLAY_NAME_W));
                ULONG tag = 0;
                // A special folder is known by its exact display name. A store without a folder of
                // that name offers no such property.
                if (name && name->wideText == u"Outbox") tag = PR_IPM_OUTBOX_ENTRYID;
                if (name && name->wideText == u"Sent Items") tag = PR_IPM_SENTMAIL_ENTRYID;
                if (tag) out.push_back(Property::Binary(PROP_ID(tag), MakeEntryId(at_.storeKey, MAPI_FOLDER, folder)));
            }
            // The first root folder counts as the message tree; further ones are not looked at.
            break;
        }
    }
    bool Writable() const override { return true; }
    NameSpace* Names() override { return &names_; }
    STDMETHODIMP SaveChanges(ULONG) override
    {
        if (HRESULT hr = TakeScriptedFailure("SaveChanges"); FAILED(hr)) return hr;
        return at_.db->SetProps(at_.store, props_) ? S_OK : MAPI_E_CALL_FAILED;
    }

    // With size 0 the object stays empty and the sink is registered for the store as a whole.
    // Otherwise the entry id has to parse and belong to this store.
    STDMETHODIMP Advise(ULONG size, LPENTRYID entryId, ULONG mask, LPMAPIADVISESINK sink,
                        ULONG_PTR* connection) override
    {
        if (!sink || !connection) return E_INVALIDARG;
        *connection = 0;
        std::optional<EntryId> object;
        if (size) {
            object = ParseEntryId(entryId, size);
            if (!object || object->storeKey != at_.storeKey) return MAPI_E_INVALID_ENTRYID;
        }
        *connection = at_.db->Advise(at_.store, object, mask, sink);
        return S_OK;
    }
    STDMETHODIMP Unadvise(ULONG_PTR connection) override
    {
        return at_.db->Unadvise(connection) ? S_OK : MAPI_E_NOT_FOUND;
    }
    STDMETHODIMP CompareEntryIDs(ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG, ULONG* result) override;
    // Opens objects of this store alone: an id that does not parse is invalid, and one of another
    // store is not found. Session::OpenEntry picks the store from the id instead.
    STDMETHODIMP OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType,
                           IUnknown** object) override
    {
        ++g_storeOpenEntries;
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        EntryId id;
        // An empty entry id stands for the store's first root folder.
        if (size == 0) {
            auto roots = at_.db->Children(at_.store, MAPI_FOLDER);
            if (roots.empty()) return MAPI_E_NOT_FOUND;
            id = EntryId{false, at_.storeKey, MAPI_FOLDER, roots.front().first};
        } else {
            std::optional<EntryId> parsed = ParseEntryId(entryId, size);
            if (!parsed) return MAPI_E_INVALID_ENTRYID;
            if (parsed->storeKey != at_.storeKey) return MAPI_E_NOT_FOUND;
            id = *parsed;
        }
        return OpenObject(at_, id, iid, flags, objectType, object);
    }

private:
    Location at_;
    PropertyRow props_;
    StoreNames names_;
};

// Ids that parse are compared by the store, kind and object they name, since one object can be
// written in two forms with different bytes. Otherwise the ids must match byte for byte.
bool SameObject(ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2)
{
    std::optional<EntryId> a = ParseEntryId(id1, size1);
    std::optional<EntryId> b = ParseEntryId(id2, size2);
    if (a && b) return a->storeKey == b->storeKey && a->kind == b->kind && a->object == b->object;
    // Null ids are equal to nothing, not even to each other.
    return size1 == size2 && id1 && id2 && std::memcmp(id1, id2, size1) == 0;
}

STDMETHODIMP MsgStore::CompareEntryIDs(ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG, ULONG* result)
{
    if (!result || (size1 && !id1) || (size2 && !id2)) return E_INVALIDARG;
    *result = SameObject(size1, id1, size2, id2) ? TRUE : FALSE;
    return S_OK;
}

// Serves both the store and the session. It checks the id against the database, creates the object
// under IUnknown and asks it for the wanted interface. The ComPtr then drops the creating
// reference, which leaves the caller's or, when the interface is missing, frees the object.
HRESULT OpenObject(const Location& at, const EntryId& id, LPCIID iid, ULONG flags, ULONG* objectType, IUnknown** out)
{
    auto info = at.db->Info(id.object);
    // The id may name an object deleted since, or claim another kind than the database has.
    if (!info || info->kind != id.kind) return MAPI_E_NOT_FOUND;
    // A store's id must name this very store; other objects have to belong to it.
    if (id.kind == MAPI_STORE ? id.object != at.store : info->store != at.store) return MAPI_E_NOT_FOUND;
    if (objectType) *objectType = id.kind;
    ComPtr<IUnknown> object;
    HRESULT hr = S_OK;
    switch (id.kind) {
        case MAPI_STORE:
            hr = MsgStore::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object), at);
            if (SUCCEEDED(hr)) hr = QueryAs(object.Get(), iid, IID_IMsgStore, out);
            return hr;
        case MAPI_FOLDER:
            hr = Folder::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object), at, id.object);
            if (SUCCEEDED(hr)) hr = QueryAs(object.Get(), iid, IID_IMAPIFolder, out);
            return hr;
        case MAPI_MESSAGE: {
            // On failure hr carries the reason that the caller gets to see.
            std::optional<MessageData> data = at.db->LoadMessage(id.object, &hr);
            if (!data) return hr;
            Message::Place place;
            place.db = at.db;
            place.store = at.store;
            place.folder = info->parent;
            place.id = id.object;
            // Read before the content was loaded. If another save came in between, this version is
            // already out of date, and SaveChanges refuses instead of overwriting that save.
            place.version = info->version;
            place.storeKey = at.storeKey;
            PropertyRow storeProps = at.db->Props(at.store);
            const Property* mask = FindId(storeProps, PROP_ID(PR_STORE_SUPPORT_MASK));
            place.supportMask = mask ? static_cast<ULONG>(mask->number) : 0;
            place.refused = at.db->RefusedTypes(at.store);
            // Without one of these flags the message is read-only, and so are the attachments
            // opened from it.
            bool write = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
            hr = Message::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object), std::move(place),
                                         std::move(*data), write, std::make_shared<StoreNames>(at.db, at.store));
            if (SUCCEEDED(hr)) hr = QueryAs(object.Get(), iid, IID_IMessage, out);
            return hr;
        }
        default:
            return MAPI_E_NOT_FOUND;
    }
}

// Offers the profile's name and nothing more. Not being writable, it refuses SetProps, DeleteProps
// and writing streams, and its null name space rules out named properties.
class ProfSect : public PropObject<ProfSect, IProfSect> {
public:
    explicit ProfSect(std::string profile) : profile_(std::move(profile)) {}
    PropertyRow* Own() override { return &props_; }
    void Computed(PropertyRow& out) override
    {
        out.push_back(Property::String8(PROP_ID(PR_PROFILE_NAME_A), profile_));
        out.back().tag = PR_PROFILE_NAME_A;
    }
    bool Writable() const override { return false; }
    NameSpace* Names() override { return nullptr; }
    STDMETHODIMP SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }

private:
    std::string profile_;
    PropertyRow props_;
};

// Sessions created and neither logged off nor destroyed yet.
std::atomic<long> g_openSessions{0};

class Session : public platform::com::Object<Session, IMAPISession>, Counted {
public:
    explicit Session(std::shared_ptr<Db> db) : db_(std::move(db)) { ++g_openSessions; }
    ~Session()
    {
        // exchange lets whichever comes first, Logoff or this destructor, lower the count, so a
        // session is not counted down twice.
        if (!loggedOff_.exchange(true)) --g_openSessions;
    }

    STDMETHODIMP GetMsgStoresTable(ULONG, IMAPITable** table) override
    {
        std::vector<PropertyRow> rows;
        for (LONGLONG store : db_->Stores()) {
            std::string key = db_->StoreKey(store);
            PropertyRow row{Property::Binary(PROP_ID(PR_ENTRYID), MakeEntryId(key, MAPI_STORE, store)),
                            Property::Binary(PROP_ID(PR_RECORD_KEY), key),
                            Property::Long(PROP_ID(PR_OBJECT_TYPE), MAPI_STORE)};
            PropertyRow props = db_->Props(store);
            // A fixed choice of the store's properties goes into the row, and those the store
            // lacks are left out.
            for (ULONG tag : {PR_DISPLAY_NAME_W, PR_MDB_PROVIDER, PR_DEFAULT_STORE, PR_SERVICE_UID}) {
                if (const Property* p = FindId(props, PROP_ID(tag))) row.push_back(*p);
            }
            // Gives the row a definite answer when the store does not say whether it is the
            // default one.
            if (!FindId(row, PROP_ID(PR_DEFAULT_STORE)))
                row.push_back(Property::Boolean(PROP_ID(PR_DEFAULT_STORE), false));
            rows.push_back(std::move(row));
        }
        return CreateTable(std::move(rows), table);
    }
    STDMETHODIMP OpenMsgStore(ULONG_PTR, ULONG size, LPENTRYID entryId, LPCIID iid, ULONG, IMsgStore** store) override
    {
        if (!store) return E_INVALIDARG;
        *store = nullptr;
        std::optional<EntryId> id = ParseEntryId(entryId, size);
        if (!id || id->kind != MAPI_STORE) return MAPI_E_INVALID_ENTRYID;
        LONGLONG number = db_->StoreByKey(id->storeKey);
        // The key and the object number in the id must name the same store.
        if (!number || number != id->object) return MAPI_E_NOT_FOUND;
        ULONG type = 0;
        // The flags go on as 0, but the store can be changed all the same, as MsgStore does not
        // look at them.
        return OpenObject(Location{db_, number, id->storeKey}, *id, iid ? iid : &IID_IMsgStore, 0, &type,
                          reinterpret_cast<IUnknown**>(store));
    }
    STDMETHODIMP OpenAddressBook(ULONG_PTR, LPCIID iid, ULONG, IAddrBook** book) override
    {
        if (!book) return E_INVALIDARG;
        *book = nullptr;
        std::optional<platform::mail::AddressBookData> data = ProfileAddressBook(db_->Profile());
        if (!data) return MAPI_E_NOT_FOUND;
        ComPtr<IAddrBook> created;
        if (HRESULT hr = platform::mail::CreateAddressBook(*data, &created); FAILED(hr)) return hr;
        return QueryAs(created.Get(), iid, IID_IAddrBook, reinterpret_cast<IUnknown**>(book));
    }
    // The section asked for is not looked at: each call makes a new object for the session's own
    // profile.
    STDMETHODIMP OpenProfileSection(LPMAPIUID, LPCIID iid, ULONG, IProfSect** section) override
    {
        if (!section) return E_INVALIDARG;
        *section = nullptr;
        ComPtr<IUnknown> object;
        HRESULT hr = ProfSect::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object), db_->Profile());
        return SUCCEEDED(hr) ? QueryAs(object.Get(), iid, IID_IProfSect, reinterpret_cast<IUnknown**>(section)) : hr;
    }
    STDMETHODIMP QueryIdentity(ULONG* size, LPENTRYID* entryId) override
    {
        if (!size || !entryId) return E_INVALIDARG;
        *size = 0;
        *entryId = nullptr;
        std::string identity = db_->Meta("identity");
        if (identity.empty()) return MAPI_E_NOT_FOUND;
        void* block = nullptr;
        // The block becomes the caller's, to be freed with MAPIFreeBuffer. The outputs are set
        // after the copy, so a failed allocation leaves a size of 0 and a null pointer.
        if (MAPIAllocateBuffer(static_cast<ULONG>(identity.size()), &block)) return E_OUTOFMEMORY;
        std::memcpy(block, identity.data(), identity.size());
        *size = static_cast<ULONG>(identity.size());
        *entryId = static_cast<LPENTRYID>(block);
        return S_OK;
    }
    // Further calls change nothing. The session keeps its database until it is released, so an
    // object obtained from it is not cut off by logging off.
    STDMETHODIMP Logoff(ULONG_PTR, ULONG, ULONG) override
    {
        if (!loggedOff_.exchange(true)) --g_openSessions;
        return S_OK;
    }
    // Tries the id as one of a store first and, when it does not parse, as an entry of the
    // profile's address book.
    STDMETHODIMP OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* objectType,
                           IUnknown** object) override
    {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        std::optional<EntryId> id = ParseEntryId(entryId, size);
        if (!id) {
            // Not the store's: an entry of the profile's address book (the profile's identity).
            ComPtr<IAddrBook> book;
            if (!entryId || FAILED(OpenAddressBook(0, nullptr, 0, &book))) return MAPI_E_INVALID_ENTRYID;
            HRESULT hr = book->OpenEntry(size, entryId, iid, flags, objectType, object);
            // An id that the address book does not know either is reported as invalid and not as a
            // missing object.
            return hr == MAPI_E_NOT_FOUND ? MAPI_E_INVALID_ENTRYID : hr;
        }
        // The key inside the id picks the store, so the caller need not have opened that store
        // before.
        LONGLONG store = db_->StoreByKey(id->storeKey);
        if (!store) return MAPI_E_NOT_FOUND;
        return OpenObject(Location{db_, store, id->storeKey}, *id, iid, flags, objectType, object);
    }
    STDMETHODIMP CompareEntryIDs(ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG, ULONG* result) override
    {
        if (!result || (size1 && !id1) || (size2 && !id2)) return E_INVALIDARG;
        *result = SameObject(size1, id1, size2, id2) ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::shared_ptr<Db> db_;
    std::atomic<bool> loggedOff_{false};
};

// A storage over a stream, for a message kept in memory.
class StreamStorage : public platform::com::Object<StreamStorage, IStorage>, Counted {
public:
    // Holds on to the stream and shows nothing of it: no inner stream or storage is found, and
    // none can be created.
    explicit StreamStorage(IStream* stream) : stream_(stream) {}
    STDMETHODIMP CreateStream(LPCOLESTR, DWORD, DWORD, DWORD, IStream** stream) override
    {
        if (stream) *stream = nullptr;
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHODIMP OpenStream(LPCOLESTR, void*, DWORD, DWORD, IStream** stream) override
    {
        if (stream) *stream = nullptr;
        return STG_E_FILENOTFOUND;
    }
    STDMETHODIMP OpenStorage(LPCOLESTR, IStorage*, DWORD, SNB, DWORD, IStorage** storage) override
    {
        if (storage) *storage = nullptr;
        return STG_E_FILENOTFOUND;
    }
    STDMETHODIMP CreateStorage(LPCOLESTR, DWORD, DWORD, DWORD, IStorage** storage) override
    {
        if (storage) *storage = nullptr;
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHODIMP CopyTo(DWORD, const IID*, SNB, IStorage* destination) override
    {
        return destination ? STG_E_INVALIDFUNCTION : STG_E_INVALIDPOINTER;
    }
    // Nothing is held back in this object, so there is nothing to write out.
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP SetClass(REFCLSID) override { return STG_E_INVALIDFUNCTION; }

    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STORAGE;
        stat->grfMode = STGM_READWRITE;
        return S_OK;
    }

private:
    ComPtr<IStream> stream_;
};

// Guards g_initCount, the number of MAPIInitialize calls not yet undone. MAPILogonEx refuses while
// it is 0.
std::mutex g_initMutex;
long g_initCount = 0;

}  // namespace

// A handle with no state of use behind it: OpenIMsgSession creates it, OpenIMsgOnIStg checks that
// it is not null, and CloseIMsgSession deletes it.
struct IMsgSess {
    int reserved = 0;
};

namespace platform::mail::detail {

// Journals the event, then calls the sinks on the caller's thread. The callers here commit and
// leave their database lock first, so a sink that looks up the object finds the finished change.
void Raise(const std::shared_ptr<Db>& db, LONGLONG store, ULONG event, ULONG kind, LONGLONG object, LONGLONG parent,
           LONGLONG oldObject, LONGLONG oldParent)
{
    std::string key = db->StoreKey(store);
    // A parent number equal to the store's own means a root folder, whose parent id is of the
    // store's kind.
    auto parentKind = [&](LONGLONG id) { return id == store ? MAPI_STORE : MAPI_FOLDER; };
    platform::mail::Notice notice;
    notice.event = event;
    notice.objectType = kind;
    notice.entryId = MakeEntryId(key, kind, object);
    notice.parentId = MakeEntryId(key, parentKind(parent), parent);
    // 0 means that there is no old object, and the id stays empty.
    if (oldObject) notice.oldId = MakeEntryId(key, kind, oldObject);
    if (oldParent) notice.oldParentId = MakeEntryId(key, parentKind(oldParent), oldParent);
    {
        std::lock_guard<std::mutex> lock(g_journalMutex);
        Journal().push_back(notice);
    }
    // Comes with a reference for each sink, which the loop below gives back, so a sink unadvised
    // in the meantime stays alive until it has been called.
    std::vector<IMAPIAdviseSink*> sinks = db->SinksFor(store, event, object);
    if (sinks.empty()) return;
    // Sinks get the ids in a different form from the journal's. LongTermEntryId turns them into
    // the journal's form, so that the two can be compared.
    std::string id = MakeEntryId(key, kind, object, true);
    std::string parentId = MakeEntryId(key, parentKind(parent), parent, true);
    std::string oldId = oldObject ? MakeEntryId(key, kind, oldObject, true) : std::string();
    std::string oldParentId = oldParent ? MakeEntryId(key, parentKind(oldParent), oldParent, true) : std::string();
    // Points into the strings above, which must therefore live until the last OnNotify has
    // returned. An empty string becomes a null id.
    auto eid = [](std::string& s) { return s.empty() ? nullptr : reinterpret_cast<LPENTRYID>(s.data()); };
    NOTIFICATION n{};
    n.ulEventType = event;
    // info is a union, so the event type decides which member is filled. New mail has no place for
    // old ids.
    if (event == fnevNewMail) {
        n.info.newmail.cbEntryID = static_cast<ULONG>(id.size());
        n.info.newmail.lpEntryID = eid(id);
        n.info.newmail.cbParentID = static_cast<ULONG>(parentId.size());
        n.info.newmail.lpParentID = eid(parentId);
    } else {
        n.info.obj.cbEntryID = static_cast<ULONG>(id.size());
        n.info.obj.lpEntryID = eid(id);
        n.info.obj.ulObjType = kind;
        n.info.obj.cbParentID = static_cast<ULONG>(parentId.size());
        n.info.obj.lpParentID = eid(parentId);
        n.info.obj.cbOldID = static_cast<ULONG>(oldId.size());
        n.info.obj.lpOldID = eid(oldId);
        n.info.obj.cbOldParentID = static_cast<ULONG>(oldParentId.size());
        n.info.obj.lpOldParentID = eid(oldParentId);
    }
    for (IMAPIAdviseSink* sink : sinks) {
        sink->OnNotify(1, &n);
        sink->Release();
    }
}

}  // namespace platform::mail::detail

// The calls are counted, so each successful one needs a MAPIUninitialize of its own before the
// count is back at 0.
HRESULT MAPIInitialize(LPVOID)
{
    if (HRESULT hr = TakeScriptedFailure("MAPIInitialize"); FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(g_initMutex);
    ++g_initCount;
    return S_OK;
}

void MAPIUninitialize()
{
    std::lock_guard<std::mutex> lock(g_initMutex);
    // A surplus call is ignored. A negative count would swallow a later MAPIInitialize.
    if (g_initCount > 0) --g_initCount;
}

HRESULT MAPILogonEx(ULONG_PTR, LPSTR profileName, LPSTR, FLAGS flags, LPMAPISESSION* session)
{
    if (!session) return E_INVALIDARG;
    *session = nullptr;
    {
        // Held for this test alone, so other threads are not kept waiting while the profile is
        // opened.
        std::lock_guard<std::mutex> lock(g_initMutex);
        if (g_initCount == 0) return MAPI_E_NOT_INITIALIZED;
    }
    std::string name;
    // MAPI_USE_DEFAULT wins over a name passed with it.
    if (profileName && !(flags & MAPI_USE_DEFAULT)) {
        // With MAPI_UNICODE the pointer is typed as LPSTR but leads to 16-bit text, so it has to
        // be cast before it is converted.
        name = (flags & MAPI_UNICODE) ? platform::U8(reinterpret_cast<const char16_t*>(profileName)) : profileName;
    }
    // A null or empty name falls back to the default profile; without one the logon fails.
    if (name.empty()) name = DefaultProfile();
    if (name.empty()) return MAPI_E_LOGON_FAILED;
    HRESULT hr = S_OK;
    std::shared_ptr<Db> db = Db::Open(name, false, &hr);
    // The reason in hr is not passed on; the caller sees a failed logon whatever it was.
    if (!db) return MAPI_E_LOGON_FAILED;
    return Session::CreateInstance(nullptr, IID_IMAPISession, reinterpret_cast<void**>(session), std::move(db));
}

SCODE OpenIMsgSession(LPMALLOC, ULONG, LPMSGSESS* session)
{
    if (!session) return E_INVALIDARG;
    *session = new (std::nothrow) IMsgSess();
    return *session ? S_OK : E_OUTOFMEMORY;
}

void CloseIMsgSession(LPMSGSESS session)
{
    // Deleting a null pointer does nothing, so the handle of a failed open may be passed here too.
    delete session;
}

// The storage is checked for null and not used beyond that. The message starts empty and lives in
// memory with a name space of its own, and its SaveChanges writes nothing to the storage.
SCODE OpenIMsgOnIStg(LPMSGSESS session, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, LPMALLOC, LPVOID,
                     LPSTORAGE storage, MSGCALLRELEASE* callRelease, ULONG callbackData, ULONG, LPMESSAGE* message)
{
    if (!message) return E_INVALIDARG;
    *message = nullptr;
    if (!session || !storage) return E_INVALIDARG;
    return Message::CreateInstance(nullptr, IID_IMessage, reinterpret_cast<void**>(message), Message::Place(),
                                   MessageData(), true, std::make_shared<MemoryNames>(), callRelease, callbackData);
}

HRESULT HrIStorageFromStream(LPUNKNOWN stream, LPCIID iid, ULONG, LPSTORAGE* storage)
{
    if (!storage) return E_INVALIDARG;
    *storage = nullptr;
    if (!stream) return E_INVALIDARG;
    // iid tells which interface the stream pointer has, not which one the caller wants back.
    if (iid && *iid != IID_IStream && *iid != IID_IUnknown) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    ComPtr<IStream> s;
    // Asked for even when iid says IID_IStream, so an object that does not offer the interface is
    // turned away here.
    if (FAILED(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s)))) return E_INVALIDARG;
    return StreamStorage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), s.Get());
}

namespace platform::mail {

// 0 once each successful MAPIInitialize has been matched by a MAPIUninitialize.
long MapiInitializations()
{
    std::lock_guard<std::mutex> lock(g_initMutex);
    return g_initCount;
}

long OpenSessions()
{
    return g_openSessions.load();
}

long StoreOpenEntryCalls()
{
    return g_storeOpenEntries.load();
}

// Gives a copy made under the lock, so events raised later do not disturb the reader.
std::vector<Notice> Notifications()
{
    std::lock_guard<std::mutex> lock(g_journalMutex);
    return Journal();
}

void ClearNotifications()
{
    std::lock_guard<std::mutex> lock(g_journalMutex);
    Journal().clear();
}

// Builds the id anew in the form the journal uses. An id that does not parse comes back unchanged.
std::string LongTermEntryId(const std::string& entryId)
{
    std::optional<EntryId> id = ParseEntryId(entryId.data(), static_cast<ULONG>(entryId.size()));
    return id ? MakeEntryId(id->storeKey, id->kind, id->object) : entryId;
}

}  // namespace platform::mail
