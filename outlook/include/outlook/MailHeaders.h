// The Internet mail headers of protected and flagged messages, each written into the message as a
// named string property of the Internet-headers set (the transport makes the header line of it).
// Nothing is saved here: the send path saves the message afterwards.
#pragma once

#include <string>

#include "mailcom/KrCOM2Lib.h"
#include "platform/mapi.h"

// Writes one header. False (nothing written) for a null message or name, for a name that is not a
// mail header field name (printable ASCII without ':') and for a value holding CR or LF.
bool AddMessageHeader(const std::u16string* name, const std::u16string& value, IMessage* message);

// The five headers of an encrypted message, in the order the send path writes them. They raise
// OlComError when a read of the temporary message or the encryptor fails, or when the message
// refuses a header (one the mail header cannot carry is left out).
void Add_XIBE_MessageHeader1(ITemporaryMessage* temporary, IMessage* message);
void Add_XIBE_MessageHeader2(IMessage* message);
void Add_XIBE_MessageHeader3(IMessageEncryptor* encryptor, IMessage* message);
void Add_XIBE_MessageHeader4(IMessageEncryptor* encryptor, IMessage* message);
void Add_XIBE_MessageHeader5(IMessageEncryptor* encryptor, IMessage* message);

// The two below raise OlComError as those do.
// The brand header of a message sent plain with a flag header ("X-Kr-Brand" unless the user's
// "brandXHeaderName" names another).
void Add_XKrBrand_MessageHeader(IMessage* message, IMessageEncryptor* encryptor);

// The flag header that asks the mail services to encrypt: with the encryptor's blind-copy names,
// or with its flag-secure names.
enum class FlagHeaderKind { BlindCopy, FlagSecure };
void Add_XOrvanta_MessageHeader1(IMessageEncryptor* encryptor, IMessage* message, FlagHeaderKind kind);

// The code page of the protected body: the brand's charset, UTF-8 without one or without an
// encryptor.
UINT GetBrandCodePage(IMessageEncryptor* encryptor);

// Language and country of a locale ("de_DE", "de-DE-x"): characters 0-1 and 3-4; "en" and "US"
// for one shorter than five characters.
void LocaleParts(const std::u16string& locale, std::u16string& language, std::u16string& country);
