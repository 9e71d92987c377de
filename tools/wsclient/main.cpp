// wsclient: a WebSocket (or plain TCP) client on TqirWSClient.
//
//   wsclient URL [--protocol LIST] [--origin ORIGIN] [--basic USER:PASS]
//            [--deflate] [--utf8] [--clean]
//            [--bearer TOKEN] [--ca FILE] [--proxy URL] [--lb HOST:PORT]
//            [--lb-server URL]...
//            [--heartbeat INTERVAL TIMEOUT] [--log FILE [--raw] [--unmask]]
//            [--schannel [--verify] [--cert-hash HEX] [--cert FILE --pass PW]]
//
// --deflate offers permessage-deflate; --utf8 checks received text and
// close reasons for valid UTF-8; --clean ends protocol errors with a close
// frame.
// --schannel runs TLS on the SChannel engine: --verify checks the server
// with the certificate stores, --cert-hash HEX offers the client
// certificate of that SHA-1 hash from the MY store, --cert FILE --pass PW
// the one of a PFX file.
// URL is ws://, wss://, tcp:// or tcps://. Each line on stdin is sent as a
// text message (in tcp sessions as the line and LF); "!bin N" sends N bytes
// (byte i is i mod 256), "!close CODE" closes with that code. At the end of
// stdin the client closes with 1000, waits for the peer's close and exits 0.
// Prints one line per event: "open PROTOCOL", "text MESSAGE", "binary SIZE
// SHA256", "closed CODE", "error MESSAGE". Exits 1 when it never opened.
// --proxy takes http://[user:pass@]host:port, socks4://, socks4a:// or
// socks5://[user:pass@]host:port. Redirects are followed. --lb asks that
// balancer for the server; --lb-server (repeatable) lists servers to pick
// from when it does not answer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime/Crypto.h"
#include "websockets/core/clients/qirWebSocket_Client.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "tools/common/ToolArgs.h"

using namespace qir;

namespace {
std::mutex outMu;
std::mutex stateMu;
std::condition_variable stateCv;
bool opened = false, failed = false, closed = false;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(outMu);
  std::cout << line << std::endl;
}

constexpr const char* kUsage =
    "usage: wsclient URL [--protocol LIST] [--origin ORIGIN] [--basic USER:PASS] [--bearer TOKEN]\n"
    "                [--ca FILE] [--proxy URL] [--lb HOST:PORT] [--lb-server URL]...\n"
    "                [--heartbeat INTERVAL TIMEOUT]\n"
    "                [--log FILE [--raw] [--unmask]]\n"
    "                [--schannel [--verify] [--cert-hash HEX] [--cert FILE --pass PW]]\n";

void Usage() {
  std::cerr << kUsage;
  std::exit(2);
}

// scheme://[user:pass@]host:port
bool ParseProxy(const std::string& url, TqirWSProxy_Options& p) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (scheme == "http")
    p.ProxyType = TwsProxy::pxyHTTP;
  else if (scheme == "socks4")
    p.ProxyType = TwsProxy::pxySocks4;
  else if (scheme == "socks4a")
    p.ProxyType = TwsProxy::pxySocks4A;
  else if (scheme == "socks5")
    p.ProxyType = TwsProxy::pxySocks5;
  else
    return false;
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = cred.find(':');
    p.Username = cred.substr(0, colon);
    if (colon != std::string::npos) p.Password = cred.substr(colon + 1);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  p.Host = rest.substr(0, colon);
  p.Port = std::stoi(rest.substr(colon + 1));
  p.Enabled = true;
  return true;
}

template <class Pred>
bool WaitFor(Pred pred, int ms) {
  std::unique_lock<std::mutex> l(stateMu);
  return stateCv.wait_for(l, std::chrono::milliseconds(ms), pred);
}
}  // namespace

