/*
 * Rewrites JSON text into the project's wire form without building a value tree. Parse runs a
 * small state machine over the text and fills a flat array of nodes in document order; each node
 * views its piece of the text and carries a canonical flag that says whether those bytes are
 * already what the encoder would write. Writing then copies canonical pieces whole and rebuilds
 * the rest, sorting object members and dropping earlier duplicates. The text must outlive the
 * document's use, and a Parse has to succeed before its nodes are written. A false result may also
 * mean a text that is merely left to Decode.
 */
#include "common/json_raw.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace common::json {
namespace {

// Texts this large are left to Decode, so that node indices and offsets fit
// 32 bits with room to spare.
constexpr std::size_t kMaxText = std::size_t{256} << 20;
// Decode refuses a number whose exponent, shifted by its digit count, leaves
// the range of an int; below this bound, for texts below kMaxText, it never
// does, and above it the reader leaves the number to Decode.
constexpr std::uint64_t kMaxExponent = 1000000000;
// Numbers without exponent and with at most this many digits are inside a
// double's range; longer ones are checked as the decoder checks them.
constexpr std::size_t kSafeDigits = 300;

// What a byte inside a string is to the reader and the writer.
enum ByteClass : std::uint8_t {
  kPlain = 0,  // written as it is
  kQuote,      // ends the string
  kBackslash,  // starts an escape
  kControl,    // refused by the decoder when not escaped
  kHtml,       // <, > and &, written as \u escapes
  kHigh,       // from 0x80 on: a UTF-8 check
};

// The table starts zeroed, so a byte not set below, 0x7F included, is kPlain; that works because
// kPlain is 0.
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (unsigned char c : {'<', '>', '&'}) t[c] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The first byte from i on that is not kPlain, or s.size(): sixteen bytes
// at a time where SSE2 is there (bytes below 0x20 and from 0x80 on are
// those below 0x20 as signed bytes).
std::size_t SkipPlain(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  // i must not exceed s.size(), or this unsigned difference would wrap around and the load would
  // run past the end.
  while (s.size() - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space))));
    int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first hit: a quote
    // five bytes in gives mask 0x20 and returns i + 5.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < s.size() && kClass[static_cast<unsigned char>(s[i])] == kPlain) ++i;
  return i;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
// Moves p past JSON whitespace; tells whether there was any.
bool SkipSpace(std::string_view s, std::size_t& p) {
  const std::size_t from = p;
  while (p < s.size() && IsSpace(s[p])) ++p;
  return p != from;
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The four hex digits at s[i], or false.
bool Hex4(std::string_view s, std::size_t i, unsigned& value) {
  // The first test keeps the subtraction from wrapping when i lies past the end.
  if (i > s.size() || s.size() - i < 4) return false;
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = HexValue(s[i + k]);
    if (d < 0) return false;
    value = value << 4 | static_cast<unsigned>(d);
  }
  return true;
}

// The code point of the \u escape at s[i] (a surrogate pair taken whole) and
// the escape's length; the text was checked while reading.
unsigned CodePointAt(std::string_view s, std::size_t i, std::size_t& length) {
  // The results of Hex4 are ignored here, so only escapes that ParseString has accepted may be
  // passed in.
  unsigned u = 0;
  Hex4(s, i + 2, u);
  length = 6;
  if (u >= 0xD800 && u <= 0xDBFF) {
    unsigned low = 0;
    Hex4(s, i + 8, low);
    length = 12;
    return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
  }
  return u;
}

// Picks one to four bytes by the size of cp and puts six bits in each continuation byte: U+00E9
// becomes C3 A9, U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char e[6] = {'\\',
               'u',
               kHex[code >> 12 & 0xF],
               kHex[code >> 8 & 0xF],
               kHex[code >> 4 & 0xF],
               kHex[code & 0xF]};
  out.append(e, sizeof e);
}

// An ASCII byte as the encoder writes it inside a string.
void AppendAsciiByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20 || kClass[c] == kHtml)
    AppendUnicodeEscape(out, c);
  else
    out += static_cast<char>(c);
}

// U+2028 or U+2029 (JavaScript line ends), written as escapes.
bool IsLineSeparator(std::string_view s, std::size_t i) {
  // Reads three bytes from i, so callers first make sure that a character of length 3 starts
  // there. Clearing the lowest bit of the last byte matches both A8 and A9.
  return static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

}  // namespace

