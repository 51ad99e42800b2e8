// The message file through which the test mail clients deliver mail between platform roots. It is
// read from outside the process, so the reader takes nothing on trust: every length is checked
// against what is left, and anything the grammar does not allow is refused with what and where.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "platform/mapi_testing.h"
#include "store_db.h"

namespace platform::mail {

namespace {

// Turns a message and the names of its named properties into one flat byte string and back, and
// moves such strings between a file and a profile's store. The Put functions append fields, and
// Reader takes them back in the same order through one moving offset, so both sides must change
// together. In the bytes a named property's id is 0x8000 plus the index of its name. Export
// therefore maps the store's ids to indexes before encoding, and import maps the indexes to the
// target store's ids after decoding. The layout is signature, names, the message's own row,
// attachments, recipients.
constexpr char kMagic[] = "KRMSG001";
// Leaves out the terminating zero of the literal, so a file starts with the 8 characters alone.
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
// Ids from here up stand for names: in the file 0x8000 is the first name, 0x8001 the second.
constexpr ULONG kFirstNamedId = 0x8000;

// Takes the bytes out by shifting, lowest first, so the result does not depend on the machine's
// byte order: 0x0102 becomes 02 01 00 00.
void PutU32(std::string& out, ULONG v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::string& out, ULONGLONG v)
{
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length goes first, so the content may hold zeros and Reader::Bytes knows how much to take.
void PutBytes(std::string& out, const std::string& bytes)
{
    PutU32(out, static_cast<ULONG>(bytes.size()));
    out += bytes;
}

void PutWide(std::string& out, const std::u16string& text)
{
    // The length counts bytes, not UTF-16 units, because Reader::Wide reads it through Bytes: a
    // text of 3 units is written with length 6.
    PutU32(out, static_cast<ULONG>(text.size() * 2));
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
}

// PutRow and Reader::Value treat a type they have no case for as a 32-bit number, so a new type
// needs its case in both before it is listed here.
bool KnownType(ULONG type)
{
    switch (type) {
        case PT_I2:
        case PT_LONG:
        case PT_ERROR:
        case PT_BOOLEAN:
        case PT_I8:
        case PT_SYSTIME:
        case PT_STRING8:
        case PT_UNICODE:
        case PT_BINARY:
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
        case PT_MV_BINARY:
            return true;
        default:
            return false;
    }
}

// Writes a count, then tag and value for each property. The type inside the tag is the one thing
// that tells how the value is laid out, so these cases must agree with Reader::Value type by type.
void PutRow(std::string& out, const PropertyRow& row)
{
    PutU32(out, static_cast<ULONG>(row.size()));
    for (const Property& p : row) {
        PutU32(out, p.tag);
        switch (PROP_TYPE(p.tag)) {
            case PT_I8:
            case PT_SYSTIME:
                PutU64(out, static_cast<ULONGLONG>(p.largeNumber));
                break;
            case PT_STRING8:
            case PT_BINARY:
                PutBytes(out, p.text);
                break;
            case PT_UNICODE:
                PutWide(out, p.wideText);
                break;
            case PT_MV_STRING8:
            case PT_MV_BINARY:
                PutU32(out, static_cast<ULONG>(p.texts.size()));
                for (const std::string& t : p.texts) PutBytes(out, t);
                break;
            case PT_MV_UNICODE:
                PutU32(out, static_cast<ULONG>(p.wideTexts.size()));
                for (const std::u16string& t : p.wideTexts) PutWide(out, t);
                break;
            // PT_I2, PT_LONG, PT_ERROR and PT_BOOLEAN take a full four bytes here.
            // EncodeMessageFile has turned away types outside KnownType before it calls this.
            default:
                PutU32(out, static_cast<ULONG>(p.number));
                break;
        }
    }
}

// Reads the file front to back; the first refusal is kept with its offset.
class Reader {
public:
    // Keeps a reference and not a copy, so the bytes must outlive the reader.
    explicit Reader(const std::string& bytes) : in_(bytes) {}

    // Returns false so that a check can refuse and leave in one statement. The offset is the one
    // reached when the check fails: a text cut short is reported at its first content byte, as its
    // length has already been read.
    bool Fail(const std::string& what)
    {
        if (error_.empty()) error_ = "message file refused at byte " + std::to_string(at_) + ": " + what;
        return false;
    }
    const std::string& Error() const { return error_; }
    bool AtEnd() const { return at_ == in_.size(); }

    // Has to be the first read, as it sets the offset behind the signature without regard to where
    // it stood.
    bool Magic()
    {
        // Gives a short file its own message; the comparison below would report it as having no
        // signature.
        if (in_.size() < kMagicSize) return Fail("cut short in its signature");
        if (in_.compare(0, kMagicSize, kMagic) != 0) return Fail("not a message file (no \"KRMSG001\" signature)");
        at_ = kMagicSize;
        return true;
    }

    bool U32(ULONG* v, const char* what)
    {
        // Compares with what is left instead of adding to the offset. at_ stays within the size,
        // so the subtraction does not wrap.
        if (in_.size() - at_ < 4) return Fail(std::string("cut short in ") + what);
        ULONG r = 0;
        // The step through unsigned char keeps a byte such as 0xFF from being sign-extended and
        // setting the bits above it.
        for (int i = 0; i < 4; ++i) r |= static_cast<ULONG>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
        at_ += 4;
        *v = r;
        return true;
    }

    // Two 32-bit reads, low half first, match the byte order PutU64 writes.
    bool U64(ULONGLONG* v, const char* what)
    {
        ULONG low = 0, high = 0;
        if (!U32(&low, what) || !U32(&high, what)) return false;
        *v = (static_cast<ULONGLONG>(high) << 32) | low;
        return true;
    }

    // A count of items of at least `itemSize` bytes each, never more than what is left could hold.
    bool Count(ULONG* n, std::size_t itemSize, const char* what)
    {
        if (!U32(n, what)) return false;
        // Dividing what is left avoids a product that could overflow. With 20 bytes left and 8 per
        // item, a count of 2 passes and 3 is refused, which bounds the caller's loop before it
        // starts.
        if (*n > (in_.size() - at_) / itemSize) return Fail(std::string("cut short: more ") + what + " than bytes");
        return true;
    }

    bool Bytes(std::string* out, const char* what)
    {
        ULONG n = 0;
        if (!U32(&n, what)) return false;
        // assign would quietly take fewer bytes where the file ends early, and at_ would then pass
        // the end, so a short file is refused first.
        if (in_.size() - at_ < n) return Fail(std::string("cut short in ") + what);
        out->assign(in_, at_, n);
        at_ += n;
        return true;
    }

    bool Wide(std::u16string* out, const char* what)
    {
        std::string bytes;
        if (!Bytes(&bytes, what)) return false;
        // Two bytes make one unit, low byte first; an odd count would leave the last unit without
        // its high half.
        if (bytes.size() % 2 != 0) return Fail(std::string("odd length of UTF-16 text in ") + what);
        out->clear();
        for (std::size_t i = 0; i < bytes.size(); i += 2)
            out->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        return true;
    }

    // Reads the GUID, the kind and then a number or a text, in the order EncodeMessageFile writes
    // them.
    bool Name(MessageFileName* name)
    {
        if (in_.size() - at_ < sizeof(GUID)) return Fail("cut short in a property set");
        std::memcpy(&name->guid, in_.data() + at_, sizeof(GUID));
        at_ += sizeof(GUID);
        if (!U32(&name->kind, "a name's kind")) return false;
        if (name->kind == MNID_ID) {
            ULONG id = 0;
            if (!U32(&id, "a name's number")) return false;
            // The number travels unsigned and gets its sign back here: 0xFFFFFFFF becomes -1.
            name->id = static_cast<LONG>(id);
            return true;
        }
        if (name->kind != MNID_STRING) return Fail("a name's kind is neither a number nor a string");
        if (!Wide(&name->name, "a name's text")) return false;
        if (name->name.empty()) return Fail("an empty property name");
        return true;
    }

    // `names` is how many names were read, so the names must be decoded before the rows. On a
    // refusal the row keeps what was read so far, and the callers discard it.
    bool Row(PropertyRow* row, std::size_t names)
    {
        ULONG n = 0;
        // A property takes at least 8 bytes: 4 for its tag and 4 for the shortest value, or for
        // the length or count in front of a longer one.
        if (!Count(&n, 8, "properties")) return false;
        std::set<ULONG> ids;
        for (ULONG i = 0; i < n; ++i) {
            Property p;
            if (!U32(&p.tag, "a property tag")) return false;
            const ULONG id = PROP_ID(p.tag), type = PROP_TYPE(p.tag);
            if (!KnownType(type)) return Fail("a property of an unknown type");
            // MAPI reserves both: 0 is the null id and 0xFFFF the invalid one.
            if (id == 0 || id == 0xFFFF) return Fail("a property without a valid id");
            // With 2 names the ids 0x8000 and 0x8001 pass and 0x8002 is refused. ImportMessage
            // relies on this when it maps the ids.
            if (id >= kFirstNamedId && id - kFirstNamedId >= names) return Fail("a named property without a name");
            // Tested on the id alone, so one id under two types also counts as twice; the row
            // helpers such as FindId look properties up by id without the type.
            if (!ids.insert(id).second) return Fail("a property given twice");
            if (!Value(type, &p)) return false;
            row->push_back(std::move(p));
        }
        return true;
    }

    bool Rows(std::vector<PropertyRow>* rows, std::size_t names, const char* what)
    {
        ULONG n = 0;
        // The smallest row is a bare count of zero properties, four bytes.
        if (!Count(&n, 4, what)) return false;
        for (ULONG i = 0; i < n; ++i) {
            PropertyRow row;
            if (!Row(&row, names)) return false;
            rows->push_back(std::move(row));
        }
        return true;
    }

private:
    bool Value(ULONG type, Property* p)
    {
        switch (type) {
            case PT_I8:
            case PT_SYSTIME: {
                ULONGLONG v = 0;
                if (!U64(&v, "a 64-bit value")) return false;
                p->largeNumber = static_cast<LONGLONG>(v);
                return true;
            }
            case PT_STRING8:
            case PT_BINARY:
                return Bytes(&p->text, "a property's bytes");
            case PT_UNICODE:
                return Wide(&p->wideText, "a property's text");
            case PT_MV_STRING8:
            case PT_MV_BINARY:
            case PT_MV_UNICODE: {
                ULONG n = 0;
                // Even an empty value brings its own four-byte length.
                if (!Count(&n, 4, "values")) return false;
                for (ULONG k = 0; k < n; ++k) {
                    if (type == PT_MV_UNICODE) {
                        std::u16string text;
                        if (!Wide(&text, "a property's text")) return false;
                        p->wideTexts.push_back(std::move(text));
                    } else {
                        std::string bytes;
                        if (!Bytes(&bytes, "a property's bytes")) return false;
                        p->texts.push_back(std::move(bytes));
                    }
                }
                return true;
            }
            default: {
                ULONG v = 0;
                if (!U32(&v, "a 32-bit value")) return false;
                p->number = static_cast<LONG>(v);
                // Booleans and 16-bit numbers travel in four bytes, so the file can hold values
                // their types cannot. Unchecked, ToMapi would cut 65537 down to the short 1.
                if (type == PT_BOOLEAN && v > 1) return Fail("a boolean neither 0 nor 1");
                if (type == PT_I2 && (p->number < -32768 || p->number > 32767))
                    return Fail("a 16-bit value out of its range");
                return true;
            }
        }
    }

    const std::string& in_;
    // The next byte to read. It moves on after a length check has passed, so it stays at or below
    // in_.size(), which the subtractions above depend on.
    std::size_t at_ = 0;
    std::string error_;
};

// The caller may pass no error string; the text is then dropped and the result is the same.
bool Refuse(std::string* error, const std::string& what)
{
    if (error) *error = what;
    return false;
}

// Gives every named property of the rows the id `map` holds for its id; false for one it lacks.
bool MapNamed(std::vector<PropertyRow*> rows, const std::map<ULONG, ULONG>& map)
{
    for (PropertyRow* row : rows) {
        for (Property& p : *row) {
            // Ids below 0x8000 mean the same in every store, while the ones above are given out by
            // each store for itself.
            if (PROP_ID(p.tag) < kFirstNamedId) continue;
            auto it = map.find(PROP_ID(p.tag));
            // Rows and properties handled before the missing one stay rewritten.
            if (it == map.end()) return false;
            // A property is looked up once, by its old id, so old and new ids may overlap: with
            // 0x8000 mapped to 0x8001 and 0x8001 to 0x8000 the two swap.
            p.tag = PROP_TAG(PROP_TYPE(p.tag), it->second);
        }
    }
    return true;
}

// The message's rows: its own, its attachments' and its recipients' (const for a const message).
template <class Setup>
auto AllRows(Setup& message)
{
    // The pointers lead into the message's own vectors, which must not grow or move while the list
    // is in use.
    std::vector<decltype(&message.props)> rows{&message.props};
    for (auto& r : message.attachments) rows.push_back(&r);
    for (auto& r : message.recipients) rows.push_back(&r);
    return rows;
}

}  // namespace

// An empty result means a property that cannot be carried. A good one holds at least the
// signature, so ExportMessage can tell them apart by that alone.
std::string EncodeMessageFile(const MessageFile& file)
{
    std::string out(kMagic, kMagicSize);
    PutU32(out, static_cast<ULONG>(file.names.size()));
    for (const MessageFileName& name : file.names) {
        // The GUID is copied as it lies in memory, and Reader::Name copies it back the same way.
        out.append(reinterpret_cast<const char*>(&name.guid), sizeof(GUID));
        PutU32(out, name.kind);
        if (name.kind == MNID_STRING)
            PutWide(out, name.name);
        else
            PutU32(out, static_cast<ULONG>(name.id));
    }
    const MessageSetup& message = file.message;
    // The whole message is checked before its first row is written, since PutRow has no way to
    // report a failure.
    for (const PropertyRow* row : AllRows(message)) {
        for (const Property& p : *row) {
            if (!KnownType(PROP_TYPE(p.tag))) return {};
            if (PROP_ID(p.tag) >= kFirstNamedId && PROP_ID(p.tag) - kFirstNamedId >= file.names.size()) return {};
        }
    }
    PutRow(out, message.props);
    for (const std::vector<PropertyRow>* rows : {&message.attachments, &message.recipients}) {
        PutU32(out, static_cast<ULONG>(rows->size()));
        for (const PropertyRow& row : *rows) PutRow(out, row);
    }
    return out;
}

bool DecodeMessageFile(const std::string& bytes, MessageFile* file, std::string* error)
{
    if (!file) return Refuse(error, "no message to read into");
    Reader in(bytes);
    // Filled apart from `file` and moved there at the end, so a refused file leaves the caller's
    // message as it was.
    MessageFile read;
    ULONG names = 0;
    // A name takes at least 24 bytes: a GUID of 16, a kind of 4, and 4 for its number or the
    // length of its text.
    bool ok = in.Magic() && in.Count(&names, sizeof(GUID) + 8, "names");
    // The names met so far (a name leaves the id or the text of the other kind empty), so that a
    // file of many names is not read in time that grows with their square.
    std::set<std::tuple<std::string, ULONG, LONG, std::u16string>> seen;
    for (ULONG i = 0; ok && i < names; ++i) {
        MessageFileName name;
        ok = in.Name(&name);
        if (!ok) break;
        if (!seen.emplace(std::string(reinterpret_cast<const char*>(&name.guid), sizeof(GUID)), name.kind, name.id,
                          name.name)
                 .second)
            ok = in.Fail("a name given twice");
        read.names.push_back(std::move(name));
    }
    // The number of names decides which named ids the rows may use, so the names are complete by
    // now. The chain stops at the first refusal.
    ok = ok && in.Row(&read.message.props, read.names.size()) &&
         in.Rows(&read.message.attachments, read.names.size(), "attachments") &&
         in.Rows(&read.message.recipients, read.names.size(), "recipients");
    if (ok && !in.AtEnd()) ok = in.Fail("bytes after the message");
    if (!ok) return Refuse(error, in.Error());
    *file = std::move(read);
    return true;
}

HRESULT ExportMessage(const std::string& profile, const std::string& entryId, const std::filesystem::path& path,
                      std::string* error)
{
    using namespace detail;
    HRESULT hr = S_OK;
    std::shared_ptr<Db> db = Db::Open(profile, false, &hr);
    std::optional<EntryId> id = ParseEntryId(entryId.data(), static_cast<ULONG>(entryId.size()));
    if (!db || !id) {
        Refuse(error, "no such profile or entry id");
        return E_INVALIDARG;
    }
    std::optional<MessageData> data = db->LoadMessage(id->object, &hr);
    std::optional<ObjectInfo> info = db->Info(id->object);
    if (!data || !info) {
        Refuse(error, hr == MAPI_E_CORRUPT_DATA ? "a value of the message is missing or cut" : "no such message");
        // With no data the answer is what LoadMessage left in hr; with data but no object info it
        // is plain not found.
        return data ? MAPI_E_NOT_FOUND : hr;
    }
    MessageFile file;
    file.message.props = data->props;
    for (const AttachData& a : data->attachments) file.message.attachments.push_back(a.props.Copy());
    file.message.recipients = data->recipients;
    // The store's named ids become indexes into the file's names, in the order first met.
    std::map<ULONG, ULONG> map;
    for (PropertyRow* row : AllRows(file.message)) {
        for (const Property& p : *row) {
            const ULONG pid = PROP_ID(p.tag);
            // A name used in several rows gets a single entry; a second one would make
            // DecodeMessageFile refuse the file.
            if (pid < kFirstNamedId || map.count(pid)) continue;
            std::optional<PropName> name = db->NameOf(info->store, pid);
            if (!name) {
                Refuse(error, "a named property of the message has no name in its store");
                return MAPI_E_CORRUPT_DATA;
            }
            // The index is the size before the name is appended, so this must come before the
            // push_back: the first name gets 0x8000.
            map[pid] = kFirstNamedId + static_cast<ULONG>(file.names.size());
            file.names.push_back(MessageFileName{name->guid, name->kind, name->id, name->name});
        }
    }
    // The result is not looked at because the loop above gave each named id in these rows an
    // entry.
    MapNamed(AllRows(file.message), map);
    const std::string bytes = EncodeMessageFile(file);
    if (bytes.empty()) {
        Refuse(error, "the message holds a property the file cannot carry");
        return MAPI_E_CORRUPT_DATA;
    }
    // Written under a name of its own beside the target (mode 0600, as it holds the user's mail)
    // and renamed over it only once whole; whatever fails on the way leaves nothing behind.
    std::string partial = path.string() + ".partXXXXXX";
    // mkostemp replaces the six X in `partial` itself, so the rename and unlink below use the name
    // actually created.
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) {
        Refuse(error, "cannot write " + path.string());
        return E_FAIL;
    }
    std::FILE* out = ::fdopen(fd, "wb");
    bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // The close stands to the left of `written`, so it happens after a short write too. Its result
    // counts because buffered bytes may reach the disk only then. Without a stream the bare
    // descriptor is closed instead.
    written = (out ? std::fclose(out) : ::close(fd)) == 0 && written;
    if (!written || std::rename(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        Refuse(error, "cannot write " + path.string());
        return E_FAIL;
    }
    return S_OK;
}

HRESULT ImportMessage(const std::string& profile, const std::string& folderEntryId, const std::filesystem::path& path,
                      std::string* entryId, std::string* error)
{
    using namespace detail;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Refuse(error, "cannot read " + path.string());
        return MAPI_E_NOT_FOUND;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MessageFile file;
    // Decoding is finished before the profile is opened, so a refused file changes nothing in the
    // store.
    if (!DecodeMessageFile(bytes, &file, error)) return MAPI_E_CORRUPT_DATA;
    HRESULT hr = S_OK;
    std::shared_ptr<Db> db = Db::Open(profile, false, &hr);
    std::optional<EntryId> folder = ParseEntryId(folderEntryId.data(), static_cast<ULONG>(folderEntryId.size()));
    if (!db || !folder || folder->kind != MAPI_FOLDER) {
        Refuse(error, "no such profile or folder");
        return E_INVALIDARG;
    }
    const LONGLONG store = db->StoreByKey(folder->storeKey);
    if (!store) {
        Refuse(error, "no such store");
        return MAPI_E_NOT_FOUND;
    }
    std::map<ULONG, ULONG> map;
    for (std::size_t i = 0; i < file.names.size(); ++i) {
        const MessageFileName& n = file.names[i];
        // Resolved in the target folder's own store, as the same name can have a different id in
        // another one.
        std::optional<ULONG> id = db->NamedId(store, PropName{n.guid, n.kind, n.id, n.name}, true);
        if (!id) {
            Refuse(error, "the store has no room for another named property");
            return E_OUTOFMEMORY;
        }
        map[kFirstNamedId + static_cast<ULONG>(i)] = *id;
    }
    // Cannot miss: the decoder let through named ids below the number of names, and the loop above
    // mapped that whole range.
    MapNamed(AllRows(file.message), map);
    return AddMessage(profile, folderEntryId, file.message, entryId, true);
}

}  // namespace platform::mail
