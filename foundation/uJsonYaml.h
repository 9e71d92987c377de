// Conversion between JSON text and a small block-style subset of YAML:
// one node per line, indentation by spaces, "key: value" or "key:" followed
// by a deeper block, "- " sequence items, "#" comment lines and blank lines
// ignored. Scalars may be single-quoted ('' is one quote) or double-quoted
// (JSON escapes); there are no flow collections, anchors, tags or
// multi-line scalars.
//
//   std::string y = JsonToYaml(R"({"a":1,"b":{"c":true}})", 2);
//   // "a: 1\r\nb:\r\n  c: true\r\n"
//   std::string j = YamlToJson("title: Demo\r\ncount: 42\r\n", 2);
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// The runtime's invalid-cast error ("Invalid class typecast").
class EInvalidCast : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// YAML text of a JSON object, each line followed by CR LF; Width spaces per
// nesting level. Invalid JSON raises EJsonParserException; JSON whose top
// level is not an object raises EInvalidCast.
std::string JsonToYaml(std::string_view Json, int Width);

// JSON text of YAML in the subset, one member or item per line, each line
// followed by CR LF; Width spaces per nesting level. Input outside the
// subset gives JSON that may not parse; nesting deeper than the JSON
// reader's limit raises EJsonParserException.
std::string YamlToJson(std::string_view Yaml, int Width);

// Whether a text needs quotes in YAML output to read back as the same text
// (it reads as a number, a Boolean, a comment, a sequence item, a mapping
// or a quoted scalar, or has blanks at either end).
bool YamlNeedsQuotes(std::string_view S);
