/*
 * Decrypts a protected attachment into an output stream and turns the name stored inside it into
 * one that can be used as a file name. The decryptor picks the protected form from the input's
 * name, lets krengine::ReadProtected drive the reading, and passes the inner name through
 * KrSafeFileName. That function drops folders and control characters, avoids device names and
 * limits the length in UTF-8 bytes, helped by the small functions at the top.
 */
#include "pluginlib/KrAttachmentDecryptor.h"

#include <algorithm>
#include <array>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "engine_common.h"
#include "pluginlib/ToskException.h"
#include "tn/status.h"

namespace {

// Extensions longer than this are cut with the rest of the name.
constexpr size_t kKeptExtension = 16;

// Expects a name without folders. "CON", "nul.txt" and "aux .log" are device names; "com1" to
// "com9" are too, while "com0" and "com10" are not.
bool IsDeviceName(const std::u16string& name)
{
    // The part before the first dot names the device: "nul.txt" opens NUL.
    std::u16string stem = KrBase::LoweredString(name.substr(0, name.find(u'.')));
    while (!stem.empty() && stem.back() == u' ') stem.pop_back();
    static const std::array<const char16_t*, 4> plain = {u"con", u"prn", u"aux", u"nul"};
    if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
    return stem.size() == 4 && (stem.compare(0, 3, u"com") == 0 || stem.compare(0, 3, u"lpt") == 0) &&
           stem[3] >= u'1' && stem[3] <= u'9';
}

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

// Bytes of a code unit in UTF-8 (a surrogate pair's four bytes counted two by each half).
size_t Utf8Bytes(char16_t c)
{
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c >= 0xD800 && c <= 0xDFFF) return 2;
    return 3;
}

size_t Utf8Bytes(const std::u16string& text)
{
    size_t bytes = 0;
    for (char16_t c : text) bytes += Utf8Bytes(c);
    return bytes;
}

// The longest start of `text` of at most `bytes` bytes in UTF-8, not ending inside a surrogate pair.
std::u16string Head(const std::u16string& text, size_t bytes)
{
    // With "a", a two-byte and a three-byte character and a limit of 5, the sum runs 1, 3, 6, so
    // two units are kept.
    size_t count = 0, used = 0;
    while (count < text.size() && used + Utf8Bytes(text[count]) <= bytes) used += Utf8Bytes(text[count++]);
    // A limit of 3 on "a" and a surrogate pair stops after the pair's first half (1 + 2 bytes);
    // that half is dropped and "a" remains.
    if (count < text.size() && count > 0 && IsHighSurrogate(text[count - 1])) --count;
    return text.substr(0, count);
}

}  // namespace

bool IsWPXFileName(const std::u16string& name)
{
    return krengine::FormOfName(name) != krengine::ProtectedForm::kNone;
}

// The steps depend on their order: control characters go before the end is trimmed, since one may
// hide a final dot, and the device prefix is added before the length is measured.
std::u16string KrSafeFileName(const std::u16string& name)
{
    // Both separators count on every platform, so "a/b\\c.txt" gives "c.txt".
    const size_t slash = name.find_last_of(u"/\\");
    std::u16string base = slash == std::u16string::npos ? name : name.substr(slash + 1);
    base.erase(std::remove_if(base.begin(), base.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; }), base.end());
    auto trimEnd = [&] {
        while (!base.empty() && (base.back() == u'.' || base.back() == u' ')) base.pop_back();
    };
    trimEnd();
    // Names such as ".." or "folder/" have nothing left at this point.
    if (base.empty()) return kDefaultFileName;
    if (IsDeviceName(base)) base = u"_" + base;
    if (Utf8Bytes(base) > kSafeFileNameLength) {
        const std::u16string whole = base;
        const size_t dot = base.find_last_of(u'.');
        std::u16string extension;
        // The 16 units include the dot. A dot at the very start marks no extension, so such a name
        // is cut as a whole.
        if (dot != std::u16string::npos && dot > 0 && base.size() - dot <= kKeptExtension) extension = base.substr(dot);
        // The subtraction is unsigned: kSafeFileNameLength must be at least 48, the most that 16
        // units of up to three bytes can take.
        base = Head(base, kSafeFileNameLength - Utf8Bytes(extension)) + extension;
        // The cut may end the name in what a file system drops.
        trimEnd();
        if (base.empty()) base = kDefaultFileName;
        KrScopeLogger trace("KrPluginLib", "KrSafeFileName", 5);
        trace.WriteAt(3, "The name " + KrBase::UTF8StringFromW(whole) + " is longer than a file name may be (" +
                             std::to_string(kSafeFileNameLength) + " bytes); it is shortened to " +
                             KrBase::UTF8StringFromW(base) + ", its extension kept.");
    }
    return base;
}

KrAttachmentDecryptorImpl::KrAttachmentDecryptorImpl()
    : logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrAttachmentDecryptorImpl"))
{
}

// Sets `name` only after a complete read; on the early return and after a logged ToskException it
// keeps the caller's value. Exceptions of unrelated types pass to the caller.
void KrAttachmentDecryptorImpl::DecryptToOutputStream(const std::shared_ptr<KrOutputStream>& output,
                                                      std::u16string& name)
{
    KrScopeLogger trace("KrPluginLib", "KrAttachmentDecryptorImpl::DecryptToOutputStream");
    const krengine::ClassLog log(logger_);
    const krengine::ProtectedForm form = krengine::FormOfName(inputName_);
    if (form == krengine::ProtectedForm::kNone || !input_ || !output) {
        log.Debug("DecryptToOutputStream: Not a protected attachment, or no streams. Nothing to do.");
        return;
    }
    try {
        const std::string inner = krengine::ReadProtected(form, store_, user_, input_, output, log);
        name = KrSafeFileName(KrBase::WStringFromUTF8(inner));
    } catch (const ToskException& e) {
        // A pending download is no failure: the caller gets its own exception type and can tell it
        // from an error.
        if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
            log.Info("DecryptToOutputStream: Async Auth exception caught. Throwing ExceptionRedirectFromKeyServer");
            throw ExceptionRedirectFromKeyServer(e);
        }
        log.Error(FormatString("DecryptToOutputStream: Caught ToskException. Status code = %d", e.Code()));
    }
}
