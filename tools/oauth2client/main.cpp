// oauth2client: gets one OAuth2 access token with the library's client.
//
//   oauth2client --grant code|pkce|client_credentials|password --auth URL --token URL
//                --client-id ID [--client-secret S] [--scope "a b"] [--user U] [--password P]
//                [--port N] [--ca FILE] [--browser CMD] [--refresh] [--timeout SECONDS]
//
// Prints "token TYPE VALUE" per reported token and "error ERROR DESCRIPTION"
// per reported error; "timer N" when the refresh timer is set. Ends after
// the token (with --refresh: after the refreshed one) or an error; exit 0
// with a token, 1 otherwise.
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "websockets/auth/qirHTTP_OAuth2_Client.h"
#include "tools/common/ToolArgs.h"

namespace {

constexpr const char* kUsage =
    "usage: oauth2client --grant code|pkce|client_credentials|password --auth URL --token URL "
    "--client-id ID [--client-secret S] [--scope TEXT] [--user U] [--password P] [--port N] "
    "[--ca FILE] [--browser CMD] [--refresh] [--timeout SECONDS]\n";

[[noreturn]] void Usage() {
  std::cerr << kUsage;
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  qir::tools::AnswerHelp(argc, argv, kUsage);
  qir::TqirHTTPComponentClient_OAuth2 c;
  bool refresh = false;
  int timeout = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (s == "--grant") {
      const std::string g = next();
      using G = qir::TqirOAuth2GrantTypes;
      if (g == "code")
        c.OAuth2Options.GrantType = G::auth2Code;
      else if (g == "pkce")
        c.OAuth2Options.GrantType = G::auth2CodePKCE;
      else if (g == "client_credentials")
        c.OAuth2Options.GrantType = G::auth2ClientCredentials;
      else if (g == "password")
        c.OAuth2Options.GrantType = G::auth2ResourceOwnerPassword;
      else
        Usage();
    } else if (s == "--auth")
      c.AuthorizationServerOptions.AuthURL = next();
    else if (s == "--token")
      c.AuthorizationServerOptions.TokenURL = next();
    else if (s == "--client-id")
      c.OAuth2Options.ClientId = next();
    else if (s == "--client-secret")
      c.OAuth2Options.ClientSecret = next();
    else if (s == "--scope") {
      std::string sc = next();
      for (auto& ch : sc)
        if (ch == ' ') ch = '\n';
      c.AuthorizationServerOptions.Scope = sc;
    } else if (s == "--user")
      c.OAuth2Options.Username = next();
    else if (s == "--password")
      c.OAuth2Options.Password = next();
    else if (s == "--port")
      c.LocalServerOptions.Port = std::atoi(next().c_str());
    else if (s == "--ca") {
      c.HTTPClientOptions.TLSOptions.RootCertFile = next();
      c.HTTPClientOptions.TLSOptions.VerifyCertificate = true;
    } else if (s == "--browser")
      c.BrowserCommand = next();
    else if (s == "--refresh")
      refresh = true;
    else if (s == "--timeout")
      timeout = std::atoi(next().c_str());
    else
      Usage();
  }
  c.HTTPClientOptions.TLSOptions.Version = qir::TwsTLSVersions::tlsUndefined;

  std::mutex m;
  std::condition_variable cv;
  int tokens = 0;
  bool failed = false;
  c.OnAuthToken = [&](auto&, const std::string& type, const std::string& token, const std::string&) {
    std::lock_guard lk(m);
    std::cout << "token " << type << " " << token << std::endl;
    ++tokens;
    cv.notify_all();
  };
  c.OnAuthTokenError = [&](auto&, const std::string& error, const std::string& desc, const std::string&) {
    std::lock_guard lk(m);
    std::cout << "error " << error << " " << desc << std::endl;
    failed = true;
    cv.notify_all();
  };
  c.OnTimerSet = [&](int64_t secs) {
    std::lock_guard lk(m);
    std::cout << "timer " << secs << std::endl;
  };
  try {
    c.Start();
  } catch (const std::exception& e) {
    std::cout << "error exception " << e.what() << std::endl;
    return 1;
  }
  const int want = refresh ? 2 : 1;
  bool ok;
  {
    std::unique_lock lk(m);
    ok = cv.wait_for(lk, std::chrono::seconds(timeout), [&] { return failed || tokens >= want; });
    if (!ok) std::cout << "error timeout no token" << std::endl;
    ok = ok && !failed;
  }
  c.Stop();
  return ok ? 0 : 1;
}
