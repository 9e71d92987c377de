// Option objects of the server components: general options, security,
// thread pool, authentication, fallbacks, load balancer, queues, HTTP/2,
// uploads and I/O handler.
//
// Value holders: a server owns one of each and its setters copy with Assign
// (a source of another family throws EConvertError). Set them before the
// server becomes active; the connection setup copies what a connection needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "websockets/core/base/qirSocket_Options.h"
#include "websockets/core/protocol/qirWebSocket_Frame.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace plat {
class HttpResponseInfo;
}

namespace qir {

class TqirWSConnectionServer;
using TqirWSConnectionServerPtr = std::shared_ptr<TqirWSConnectionServer>;

inline constexpr const char* kqirSoftware = "qirWebSockets 2025.5.0";
// The write time-out of a connection whose server sets none: a peer that
// takes no byte for this long is disconnected.
inline constexpr int32_t kqirDefaultWriteTimeOut = 30000;
// Bytes that answers being written may hold in total.
inline constexpr uint64_t kqirDefaultMaxAnswerMemory = 256ull * 1024 * 1024;

#define QIR_CLASS_NAME(N) \
  std::string ClassName() const override { return #N; }

class TqirWSOptionsServer : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSOptionsServer)
  // Copies everything except Software and WriteTimeOut.
  void Assign(const TqirPersistent& Source) override;

  // Milliseconds; a stored value of 0 or less reads back as 1 (and stays 1).
  int32_t ReadTimeOut();
  void SetReadTimeOut(int32_t ms) { readTimeOut_ = ms; }

  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  int32_t WriteTimeOut = 0;  // ms; 0 or less: kqirDefaultWriteTimeOut
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  // Largest message (reassembled or inflated) a connection takes; a larger
  // one closes it with 1009.
  uint64_t MaxMessageSize = kqirDefaultMaxMessageSize;
  // Bytes all connections together may hold in messages being read; the
  // connection that would pass it closes with 1009.
  uint64_t MaxMessageMemory = kqirDefaultMaxMessageMemory;
  // Bytes all connections together may hold in HTTP answers being written
  // (and forwarded answers being fetched); an answer that would pass it
  // closes the connections whose answers have waited longest.
  uint64_t MaxAnswerMemory = kqirDefaultMaxAnswerMemory;
  std::string Software = kqirSoftware;

 private:
  int32_t readTimeOut_ = 10;
};

class TqirWSSecurity_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSSecurity_Options)
  void Assign(const TqirPersistent& Source) override;
  std::string OriginsAllowed;  // comma list of masks; empty allows every origin
};

class TqirWSThreadPool_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSThreadPool_Options)
  void Assign(const TqirPersistent& Source) override;
  int32_t MaxThreads = 0;
  int32_t PoolSize = 32;
};

// Token checks of the authorization components that a server may reference
// (OAuth2 authorization server, OAuth2 provider sign-in, JWT server). They
// answer whether the upgrade request carries a valid token and write their
// own error replies. Owned by the application; the options only refer.
class IqirWSServerTokenCheck {
 public:
  virtual ~IqirWSServerTokenCheck() = default;
  virtual bool IsTokenValid(const TqirWSConnectionServerPtr& Connection, const THeaderLines& Headers) = 0;
  // True when the component answered the request as unauthorized itself.
  virtual bool IsUnauthorized(const TqirWSConnectionServerPtr& Connection) = 0;
  // A first request the component answers itself (its own endpoints); true
  // when taken. Headers: the request's lines, an empty line and the body.
  virtual bool ProcessHTTP(const TqirWSConnectionServerPtr& /*Connection*/, const THeaderLines& /*Headers*/) {
    return false;
  }
  // An HTTP request the server is about to serve: aEndpoint its decoded
  // path, Headers its request line and header lines. False when the
  // component refuses it; aResponse (a 401 on entry) then holds its answer.
  virtual bool CheckRequest(const TqirWSConnectionServerPtr& /*Connection*/, const std::string& /*aEndpoint*/,
                            const THeaderLines& /*Headers*/, plat::HttpResponseInfo& /*aResponse*/) {
    return true;
  }
};

