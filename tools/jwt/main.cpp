// jwt sign --alg ALG (--secret TEXT | --secret-file F | --key PEM) [claims]
//   prints the token.
// jwt verify [--secret TEXT | --secret-file F] [--rs-key PEM] [--es-key PEM]
//            [--leeway S] [--no-time]
//   reads a token on stdin; prints "valid" and the payload, or "invalid: ".
// jwt serve [--port N] [verify keys]
//   WebSocket and HTTP server with JWT authentication; prints "port N".
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "websockets/auth/qirHTTP_JWT.h"
#include "websockets/auth/qirHTTP_JWT_Server.h"
#include "tools/common/ToolArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {

// The first argument picks one of three commands: making a signed JWT, checking one from stdin, or
// running a server with JWT authentication. Sign fills a header, a payload and one key, while
// verify and serve set up the same JWT component through KeyOption. Bad arguments end the process
// with exit code 2 through Usage; a failed signing, check or server start returns 1. Serve blocks
// on stdin while the server works and stops it before returning.
constexpr const char* kUsage =
    "usage: jwt sign --alg ALG (--secret TEXT | --secret-file F | --key PEM) [--kid K]\n"
    "                [--iss I] [--sub S] [--aud A] [--jti J] [--iat T] [--exp T] [--nbf T]\n"
    "                [--claim name=value]...\n"
    "         prints the token.\n"
    "       jwt verify [--secret TEXT | --secret-file F] [--rs-key PEM] [--es-key PEM]\n"
    "                  [--leeway S] [--no-time]\n"
    "         reads a token on stdin; prints \"valid\" and the payload, or \"invalid: \".\n"
    "       jwt serve [--port N] [verify keys]\n"
    "         WebSocket and HTTP server with JWT authentication; prints \"port N\".\n";

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "jwt: " << why << "\n";
  std::exit(2);
}

// Binary mode keeps the bytes as they are, so a line break at the end of a secret file becomes
// part of the secret. An empty file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Usage("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t ToInt(const std::string& s) {
  try {
    size_t n = 0;
    const long long v = std::stoll(s, &n);
    // stoll stops at the first character it can't use, so the count must cover the whole text:
    // "12x" gives n = 2 against a size of 3 and is refused. Empty or out-of-range text makes stoll
    // itself throw.
    if (n != s.size()) throw std::invalid_argument(s);
    return v;
  } catch (const std::exception&) {
    Usage("not a number: " + s);
  }
}

