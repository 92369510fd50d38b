// The JSON codec with the launcher's conventions. Records declare their fields
// once, in a static JsonFields() that returns a tuple of json::Field entries;
// encoding and decoding both use that table.
//
// Reading: members matched by exact name, else regardless of letter case;
// unknown members ignored; a later duplicate wins; null leaves a field as it
// was; a wrong type, trailing data, a NUL byte or a byte-order mark fails;
// integers must be integral and in range; an escaped surrogate that is not
// half of a pair reads as U+FFFD.
// Writing: fields in declared order, maps in byte order of their keys, compact
// or two-space indented; "<", ">", "&", U+2028 and U+2029 escaped; invalid
// UTF-8 written as U+FFFD.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kestrilo::json {

// A parsed JSON document. Objects keep their members in document order,
// duplicates included.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v) : kind_(Kind::kInt), int_(v) {}
  Value(uint64_t v) : kind_(Kind::kUint), uint_(v) {}
  Value(double v) : kind_(Kind::kFloat), float_(v) {}
  Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Value(const char* s) : kind_(Kind::kString), text_(s) {}
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});
  // A number as read, kept with its text.
  static Value Float(double v, std::string raw);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool as_bool() const { return bool_; }
  int64_t as_int() const { return int_; }
  uint64_t as_uint() const { return uint_; }
  double as_float() const { return float_; }
  const std::string& text() const { return text_; }  // string value, or a float's text
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // The last member named exactly `key`, or null.
  const Value* Find(std::string_view key) const;

  // The name of the kind as an error message calls it ("string", "number", ...).
  const char* KindName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// How deeply arrays and objects may nest in a document, the outermost one
// counting as level 1. The reader keeps its own stack, but a parsed tree is
// destroyed, compared and written level by level on the thread's stack, so the
// limit is what bounds the stack a hostile document can cost. Callers choose
// one that fits what they read; this default serves the launcher's files and
// the manifest, whose records nest two or three levels, and costs a few
// kilobytes of stack at most, far below the 512 KiB that threads get on macOS.
inline constexpr size_t kMaxDepthDefault = 64;

// Parses one JSON document; anything after it other than white space fails,
// and so does nesting deeper than `max_depth` levels.
Result<Value> Parse(std::string_view text, size_t max_depth = kMaxDepthDefault);

// Writes `s` as a JSON string with the escapes above.
void AppendString(std::string& out, std::string_view s);

// Writes a Value (compact when indent is false).
void AppendValue(std::string& out, const Value& v, bool indent, int depth = 0);

// ---- Field tables ----

// When a member is left out of what is written: never; when it is empty by
// its codec's test (which writes every time, the zero time too); or when it
// is its kind's zero value: empty as before, and a time when it is the zero
// time.
enum class Omit { kNever, kEmpty, kZero };

template <typename Owner, typename M>
struct FieldDesc {
  const char* key;
  M Owner::*member;
  Omit omit;
};

template <typename Owner, typename M>
constexpr FieldDesc<Owner, M> Field(const char* key, M Owner::*member, Omit omit = Omit::kNever) {
  return {key, member, omit};
}

template <typename T>
concept Record = requires { T::JsonFields(); };

// Letter-case-insensitive comparison used for member names.
bool EqualFold(std::string_view a, std::string_view b);

namespace detail {

Error TypeError(const Value& v, std::string_view field, const char* want);

// Newline and indentation before an element at `depth`.
void Indent(std::string& out, int depth);

template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
  static Error Decode(const Value& v, std::string& out, std::string_view field);
  static void Encode(std::string& out, const std::string& v, bool, int) { AppendString(out, v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static Error Decode(const Value& v, bool& out, std::string_view field);
  static void Encode(std::string& out, bool v, bool, int) { out += v ? "true" : "false"; }
  static bool Empty(bool v) { return !v; }
};

Error DecodeSigned(const Value& v, int64_t min, int64_t max, int64_t& out, std::string_view field);
Error DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out, std::string_view field);

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Codec<I> {
  static Error Decode(const Value& v, I& out, std::string_view field) {
    if (v.is_null()) return {};
    if constexpr (std::is_signed_v<I>) {
      int64_t x;
      Error err = DecodeSigned(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), x, field);
      if (!err) out = static_cast<I>(x);
      return err;
    } else {
      uint64_t x;
      Error err = DecodeUnsigned(v, std::numeric_limits<I>::max(), x, field);
      if (!err) out = static_cast<I>(x);
      return err;
    }
  }
  static void Encode(std::string& out, I v, bool, int) { out += std::to_string(v); }
  static bool Empty(I v) { return v == 0; }
};