class TqirWSAuthenticationServer_Basic : public TqirWSAuthentication_Basic {
 public:
  std::string ClassName() const override { return "TqirWSAuthenticationServer_Basic"; }
  void Assign(const TqirPersistent& Source) override;
  std::vector<std::string> CustomHeaders;
};

class TqirWSAuthenticationServer_Options : public TqirWSAuthentication_Options {
 public:
  QIR_CLASS_NAME(TqirWSAuthenticationServer_Options)
  TqirWSAuthenticationServer_Options() {
    URL.Enabled = true;
    Session.Enabled = true;
  }
  void Assign(const TqirPersistent& Source) override;

  bool AllowNonAuth = false;
  std::vector<std::string> AuthUsers;  // "user=password" lines
  TqirWSAuthentication_URL URL;
  TqirWSAuthentication_Session Session;
  TqirWSAuthenticationServer_Basic Basic;
  struct {
    IqirWSServerTokenCheck* OAuth2 = nullptr;
    IqirWSServerTokenCheck* OAuth2Provider = nullptr;
  } OAuth;
  struct {
    IqirWSServerTokenCheck* JWT = nullptr;
  } JWT;
};

class TqirWSFallBack_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSFallBack_Options)
  void Assign(const TqirPersistent& Source) override;
  struct {
    bool Enabled = false;
    std::string Domain = "*";
    std::string Ports = "*";
  } Flash;
  struct {
    bool Enabled = false;
    int32_t Retry = 3;  // seconds before a browser reconnects
  } ServerSentEvents;
};

class TqirWSLoadBalancerServer_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSLoadBalancerServer_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  int32_t AutoRestart = 0;  // seconds
  bool AutoRegisterBindings = false;
  std::vector<std::string> Bindings;
  std::string Guid;
};

class TqirWSQueueServer_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSQueueServer_Options)
  void Assign(const TqirPersistent& Source) override;
  bool AnyQueued() const {
    return Text != TwsQueueMsgLevels::qmNone || Binary != TwsQueueMsgLevels::qmNone ||
           Ping != TwsQueueMsgLevels::qmNone;
  }
  TwsQueueMsgLevels Text = TwsQueueMsgLevels::qmNone;
  TwsQueueMsgLevels Binary = TwsQueueMsgLevels::qmNone;
  TwsQueueMsgLevels Ping = TwsQueueMsgLevels::qmNone;
};

class TqirWSHTTP2Server_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSHTTP2Server_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  struct {
    bool Enabled = true;
  } AltSvc;
  struct {
    bool OnConnect = false;
    bool OnDisconnect = false;
  } Events;
  // Ordinal of the HTTP/2 fragmented-data mode: 0 whole body, 1 each frame, 2 both.
  uint8_t FragmentedData = 0;
  struct {
    bool Enabled = false;
    int32_t Threads = 32;
  } PoolOfThreads;
  struct {
    bool EnablePush = true;
    int32_t HeaderTableSize = 4096;
    int32_t InitialWindowSize = 65535;
    int32_t MaxConcurrentStreams = 2147483647;
    int32_t MaxFrameSize = 16384;
    int32_t MaxHeaderListSize = 2147483647;
    bool EnableConnectProtocol = false;
  } Settings;
};

class TqirHTTPUploadFilesServer : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirHTTPUploadFilesServer)
  void Assign(const TqirPersistent& Source) override;
  int64_t MinSize = 0;
  bool RemoveBoundaries = true;
  std::string SaveDirectory;
  TwsPostStreamType StreamType = TwsPostStreamType::pstMemoryStream;
  // Parts and files of one body; past them the request is refused (413).
  size_t MaxParts = 1000;
  size_t MaxFiles = 100;
};

class TqirWSIOHandler_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSIOHandler_Options)
  void Assign(const TqirPersistent& Source) override;
  TwsIOHandler IOHandlerType = TwsIOHandler::iohDefault;
  struct {
    int32_t WorkOpThreads = 0;
    int32_t IOCPThreads = 0;
    int32_t TimeOut = 30000;
    int32_t AcceptExMultiplier = 1;
  } IOCP;
  struct {
    int32_t WorkOpThreads = 0;
    int32_t EPOLLThreads = 0;
  } EPOLL;
};

#undef QIR_CLASS_NAME

}  // namespace qir
