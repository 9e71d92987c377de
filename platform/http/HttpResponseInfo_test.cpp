/*
 * Pins down the bytes an answer sends: date text, default body, content type rules, removal of CR
 * and LF, field order and length. Most tests fill an HttpResponseInfo and pass it to head_of(),
 * which fixes the date, applies the defaults and writes the head. The last two tests compare the
 * writers with each other instead of with fixed text, so that head_text(), each_field() and
 * header_fields() cannot drift apart.
 */
#include "platform/http/HttpResponseInfo.h"
#include "platform/http/HttpText.h"

#include <gtest/gtest.h>

#include <sstream>

namespace plat {
namespace {

const auto kDate = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT

// Takes the answer by reference because apply_defaults() changes it, and tests look at the status,
// type and body afterwards. Chunked framing is not covered here, as head_text() gets its default
// of false.
std::string head_of(HttpResponseInfo& r, bool body_allowed, bool keep_alive = true, bool http10 = false) {
  // Replaces any date already set; without it the head would hold the current time and could not
  // be compared.
  r.date = kDate;
  r.apply_defaults(body_allowed);
  return r.head_text(keep_alive, http10);
}

TEST(HttpDate, EachSecondGetsItsOwnTextWhateverCameBefore) {
  // Dates of one second are formatted once per thread; a different second,
  // before or after, and a fraction within the second must not mix them up.
  using std::chrono::milliseconds;
  // The order of the rows is part of the test: the fourth goes back to the first second after
  // another one was formatted. 999 ms still gives :37, since fractions are cut off, and 1000 ms
  // gives :38.
  struct Case {
    std::chrono::system_clock::time_point t;
    const char* text;
  } cases[] = {
      {kDate, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kDate + milliseconds(999), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kDate + milliseconds(1000), "Sun, 06 Nov 1994 08:49:38 GMT"},
      {kDate, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kDate - milliseconds(1000), "Sun, 06 Nov 1994 08:49:36 GMT"},
      {std::chrono::system_clock::from_time_t(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {kDate + std::chrono::hours(24 * 365), "Mon, 06 Nov 1995 08:49:37 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_date(c.t), c.text);
}

TEST(HttpResponseInfo, EmptyAnswersGetTheDefaultBodyByteForByte) {
  struct Case {
    int status;
    std::string reason;
    // The first row sets a JSON type, which must give way to the HTML type of the default body.
    std::string content_type;  // set by the handler, replaced
    std::string body;
  } cases[] = {
      {200, "", "application/json", "<HTML><BODY><B>200 OK</B></BODY></HTML>"},
      {404, "", "", "<HTML><BODY><B>404 Not Found</B></BODY></HTML>"},
      {500, "Connection refused", "", "<HTML><BODY><B>500 Connection refused</B></BODY></HTML>"},
      {500, "bad <b> & \"x\"", "", "<HTML><BODY><B>500 bad &lt;b&gt; &amp; &quot;x&quot;</B></BODY></HTML>"},
  };
  for (const auto& c : cases) {
    HttpResponseInfo r;
    r.response_no = c.status;
    r.response_text = c.reason;
    r.content_type = c.content_type;
    std::string head = head_of(r, true);
    EXPECT_EQ(r.content_text, c.body);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    // Only the 200 and 404 rows leave the reason empty, so two default phrases are enough. The
    // status line carries the reason unescaped; only the body has it escaped for HTML.
    std::string reason = c.reason.empty() ? (c.status == 200 ? "OK" : "Not Found") : c.reason;
    // No Server field, since none is set, and no Connection field, since an HTTP/1.1 connection
    // stays open by default. The length counts the escaped body.
    EXPECT_EQ(head, "HTTP/1.1 " + std::to_string(c.status) + " " + reason +
                        "\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                        "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(c.body.size()) + "\r\n\r\n");
  }
}

TEST(HttpResponseInfo, NoDefaultBodyWhereNoBodyIsAllowed) {
  for (int status : {100, 204, 304}) {
    HttpResponseInfo r;
    r.response_no = status;
    // Only the effect on r matters here; the head itself is not looked at.
    head_of(r, false);
    EXPECT_TRUE(r.content_text.empty()) << status;
  }
  HttpResponseInfo head;  // HEAD request
  std::string h = head_of(head, false);
  EXPECT_TRUE(head.content_text.empty());
  // Nothing is stated and there is no content, so the length sent is 0.
  EXPECT_NE(h.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpResponseInfo, ContentTypeAndCharsetRules) {
  struct Case {
    std::string type, charset, expected;
  } cases[] = {
      {"", "", "text/html; charset=utf-8"},
      {"", "ISO-8859-1", "text/html; charset=ISO-8859-1"},
      {"application/json", "utf-8", "application/json; charset=utf-8"},
      {"text/plain; charset=x", "utf-8", "text/plain; charset=x"},
      {"image/png", "", "image/png"},
  };
  for (const auto& c : cases) {
    HttpResponseInfo r;
    // Some content is needed: without it the default body would replace the type and hide the rule
    // being checked.
    r.content_text = "x";
    r.content_type = c.type;
    r.char_set = c.charset;
    r.apply_defaults(true);
    EXPECT_EQ(r.content_type, c.expected);
    EXPECT_EQ(r.content_text, "x");
  }
  HttpResponseInfo h2;  // the HTTP/2 writer's fallback charset
  h2.content_text = "x";
  // The second argument counts only because both content_type and char_set are empty.
  h2.apply_defaults(true, "ISO-8859-1");
  EXPECT_EQ(h2.content_type, "text/html; charset=ISO-8859-1");
}

TEST(HttpResponseInfo, CrLfCannotSplitTheAnswer) {
  HttpResponseInfo r;
  r.response_no = 500;
  // Holds a whole empty line, which would end the head early if it went out unchanged.
  r.response_text = "boom\r\nSet-Cookie: evil=1\r\n\r\n<script>";
  r.custom_headers.add_line("X-Info: a\r\nInjected: yes");
  r.cache_control = "no-cache\nX: y";
  r.location = "/a\r\n";
  HttpCookie& c = r.cookies.emplace_back();
  c.name = "n";
  c.value = "v\r\nX-Evil: 1";
  std::string head = head_of(r, true);
  // Exactly one empty line: the end of the head.
  EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4);
  size_t lines = 0;
  // Steps by two past each CR LF, so every line end is counted once, the closing empty line
  // included.
  for (size_t p = 0; (p = head.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 500 boomSet-Cookie: evil=1<script>");
  // status, Date, Content-Type, Content-Length, Location, Cache-Control,
  // Set-Cookie, X-Info, and the empty line.
  EXPECT_EQ(lines, 9u);
  // The injected text stays, but as part of the same value and not as a field of its own.
  EXPECT_NE(head.find("X-Info: aInjected: yes\r\n"), std::string::npos);
  EXPECT_NE(head.find("Set-Cookie: n=vX-Evil: 1\r\n"), std::string::npos);
  // Each CR must be followed by LF and each LF preceded by CR, so a lone one left behind by the
  // cleaning is found too. The head starts with "HTTP" and ends in LF, so neither index leaves the
  // string.
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') {
      EXPECT_EQ(head[i + 1], '\n');
    }
    if (head[i] == '\n') {
      EXPECT_EQ(head[i - 1], '\r');
    }
  }
}

TEST(HttpResponseInfo, HeadersInOrder) {
  HttpResponseInfo r;
  r.server_software = "srv 1";
  r.content_text = "{}";
  r.content_type = "application/json";
  r.char_set = "utf-8";
  r.cache_control = "no-cache, no-store, must-revalidate";
  r.pragma = "no-cache";
  r.expires = kDate;
  r.custom_headers.add("Alt-Svc", "h2=\":443\"");
  HttpCookie& c = r.cookies.emplace_back();
  c.name = "IDHTTPSESSIONID";
  c.value = "ABC";
  c.path = "/";
  // keep_alive is false, so the head ends with "Connection: close" after the custom line.
  std::string head = head_of(r, true, false);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\n"
            "Server: srv 1\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 2\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\n"
            "Pragma: no-cache\r\n"
            "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Set-Cookie: IDHTTPSESSIONID=ABC; Path=/\r\n"
            "Alt-Svc: h2=\":443\"\r\n"
            "Connection: close\r\n\r\n");
  HttpResponseInfo k;
  // The last argument marks an HTTP/1.0 client, the case in which keep-alive has to be written
  // out.
  EXPECT_NE(head_of(k, true, true, true).find("Connection: keep-alive\r\n"), std::string::npos);
}

TEST(HttpResponseInfo, RealmMakesA401Challenge) {
  HttpResponseInfo r;
  // The status is left at 200 on purpose: the realm alone has to change it, and the status line
  // and default body must follow.
  r.auth_realm = "qirWebSockets 2025.5.0";
  std::string head = head_of(r, true);
  EXPECT_EQ(r.response_no, 401);
  EXPECT_NE(head.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos);
  EXPECT_NE(head.find("WWW-Authenticate: Basic realm=\"qirWebSockets 2025.5.0\"\r\n"), std::string::npos);
  EXPECT_EQ(r.content_text, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
}

TEST(HttpResponseInfo, StatedLengthNeverContradictsTheContent) {
  HttpResponseInfo r;
  r.content_stream = std::make_unique<std::istringstream>("12345");
  // One of the five bytes is already read, so 4 are left to send. That size wins over the stated
  // 99.
  r.content_stream->seekg(1);
  r.content_length = 99;
  EXPECT_NE(head_of(r, true).find("Content-Length: 4\r\n"), std::string::npos);
  HttpResponseInfo h;  // HEAD answer stating the size of the resource
  h.content_length = 1234;
  h.content_type = "image/png";
  // With a body allowed, the default body would be filled in and its size sent in place of 1234.
  EXPECT_NE(head_of(h, false).find("Content-Length: 1234\r\n"), std::string::npos);
}

TEST(HttpResponseInfo, HeadTextIsTheFieldListWritten) {
  // The head is written in place; it must read as the status line, the
  // lines of header_fields() and the framing fields, for every kind of
  // field, cleaning included, and every framing choice.
  struct Case {
    // Covers plain, closing, HTTP/1.0 and chunked framing, two statuses without a body, and -1,
    // which checks that a negative number is written as it is.
    int status;
    bool keep_alive, http10, chunked;
  } framings[] = {{200, true, false, false}, {200, false, false, false}, {200, true, true, false},
                  {200, true, false, true},  {204, true, false, false},  {304, false, true, false},
                  {404, false, false, true}, {-1, true, false, false}};
  for (const auto& f : framings) {
    HttpResponseInfo r;
    r.response_no = f.status;
    r.server_software = "srv\r\n 1";
    r.content_text = "{}";
    r.content_type = "application/json";
    r.cache_control = "no-cache\nX: y";
    r.location = "/a";
    r.pragma = "no-cache";
    r.content_encoding = "identity";
    r.expires = kDate;
    r.last_modified = kDate;
    // apply_defaults() is not called in this test, so the realm adds its challenge field but
    // leaves the status as set. The 404 row goes without that field.
    r.auth_realm = f.status == 404 ? "" : "realm";
    r.custom_headers.add_line("X-Info: a\r\nInjected: yes");
    r.custom_headers.add_line("\r\n");  // nothing left: no line
    r.custom_headers.add_line("X-Plain:no-blank");
    HttpCookie& c = r.cookies.emplace_back();
    c.name = "n";
    c.value = "v\r\n";
    r.date = kDate;
    r.response_no = f.status;
    // Repeats the rule inside head_text(), so the expected list leaves out Content-Length in the
    // same cases.
    const bool no_length = f.chunked || status_without_body(f.status);
    std::string want = "HTTP/1.1 " + std::to_string(f.status) + " " + r.reason() + "\r\n";
    const HeaderList fields = r.header_fields(!no_length);
    for (const auto& line : fields.lines()) want += line + "\r\n";
    if (f.chunked) want += "Transfer-Encoding: chunked\r\n";
    if (!f.keep_alive)
      want += "Connection: close\r\n";
    else if (f.http10)
      want += "Connection: keep-alive\r\n";
    want += "\r\n";
    EXPECT_EQ(r.head_text(f.keep_alive, f.http10, f.chunked), want) << "status " << f.status;
    // Checks the expected text itself: a header_fields() that let an empty line through would
    // otherwise go unnoticed when both sides agree.
    EXPECT_EQ(want.find("\r\n\r\n"), want.size() - 4);
  }
}

TEST(HttpResponseInfo, FieldsOneByOneMatchTheFieldList) {
  // Answers whose fields need cleaning, trimming or parsing: each_field
  // gives what header_fields() reads back, in the same order.
  const auto cases = [] {
    // Built in place, because the stream pointer makes the class impossible to copy and an
    // initializer list would need copies.
    std::vector<HttpResponseInfo> v(4);
    v[0].server_software = "srv 1";
    v[0].content_text = "{}";
    v[0].content_type = " application/json ";
    v[0].custom_headers.add_line("X-Info: a\r\nInjected: yes");
    v[0].custom_headers.add_line("X-Plain:no-blank");
    v[0].custom_headers.add_line("no colon here");
    v[0].cache_control = "no-cache\nX: y";
    v[0].location = "/a\r\n";
    // The value stays empty, so the field reads "n=".
    v[0].cookies.emplace_back().name = "n";
    v[1].auth_realm = "realm";
    v[1].expires = kDate;
    v[1].last_modified = kDate;
    v[1].date = kDate;
    v[2].content_shared = std::make_shared<const std::string>(std::string(3000, 'x'));
    v[2].content_encoding = "gzip";
    v[2].pragma = "no-cache";
    v[3].content_length = 1234;  // a HEAD answer
    return v;
  }();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Copied field by field, again because of the stream pointer, so that apply_defaults() works
    // on a fresh object. A field newly set in the cases above has to be copied here as well, or it
    // is not tested.
    HttpResponseInfo r = [&] {
      HttpResponseInfo c;
      c.server_software = cases[i].server_software;
      c.content_text = cases[i].content_text;
      c.content_type = cases[i].content_type;
      c.custom_headers = cases[i].custom_headers;
      c.cache_control = cases[i].cache_control;
      c.location = cases[i].location;
      c.cookies = cases[i].cookies;
      c.auth_realm = cases[i].auth_realm;
      c.expires = cases[i].expires;
      c.last_modified = cases[i].last_modified;
      // Without a fixed date each writer would take the current time, and the two could fall into
      // different seconds.
      c.date = cases[i].date ? cases[i].date : std::optional<HttpResponseInfo::TimePoint>(kDate);
      c.content_shared = cases[i].content_shared;
      c.content_encoding = cases[i].content_encoding;
      c.pragma = cases[i].pragma;
      c.content_length = cases[i].content_length;
      return c;
    }();
    // Case 3 is the HEAD answer: no default body, so the stated 1234 stays the length.
    r.apply_defaults(i != 3);
    for (const bool with_length : {true, false}) {
      const HeaderList list = r.header_fields(with_length);
      std::vector<std::pair<std::string, std::string>> want, got;
      for (size_t k = 0; k < list.size(); ++k) want.emplace_back(list.name_at(k), list.value_at(k));
      // The views may end with the call, so the pairs store strings of their own.
      r.each_field(with_length, [&](std::string_view n, std::string_view v) { got.emplace_back(n, v); });
      EXPECT_EQ(got, want) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace plat
