// webpush: the library's Web Push sender and subscription API from the
// command line, for tests.
//
//   webpush encrypt --ua-public B64 --auth B64 [--as-private B64 --as-public B64]
//                   [--salt B64] TEXT
//       prints the "aes128gcm" body in base64url
//   webpush send --endpoint URL --p256dh B64 --auth B64 --vapid-key PEM
//                [--mailto M] [--ca-file PEM] TEXT
//       sends one notification; prints "sent" or "error MESSAGE"
//   webpush serve [--port N] --vapid-key PEM [--mailto M] [--refuse-code N]
//                 [--ca-file PEM]
//       a WebSocket+HTTP server with the Web Push API; prints "port N" and
//       "subscribed ENDPOINT", "unsubscribed ENDPOINT",
//       "send-error ENDPOINT MESSAGE"; reads "broadcast TEXT", "count"
//       (answers "subscriptions N") and "quit" on stdin. --refuse-code makes
//       the subscription event answer that code; --trust-origin ORIGIN[,ORIGIN]
//       exempts https push services from the address rules; --basic USER:PASSWORD
//       turns the server's Basic authentication on.
//
// PEM: a file holding the VAPID P-256 private key; its DER forms come from it.
// --ca-file: CA certificates trusted for push services beside the system's.
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "websockets/auth/qirHTTP_API_WebPush.h"
#include "websockets/auth/qirWebSocket_Server_API_WebPush.h"
#include "tools/common/ToolArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(outMu);
  std::cout << line << std::endl;
}

constexpr const char* kUsage =
    "usage: webpush encrypt --ua-public B64 --auth B64 [--as-private B64 --as-public B64]\n"
    "                       [--salt B64] TEXT\n"
    "           prints the \"aes128gcm\" body in base64url\n"
    "       webpush send --endpoint URL --p256dh B64 --auth B64 --vapid-key PEM\n"
    "                    [--mailto M] [--ca-file PEM] TEXT\n"
    "           sends one notification; prints \"sent\" or \"error MESSAGE\"\n"
    "       webpush serve [--port N] --vapid-key PEM [--mailto M] [--refuse-code N]\n"
    "                     [--ca-file PEM] [--trust-origin ORIGIN[,ORIGIN]] [--basic USER:PASSWORD]\n"
    "           a WebSocket+HTTP server with the Web Push API; prints \"port N\" and one\n"
    "           line per subscription event; reads \"broadcast TEXT\", \"count\", \"quit\".\n";

