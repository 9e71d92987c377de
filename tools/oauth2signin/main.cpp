// oauth2signin --cert PEM --key PEM [--port N] [--name NAME]
//              --client-id ID --client-secret S --authorize URL --token URL
//              [--scope "a b"] --login PATH --callback URL --private PATH
//              [--ca FILE] [--login-lifetime SECONDS]
// An HTTPS server that signs its users in through one OAuth2 provider. The
// private path answers 200 "ok" to a request with a live identifier (cookie
// or bearer token), else 401; other paths 404. Prints "port N"; the input
// line "tokens" prints "tokens N" (identifiers kept); ends on "quit" or the
// end of its input.
#include <iostream>
#include <string>

#include "websockets/auth/qirHTTP_OAuth2_Provider.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "oauth2signin: " << why << "\n";
  std::exit(2);
}

int ToInt(const std::string& s) {
  try {
    size_t n = 0;
    const int v = std::stoi(s, &n);
    if (n != s.size()) throw std::invalid_argument(s);
    return v;
  } catch (const std::exception&) {
    Usage("not a number: " + s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  TqirHTTPComponentServer_OAuth2_Provider provider;
  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(0);
  server.Bindings() = {{"127.0.0.1", 0, plat::IpVersion::V4}};
  std::string name = "provider", clientId, secret, authorize, token, scope, login, callback, privatePath;
  TqirHTTPOAuth2ServerProvider_Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--cert")
      server.SSLOptions.CertFile = v;
    else if (a == "--key")
      server.SSLOptions.KeyFile = v;
    else if (a == "--port")
      server.SetPort(ToInt(v));
    else if (a == "--name")
      name = v;
    else if (a == "--client-id")
      clientId = v;
    else if (a == "--client-secret")
      secret = v;
    else if (a == "--authorize")
      authorize = v;
    else if (a == "--token")
      token = v;
    else if (a == "--scope") {
      scope = v;
      for (auto& c : scope)
        if (c == ' ') c = '\n';
    } else if (a == "--login")
      login = v;
    else if (a == "--callback")
      callback = v;
    else if (a == "--private")
      privatePath = v;
    else if (a == "--ca") {
      options.HTTPClientOptions.TLSOptions.RootCertFile = v;
      options.HTTPClientOptions.TLSOptions.VerifyCertificate = true;
    } else if (a == "--login-lifetime")
      options.LoginLifetime = ToInt(v);
    else
      Usage("unknown option " + a);
  }
  if (server.SSLOptions.CertFile.empty() || server.SSLOptions.KeyFile.empty()) Usage("--cert and --key are required");
  if (clientId.empty() || authorize.empty() || token.empty() || login.empty() || callback.empty() ||
      privatePath.empty())
    Usage("--client-id, --authorize, --token, --login, --callback and --private are required");
  options.HTTPClientOptions.TLSOptions.Version = TwsTLSVersions::tlsUndefined;
  provider.SetOAuth2Options(options);
  provider.RegisterProvider(name, clientId, secret, authorize, token, scope, login, callback);
  provider.OnOAuth2IsPrivateEndpoint = [&privatePath](auto&, const std::string& aEndpoint, bool& IsPrivate) {
    IsPrivate = aEndpoint == privatePath;
  };
  // The default answer: the success page and the identifier's cookie.
  provider.OnOAuth2ProviderTokenValid = [](auto&, auto&, auto&, auto&) {};

  server.SSL = true;
  server.Authentication.Enabled = true;
  server.Authentication.OAuth.OAuth2Provider = &provider;
  server.SetKeepAlive(false);
  server.SetOnCommandGet([&privatePath](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    if (rq.document == privatePath) {
      rs.content_type = "text/plain";
      rs.content_text = "ok";
    } else {
      rs.response_no = 404;
      rs.response_text = "Not Found";
    }
  });
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "oauth2signin: start failed: " << e.what() << "\n";
    return 1;
  }
  auto b = server.ActiveBindings();
  std::cout << "port " << (b.empty() ? 0 : b.front().port) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "tokens") std::cout << "tokens " << provider.Tokens().Count() << std::endl;
  }
  server.SetActive(false);
  return 0;
}
