// Pieces of the fallback transports that need no server: the session-id
// list, the Flash policy answer, the event-stream greeting and the bounded
// reading of a post body.
//
// The session request ("GET /qir/req/auth/session/USER/PASSWORD") issues a
// one-time id that authenticates one WebSocket upgrade
// ("GET /qir/auth/session/ID"). XHR posts ("POST /qir/xhr/GUID") deliver
// their body as a text message to the event-stream connection with that
// Guid; protocol posts ("POST /qir/protocol/NAME/PATH") go to the protocol
// objects of that name. The server operations live in
// qirWebSocket_Server_Fallbacks.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {
class Connection;
}

namespace qir {

// Lines "id=user:password". Not locked: the server guards it with its
// numbered lock 1.
class TqirWSSessionIDList {
 public:
  // Nothing when a line for that id exists.
  void Add(const std::string& aSessionID, const std::string& aUser, const std::string& aPassword);
  bool Has(std::string_view aSessionID) const;
  // The user is the text before the first ":", the password all after it.
  bool Credentials(std::string_view aSessionID, std::string& aUser, std::string& aPassword) const;
  void Delete(std::string_view aSessionID);
  // Credentials, then Delete: one step, so an id serves one caller.
  bool Take(std::string_view aSessionID, std::string& aUser, std::string& aPassword);
  size_t Count() const { return lines_.size(); }

 private:
  std::vector<std::string>::const_iterator Find(std::string_view aSessionID) const;
  std::vector<std::string> lines_;
};

// aText split at every aDelimiter: "" gives one empty part, "a/" two.
std::vector<std::string> SplitStrict(std::string_view aText, char aDelimiter);

// The policy element with domain and ports, a NUL, then CR LF.
std::string FlashPolicyAnswer(const std::string& aDomain, const std::string& aPorts);

// "retry: " and the reconnect wait in milliseconds for aRetrySeconds.
std::string EventStreamRetryLine(int32_t aRetrySeconds);

// The body of a session request's answer: id, extensions and protocol, each
// trimmed and followed by CR LF.
std::string SessionAnswerBody(const std::string& aSessionID, const std::string& aExtensions,
                              const std::string& aProtocol);

// Reading the body of a fallback post from the transport, after its head.
enum class TqirBodyRead { Complete, TooLarge, Incomplete };
struct TqirBodyResult {
  TqirBodyRead Status = TqirBodyRead::Complete;
  std::string Body;
};
// aContentLength bytes (none when it is not above 0). Above aLimit
// (negative: none) answers TooLarge without reading; otherwise the bytes
// are taken as they arrive, so the buffer grows with what was received,
// never with the announced length alone. Incomplete when the peer stops
// sending for aWaitMs or closes first.
TqirBodyResult ReadPostBody(plat::Connection& io, int64_t aContentLength, int64_t aLimit, int aWaitMs);

}  // namespace qir