int Sign(int argc, char** argv) {
  TqirHTTP_JWTHeader header;
  TqirHTTP_JWTPayload payload;
  std::string key;
  for (tools::ToolArgs args(argc, argv, kUsage, 2, "jwt: "); args.Next();) {
    const std::string a = args.Arg();
    const std::string v = args.Value();
    if (a == "--alg") {
      header.alg = TextToJWTAlgorithm(v);
      // A result of jwtNone counts as an unknown name, so this tool can't be asked to sign with
      // it.
      if (header.alg == jwtNone) Usage("unknown algorithm " + v);
    } else if (a == "--secret")
      key = v;
    else if (a == "--secret-file" || a == "--key")
      key = ReadFile(v);
    else if (a == "--kid")
      header.kid = v;
    else if (a == "--iss")
      payload.iss = v;
    else if (a == "--sub")
      payload.sub = v;
    else if (a == "--aud")
      payload.aud = v;
    else if (a == "--jti")
      payload.jti = v;
    else if (a == "--iat")
      payload.iat = ToInt(v);
    else if (a == "--exp")
      payload.exp = ToInt(v);
    else if (a == "--nbf")
      payload.nbf = ToInt(v);
    else if (a == "--claim") {
      // Only the first '=' splits, so "role=a=b" gives the name "role" and the value "a=b". "x="
      // is accepted with an empty value, while "=x" has no name and is refused.
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) Usage("--claim needs name=value");
      payload.AddKeyValue(v.substr(0, eq), v.substr(eq + 1));
    } else
      Usage("unknown option " + a);
  }
  if (header.alg == jwtNone) Usage("--alg is required");
  try {
    // --secret, --secret-file and --key all write to key, so the last one given is used.
    std::cout << JWTSign(header, payload, key) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "jwt: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Verify keys and options shared by verify and serve; returns false for an
// option it does not know.
bool KeyOption(TqirHTTPComponentServer_JWT& jwt, const std::string& a, const std::string& v) {
  // A reference, so the assignments below change the component itself. --secret and --secret-file
  // set the same field, and the later one wins.
  auto& algs = jwt.JWTOptions.Algorithms;
  if (a == "--secret")
    algs.HS.Secret = v;
  else if (a == "--secret-file")
    algs.HS.Secret = ReadFile(v);
  else if (a == "--rs-key")
    algs.RS.PublicKey = {ReadFile(v)};
  else if (a == "--es-key")
    algs.ES.PublicKey = {ReadFile(v)};
  else if (a == "--leeway")
    jwt.JWTOptions.Validations.Leeway = ToInt(v);
  else
    return false;
  return true;
}

int Verify(int argc, char** argv) {
  TqirHTTPComponentServer_JWT jwt;
  bool noTime = false;
  for (tools::ToolArgs args(argc, argv, kUsage, 2, "jwt: "); args.Next();) {
    const std::string a = args.Arg();
    if (a == "--no-time") {
      noTime = true;
      continue;
    }
    if (!KeyOption(jwt, a, args.Value())) args.Unknown();
  }
  std::string token;
  // Only the first line is read. The trim below drops carriage returns and spaces at its end,
  // which aren't part of the token.
  std::getline(std::cin, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  std::string header, payload, error;
  bool valid = false;
  // Validate hands its results back through the reference arguments, and this path catches its
  // exceptions itself. The other path gets payload and error from callbacks, which must be set
  // before IsJWTTokenValid runs.
  if (noTime) {
    try {
      valid = jwt.Validate(token, header, payload, error);
      if (!valid && error.empty()) error = "Invalid signature";
    } catch (const std::exception& e) {
      error = e.what();
    }
  } else {
    jwt.OnJWTAfterValidateToken = [&](auto&, auto&, auto&, const std::string&, const std::string& p,
                                      const std::string& e, bool&) {
      payload = p;
      error = e;
    };
    jwt.OnJWTException = [&](auto&, auto&, const std::exception& e) { error = e.what(); };
    valid = jwt.IsJWTTokenValid(nullptr, token);
  }
  if (valid) {
    std::cout << "valid\n" << payload << "\n";
    return 0;
  }
  std::cout << "invalid: " << error << "\n";
  return 1;
}

int Serve(int argc, char** argv) {
  // Declared before server, which is given its address below, so that it is destroyed after the
  // server.
  TqirHTTPComponentServer_JWT jwt;
  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(0);
  server.Bindings() = {{"127.0.0.1", 0, plat::IpVersion::V4}};
  for (tools::ToolArgs args(argc, argv, kUsage, 2, "jwt: "); args.Next();) {
    const std::string a = args.Arg();
    const std::string v = args.Value();
    if (a == "--port")
      server.SetPort(static_cast<int>(ToInt(v)));
    else if (!KeyOption(jwt, a, v))
      Usage("unknown option " + a);
  }
  server.Authentication.Enabled = true;
  server.Authentication.JWT.JWT = &jwt;
  server.SetKeepAlive(false);
  server.SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo&, plat::HttpResponseInfo& rs) {
    rs.content_type = "text/plain";
    rs.content_text = "ok";
  });
  server.SetOnMessage([](const TqirWSConnectionPtr& c, const std::string& text) { c->WriteData(text); });
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "jwt: start failed: " << e.what() << "\n";
    return 1;
  }
  auto b = server.ActiveBindings();
  // With port 0 the system picks a free port, so the number is read from the bindings once the
  // server is active. std::endl flushes it for a program waiting on a pipe.
  std::cout << "port " << (b.empty() ? 0 : b.front().port) << std::endl;
  std::string line;
  while (std::getline(std::cin, line))
    if (line == "quit") break;
  server.SetActive(false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tools::AnswerHelp(argc, argv, kUsage);
  if (argc < 2) Usage("usage: jwt sign|verify|serve [options]");
  const std::string cmd = argv[1];
  if (cmd == "sign") return Sign(argc, argv);
  if (cmd == "verify") return Verify(argc, argv);
  if (cmd == "serve") return Serve(argc, argv);
  Usage("unknown command " + cmd);
}
