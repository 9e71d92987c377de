// The fallback transports of the server components: session request and
// session ids, XHR and protocol posts, the Flash policy answer, the event
// stream, and leaving the server groups.
#include "websockets/server/qirWebSocket_Server_Fallbacks.h"

#include <algorithm>
#include <chrono>

#include "platform/http/HttpParser.h"
#include "platform/net/Connection.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {

// ---------------------------------------------------------------- session-id list

std::vector<std::string>::const_iterator TqirWSSessionIDList::Find(std::string_view aSessionID) const {
  // Lines read "id=user:password". Requiring '=' right behind the id keeps "ab" from matching
  // "abc=...", and the size test ensures that this character exists.
  return std::find_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.size() > aSessionID.size() && l[aSessionID.size()] == '=' &&
           l.compare(0, aSessionID.size(), aSessionID) == 0;
  });
}

// An id already listed keeps its first credentials; the new ones are dropped.
void TqirWSSessionIDList::Add(const std::string& aSessionID, const std::string& aUser, const std::string& aPassword) {
  if (Find(aSessionID) != lines_.end()) return;
  lines_.push_back(aSessionID + "=" + aUser + ":" + aPassword);
}

bool TqirWSSessionIDList::Has(std::string_view aSessionID) const { return Find(aSessionID) != lines_.end(); }

bool TqirWSSessionIDList::Credentials(std::string_view aSessionID, std::string& aUser, std::string& aPassword) const {
  auto it = Find(aSessionID);
  if (it == lines_.end()) return false;
  // Skips the id and its '='. The rest splits at the first colon, so "x1=ann:p:q" gives user ann
  // and password "p:q"; a user name must hold no colon to come back whole.
  const std::string_view value = std::string_view(*it).substr(aSessionID.size() + 1);
  const auto colon = value.find(':');
  aUser = std::string(value.substr(0, colon));
  aPassword = colon == std::string_view::npos ? std::string() : std::string(value.substr(colon + 1));
  return true;
}

void TqirWSSessionIDList::Delete(std::string_view aSessionID) {
  auto it = Find(aSessionID);
  if (it != lines_.end()) lines_.erase(it);
}

// Reads an entry and removes it, so its id works once. The copy comes first because Delete erases
// the line. The list does no locking, so the caller's lock has to cover both steps.
bool TqirWSSessionIDList::Take(std::string_view aSessionID, std::string& aUser, std::string& aPassword) {
  if (!Credentials(aSessionID, aUser, aPassword)) return false;
  Delete(aSessionID);
  return true;
}

// ---------------------------------------------------------------- texts

std::vector<std::string> SplitStrict(std::string_view aText, char aDelimiter) {
  // Empty fields are kept, so "/a//b" gives "", "a", "" and "b". The result has at least one
  // element even for an empty text, which DoProtocolRequest relies on when it takes front().
  std::vector<std::string> out;
  for (;;) {
    const auto p = aText.find(aDelimiter);
    out.emplace_back(aText.substr(0, p));
    if (p == std::string_view::npos) return out;
    aText.remove_prefix(p + 1);
  }
}

