/*
 * Turns the WebAuthn JSON messages into typed fields and replies back into JSON. Each DoReadJSON
 * lets its base class parse the text first and then copies members out of JSON(); the two verify
 * requests go through the shared credential reader before they open "response". An absent member
 * leaves its field unchanged, except for the three required ones of the client data, which throw.
 * Replies run the other way: AsJSON completes each nested object or array as text and embeds it in
 * the outer document.
 */
#include "websockets/auth/qirWebAuthn_Messages.h"

#include <cctype>

#include "websockets/auth/qirWebAuthn_Errors.h"

namespace qir {

namespace {

std::string Quoted(std::string_view aText) { return "\"" + EscapeJsonString(aText) + "\""; }

// Commas go before every element but the first, so an empty list gives "[]" and a, b gives
// ["a","b"].
std::string StringArray(const std::vector<std::string>& aValues) {
  std::string out = "[";
  for (size_t i = 0; i < aValues.size(); ++i) {
    if (i) out += ',';
    out += Quoted(aValues[i]);
  }
  return out + "]";
}

// Each element's value as text, in order.
std::vector<std::string> ListOf(const TqirJSON& aJSON, std::string_view aName) {
  std::vector<std::string> out;
  const IqirObjectJSON node = aJSON.GetNode(aName);
  if (!node) return out;
  // An object is taken as well as a list and yields its members' values; a scalar yields an empty
  // list.
  if (node->GetJSONType() != qirJSONList && node->GetJSONType() != qirJSONObject) return out;
  const IqirJSON list = node->GetJSONObject();
  for (int i = 0; i < list->GetCount(); ++i) {
    const IqirObjectJSON item = list->GetItem(i);
    const std::string v = item->GetValue();
    // Strings lose their JSON escapes; other values keep their JSON text, so the number 5 becomes
    // "5".
    out.push_back(item->GetJSONType() == qirJSONString ? JSONUnescape(v) : v);
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Besides being quick, this keeps the loop from indexing past the end of b.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Throws for an absent member, where the optional ones are simply passed over.
std::string RequiredClientData(const TqirJSON& aJSON, std::string_view aName) {
  std::string v;
  if (!JSONMemberText(aJSON, aName, v))
    throw TqirWebAuthnException("Client data: member \"" + std::string(aName) + "\" is missing.");
  return v;
}

// "username": a JSON string of at most kqirWebAuthnMaxUserName bytes.
bool ReadUserName(const TqirJSON& aJSON, std::string& aValue) {
  const IqirObjectJSON node = aJSON.GetNode("username");
  if (!node) return false;
  // The node type is checked directly because a number or object must fail here, not be taken as
  // text.
  if (node->GetJSONType() != qirJSONString) throw WebAuthnInvalidValue("username");
  std::string v = JSONUnescape(node->GetValue());
  // The limit applies to the unescaped bytes: an escaped quote is two characters in the JSON but
  // counts as one. Exactly 256 bytes still pass.
  if (v.size() > kqirWebAuthnMaxUserName)
    throw TqirWebAuthnException("The user name is longer than " + std::to_string(kqirWebAuthnMaxUserName) + " bytes.");
  // Assigned only after both checks, so a refused name leaves the caller's value alone.
  aValue = std::move(v);
  return true;
}

}  // namespace

// Compares texts, not enum values, so entries copied from a request match in any letter case. RS1
// has the empty text and is therefore matched by an empty entry.
bool TqirWebAuthnAlgorithmList::AlgorithmExists(TqirWebAuthnAlgorithm aValue) const {
  const std::string text = AlgorithmToText(aValue);
  for (const auto& s : *this)
    if (EqualsIgnoreCase(s, text)) return true;
  return false;
}

// ---- Requests ---------------------------------------------------------------------

void TqirWebAuthn_RegistrationOptions_Request::DoReadJSON(std::string_view aValue) {
  // Must come first: the reads below work on the document this call parses.
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  const TqirJSON& doc = JSON();
  std::string v;
  ReadUserName(doc, Username);
  // Converted only when the member is present; otherwise the default set in the class stands. The
  // same holds for the choices below.
  if (JSONMemberText(doc, "user_verification", v)) UserVerification = TextToUserVerification(v);
  if (JSONMemberText(doc, "attestation", v)) Attestation = TextToAttestation(v);
  if (JSONMemberText(doc, "attachment", v)) Attachment = TextToAttachment(v);
  if (JSONMemberText(doc, "discoverable_credential", v)) DiscoverableCredential = TextToResidentKey(v);
  // ListOf returns a plain vector, which cannot be assigned to the derived list class, so the
  // elements are moved over one at a time. They are added to what the list already holds.
  if (doc.GetNode("algorithms"))
    for (auto& a : ListOf(doc, "algorithms")) Algorithms.push_back(std::move(a));
  // Replaces the earlier hints, so a present but empty list clears them.
  if (doc.GetNode("hints")) Hints = ListOf(doc, "hints");
}

void TqirWebAuthn_AuthenticationOptions_Request::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  std::string v;
  // Shares the type and length rules of the registration request; a request without a name is
  // accepted and leaves Username as it was.
  ReadUserName(JSON(), Username);
  if (JSONMemberText(JSON(), "user_verification", v)) UserVerification = TextToUserVerification(v);
}

void TqirWebAuthn_PublicKeyCredential::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  const TqirJSON& doc = JSON();
  std::string v;
  if (JSONMemberText(doc, "id", v)) Id = v;
  if (JSONMemberText(doc, "rawId", v)) RawId = v;
  if (JSONMemberText(doc, "type", v)) _Type = v;
  // Each level is checked for presence and type before it is opened, so missing or oddly shaped
  // extension results leave Rk unchanged.
  if (const IqirObjectJSON ext = doc.GetNode("clientExtensionResults"); ext && ext->GetJSONType() == qirJSONObject) {
    if (const IqirObjectJSON cp = ext->GetJSONObject()->GetNode("credProps");
        cp && cp->GetJSONType() == qirJSONObject) {
      // Exactly the text "true" sets the flag; any other present value clears it.
      if (JSONMemberText(*cp->GetJSONObject(), "rk", v)) ClientExtensionResults.CredProps.Rk = v == "true";
    }
  }
  if (JSONMemberText(doc, "authenticatorAttachment", v)) AuthenticatorAttachment = TextToAttachment(v);
}

void TqirWebAuthn_RegistrationVerify_Request::DoReadJSON(std::string_view aValue) {
  // Fills the id, type and attachment shared with the authentication request before the part
  // special to registration.
  TqirWebAuthn_PublicKeyCredential::DoReadJSON(aValue);
  const IqirObjectJSON node = JSON().GetNode("response");
  // Without a "response" object the read still succeeds and the Response fields stay as they were.
  if (!node || node->GetJSONType() != qirJSONObject) return;
  const TqirJSON& r = *node->GetJSONObject();
  std::string v;
  if (JSONMemberText(r, "attestationObject", v)) Response.AttestationObject = v;
  if (JSONMemberText(r, "clientDataJSON", v)) Response.ClientDataJSON = v;
  if (r.GetNode("transports")) Response.Transports = ListOf(r, "transports");
  if (JSONMemberText(r, "publicKeyAlgorithm", v)) {
    try {
      // std::stoi throws one exception for text without a number and another for a number beyond
      // int; both become the module's own exception. "-7" gives -7.
      Response.PublicKeyAlgorithm = std::stoi(v);
    } catch (const std::exception&) {
      throw TqirWebAuthnException("Invalid publicKeyAlgorithm Value.");
    }
  }
  if (JSONMemberText(r, "publicKey", v)) Response.PublicKey = v;
  if (JSONMemberText(r, "authenticatorData", v)) Response.AuthenticatorData = v;
}

void TqirWebAuthn_AuthenticationVerify_Request::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_PublicKeyCredential::DoReadJSON(aValue);
  const IqirObjectJSON node = JSON().GetNode("response");
  // As in registration, a missing "response" is no error at this point.
  if (!node || node->GetJSONType() != qirJSONObject) return;
  const TqirJSON& r = *node->GetJSONObject();
  std::string v;
  if (JSONMemberText(r, "authenticatorData", v)) Response.AuthenticatorData = v;
  if (JSONMemberText(r, "signature", v)) Response.Signature = v;
  if (JSONMemberText(r, "userHandle", v)) Response.UserHandle = v;
  if (JSONMemberText(r, "attestationObject", v)) Response.AttestationObject = v;
  if (JSONMemberText(r, "clientDataJSON", v)) Response.ClientDataJSON = v;
}

