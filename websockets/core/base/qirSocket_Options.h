// Option objects that components publish: keep-alive, log file, throttle,
// TLS (OpenSSL, SChannel), proxy, heartbeat, watchdog and authentication.
//
// They are plain value holders. A component owns one of each; its setters
// copy the given object's values with Assign and never keep the object.
// Assign from an object of the same family (the class itself or a
// descendant) copies every field, sub-objects included; from any other
// option object it throws EConvertError "Cannot assign a <source> to a
// <target>". Set options before the component becomes active.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/Tls.h"
#include "websockets/core/protocol/qirPersistent.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

// The platform's TLS version for a component's version setting (tlsUndefined
// and anything unknown: Undefined).
plat::TlsVersion ToTlsVersion(TwsTLSVersions v);

// ---- keep-alive, log file, throttle ----

class TqirSocketKeepAlive : public TqirPersistent {
 public:
  // Repeated even in classes that add nothing else, because the EConvertError text names the
  // actual classes: assigning a TqirTCPProxy_Options to a TqirTCPKeepAlive reports those two names
  // and not the names of their bases.
  QIR_CLASS_NAME(TqirSocketKeepAlive)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  // Keep-alive times are in milliseconds while the heartbeat and watchdog intervals below are in
  // seconds: two hours is 7200000 here. An int32_t holds just under 25 days.
  int32_t Time = 0;      // ms
  int32_t Interval = 0;  // ms
};
// Adds no fields and inherits Assign, so it accepts whatever TqirSocketKeepAlive accepts, sibling
// classes included. The same goes for the other subclasses here that carry only a name.
class TqirTCPKeepAlive : public TqirSocketKeepAlive {
 public:
  QIR_CLASS_NAME(TqirTCPKeepAlive)
};

class TqirSocketLogFile : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSocketLogFile)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  std::string FileName;
};
class TqirTCPLogFile : public TqirSocketLogFile {
 public:
  QIR_CLASS_NAME(TqirTCPLogFile)
};
// Assigning a plain TqirTCPLogFile fills Enabled and FileName and leaves UnMaskFrames and Raw as
// they are, because that source has no such fields.
class TqirWSLogFile : public TqirTCPLogFile {
 public:
  QIR_CLASS_NAME(TqirWSLogFile)
  void Assign(const TqirPersistent& Source) override;
  bool UnMaskFrames = true;
  bool Raw = false;
};

class TqirSocketThrottle : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSocketThrottle)
  void Assign(const TqirPersistent& Source) override;
  // Counted in bits, not bytes: 64000 is 8000 bytes per second. With 64 bits, rates above 2.1
  // Gbit/s still fit.
  int64_t BitsPerSec = 0;
  bool Enabled = false;
};
class TqirTCPThrottle : public TqirSocketThrottle {
 public:
  QIR_CLASS_NAME(TqirTCPThrottle)
};
// Derives from TqirSocketThrottle and not from TqirTCPThrottle, so a TqirTCPThrottle reference
// cannot bind to it. The log file classes differ: there the WS class does derive from the TCP one.
class TqirWSThrottle : public TqirSocketThrottle {
 public:
  QIR_CLASS_NAME(TqirWSThrottle)
};

// ---- OpenSSL ----

class TqirSocketOpenSSL_LegacyProvider_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSocketOpenSSL_LegacyProvider_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  TwsOpenSSLLibPath LibPath = TwsOpenSSLLibPath::oslpNone;
  std::string LibPathCustom;
};

