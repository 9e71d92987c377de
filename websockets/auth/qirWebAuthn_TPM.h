// The "tpm" attestation statement and the TPM 2.0 structures it carries:
// the credential's public area (TPMT_PUBLIC) and the attestation the TPM
// signed (TPMS_ATTEST). Numbers on the wire are big-endian; every length is
// checked against the bytes left before it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "websockets/auth/qirByte_Classes.h"
#include "websockets/auth/qirWebAuthn_Classes.h"

namespace qir {

class TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base {
 public:
  TqirWebAuthnTpmiAlgSymObject SymmetricAlgorithm = wautasoUnknown;
};

class TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams_RSA : public TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base {
 public:
  TqirWebAuthnTpmiAlgRsaScheme Scheme = wautarsUnknown;
  uint16_t KeyBits = 0;
  uint32_t Exponent = 0;  // 0 on the wire reads as 65537
};

class TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams_ECC : public TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams_Base {
 public:
  TqirWebAuthnTpmiAlgEccScheme Scheme = wautaesUnknown;
  TqirWebAuthnTpmiEccCurve CurveId = wautecUnknown;
  TqirWebAuthnTpmiAlgKdf KdfScheme = wautakUnknown;
};

class TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams {
 public:
  TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams_RSA RSA;
  TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams_ECC ECC;
};

class TqirWebAuthn_AttSmt_TPM_PubArea_Unique_Base {};

class TqirWebAuthn_AttSmt_TPM_PubArea_Unique_RSA : public TqirWebAuthn_AttSmt_TPM_PubArea_Unique_Base {
 public:
  std::string GetModulusN() const { return EncodeBase64Url(Buffer); }
  uint16_t Size = 0;
  TBytes Buffer;
};

class TqirWebAuthn_AttSmt_TPM_PubArea_Unique_ECC : public TqirWebAuthn_AttSmt_TPM_PubArea_Unique_Base {
 public:
  std::string XCoordinate() const { return EncodeBase64Url(XBuffer); }
  std::string YCoordinate() const { return EncodeBase64Url(YBuffer); }
  uint16_t XSize = 0;
  TBytes XBuffer;
  uint16_t YSize = 0;
  TBytes YBuffer;
};

class TqirWebAuthn_AttSmt_TPM_PubArea_Unique {
 public:
  TqirWebAuthn_AttSmt_TPM_PubArea_Unique_RSA RSA;
  TqirWebAuthn_AttSmt_TPM_PubArea_Unique_ECC ECC;
};

// TPMT_PUBLIC.
class TqirWebAuthn_AttestationObject_AttSmt_TPM_PubArea {
 public:
  // aValue: base64url. Throws on a key that is both restricted and a
  // decryption key, on parameters other than TPM_ALG_NULL schemes, on an
  // unknown curve and on empty unique fields.
  void Read(std::string_view aValue);
  void ReadBytes(ByteSpan aValue);

  std::string RawValue;
  TqirWebAuthnTpmAlgPublic AlgPublic = wauntapUnknown;
  TqirWebAuthnTpmAlgIdHash AlgIdHash = wauntaihUnknown;
  TqirWebAuthnTpmObjectAttributes ObjectAttributes = 0;
  uint16_t AuthPolicySize = 0;
  TqirWebAuthn_AttSmt_TPM_PubArea_PublicParams PublicParams;
  TqirWebAuthn_AttSmt_TPM_PubArea_Unique Unique;
};

class TqirWebAuthn_AttSmt_TPM_Tpm2BName_Digest {
 public:
  TqirWebAuthnTpmAlgIdHash HashAlg = wauntaihUnknown;
  TBytes Digest;
};

// TPM2B_NAME: empty, a 4-byte handle, or a hash algorithm and its digest.
class TqirWebAuthn_AttSmt_TPM_Tpm2BName {
 public:
  void Read(TqirByteArray& aData);

  uint16_t Size = 0;
  uint32_t Handle = 0;
  TqirWebAuthn_AttSmt_TPM_Tpm2BName_Digest Digest;
};

// TPMS_CLOCK_INFO.
class TqirWebAuthn_AttSmt_TPM_ClockInfo {
 public:
  void Read(TqirByteArray& aData);

  uint64_t Clock = 0;
  uint32_t ResetCount = 0;
  uint32_t RestartCount = 0;
  bool Safe = false;
};

// TPMS_ATTEST.
class TqirWebAuthn_AttSmt_TPM_CertInfo {
 public:
  // aValue: base64url; bytes left over are refused.
  void Read(std::string_view aValue);
  void ReadBytes(ByteSpan aValue);

  uint32_t Magic = 0;
  uint16_t _Type = 0;
  TqirWebAuthn_AttSmt_TPM_Tpm2BName Tpm2BName;
  TBytes ExtraData;
  TqirWebAuthn_AttSmt_TPM_ClockInfo ClockInfo;
  uint64_t FirmwareVersion = 0;
  TqirWebAuthn_AttSmt_TPM_Tpm2BName AttestedName;
  TqirWebAuthn_AttSmt_TPM_Tpm2BName AttestedQualifiedName;
};

// "ver", "certInfo" and "pubArea" are required; "pubArea" is read at once.
class TqirWebAuthn_AttestationObject_AttSmt_TPM : public TqirWebAuthn_AttestationObject_AttSmt_SigAlg {
 public:
  TBytes GetAikCert_AsDER() const { return DecodeBase64Url(AikCert); }
  TBytes GetAIkCert_AsPEM() const;
  TqirWebAuthn_AttestationObject_AttSmt_TPM_PubArea& PubArea() { return FPubArea; }

  std::string AikCert;
  std::string CACert;
  std::string Ver;
  std::string CertInfo;  // base64url, read by the check

 protected:
  void DoReadJSON(std::string_view aValue) override;

 private:
  TqirWebAuthn_AttestationObject_AttSmt_TPM_PubArea FPubArea;
};

}  // namespace qir
