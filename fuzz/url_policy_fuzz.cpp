// The URL policy applied to the manifest's artifact URL and the configured
// manifest URL: parsing, the scheme and origin rules, and the file name the
// artifact is stored under. The input is the URL, then a line feed, then one
// allowed origin per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "worker/url_policy.h"

namespace worker = kestrilo::worker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  std::string_view url = input.substr(0, lf);
  std::vector<std::string> origins;
  if (lf != std::string_view::npos) {
    std::string_view rest = input.substr(lf + 1);
    for (;;) {
      size_t next = rest.find('\n');
      origins.emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }

  kestrilo::Result<worker::ParsedURL> parsed = worker::parseURL(url);
  kestrilo::Error strict = worker::validateHTTPURL(parsed, false);
  kestrilo::Error with_file = worker::validateHTTPURL(parsed, true);
  kestrilo::Error origin = worker::validateAllowedOrigin(parsed, origins);
  kestrilo::Error any_origin = worker::validateAllowedOrigin(parsed, {});
  // An empty list lifts the restriction without looking at the URL.
  FUZZ_CHECK(!any_origin, "an empty origin list refused a URL");
  if (!parsed) {
    const std::string& why = parsed.error().text();
    FUZZ_CHECK(strict.text() == why && with_file.text() == why && (origins.empty() || origin.text() == why),
               "a URL that does not parse fails differently in the policy");
  } else {
    FUZZ_CHECK(!strict == (parsed->scheme == "http" || parsed->scheme == "https"), "scheme policy without file");
    FUZZ_CHECK(!with_file == (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "file"),
               "scheme policy with file");
  }

  // The artifact's name is one harmless directory entry, whatever the URL.
  std::string name = worker::safeArtifactName(parsed);
  FUZZ_CHECK(!name.empty(), "empty artifact name");
  FUZZ_CHECK(name.find('/') == std::string::npos, "artifact name holds a slash");
  FUZZ_CHECK(name.find('\0') == std::string::npos, "artifact name holds a NUL byte");
  FUZZ_CHECK(name.find("..") == std::string::npos && name != ".", "artifact name leaves its directory");
  return 0;
}
