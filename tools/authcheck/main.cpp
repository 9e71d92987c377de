// authcheck: the authentication cores on stdin and stdout, so that outside
// tools (python3 cbor2/json, openssl) can check them.
//
//   authcheck cbor                      CBOR bytes in, the JSON text out (for
//                                       a sequence of items, one line each)
//   authcheck json                      JSON text in, read and written back
//   authcheck json-pair NAME VALUE      {NAME: VALUE} added as a string member
//   authcheck asn1                      DER in, one line per node in pre-order:
//                                       "DEPTH TAG SIZE" (constructed
//                                       context-specific content is shown too)
//   authcheck x509-verify ROOTS.pem CERT.pem [REPEAT]
//                                       CERT.pem: the certificate, then its
//                                       intermediates; prints ok or fail
//   authcheck attobj                    base64url attestation object in; one
//                                       JSON object out (fmt, rpIdHash, flags,
//                                       signCount, credential data, COSE key)
//   authcheck authdata                  the same for bare authenticator data
//   authcheck record                    a credential record's JSON in, read
//                                       and written back
//   authcheck cose-verify ALG KEY.json DATA SIG
//   authcheck cert-verify ALG CERT.pem DATA SIG
//                                       digest of the DATA file by ALG (es256,
//                                       ..., rs512, rs1), then the signature
//                                       check with the COSE key or the
//                                       certificate's key; prints ok or fail
//   authcheck key-equals ALG KEY.json CERT.pem
//                                       prints equal or different
//   authcheck reg-options               a registration options request in,
//                                       the options reply for the browser out
//   authcheck auth-options              credential records (one JSON a line)
//                                       in, the authentication options out
//
// Refused input prints "error: ..." and exits 1; bad usage exits 2.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "websockets/auth/qirCBOR.h"
#include "websockets/auth/qirSSL_ASN1.h"
#include "websockets/auth/qirWebAuthn_Classes.h"
#include "websockets/auth/qirWebAuthn_Helpers.h"
#include "websockets/auth/qirWebAuthn_Messages.h"
#include "websockets/core/protocol/qirJSON.h"
#include "tools/common/ToolArgs.h"

using namespace qir;

