// A small DER reader for the extensions of attestation certificates, and the
// X.509 routines the attestation checks use (OpenSSL 3 through RAII handles).
//
//   TqirASN1 node(der);                    // one TLV; SEQUENCE/SET children
//   node.Tag == asn1Sequence; node.Children[0]->GetInteger() ...
//   bool ok = VerifyX509Chain(roots, leaf, intermediates);
//
// Input must be DER: definite lengths in their shortest form, tag numbers
// in their shortest form, nothing after the top-level element. Every length
// is checked against the bytes left and nesting of SEQUENCE/SET is bounded;
// refused input throws TqirASN1Exception. The X.509 routines
// throw TqirX509Exception with the texts listed at each; they free every
// OpenSSL object they make.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

class TqirASN1Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TqirX509Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TqirASN1Tag : uint8_t {
  asn1Unknown,
  asn1Integer,
  asn1Null,
  asn1Boolean,
  ans1OID,
  asn1Enumerated,
  asn1BitString,
  asn1OctetString,
  asn1UTF8String,
  asn1PrintableString,
  asn1IA5String,
  asn1Sequence,
  asn1Set,
  asn1ContextSpecific,
  asn1UTCTime,
  asn1GeneralizedTime,
  asn1BMPString,
};

enum TASN1TagClass : uint8_t { tcUniversal, tcApplication, tcContextSpecific, tcPrivate };

// The enumeration member's name ("asn1Sequence").
const char* ASN1TagName(TqirASN1Tag aTag);

// One decoded TLV node.
class TqirASN1 {
 public:
  static constexpr int kDefaultMaxDepth = 32;

  TqirASN1() = default;
  explicit TqirASN1(ByteSpan aData) { Decode(aData); }

  // Decodes the one TLV that aData holds and, for SEQUENCE and SET, its
  // children; bytes after the element are refused. Returns aData's size.
  size_t Decode(ByteSpan aData, int aMaxDepth = kDefaultMaxDepth);
  // Decodes the TLV at the start of aData and leaves what follows it to the
  // caller (a run of elements). Returns the bytes the TLV took.
  size_t DecodeNext(ByteSpan aData, int aMaxDepth = kDefaultMaxDepth);

  // First content byte is not zero.
  bool GetBoolean() const;
  // For a wrapper whose content is an INTEGER with a one-byte length: that
  // INTEGER's value, big-endian, unsigned, its last 8 bytes; 0 when empty.
  int64_t GetInteger() const;
  int32_t GetEnumerated() const { return static_cast<int32_t>(GetInteger()); }
  const TBytes& GetOctetString() const { return Data; }
  // UTF8String content as UTF-8 (invalid bytes as U+FFFD); PrintableString
  // and IA5String as 7-bit ASCII; other kinds give "".
  std::string GetString() const;
  // For a wrapper whose content is a SET of INTEGERs with short lengths: the
  // value of the aIndex-th INTEGER; 0 when there is none or the content
  // does not have that shape.
  int64_t GetSetOfInteger(int aIndex) const;

  TqirASN1Tag Tag = asn1Unknown;
  TASN1TagClass TagClass = tcUniversal;
  bool Constructed = false;
  int TagNumber = 0;
  int Size = 0;
  TBytes Data;
  std::vector<std::unique_ptr<TqirASN1>> Children;

 private:
  size_t DecodeAt(ByteSpan aData, int aDepth, int aMaxDepth);
};

// ---- X.509 --------------------------------------------------------------------

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct EVPKeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyDeleter>;

// "-----BEGIN CERTIFICATE-----\r\n" + base64 of the DER + "\r\n" +
// "-----END CERTIFICATE-----".
TBytes DERToPEM(ByteSpan aDER);
// The certificate in the PEM text; null when there is none.
// Throws "Failed to create memory BIO.".
X509Ptr PEMToX509(ByteSpan aPEM);
// The certificate's last extension whose dotted identifier equals aOID;
// null when none. The extension belongs to the certificate.
X509_EXTENSION* GetX509ExtensionByOID(X509* aCert, std::string_view aOID);
// A store trusting the given DER certificates.
// Throws "Failed to create X509_STORE." or, for a certificate that cannot
// be read or added, "Failed to add trusted root certificate to Store.".
X509StorePtr CreateX509Store(const std::vector<TBytes>& aCerts);
// The given DER certificates as a stack. Throws "Failed to create
// certificate oStack." or, for one that cannot be read or pushed, "Failed to
// push certificate onto the oStack.".
X509StackPtr CreateX509Stack(const std::vector<TBytes>& aCerts);
// True when aCert chains to one of aRoots through aIntermediates with
// OpenSSL's default checks at the current time. Each of aRoots is trusted
// as an anchor even when it is not self-signed (an intermediate CA); those
// in aIntermediates only link the chain. A certificate that does not
// verify (or cannot be read) gives false. Throws "Failed to create
// X509_STORE_CTX.", "Failed to initialize X509_STORE_CTX." and the errors
// of the two routines above.
bool VerifyX509Chain(const std::vector<TBytes>& aRoots, ByteSpan aCert, const std::vector<TBytes>& aIntermediates);
// The public key of the certificate in the PEM text.
// Throws "Failed to parse PEM certificate.".
EVPKeyPtr X509PublicKeyFromPEM(ByteSpan aPEM);

}  // namespace qir
