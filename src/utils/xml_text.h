#pragma once
// Text written into XML documents: escaping for element content, decoding of numeric
// character references into UTF-8, and truncation to a byte limit that never cuts a
// character reference, a predefined entity or a UTF-8 sequence. Texts are UTF-8 byte strings.

#include <cstdint>
#include <string>

namespace oxmira {

// '&' not starting a known entity or numeric reference -> "&amp;", '<' -> "&lt;", '>' -> "&gt;".
// Escaping twice gives the same text as escaping once.
void xmlEscapeCritical(std::string& text);
// Every byte of 128 or more becomes "&#NNN;".
void xmlEscapeUtf8Critical(std::string& text);
// Numeric references to UTF-8 (surrogate pairs combined); references that stay (lone
// surrogates, values below 32) get their '&' escaped; invalid code points are dropped.
void xmlUnescape(std::string& text);
std::string xmlUnescapeCopy(std::string text);

// Cuts to at most `limit` bytes without leaving a partial UTF-8 sequence at the end.
void truncateUtf8Safe(std::string& text, uint64_t limit);
// The same, also without cutting an entity or numeric reference.
void truncateXmlSafe(std::string& text, uint64_t limit);

bool isValidUtf8(const char* first, const char* last);
bool isValidUtf8(const std::string& text);
bool isPureAscii(const std::string& text);

}  // namespace oxmira
