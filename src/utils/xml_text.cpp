/*
 * Escapes and unescapes XML text, shortens it without splitting a character or reference, and
 * checks bytes for UTF-8 or ASCII. Unescaping takes two passes: one turns numeric references into
 * UTF-8, the next neutralises certain references that are still there. XML truncation deals with a
 * reference across the limit and otherwise hands over to the UTF-8 truncation, which classifies
 * bytes with the same helpers as the validity check.
 */
#include "utils/xml_text.h"

#include <fmt/format.h>

#include <sstream>

#include "utils/regex.h"

namespace oxmira {
namespace {

const boost::regex& numericReference() {
  static const boost::regex pattern("&#x[0-9a-fA-F]+;|&#[0-9]+;", boost::regex::perl);
  return pattern;
}

bool isContinuation(unsigned char c) {
  return c >= 0x80 && c <= 0xBF;
}

// Length of the sequence a lead byte starts; 0 for a byte that cannot lead one.
int sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 0;
}

// The value of one reference, read like a stream extraction into int32 (saturating).
int32_t referenceValue(const std::string& reference) {
  const bool hex = reference.find_first_of("xX") != std::string::npos;
  // Cuts off the "&#x" or "&#" and the semicolon: "&#x41;" leaves "41", read as hex 65, and
  // "&#65;" leaves "65".
  const std::string digits = reference.substr(hex ? 3 : 2, reference.size() - (hex ? 4 : 3));
  std::istringstream in(digits);
  if (hex) in >> std::hex;
  int32_t value = 0;
  in >> value;
  // An out-of-range number leaves the saturated maximum in `value`.
  return value;
}

bool isSurrogate(int64_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// Values outside the Unicode range append nothing, so a saturated reference vanishes from the
// text. Example for two bytes: 0xE9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, int64_t c) {
  if (c < 0 || c > 0x10FFFF) return;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Copies the text between references unchanged and does not scan its own output again: "&#38;#65;"
// becomes "&#65;" and stays so. A surrogate has no UTF-8 form of its own, so it needs the
// reference that follows.
std::string decodeReferences(const std::string& text) {
  std::string result;
  auto position = text.cbegin();
  boost::smatch m;
  while (boost::regex_search(position, text.cend(), m, numericReference())) {
    result.append(position, m[0].first);
    const int64_t c = referenceValue(m[0].str());
    if (!isSurrogate(c)) {
      appendUtf8(result, c);
      position = m[0].second;
      continue;
    }
    boost::smatch m2;
    if (!boost::regex_search(m[0].second, text.cend(), m2, numericReference())) {
      // No partner follows, so the surrogate reference is kept as text.
      result.append(m[0].first, m[0].second);
      position = m[0].second;
      continue;
    }
    const int64_t c2 = referenceValue(m2[0].str());
    if (!isSurrogate(c2)) {
      // The next reference is an ordinary character: the surrogate and the text in between are
      // kept, and only that reference is decoded.
      result.append(m[0].first, m2[0].first);
      appendUtf8(result, c2);
    } else if (m2[0].first == m[0].second) {
      // Adjacent halves join into one character: 0xD83D and 0xDE00 give 0x10000 + 0x3D * 0x400 +
      // 0x200 = 0x1F600.
      appendUtf8(result, 0x10000 + (c - 0xD800) * 0x400 + (c2 - 0xDC00));
    } else {
      // Two surrogates with text between them do not form a pair; the whole stretch is kept.
      result.append(m[0].first, m2[0].second);
    }
    position = m2[0].second;
  }
  result.append(position, text.cend());
  return result;
}

std::string escapeRemainingReferences(const std::string& text) {
  std::string result;
  auto position = text.cbegin();
  boost::smatch m;
  while (boost::regex_search(position, text.cend(), m, numericReference())) {
    result.append(position, m[0].first);
    const int64_t c = referenceValue(m[0].str());
    // Surrogates and control codes must not read as references later, so "&#xD800;" becomes
    // "&amp;#xD800;". Others keep their ampersand.
    if (isSurrogate(c) || c < 32)
      result += "&amp;";
    else
      result += '&';
    // Starts one character in, since the ampersand has just been written.
    result.append(m[0].first + 1, m[0].second);
    position = m[0].second;
  }
  result.append(position, text.cend());
  return result;
}

}  // namespace

void xmlEscapeCritical(std::string& text) {
  // The lookahead spares ampersands that already start one of the listed references, so a second
  // run changes nothing: "a & b &lt;" becomes "a &amp; b &lt;" and stays that way.
  static const boost::regex bareAmpersand("&(?![gl]t;|amp;|quot;|#[0-9]+;|#x[0-9a-fA-F]+;)",
                                          boost::regex::perl);
  text = boost::regex_replace(text, bareAmpersand, "&amp;", boost::regex_constants::format_literal);
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      result += "&lt;";
    else if (c == '>')
      result += "&gt;";
    else
      result += c;
  }
  text = std::move(result);
}

