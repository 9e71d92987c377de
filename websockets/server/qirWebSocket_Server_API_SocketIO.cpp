/*
 * Speaks the Socket.IO text protocol over a server's websocket connections and answers HTTP
 * polling requests for "/socket.io/". Incoming text is sorted by its leading digits: probes, pings
 * and connects are answered on the spot, and "42" events go to the application's handler. A
 * polling request without an id opens a session, and later ones refresh it. The session table is
 * guarded by sessionsMu_ and the handler by handlerMu_.
 */
#include "websockets/server/qirWebSocket_Server_API_SocketIO.h"

#include <algorithm>
#include <stdexcept>

#include "platform/http/HttpRequestInfo.h"

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/websocket/qirWebSocket_Component_Server.h"

namespace qir {

namespace {

// First 20 hex digits of a new GUID.
std::string NewSessionID() { return NewGuidText().substr(0, 20); }

// aUpgrades is inserted as raw JSON and aSid is not escaped, so callers pass a ready array and a
// plain hex id.
std::string OpenPacketJSON(const std::string& aSid, const char* aUpgrades, int32_t aInterval, int32_t aTimeout) {
  return "{\"sid\":\"" + aSid + "\",\"upgrades\":" + aUpgrades + ",\"pingInterval\":" + std::to_string(aInterval) +
         ",\"pingTimeout\":" + std::to_string(aTimeout) + "}";
}

}  // namespace

void TqirWSSocketIO_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSSocketIO_Options*>(&Source);
  if (!s) AssignError(Source);
  PingInterval = s->PingInterval;
  PingTimeout = s->PingTimeout;
  Polling = s->Polling;
}

// Stops events here, while this class's overrides, handler and session table still exist.
TqirWSServer_API_SocketIO::~TqirWSServer_API_SocketIO() { StopEvents(); }

void TqirWSServer_API_SocketIO::SetOnSocketIOJSONMessage(TqirWSOnServerSocketIOJSONMessage h) {
  std::lock_guard<std::mutex> g(handlerMu_);
  FOnSocketIOJSONMessage = std::move(h);
}

void TqirWSServer_API_SocketIO::SetServer(TqirWSComponent* aServer) {
  TqirWSAPI_server::SetServer(aServer);
  if (auto* timed = dynamic_cast<TqirWSComponent_Timed*>(aServer)) {
    auto& hb = timed->HeartBeat();
    // Milliseconds to whole seconds: 25000 gives 25, but 999 gives 0 and the heartbeat is not
    // enabled here. Later PingInterval changes need another SetServer to reach it.
    hb.Interval = SocketIO.PingInterval / 1000;
    hb.Timeout = 0;
    if (hb.Interval > 0) hb.Enabled = true;
  }
}

void TqirWSServer_API_SocketIO::KeepAlive(const TqirWSConnectionPtr& c, const std::string&) {
  if (c) c->WriteData("2");
}

void TqirWSServer_API_SocketIO::DoEventConnect(const TqirWSConnectionPtr& c) {
  TqirWSAPI_server::DoEventConnect(c);
  // With Polling set, the HTTP answer carries the open packet, so none is sent here.
  if (!c || SocketIO.Polling) return;
  c->WriteData("0" + OpenPacketJSON(NewSessionID(), "[]", SocketIO.PingInterval, SocketIO.PingTimeout));
}

void TqirWSServer_API_SocketIO::DoEventMessage(const TqirWSConnectionPtr& c, const std::string& aText) {
  if (!c) return;
  if (aText == "2probe") {
    c->WriteData("3probe");
  } else if (aText == "2") {
    c->WriteData("3");
  } else if (aText == "40") {
    c->WriteData("40{\"sid\":\"" + c->Guid().substr(0, 20) + "\"}");
  } else if (aText.rfind("42", 0) == 0) {
    DoSocketIOEvent(c, aText);
  }
}