template <>
struct Codec<double> {
  static Error Decode(const Value& v, double& out, std::string_view field);
  static void Encode(std::string& out, double v, bool, int);
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Codec<Time> {
  static Error Decode(const Value& v, Time& out, std::string_view field);
  static void Encode(std::string& out, const Time& v, bool, int) { AppendString(out, v.Format()); }
  // A time is written even when it is zero.
  static bool Empty(const Time&) { return false; }
};

template <>
struct Codec<Value> {
  static Error Decode(const Value& v, Value& out, std::string_view) {
    out = v;
    return {};
  }
  static void Encode(std::string& out, const Value& v, bool indent, int depth) { AppendValue(out, v, indent, depth); }
  static bool Empty(const Value& v) { return v.is_null(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Error Decode(const Value& v, std::vector<T>& out, std::string_view field) {
    if (v.is_null()) return {};
    if (v.kind() != Value::Kind::kArray) return TypeError(v, field, "array");
    std::vector<T> items(v.items().size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (Error err = Codec<T>::Decode(v.items()[i], items[i], field)) return err;
    }
    out = std::move(items);
    return {};
  }
  static void Encode(std::string& out, const std::vector<T>& v, bool indent, int depth) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (indent) Indent(out, depth + 1);
      Codec<T>::Encode(out, v[i], indent, depth + 1);
    }
    if (indent) Indent(out, depth);
    out += ']';
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

// An optional member: null or absent reads as no value, which is what the
// record's empty test sees; a present value is decoded as T would be.
template <typename T>
struct Codec<std::optional<T>> {
  static Error Decode(const Value& v, std::optional<T>& out, std::string_view field) {
    if (v.is_null()) return {};
    T value{};
    if (Error err = Codec<T>::Decode(v, value, field)) return err;
    out = std::move(value);
    return {};
  }
  static void Encode(std::string& out, const std::optional<T>& v, bool indent, int depth) {
    if (v) {
      Codec<T>::Encode(out, *v, indent, depth);
    } else {
      out += "null";
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static Error Decode(const Value& v, std::map<std::string, T>& out, std::string_view field) {
    if (v.is_null()) return {};
    if (!v.is_object()) return TypeError(v, field, "object");
    for (const auto& [key, item] : v.members()) {
      T value{};
      if (Error err = Codec<T>::Decode(item, value, key)) return err;
      out[key] = std::move(value);
    }
    return {};
  }
  static void Encode(std::string& out, const std::map<std::string, T>& v, bool indent, int depth) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      if (indent) Indent(out, depth + 1);
      AppendString(out, key);
      out += indent ? ": " : ":";
      Codec<T>::Encode(out, item, indent, depth + 1);
    }
    if (indent) Indent(out, depth);
    out += '}';
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <typename M>
bool Omitted(Omit omit, const M& member) {
  if (omit == Omit::kNever) return false;
  if constexpr (std::same_as<M, Time>) {
    if (omit == Omit::kZero) return member.IsZero();
  }
  return Codec<M>::Empty(member);
}

template <Record R>
struct Codec<R> {
  static Error Decode(const Value& v, R& out, std::string_view field) {
    if (v.is_null()) return {};
    if (!v.is_object()) return TypeError(v, field, "object");
    static const auto fields = R::JsonFields();
    for (const auto& [key, item] : v.members()) {
      // An exact name wins over a name that differs only in letter case.
      Error err;
      bool matched = false;
      auto try_field = [&](const auto& f, bool exact) {
        if (matched || !(exact ? key == f.key : EqualFold(key, f.key))) return;
        matched = true;
        err = DecodeField(item, out.*(f.member), f.key);
      };
      std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
      if (!matched) std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
      if (err) return err;
    }
    return {};
  }
  template <typename M>
  static Error DecodeField(const Value& v, M& member, std::string_view key) {
    return Codec<M>::Decode(v, member, key);
  }
  static void Encode(std::string& out, const R& v, bool indent, int depth) {
    static const auto fields = R::JsonFields();
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = v.*(f.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if (Omitted(f.omit, member)) return;
                if (!first) out += ',';
                first = false;
                if (indent) Indent(out, depth + 1);
                AppendString(out, f.key);
                out += indent ? ": " : ":";
                Codec<M>::Encode(out, member, indent, depth + 1);
              }(),
              ...);
        },
        fields);
    if (indent && !first) Indent(out, depth);
    out += '}';
  }
  static bool Empty(const R&) { return false; }
};

}  // namespace detail

// Decodes a parsed value into `out`.
template <typename T>
Error DecodeValue(const Value& v, T& out) {
  return detail::Codec<T>::Decode(v, out, "");
}

// Parses `text`, nested at most `max_depth` levels, and decodes it into a
// fresh T.
template <typename T>
Result<T> Decode(std::string_view text, size_t max_depth = kMaxDepthDefault) {
  Result<Value> v = Parse(text, max_depth);
  if (!v) return Fail(v.error());
  T out{};
  if (Error err = DecodeValue(*v, out)) return Fail(err);
  return out;
}

// Compact JSON.
template <typename T>
std::string Encode(const T& v) {
  std::string out;
  detail::Codec<T>::Encode(out, v, false, 0);
  return out;
}

// Two-space indented JSON without a final line feed.
template <typename T>
std::string EncodeIndented(const T& v) {
  std::string out;
  detail::Codec<T>::Encode(out, v, true, 0);
  return out;
}

}  // namespace kestrilo::json