namespace {

// Strips blanks and control characters, line breaks included, at both ends. The unsigned casts
// keep bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being cut off.
std::string Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string FlashPolicyAnswer(const std::string& aDomain, const std::string& aPorts) {
  std::string out = "<cross-domain-policy><allow-access-from domain=\"" + aDomain + "\" to-ports=\"" + aPorts +
                    "\" /></cross-domain-policy>";
  // The zero byte ends the policy for a Flash client. It needs push_back, since appending it as a
  // C string would add nothing.
  out.push_back('\0');
  out += "\r\n";
  return out;
}

std::string EventStreamRetryLine(int32_t aRetrySeconds) {
  // The event stream's retry field is in milliseconds: 3 gives "retry: 3000", and negative values
  // give 0. Widening to 64 bits before the multiplication keeps large values from overflowing.
  return "retry: " + std::to_string(static_cast<int64_t>(std::max<int32_t>(aRetrySeconds, 0)) * 1000);
}

std::string SessionAnswerBody(const std::string& aSessionID, const std::string& aExtensions,
                              const std::string& aProtocol) {
  // There are always three lines, in this order. An empty field leaves a blank line, so the reader
  // can go by position.
  return Trimmed(aSessionID) + "\r\n" + Trimmed(aExtensions) + "\r\n" + Trimmed(aProtocol) + "\r\n";
}

// Reads exactly aContentLength bytes. A length of zero or less returns the default result, which
// also marks a complete read at the end; a negative aLimit means no limit. aWaitMs applies to each
// pause, not to the whole body.
TqirBodyResult ReadPostBody(plat::Connection& io, int64_t aContentLength, int64_t aLimit, int aWaitMs) {
  TqirBodyResult r;
  if (aContentLength <= 0) return r;
  // Checked before any byte is taken, so an oversized body is not collected first.
  if (aLimit >= 0 && aContentLength > aLimit) {
    r.Status = TqirBodyRead::TooLarge;
    return r;
  }
  const auto want = static_cast<uint64_t>(aContentLength);
  while (r.Body.size() < want) {
    if (io.input_size() > 0) {
      // Takes no more than is still wanted; bytes behind the body stay in the buffer.
      io.input_buffer().extract(r.Body, static_cast<size_t>(want - r.Body.size()));
      continue;
    }
    // Reached only with an empty buffer, so data that arrived before the peer closed is still
    // used.
    if (!io.open() || io.peer_closed() || !io.check_for_data(aWaitMs)) {
      r.Status = TqirBodyRead::Incomplete;
      return r;
    }
  }
  return r;
}

// ---------------------------------------------------------------- server: session ids

namespace {

// The component's numbered lock 1 for a scope.
class TSessionLock {
 public:
  explicit TSessionLock(TqirWSServer_Indy_Base& s) : s_(s) { s_.EnterCS(1); }
  ~TSessionLock() { s_.LeaveCS(1); }
  // A copy would leave the lock a second time.
  TSessionLock(const TSessionLock&) = delete;
  TSessionLock& operator=(const TSessionLock&) = delete;

