#include "worker/url_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrilo::worker {
namespace {

TEST(URLPolicyTest, SchemePolicy) {
  struct Case {
    std::string url;
    bool allowFile;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"http://example.com/m.json", false, ""},
      {"https://example.com/m.json", false, ""},
      {"HTTPS://Example.COM/m.json", false, ""},
      {"file:///tmp/a.zip", true, ""},
      {"FILE:///tmp/a.zip", true, ""},
      {"file:///tmp/a.zip", false, "unsupported URL scheme \"file\""},
      {"ftp://example.com/a.zip", true, "unsupported URL scheme \"ftp\""},
      {"Gopher://example.com/", false, "unsupported URL scheme \"gopher\""},
      {"/relative/path", false, "unsupported URL scheme \"\""},
      {"", false, "unsupported URL scheme \"\""},
      {"http://a b/", false, "parse \"http://a b/\": invalid character \" \" at offset 8"},
      {"http://example.com/%", false, "parse \"http://example.com/%\": unexpected end of URL"},
      // Texts from a remote manifest of any length give a short error.
      {std::string(200 * 1024, 's') + "://example.com/", false,
       "unsupported URL scheme \"" + std::string(64, 's') + "\"..."},
      {"http://a b/" + std::string(200 * 1024, 'x'), false,
       "parse \"http://a b/" + std::string(53, 'x') + "\"...: invalid character \" \" at offset 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(validateHTTPURL(parseURL(c.url), c.allowFile).text(), c.want);
  }
}

// An http(s) URL is fetched as libcurl reads it, so the host and port that
// the policy judged must be the ones libcurl reads; a URL that the two
// parsers read differently is refused as a parse error, before any policy.
TEST(URLPolicyTest, HostAsTheHTTPClientReadsIt) {
  struct Case {
    std::string url;
    std::string want;  // empty: accepted, with the origin below
    std::string origin{};
  };
  const std::vector<Case> cases = {
      {"HTTPS://Downloads.Example.COM/m.json", "", "https://downloads.example.com"},
      {"http://user:pw@127.0.0.1:0080/a.zip", "", "http://127.0.0.1:0080"},
      {"http://[::1]:8080/m.json", "", "http://[::1]:8080"},
      {"http://example.com:/m.json", "", "http://example.com:"},
      // No host here; libcurl takes the first path segment for one.
      {"http:/127.0.0.1/m.json",
       "parse \"http:/127.0.0.1/m.json\": the HTTP client would read the host as \"127.0.0.1\""},
      {"https:///127.0.0.1/m.json",
       "parse \"https:///127.0.0.1/m.json\": the HTTP client would read the host as \"127.0.0.1\""},
      // libcurl decodes a host and rewrites numeric ones.
      {"http://ex%61mple.com/m.json",
       "parse \"http://ex%61mple.com/m.json\": the HTTP client would read the host as \"example.com\""},
      {"http://0x7f.1:8080/m.json",
       "parse \"http://0x7f.1:8080/m.json\": the HTTP client would read the host as \"127.0.0.1:8080\""},
      {"http://example.com:65536/m.json",
       "parse \"http://example.com:65536/m.json\": URL rejected: Port number was not a decimal number between 0 and "
       "65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<ParsedURL> url = parseURL(c.url);
    if (c.want.empty()) {
      ASSERT_TRUE(url) << url.error().text();
      EXPECT_EQ(url->origin, c.origin);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().text(), c.want);
      // Refused by both policies, an empty origin list included.
      EXPECT_EQ(validateHTTPURL(url, false).text(), c.want);
      EXPECT_EQ(validateAllowedOrigin(url, {"http://127.0.0.1"}).text(), c.want);
    }
  }
  // Other schemes never reach libcurl and are read as written.
  EXPECT_TRUE(parseURL("file:///tmp/a.zip"));
  EXPECT_TRUE(parseURL("ftp:/127.0.0.1/a.zip"));
}

TEST(URLPolicyTest, OriginPolicy) {
  struct Case {
    std::string url;
    std::vector<std::string> allowed;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"http://anything.example/x", {}, ""},
      {"https://downloads.example.com/m.json", {"https://downloads.example.com"}, ""},
      // Upper-case scheme and host against a lower-case entry with a trailing "/".
      {"HTTPS://Downloads.Example.COM/m.json", {"https://downloads.example.com/"}, ""},
      {"https://downloads.example.com/m.json", {"  HTTPS://DOWNLOADS.example.com//  "}, ""},
      {"https://b.example/m.json", {"https://a.example", "https://b.example"}, ""},
      // User information is not part of the origin.
      {"https://user:secret@downloads.example.com/m.json", {"https://downloads.example.com"}, ""},
      {"http://[::1]:8080/m.json", {"http://[::1]:8080"}, ""},
      // An entry with a path never matches.
      {"https://downloads.example.com/stable/m.json",
       {"https://downloads.example.com/stable"},
       "update URL origin is not allowed: https://downloads.example.com"},
      // Ports are compared as written: no default port is added or removed.
      {"https://downloads.example.com/m.json",
       {"https://downloads.example.com:443"},
       "update URL origin is not allowed: https://downloads.example.com"},
      {"https://downloads.example.com:443/m.json",
       {"https://downloads.example.com"},
       "update URL origin is not allowed: https://downloads.example.com:443"},
      {"http://downloads.example.com/m.json",
       {"https://downloads.example.com"},
       "update URL origin is not allowed: http://downloads.example.com"},
      {"HTTPS://User@Evil.Example:8443/a.zip",
       {"https://downloads.example.com"},
       "update URL origin is not allowed: https://evil.example:8443"},
      {"http://a b/", {"http://a"}, "parse \"http://a b/\": invalid character \" \" at offset 8"},
      {"https://" + std::string(200 * 1024, 'h') + "/a.zip",
       {"https://downloads.example.com"},
       "update URL origin is not allowed: https://" + std::string(56, 'h') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(validateAllowedOrigin(parseURL(c.url), c.allowed).text(), c.want);
  }
}

TEST(URLPolicyTest, SafeArtifactName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/releases/app-1.2.3.zip", "app-1.2.3.zip"},
      {"https://example.com/releases/app-1.2.3.zip?sig=abc/def#frag/x", "app-1.2.3.zip"},
      {"https://example.com/releases/latest/", "latest"},
      {"https://example.com/releases/latest//", "latest"},
      {"https://example.com/app%20one.zip", "app one.zip"},
      {"https://example.com/dir%2Fname.zip", "name.zip"},
      {"https://example.com", "artifact.zip"},
      {"https://example.com/", "artifact.zip"},
      {"https://example.com//", "artifact.zip"},
      {"https://example.com/a/..", "artifact.zip"},
      {"https://example.com/a/%2E%2E", "artifact.zip"},
      {"https://example.com/a..b.zip", "artifact.zip"},
      {"https://example.com/.", "artifact.zip"},
      {"https://example.com/a%00.zip", "artifact.zip"},
      {"http://a b/x.zip", "artifact.zip"},
      {"file:///tmp/fixtures/app.zip", "app.zip"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(safeArtifactName(parseURL(url)), want);
  }
}

TEST(URLPolicyTest, ParsedPathAndOrigin) {
  Result<ParsedURL> u = parseURL("HTTP://User:pw@Host.Example:/a/b%20c/?q#f");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->origin, "http://host.example:");
  EXPECT_EQ(u->path, "/a/b c/");

  u = parseURL("file:///tmp/x.zip");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/tmp/x.zip");
  u = parseURL("file:/tmp/x.zip");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/tmp/x.zip");
}

}  // namespace
}  // namespace kestrilo::worker