int main(int argc, char** argv) {
  tools::AnswerHelp(argc, argv, kUsage);
  if (argc < 2) Usage();
  TqirWSClient client;
  client.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  std::string url, protocols;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--protocol") {
      protocols = next();
    } else if (a == "--deflate") {
      client.Extensions().PerMessage_Deflate.Enabled = true;
    } else if (a == "--clean") {
      client.Options.CleanDisconnect = true;
    } else if (a == "--utf8") {
      client.Options.ValidateUTF8 = true;
    } else if (a == "--origin") {
      client.Options.Origin = next();
    } else if (a == "--basic") {
      const std::string v = next();
      const auto colon = v.find(':');
      client.Authentication.Enabled = true;
      client.Authentication.URL.Enabled = false;
      client.Authentication.Basic.Enabled = true;
      client.Authentication.User = v.substr(0, colon);
      client.Authentication.Password = colon == std::string::npos ? "" : v.substr(colon + 1);
    } else if (a == "--bearer") {
      client.Authentication.Enabled = true;
      client.Authentication.URL.Enabled = false;
      client.Authentication.Token.Enabled = true;
      client.Authentication.Token.AuthToken = next();
    } else if (a == "--ca") {
      client.TLSOptions.RootCertFile = next();
      client.TLSOptions.VerifyCertificate = true;
    } else if (a == "--proxy") {
      if (!ParseProxy(next(), client.Proxy)) Usage();
    } else if (a == "--schannel") {
      client.TLSOptions.IOHandler = TwsTLSIOHandler::iohSChannel;
    } else if (a == "--verify") {
      client.TLSOptions.VerifyCertificate = true;
    } else if (a == "--cert-hash") {
      client.TLSOptions.SChannel_Options.CertHash = next();
    } else if (a == "--cert") {
      client.TLSOptions.CertFile = next();
    } else if (a == "--pass") {
      client.TLSOptions.Password = next();
    } else if (a == "--lb") {
      const std::string v = next();
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) Usage();
      client.LoadBalancer.Enabled = true;
      client.LoadBalancer.Host = v.substr(0, colon);
      client.LoadBalancer.Port = std::stoi(v.substr(colon + 1));
    } else if (a == "--lb-server") {
      client.LoadBalancer.Enabled = true;
      client.LoadBalancer.Servers.push_back(next());
    } else if (a == "--heartbeat") {
      client.HeartBeat().Enabled = true;
      client.HeartBeat().Interval = std::stoi(next());
      client.HeartBeat().Timeout = std::stoi(next());
    } else if (a == "--log") {
      client.LogFile().Enabled = true;
      client.LogFile().FileName = next();
      client.LogFile().UnMaskFrames = false;
    } else if (a == "--raw") {
      client.LogFile().Raw = true;
    } else if (a == "--unmask") {
      client.LogFile().UnMaskFrames = true;
    } else if (!a.empty() && a[0] == '-') {
      Usage();
    } else {
      url = a;
    }
  }
  if (url.empty()) Usage();
  try {
    client.SetURL(url);
  } catch (const std::exception& e) {
    Say(std::string("error ") + e.what());
    return 1;
  }
  const bool tcp = !client.Specifications().RFC6455;

  client.SetOnConnect([](const TqirWSConnectionPtr& c) {
    Say("open " + c->Protocol());
    std::lock_guard<std::mutex> l(stateMu);
    opened = true;
    stateCv.notify_all();
  });
  client.SetOnMessage([](const TqirWSConnectionPtr&, const std::string& text) { Say("text " + text); });
  client.SetOnBinary([](const TqirWSConnectionPtr&, plat::MemoryStream& data) {
    Say("binary " + std::to_string(data.size()) + " " + plat::sha256_hex(data.view()));
  });
  client.SetOnDisconnect([](const TqirWSConnectionPtr& c, int32_t code) {
    std::lock_guard<std::mutex> l(stateMu);
    // No close code at all: the connection ended without a close frame.
    if (!code) code = c->CloseCode.load();
    if (opened && !closed) Say("closed " + std::to_string(code ? code : 1006));
    closed = true;
    stateCv.notify_all();
  });
  auto onError = [](const std::string& text) {
    // A peer that closes the socket after its close frame is no error.
    std::lock_guard<std::mutex> l(stateMu);
    if (opened && text == "Connection Closed Gracefully.") return;
    Say("error " + text);
    if (!opened) failed = true;
    stateCv.notify_all();
  };
  client.SetOnError([onError](const TqirWSConnectionPtr&, const std::string& e) { onError(e); });
  client.SetOnException([onError](const TqirWSConnectionPtr&, const std::exception& e) { onError(e.what()); });

  // Protocol objects take the component's handlers when they are made.
  for (size_t s = 0; s <= protocols.size();) {
    auto p = protocols.find(',', s);
    if (p == std::string::npos) p = protocols.size();
    if (p > s) client.RegisterProtocol(protocols.substr(s, p - s));
    s = p + 1;
  }

  client.SetActive(true);
  if (!WaitFor([] { return opened || failed; }, 30000) || !opened) {
    if (!failed) Say("error no connection");
    client.SetActive(false);
    return 1;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    auto c = client.Connection();
    if (!c) break;
    if (line.rfind("!bin ", 0) == 0) {
      const size_t n = std::stoul(line.substr(5));
      std::string bytes(n, '\0');
      for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<char>(k % 256);
      plat::MemoryStream s(std::move(bytes));
      client.WriteData(s);
    } else if (line.rfind("!close ", 0) == 0) {
      try {
        c->Close(std::stoi(line.substr(7)));
      } catch (const std::exception&) {
      }
      WaitFor([] { return closed; }, 10000);
      break;
    } else {
      client.WriteData(tcp ? line + "\n" : line);
    }
  }
  if (auto c = client.Connection()) {
    if (tcp) {
      client.SetActive(false);
    } else {
      // The peer may have ended the connection meanwhile: nothing to close.
      try {
        c->Close(1000);
      } catch (const std::exception&) {
      }
      if (!WaitFor([] { return closed; }, 10000)) client.SetActive(false);
    }
  }
  WaitFor([] { return closed; }, 2000);
  {
    std::lock_guard<std::mutex> l(stateMu);
    if (!closed) Say("closed 1006");
    closed = true;
  }
  client.SetActive(false);
  std::cout.flush();
  return 0;
}
