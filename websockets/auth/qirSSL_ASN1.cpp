/*
 * Reads DER into a tree of nodes and wraps the OpenSSL calls that parse, search and chain-check
 * certificates. Decode and DecodeNext both enter DecodeAt, which parses one header, copies the
 * content into the node and recurses only for SEQUENCE and SET. Context-specific wrappers keep
 * their content as raw bytes, which GetInteger and GetSetOfInteger then walk by hand. On the X.509
 * side, DER certificates are turned into PEM and read back through PEMToX509. VerifyX509Chain
 * builds a stack and a store that way for a single check.
 */
#include "websockets/auth/qirSSL_ASN1.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "platform/runtime/Encoding.h"

namespace qir {

namespace {

[[noreturn]] void Refuse(const char* reason) { throw TqirASN1Exception(std::string("ASN.1: ") + reason); }

// Matches the whole identifier byte, constructed bit included: 0x30 is a SEQUENCE but 0x10 is
// asn1Unknown. An unknown identifier is not an error, and its element is still measured and
// stored.
TqirASN1Tag TagOfIdentifier(uint8_t id) {
  switch (id) {
    case 0x01:
      return asn1Boolean;
    case 0x02:
      return asn1Integer;
    case 0x03:
      return asn1BitString;
    case 0x04:
      return asn1OctetString;
    case 0x05:
      return asn1Null;
    case 0x06:
      return ans1OID;
    case 0x0A:
      return asn1Enumerated;
    case 0x0C:
      return asn1UTF8String;
    case 0x13:
      return asn1PrintableString;
    case 0x16:
      return asn1IA5String;
    case 0x17:
      return asn1UTCTime;
    case 0x18:
      return asn1GeneralizedTime;
    case 0x1E:
      return asn1BMPString;
    case 0x30:
      return asn1Sequence;
    case 0x31:
      return asn1Set;
    default:
      return id >= 0x80 && id <= 0xBF ? asn1ContextSpecific : asn1Unknown;
  }
}

// Big-endian unsigned value of the bytes; more than 8 keep the last 8.
int64_t BigEndianValue(ByteSpan bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  // Up to seven bytes never come out negative: FF gives 255, not -1. With eight or more, a set top
  // bit in the last eight makes the result negative.
  return static_cast<int64_t>(v);
}

struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

// Null when the bytes hold no readable certificate. The stack and store builders turn that into an
// exception, while VerifyX509Chain answers false for its leaf.
X509Ptr CertFromDER(ByteSpan der) {
  const TBytes pem = DERToPEM(der);
  return PEMToX509(pem);
}

}  // namespace

const char* ASN1TagName(TqirASN1Tag aTag) {
  // Indexed by the enum value, so the names must stay in the order of TqirASN1Tag.
  static const char* const kNames[] = {"asn1Unknown",    "asn1Integer",         "asn1Null",      "asn1Boolean",
                                       "ans1OID",        "asn1Enumerated",      "asn1BitString", "asn1OctetString",
                                       "asn1UTF8String", "asn1PrintableString", "asn1IA5String", "asn1Sequence",
                                       "asn1Set",        "asn1ContextSpecific", "asn1UTCTime",   "asn1GeneralizedTime",
                                       "asn1BMPString"};
  return aTag <= asn1BMPString ? kNames[aTag] : "asn1Unknown";
}

size_t TqirASN1::Decode(ByteSpan aData, int aMaxDepth) {
  const size_t used = DecodeAt(aData, 1, aMaxDepth);
  if (used != aData.size()) Refuse("bytes after the element");
  return used;
}

size_t TqirASN1::DecodeNext(ByteSpan aData, int aMaxDepth) { return DecodeAt(aData, 1, aMaxDepth); }

// The fields are reset first so that a node can be decoded into again. Refused input leaves the
// node partly filled. The return value counts header and content, which lets the parent step to
// the next child.
size_t TqirASN1::DecodeAt(ByteSpan aData, int aDepth, int aMaxDepth) {
  Children.clear();
  Data.clear();
  Tag = asn1Unknown;
  TagClass = tcUniversal;
  Constructed = false;
  TagNumber = 0;
  Size = 0;

  size_t pos = 0;
  if (aData.size() < 2) Refuse("element shorter than its header");
  const uint8_t id = aData[pos++];
  Tag = TagOfIdentifier(id);
  if (Tag == asn1ContextSpecific) {
    // Only context-specific nodes get these three fields; a SEQUENCE keeps Constructed false. For
    // A1 the class bits give 2, the 0x20 bit is set and the number is 1.
    TagClass = static_cast<TASN1TagClass>(id >> 6);
    Constructed = (id & 0x20) != 0;
    TagNumber = id & 0x1F;
  }
  // Done for every class, since the extra tag bytes must be passed over to reach the length even
  // when the number is not kept.
  if ((id & 0x1F) == 0x1F) {
    // High tag number: base-128 digits, high bit set on all but the last.
    uint32_t number = 0;
    for (int digits = 0;; ++digits) {
      if (pos >= aData.size()) Refuse("tag number runs past the data");
      // Four digits of 7 bits make at most 28 bits, so the number fits an int.
      if (digits == 4) Refuse("tag number too large");
      const uint8_t b = aData[pos++];
      if (digits == 0 && b == 0x80) Refuse("tag number not in its shortest form");
      // For BF 85 3E the digits are 5 and 0x3E: 5 * 128 + 62 = 702.
      number = number << 7 | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (number < 0x1F) Refuse("tag number not in its shortest form");
    if (Tag == asn1ContextSpecific) TagNumber = static_cast<int>(number);
  }

  if (pos >= aData.size()) Refuse("length runs past the data");
  uint64_t length = aData[pos++];
  if (length & 0x80) {
    // DER: definite lengths only, each in its shortest form.
    const size_t n = length & 0x7F;
    if (n == 0) Refuse("indefinite length");
    if (n > 4) Refuse("length too large");
    // Must come before the reads below, which index aData without a check of their own. The
    // subtraction cannot wrap because pos never exceeds the size.
    if (n > aData.size() - pos) Refuse("length runs past the data");
    if (aData[pos] == 0) Refuse("length not in its shortest form");
    length = 0;
    for (size_t i = 0; i < n; ++i) length = length << 8 | aData[pos++];
    // Values under 128 belong in the single-byte form, so 81 03 is refused and 81 80 is accepted.
    if (length < 0x80) Refuse("length not in its shortest form");
  }
  // The second bound keeps the cast to int below from overflowing.
  if (length > aData.size() - pos || length > 0x7FFFFFFF) Refuse("length exceeds the data");

  Size = static_cast<int>(length);
  Data.assign(aData.begin() + static_cast<std::ptrdiff_t>(pos),
              aData.begin() + static_cast<std::ptrdiff_t>(pos + length));
  pos += length;

  if (Tag == asn1Sequence || Tag == asn1Set) {
    // An empty SEQUENCE or SET is still accepted at the limit, as it adds no deeper level.
    if (aDepth >= aMaxDepth && !Data.empty()) Refuse("nesting too deep");
    const ByteSpan content(Data);
    // Children see only this node's content, so one that runs past its parent is refused even if
    // the outer buffer goes on. Each child takes at least two bytes, so the loop ends.
    for (size_t off = 0; off < content.size();) {
      auto child = std::make_unique<TqirASN1>();
      off += child->DecodeAt(content.subspan(off), aDepth + 1, aMaxDepth);
      Children.push_back(std::move(child));
    }
  }
  return pos;
}

bool TqirASN1::GetBoolean() const { return !Data.empty() && Data[0] != 0; }

int64_t TqirASN1::GetInteger() const {
  if (Data.size() <= 2) return 0;
  // Skips the inner tag and length without checking them: content 02 02 01 00 gives 256.
  return BigEndianValue(ByteSpan(Data).subspan(2));
}

std::string TqirASN1::GetString() const {
  switch (Tag) {
    case asn1UTF8String:
      return plat::sanitize_utf8(AsChars(Data));
    case asn1PrintableString:
    case asn1IA5String:
      return BytesToText(Data);
    default:
      return {};
  }
}

int64_t TqirASN1::GetSetOfInteger(int aIndex) const {
  if (aIndex < 0) return 0;
  // Starts behind the SET's own tag and length. In 31 06 02 01 07 02 01 09, index 1 passes the
  // element at 2, finds the next at 5 and returns 9.
  size_t pos = 2;
  int index = 0;
  while (pos + 1 < Data.size()) {
    if (Data[pos] != 0x02) return 0;
    const size_t len = Data[pos + 1];
    if (len & 0x80) return 0;
    pos += 2;
    if (len > Data.size() - pos) return 0;
    if (index == aIndex) return BigEndianValue(ByteSpan(Data).subspan(pos, len));
    pos += len;
    ++index;
  }
  return 0;
}

// ---- X.509 --------------------------------------------------------------------

TBytes DERToPEM(ByteSpan aDER) {
  std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
  plat::MemoryStream stream;
  stream.write(aDER.data(), aDER.size());
  pem += EncodeBase64Stream(stream);
  pem += "\r\n-----END CERTIFICATE-----";
  return TBytes(pem.begin(), pem.end());
}

X509Ptr PEMToX509(ByteSpan aPEM) {
  if (aPEM.empty()) return nullptr;
  // A negative length would make the BIO look for a terminating zero.
  if (aPEM.size() > static_cast<size_t>(INT_MAX)) throw TqirX509Exception("Failed to create memory BIO.");
  // The BIO reads the caller's bytes in place, so aPEM must stay alive until the parse is done.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(aPEM.data(), static_cast<int>(aPEM.size())));
  if (!bio) throw TqirX509Exception("Failed to create memory BIO.");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Keeps the failed parse from showing up in a later look at this thread's OpenSSL error queue.
  if (!cert) ERR_clear_error();
  return cert;
}

X509_EXTENSION* GetX509ExtensionByOID(X509* aCert, std::string_view aOID) {
  if (!aCert) return nullptr;
  X509_EXTENSION* found = nullptr;
  const int count = X509_get_ext_count(aCert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(aCert, i);
    char buf[255];
    const int n = OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(ext), 1);
    // OBJ_obj2txt returns the full text length even when it had to cut it, so a longer identifier
    // is skipped rather than viewed past the buffer. There is no break, which is why the last
    // match wins.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && std::string_view(buf, n) == aOID) found = ext;
  }
  return found;
}

X509StorePtr CreateX509Store(const std::vector<TBytes>& aCerts) {
  X509StorePtr store(X509_STORE_new());
  if (!store) throw TqirX509Exception("Failed to create X509_STORE.");
  for (const auto& der : aCerts) {
    X509Ptr cert = CertFromDER(der);
    // The store takes its own reference, so cert may be freed at the end of each round.
    if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      ERR_clear_error();
      throw TqirX509Exception("Failed to add trusted root certificate to Store.");
    }
  }
  return store;
}

