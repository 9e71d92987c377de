// HTTP/1.1 client of the library: TLS chosen per request by the URL's
// scheme, a traffic log, an HTTP or SOCKS proxy, bearer tokens from an
// attached JWT or OAuth2 client component, server-sent events, and requests
// queued for a worker thread of its own.
//
//   qir::TqirIdHTTP http;
//   http.TLSOptions.RootCertFile = "ca.pem";
//   http.TLSOptions.VerifyCertificate = true;
//   std::string page = http.Get("https://example.org/");
//
// Synchronous calls run on the caller's thread; a lock makes them and the
// worker take turns, so one connection never serves two requests at once.
// Errors propagate: plat::HttpStatusError (status >= 400, with its body),
// plat::HttpRequestError, plat::HttpProtocolError, transport and TLS errors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/http/EventStream.h"
#include "platform/http/HttpClient.h"
#include "websockets/core/websocket/qirHTTP_Classes.h"
#include "websockets/core/base/qirSocket_LogFile.h"
#include "websockets/core/base/qirSocket_Options.h"
#include "websockets/core/clients/qirClient_Base.h"
#include "websockets/core/clients/qirTCP_ClientTLS.h"

namespace qir {

inline constexpr const char* kqirHTTPUserAgent = "Mozilla/5.0 (qirWebSockets 2025.5.0)";

// Client TLS options; Assign copies every setting except VerifyDepth.
class TqirIdHTTPTLS_Options : public TqirTCPTLS_Options {
 public:
  std::string ClassName() const override { return "TqirIdHTTPTLS_Options"; }
  void Assign(const TqirPersistent& Source) override;
};

class TqirHttpLogFile {
 public:
  std::string FileName;
};

// Where bearer tokens come from: an OAuth2 or a JWT client component (not
// owned); ReadTimeout: ms to wait for a token before sending without one.
class TqirHTTPAuthentication_Token {
 public:
  TqirHTTPComponentClientAuthToken_Base* OAuth = nullptr;
  TqirHTTPComponentClientAuthToken_Base* JWT = nullptr;
  int32_t ReadTimeout = 60000;
};
class TqirIdHTTPAuthentication_Options {
 public:
  TqirHTTPAuthentication_Token Token;
};

class TqirHTTPProxy_Options : public TqirSocketProxy_Options {
 public:
  std::string ClassName() const override { return "TqirHTTPProxy_Options"; }
};

// One queued request. The item owns its streams: Source (the body, may be
// null) and Response (where the answer's body goes, may be null).
class TqirHTTPAsyncRequest {
 public:
  std::string ID;
  std::string Method;  // "GET", "POST", "PUT", "OPTIONS" or "DELETE"
  std::string URL;
  std::unique_ptr<std::istream> Source;
  std::unique_ptr<std::ostream> Response;
  // Request fields of its own; none: the client's at the time it runs.
  std::unique_ptr<plat::HttpRequestFields> Request;
};

class TqirIdHTTP;
using TqirOnSSEMessage = std::function<void(TqirIdHTTP& Sender, const std::string& aMessage, bool& Cancel)>;
using TqirOnSSLGetClientHandler =
    std::function<void(TqirIdHTTP& Sender, TwsSSLHandler aType, std::shared_ptr<plat::TlsContext>& aHandler)>;
using TqirOnHTTPAsyncException = std::function<void(TqirIdHTTP& Sender, const std::exception& E)>;
using TqirOnHTTPAsyncResult =
    std::function<void(TqirIdHTTP& Sender, const TqirHTTPAsyncRequest& aRequest, const plat::HttpResponse& aResponse)>;

class TqirIdHTTP {
 public:
  TqirIdHTTP();
  virtual ~TqirIdHTTP();
  TqirIdHTTP(const TqirIdHTTP&) = delete;
  TqirIdHTTP& operator=(const TqirIdHTTP&) = delete;

  std::string Version() const { return kqirVersion; }

  // ---- settings (set them while no request runs) ---------------------------
  TqirIdHTTPTLS_Options TLSOptions;
  bool Log = false;
  TqirHttpLogFile LogOptions;
  TqirIdHTTPAuthentication_Options Authentication;
  TqirHTTPProxy_Options Proxy;
  // Request fields (Accept, UserAgent, CustomHeaders, ...).
  plat::HttpRequestFields& Request() { return FHttp.request; }
  plat::HttpProtocolVersion ProtocolVersion = plat::HttpProtocolVersion::Http1_1;
  bool HandleRedirects = false;
  int32_t RedirectMaximum = 15;
  // "gzip" and "deflate" answers are decoded (and offered) within
  // MaxDecodedSize bytes; off: bodies as received (a forwarding proxy).
  bool DecodeContent = true;
  uint64_t MaxDecodedSize = 64ull << 20;
  int32_t ReadTimeout = 60000;     // ms; <= 0: no limit
  int32_t ConnectTimeout = 30000;  // ms; <= 0: the system's
  // The last answer (status, reason, header lines; body when it was collected).
  const plat::HttpResponse& Response() const { return FHttp.last_response(); }
  int ResponseCode() const { return FHttp.last_response().status; }

