// The attachment decryptor: opens one protected attachment into a stream. Two forms are known by
// the end of the attachment's name, compared in lower case: ".wpx" (a protected file) and
// "_wpx.html" (a protected file wrapped in a version-1 page). Any other name is left alone.
//
// The clear file name kept inside the protected content is outside input: it is handed out only
// through KrSafeFileName, so it can never name a folder, climb out of one or name a device.
#pragma once

#include <memory>
#include <string>

#include "platform/core_types.h"
#include "pluginlib/KrEngine.h"

class KrStored;

class KrAttachmentDecryptor {
public:
    using Exception = KrEngineException<KrAttachmentDecryptor>;
    using ExceptionRedirectFromKeyServer = KrEngineRedirectException<KrAttachmentDecryptor>;

    virtual ~KrAttachmentDecryptor() = default;
};

class KrAttachmentDecryptorImpl : public KrAttachmentDecryptor {
public:
    KrAttachmentDecryptorImpl();

    void SetStore(const std::shared_ptr<KrStored>& store) { store_ = store; }
    void SetUser(const std::shared_ptr<KrUser>& user) { user_ = user; }
    void SetInput(const std::shared_ptr<KrInputStream>& input, const std::u16string& name)
    {
        input_ = input;
        inputName_ = name;
    }

    // Decrypts the input into the output and sets name to the clear file name. Does nothing for a
    // name of neither form. A toolkit failure ends the read quietly: name keeps the value it had,
    // and the output may hold part of the clear bytes. Throws ExceptionRedirectFromKeyServer when
    // the key must come through the browser sign-in; the person's refusals, a corrupt message and
    // stream failures pass on as the reader driving throws them. Content that is not what its
    // signer signed throws KrMessageCorruptException after it was read: the output then holds
    // other bytes than the sender's, and the caller throws it away.
    void DecryptToOutputStream(const std::shared_ptr<KrOutputStream>& output, std::u16string& name);

private:
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<KrUser> user_;
    std::shared_ptr<KrInputStream> input_;
    std::u16string inputName_;
    LONG logger_ = 0;
};

// True when the lower-cased name ends with ".wpx" or "_wpx.html".
bool IsWPXFileName(const std::u16string& name);

// A name that came from inside protected content, made fit to name a file or an attachment: the
// last path component only (after "/" or "\"), without control characters, without the trailing
// dots and blanks a file system drops (so "." and ".." vanish), a device name ("con", "lpt1.txt")
// prefixed with "_", and at most kSafeFileNameLength bytes in UTF-8 (what a file system holds in
// one name) with the extension kept; a name cut to fit is logged. Whatever is left empty becomes
// kDefaultFileName.
inline constexpr size_t kSafeFileNameLength = 255;
inline constexpr char16_t kDefaultFileName[] = u"decrypted_file";
std::u16string KrSafeFileName(const std::u16string& name);
