// The relying party's failure texts, each raised as TqirWebAuthnException.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "websockets/auth/qirWebAuthn_Classes.h"

namespace qir {

// A failure whose message is itself a JSON document; error replies embed it
// as a nested object instead of a string.
class TqirWebAuthnDocumentException : public TqirWebAuthnException {
 public:
  using TqirWebAuthnException::TqirWebAuthnException;
};

// "Invalid <field> Value."
inline TqirWebAuthnException WebAuthnInvalidValue(std::string_view aField) {
  return TqirWebAuthnException("Invalid " + std::string(aField) + " Value.");
}
// "Invalid <field> [<value>] Value. Expected Value <expected>."
inline TqirWebAuthnException WebAuthnInvalidExpected(std::string_view aField, std::string_view aValue,
                                                     std::string_view aExpected) {
  return TqirWebAuthnException("Invalid " + std::string(aField) + " [" + std::string(aValue) +
                               "] Value. Expected Value " + std::string(aExpected) + ".");
}
// "Invalid <field> [<length>] Length. Expected Value <expected>."
inline TqirWebAuthnException WebAuthnInvalidLength(std::string_view aField, int64_t aLength, int64_t aExpected) {
  return TqirWebAuthnException("Invalid " + std::string(aField) + " [" + std::to_string(aLength) +
                               "] Length. Expected Value " + std::to_string(aExpected) + ".");
}
// "The Field <field> cannot be empty."
inline TqirWebAuthnException WebAuthnFieldEmpty(std::string_view aField) {
  return TqirWebAuthnException("The Field " + std::string(aField) + " cannot be empty.");
}
// "Object <name> not found."
inline TqirWebAuthnException WebAuthnObjectNotFound(std::string_view aName) {
  return TqirWebAuthnException("Object " + std::string(aName) + " not found.");
}

}  // namespace qir
