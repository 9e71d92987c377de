/*
 * Pins down how a reference is resolved against a base, at two levels. The first test compares
 * plain strings from resolve_uri_reference, where fragments are kept. The second goes through
 * HttpUrl::resolve, which yields a parsed request target, drops the fragment and throws for what
 * cannot be requested.
 */
#include <gtest/gtest.h>

#include "platform/http/HttpClient.h"

namespace plat {
namespace {

// RFC 3986 section 5.4: every example, against its base.
TEST(ResolveUriReference, TheRfcExamples) {
  // The last segment "d;p" is cut off before merging, so "g" lands in /b/c/. A reference with only
  // a query or fragment keeps that segment.
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> normal[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
  };
  // Surplus ".." stops at the root, dots count only as whole segments, and dots after "?" or "#"
  // are left alone. "http:g" has a scheme of its own and is therefore not merged with the base.
  const std::pair<const char*, const char*> abnormal[] = {
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : normal) EXPECT_EQ(resolve_uri_reference(base, ref), want) << "normal: " << ref;
  for (const auto& [ref, want] : abnormal) EXPECT_EQ(resolve_uri_reference(base, ref), want) << "abnormal: " << ref;
}

TEST(HttpUrlResolve, RedirectTargets) {
  const HttpUrl base = HttpUrl::parse("http://h:8080/rel/a/b?z=1");
  // "//other/p" takes only the scheme from the base, not port 8080. The last case shows that
  // surrounding blanks are trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"../c?x=1", "http://h:8080/rel/c?x=1"},
      {"c", "http://h:8080/rel/a/c"},
      {"/x/./y/../z", "http://h:8080/x/z"},
      {"?q", "http://h:8080/rel/a/b?q"},
      {"../../../../up", "http://h:8080/up"},
      {"//other/p#frag", "http://other/p"},
      {"https://s/", "https://s/"},
      {" c#f ", "http://h:8080/rel/a/c"},
  };
  for (const auto& [loc, want] : cases) {
    const HttpUrl u = base.resolve(loc);
    EXPECT_EQ(u.scheme + "://" + u.host_port() + u.target, want) << loc;
  }
  EXPECT_EQ(base.resolve("https://s/").port, 443);
  // A blank inside the target is refused, unlike the blanks around it, and so is a scheme other
  // than the HTTP ones.
  EXPECT_THROW(base.resolve("a b"), HttpRequestError);
  EXPECT_THROW(base.resolve("ftp://x/"), HttpRequestError);
}

}  // namespace
}  // namespace plat