X509StackPtr CreateX509Stack(const std::vector<TBytes>& aCerts) {
  X509StackPtr stack(sk_X509_new_null());
  if (!stack) throw TqirX509Exception("Failed to create certificate oStack.");
  for (const auto& der : aCerts) {
    X509Ptr cert = CertFromDER(der);
    if (!cert || sk_X509_push(stack.get(), cert.get()) <= 0)
      throw TqirX509Exception("Failed to push certificate onto the oStack.");
    // Pushing adds no reference. Without the release the certificate would be freed twice, and
    // releasing before a successful push would leak it.
    cert.release();  // the stack owns it now
  }
  return stack;
}

bool VerifyX509Chain(const std::vector<TBytes>& aRoots, ByteSpan aCert, const std::vector<TBytes>& aIntermediates) {
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!ctx) throw TqirX509Exception("Failed to create X509_STORE_CTX.");
  X509Ptr cert = CertFromDER(aCert);
  X509StackPtr stack = CreateX509Stack(aIntermediates);
  X509StorePtr store = CreateX509Store(aRoots);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), stack.get()) != 1) {
    ERR_clear_error();
    throw TqirX509Exception("Failed to initialize X509_STORE_CTX.");
  }
  // Every listed certificate is an anchor, self-signed or not: a metadata
  // statement may list an intermediate CA. Certificates in aIntermediates
  // never are.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // X509_verify_cert can also return a negative value on error, so only 1 counts. An unreadable
  // leaf is null here and gives false.
  const bool ok = cert && X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  // The context goes before the store, stack and certificate it refers to.
  ctx.reset();
  return ok;
}

EVPKeyPtr X509PublicKeyFromPEM(ByteSpan aPEM) {
  X509Ptr cert = PEMToX509(aPEM);
  if (!cert) throw TqirX509Exception("Failed to parse PEM certificate.");
  // X509_get_pubkey hands out a reference of its own, so the key outlives cert. It is null when
  // the key cannot be decoded.
  return EVPKeyPtr(X509_get_pubkey(cert.get()));
}

}  // namespace qir
