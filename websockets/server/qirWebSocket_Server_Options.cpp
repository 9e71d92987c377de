#include "websockets/server/qirWebSocket_Server_Options.h"

#include "websockets/core/protocol/qirBase_Helpers.h"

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

// Not WriteTimeOut and Software: they stay the target's own.
void TqirWSOptionsServer::Assign(const TqirPersistent& Source) {
  const auto& s = SameFamily<TqirWSOptionsServer>(*this, Source);
  CleanDisconnect = s.CleanDisconnect;
  FragmentedMessages = s.FragmentedMessages;
  HTMLFiles = s.HTMLFiles;
  JavascriptFiles = s.JavascriptFiles;
  readTimeOut_ = s.readTimeOut_;
  RaiseDisconnectExceptions = s.RaiseDisconnectExceptions;
  ValidateUTF8 = s.ValidateUTF8;
  MaxMessageSize = s.MaxMessageSize;
  MaxMessageMemory = s.MaxMessageMemory;
  MaxAnswerMemory = s.MaxAnswerMemory;
}

void TqirWSSecurity_Options::Assign(const TqirPersistent& Source) {
  // Every field: the defaulted copy cannot forget a new one.
  *this = SameFamily<TqirWSSecurity_Options>(*this, Source);
}

void TqirWSThreadPool_Options::Assign(const TqirPersistent& Source) {
  // Every field: the defaulted copy cannot forget a new one.
  *this = SameFamily<TqirWSThreadPool_Options>(*this, Source);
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
  // Every field: the defaulted copy cannot forget a new one.
  *this = SameFamily<TqirWSFallBack_Options>(*this, Source);
}

void TqirWSLoadBalancerServer_Options::Assign(const TqirPersistent& Source) {
  // Every field: the defaulted copy cannot forget a new one.
  *this = SameFamily<TqirWSLoadBalancerServer_Options>(*this, Source);
}

void TqirWSQueueServer_Options::Assign(const TqirPersistent& Source) {
  // Every field: the defaulted copy cannot forget a new one.
  *this = SameFamily<TqirWSQueueServer_Options>(*this, Source);
}

void TqirWSHTTP2Server_Options::Assign(const TqirPersistent& Source) {
  // Every field: the defaulted copy cannot forget a new one.
  *this = SameFamily<TqirWSHTTP2Server_Options>(*this, Source);
}

void TqirHTTPUploadFilesServer::Assign(const TqirPersistent& Source) {
  // Every field: the defaulted copy cannot forget a new one.
  *this = SameFamily<TqirHTTPUploadFilesServer>(*this, Source);
}

void TqirWSIOHandler_Options::Assign(const TqirPersistent& Source) {
  // Every field: the defaulted copy cannot forget a new one.
  *this = SameFamily<TqirWSIOHandler_Options>(*this, Source);
}

}  // namespace qir