// Takes the source text between the quotes, with its escapes still in place, not a decoded text: a
// backslash here starts an escape. Those escapes must have passed ParseString. Bytes that can stay
// are not copied one by one; they gather in the run from start to i, which flush appends just
// before something has to be written differently.
void AppendEscapedString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 8);
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    i = SkipPlain(s, i);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (kClass[c]) {
      case kPlain:
        ++i;
        continue;
      case kQuote:
      case kControl:
      case kHtml:
        flush();
        AppendAsciiByte(out, c);
        // The run restarts behind the replaced byte, otherwise the next flush would copy the
        // original as well.
        start = ++i;
        continue;
      case kHigh: {
        std::size_t n = Utf8Length(s, i);
        if (n == 0) {  // an invalid byte: U+FFFD
          flush();
          out += "\\ufffd";
          start = ++i;
        } else if (n == 3 && IsLineSeparator(s, i)) {
          flush();
          // The lowest bit of the third byte tells the two apart: A8 gives 2028, A9 gives 2029.
          AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
          start = i += 3;
        } else {
          // Valid UTF-8 stays in the pending run, but i must step over the whole character so that
          // its continuation bytes are not looked at alone.
          i += n;
        }
        continue;
      }
      case kBackslash:
        break;
    }
    char e = i + 1 < s.size() ? s[i + 1] : '\0';
    if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
      i += 2;  // the encoder writes these escapes the same way
      continue;
    }
    flush();
    std::size_t length = 2;
    unsigned cp = e == '/' ? '/' : e == 'b' ? '\b' : e == 'f' ? '\f' : CodePointAt(s, i, length);
    if (cp < 0x80)
      AppendAsciiByte(out, static_cast<unsigned char>(cp));
    else if (cp == 0x2028 || cp == 0x2029)
      AppendUnicodeEscape(out, cp);
    else
      AppendUtf8(out, cp);
    start = i += length;
  }
  flush();
  out += '"';
}

// Appends the text with its escapes resolved, as needed to compare or sort keys. Only node.text is
// read, so callers wrap a key in a temporary node. A backslash must have a valid escape behind it,
// which ParseString has checked.
void RawDocument::AppendDecoded(std::string& out, const Node& node) {
  std::string_view s = node.text;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    std::size_t length = 2;
    switch (s[i + 1]) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        AppendUtf8(out, CodePointAt(s, i, length));
        break;
      default:
        out += s[i + 1];
        break;  // " \ /
    }
    start = i += length;
  }
  out.append(s.data() + start, s.size() - start);
}

// Expects p at the opening quote and moves it behind the closing one; on failure p stays put.
// canonical means the bytes can be copied as they are, escaped means there is a backslash at all.
// The two differ: "a\nb" with the escape \n is canonical yet escaped, fine to copy as a value but
// in need of decoding before it can be sorted as a key.
bool RawDocument::ParseString(std::size_t& p, bool& canonical, bool& escaped) const {
  const std::string_view s = text_;
  const std::size_t n = s.size();
  canonical = true;
  escaped = false;
  std::size_t i = p + 1;
  for (;;) {
    i = SkipPlain(s, i);
    if (i >= n) return false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (kClass[c]) {
      case kQuote:
        p = i + 1;
        return true;
      case kControl:
        return false;
      case kHtml:
        canonical = false;
        ++i;
        continue;
      case kHigh: {
        std::size_t len = Utf8Length(s, i);
        if (len == 0 || (len == 3 && IsLineSeparator(s, i))) canonical = false;
        // An invalid byte does not fail the string: it is stepped over alone and
        // AppendEscapedString later writes U+FFFD for it.
        i += len == 0 ? 1 : len;
        continue;
      }
      default:
        break;  // backslash
    }
    escaped = true;
    if (i + 1 >= n) return false;
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        continue;
      case '/':
      case 'b':
      case 'f':
        canonical = false;
        i += 2;
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    canonical = false;
    unsigned u = 0;
    if (!Hex4(s, i + 2, u)) return false;
    i += 6;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate alone
    if (u >= 0xD800 && u <= 0xDBFF) {              // needs its low half next
      unsigned low = 0;
      if (i + 1 >= n || s[i] != '\\' || s[i + 1] != 'u' || !Hex4(s, i + 2, low) || low < 0xDC00 ||
          low > 0xDFFF)
        return false;
      i += 6;
    }
  }
}

