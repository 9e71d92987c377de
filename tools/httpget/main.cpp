// httpget URL: one HTTP/1.x request with the library's client.
//
//   httpget [-X METHOD] [-d TEXT | -d @FILE] [-H "Name: value"]... [--ca FILE]
//           [--cert FILE --key FILE [--pass TEXT]] [--proxy URL] [-o FILE]
//           [--rest | --sse] [--schannel [--verify] [--cert-hash HEX]] URL
//
// --schannel runs TLS on the SChannel engine: --verify checks the server
// with the certificate stores, --cert-hash HEX offers the client
// certificate of that SHA-1 hash from the MY store, and --cert FILE
// --pass PW is a PFX file.
// Prints "HTTP <status> <reason>", the header lines, a blank line and the
// body (into FILE with -o). --rest sends through the REST client (redirects
// followed) and prints its result; --sse prints one JSON line
// {"event":...,"data":...} per server-sent event. --proxy takes
// http://, socks4://, socks4a:// or socks5:// URLs (user:password@ allowed).
// A failure prints "error <message>" and exits 1.
//
// --http2 sends the request with the HTTP/2 client (TLS for https:// URLs)
// and prints the answer the same way. --async (HTTP/2) queues every URL and
// prints "response <status> <path> <size> <sha256>" per answer, pushed ones
// too, ending 1 s after the last one. --mds FILE downloads URL into FILE
// through the metadata service object unless FILE exists, and prints
// "downloaded" or "present".
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/HttpClient.h"
#include "platform/http/HttpText.h"
#include "platform/runtime/Crypto.h"
#include "websockets/auth/qirWebAuthn_MDS.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/clients/qirHTTP_API.h"
#include "websockets/core/clients/qirHTTP2_Client.h"
#include "websockets/core/clients/qirHTTP_Client.h"
#include "tools/common/ToolArgs.h"

namespace {

// The parsed command line. Parse fills it once and the Run functions only read it; several keep
// references to it in callbacks, so it must outlive them.
struct Args {
  std::string url, method, data, output, proxy, ca, cert, key, pass, mds;
  std::string certHash;
  // hasData is kept apart from data so that an empty -d text still counts as a body.
  bool hasData = false, rest = false, sse = false, http2 = false, async = false, schannel = false, verify = false;
  std::vector<std::string> urls;
  std::vector<std::string> headers;
};

constexpr const char* kUsage =
    "usage: httpget [-X METHOD] [-d TEXT|@FILE] [-H \"Name: value\"]... [--ca FILE] [--cert FILE] "
    "[--key FILE] [--pass TEXT] [--proxy URL] [-o FILE] [--rest|--sse|--http2 [--async]|--mds FILE] "
    "[--schannel] [--verify] [--cert-hash HEX] URL...\n";

// Ends the process with code 2, which tells a wrong command line from a failed request, code 1. It
// exits directly and does not pass through the catch in main.
[[noreturn]] void Usage() {
  std::cerr << kUsage;
  std::exit(2);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line ends and zero bytes as they are in the file.
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads options and URLs in any order. A repeated option replaces its earlier value, except -H,
// which adds a header each time.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    // Takes the following argument as the option's value and moves i past it, so the loop does not
    // read it again. The value may itself begin with a dash.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (s == "-X")
      a.method = next();
    else if (s == "-d") {
      a.data = next();
      a.hasData = true;
      // With "-d @body.bin" the file's content replaces the text. A file that cannot be read
      // throws, so no request is sent.
      if (!a.data.empty() && a.data[0] == '@') a.data = ReadFile(a.data.substr(1));
    } else if (s == "-H")
      a.headers.push_back(next());
    else if (s == "-o")
      a.output = next();
    else if (s == "--proxy")
      a.proxy = next();
    else if (s == "--ca")
      a.ca = next();
    else if (s == "--cert")
      a.cert = next();
    else if (s == "--key")
      a.key = next();
    else if (s == "--pass")
      a.pass = next();
    else if (s == "--schannel")
      a.schannel = true;
    else if (s == "--verify")
      a.verify = true;
    else if (s == "--cert-hash")
      a.certHash = next();
    else if (s == "--rest")
      a.rest = true;
    else if (s == "--sse")
      a.sse = true;
    else if (s == "--http2")
      a.http2 = true;
    else if (s == "--async")
      a.async = a.http2 = true;
    else if (s == "--mds")
      a.mds = next();
    else if (!s.empty() && s[0] == '-')
      Usage();
    else
      a.urls.push_back(s);
  }
  // Only the asynchronous mode takes several URLs; the others use a.url alone.
  if (a.urls.empty() || (a.urls.size() > 1 && !a.async)) Usage();
  a.url = a.urls[0];
  // Without -X the body decides: POST with -d, otherwise GET.
  if (a.method.empty()) a.method = a.hasData ? "POST" : "GET";
  return a;
}

