// Quote, path and error helpers.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace kestrilo {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  // The case with a zero byte gives its length: a view made from the bare literal would end at
  // \x00, leaving the input empty and \x7f untested.
  const Case cases[] = {
      {"1.2", R"("1.2")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\a\v\r\b\f", R"("\n\t\a\v\r\b\f")"},
      {std::string_view("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xFF", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The limit counts bytes of the input, not of the quoted result, and a text of exactly that length
// is not marked as cut. The three dots stand after the closing quote, so they cannot be taken for
// part of the text.
TEST(Quote, ShortCutsLongOutsideTextOnACharacterBoundary) {
  EXPECT_EQ(QuoteShort("abc", 3), R"("abc")");
  EXPECT_EQ(QuoteShort("abcd", 3), R"("abc"...)");
  // A two-byte character that the cut would split is left out whole.
  EXPECT_EQ(QuoteShort("ab\xC3\xA9", 3), R"("ab"...)");
  // The default limit keeps kQuoteShortMax bytes; the 5 are the two quotes and the three dots.
  EXPECT_EQ(QuoteShort(std::string(200000, 'x')).size(), kQuoteShortMax + 5);
  // Unquoted, the same cut: the text as it is, marked when cut.
  EXPECT_EQ(Shorten("abc", 3), "abc");
  EXPECT_EQ(Shorten("abcd", 3), "abc...");
  EXPECT_EQ(Shorten("ab\xC3\xA9", 3), "ab...");
  // Shorten escapes nothing: the newline and the quote in these four bytes come back unchanged.
  EXPECT_EQ(Shorten("a\nb\"", 8), "a\nb\"");
  EXPECT_EQ(Shorten(std::string(3 << 20, 'x'), 4096), std::string(4096, 'x') + "...");
}

// Dir cleans what stands before the last slash, so a trailing slash matters to it: "a//b/./c/"
// gives "a/b/c", but "a//b/./c" gives "a/b". Base ignores trailing slashes and gives "c" for both.
// A ".." at the root is dropped, while one that climbs out of a relative path is kept.
TEST(Path, CleanJoinDirBase) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a//b/./c/", "a/b/c", "a/b/c", "c"},
      {"a//b/./c", "a/b/c", "a/b", "c"},
      {"/tmp/x/", "/tmp/x", "/tmp/x", "x"},
      {"a/../..", "..", ".", ".."},
      {"/../x", "/x", "/", "x"},
      {"work/base", "work/base", "work", "base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path::Clean(c.in), c.clean);
    EXPECT_EQ(path::Dir(c.in), c.dir);
    EXPECT_EQ(path::Base(c.in), c.base);
  }
  // Join cleans the doubled slash at the seam and skips empty elements, so {"", "a"} stays
  // relative and does not become "/a".
  EXPECT_EQ(path::Join({"/tmp/x/", "App", "current.json"}), "/tmp/x/App/current.json");
  EXPECT_EQ(path::Join({"", "a"}), "a");
  // Names splits and drops empty pieces but resolves nothing: "." and ".." come back as names,
  // where Clean would fold them away.
  EXPECT_EQ(path::Names("//a/./b//../c/"), (std::vector<std::string_view>{"a", ".", "b", "..", "c"}));
  EXPECT_EQ(path::Names(""), std::vector<std::string_view>{});
  EXPECT_EQ(path::Names("/"), std::vector<std::string_view>{});
  // The comparison goes by whole names, so "/a/bc" is outside "/a/b" although the text starts the
  // same. The directory itself counts as within, and a ".." that climbs out does not.
  EXPECT_TRUE(path::IsWithin("/a/b", "/a/b/c"));
  EXPECT_TRUE(path::IsWithin("/a/b", "/a/b/"));
  EXPECT_FALSE(path::IsWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(path::IsWithin("/a/b", "/a/b/../c"));
}

// Identity belongs to the error made by one call of New, not to its text: `lookalike` reads the
// same as `missing` and still does not match. Wrap takes the complete new text, whereas WithPrefix
// puts its word and a colon before the old one.
TEST(Error, WrapKeepsCauseAndIdentity) {
  const Error missing = Error::New("missing");
  const Error lookalike = Error::New("missing");
  Error wrapped = Error::Wrap("staged application is incomplete: missing", missing);
  Error outer = Error::WithPrefix("apply", wrapped);
  EXPECT_EQ(outer.text(), "apply: staged application is incomplete: missing");
  EXPECT_TRUE(Is(outer, missing));
  EXPECT_FALSE(Is(outer, lookalike));
  EXPECT_TRUE(Error().ok());
  // Two empty errors match each other, so Is can also compare against success.
  EXPECT_TRUE(Is(Error(), Error()));

  Error enoent = Error::WithPrefix("read pointer", Error::FromErrno("open", "/x/current.json", ENOENT));
  EXPECT_EQ(enoent.text(), "read pointer: open /x/current.json: no such file or directory");
  EXPECT_TRUE(IsNotExist(enoent));
  EXPECT_FALSE(IsNotExist(Error::FromErrno("open", "/x", EACCES)));
}

// A code is set where the error is made and kept by whatever wraps it,
// unless the wrapper sets its own; its name is what crosses a process.
TEST(Error, ACodeIsKeptByWrappersUnlessTheySetTheirOwn) {
  const Error refused = Error::New("no staged update", ErrorCode::kRefused);
  EXPECT_EQ(refused.code(), ErrorCode::kRefused);
  EXPECT_EQ(Error::WithPrefix("apply", refused).code(), ErrorCode::kRefused);
  EXPECT_EQ(Error::Wrap("x; and y", refused).code(), ErrorCode::kRefused);
  EXPECT_EQ(Error::New("plain").code(), ErrorCode::kNone);
  EXPECT_EQ(Error().code(), ErrorCode::kNone);

  const Error enoent = Error::FromErrno("open", "/u/staging/app.asar", ENOENT);
  // WithCode replaces the code alone; text, errno and identity still come from the wrapped error.
  const Error disk = Error::WithCode(ErrorCode::kDisk, enoent);
  EXPECT_EQ(disk.text(), enoent.text());
  EXPECT_EQ(disk.sys_errno(), ENOENT);
  EXPECT_TRUE(Is(disk, enoent));
  EXPECT_TRUE(IsNotExist(disk));
  EXPECT_EQ(disk.code(), ErrorCode::kDisk);
  // The outermost code wins: kVerification hides the kDisk set two layers further in.
  EXPECT_EQ(Error::WithCode(ErrorCode::kVerification, Error::WithPrefix("stage", disk)).code(),
            ErrorCode::kVerification);
  // Giving a code to no error leaves no error, so success is not turned into a failure.
  EXPECT_TRUE(Error::WithCode(ErrorCode::kDisk, Error()).ok());

  // The errnos only a file system gives are the disk's whatever the file is
  // called; any other errno has the code its maker gives it, else none.
  struct Case {
    int errnum;
    ErrorCode kind;
    ErrorCode want;
  };
  const Case cases[] = {
      {ENOSPC, ErrorCode::kNone, ErrorCode::kDisk},       {EDQUOT, ErrorCode::kNone, ErrorCode::kDisk},
      {EROFS, ErrorCode::kNone, ErrorCode::kDisk},        {EFBIG, ErrorCode::kNone, ErrorCode::kDisk},
      {EACCES, ErrorCode::kNone, ErrorCode::kNone},       {EACCES, ErrorCode::kDisk, ErrorCode::kDisk},
      {ECONNREFUSED, ErrorCode::kNone, ErrorCode::kNone}, {ECONNREFUSED, ErrorCode::kNetwork, ErrorCode::kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ErrnoText(c.errnum));
    // The names contain "tls", "ssl" and "Certificates", so a code guessed from words in the text
    // would fail here.
    for (const char* name : {"kestrilo-1.2.0-tls-fix.zip.partial", "ssl-Certificates/app.asar", "x"}) {
      EXPECT_EQ(Error::FromErrno("write", name, c.errnum, c.kind).code(), c.want) << name;
    }
  }
  EXPECT_EQ(Error::FromErrno("write", "/u/downloads/kestrilo-1.2.0-tls-fix.zip.partial", ENOSPC).text(),
            "write /u/downloads/kestrilo-1.2.0-tls-fix.zip.partial: no space left on device");

  // Each code listed must survive being written as a name and read back. kNone is not among them,
  // as it is written as UPDATE_OTHER.
  for (ErrorCode c : {ErrorCode::kNetwork, ErrorCode::kTLS, ErrorCode::kServer, ErrorCode::kVerification,
                      ErrorCode::kDisk, ErrorCode::kRefused, ErrorCode::kOther}) {
    EXPECT_EQ(ErrorCodeFromName(ErrorCodeName(c)), c) << ErrorCodeName(c);
  }
  EXPECT_EQ(ErrorCodeName(ErrorCode::kTLS), "UPDATE_TLS");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kNone), "UPDATE_OTHER");
  // An empty or unknown name reads as kOther rather than failing, and the match is case-sensitive:
  // "UPDATE_tls" is not kTLS.
  EXPECT_EQ(ErrorCodeFromName(""), ErrorCode::kOther);
  EXPECT_EQ(ErrorCodeFromName("UPDATE_tls"), ErrorCode::kOther);
}

// A mark adds an identity and changes nothing else: text, errno, code and
// causes stay the error's own.
TEST(Error, AMarkedErrorIsItsMarkBesidesItself) {
  const Error mark = Error::New("nobody listens");
  const Error cause = Error::New("context deadline exceeded");
  const Error dial = Error::WithPrefix("dial /run/x.sock", cause);
  const Error marked = Error::Marked(dial, mark);
  EXPECT_EQ(marked.text(), "dial /run/x.sock: context deadline exceeded");
  EXPECT_TRUE(Is(marked, mark));
  EXPECT_TRUE(Is(marked, cause));
  EXPECT_TRUE(Is(Error::WithPrefix("status", marked), mark));
  // Marked returns a new error and leaves `dial` without the mark. The relation also runs one way:
  // a marked error is its mark, but the mark is not the marked error.
  EXPECT_FALSE(Is(dial, mark));
  EXPECT_FALSE(Is(mark, marked));
  const Error refused = Error::Marked(Error::FromErrno("dial", "/run/x.sock", ENOENT), mark);
  EXPECT_TRUE(IsNotExist(refused));
  EXPECT_EQ(refused.sys_errno(), ENOENT);
  // Marking no error gives no error, even though the mark itself is one.
  EXPECT_TRUE(Error::Marked(Error(), mark).ok());
}

// U+00A0 and U+3000 are trimmed like ASCII blanks, and the space inside the text stays. The
// invalid byte 0xFF is not a space, so trimming stops at it and keeps it.
TEST(Utf8, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(utf8::TrimSpace(" \t\xC2\xA0 Bearer x\xE3\x80\x80\n"), "Bearer x");
  EXPECT_EQ(utf8::TrimSpace("\xFF "), "\xFF");
  EXPECT_EQ(utf8::TrimSpace("   "), "");
}

}  // namespace
}  // namespace kestrilo