// Moves p behind the number on success and leaves it alone on failure. canonical tells whether the
// digits can be copied instead of being converted and printed again.
bool RawDocument::ParseNumber(std::size_t& p, bool& canonical) const {
  const std::string_view s = text_;
  const std::size_t n = s.size();
  std::size_t i = p;
  bool negative = s[i] == '-';
  if (negative) ++i;
  if (i >= n || !IsDigit(s[i])) return false;
  const bool zero = s[i] == '0';
  const std::size_t intStart = i;
  // After a leading zero no further digit is taken, so in 01 the 1 is left over and refused by the
  // step that follows.
  if (zero)
    ++i;
  else
    while (i < n && IsDigit(s[i])) ++i;
  const std::size_t intDigits = i - intStart;
  bool fraction = false;
  std::size_t fracDigits = 0;
  std::size_t fracZeros = 0;  // leading zeros of the fraction
  bool trailingZero = false;
  if (i < n && s[i] == '.') {
    fraction = true;
    const std::size_t fracStart = ++i;
    while (i < n && IsDigit(s[i])) ++i;
    fracDigits = i - fracStart;
    if (fracDigits == 0) return false;
    while (fracZeros < fracDigits && s[fracStart + fracZeros] == '0') ++fracZeros;
    trailingZero = s[i - 1] == '0';
  }
  bool exponent = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    std::uint64_t value = 0;
    for (; i < n && IsDigit(s[i]); ++i) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Testing after each digit also keeps value from overflowing, however long the exponent is.
      if (value >= kMaxExponent) return false;
    }
  }
  if (exponent || intDigits + fracDigits > kSafeDigits) {
    // The decoder refuses what std::from_chars cannot hold in a double.
    double d = 0;
    auto [ptr, err] = std::from_chars(s.data() + p, s.data() + i, d);
    if (err != std::errc() || ptr == nullptr) return false;
  }
  // Already in the encoder's form: no exponent, no trailing zero in the
  // fraction, at most 15 significant digits (so the digits are the shortest
  // that read back the same) and no more than five zeros after the point
  // when below one (1e-6 and up are written as plain decimals).
  if (exponent || trailingZero)
    canonical = false;
  else if (!fraction)
    canonical = intDigits <= 15 && !(negative && zero);
  else if (zero)
    canonical = fracZeros <= 5 && fracDigits - fracZeros <= 15;
  else
    canonical = intDigits + fracDigits <= 15;
  p = i;
  return true;
}

// Each reader handles one piece and names the next state, so nesting costs an entry in frames_ and
// no call stack. Views into text are kept, and clearing the vectors keeps their memory for the
// next text. After false the nodes may be incomplete and must not be used.
bool RawDocument::Parse(std::string_view text) {
  text_ = text;
  nodes_.clear();
  frames_.clear();
  if (text.size() >= kMaxText) return false;
  Cursor at;
  SkipSpace(text, at.p);
  Next next = Next::kValue;
  for (;;) {
    switch (next) {
      case Next::kValue:
        next = ReadValue(at);
        break;
      case Next::kKey:
        next = ReadKey(at);
        break;
      case Next::kAfterValue:
        next = ReadAfterValue(at.p);
        break;
      case Next::kEnd:
        SkipSpace(text, at.p);
        // Only whitespace may follow the root value; it lies outside the root's text and does not
        // affect its canonical flag.
        return at.p == text.size();
      case Next::kInvalid:
        return false;
    }
  }
}