int Usage() {
  std::cerr << "usage: webpush encrypt|send|serve ...\n";
  return 2;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Options "--name value" into a map; the one argument left is the text.
bool ParseArgs(int argc, char** argv, int first, std::map<std::string, std::string>& opts, std::string& text,
               bool& haveText) {
  for (tools::ToolArgs args(argc, argv, kUsage, first); args.Next();) {
    const std::string a = args.Arg();
    if (a.rfind("--", 0) == 0) {
      opts[a.substr(2)] = args.Value();
    } else if (!haveText) {
      text = a;
      haveText = true;
    } else {
      std::cerr << "unexpected argument " << a << "\n";
      return false;
    }
  }
  return true;
}

int Encrypt(std::map<std::string, std::string>& o, const std::string& text) {
  TqirHTTP_API_WebPush_Message m;
  m.UAPublicKey = o["ua-public"];
  m.AuthSecret = o["auth"];
  m.ASPrivateKey = o["as-private"];
  m.ASPublicKey = o["as-public"];
  if (o.count("salt")) m.SetSalt(o["salt"]);
  TBytes body = m.EncryptPayload(text);
  std::cout << EncodeBase64Url(body) << std::endl;
  return 0;
}

int Send(std::map<std::string, std::string>& o, const std::string& text) {
  TqirHTTP_API_WebPush_Client c;
  try {
    c.VAPID.LoadFromPEM(ReadFile(o["vapid-key"]));
    if (o.count("mailto")) c.VAPID.Details.MailTo = o["mailto"];
    if (o.count("ca-file")) c.WebPushOptions.TLSOptions.RootCertFile = o["ca-file"];
    TqirHTTP_API_WebPush_PushSubscription s;
    s.Endpoint = o["endpoint"];
    s.PublicKey = o["p256dh"];
    s.AuthSecret = o["auth"];
    c.SendNotification(s, text);
    Say("sent");
    return 0;
  } catch (const std::exception& e) {
    Say(std::string("error ") + e.what());
    return 1;
  }
}

int Serve(std::map<std::string, std::string>& o) {
  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(o.count("port") ? std::stoi(o["port"]) : 0);
  TqirWSServer_API_WebPush push;
  push.WebPush.VAPID.LoadFromPEM(ReadFile(o["vapid-key"]));
  if (o.count("mailto")) push.WebPush.VAPID.Details.MailTo = o["mailto"];
  // --trust-origin: origins (comma-separated) exempt from the address rules,
  // such as a test's local push service.
  if (o.count("trust-origin")) {
    std::stringstream list(o["trust-origin"]);
    for (std::string origin; std::getline(list, origin, ',');)
      if (!origin.empty()) push.WebPush.TrustedOrigins.push_back(origin);
  }
  // --basic USER:PASSWORD: the server's Basic authentication, for every request.
  if (o.count("basic")) {
    const std::string creds = o["basic"];
    server.Authentication.Enabled = true;
    server.Authentication.Basic.Enabled = true;
    server.SetOnAuthentication([creds](const TqirWSConnectionPtr&, const std::string& user,
                                       const std::string& password, bool& ok) { ok = user + ":" + password == creds; });
  }
  if (o.count("ca-file")) push.WebPush.ClientOptions.TLSOptions.RootCertFile = o["ca-file"];
  const int refuse = o.count("refuse-code") ? std::stoi(o["refuse-code"]) : 0;
  push.OnWebPushSubscription = [refuse](TqirWSServer_API_WebPush&, TqirHTTP_API_WebPush_PushSubscription& s,
                                        int32_t& code) {
    if (refuse) {
      code = refuse;
      Say("refused " + s.Endpoint);
    } else {
      Say("subscribed " + s.Endpoint);
    }
  };
  push.OnWebPushUnsubscription = [](TqirWSServer_API_WebPush&, TqirHTTP_API_WebPush_PushSubscription& s, int32_t&) {
    Say("unsubscribed " + s.Endpoint);
  };
  push.OnWebPushSendNotificationException = [](TqirWSServer_API_WebPush&, TqirHTTP_API_WebPush_PushSubscription& s,
                                               const std::exception& e,
                                               bool&) { Say("send-error " + s.Endpoint + " " + e.what()); };
  push.SetServer(&server);
  server.SetOnStartup([&server](void*) {
    auto b = server.ActiveBindings();
    Say("port " + std::to_string(b.empty() ? 0 : b.front().port));
  });
  server.SetActive(true);
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      if (line.rfind("broadcast ", 0) == 0) {
        push.BroadcastNotification(line.substr(10));
        Say("broadcast done");
      } else if (line == "count") {
        Say("subscriptions " + std::to_string(push.Subscriptions().Count()));
      } else if (line == "quit") {
        break;
      }
    } catch (const std::exception& e) {
      Say(std::string("error ") + e.what());
    }
  }
  push.SetServer(nullptr);
  server.SetActive(false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tools::AnswerHelp(argc, argv, kUsage);
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  std::map<std::string, std::string> opts;
  std::string text;
  bool haveText = false;
  if (!ParseArgs(argc, argv, 2, opts, text, haveText)) return 2;
  try {
    if (cmd == "encrypt") return Encrypt(opts, text);
    if (cmd == "send") return Send(opts, text);
    if (cmd == "serve") return Serve(opts);
  } catch (const std::exception& e) {
    std::cerr << "error " << e.what() << "\n";
    return 1;
  }
  return Usage();
}