 private:
  TqirWSServer_Indy_Base& s_;
};

// Body limit of the fallback posts: the HTTP engine's where there is one.
int64_t PostBodyLimit(TqirWSServer_Indy_Base& aServer) {
  if (auto* http = dynamic_cast<TqirWSHTTPServer*>(&aServer)) return http->HTTPServer().options().limits.max_body;
  return plat::HttpLimits{}.max_body;
}

// How long a post body may pause between its segments.
constexpr int kPostBodyWaitMs = 10000;

}  // namespace

// FSessionIDList does no locking itself, so this and the next three methods wrap each access in
// lock 1.
void TqirWSServer_Indy_Base::AddSessionID(const std::string& aSessionID, const std::string& aUser,
                                          const std::string& aPassword) {
  TSessionLock g(*this);
  FSessionIDList.Add(aSessionID, aUser, aPassword);
}

bool TqirWSServer_Indy_Base::IsSessionID(const std::string& aSessionID) {
  TSessionLock g(*this);
  return FSessionIDList.Has(aSessionID);
}

bool TqirWSServer_Indy_Base::GetSessionCredentials(const std::string& aSessionID, std::string& aUser,
                                                   std::string& aPassword) {
  TSessionLock g(*this);
  return FSessionIDList.Credentials(aSessionID, aUser, aPassword);
}

void TqirWSServer_Indy_Base::DeleteSessionID(const std::string& aSessionID) {
  TSessionLock g(*this);
  FSessionIDList.Delete(aSessionID);
}

// Accepts a session id from the URI and spends it. "/qir/auth/session/x1" splits into five parts
// with x1 at index 4. Lock 1 is released before the connection's authentication lock is taken, so
// the two are not held together and no order between them is needed.
bool TqirWSServer_Indy_Base::AuthenticateSession(const TqirWSConnectionServerPtr& Connection, const std::string& aURI) {
  if (!Connection) return false;
  const auto parts = SplitStrict(aURI, '/');
  if (parts.size() < 5 || parts[4].empty()) return false;
  std::string user, password;
  {
    TSessionLock g(*this);
    if (!FSessionIDList.Take(parts[4], user, password)) return false;
  }
  std::lock_guard<std::mutex> g(Connection->AuthenticationLock());
  auto& auth = Connection->Authentication();
  auth.AuthType = TwsAuthentication::authSession;
  auth.User = user;
  auth.Password = password;
  return true;
}

// Records an id only for connections that authenticate by session; Basic and URL logins leave at
// the type test. The id is copied under the connection's lock, which ends before AddSessionID
// takes lock 1.
void TqirWSServer_Indy_Base::DoSessionAuthenticated(const TqirWSConnectionPtr& Connection, const std::string& aUser,
                                                    const std::string& aPassword) {
  auto c = std::dynamic_pointer_cast<TqirWSConnectionServer>(Connection);
  if (!c) return;
  std::string id;
  {
    std::lock_guard<std::mutex> g(c->AuthenticationLock());
    if (c->Authentication().AuthType != TwsAuthentication::authSession) return;
    id = c->Authentication().SessionID();
  }
  AddSessionID(id, aUser, aPassword);
}

// Checks the user and password in the URL and answers with a session id, the extensions and the
// protocol. The user is part 5 and the password part 6, so a URL of six parts has an empty
// password and a shorter one gets no answer here.
void TqirWSServer_Indy_Base::DoSessionRequest(const TqirWSConnectionServerPtr& Connection) {
  if (!Connection) return;
  const auto parts = SplitStrict(Connection->GetURL(), '/');
  if (parts.size() <= 5) return;
  {
    std::lock_guard<std::mutex> g(Connection->AuthenticationLock());
    auto& auth = Connection->Authentication();
    // Set before DoAuthentication, because DoSessionAuthenticated stores an id only for this type.
    auth.AuthType = TwsAuthentication::authSession;
    auth.User = parts[5];
    auth.Password = parts.size() > 6 ? parts[6] : std::string();
  }
  if (!Connection->DoAuthentication()) {
    Connection->WriteHTTPStatus(404, "Not Found", 0, {"Content-Length: 0", "Connection: close"});
    return;
  }
  std::string id;
  {
    std::lock_guard<std::mutex> g(Connection->AuthenticationLock());
    id = Connection->Authentication().SessionID();
  }
  std::vector<std::string> lines;
  Connection->Extensions().WriteHeader(lines);
  std::string extensions;
  for (auto& l : lines) {
    const auto colon = l.find(':');
    // Keeps just the value behind each header name and joins them: values a and b become "a, b".
    extensions += (extensions.empty() ? "" : ", ") + Trimmed(colon == std::string::npos ? l : l.substr(colon + 1));
  }
  Connection->WriteHTTPResponse(SessionAnswerBody(id, extensions, Connection->Protocol()), "text/plain", 0, {}, 200);
}

// ---------------------------------------------------------------- server: posts

namespace {

// The post's body, or nothing after answering 413 or a body that did not
// arrive whole.
std::optional<std::string> TakePostBody(TqirWSServer_Indy_Base& aServer, const TqirWSConnectionServerPtr& c) {
  auto io = c->TCPConnection();
  if (!io) return std::nullopt;
  int64_t length = -1;
  try {
    length = GetContentLength(c->RequestLines());
  } catch (const std::exception&) {
    length = -1;  // not a number: no body
  }
  // A length of -1 gives an empty body and not a failure, so a post without a usable length goes
  // on with empty text.
  auto r = ReadPostBody(*io, length, PostBodyLimit(aServer), kPostBodyWaitMs);
  if (r.Status == TqirBodyRead::TooLarge) {
    io->set_graceful_close();  // the peer may still be sending: no reset before it reads the answer
    c->WriteHTTPStatus(413, "Payload Too Large", 0, {"Content-Length: 0", "Connection: close"});
    return std::nullopt;
  }
  if (r.Status != TqirBodyRead::Complete) return std::nullopt;
  return std::move(r.Body);
}

// Erases each occurrence and puts nothing in its place. The search restarts at the front, so a
// match formed by joining the ends goes too: "aabcbc" without "abc" becomes empty. The pattern
// must not be empty, or the loop would never end.
std::string ReplaceAll(std::string s, std::string_view what) {
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what)) s.erase(p, what.size());
  return s;
}

}  // namespace