// Reads a key, the colon and the space around it, and leaves the key in the cursor for ReadValue
// to put on the node. The references stay valid because no node or frame is added here.
RawDocument::Next RawDocument::ReadKey(Cursor& at) {
  const std::string_view s = text_;
  std::size_t& p = at.p;
  Frame& frame = frames_.back();
  Node& object = nodes_[frame.node];
  if (p >= s.size() || s[p] != '"') return Next::kInvalid;
  const std::size_t start = p;
  if (!ParseString(p, at.keyCanonical, at.keyEscaped)) return Next::kInvalid;
  // p is now behind the closing quote, so both quotes are taken off: a two-letter key starting at
  // 5 ends with p = 9, and 9 - 5 - 2 = 2.
  at.key = s.substr(start + 1, p - start - 2);
  // Written as it is only when keys come in ascending order, unescaped.
  if (!at.keyCanonical || at.keyEscaped || (object.size > 0 && !(frame.lastKey < at.key)))
    object.canonical = false;
  // Equal keys fail the strict comparison above as well, so an object with duplicates is not
  // copied whole and OpenObject gets to remove them.
  frame.lastKey = at.key;
  if (SkipSpace(s, p)) object.canonical = false;
  if (p >= s.size() || s[p] != ':') return Next::kInvalid;
  ++p;
  if (SkipSpace(s, p)) object.canonical = false;
  return Next::kValue;
}

RawDocument::Next RawDocument::ReadValue(Cursor& at) {
  if (at.p >= text_.size()) return Next::kInvalid;
  Node node;
  if (!frames_.empty() && nodes_[frames_.back().node].kind == Kind::kObject) {
    node.key = at.key;
    node.keyCanonical = at.keyCanonical;
    node.keyEscaped = at.keyEscaped;
  }
  const char c = text_[at.p];
  if (c == '{' || c == '[') return OpenContainer(at.p, node);
  if (!ReadScalar(at.p, node)) return Next::kInvalid;
  return AddScalar(at.p, node);
}

// Adds the container's node before those of its content, so a parent precedes its children in
// nodes_. Its end and full text are set by CloseContainer.
RawDocument::Next RawDocument::OpenContainer(std::size_t& p, Node& node) {
  const std::string_view s = text_;
  if (frames_.size() >= kMaxDepth) return Next::kInvalid;
  const char c = s[p];
  node.kind = c == '{' ? Kind::kObject : Kind::kArray;
  node.canonical = true;
  // This one-character view also remembers where the container starts, which CloseContainer needs.
  node.text = s.substr(p, 1);  // completed when it closes
  // An index is kept rather than a reference, since adding nodes may move the array.
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  if (!frames_.empty()) ++nodes_[frames_.back().node].size;
  nodes_.push_back(node);
  frames_.push_back({index, {}});
  ++p;
  if (SkipSpace(s, p)) nodes_[index].canonical = false;
  if (p < s.size() && s[p] == (c == '{' ? '}' : ']')) return Next::kAfterValue;  // empty
  return c == '{' ? Next::kKey : Next::kValue;
}

bool RawDocument::ReadScalar(std::size_t& p, Node& node) const {
  const std::string_view s = text_;
  const std::size_t start = p;
  const char c = s[p];
  if (c == '"') {
    bool escaped = false;
    node.kind = Kind::kString;
    if (!ParseString(p, node.canonical, escaped)) return false;
    node.text = s.substr(start + 1, p - start - 2);
    return true;
  }
  if (c == '-' || IsDigit(c)) {
    node.kind = Kind::kNumber;
    const bool ok = ParseNumber(p, node.canonical);
    node.text = s.substr(start, p - start);
    return ok;
  }
  // Only the word itself is matched; in nullx the x is refused by the next step. A character that
  // starts no value, such as the bracket in [1,], matches nothing here and fails.
  for (std::string_view word : {"null", "true", "false"}) {
    if (s.substr(p, word.size()) == word) {
      node.kind = word == "null" ? Kind::kNull : Kind::kBool;
      node.canonical = true;
      node.text = word;
      p += word.size();
      return true;
    }
  }
  return false;
}

RawDocument::Next RawDocument::AddScalar(std::size_t& p, Node& node) {
  // end is the index behind the node and all its descendants, so going to end reaches the next
  // sibling. For [1,[2],3] the nodes are outer, 1, inner, 2, 3 with ends 5, 2, 4, 4, 5.
  node.end = static_cast<std::uint32_t>(nodes_.size() + 1);
  if (frames_.empty()) {
    nodes_.push_back(node);
    return Next::kEnd;
  }
  Node& parent = nodes_[frames_.back().node];
  ++parent.size;
  parent.canonical = parent.canonical && node.canonical;
  nodes_.push_back(node);  // `parent` is not used again
  if (SkipSpace(text_, p)) nodes_[frames_.back().node].canonical = false;
  return Next::kAfterValue;
}