  // ---- events --------------------------------------------------------------
  TqirOnSSEMessage OnSSEMessage;
  TqirOnSSLVerifyPeer OnSSLVerifyPeer;
  TqirOnSSLGetClientHandler OnSSLGetHandler;
  TqirOnSSLAfterCreateClientTLS OnSSLAfterCreateHandler;
  TqirSChannelOnVerifyPeerEvent OnSChannelVerifyPeer;
  TqirOnHTTPAsyncException OnAsyncException;
  TqirOnHTTPAsyncResult OnAsyncResult;

  // ---- synchronous requests --------------------------------------------------
  // Text forms return the answer's body; text bodies are sent as given (UTF-8).
  std::string Get(const std::string& AURL);
  void Get(const std::string& AURL, std::ostream& AResponseContent);
  std::string Post(const std::string& AURL, const std::string& aBody);
  void Post(const std::string& AURL, std::istream& aSource, std::ostream& AResponseContent);
  std::string Post(const std::string& AURL, const plat::HttpMultipartForm& aForm);
  std::string Put(const std::string& AURL, const std::string& aBody);
  void Put(const std::string& AURL, std::istream& aSource, std::ostream& AResponseContent);
  std::string Patch(const std::string& AURL, const std::string& aBody);
  void Patch(const std::string& AURL, std::istream& aSource, std::ostream& AResponseContent);
  std::string Delete(const std::string& AURL, const std::string& aBody = {});
  std::string Options(const std::string& AURL);
  void Head(const std::string& AURL);
  // Any method; the body goes to aSink piece by piece when given, else is returned.
  std::string DoRequest(const std::string& aMethod, const std::string& AURL, const plat::HttpBody& aBody,
                        const plat::HttpClient::BodySink& aSink = {});

  // ---- server-sent events ---------------------------------------------------
  // Accept "text/event-stream" (";charset=UTF-8" added when aCharset is not
  // empty) and Cache-Control "no-store" stay set afterwards. The body goes
  // to OnSSEMessage as UTF-8 text, cut only between characters; Cancel ends
  // the stream quietly.
  void GetSSE(const std::string& AURL, const std::string& aCharset);
  void PostSSE(const std::string& AURL, std::istream* aBody, const std::string& aCharset);

  // ---- asynchronous requests -------------------------------------------------
  // The worker starts with the first of them; results go to OnAsyncResult,
  // errors only to OnAsyncException.
  void GetAsync(const std::string& AURL, std::unique_ptr<std::ostream> AResponseContent);
  void OptionsAsync(const std::string& AURL, std::unique_ptr<std::ostream> AResponseContent);
  void DeleteAsync(const std::string& AURL, std::unique_ptr<std::ostream> AResponseContent);
  void PostAsync(const std::string& AURL, std::unique_ptr<std::istream> aSource,
                 std::unique_ptr<std::ostream> AResponseContent);
  void PutAsync(const std::string& AURL, std::unique_ptr<std::istream> aSource,
                std::unique_ptr<std::ostream> AResponseContent);
  virtual void DoQueueAsyncRequest(std::unique_ptr<TqirHTTPAsyncRequest> aRequest);
  size_t AsyncPending();

  // Closes the kept connection (any thread; a running request fails).
  void Disconnect() { FHttp.disconnect(); }

 protected:
  virtual void DoAsyncExecute();
  virtual void DoAsyncRequest(TqirHTTPAsyncRequest& aRequest);
  virtual void DoAsyncException(const std::exception& E);
  // The bearer token step: an attached component's token as Authorization.
  virtual void DoTokenStep();
  virtual void DoAuthToken(const std::string& aTokenType, const std::string& aToken);
  virtual void DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription);
  virtual void DoSetToken(const std::string& aToken, const std::string& aTokenType, int64_t aExpiresAtMs);
  virtual std::shared_ptr<plat::TlsContext> DoCreateTLSContext(const plat::HttpUrl& aURL);
  virtual void DoSSEWrite(std::string_view aBytes);

  plat::HttpClient FHttp;

 private:
  void Prepare(const std::string& AURL);
  void RunSSE(const std::string& aMethod, const std::string& AURL, std::istream* aBody, const std::string& aCharset);

  std::recursive_mutex FRequestLock;  // one request at a time (sync calls and the worker)
  std::shared_ptr<plat::TlsContext> FTLSContext;
  std::shared_ptr<TqirLogFileWriter> FLogWriter;
  std::shared_ptr<plat::Intercept> FLogIntercept;

  TqirClientAuthToken FAuthToken;

  plat::Utf8Joiner* FSSEJoiner = nullptr;
  bool FSSECancelled = false;

  std::mutex FQueueLock;
  std::condition_variable FQueueCV;
  std::deque<std::unique_ptr<TqirHTTPAsyncRequest>> FQueue;
  std::thread FWorker;
  bool FStopping = false;
  bool FBusy = false;
};

}  // namespace qir