namespace {

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PrintNode(const TqirASN1& node, int depth, int max_depth) {
  std::cout << depth << ' ' << ASN1TagName(node.Tag) << ' ' << node.Size << '\n';
  for (const auto& child : node.Children) PrintNode(*child, depth + 1, max_depth);
  if (node.Tag == asn1ContextSpecific && node.Constructed) {
    // The content of an explicit tag: its elements, decoded again.
    const ByteSpan content(node.Data);
    for (size_t off = 0; off < content.size();) {
      if (depth + 1 >= max_depth) throw TqirASN1Exception("ASN.1: nesting too deep");
      TqirASN1 child;
      off += child.DecodeNext(content.subspan(off), max_depth - depth - 1);
      PrintNode(child, depth + 1, max_depth);
    }
  }
}

// Every certificate in a PEM file, as DER.
std::vector<TBytes> ReadPEMFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  const std::string text = ReadAll(in);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  std::vector<TBytes> out;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    unsigned char* buf = nullptr;
    const int n = i2d_X509(cert.get(), &buf);
    if (n <= 0) throw std::runtime_error("cannot encode a certificate");
    out.emplace_back(buf, buf + n);
    OPENSSL_free(buf);
  }
  ERR_clear_error();
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string LowerHex(ByteSpan b) {
  std::string h = BytesToHex(b);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

std::string AuthDataJSON(const std::string& fmt, bool with_fmt, TqirWebAuthn_AttestationObject_AuthData& ad) {
  TqirJSON doc;
  doc.EscapeStrings = true;
  if (with_fmt) doc.AddPair("fmt", fmt);
  doc.AddPair("rpIdHash", LowerHex(ad.RpIdHash));
  const auto& f = ad.GetFlags();
  doc.AddPair("UP", f.UserPresent);
  doc.AddPair("UV", f.UserVerified);
  doc.AddPair("BE", f.BackupEligibility);
  doc.AddPair("BS", f.BackupState);
  doc.AddPair("AT", f.AttestedCredentialData);
  doc.AddPair("ED", f.ExtensionDataIncluded);
  doc.AddPair("signCount", static_cast<int64_t>(ad.SignCount));
  if (ad.HasCredentialData()) {
    auto& cd = ad.GetCredentialData();
    doc.AddPair("aaguid", LowerHex(cd.Aaguid));
    doc.AddPair("credentialId", EncodeBase64Url(cd.CredentialId));
    auto& key = cd.GetCredentialPublicKey();
    doc.AddObject("credentialPublicKey", key.RawCredentialPublicKey);
    doc.AddPair("alg", AlgorithmToText(key.Alg));
    if (cd.HasExtensions) doc.AddObject("extensions", cd.GetExtensions().RawValue);
  }
  return doc.GetText();
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  return ReadAll(in);
}

TqirWebAuthnAlgorithm AlgorithmArg(const std::string& text) {
  return text == "rs1" ? waunalgRS1 : TextToAlgorithm(text);
}

std::string RandomHex(size_t bytes) {
  TBytes b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  return LowerHex(b);
}

constexpr const char* kUsage =
    "usage: authcheck cbor | json | json-pair NAME VALUE | asn1 | "
    "x509-verify ROOTS.pem CERT.pem [REPEAT] | attobj | authdata | record | "
    "cose-verify ALG KEY.json DATA SIG | cert-verify ALG CERT.pem DATA SIG | "
    "key-equals ALG KEY.json CERT.pem | reg-options | auth-options\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tools::AnswerHelp(argc, argv, kUsage);
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  try {
    if (command == "cbor" && argc == 2) {
      // A sequence of items: one JSON line each, in order.
      const std::string in = ReadAll(std::cin);
      ByteSpan rest = AsBytes(in);
      do {
        TqirCBOR cbor;
        std::cout << cbor.Decode(rest) << '\n';
        if (cbor.DecodedBytes == 0) break;
        rest = rest.subspan(cbor.DecodedBytes);
      } while (!rest.empty());
    } else if (command == "json" && argc == 2) {
      TqirJSON doc;
      doc.Read(ReadAll(std::cin));
      std::cout << doc.GetText() << '\n';
    } else if (command == "json-pair" && argc == 4) {
      TqirJSON doc;
      doc.AddPair(argv[2], std::string(argv[3]));
      std::cout << doc.GetText() << '\n';
    } else if (command == "asn1" && argc == 2) {
      const std::string in = ReadAll(std::cin);
      TqirASN1 node;
      node.Decode(AsBytes(in));
      PrintNode(node, 0, TqirASN1::kDefaultMaxDepth);
    } else if (command == "x509-verify" && (argc == 4 || argc == 5)) {
      const std::vector<TBytes> roots = ReadPEMFile(argv[2]);
      std::vector<TBytes> chain = ReadPEMFile(argv[3]);
      if (chain.empty()) throw std::runtime_error("no certificate in " + std::string(argv[3]));
      const TBytes leaf = chain.front();
      chain.erase(chain.begin());
      const long repeat = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 1;
      bool ok = false;
      for (long i = 0; i < (repeat > 0 ? repeat : 1); ++i) ok = VerifyX509Chain(roots, leaf, chain);
      std::cout << (ok ? "ok" : "fail") << '\n';
    } else if (command == "attobj" && argc == 2) {
      TqirWebAuthn_AttestationObject att;
      att.ReadCBOR(Trimmed(ReadAll(std::cin)));
      std::cout << AuthDataJSON(att.Fmt, true, att.GetAuthData()) << '\n';
    } else if (command == "authdata" && argc == 2) {
      TqirWebAuthn_AttestationObject_AuthData ad;
      ad.Read(Trimmed(ReadAll(std::cin)));
      std::cout << AuthDataJSON("", false, ad) << '\n';
    } else if (command == "record" && argc == 2) {
      TqirWebAuthn_CredentialRecords records;
      records.AddCredentialRecordFromJSON(ReadAll(std::cin));
      std::cout << records.Items.front()->AsJSON() << '\n';
    } else if ((command == "cose-verify" || command == "cert-verify") && argc == 6) {
      const TqirWebAuthnAlgorithm alg = AlgorithmArg(argv[2]);
      const std::string key = ReadFile(argv[3]);
      const std::string data = ReadFile(argv[4]);
      const std::string sig = ReadFile(argv[5]);
      bool ok = false;
      try {
        ok = command == "cose-verify"
                 ? VerifySignatureWithCOSEKey(alg, key, HashByAlgorithm(alg, AsBytes(data)), AsBytes(sig))
                 : VerifySignatureWithCertificate(alg, AsBytes(key), AsBytes(data), AsBytes(sig));
      } catch (const TqirWebAuthnSignatureRefused&) {
        ok = false;
      }
      std::cout << (ok ? "ok" : "fail") << '\n';
    } else if (command == "key-equals" && argc == 5) {
      const bool equal =
          CertificateKeyEqualsCOSEKey(AlgorithmArg(argv[2]), ReadFile(argv[3]), AsBytes(ReadFile(argv[4])));
      std::cout << (equal ? "equal" : "different") << '\n';
    } else if (command == "reg-options" && argc == 2) {
      TqirWebAuthn_RegistrationOptions_Request req;
      req.ReadJSON(ReadAll(std::cin));
      TqirWebAuthn_RegistrationOptions_Response r;
      r.Rp = {"localhost", "localhost"};
      r.User = {req.Username, RandomHex(16), req.Username};
      r.Challenge = RandomHex(32);
      for (const auto& a : req.Algorithms) r.PubKeyCredParams.AddAlgorithm(AlgorithmArg(a));
      if (r.PubKeyCredParams.empty()) {
        r.PubKeyCredParams.AddAlgorithm(waunalgES256);
        r.PubKeyCredParams.AddAlgorithm(waunalgRS256);
      }
      r.Timeout = 60000;
      r.AuthenticationSelection.AuthenticatorAttachment = req.Attachment;
      r.AuthenticationSelection.ResidentKey = req.DiscoverableCredential;
      r.AuthenticationSelection.RequireResidentKey = req.DiscoverableCredential == waunrkRequired;
      r.AuthenticationSelection.UserVerification = req.UserVerification;
      r.Attestation = req.Attestation;
      r.Hints = req.Hints;
      std::cout << r.AsJSON() << '\n';
    } else if (command == "auth-options" && argc == 2) {
      TqirWebAuthn_AuthenticationOptions_Response r;
      r.Challenge = RandomHex(32);
      r.Timeout = 60000;
      r.RpId = "localhost";
      std::string line;
      while (std::getline(std::cin, line)) {
        if (Trimmed(line).empty()) continue;
        TqirWebAuthn_CredentialRecords records;
        records.AddCredentialRecordFromJSON(line);
        r.AllowCredentials.AddCredential(*records.Items.front());
      }
      std::cout << r.AsJSON() << '\n';
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cout << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
