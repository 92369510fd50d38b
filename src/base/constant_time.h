// Comparisons whose running time does not tell where two secrets differ.
#pragma once

#include <string_view>

namespace kestrilo {

// True when `a` and `b` hold the same bytes. Texts of different lengths are
// unequal at once: the length is not what is kept secret. Otherwise every
// byte is compared, so the time taken depends on the length alone, never on
// the position of the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kestrilo