void TqirWSServer_Indy_Base::DoXHRRequest(const TqirWSConnectionServerPtr& Connection) {
  if (!Connection) return;
  const auto guid = Trimmed(ReplaceAll(Connection->GetURL(), "/qir/xhr/"));
  if (guid.empty()) return;
  // Only an open event stream takes posts: the Guid of a WebSocket
  // connection is no address for injected messages.
  auto target = GetConnectionByGuid(guid);
  if (!target || target->Transport.load() != TwsTransport::trpSSE || !target->Enabled() || target->Disconnected())
    return;
  // Read only after the target has passed the tests, so a post to an unknown Guid costs no body
  // read.
  auto body = TakePostBody(*this, Connection);
  if (!body) return;
  // The post arrives on one connection, but the message is stored in and raised on the event
  // stream's connection; the posting one gets just an empty 200.
  target->SetMsgReceived(*body);
  target->DoEventMessage(*body);
  Connection->WriteHTTPResponse("", "text/html", 0, {}, 200);
}

void TqirWSServer_Indy_Base::DoProtocolRequest(const TqirWSConnectionServerPtr& Connection) {
  if (!Connection) return;
  auto items = SplitStrict(ReplaceAll(Connection->GetURL(), "/qir/protocol/"), '/');
  const std::string name = items.front();
  std::string path;
  // Puts the rest of the path together again: "/qir/protocol/chat/a/b" gives the name chat and the
  // path "a/b".
  for (size_t i = 1; i < items.size(); ++i) path += (i > 1 ? "/" : "") + items[i];
  std::optional<std::string> body;
  for (auto& p : Protocols()) {
    if (!IsSameProtocol(name, *p)) continue;
    // One body for every object that answers: it is read once.
    if (!body) body = TakePostBody(*this, Connection);
    if (!body) return;
    std::string response;
    p->DoHTTPRequest(Connection, path, response, *body);
    Connection->WriteHTTPResponse(response, "text/html", 0, {}, 200);
  }
}

// ---------------------------------------------------------------- server: Flash, event stream

bool TqirWSServer_Indy_Base::DoFlashPolicy(const TqirWSConnectionServerPtr& Connection) {
  if (!Connection) return false;
  const auto answer = FlashPolicyAnswer(FallBack.Flash.Domain, FallBack.Flash.Ports);
  Connection->WriteBytes(AsBytes(answer));
  return true;
}

bool TqirWSServer_Indy_Base::DoOpenEventStream(const TqirWSConnectionServerPtr& Connection) {
  if (!Connection) return false;
  Connection->DoSelectProtocolFromURL();
  // The connect event runs before the lock below is taken, so its handlers do not hold up other
  // users of the connection. Until SetEnabled, DoXHRRequest turns posts for this Guid away.
  DoNotifyConnect(Connection);
  Connection->WriteSSE(EventStreamRetryLine(FallBack.ServerSentEvents.Retry));
  // Open, and its Guid out, under the connection's lock: a client may post
  // to the Guid at once and finds the stream open, and nothing sent to the
  // stream goes out ahead of the Guid.
  const GeneralLock locked(*Connection);
  Connection->SetEnabled(true);
  Connection->WriteSSE(Connection->Guid());
  return true;
}

// ---------------------------------------------------------------- server: groups

TqirWSServerGroups& TqirWSServer_Indy_Base::Groups() { return FGroups; }

// DisconnectStep calls this before the disconnect event, so handlers find the connection already
// out of the groups.
void TqirWSServer_Indy_Base::LeaveGroups(const TqirWSConnectionServerPtr& Connection) { FGroups.Remove(Connection); }

}  // namespace qir
