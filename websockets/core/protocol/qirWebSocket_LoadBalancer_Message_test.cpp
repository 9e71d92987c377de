/*
 * Pins down the wire format of the load balancer messages and the way their readers treat bad
 * input. Written messages are compared byte by byte and read back, and malformed ones must throw
 * ELoadBalancerMessage. Member order and spacing are part of the compared strings, so reordering
 * the AddPair calls breaks these tests. Several tests also check what must stay unchanged: the
 * caller's stream after a write, and the object or stream after a refused read.
 */
#include "websockets/core/protocol/qirWebSocket_LoadBalancer_Message.h"

#include <string>

#include <gtest/gtest.h>

#include "websockets/core/protocol/qirJSON.h"

namespace qir {
namespace {

TEST(LoadBalancerMessage, TextBroadcastBytes) {
  TqirWSLoadBalancerMessage m;
  m.Text = "hi";
  m.Channel = "news";
  // 068 counts the JSON only: 64 characters with empty members and 4 for "news". The text "hi"
  // follows uncounted.
  EXPECT_EQ(m.Write(), R"(068{"guid":"","channel":"news","protocol":"","include":"","exclude":""}hi)");
}

TEST(LoadBalancerMessage, TextWriteBytes) {
  TqirWSLoadBalancerMessage m;
  m.Guid = "g1";
  m.Text = "hello";
  EXPECT_EQ(m.Write(), R"(066{"guid":"g1","channel":"","protocol":"","include":"","exclude":""}hello)");
}

TEST(LoadBalancerMessage, TextRoundTripAndEmptyText) {
  TqirWSLoadBalancerMessage m;
  // The length covers the whole rest of the message, so the text is empty and the request still
  // valid.
  m.Read(R"(066{"guid":"g1","channel":"","protocol":"","include":"","exclude":""})");
  EXPECT_EQ(m.Guid, "g1");
  EXPECT_EQ(m.Text, "");
  // Reads into the same object: the old "g1" must give way to the empty Guid.
  m.Read(R"(068{"guid":"","channel":"news","protocol":"","include":"","exclude":""}hi)");
  EXPECT_EQ(m.Guid, "");
  EXPECT_EQ(m.Channel, "news");
  EXPECT_EQ(m.Text, "hi");
}

// Quotes, braces and backslashes in a channel stay one string value; the
// object keeps exactly its five members and reads back unchanged.
TEST(LoadBalancerMessage, StringsAreEscaped) {
  // The first value tries to close its string and add a second "guid"; the others bring nested
  // JSON, a backslash, a control character and UTF-8.
  const std::string cases[] = {
      R"(a","guid":"forged)", "{\"guid\":\"x\"}", "[1,2]", "back\\slash", "line\nbreak", "caf\xC3\xA9",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    TqirWSLoadBalancerMessage m;
    m.Guid = "own";
    m.Channel = c;
    m.Protocol = c;
    m.Include = c;
    m.Exclude = c;
    m.Text = "t";
    const std::string w = m.Write();
    // Cuts the JSON out by its length field, so that the checks below look at the written object
    // without relying on Read.
    const size_t n = std::stoul(w.substr(0, 3));
    auto doc = GetJSONInstance();
    doc->Read(w.substr(3, n));
    // A value that broke out of its quotes would add a member or change "guid".
    EXPECT_EQ(doc->GetCount(), 5);
    EXPECT_EQ(doc->GetNode("guid")->GetValue(), "own");
    EXPECT_EQ(doc->GetNode("channel")->GetJSONType(), qirJSONString);
    TqirWSLoadBalancerMessage r;
    r.Read(w);
    EXPECT_EQ(r.Guid, "own");
    EXPECT_EQ(r.Channel, c);
    EXPECT_EQ(r.Protocol, c);
    EXPECT_EQ(r.Include, c);
    EXPECT_EQ(r.Exclude, c);
    EXPECT_EQ(r.Text, "t");
  }
}

TEST(LoadBalancerMessage, JSONPartOfThousandIsRefused) {
  TqirWSLoadBalancerMessage m;
  // 64 characters of empty members; a channel of 935 makes 999, 936 makes 1000.
  m.Channel = std::string(935, 'c');
  // 64 + 935 = 999, the largest length that three digits can hold; it must still be written and
  // read back.
  const std::string ok = m.Write();
  EXPECT_EQ(ok.substr(0, 3), "999");
  TqirWSLoadBalancerMessage r;
  r.Read(ok);
  EXPECT_EQ(r.Channel, m.Channel);
  m.Channel += 'c';
  EXPECT_THROW(m.Write(), ELoadBalancerMessage);
  // Escaping counts: 468 quotes are 936 characters on the wire.
  m.Channel = std::string(468, '"');
  // 936 + 64 = 1000, one too many, although the channel itself holds just 468 characters.
  EXPECT_THROW(m.Write(), ELoadBalancerMessage);
}

TEST(LoadBalancerMessage, MalformedTextRequestsThrow) {
  const std::string good = R"({"guid":"","channel":"","protocol":"","include":"","exclude":""})";
  const std::string cases[] = {
      "",
      "06",
      "6x" + good,
      "-66" + good,
      " 66" + good,
      "999" + good,                                                             // passes the end
      "065" + good,                                                             // cuts the object
      "005hello",                                                               // not JSON
      R"(010["a","b"])",                                                        // not an object
      R"(052{"guid":"","channel":"","protocol":"","include":""})",              // lacks exclude
      R"(065{"guid":1,"channel":"","protocol":"","include":"","exclude":""})",  // wrong type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    TqirWSLoadBalancerMessage m;
    // A known value in the target shows that a refused message changes nothing.
    m.Guid = "keep";
    // Only the exception type is compared, so a row passes whichever check refuses it first. For
    // "999" that is the length test, since just 64 characters follow.
    EXPECT_THROW(m.Read(c), ELoadBalancerMessage);
    EXPECT_EQ(m.Guid, "keep");
  }
}

TEST(LoadBalancerBinary, WriteLeavesCallerStream) {
  TqirWSLoadBalancerBinary b;
  b.Guid = "ab";
  plat::MemoryStream data(std::string("xyz"));
  // A position in the middle must neither shorten the request, which holds all of "xyz", nor be
  // moved by the write.
  data.seek(2);
  plat::MemoryStream req;
  b.Write(data, req);
  EXPECT_EQ(req.bytes(), "0000000002abxyz");
  // Ten digits, two bytes of Guid and three of payload.
  EXPECT_EQ(req.size(), 15u);
  EXPECT_EQ(req.position(), 0u);
  EXPECT_EQ(data.bytes(), "xyz");
  EXPECT_EQ(data.position(), 2u);
  b.Guid.clear();
  // An empty Guid still takes up the ten digits; the payload then starts at byte 10.
  EXPECT_EQ(b.Write("xyz"), "0000000000xyz");
}

TEST(LoadBalancerBinary, Read) {
  TqirWSLoadBalancerBinary b;
  plat::MemoryStream s(std::string("0000000002abxyz"));
  // Read uses up the length and the Guid, and the stream keeps the payload alone.
  b.Read(s);
  EXPECT_EQ(b.Guid, "ab");
  EXPECT_EQ(s.bytes(), "xyz");
  EXPECT_EQ(s.position(), 0u);

  plat::MemoryStream bc(std::string("0000000000xyz"));
  b.Read(bc);
  // The "ab" from the first read must not survive reading a broadcast.
  EXPECT_EQ(b.Guid, "");
  EXPECT_EQ(bc.size(), 13u);
  EXPECT_EQ(bc.position(), 10u);
}

TEST(LoadBalancerBinary, MalformedThrows) {
  // In order: nothing, nine bytes, a letter in the field, a sign in the field, and a length of 9
  // with 5 bytes left.
  const std::string cases[] = {"", "000000000", "00000000x2abxyz", "-000000002ab", "0000000009abxyz"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    TqirWSLoadBalancerBinary b;
    plat::MemoryStream s(c);
    EXPECT_THROW(b.Read(s), ELoadBalancerMessage);
    // The checks run before the stream is changed, so a refused request is still there in full.
    EXPECT_EQ(s.bytes(), c);
  }
}

TEST(LoadBalancerConnection, WriteAndRead) {
  TqirWSLoadBalancerClientConnection c;
  c.Active = true;
  c.Guid = "g";
  c.IP = "127.0.0.1";
  // Written raw, the quote would end the string and the brace the object; the expected text has
  // the quote escaped.
  c.Channel = R"(x"}{)";
  c.Protocol = "chat";
  const std::string w = c.Write();
  EXPECT_EQ(
      w,
      R"({"method":"qir@lb@client@connection","active":true,"guid":"g","ip":"127.0.0.1","channel":"x\"}{","protocol":"chat"})");
  TqirWSLoadBalancerClientConnection r;
  r.Read(w);
  EXPECT_TRUE(r.Active);
  EXPECT_EQ(r.Channel, c.Channel);
  EXPECT_EQ(r.IP, "127.0.0.1");
  // "method" is not looked at.
  r.Read(R"({"active":false,"guid":"h","ip":"","channel":"","protocol":""})");
  EXPECT_FALSE(r.Active);
  EXPECT_EQ(r.Guid, "h");
  // A string is not taken for a boolean.
  EXPECT_THROW(r.Read(R"({"active":"yes","guid":"h","ip":"","channel":"","protocol":""})"), ELoadBalancerMessage);
  EXPECT_THROW(r.Read(R"({"guid":"h","ip":"","channel":"","protocol":""})"), ELoadBalancerMessage);
  // The ready announcement is plain text, so a receiver has to recognise it before trying the JSON
  // readers.
  EXPECT_THROW(r.Read("qir@lb@server@ready"), ELoadBalancerMessage);
  c.Clear();
  EXPECT_FALSE(c.Active);
  EXPECT_EQ(c.Channel, "");
}

