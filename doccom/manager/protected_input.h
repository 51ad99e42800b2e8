// What the commands that read a protected file share: the container marker's version rule, the
// header feed that stops at the recipient list, and the clear file's name made from what the
// sender recorded.
#pragma once

#include <string>

#include "platform/com_stream.h"
#include "tn/object.h"

class ToskFileReader;

namespace krmanager {

// The name of the protected file a zip archive or a PDF container carries.
inline constexpr char16_t kEmbeddedName[] = u"EncryptedData.wpx";
// What a container's marker text and a wrapping archive's comment hold.
inline constexpr char16_t kMarkerTag[] = u"Orvanta:";

// A container marker ("Orvanta:1.0:docx") this program reads: its second ":"-separated part is
// a decimal number (a fraction after a "." allowed) of at most 1. Anything else, or no second
// part, is a newer or unknown format.
bool IsSupportedContainerMarker(const std::u16string& marker);

// Feeds the input from its current position in pieces of 29 bytes until the reader has parsed the
// recipient list (true, the input positioned just after what the reader took) or the input ends
// (false). Other reader failures are thrown as ToskException; an input that cannot be positioned
// back throws std::runtime_error.
bool FeedHeaderUntilRecipientChoice(ToskFileReader& reader, IStream* input);

// Whether the protected file taken out of a container is the one the container states the MD5
// checksum of (digest by the toolkit's own MD5 in `library`'s context). True also when the
// container states none (the signed content is checked all the same); false when the stated
// checksum is malformed, differs, or the file cannot be read.
bool MatchesContainerChecksum(TnLibCtx* library, const std::u16string& container, const std::u16string& embedded);

// The file name for the clear content: the recorded name with the characters no file name may
// hold removed (the seventeen of the format's rule, and every other control character), or,
// when nothing usable is left, the source's name with ".wpx" or ".pdf" (exact case) replaced by
// ".txt". Never a folder, never "." or "..", never ending in a dot or blank.
std::u16string ContentFilename(const std::string& recorded, const std::u16string& sourcePath);

}  // namespace krmanager