// Library-path and API fields are kept as settings; the system's OpenSSL 3
// is linked at build time, so they select nothing at run time.
class TqirSocketOpenSSL_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSocketOpenSSL_Options)
  void Assign(const TqirPersistent& Source) override;
  void SetLegacyProvider(const TqirSocketOpenSSL_LegacyProvider_Options& v) { LegacyProvider.Assign(v); }

  TwsOpenSSLAPI APIVersion = TwsOpenSSLAPI::oslAPI_1_0;
  std::string CurveList;
  TqirSocketOpenSSL_LegacyProvider_Options LegacyProvider;
  std::string LibPathCustom;
  TwsOpenSSLLibPath LibPath = TwsOpenSSLLibPath::oslpNone;
  TwsOpenSSLSymLinks UnixSymLinks = TwsOpenSSLSymLinks::oslsSymLinksDefault;
  TwsTLSVersions VersionMin = TwsTLSVersions::tlsUndefined;
};
class TqirOpenSSLClient_Options : public TqirSocketOpenSSL_Options {
 public:
  QIR_CLASS_NAME(TqirOpenSSLClient_Options)
};
class TqirTCPOpenSSL_Options : public TqirSocketOpenSSL_Options {
 public:
  QIR_CLASS_NAME(TqirTCPOpenSSL_Options)
};
// CipherList and ECDHE belong to the server side; TqirOpenSSLClient_Options is on another branch
// of the hierarchy and has neither. A field added here must also be copied in this class's own
// Assign, since the inherited one cannot know of it.
class TqirOpenSSLServer_Options : public TqirTCPOpenSSL_Options {
 public:
  QIR_CLASS_NAME(TqirOpenSSLServer_Options)
  void Assign(const TqirPersistent& Source) override;
  std::string CipherList;
  bool ECDHE = false;
};

// ---- SChannel ----

class TqirSocketSChannel_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSocketSChannel_Options)
  void Assign(const TqirPersistent& Source) override;
  std::string CertHash;
  TqirSChannelCertStoreName CertStoreName = TqirSChannelCertStoreName::scsnMY;
  TqirSChannelCertStorePath CertStorePath = TqirSChannelCertStorePath::scspStoreCurrentUser;
  std::string CipherList;
  bool UseLegacyCredentials = false;
};
class TqirSChannelClient_Options : public TqirSocketSChannel_Options {
 public:
  QIR_CLASS_NAME(TqirSChannelClient_Options)
};

class TqirSSL_Verify_Certificate_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSSL_Verify_Certificate_Options)
  void Assign(const TqirPersistent& Source) override;
  bool FailIfNoCertificate = false;
  bool VerifyClientOnce = false;
};

// ---- TLS ----

class TqirSocketTLS_Options_Base : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSocketTLS_Options_Base)
  void Assign(const TqirPersistent& Source) override;
  std::string CertFile;
  std::string KeyFile;
  std::string Password;
  std::string RootCertFile;
  // Off until set. A copy that lost a true here would quietly turn certificate checking off, so an
  // Assign in the TLS family has to carry it over.
  bool VerifyCertificate = false;
  int32_t VerifyDepth = 0;
  TwsTLSVersions Version = TwsTLSVersions::tlsUndefined;

 protected:
  // The parameter is already typed as the TLS base, so the caller has settled the source's family
  // before it gets here.
  void AssignBase(const TqirSocketTLS_Options_Base& s);
};
// Parent of the server options; the client options branch off one level higher, at
// TqirSocketTLS_Options_Base. A server object is therefore not a TqirSocketTLS_Options, and the
// two sides share only the base fields.
class TqirTCPTLS_Options_Base : public TqirSocketTLS_Options_Base {
 public:
  QIR_CLASS_NAME(TqirTCPTLS_Options_Base)
};

// Client TLS.
class TqirSocketTLS_Options : public TqirSocketTLS_Options_Base {
 public:
  QIR_CLASS_NAME(TqirSocketTLS_Options)
  void Assign(const TqirPersistent& Source) override;
  void SetALPNProtocols(const std::vector<std::string>& v) { ALPNProtocols = v; }
  // The parameter type keeps the two sides apart at compile time: TqirOpenSSLServer_Options does
  // not derive from the client class and cannot be passed here.
  void SetOpenSSL_Options(const TqirOpenSSLClient_Options& v) { OpenSSL_Options.Assign(v); }
  void SetSChannel_Options(const TqirSChannelClient_Options& v) { SChannel_Options.Assign(v); }

  std::vector<std::string> ALPNProtocols;
  // Not a base field, so assigning from a plain TLS base object leaves this choice as it was.
  TwsTLSIOHandler IOHandler = TwsTLSIOHandler::iohOpenSSL;
  TqirOpenSSLClient_Options OpenSSL_Options;
  TqirSChannelClient_Options SChannel_Options;
};
class TqirTCPTLS_Options : public TqirSocketTLS_Options {
 public:
  QIR_CLASS_NAME(TqirTCPTLS_Options)
};
class TqirWSTLS_Options : public TqirSocketTLS_Options {
 public:
  QIR_CLASS_NAME(TqirWSTLS_Options)
};