TEST(LoadBalancerBinding, UrlAndFormat) {
  TqirWSLoadBalancerServerBinding b;
  b.Host = "h";
  b.Port = 8443;
  b.SSL = true;
  b.Protocol = "p";
  EXPECT_EQ(b.URL(), "https://h:8443");
  EXPECT_EQ(b.Write(), R"({"method":"qir@lb@server@binding","protocol":"p","host":"h","port":8443,"ssl":true})");
  TqirWSLoadBalancerServerBinding r;
  r.Read(b.Write());
  EXPECT_EQ(r.Port, 8443);
  EXPECT_TRUE(r.SSL);
  EXPECT_EQ(r.Host, "h");
  r.SSL = false;
  // SSL changes the scheme only; the port is printed as it is.
  EXPECT_EQ(r.URL(), "http://h:8443");
  // In order: a port in quotes, a port beyond int32_t, a missing "ssl", and a lone brace.
  const std::string bad[] = {
      R"({"protocol":"","host":"h","port":"80","ssl":false})",
      R"({"protocol":"","host":"h","port":99999999999,"ssl":false})",
      R"({"protocol":"","host":"h","port":80})",
      "{",
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c);
    EXPECT_THROW(r.Read(c), ELoadBalancerMessage);
  }
}

TEST(LoadBalancerServerData, Format) {
  TqirWSLoadBalancerServerData d;
  d.Guid = "{G}";
  // Braces need no escape inside a JSON string, so the Guid appears unchanged.
  EXPECT_EQ(d.Write(), R"({"method":"qir@lb@server@data","guid":"{G}"})");
  TqirWSLoadBalancerServerData r;
  r.Read(d.Write());
  EXPECT_EQ(r.Guid, "{G}");
}

TEST(LoadBalancerJSON, Unescape) {
  EXPECT_EQ(JSONUnescapeString(R"(a\"b\\c\/\n\u00e9\ud83d\ude00)"), "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  // Half a surrogate pair is no error: it becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(JSONUnescapeString(R"(\ud800)"), "\xEF\xBF\xBD");
  // An unknown escape letter, too few hex digits and a backslash at the very end do throw.
  EXPECT_THROW(JSONUnescapeString(R"(\x)"), ELoadBalancerMessage);
  EXPECT_THROW(JSONUnescapeString(R"(\u12)"), ELoadBalancerMessage);
  EXPECT_THROW(JSONUnescapeString("\\"), ELoadBalancerMessage);
}

}  // namespace
}  // namespace qir
