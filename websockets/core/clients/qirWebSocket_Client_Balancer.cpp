// The WebSocket client's session request and its load-balancer look-up.
#include "websockets/core/clients/qirWebSocket_Client.h"

#include "platform/runtime/Crypto.h"
#include "websockets/core/clients/qirHTTP_Client.h"
#include "websockets/core/protocol/qirJSON.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/core/clients/qirWebSocket_Client_Internal.h"

namespace qir {

using namespace wsclient;

// ---- session and balancer ----

std::string TqirWSClient::GetSessionURL() {
  return std::string(TLS ? "https://" : "http://") + Host + ":" + std::to_string(Port) + "/qir/req/auth/session/" +
         Authentication.User + "/" + Authentication.Password;
}

// Session request and balancer look-up both go through here, so they share the same proxy, TLS
// options, user agent and read time-out of 10000. Call it before Get.
void TqirWSClient::PrepareHTTP(TqirIdHTTP& aHttp) {
  if (Proxy.Enabled) aHttp.Proxy.Assign(Proxy);
  aHttp.TLSOptions.Assign(TLSOptions);
  aHttp.ReadTimeout = 10000;
  aHttp.Request().user_agent = kqirHTTPUserAgent;
}

bool TqirWSClient::DoSessionRequest() {
  TqirIdHTTP http;
  PrepareHTTP(http);
  const std::string body = http.Get(GetSessionURL());
  std::vector<std::string> lines;
  // Splits at LF and drops one CR before it, so "a\r\nb" gives "a" and "b". A final line break
  // adds no empty line, because p then equals the size and the loop ends.
  for (size_t p = 0; p < body.size();) {
    size_t q = body.find('\n', p);
    if (q == std::string::npos) q = body.size();
    std::string line = body.substr(p, q - p);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    p = q + 1;
  }
  // The reply's first three lines are ID, extensions and protocols, in that order; they are taken
  // together or not at all.
  if (lines.size() >= 3) {
    Authentication.Session.ID = lines[0];
    Authentication.Session.Extensions = lines[1];
    Authentication.Session.Protocols = lines[2];
  }
  return !Authentication.Session.ID.empty();
}

// Asks the balancer first and falls back to a random entry of the server list. The choice is left
// in Host, Port and TLS, which keep their values when neither source gives a usable server.
void TqirWSClient::DoLoadBalancer() {
  bool answered = false;
  if (!LoadBalancer.Host.empty()) {
    try {
      TqirIdHTTP http;
      PrepareHTTP(http);
      const std::string answer = http.Get(std::string(LoadBalancer.TLS ? "https" : "http") + "://" + LoadBalancer.Host +
                                          ":" + std::to_string(LoadBalancer.Port) + "/qir@lb@client@get@binding");
      if (!answer.empty()) {
        // A server binding: {"method", "protocol", "host", "port", "ssl"}.
        TqirJSON json;
        json.Read(answer);
        auto host = json.GetNode("host");
        auto port = json.GetNode("port");
        auto tls = json.GetNode("ssl");
        if (!host || !port || host->GetValue().empty())
          throw TqirWSException("Load balancer: no server binding in the answer.");
        // Text that is no number makes stoi throw, which ends in the same handler as the other bad
        // answers. Host, Port and TLS are set only after all checks, so a refused answer changes
        // none of them.
        const int value = std::stoi(port->GetValue());
        if (value <= 0 || value > 65535) throw TqirWSException("Load balancer: invalid port in the answer.");
        Host = host->GetValue();
        Port = value;
        TLS = tls && tls->GetValue() == "true";
        answered = true;
      }
    } catch (const std::exception& e) {
      TqirWSLoadBalancerErrorEvent h;
      {
        // The handler is copied under the lock and called after its release, so user code never
        // runs while handlersMu_ is held here.
        std::lock_guard l(handlersMu_);
        h = onLoadBalancerError_;
      }
      if (h) h(this, e.what());
    }
  }
  if (answered || LoadBalancer.Servers.empty()) return;
  // Ten independent draws, repeats included: an entry that fails to parse or has no host costs one
  // draw. The limit ends the loop even when the whole list is unusable.
  for (int i = 0; i < 10; ++i) {
    uint32_t r = 0;
    plat::random_fill(&r, sizeof(r));
    const auto& entry = LoadBalancer.Servers[r % LoadBalancer.Servers.size()];
    std::string scheme, host;
    bool tls = false;
    int port = 0;
    try {
      if (!ParseWebSocketUrl(entry, scheme, host, tls, port) || host.empty()) continue;
    } catch (...) {
      continue;
    }
    Host = host;
    // Port 0 from the parser stands for no port given, so the default follows TLS: 443 with it, 80
    // without.
    Port = port ? port : (tls ? 443 : 80);
    TLS = tls;
    return;
  }
}

}  // namespace qir
