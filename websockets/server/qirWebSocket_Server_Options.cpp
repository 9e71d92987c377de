#include "websockets/server/qirWebSocket_Server_Options.h"

#include "websockets/core/qirBase_Helpers.h"

namespace qir {

namespace {
template <class T>
const T& SameFamily(const TqirPersistent& target, const TqirPersistent& source) {
  auto s = dynamic_cast<const T*>(&source);
  if (!s) throw EConvertError("Cannot assign a " + source.ClassName() + " to a " + target.ClassName());
  return *s;
}
}  // namespace

int32_t TqirWSOptionsServer::ReadTimeOut() {
  if (readTimeOut_ <= 0) readTimeOut_ = 1;
  return readTimeOut_;
}

void TqirWSOptionsServer::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSOptionsServer>(*this, Source);
  CleanDisconnect = s.CleanDisconnect;
  FragmentedMessages = s.FragmentedMessages;
  HTMLFiles = s.HTMLFiles;
  JavascriptFiles = s.JavascriptFiles;
  readTimeOut_ = s.readTimeOut_;
  RaiseDisconnectExceptions = s.RaiseDisconnectExceptions;
  ValidateUTF8 = s.ValidateUTF8;
}

void TqirWSSecurity_Options::Assign(const TqirPersistent& Source) {
  OriginsAllowed = SameFamily<TqirWSSecurity_Options>(*this, Source).OriginsAllowed;
}

void TqirWSThreadPool_Options::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSThreadPool_Options>(*this, Source);
  MaxThreads = s.MaxThreads;
  PoolSize = s.PoolSize;
}

void TqirWSAuthenticationServer_Basic::Assign(const TqirPersistent& Source) {
  if (auto s = dynamic_cast<const TqirWSAuthenticationServer_Basic*>(&Source)) CustomHeaders = s->CustomHeaders;
  TqirWSAuthentication_Basic::Assign(Source);
}

void TqirWSAuthenticationServer_Options::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSAuthenticationServer_Options>(*this, Source);
  Enabled = s.Enabled;
  AllowNonAuth = s.AllowNonAuth;
  AuthUsers = s.AuthUsers;
  URL.Assign(s.URL);
  Session.Assign(s.Session);
  Basic.Assign(s.Basic);
  OAuth = s.OAuth;
  JWT = s.JWT;
}

void TqirWSFallBack_Options::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSFallBack_Options>(*this, Source);
  Flash = s.Flash;
  ServerSentEvents = s.ServerSentEvents;
}

void TqirWSLoadBalancerServer_Options::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSLoadBalancerServer_Options>(*this, Source);
  Enabled = s.Enabled;
  Host = s.Host;
  Port = s.Port;
  AutoRestart = s.AutoRestart;
  AutoRegisterBindings = s.AutoRegisterBindings;
  Bindings = s.Bindings;
  Guid = s.Guid;
}

void TqirWSQueueServer_Options::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSQueueServer_Options>(*this, Source);
  Text = s.Text;
  Binary = s.Binary;
  Ping = s.Ping;
}

void TqirWSHTTP2Server_Options::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSHTTP2Server_Options>(*this, Source);
  Enabled = s.Enabled;
  AltSvc = s.AltSvc;
  Events = s.Events;
  FragmentedData = s.FragmentedData;
  PoolOfThreads = s.PoolOfThreads;
  Settings = s.Settings;
}

void TqirHTTPUploadFilesServer::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirHTTPUploadFilesServer>(*this, Source);
  MinSize = s.MinSize;
  RemoveBoundaries = s.RemoveBoundaries;
  SaveDirectory = s.SaveDirectory;
  StreamType = s.StreamType;
}

void TqirWSIOHandler_Options::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSIOHandler_Options>(*this, Source);
  IOHandlerType = s.IOHandlerType;
  IOCP = s.IOCP;
  EPOLL = s.EPOLL;
}

}  // namespace qir
