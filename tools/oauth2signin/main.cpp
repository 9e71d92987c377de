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
#include "tools/common/ServerArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {

constexpr const char* kUsage =
    "usage: oauth2signin --cert PEM --key PEM [--port N] [--name NAME]\n"
    "                    --client-id ID --client-secret S --authorize URL --token URL\n"
    "                    [--scope \"a b\"] --login PATH --callback URL --private PATH\n"
    "                    [--ca FILE] [--login-lifetime SECONDS]\n"
    "An HTTPS server that signs its users in through one OAuth2 provider. The\n"
    "private path answers 200 \"ok\" to a request with a live identifier (cookie\n"
    "or bearer token), else 401; other paths 404. Prints \"port N\"; the input\n"
    "line \"tokens\" prints \"tokens N\" (identifiers kept); ends on \"quit\" or the\n"
    "end of its input.\n";

}  // namespace

int main(int argc, char** argv) {
  tools::ToolArgs args(argc, argv, kUsage, 1, "oauth2signin: ");
  TqirHTTPComponentServer_OAuth2_Provider provider;
  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(0);
  server.Bindings() = {{"127.0.0.1", 0, plat::IpVersion::V4}};
  std::string name = "provider", clientId, secret, authorize, token, scope, login, callback, privatePath;
  TqirHTTPOAuth2ServerProvider_Options options;
  while (args.Next()) {
    const std::string a = args.Arg();
    if (tools::CertOption(args, server)) continue;
    const std::string v = args.Value();
    if (a == "--name")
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
      options.LoginLifetime = args.Int(v);
    else
      args.Unknown();
  }
  if (server.SSLOptions.CertFile.empty() || server.SSLOptions.KeyFile.empty())
    args.Fail("--cert and --key are required");
  if (clientId.empty() || authorize.empty() || token.empty() || login.empty() || callback.empty() ||
      privatePath.empty())
    args.Fail("--client-id, --authorize, --token, --login, --callback and --private are required");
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
