#include "websockets/core/base/qirSocket_Options.h"

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

plat::TlsVersion ToTlsVersion(TwsTLSVersions v) {
  switch (v) {
    case TwsTLSVersions::tls1_0:
      return plat::TlsVersion::Tls1_0;
    case TwsTLSVersions::tls1_1:
      return plat::TlsVersion::Tls1_1;
    case TwsTLSVersions::tls1_2:
      return plat::TlsVersion::Tls1_2;
    case TwsTLSVersions::tls1_3:
      return plat::TlsVersion::Tls1_3;
    default:
      return plat::TlsVersion::Undefined;
  }
}

void TqirSocketKeepAlive::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketKeepAlive*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirSocketLogFile::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketLogFile*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirWSLogFile::Assign(const TqirPersistent& Source) {
  if (auto s = dynamic_cast<const TqirWSLogFile*>(&Source)) {
    UnMaskFrames = s->UnMaskFrames;
    Raw = s->Raw;
  }
  TqirTCPLogFile::Assign(Source);
}

void TqirSocketThrottle::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketThrottle*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirSocketOpenSSL_LegacyProvider_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketOpenSSL_LegacyProvider_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirSocketOpenSSL_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketOpenSSL_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirOpenSSLServer_Options::Assign(const TqirPersistent& Source) {
  if (auto s = dynamic_cast<const TqirOpenSSLServer_Options*>(&Source)) {
    ECDHE = s->ECDHE;
    CipherList = s->CipherList;
  }
  TqirTCPOpenSSL_Options::Assign(Source);
}

void TqirSocketSChannel_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketSChannel_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirSSL_Verify_Certificate_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSSL_Verify_Certificate_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirSocketTLS_Options_Base::AssignBase(const TqirSocketTLS_Options_Base& s) {
  CertFile = s.CertFile;
  KeyFile = s.KeyFile;
  Password = s.Password;
  RootCertFile = s.RootCertFile;
  VerifyCertificate = s.VerifyCertificate;
  VerifyDepth = s.VerifyDepth;
  Version = s.Version;
}

void TqirSocketTLS_Options_Base::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketTLS_Options_Base*>(&Source);
  if (!s) return AssignError(Source);
  AssignBase(*s);
}

// Copies the certificate and verification fields too: a copy must never turn
// verification off or lose the certificate files.
void TqirSocketTLS_Options::Assign(const TqirPersistent& Source) {
  if (auto s = dynamic_cast<const TqirSocketTLS_Options*>(&Source)) {
    IOHandler = s->IOHandler;
    ALPNProtocols = s->ALPNProtocols;
    OpenSSL_Options.Assign(s->OpenSSL_Options);
    SChannel_Options.Assign(s->SChannel_Options);
  }
  TqirSocketTLS_Options_Base::Assign(Source);
}

void TqirWSSSL_Options::Assign(const TqirPersistent& Source) {
  if (auto s = dynamic_cast<const TqirWSSSL_Options*>(&Source)) {
    Port = s->Port;
    OpenSSL_Options.Assign(s->OpenSSL_Options);
    VerifyCertificate_Options.Assign(s->VerifyCertificate_Options);
  }
  TqirTCPTLS_Options_Base::Assign(Source);
}

void TqirSocketProxy_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketProxy_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirSocketHeartBeat_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirSocketHeartBeat_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirTCPWatchDog_Options::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirTCPWatchDog_Options*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

void TqirWSAuthentication_Token::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSAuthentication_Token*>(&Source);
  if (!s) return AssignError(Source);
  // Every field: the defaulted copy cannot forget a new one.
  *this = *s;
}

}  // namespace qir
