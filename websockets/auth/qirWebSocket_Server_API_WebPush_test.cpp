/*
 * Drives the push API in process: Request builds a request by hand, passes it to
 * DoCustomHTTPRequest and returns the answer, so no server or socket takes part. Tests then
 * compare the response with the state left in Subscriptions(). TestPush swaps name resolution for
 * FakeDNS and delivery for a record of what would be sent, which makes broadcasts and failures
 * repeatable. The last WebPushAPI test uses the plain class instead, so that the library's own
 * endpoint check runs during a send. Each test builds its own API object and shares no
 * subscriptions with the others.
 */
#include "websockets/auth/qirWebSocket_Server_API_WebPush.h"

#include <gtest/gtest.h>

#include "platform/http/HttpRequestInfo.h"

#include <map>
#include <set>
#include <stdexcept>

namespace qir {
namespace {

// Has to remain a valid P-256 point, since the tests that expect 200 subscribe with it by default.
// Changing a character can make those subscriptions fail with 400.
constexpr const char* kP256dh =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
// A second valid key, different from kP256dh, so that a test can tell which of two posted keys was
// stored.
constexpr const char* kOtherP256dh =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
// 22 base64url characters carry 132 bits, which is 16 bytes and 4 spare bits: the length the API
// requires of the secret.
constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

// Values are pasted in without JSON escaping, so a quote or backslash in an argument would break
// the body. The endpoint and keys sit one level down, under "subscription".
std::string SubscriptionJSON(const std::string& endpoint, const std::string& p256dh = kP256dh,
                             const std::string& auth = kAuth) {
  return R"({"subscription":{"endpoint":")" + endpoint + R"(","expirationTime":null,"keys":{"p256dh":")" + p256dh +
         R"(","auth":")" + auth + R"("}}})";
}

// Every name resolves to a public address unless listed in `names`; nothing
// asks a name server.
struct FakeDNS {
  // Host name to raw address bytes, not to dotted text.
  std::map<std::string, std::string> names;
  bool operator()(const std::string& host, std::vector<std::string>& out) const {
    auto it = names.find(host);
    if (it != names.end()) {
      out.push_back(it->second);
      return true;
    }
    // Address literals as the system reads them (no name server involved).
    if (host.find_first_not_of("0123456789abcdefx.:") == std::string::npos) return ResolvePushHost(host, out);
    out.push_back(std::string("\x5d\xb8\xd8\x22", 4));
    return true;
  }
};

// Sends are recorded; endpoints listed in `failing` raise.
class TestPush : public TqirWSServer_API_WebPush {
 public:
  // Resolver stores its own copy of this FakeDNS, with an empty names map. A test that must change
  // an answer later has to install a resolver that refers to its own object.
  TestPush() { Resolver = FakeDNS{}; }
  std::vector<std::string> sent;
  std::set<std::string> failing;

 protected:
  // Throws before recording, so a failing endpoint does not show up in sent. The exception text
  // reaches the broadcast's exception handler, where tests compare it.
  void DoSendNotification(const TqirHTTP_API_WebPush_PushSubscription& s, const std::string& text) override {
    if (failing.count(s.Endpoint)) throw std::runtime_error("410 Gone");
    sent.push_back(s.Endpoint + " " + text);
  }
};

// The method follows from the body: empty means GET, anything else POST, so an empty POST cannot
// be made here. Calls that leave out the address count as one client, which matters once the limit
// per address is low.
TqirHTTPResponse Request(TqirWSServer_API_WebPush& api, const std::string& document, const std::string& body = {},
                         bool* handled = nullptr, const std::string& address = "192.0.2.1") {
  // The request holds just a pointer to this local, so it must live until DoCustomHTTPRequest has
  // returned.
  plat::HttpRequestInfo raw;
  raw.remote_ip = address;
  TqirHTTPRequest req;
  req.Raw = &raw;
  req.Document = document;
  req.Method = body.empty() ? "GET" : "POST";
  req.Content = body;
  TqirHTTPResponse res;
  const bool h = api.DoCustomHTTPRequest(req, res);
  if (handled) *handled = h;
  return res;
}

