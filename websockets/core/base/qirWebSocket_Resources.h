// The library's embedded web assets (client scripts, pages, the Flash
// bridge), found by resource name ("QIR_JS_QIRWEBSOCKETS").
//
// The assets are byte arrays generated at build time from the files in
// websockets/core/assets: a file "qir_js_webauthn.js" becomes the resource
// QIR_JS_WEBAUTHN (its name up to the first "." in upper case).
//
//   std::string js = GetResourceText("QIR_JS_QIRWEBSOCKETS");  // throws when missing
//   plat::MemoryStream swf;
//   if (GetResourceStream("QIR_WEBSOCKETMAIN_SWF", swf)) ...    // false when missing
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/runtime/MemoryStream.h"

namespace qir {

// The runtime's resource error: "Resource %s not found".
class EResNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One embedded asset. Data stays valid for the life of the program.
struct TqirResource {
  const char* Name;
  const unsigned char* Data;
  size_t Size;
};

// The whole content as text; "" for an empty name. Throws EResNotFound when
// no resource has that name.
std::string GetResourceText(std::string_view aName);
// Replaces the stream's content with the resource's bytes and rewinds it;
// false (stream untouched) for an empty or unknown name.
bool GetResourceStream(std::string_view aName, plat::MemoryStream& aStream);

// Makes a further table of assets findable (tests, later modules). The
// table must live as long as the program. Thread-safe.
void AddResourceTable(std::span<const TqirResource> aTable);

// The library's own table (generated).
std::span<const TqirResource> qirEmbeddedAssets();

}  // namespace qir