void TqirWSServer_API_SocketIO::DoSocketIOEvent(const TqirWSConnectionPtr& aConnection, const std::string& aText) {
  // 42["chat","hi"] splits into header 42 and JSON ["chat","hi"]; text without a bracket is
  // dropped.
  const auto bracket = aText.find('[');
  if (bracket == std::string::npos) return;
  DoEventSocketIOJSONMessage(aConnection, aText.substr(0, bracket), aText, aText.substr(bracket));
}

void TqirWSServer_API_SocketIO::DoEventSocketIOJSONMessage(const TqirWSConnectionPtr& aConnection,
                                                           const std::string& aHeader, const std::string& aRawMessage,
                                                           const std::string& aJSON) {
  TqirWSOnServerSocketIOJSONMessage h;
  {
    // Copied under the lock but called outside it, so a handler can replace itself without
    // deadlocking.
    std::lock_guard<std::mutex> g(handlerMu_);
    h = FOnSocketIOJSONMessage;
  }
  if (h) h(this, aConnection, aHeader, aJSON, aRawMessage);
}

// ---------------------------------------------------------------- polling

int TqirWSServer_API_SocketIO::PollingSessionCount() {
  std::lock_guard<std::mutex> g(sessionsMu_);
  return static_cast<int>(FSessions.Size());
}

int TqirWSServer_API_SocketIO::PollingSessionCount(const std::string& aAddress) {
  std::lock_guard<std::mutex> g(sessionsMu_);
  return static_cast<int>(FSessions.OwnerCount(aAddress));
}

// The caller holds sessionsMu_. Intervals of 25000 and 20000 keep a session for 45 s after its
// last request; the sum is 64-bit so it cannot overflow.
void TqirWSServer_API_SocketIO::ExpireSessions(Clock::time_point now) {
  const auto life = std::chrono::milliseconds(static_cast<int64_t>(std::max(SocketIO.PingInterval, 0)) +
                                              std::max(SocketIO.PingTimeout, 0));
  FSessions.DropOldestWhile([&](Clock::time_point last) { return now - last > life; });
}

bool TqirWSServer_API_SocketIO::DoCustomHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) {
  if (aRequest.Document != "/socket.io/") return false;
  std::string sid;
  bool hasSid = false;
  std::string_view query = aRequest.QueryParams;
  for (;;) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    // Matches only at the start of an item, so "xsid=1" is passed over. An empty "sid=" still
    // counts as given and opens no session.
    if (item.rfind("sid=", 0) == 0) {
      sid = std::string(item.substr(4));
      hasSid = true;
      break;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  const auto now = Clock::now();
  // Held to the end, because last points into the table.
  std::lock_guard<std::mutex> g(sessionsMu_);
  ExpireSessions(now);
  if (hasSid) {
    auto* last = FSessions.Find(sid);
    if (!last) {
      // A whole answer, as Engine.IO servers give it; the client then opens
      // a new session.
      aResponse.Code = 400;
      aResponse.ContentType = "application/json";
      aResponse.Content = "{\"code\":1,\"message\":\"Session ID unknown\"}";
      return true;
    }
    *last = now;
    FSessions.Touch(sid);
    aResponse.Code = 200;
    aResponse.ContentType = "text/plain; charset=UTF-8";
    aResponse.Content = "1:6";
    return true;
  }
  sid = NewSessionID();
  const auto json = OpenPacketJSON(sid, "[\"websocket\"]", SocketIO.PingInterval, SocketIO.PingTimeout);
  aResponse.Code = 200;
  aResponse.ContentType = "text/plain; charset=UTF-8";
  // Each packet is preceded by its length, and the +1 counts the leading "0": 96 bytes of JSON
  // give "97:0{...}", then "2:40".
  aResponse.Content = std::to_string(json.size() + 1) + ":0" + json + "2:40";
  // Clamped to 1 before the cast, as a negative limit would turn into a huge size_t.
  FSessions.SetLimits(static_cast<size_t>(std::max(1, MaxPollingSessions.load())),
                     static_cast<size_t>(std::max(1, MaxPollingSessionsPerAddress.load())));
  FSessions.Add(sid, aRequest.Raw ? aRequest.Raw->remote_ip : std::string(), now);
  return true;
}

}  // namespace qir