void xmlEscapeUtf8Critical(std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 128)
      result += fmt::format("&#{:03d};", byte);
    else
      result += c;
  }
  text = std::move(result);
}

void xmlUnescape(std::string& text) {
  // Decoding must come first; escaping would break up surrogate pairs before they could be joined.
  // Named entities such as "&lt;" stay as they are.
  text = escapeRemainingReferences(decodeReferences(text));
}

std::string xmlUnescapeCopy(std::string text) {
  xmlUnescape(text);
  return text;
}

void truncateUtf8Safe(std::string& text, uint64_t limit) {
  if (limit == 0) {
    text.clear();
    return;
  }
  if (limit >= text.size()) return;
  size_t cut = limit;
  // Only a continuation byte at the limit can mean a split character. For 0x61 0xC3 0xA9 and limit
  // 2, the lead byte is at 1 and its two bytes reach past the limit, so the cut moves to 1.
  if (isContinuation(static_cast<unsigned char>(text[limit]))) {
    size_t lead = limit;
    while (lead > 0 && isContinuation(static_cast<unsigned char>(text[lead - 1]))) --lead;
    if (lead > 0) {
      --lead;
      const int length = sequenceLength(static_cast<unsigned char>(text[lead]));
      // If the character was already complete before the limit, the cut stays at the limit.
      if (length >= 2 && limit - lead < static_cast<size_t>(length)) cut = lead;
    }
  }
  text.erase(cut);
}

void truncateXmlSafe(std::string& text, uint64_t limit) {
  if (limit == 0) {
    text.clear();
    return;
  }
  if (limit >= text.size()) return;
  static const boost::regex entity("&#x[0-9a-fA-F]+;|&#[0-9]+;|&amp;|&lt;|&gt;|&quot;|&apos;",
                                   boost::regex::perl);
  // The last ampersand before the limit is enough, as no entity contains a second one. The early
  // return for 0 keeps `limit - 1` from wrapping.
  const auto amp = text.rfind('&', limit - 1);
  if (amp != std::string::npos) {
    boost::smatch m;
    // match_continuous ties the match to this ampersand, so a later entity is not mistaken for it.
    // "a&amp;b" cut at 4 leaves "a", because the entity ends at 6; cut at 6 it keeps the entity.
    if (boost::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(amp), text.cend(), m, entity,
                            boost::match_continuous) &&
        amp + static_cast<size_t>(m.length(0)) > limit) {
      text.erase(amp);
      return;
    }
  }
  truncateUtf8Safe(text, limit);
}

bool isValidUtf8(const char* first, const char* last) {
  while (first != last) {
    const int length = sequenceLength(static_cast<unsigned char>(*first));
    // The remaining length is tested before the continuation bytes are read, which keeps the loop
    // below inside the range. An empty range is valid.
    if (length == 0 || last - first < length) return false;
    for (int i = 1; i < length; ++i)
      if (!isContinuation(static_cast<unsigned char>(first[i]))) return false;
    first += length;
  }
  return true;
}

bool isValidUtf8(const std::string& text) {
  return isValidUtf8(text.data(), text.data() + text.size());
}

bool isPureAscii(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 128) return false;
  return true;
}

}  // namespace oxmira