// Runs with p at the first character after a value and its whitespace, or at the closing bracket
// of an empty container. A comma must be followed by another key or value, so trailing commas fail
// in the next state.
RawDocument::Next RawDocument::ReadAfterValue(std::size_t& p) {
  const std::string_view s = text_;
  Node& container = nodes_[frames_.back().node];
  if (p >= s.size()) return Next::kInvalid;
  if (s[p] == ',' && container.size > 0) {
    ++p;
    if (SkipSpace(s, p)) container.canonical = false;
    return container.kind == Kind::kObject ? Next::kKey : Next::kValue;
  }
  if (s[p] != (container.kind == Kind::kObject ? '}' : ']')) return Next::kInvalid;
  ++p;
  return CloseContainer(p);
}

RawDocument::Next RawDocument::CloseContainer(std::size_t& p) {
  Node& container = nodes_[frames_.back().node];
  // p is already behind the closing bracket, so the text covers both brackets.
  container.text = std::string_view(
      container.text.data(), static_cast<std::size_t>(text_.data() + p - container.text.data()));
  container.end = static_cast<std::uint32_t>(nodes_.size());
  const bool canonical = container.canonical;
  frames_.pop_back();
  if (frames_.empty()) return Next::kEnd;
  Node& parent = nodes_[frames_.back().node];
  // One non-canonical descendant thus marks every container around it, and a container still
  // marked canonical can be copied without looking inside.
  parent.canonical = parent.canonical && canonical;
  if (SkipSpace(text_, p)) parent.canonical = false;
  return Next::kAfterValue;
}

// Looks only at the root object's own members and returns the last one with this key, or null if
// there is none or the root is no object. The pointer refers into nodes_, so a later Parse or Trim
// can invalidate it.
const RawDocument::Node* RawDocument::Member(std::string_view key) const {
  if (nodes_.empty() || nodes_.front().kind != Kind::kObject) return nullptr;
  const Node* found = nullptr;
  std::string decoded;
  // Jumping to end skips nested content: in {"a":[1,2],"b":3} the step goes from node 1 straight
  // to node 4.
  for (std::uint32_t i = 1; i < nodes_.front().end; i = nodes_[i].end) {
    const Node& member = nodes_[i];
    if (!member.keyEscaped) {
      if (member.key == key) found = &member;
      continue;
    }
    decoded.clear();
    Node keyNode;
    keyNode.text = member.key;
    AppendDecoded(decoded, keyNode);
    if (decoded == key) found = &member;
  }
  return found;
}

void RawDocument::AppendScalar(std::string& out, const Node& node) const {
  switch (node.kind) {
    case Kind::kString:
      // A string's text excludes its quotes, unlike the text of other kinds, which is why strings
      // come through here even when canonical.
      if (node.canonical) {
        out += '"';
        out += node.text;
        out += '"';
      } else {
        AppendEscapedString(out, node.text);
      }
      return;
    case Kind::kNumber: {
      if (node.canonical) {
        out += node.text;
        return;
      }
      double d = 0;
      // No error check is needed: ParseNumber has already refused numbers outside a double's
      // range.
      std::from_chars(node.text.data(), node.text.data() + node.text.size(), d);
      AppendNumber(out, d);
      return;
    }
    default:
      out += node.text;
      return;
  }
}

// Sorts an object's members by decoded key, keeps the last of each key and
// queues them for writing.
void RawDocument::OpenObject(const Node& object) {
  // order_ is not cleared here, because enclosing objects still have members queued in it.
  // entries_ and keys_ serve one object at a time.
  entries_.clear();
  keys_.clear();
  struct Decoded {
    std::size_t entry, at, size;
  };
  std::vector<Decoded> decoded;
  const auto first = static_cast<std::uint32_t>(&object - nodes_.data()) + 1;
  for (std::uint32_t i = first; i < object.end; i = nodes_[i].end) {
    if (nodes_[i].keyEscaped) {
      Node keyNode;
      keyNode.text = nodes_[i].key;
      std::size_t at = keys_.size();
      AppendDecoded(keys_, keyNode);
      decoded.push_back({entries_.size(), at, keys_.size() - at});
    }
    entries_.push_back({nodes_[i].key, i});
  }
  // Views into keys_ are made only now that it has stopped growing; made earlier, they could point
  // at memory it has left.
  for (const auto& d : decoded)
    entries_[d.entry].key = std::string_view(keys_).substr(d.at, d.size);
  // Ties are ordered by node index, so the last of equal keys is the last in the text.
  // {"b":1,"a":2,"b":3} sorts to nodes 2, 1, 3, and the loop below queues 2 and 3.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    int c = a.key.compare(b.key);
    return c < 0 || (c == 0 && a.node < b.node);
  });
  for (std::size_t k = 0; k < entries_.size(); ++k)
    if (k + 1 == entries_.size() || entries_[k + 1].key != entries_[k].key)
      order_.push_back(entries_[k].node);
}

