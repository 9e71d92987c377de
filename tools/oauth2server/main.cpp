// oauth2server --cert PEM --key PEM [--port N]
//              --app NAME --redirect URI [--client-id ID --client-secret S]
//              [--expires SECONDS] [--no-refresh] [--grants code,client_credentials]
//              [--no-pkce] [--user name=password]...
// An HTTPS server with one OAuth2 app; the sign-in accepts the given users.
// "/protected" answers 200 "ok" to a request with a valid bearer token.
// Prints "port N", "client_id ID" and "client_secret S"; ends on "quit" or
// the end of its input.
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/runtime/Crypto.h"
#include "websockets/auth/qirHTTP_OAuth2_Server.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "tools/common/ServerArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {

// Reads its options into local settings, registers one app with the OAuth2 component, ties that
// component to an HTTPS server and runs until stdin says stop. For a sign-in, the component calls
// back into main, which checks the name and password against the users map. The settings are made
// before SetActive(true). The client id and secret are printed once the server has started, since
// either may have been generated here.
constexpr const char* kUsage =
    "usage: oauth2server --cert PEM --key PEM [--port N]\n"
    "                    --app NAME --redirect URI [--client-id ID --client-secret S]\n"
    "                    [--expires SECONDS] [--no-refresh] [--grants code,client_credentials]\n"
    "                    [--no-pkce] [--user name=password]...\n"
    "An HTTPS server with one OAuth2 app; the sign-in accepts the given users.\n"
    "\"/protected\" answers 200 \"ok\" to a request with a valid bearer token.\n"
    "Prints \"port N\", \"client_id ID\" and \"client_secret S\"; ends on \"quit\" or\n"
    "the end of its input.\n";

// Splits the list at commas and skips empty items, so "code,,client_credentials" gives two grants.
// An empty list gives an empty set; any other name goes to args.Fail.
TqirOAuth2AllowedGrantTypes Grants(const tools::ToolArgs& args, const std::string& list) {
  TqirOAuth2AllowedGrantTypes out;
  std::stringstream in(list);
  std::string g;
  while (std::getline(in, g, ',')) {
    if (g == "code")
      out.insert(TqirOAuth2GrantTypes::auth2Code);
    else if (g == "client_credentials")
      out.insert(TqirOAuth2GrantTypes::auth2ClientCredentials);
    else if (!g.empty())
      args.Fail("unknown grant " + g);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  tools::ToolArgs args(argc, argv, kUsage, 1, "oauth2server: ");
  // Declared before server, which is given its address below, so it outlives the server when main
  // returns.
  TqirHTTPComponentServer_OAuth2 oauth2;
  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(0);
  server.Bindings() = {{"127.0.0.1", 0, plat::IpVersion::V4}};
  std::string app, redirect, clientId, secret;
  int expires = 3600;
  bool refresh = true;
  TqirOAuth2AllowedGrantTypes grants = DefaultOAuth2AllowedGrantTypes();
  TqirHTTPOAuth2Server_Options options;
  std::map<std::string, std::string> users;
  while (args.Next()) {
    const std::string a = args.Arg();
    // The two flags without a value are handled before args.Value(), which would otherwise take
    // the next option as their value.
    if (a == "--no-refresh") {
      refresh = false;
      continue;
    }
    if (a == "--no-pkce") {
      options.PKCE = false;
      continue;
    }
    // --cert, --key and --port have no branch below, so CertOption has to see each option before
    // its value is read.
    if (tools::CertOption(args, server)) continue;
    const std::string v = args.Value();
    if (a == "--app")
      app = v;
    else if (a == "--redirect")
      redirect = v;
    else if (a == "--client-id")
      clientId = v;
    else if (a == "--client-secret")
      secret = v;
    else if (a == "--expires")
      expires = args.Int(v);
    else if (a == "--grants")
      grants = Grants(args, v);
    else if (a == "--user") {
      // The first '=' splits, so "ann=a=b" sets the password "a=b". An empty password is accepted,
      // an empty name is not, and a repeated name replaces the earlier password.
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) args.Fail("--user needs name=password");
      users[v.substr(0, eq)] = v.substr(eq + 1);
    } else
      args.Unknown();
  }
  if (server.SSLOptions.CertFile.empty() || server.SSLOptions.KeyFile.empty())
    args.Fail("--cert and --key are required");
  if (app.empty() || redirect.empty()) args.Fail("--app and --redirect are required");
  // Each is filled in by itself: with only --client-id given, the secret is still a new GUID.
  if (clientId.empty()) clientId = NewGuidText();
  if (secret.empty()) secret = NewGuidText();
  oauth2.Apps().AddApp(app, redirect, clientId, secret, expires, refresh, grants);
  oauth2.SetOAuth2Options(options);
  oauth2.OnOAuth2Authentication = [&users](const auto&, const auto&, const std::string& user,
                                           const std::string& password, bool& authenticated) {
    auto it = users.find(user);
    // The end() test comes first because an unknown user has no password to read.
    // constant_time_equal keeps the time of the comparison from showing where two passwords
    // differ.
    authenticated = it != users.end() && plat::constant_time_equal(it->second, password);
  };

  server.SSL = true;
  server.Authentication.Enabled = true;
  server.Authentication.OAuth.OAuth2 = &oauth2;
  server.SetKeepAlive(false);
  server.SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    if (rq.document == "/protected") {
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
    std::cerr << "oauth2server: start failed: " << e.what() << "\n";
    return 1;
  }
  auto b = server.ActiveBindings();
  std::cout << "port " << (b.empty() ? 0 : b.front().port) << "\nclient_id " << clientId << "\nclient_secret " << secret
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line))
    if (line == "quit") break;
  // The sign-in callback holds users by reference, and users is destroyed before server, so the
  // server is stopped while the map still exists.
  server.SetActive(false);
  return 0;
}