// Paths are requested in changed letter case, yet must reach the same answers. The generated texts
// have to name the configured paths, and no "<#" marker may be left in them.
TEST(WebPushAPI, ServesPageScriptWorkerAndKeyInAnyLetterCase) {
  TestPush api;
  api.WebPush.VAPID.DER.PublicKey = kOtherP256dh;
  struct Case {
    const char* document;
    const char* type;
    const char* contains;
  };
  for (const Case& c :
       {Case{"/QIRWEBPUSH.HTML", "text/html; charset=utf-8", "src=\"/qirWebPush.js\""},
        Case{"/qirwebpush.js", "application/javascript; charset=utf-8", "'/qirWebPushServiceWorker.js'"},
        Case{"/qirWebPush.js", "application/javascript; charset=utf-8", "'/qirWebPush/subscription'"},
        Case{"/qirWebPushServiceWorker.js", "application/javascript; charset=utf-8", "notificationclick"},
        Case{"/qirWebPush/Key/Public", "text/html; charset=utf-8", kOtherP256dh}}) {
    bool handled = false;
    TqirHTTPResponse res = Request(api, c.document, {}, &handled);
    EXPECT_TRUE(handled) << c.document;
    EXPECT_EQ(res.Code, 200);
    EXPECT_EQ(res.ContentType, c.type);
    EXPECT_NE(res.Content.find(c.contains), std::string::npos) << c.document << "\n" << res.Content;
    EXPECT_EQ(res.Content.find("<#"), std::string::npos) << c.document;
  }
  // Starts as true so that the false expected below can come only from the call.
  bool handled = true;
  Request(api, "/other.html", {}, &handled);
  EXPECT_FALSE(handled);
}

// A disabled endpoint is reported as not handled rather than answered with an error. Replacement
// lines are joined by CRLF with none after the last, so two lines give one break.
TEST(WebPushAPI, EndpointSettingsMoveDisableAndReplaceAnswers) {
  TestPush api;
  api.WebPush.Endpoints.Home.Enabled = false;
  bool handled = true;
  Request(api, "/qirWebPush.html", {}, &handled);
  EXPECT_FALSE(handled);
  api.WebPush.Endpoints.Home.Enabled = true;
  api.WebPush.Endpoints.Home.Content = {"<p>mine</p>", "<p>two</p>"};
  EXPECT_EQ(Request(api, "/qirWebPush.html").Content, "<p>mine</p>\r\n<p>two</p>");
  api.WebPush.Endpoints.Subscription.Endpoint = "/push/sub";
  api.WebPush.Endpoints.VAPIDPublicKey.Endpoint = "/push/key";
  // Fetched after the paths were changed: the script must be built from the current settings, or
  // browsers would post to the old paths.
  const std::string js = Request(api, "/qirWebPush.js").Content;
  EXPECT_NE(js.find("'/push/sub'"), std::string::npos);
  EXPECT_NE(js.find("'/push/key'"), std::string::npos);
}

TEST(WebPushAPI, SubscriptionIsRecordedOnceWithTheFirstKeys) {
  TestPush api;
  EXPECT_EQ(Request(api, "/qirWebPush/subscription", SubscriptionJSON("https://push.example.net/a")).Code, 200);
  // The same endpoint with another key is still answered with 200, but the stored item keeps the
  // first key.
  EXPECT_EQ(Request(api, "/qirWebPush/subscription", SubscriptionJSON("https://push.example.net/a", kOtherP256dh)).Code,
            200);
  ASSERT_EQ(api.Subscriptions().Count(), 1);
  auto item = std::static_pointer_cast<TqirWebPushSubscription>(api.Subscriptions().GetItem(0));
  EXPECT_EQ(item->Endpoint(), "https://push.example.net/a");
  EXPECT_EQ(item->PublicKey, kP256dh);
  EXPECT_EQ(item->AuthSecret, kAuth);
  EXPECT_EQ(Request(api, "/qirWebPush/unsubscription", SubscriptionJSON("https://push.example.net/a")).Code, 200);
  EXPECT_EQ(api.Subscriptions().Count(), 0);
}

