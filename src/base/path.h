// Lexical path operations on text; nothing here touches the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::path {

// Shortest equivalent path: repeated separators and "." removed, "name/.."
// folded, no trailing separator; "" becomes ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p);
// The last element; "." for "", "/" for a path of separators only.
std::string Base(std::string_view p);
// The names between separators, empty ones (from "//" or an end "/")
// skipped; "." and ".." are kept. The views point into `p`.
std::vector<std::string_view> Names(std::string_view p);
bool IsAbs(std::string_view p);
// Joins a relative path to the working directory and cleans it.
std::string Abs(std::string_view p);
// True when `target` is `root` or lies under it, lexically (both cleaned).
bool IsWithin(std::string_view root, std::string_view target);

// Clean for paths whose elements are separated by any of `separators`,
// written back with `out_sep` (the Windows rules use "\\/" and '\\').
std::string CleanWith(std::string_view p, std::string_view separators, char out_sep);
// The non-empty parts joined with `sep`, not cleaned.
std::string Concat(std::initializer_list<std::string_view> parts, char sep);

}  // namespace kestrilo::path