// Server TLS.
class TqirWSSSL_Options : public TqirTCPTLS_Options_Base {
 public:
  QIR_CLASS_NAME(TqirWSSSL_Options)
  void Assign(const TqirPersistent& Source) override;
  void SetOpenSSL_Options(const TqirOpenSSLServer_Options& v) { OpenSSL_Options.Assign(v); }
  void SetVerifyCertificate_Options(const TqirSSL_Verify_Certificate_Options& v) {
    VerifyCertificate_Options.Assign(v);
  }

  TqirOpenSSLServer_Options OpenSSL_Options;
  int32_t Port = 0;
  TqirSSL_Verify_Certificate_Options VerifyCertificate_Options;
};

// ---- proxy, heartbeat, watchdog ----

class TqirSocketProxy_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSocketProxy_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  std::string Host;
  std::string Password;
  int32_t Port = 0;
  TwsProxy ProxyType = TwsProxy::pxyHTTP;
  std::string Username;
};
class TqirTCPProxy_Options : public TqirSocketProxy_Options {
 public:
  QIR_CLASS_NAME(TqirTCPProxy_Options)
};

class TqirSocketHeartBeat_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirSocketHeartBeat_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  TqirHeartBeatType HeartBeatType = TqirHeartBeatType::hbtAlways;
  int32_t Interval = 60;  // seconds
};
class TqirTCPHeartBeat_Options : public TqirSocketHeartBeat_Options {
 public:
  QIR_CLASS_NAME(TqirTCPHeartBeat_Options)
};

class TqirTCPWatchDog_Options : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirTCPWatchDog_Options)
  void Assign(const TqirPersistent& Source) override;
  bool Enabled = false;
  int32_t Interval = 60;  // seconds
  int32_t Attempts = 0;   // 0: unlimited
};
class TqirWSWatchDog_Options : public TqirTCPWatchDog_Options {
 public:
  QIR_CLASS_NAME(TqirWSWatchDog_Options)
};

// ---- authentication ----

// An option with only Enabled; Self is the family Assign accepts.
template <class Self>
class TqirEnabledOption : public TqirPersistent {
 public:
  // The cast to Self settles the family at run time. A TqirWSAuthentication_Session given to a
  // TqirWSAuthentication_Basic casts to null and raises, although both hold just one flag; Enabled
  // then keeps its old value.
  void Assign(const TqirPersistent& Source) override {
    if (auto s = dynamic_cast<const Self*>(&Source))
      Enabled = s->Enabled;
    else
      AssignError(Source);
  }
  bool Enabled = false;
};

// Passing the class itself as Self gives each of these options its own base class. They have no
// common ancestor below TqirPersistent and so cannot be assigned to each other.
class TqirWSAuthentication_Options : public TqirEnabledOption<TqirWSAuthentication_Options> {
 public:
  QIR_CLASS_NAME(TqirWSAuthentication_Options)
};
class TqirWSAuthentication_Session : public TqirEnabledOption<TqirWSAuthentication_Session> {
 public:
  QIR_CLASS_NAME(TqirWSAuthentication_Session)
};
class TqirWSAuthentication_URL : public TqirEnabledOption<TqirWSAuthentication_URL> {
 public:
  QIR_CLASS_NAME(TqirWSAuthentication_URL)
};
class TqirWSAuthentication_Basic : public TqirEnabledOption<TqirWSAuthentication_Basic> {
 public:
  QIR_CLASS_NAME(TqirWSAuthentication_Basic)
};

// Holds more than Enabled and so has its own Assign; the one in TqirEnabledOption would copy the
// flag and leave AuthName and AuthToken behind.
class TqirWSAuthentication_Token : public TqirPersistent {
 public:
  QIR_CLASS_NAME(TqirWSAuthentication_Token)
  void Assign(const TqirPersistent& Source) override;
  // Preset, so a caller who wants this scheme has to set only AuthToken and Enabled.
  std::string AuthName = "Bearer";
  std::string AuthToken;
  bool Enabled = false;
};

#undef QIR_CLASS_NAME

}  // namespace qir