// Copies the TLS arguments into the client's options and must run before the request. SetTLS2 does
// the same for the HTTP/2 client, so a new TLS option belongs in both.
void SetTLS(qir::TqirIdHTTPTLS_Options& t, const Args& a) {
  t.Version = qir::TwsTLSVersions::tlsUndefined;
  if (!a.ca.empty()) {
    t.VerifyCertificate = true;
    t.RootCertFile = a.ca;
  }
  t.CertFile = a.cert;
  t.KeyFile = a.key;
  t.Password = a.pass;
  // Comes after the --ca block on purpose of order: with --schannel the value of --verify replaces
  // the VerifyCertificate set above.
  if (a.schannel) {
    t.IOHandler = qir::TwsTLSIOHandler::iohSChannel;
    t.VerifyCertificate = a.verify;
    t.SChannel_Options.CertHash = a.certHash;
  }
}

void SetProxy(qir::TqirIdHTTP& http, const Args& a) {
  if (a.proxy.empty()) return;
  const auto sep = a.proxy.find("://");
  if (sep == std::string::npos) throw std::runtime_error("proxy URL without scheme");
  const std::string scheme = a.proxy.substr(0, sep);
  std::string rest = a.proxy.substr(sep + 3);
  // Drops a path or closing slash before the port is read. A slash inside the credentials must
  // therefore be written as %2F.
  if (const auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  auto& p = http.Proxy;
  // The last @ ends the credentials, so one inside a password does not cut the host short.
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string cred = rest.substr(0, at);
    const auto colon = cred.find(':');
    // Decoded after the split, so %3A in a user name is not taken for the separator. Without a
    // colon, substr up to npos takes the whole text as the name.
    p.Username = plat::url_decode(cred.substr(0, colon));
    if (colon != std::string::npos) p.Password = plat::url_decode(cred.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  // A port is required for every scheme; no default is filled in. Searching from the end leaves
  // earlier colons in the host.
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("proxy URL without port");
  p.Host = rest.substr(0, colon);
  p.Port = std::stoi(rest.substr(colon + 1));
  if (scheme == "http")
    p.ProxyType = qir::TwsProxy::pxyHTTP;
  else if (scheme == "socks4")
    p.ProxyType = qir::TwsProxy::pxySocks4;
  else if (scheme == "socks4a")
    p.ProxyType = qir::TwsProxy::pxySocks4A;
  else if (scheme == "socks5" || scheme == "socks5h")
    p.ProxyType = qir::TwsProxy::pxySocks5;
  else
    throw std::runtime_error("unsupported proxy scheme " + scheme);
  p.Enabled = true;
}

// Prints status, headers and body in that order. With -o the body is left out, as RunPlain writes
// it to the file itself.
void PrintAnswer(const plat::HttpResponse& r, const std::string& body, const Args& a) {
  std::cout << "HTTP " << r.status << " " << r.reason << "\n";
  for (const auto& line : r.headers.lines()) std::cout << line << "\n";
  std::cout << "\n";
  if (a.output.empty()) std::cout << body;
  std::cout.flush();
}

// Sends one HTTP/1.x request. The body goes through a sink, either to the file as it arrives or
// into memory for printing. Any HTTP status, 404 included, returns 0; failures throw to main.
int RunPlain(const Args& a) {
  qir::TqirIdHTTP http;
  http.ReadTimeout = 60000;
  SetTLS(http.TLSOptions, a);
  SetProxy(http, a);
  for (const auto& h : a.headers) http.Request().custom_headers.add_line(h);
  std::ofstream file;
  if (!a.output.empty()) {
    // Opened before the request, so an unwritable path fails without contacting the server. An
    // existing file is emptied even if the request then fails.
    file.open(a.output, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + a.output);
  }
  std::string body;
  plat::HttpClient::BodySink sink = [&](std::string_view p) {
    if (file.is_open())
      file.write(p.data(), static_cast<std::streamsize>(p.size()));
    else
      body.append(p);
  };
  plat::HttpBody b = a.hasData ? plat::HttpBody::from_text(a.data) : plat::HttpBody{};
  try {
    http.DoRequest(a.method, a.url, b, sink);
    PrintAnswer(http.Response(), body, a);
  } catch (const plat::HttpStatusError& e) {
    // An error status is an answer like any other here.
    if (file.is_open()) file.write(e.body().data(), static_cast<std::streamsize>(e.body().size()));
    PrintAnswer(e.response(), e.body(), a);
  }
  if (file.is_open()) {
    // Closing writes out what is still buffered, so a full disk shows in the check that follows.
    file.close();
    if (!file) throw std::runtime_error("cannot write " + a.output);
  }
  return 0;
}

// Sends through the REST client, which returns only the body text; no status or headers are
// printed. With --sse the events are printed by the callback while the call is still running.
int RunRest(const Args& a) {
  qir::TqirHTTPAPI_client api;
  api.ReadTimeout = 60000;
  SetTLS(api.TLSOptions, a);
  // The REST client hands over its inner HTTP client here, which is where the proxy can be set.
  api.OnConfigureClient = [&](qir::TqirIdHTTP& http) { SetProxy(http, a); };
  if (a.sse) {
    api.OnHTTPAPISSE = [](qir::TqirHTTPAPI_client&, const std::string& ev, const std::string& data, bool&) {
      // Both texts are escaped, so an event with line breaks still takes one output line;
      // std::endl flushes it for a reader on a pipe.
      std::cout << "{\"event\":\"" << qir::EscapeJsonString(ev) << "\",\"data\":\"" << qir::EscapeJsonString(data)
                << "\"}" << std::endl;
    };
  }
  std::string result;
  const std::string& m = a.method;
  // Only GET and POST pass the event stream flag on.
  if (m == "GET")
    result = api.Get(a.url, a.headers, a.sse);
  else if (m == "POST")
    result = api.Post(a.url, a.data, a.headers, nullptr, false, a.sse);
  else if (m == "PUT")
    result = api.Put(a.url, a.data, a.headers);
  else if (m == "PATCH")
    result = api.Patch(a.url, a.data, a.headers);
  else if (m == "DELETE")
    result = api.Delete(a.url, a.headers, a.data);
  else
    throw std::runtime_error("the REST client has no method " + m);
  if (!a.output.empty()) {
    std::ofstream f(a.output, std::ios::binary | std::ios::trunc);
    f << result;
    if (!f) throw std::runtime_error("cannot write " + a.output);
  } else if (!a.sse) {
    std::cout << result;
  }
  return 0;
}

// Prepares an HTTP/2 client for RunHTTP2 and RunAsync, and has to run before the first request.
// Beside TLS it sets the headers and the response time, 60000 ms, which RunAsync reads back as its
// limit.
void SetTLS2(qir::TqirHTTP2CLient_Base& c, const Args& a) {
  // TLS or not follows each URL's scheme.
  c.TLSOptions.Version = qir::TwsTLSVersions::tlsUndefined;
  if (!a.ca.empty()) {
    c.TLSOptions.VerifyCertificate = true;
    c.TLSOptions.RootCertFile = a.ca;
  }
  c.TLSOptions.CertFile = a.cert;
  c.TLSOptions.KeyFile = a.key;
  c.TLSOptions.Password = a.pass;
  if (a.schannel) {
    c.TLSOptions.IOHandler = qir::TwsTLSIOHandler::iohSChannel;
    c.TLSOptions.VerifyCertificate = a.verify;
    c.TLSOptions.SChannel_Options.CertHash = a.certHash;
  }
  c.ResponseTimeout = 60000;
  c.Request.CustomHeaders = a.headers;
}

qir::Th2Methods MethodOf(const std::string& m) {
  const int i = qir::H2MethodIndex(m);
  if (i < 0) throw std::runtime_error("unknown method " + m);
  // The cast relies on Th2Methods having its values in the order of the index that H2MethodIndex
  // returns.
  return static_cast<qir::Th2Methods>(i);
}

int RunHTTP2(const Args& a) {
  qir::TqirHTTP2CLient_Base c;
  SetTLS2(c, a);
  // A null pointer means no body, which differs from a pointer to an empty text.
  const qir::TqirHTTP2Response r = c.Send(MethodOf(a.method), a.url, a.hasData ? &a.data : nullptr);
  const int status = r.Status();
  std::cout << "HTTP " << status << " " << plat::reason_phrase(status) << "\n";
  for (const auto& line : r.Headers) {
    // Names that begin with a colon are HTTP/2 pseudo headers such as :status, already printed in
    // the first line.
    if (line.empty() || line[0] == ':') continue;
    // The fields arrive as name=value. Cutting at the first = turns "cache-control=max-age=60"
    // into "cache-control: max-age=60".
    const auto eq = line.find('=');
    std::cout << line.substr(0, eq) << ": " << (eq == std::string::npos ? "" : line.substr(eq + 1)) << "\n";
  }
  std::cout << "\n";
  if (!a.output.empty()) {
    std::ofstream f(a.output, std::ios::binary | std::ios::trunc);
    f << r.Content;
    if (!f) throw std::runtime_error("cannot write " + a.output);
  } else {
    std::cout << r.Content;
  }
  std::cout.flush();
  return 0;
}

// Queues every URL on one client, then sleeps and wakes until the answers are in or time runs out.
// Callbacks print the answers and update the counters. Returns 1 if fewer answers came than URLs
// were given.
int RunAsync(const Args& a) {
  qir::TqirHTTP2CLient_Base c;
  SetTLS2(c, a);
  // Guards answers and last, which the callbacks and the waiting loop share, and keeps output
  // lines whole.
  std::mutex mu;
  std::condition_variable cv;
  size_t answers = 0;
  auto last = std::chrono::steady_clock::now();
  c.OnHTTP2Response = [&](qir::TqirHTTP2CLient_Base&, qir::TqirHTTP2ConnectionClient&,
                          const qir::TqirHTTP2RequestProperty& req, const qir::TqirHTTP2ResponseProperty& resp) {
    std::string path = req.URL;
    if (const auto p = path.find("://"); p != std::string::npos) {
      const auto slash = path.find('/', p + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    std::lock_guard g(mu);
    std::cout << "response " << resp.Status() << " " << path << " " << resp.Data.size() << " "
              << plat::sha256_hex(resp.Data) << std::endl;
    ++answers;
    last = std::chrono::steady_clock::now();
    cv.notify_all();
  };
  // Reports the error without counting an answer, so a failed request keeps the loop waiting until
  // the limit.
  c.OnHTTP2Exception = [&](qir::TqirHTTP2CLient_Base&, qir::TqirHTTP2ConnectionClient*, const std::exception& e) {
    std::lock_guard g(mu);
    std::cerr << "exception " << e.what() << std::endl;
  };
  const std::string* body = a.hasData ? &a.data : nullptr;
  // Queued before the lock is taken, so callbacks for early answers are not held up meanwhile.
  for (const auto& u : a.urls) c.DoRequestAsync(MethodOf(a.method), u, body);
  std::unique_lock l(mu);
  // Ends 1 s after the last answer once every request is answered; a
  // request still unanswered gets the client's response time.
  const auto limit = std::chrono::milliseconds(c.ResponseTimeout);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The count alone is not enough, since pushed answers raise it too; the client must also have
    // nothing queued or pending.
    const bool all = answers >= a.urls.size() && c.QueuedRequests() == 0 && c.PendingRequests() == 0;
    const auto now = std::chrono::steady_clock::now();
    // The quiet second leaves room for pushed answers, and each one that arrives starts it again.
    if (all && answers > 0 && now - last >= std::chrono::seconds(1)) break;
    // The limit runs from the latest answer, or from the start if none came. With 60 s and a last
    // answer at 20 s, a missing one ends the wait at about 80 s.
    if (!all && now - std::max(last, start) >= limit) break;
    // Releases the lock so that callbacks can run. The 100 ms wake-up is needed because both end
    // conditions depend on time passing, for which no callback notifies.
    cv.wait_for(l, std::chrono::milliseconds(100));
  }
  const bool ok = answers >= a.urls.size();
  l.unlock();
  return ok ? 0 : 1;
}

// Fetches the metadata file once. A file already there is left as it is, whatever its age or
// content, and no request is made.
int RunMDS(const Args& a) {
  qir::TqirWebAuthn_MDS m;
  m.Filename = std::filesystem::absolute(a.mds).string();
  m.URL = a.url;
  m.RootCertFile = a.ca;
  std::error_code ec;
  // The error code form does not throw; a path that cannot be checked counts as absent and goes on
  // to the download.
  if (std::filesystem::exists(m.Filename, ec)) {
    std::cout << "present" << std::endl;
    return 0;
  }
  m.Download();
  std::cout << "downloaded" << std::endl;
  return 0;
}

}  // namespace

// Picks one mode per run. --mds wins over the rest, and --async is tested before --http2 because
// Parse sets both for it. Exceptions from parsing or from a request all end in the catch below.
int main(int argc, char** argv) {
  qir::tools::AnswerHelp(argc, argv, kUsage);
  try {
    const Args a = Parse(argc, argv);
    if (!a.mds.empty()) return RunMDS(a);
    if (a.async) return RunAsync(a);
    if (a.http2) return RunHTTP2(a);
    return a.rest || a.sse ? RunRest(a) : RunPlain(a);
  } catch (const std::exception& e) {
    std::cout.flush();
    // Goes to standard output, after whatever was printed before the failure, so a test reads
    // results and errors from one stream.
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
}