void TqirWebAuthn_ClientDataJSON::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  const TqirJSON& doc = JSON();
  // All three are read into locals before any field is set, so a missing one throws without
  // leaving a mix of old and new values.
  std::string type = RequiredClientData(doc, "type");
  std::string challenge = RequiredClientData(doc, "challenge");
  std::string origin = RequiredClientData(doc, "origin");
  _Type = std::move(type);
  Challenge = std::move(challenge);
  Origin = std::move(origin);
  std::string v;
  if (JSONMemberText(doc, "topOrigin", v)) TopOrigin = v;
  if (JSONMemberText(doc, "crossOrigin", v)) CrossOrigin = v == "true";
}

void TqirWebAuthn_Extensions::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  std::string v;
  // The presence of the member switches the extension on, and its text must start with a number
  // that fits an int: "2" stores 2.
  if (JSONMemberText(JSON(), "credProtect", v)) {
    CredProps.Enabled = true;
    try {
      CredProps.CredProtect = std::stoi(v);
    } catch (const std::exception&) {
      throw TqirWebAuthnException("Invalid credProtect Value.");
    }
  }
}

// ---- Replies -------------------------------------------------------------------------

std::string TqirWebAuthn_RegistrationOptions_Response::AsJSON() const {
  TqirJSON doc;
  TqirJSON rp;
  rp.AddPair("name", Rp.Name);
  rp.AddPair("id", Rp.Id);
  // GetText takes the nested object as it is now, so its members must be added before this call.
  doc.AddObject("rp", rp.GetText());
  TqirJSON user;
  user.AddPair("id", User.Id);
  user.AddPair("name", User.Name);
  user.AddPair("displayName", User.DisplayName);
  doc.AddObject("user", user.GetText());
  doc.AddPair("challenge", Challenge);
  std::string params = "[";
  bool first = true;
  for (const auto& text : PubKeyCredParams) {
    int cose = -65535;  // the empty text stands for RS1
    // The text goes through the enum to its COSE number: "es256" gives -7, so the entry reads
    // {"type":"public-key","alg":"-7"}. The empty text skips the conversion and keeps the value
    // above.
    if (!text.empty()) cose = AlgorithmToCOSE(TextToAlgorithm(text));
    if (!first) params += ',';
    first = false;
    params += R"({"type":"public-key","alg":")" + std::to_string(cose) + "\"}";
  }
  doc.AddArray("pubKeyCredParams", params + "]");
  doc.AddPair("timeout", static_cast<int32_t>(Timeout));
  doc.AddArray("excludeCredentials", "[]");
  TqirJSON sel;
  sel.AddPair("residentKey", ResidentKeyToText(AuthenticationSelection.ResidentKey));
  sel.AddPair("requireResidentKey", AuthenticationSelection.RequireResidentKey);
  sel.AddPair("userVerification", UserVerificationToText(AuthenticationSelection.UserVerification));
  // "All supported" is expressed by leaving the member out, which in WebAuthn means no restriction
  // on the kind of authenticator.
  if (AuthenticationSelection.AuthenticatorAttachment != waunamAllSupported)
    sel.AddPair("authenticatorAttachment", AttachmentToText(AuthenticationSelection.AuthenticatorAttachment));
  doc.AddObject("authenticatorSelection", sel.GetText());
  doc.AddPair("attestation", AttestationToText(Attestation));
  doc.AddArray("hints", StringArray(Hints));
  TqirJSON ext;
  ext.AddPair("credProps", Extensions.CredProps.Enabled);
  doc.AddObject("extensions", ext.GetText());
  return doc.GetText();
}