// Walks the tree with emits_ as its own stack, so deep nesting needs no recursion. The node must
// belong to nodes_, since positions are worked out from its address.
void RawDocument::AppendCanonical(std::string& out, const Node& node) {
  if (node.canonical) {
    if (node.kind == Kind::kString)
      AppendScalar(out, node);
    else
      out += node.text;
    return;
  }
  if (node.kind != Kind::kArray && node.kind != Kind::kObject) {
    AppendScalar(out, node);
    return;
  }
  // Only an estimate: dropped duplicates and spaces shorten the result, added escapes can lengthen
  // it.
  out.reserve(out.size() + node.text.size());
  emits_.clear();
  order_.clear();
  // For an object, next and stop bound a range of order_, the sorted members; for an array they
  // bound a range of nodes_, which is already in writing order.
  auto open = [&](const Node& container) {
    if (container.kind == Kind::kObject) {
      out += '{';
      const auto from = static_cast<std::uint32_t>(order_.size());
      OpenObject(container);
      emits_.push_back({from, static_cast<std::uint32_t>(order_.size()), true});
    } else {
      out += '[';
      const auto index = static_cast<std::uint32_t>(&container - nodes_.data());
      emits_.push_back({index + 1, container.end, false});
    }
  };
  open(node);
  while (!emits_.empty()) {
    Emit& top = emits_.back();
    if (top.next == top.stop) {
      out += top.object ? '}' : ']';
      emits_.pop_back();
      continue;
    }
    std::uint32_t index;
    if (top.object) {
      index = order_[top.next++];
    } else {
      index = top.next;
      // Moves on to the next element before the child is written, because top may be gone after
      // open.
      top.next = nodes_[index].end;
    }
    const Node& child = nodes_[index];
    // Only the first element follows its opening bracket: no value ends with one.
    const char last = out.back();
    if (last != '{' && last != '[') out += ',';
    if (top.object) {
      if (child.keyCanonical && !child.keyEscaped) {
        out += '"';
        out += child.key;
        out += '"';
      } else {
        AppendEscapedString(out, child.key);
      }
      out += ':';
    }
    if (child.canonical) {
      if (child.kind == Kind::kString)
        AppendScalar(out, child);
      else
        out += child.text;
    } else if (child.kind == Kind::kArray || child.kind == Kind::kObject) {
      open(child);  // may move emits_: `top` is not used again
    } else {
      AppendScalar(out, child);
    }
  }
}

// Gives back the memory of buffers that one large text has blown up and keeps small ones for
// reuse. The limit counts elements, bytes in the case of keys_. Nodes may be released, so writing
// has to be finished.
void RawDocument::Trim() {
  constexpr std::size_t kKeep = 1024;
  if (nodes_.capacity() > kKeep) std::vector<Node>().swap(nodes_);
  if (frames_.capacity() > kKeep) std::vector<Frame>().swap(frames_);
  if (entries_.capacity() > kKeep) std::vector<Entry>().swap(entries_);
  if (order_.capacity() > kKeep) std::vector<std::uint32_t>().swap(order_);
  if (emits_.capacity() > kKeep) std::vector<Emit>().swap(emits_);
  if (keys_.capacity() > kKeep) std::string().swap(keys_);
}

// Nothing is appended unless the whole text was read, so on false the caller finds out unchanged.
// raw must not view out itself, whose memory may move as it grows. The document is kept per thread
// so that small texts reuse its buffers.
bool AppendCanonical(std::string& out, std::string_view raw) {
  thread_local RawDocument document;
  bool read = document.Parse(raw);
  if (read) document.AppendCanonical(out, document.Root());
  document.Trim();
  return read;
}

}  // namespace common::json
