// HTML carried inside RTF, for stores that cannot hold an HTML body: the writer puts every tag,
// text line and line break of the HTML into its own \*\htmltagN group of an RTF document marked
// \fromhtml1; the reader takes the text of those groups back out.
#pragma once

#include <string>

#include "platform/core_types.h"

// The RTF document that carries `html` (bytes in `codePage`, which the header names). Never
// fails; an empty text gives the header and the closing brace. One pass over the text, in time
// linear in its size.
void RtfFromHtml(std::string& rtf, const std::string& html, UINT codePage);

// Whether the first "\from" of the `length` bytes begins "\fromhtml"; false without one.
bool RtfContainsHtml(const BYTE* bytes, ULONG length);

// The code page of the text bytes of the `length` bytes of RTF, as the mail client's extended
// library takes it: the number of the first \ansicpg control word, else (also for a number that is
// not positive) `defaultCodePage`. Reads no byte at or past `length`.
UINT RtfCodePage(const BYTE* bytes, ULONG length, UINT defaultCodePage);

// Rewrites the `*length` bytes of `buffer` in place with the HTML of its \*\htmltag groups (empty
// when there is none) followed by a NUL, and sets `*length` to the bytes written with the NUL.
// Reads no byte at or past `*length`, so the buffer needs no NUL after the data; the output never
// grows, and an empty buffer stays empty (length 0). Returns true.
bool ConvertRtfToHtml(BYTE* buffer, ULONG* length);