std::string TqirWebAuthn_AllowCredential::AsJSON() const {
  TqirJSON doc;
  doc.AddPair("id", Id);
  doc.AddPair("type", _Type);
  // Left out when nothing is known about the transports, instead of being sent as an empty list.
  if (!Transports.empty()) doc.AddArray("transports", StringArray(Transports));
  return doc.GetText();
}

// Splits at commas outside double quotes and removes the quotes; a doubled quote inside a quoted
// part stands for one. So usb,"a,b" gives usb and a,b, while "x""y" gives x"y.
std::vector<std::string> SplitTransports(std::string_view aValue) {
  std::vector<std::string> out;
  // Without this the final push_back would turn an empty text into a list with one empty element.
  if (aValue.empty()) return out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < aValue.size(); ++i) {
    const char c = aValue[i];
    if (quoted) {
      if (c == '"' && i + 1 < aValue.size() && aValue[i + 1] == '"') {
        cur += '"';
        // Skips the second quote of the pair, which would otherwise end the quoted part.
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next part is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last part has no comma after it and is added here; "usb," therefore ends with an empty
  // element.
  out.push_back(std::move(cur));
  return out;
}

void TqirWebAuthn_AllowCredentials::AddCredential(const TqirWebAuthn_CredentialRecord& aRecord) {
  TqirWebAuthn_AllowCredential entry;
  entry.Id = aRecord.CredentialId;
  entry._Type = aRecord.CredentialType;
  entry.Transports = SplitTransports(aRecord.Transports);
  Items.push_back(std::move(entry));
}

// Ids are compared exactly, and the first of several equal ones wins. The pointer refers into
// Items, so adding a credential may invalidate it; nullptr means not found.
TqirWebAuthn_AllowCredential* TqirWebAuthn_AllowCredentials::GetCredential(std::string_view aId) {
  for (auto& c : Items)
    if (c.Id == aId) return &c;
  return nullptr;
}

std::string TqirWebAuthn_AuthenticationOptions_Response::AsJSON() const {
  TqirJSON doc;
  doc.AddPair("challenge", Challenge);
  doc.AddPair("timeout", static_cast<int32_t>(Timeout));
  doc.AddPair("rpId", RpId);
  std::string allow = "[";
  for (size_t i = 0; i < AllowCredentials.Items.size(); ++i) {
    if (i) allow += ',';
    // Each entry writes itself, so its rule about absent transports applies here too.
    allow += AllowCredentials.Items[i].AsJSON();
  }
  doc.AddArray("allowCredentials", allow + "]");
  doc.AddPair("userVerification", UserVerificationToText(UserVerification));
  doc.AddArray("hints", StringArray(Hints));
  doc.AddPair("attestation", AttestationToText(Attestation));
  doc.AddArray("attestationFormats", StringArray(AttestationFormats));
  doc.AddObject("extensions", "{}");
  return doc.GetText();
}

std::string TqirWebAuthn_Response_Error::AsJSON() {
  TqirJSON& doc = JSON();
  // The document belongs to the object and is reused, so it is emptied first; otherwise a second
  // call would build on the members of the first.
  doc.Clear();
  // The first character picks the form: "[" embeds an array, "{" an object. Anything else,
  // including an empty text or one with leading white space, is written as a quoted string even
  // when ErrorIsDocument is set.
  if (ErrorIsDocument && !Error.empty() && Error.front() == '[')
    doc.AddArray("error", Error);
  else if (ErrorIsDocument && !Error.empty() && Error.front() == '{')
    doc.AddObject("error", Error);
  else
    doc.AddPair("error", Error);
  return doc.GetText();
}

void TqirWebAuthn_Response_Error::DoReadJSON(std::string_view aValue) {
  TqirWebAuthn_JSON::DoReadJSON(aValue);
  std::string v;
  // A document without "error" leaves the current Error in place.
  if (JSONMemberText(JSON(), "error", v)) Error = v;
}

}  // namespace qir
