/*
 * Turns JSON text into Value trees and trees back into text, and decodes single values into C++
 * types. Parse screens the input, swaps lone surrogate escapes for harmless ones, then lets
 * nlohmann's SAX parser call a Builder, which grows the tree in place. AppendValue takes the way
 * back, recursing through containers and sending strings and keys through AppendString. The
 * decoders in detail share one contract: null succeeds and leaves the output as it was, a wrong
 * kind or range returns an Error, and the output is written only on success.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace kestrilo::json {

namespace {

// Receives the parser's events and attaches each value to the innermost open container. A handler
// returning false stops the parse. Value handlers return the pointer from Add as a bool, which is
// never null and so always means "go on".
class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value(b)); }
  bool number_integer(json::number_integer_t v) { return Add(Value(static_cast<int64_t>(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return Add(Value(static_cast<uint64_t>(v))); }
  // The raw spelling travels with the double, so a number such as 1.50 is written back as 1.50 and
  // not as 1.5.
  bool number_float(json::number_float_t v, const json::string_t& raw) { return Add(Value::Float(v, raw)); }
  bool string(json::string_t& s) { return Add(Value(std::move(s))); }
  bool binary(json::binary_t&) { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(Value::Object()); }
  bool key(json::string_t& k) {
    // Held until the value arrives. Add moves it into the member before a nested object can bring
    // its own first key, so one slot is enough for all levels.
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::Array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better without its tag.
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    // The echoed token of an unterminated string runs to the end of the
    // document, and so may a run of white space before a token; an error
    // that may end up in a status reply keeps only a short prefix of it.
    // The token is quoted last, or before what the reader expected.
    constexpr std::string_view kLastRead = "; last read: '";
    constexpr std::string_view kExpected = "'; expected ";
    if (auto pos = what.find(kLastRead); pos != std::string::npos) {
      const size_t start = pos + kLastRead.size();
      // Searched from the end because the echoed token is document text and may itself contain
      // this phrase. Without the phrase, the token must end at a closing quote that is the last
      // character of the message.
      size_t end = what.rfind(kExpected);
      if (end == std::string::npos || end < start) end = what.ends_with('\'') ? what.size() - 1 : std::string::npos;
      // If the only quote left is the opening one, size() - 1 is start - 1; the check keeps the
      // subtraction below from wrapping.
      if (end != std::string::npos && end >= start) {
        const std::string token = what.substr(start, end - start);
        // Starts after the token's closing quote: in "; last read: 'tru'; expected ']'" the rest
        // is "; expected ']'", still with its separator.
        const std::string rest = what.substr(end + 1);
        what.resize(pos);
        what += "; last read: ";
        what += QuoteShort(token);
        what += rest;
      }
    }
    return Fail(what);
  }

  // Complete only when the parse succeeded; after a failure it may hold a partly built tree.
  Value root;
  std::string error;

 private:
  Value* Add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    // Points into the tree under root. Only the innermost container ever grows, and its earlier
    // children are already closed, so a reallocation of its vector moves no value that stack_
    // points to.
    Value* top = stack_.back();
    if (top->kind() == Value::Kind::kArray) {
      top->items().push_back(std::move(v));
      return &top->items().back();
    }
    // Duplicate keys are all kept, in document order; Value::Find chooses between them.
    top->members().emplace_back(std::move(key_), std::move(v));
    return &top->members().back().second;
  }
  bool Open(Value v) {
    // Checked before the push, so the limit counts containers and not scalars: with max_depth_ 1,
    // [1] passes and [[1]] fails at the second bracket.
    if (stack_.size() >= max_depth_) return Fail("nested deeper than " + std::to_string(max_depth_) + " levels");
    stack_.push_back(Add(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  bool Fail(std::string text) {
    // The first error wins, so a later call can't replace the text that explains the stop.
    if (error.empty()) error = std::move(text);
    return false;
  }

  size_t max_depth_;
  std::vector<Value*> stack_;
  std::string key_;
};

constexpr const char* kHex = ascii::kLowerHexDigits;

// The value of the four hexadecimal digits at text[i], or -1.
int HexQuad(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14, then 14 * 16 + 9
    // = 233.
    v = v * 16 + d;
  }
  return v;
}

// HexQuad's -1 for malformed digits falls outside both ranges, so such an escape is left alone for
// the parser to refuse.
bool IsHighSurrogate(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

// JavaScript's JSON.stringify writes a lone surrogate as an escape of its
// own, and the app is JavaScript; the parser refuses such an escape. Each one
// is replaced by the escape of U+FFFD, which is just as long, so positions in
// error texts stay true. Returns nothing when there is none (the usual case).
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  // find returns npos when no backslash is left, also when i has moved past the end, and npos ends
  // the loop.
  for (size_t i = text.find('\\'); i < text.size(); i = text.find('\\', i)) {
    // Outside strings a backslash is an error anyway; inside, every escape
    // is skipped whole, so an escaped backslash followed by "u" is no escape.
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int v = HexQuad(text, i + 2);
    if (IsHighSurrogate(v) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        IsLowSurrogate(HexQuad(text, i + 8))) {
      i += 12;
      continue;
    }
    if (IsHighSurrogate(v) || IsLowSurrogate(v)) {
      if (!out) out.emplace(text);
      // The copy is made at the first hit, and the scan goes on over the original. Equal lengths
      // keep i valid in both.
      out->replace(i + 2, 4, "fffd");
    }
    i += 6;
  }
  return out;
}

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Lower-cases ASCII and folds the two non-ASCII letters whose simple case
// folding reaches ASCII: KELVIN SIGN to k and LATIN SMALL LETTER LONG S to s.
std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    if (r.value == 0x212A) {
      out += 'k';
    } else if (r.value == 0x17F) {
      out += 's';
    } else {
      // Other non-ASCII characters are copied unfolded, so "É" and "é" stay different keys.
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

Value Value::Float(double f, std::string raw) {
  Value v(f);
  v.text_ = std::move(raw);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  const Value* found = nullptr;
  // Scans to the end so that the last duplicate wins: for {"a":1,"a":2} the result is the 2. The
  // pointer leads into this Value and lasts only while its members stay in place.
  for (const auto& [k, v] : members_) {
    if (k == key) found = &v;
  }
  return found;
}

const char* Value::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are compared before contents, so a kInt 1 and a kUint 1 are unequal. Objects compare as
  // lists: the same members in another order are not equal. Floats compare by number, whatever
  // their raw text.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.bool_ == b.bool_;
    case Value::Kind::kInt: return a.int_ == b.int_;
    case Value::Kind::kUint: return a.uint_ == b.uint_;
    case Value::Kind::kFloat: return a.float_ == b.float_;
    case Value::Kind::kString: return a.text_ == b.text_;
    case Value::Kind::kArray: return a.items_ == b.items_;
    case Value::Kind::kObject: return a.members_ == b.members_;
  }
  return false;
}

Result<Value> Parse(std::string_view text, size_t max_depth) {
  // The parser stops quietly at a NUL byte and accepts a byte-order mark;
  // neither belongs in the documents the launcher reads.
  if (text.find('\0') != std::string_view::npos) return Fail(Error::New("invalid JSON: NUL byte in input"));
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(Error::New("invalid JSON: byte-order mark"));
  std::optional<std::string> replaced = ReplaceLoneSurrogates(text);
  // text now views the string inside replaced, which must therefore outlive the parse.
  if (replaced) text = *replaced;
  Builder builder(max_depth);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) {
    return Fail(Error::New("invalid JSON: " + (builder.error.empty() ? std::string("syntax error") : builder.error)));
  }
  return std::move(builder.root);
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // First byte not yet copied. Plain bytes are only stepped over and then appended as one run when
  // an escape or the end is reached.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    // Size 1 marks a byte that is not valid UTF-8. A genuine U+FFFD in the input takes three bytes
    // and is copied as it stands.
    if (r.value == utf8::kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows these two separators raw, but JavaScript before ES2019 took them for line ends
    // inside string literals.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.substr(start, i - start));
      AppendEscape(out, r.value);
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out += '"';
}

// depth is the level of v itself: children are indented one deeper and the closing bracket returns
// to depth. Empty containers stay on one line even when indenting. The recursion goes as deep as
// the value nests, with no limit of its own.
void AppendValue(std::string& out, const Value& v, bool indent, int depth) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kInt: out += std::to_string(v.as_int()); return;
    case Value::Kind::kUint: out += std::to_string(v.as_uint()); return;
    case Value::Kind::kFloat:
      if (!v.text().empty()) {
        out += v.text();
      } else {
        detail::Codec<double>::Encode(out, v.as_float(), indent, depth);
      }
      return;
    case Value::Kind::kString: AppendString(out, v.text()); return;
    case Value::Kind::kArray:
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        if (indent) detail::Indent(out, depth + 1);
        AppendValue(out, v.items()[i], indent, depth + 1);
      }
      if (indent) detail::Indent(out, depth);
      out += ']';
      return;
    case Value::Kind::kObject:
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i) out += ',';
        if (indent) detail::Indent(out, depth + 1);
        AppendString(out, v.members()[i].first);
        out += indent ? ": " : ":";
        AppendValue(out, v.members()[i].second, indent, depth + 1);
      }
      if (indent) detail::Indent(out, depth);
      out += '}';
      return;
  }
}

// Equal strings skip building the folded copies. Lengths can't serve as a shortcut, since the
// three-byte KELVIN SIGN folds to a one-byte k.
bool EqualFold(std::string_view a, std::string_view b) { return a == b || FoldKey(a) == FoldKey(b); }

namespace detail {

void Indent(std::string& out, int depth) {
  out += '\n';
  // Two spaces a level; depth must not be negative, as the cast would turn it into a huge count.
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

Error TypeError(const Value& v, std::string_view field, const char* want) {
  std::string text = "json: cannot decode ";
  text += v.KindName();
  if (!field.empty()) {
    // A map's keys come from the document and may be of any length.
    text += " into field ";
    text += QuoteShort(field);
  }
  text += " of type ";
  text += want;
  return Error::New(std::move(text));
}

Error Codec<std::string>::Decode(const Value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.text();
  return {};
}

Error Codec<bool>::Decode(const Value& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != Value::Kind::kBool) return TypeError(v, field, "bool");
  out = v.as_bool();
  return {};
}

namespace {
// Used for numbers of the right kind but an unfit value; want completes "is not a ...".
Error RangeError(const Value& v, std::string_view field, const char* want) {
  std::string number = v.kind() == Value::Kind::kFloat ? v.text()
                       : v.kind() == Value::Kind::kInt ? std::to_string(v.as_int())
                                                       : std::to_string(v.as_uint());
  // A number read from a document keeps its text, which may be of any length.
  if (number.size() > kQuoteShortMax) number = number.substr(0, kQuoteShortMax) + "...";
  std::string text = "json: number " + number;
  if (!field.empty()) text += " in field " + QuoteShort(field);
  text += " is not a ";
  text += want;
  return Error::New(std::move(text));
}
}  // namespace

Error DecodeSigned(const Value& v, int64_t min, int64_t max, int64_t& out, std::string_view field) {
  switch (v.kind()) {
    case Value::Kind::kNull: return {};
    case Value::Kind::kInt:
      if (v.as_int() < min || v.as_int() > max) return RangeError(v, field, "integer in range");
      out = v.as_int();
      return {};
    case Value::Kind::kUint:
      // Compared as unsigned, so 2^63 is refused instead of turning negative in the cast. Only max
      // is tested here, which relies on min being at most 0 and max at least 0.
      if (v.as_uint() > static_cast<uint64_t>(max)) return RangeError(v, field, "integer in range");
      out = static_cast<int64_t>(v.as_uint());
      return {};
    // Anything the parser delivered as a float is refused, even when its value is whole, such as
    // 1.0 or 1e3.
    case Value::Kind::kFloat: return RangeError(v, field, "whole integer");
    default: return TypeError(v, field, "integer");
  }
}

Error DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out, std::string_view field) {
  switch (v.kind()) {
    case Value::Kind::kNull: return {};
    case Value::Kind::kInt:
      // The sign is tested first, since -1 cast to unsigned would be 2^64 - 1.
      if (v.as_int() < 0 || static_cast<uint64_t>(v.as_int()) > max) return RangeError(v, field, "integer in range");
      out = static_cast<uint64_t>(v.as_int());
      return {};
    case Value::Kind::kUint:
      if (v.as_uint() > max) return RangeError(v, field, "integer in range");
      out = v.as_uint();
      return {};
    case Value::Kind::kFloat: return RangeError(v, field, "whole integer");
    default: return TypeError(v, field, "integer");
  }
}

Error Codec<double>::Decode(const Value& v, double& out, std::string_view field) {
  switch (v.kind()) {
    case Value::Kind::kNull: return {};
    // Integers are accepted as doubles, but beyond 2^53 the nearest double may differ from the
    // number in the document.
    case Value::Kind::kInt: out = static_cast<double>(v.as_int()); return {};
    case Value::Kind::kUint: out = static_cast<double>(v.as_uint()); return {};
    case Value::Kind::kFloat: out = v.as_float(); return {};
    default: return TypeError(v, field, "number");
  }
}

void Codec<double>::Encode(std::string& out, double v, bool, int) {
  if (!std::isfinite(v)) {
    // JSON has no infinities or NaN.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is named apart because it is below 1e-6 and would come out as 0e+00. Fixed form thus has
  // at most 21 digits before the point, which keeps the text well within buf: 1e20 is written out
  // in full, while 1e21 becomes 1e+21.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  // Writes the shortest digits that read back as the same double. A whole value gets no point:
  // 1500.0 becomes 1500, which parses as an integer and which Decode takes as well.
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, res.ptr);
}

Error Codec<Time>::Decode(const Value& v, Time& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "time");
  Result<Time> t = Time::Parse(v.text());
  // Passed on as Time::Parse made it, without the field name that TypeError would add.
  if (!t) return t.error();
  out = *t;
  return {};
}

}  // namespace detail

}  // namespace kestrilo::json
