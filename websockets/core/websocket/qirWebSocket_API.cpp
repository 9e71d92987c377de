/*
 * Ties API components to the server or client component they extend, and passes requests,
 * connection events and raw messages between them. Assigning an owner registers the API with it,
 * but during loading or design the pointer is only stored, and Loaded does the registering
 * afterwards. Owner pointers are not owning: ComponentDestroyed clears them when the owner goes
 * first, and the destructors unregister when the API does.
 */
#include "websockets/core/websocket/qirWebSocket_API.h"

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/base/qirWebSocket_Resources.h"

namespace qir {

namespace {

// The length check comes first because the subtraction would wrap around for a text shorter than
// the tail. For "/app.js" and ".JS", the last three characters are handed to TextStartsWith.
bool EndsWithText(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  return TextStartsWith(text.substr(text.size() - tail.size()), tail);
}

}  // namespace

// ---- TqirWSAPI ----

TqirWSAPI::~TqirWSAPI() { StopEvents(); }

bool TqirWSAPI::DoRawMessage(const std::string&) { return false; }

// ---- TqirWSAPI_server ----

TqirWSAPI_server::~TqirWSAPI_server() {
  // Events are stopped before unregistering.
  StopEvents();
  if (server_) server_->UnRegisterAPI(this);
  server_ = nullptr;
}

void TqirWSAPI_server::SetServer(TqirWSComponent* aServer) {
  if (IsLoading() || IsDesigning()) {
    server_ = aServer;
    return;
  }
  // Assigning the same server again still registers, which covers a pointer that was stored during
  // loading.
  if (server_ == aServer) {
    if (server_) server_->RegisterAPI(this);
    return;
  }
  if (server_) server_->UnRegisterAPI(this);
  server_ = aServer;
  if (server_) server_->RegisterAPI(this);
}

void TqirWSAPI_server::Loaded() {
  SetLoading(false);
  if (server_) server_->RegisterAPI(this);
}

void TqirWSAPI_server::ComponentDestroyed(TqirWSComponent* aComponent) {
  // Without this, the destructor would call UnRegisterAPI on a server that no longer exists.
  if (server_ == aComponent) server_ = nullptr;
}

void TqirWSAPI_server::InitializeResources() { resources_.clear(); }

bool TqirWSAPI_server::DoHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) {
  std::string resource;
  // Entries have the form document=resource and are split at the first '='; the first match wins.
  // With no match, or an empty resource text, the request goes on to DoCustomHTTPRequest.
  for (const auto& line : resources_) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && line.compare(0, eq, aRequest.Document) == 0 && eq == aRequest.Document.size()) {
      resource = line.substr(eq + 1);
      break;
    }
  }
  aResponse.Content = GetResourceText(resource);
  if (aResponse.Content.empty()) return DoCustomHTTPRequest(aRequest, aResponse);
  aResponse.Code = 200;
  if (EndsWithText(aRequest.Document, ".JS"))
    aResponse.ContentType = "application/javascript";
  else if (EndsWithText(aRequest.Document, ".CSS"))
    aResponse.ContentType = "text/css";
  else
    aResponse.ContentType = "text/html";
  DoResourceResponse(aRequest, aResponse);
  return true;
}

void TqirWSAPI_server::DoResourceResponse(TqirHTTPRequest&, TqirHTTPResponse&) {}

void TqirWSAPI_server::KeepAlive(const TqirWSConnectionPtr& c, const std::string& aText) {
  if (c) c->Ping(aText);
}

// ---- TqirWSAPI_client ----

TqirWSAPI_client::~TqirWSAPI_client() {
  StopEvents();
  if (client_) client_->UnRegisterAPI(this);
  client_ = nullptr;
}

void TqirWSAPI_client::SetClient(TqirWSComponent* aClient) {
  if (IsLoading() || IsDesigning()) {
    client_ = aClient;
    return;
  }
  if (client_ == aClient) {
    if (client_) client_->RegisterAPI(this);
    return;
  }
  if (client_) client_->UnRegisterAPI(this);
  client_ = aClient;
  if (client_) client_->RegisterAPI(this);
}

void TqirWSAPI_client::Loaded() {
  SetLoading(false);
  if (client_) client_->RegisterAPI(this);
}

void TqirWSAPI_client::ComponentDestroyed(TqirWSComponent* aComponent) {
  if (client_ == aComponent) client_ = nullptr;
}

void TqirWSAPI_client::DoNotifyConnect(const TqirWSConnectionPtr& c) {
  if (!client_ || RawMessages) return;
  client_->DoStopWatchDog();
  // A successful connection gives the watchdog its full number of attempts again.
  client_->SetWatchDogAttemptCount(0);
  TqirWSAPI::DoNotifyConnect(c);
}

void TqirWSAPI_client::DoNotifyDisconnect(const TqirWSConnectionPtr& c, TqirWSReleasePtr release) {
  if (!client_ || RawMessages) return;
  client_->DoStopHeartBeatTimeout();
  client_->DoStopHeartBeat();
  const int32_t attempts = client_->WatchDogAttempts();
  // Zero attempts means no limit. With 3, the watchdog starts at counts 0, 1 and 2 and stays off
  // at 3.
  if (attempts == 0 || client_->WatchDogAttemptCount() < attempts) client_->DoStartWatchDog();
  TqirWSAPI::DoNotifyDisconnect(c, std::move(release));
}

// ---- TqirWSProtocol ----

TqirWSProtocol::~TqirWSProtocol() { StopEvents(); }

void TqirWSProtocol::SetOnRawMessage(TqirWSRawMessageEvent h) {
  std::lock_guard l(rawMu_);
  onRawMessage_ = std::move(h);
}

bool TqirWSProtocol::DoEventRawMessage(const TqirWSConnectionPtr& c, const std::string& aText) {
  TqirWSRawMessageEvent h;
  {
    // The handler is copied under the lock and called outside it, so it may itself call
    // SetOnRawMessage without a deadlock.
    std::lock_guard l(rawMu_);
    h = onRawMessage_;
  }
  bool handled = false;
  if (h) h(c, aText, handled);
  return handled;
}

}  // namespace qir