TEST(WebPushAPI, SubscriptionsThatCannotBeSentToAreRefused) {
  TestPush api;
  int events = 0;
  api.OnWebPushSubscription = [&](TqirWSServer_API_WebPush&, TqirHTTP_API_WebPush_PushSubscription&, int32_t&) {
    ++events;
  };
  // Besides answering 400, none of these bodies may reach the event handler, so events stays 0.
  // The dotted and hexadecimal hosts consist of characters that FakeDNS passes on to
  // ResolvePushHost, so the system's reading of them is judged.
  for (const std::string& body :
       {SubscriptionJSON("file:///etc/passwd"), SubscriptionJSON("/relative"), SubscriptionJSON(""),
        SubscriptionJSON("http://push.example.net/x"), SubscriptionJSON("https://user:pw@push.example.net/x"),
        SubscriptionJSON("https://169.254.169.254/latest"), SubscriptionJSON("https://0x7f000001/"),
        SubscriptionJSON("https://[::1]:9989/api?action=resetpw"),
        SubscriptionJSON("https://push.example.net/" + std::string(3000, 'a')),
        SubscriptionJSON("https://e/x", kP256dh + std::string("AA")), SubscriptionJSON("https://e/x", "not-a-key"),
        SubscriptionJSON("https://e/x", kP256dh, "c2hvcnQ"),
        std::string(R"({"subscription":{"endpoint":"https://e/x"}})"), std::string("not json"),
        std::string(20000, ' ') + SubscriptionJSON("https://e/x")}) {
    TqirHTTPResponse res = Request(api, "/qirWebPush/subscription", body);
    EXPECT_EQ(res.Code, 400) << body.substr(0, 120);
  }
  EXPECT_EQ(api.Subscriptions().Count(), 0);
  EXPECT_EQ(events, 0);
}

TEST(WebPushAPI, SubscriptionEventDecidesBeforeRecording) {
  TestPush api;
  // No count can be -1, so a handler that did not run is noticed.
  int countSeen = -1;
  int32_t answer = 403;
  api.OnWebPushSubscription = [&](TqirWSServer_API_WebPush& s, TqirHTTP_API_WebPush_PushSubscription& sub,
                                  int32_t& code) {
    countSeen = s.Subscriptions().Count();
    EXPECT_EQ(sub.Endpoint, "https://push.example.net/b");
    EXPECT_EQ(code, 200);
    code = answer;
  };
  struct Case {
    int32_t code;
    int recorded;
  };
  // The refused codes come first, while the list is empty; 201 comes last because it records. With
  // 201 earlier, the later rounds would find a subscription and countSeen would no longer be 0.
  // 199 tests the lower edge of the 200-299 range.
  for (const Case& c : {Case{403, 0}, Case{500, 0}, Case{199, 0}, Case{201, 1}}) {
    answer = c.code;
    TqirHTTPResponse res = Request(api, "/qirWebPush/subscription", SubscriptionJSON("https://push.example.net/b"));
    EXPECT_EQ(res.Code, c.code);
    EXPECT_EQ(countSeen, 0);
    EXPECT_EQ(api.Subscriptions().Count(), c.recorded) << c.code;
  }
}

// With 1, 2 and 3 subscribed and 2 failing, the visits run 3, 2, 1 and sent holds 3 and 1. The
// failure must not stop the broadcast before it gets to 1.
TEST(WebPushAPI, BroadcastVisitsLastFirstAndDropsFailedSubscriptions) {
  TestPush api;
  for (const char* e : {"https://p/1", "https://p/2", "https://p/3"})
    ASSERT_EQ(Request(api, "/qirWebPush/subscription", SubscriptionJSON(e)).Code, 200);
  api.failing = {"https://p/2"};
  std::vector<std::string> reported;
  bool keep = true;
  api.OnWebPushSendNotificationException = [&](TqirWSServer_API_WebPush&, TqirHTTP_API_WebPush_PushSubscription& s,
                                               const std::exception& e, bool& remove) {
    reported.push_back(s.Endpoint + " " + e.what());
    // Otherwise remove stays as it was passed in, so the second broadcast shows that removal is
    // the default.
    if (keep) remove = false;
  };
  TqirWebPushMessage msg;
  msg.Title = "T";
  api.BroadcastNotification(msg);
  EXPECT_EQ(api.sent, (std::vector<std::string>{R"(https://p/3 {"title":"T"})", R"(https://p/1 {"title":"T"})"}));
  EXPECT_EQ(api.Subscriptions().Count(), 3);  // the handler kept it
  keep = false;
  api.sent.clear();
  api.BroadcastNotification("plain");
  EXPECT_EQ(api.sent, (std::vector<std::string>{"https://p/3 plain", "https://p/1 plain"}));
  // Unlike sent, reported is not cleared between the broadcasts, hence one entry from each.
  EXPECT_EQ(reported, (std::vector<std::string>{"https://p/2 410 Gone", "https://p/2 410 Gone"}));
  EXPECT_EQ(api.Subscriptions().Count(), 2);
  EXPECT_FALSE(api.Subscriptions().GetItem("https://p/2"));
}

TEST(WebPushMessageJSON, MembersOnlyWhenSet) {
  struct Case {
    TqirWebPushMessage m;
    const char* json;
  };
  auto make = [](const char* t, const char* b, const char* i, const char* u) {
    TqirWebPushMessage m;
    m.Title = t;
    m.Body = b;
    m.Icon = i;
    m.Url = u;
    return m;
  };
  // The comparison is on exact text, so member order counts too. Without a Url the whole "data"
  // object is left out, not written empty.
  const Case cases[] = {
      {make("", "", "", ""), "{}"},
      {make("Hi \"you\"", "", "", ""), R"({"title":"Hi \"you\""})"},
      {make("T", "B", "/i.png", "https://x/y"),
       R"({"title":"T","body":"B","icon":"/i.png","data":{"url":"https://x/y"}})"},
      {make("", "", "", "/u"), R"({"data":{"url":"/u"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.AsJSON(), c.json);
}

// A flood of subscriptions from one address holds its share only; a full
// list drops its oldest subscription.
TEST(WebPushAPI, SubscriptionsAreBoundedInAllAndPerAddress) {
  TestPush api;
  api.WebPush.MaxSubscriptions = 10;
  api.WebPush.MaxSubscriptionsPerAddress = 3;
  ASSERT_EQ(Request(api, "/qirWebPush/subscription", SubscriptionJSON("https://push.example.net/ann")).Code, 200);
  // Each of the 500 gets 200. From the fourth on, a new one pushes out this address's oldest,
  // leaving f497, f498 and f499. With ann that makes 4, below the total of 10, so ann is not
  // touched.
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(Request(api, "/qirWebPush/subscription", SubscriptionJSON("https://push.example.net/f" + std::to_string(i)),
                      nullptr, "198.51.100.7")
                  .Code,
              200);
  EXPECT_EQ(api.Subscriptions().AddressCount("198.51.100.7"), 3u);
  EXPECT_EQ(api.Subscriptions().Count(), 4);
  EXPECT_TRUE(api.Subscriptions().GetItem("https://push.example.net/ann"));
  EXPECT_TRUE(api.Subscriptions().GetItem("https://push.example.net/f499"));
  // Twenty addresses with one subscription apiece stay under the limit per address, so only the
  // total applies: 4 + 20 is 14 too many, and the 14 oldest go, leaving m10 to m19.
  for (int i = 0; i < 20; ++i)
    Request(api, "/qirWebPush/subscription", SubscriptionJSON("https://push.example.net/m" + std::to_string(i)), nullptr,
            "10.0.0." + std::to_string(i));
  EXPECT_EQ(api.Subscriptions().Count(), 10);
  EXPECT_TRUE(api.Subscriptions().GetItem("https://push.example.net/m19"));
}

// A name that resolved to a public address at subscription time and to a
// private one later is refused when sending, before any connection.
TEST(WebPushAPI, EndpointsAreCheckedAgainWhenSending) {
  TqirWSServer_API_WebPush api;
  FakeDNS dns;
  // Captures dns by reference; assigning dns itself would store a copy that misses the change to
  // names below.
  api.Resolver = [&dns](const std::string& h, std::vector<std::string>& out) { return dns(h, out); };
  ASSERT_EQ(Request(api, "/qirWebPush/subscription", SubscriptionJSON("https://rebind.example/x")).Code, 200);
  // The explicit length is needed because the bytes include zeros: without it the string would end
  // after the first byte.
  dns.names["rebind.example"] = std::string("\x7f\x00\x00\x01", 4);
  TqirHTTP_API_WebPush_PushSubscription sub;
  sub.Endpoint = "https://rebind.example/x";
  sub.PublicKey = kP256dh;
  sub.AuthSecret = kAuth;
  try {
    api.SendNotification(sub, std::string("hi"));
    // FAIL returns from the test rather than throwing, so the catch below cannot swallow it.
    FAIL() << "sent";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Push Subscription Endpoint host rebind.example is not a public address.");
  }
  // A broadcast reports it and drops the subscription.
  std::vector<std::string> reported;
  // Leaves the bool alone, so the default applies and the subscription is dropped.
  api.OnWebPushSendNotificationException = [&](TqirWSServer_API_WebPush&, TqirHTTP_API_WebPush_PushSubscription& s,
                                               const std::exception& e, bool&) {
    reported.push_back(s.Endpoint + " " + e.what());
  };
  api.BroadcastNotification(std::string("hi"));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(api.Subscriptions().Count(), 0);
}

}  // namespace
}  // namespace qir
