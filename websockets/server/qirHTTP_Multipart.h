// Multipart form data ("multipart/form-data") split into saved files and
// form fields.
//
//   TqirHTTPMultipartFormDataDecoder d;
//   d.OnReadInput = [](void*, const std::string& name, const std::string& value) { ... };
//   d.OnBeforeSaveFile = [](void*, std::string& name, std::string& path) { ... };   // may change both
//   d.OnAfterSaveFile = [](void*, const std::string& name, const std::string& path) { ... };
//   d.ExtractFiles(stream, GetMultipartBoundary(contentType), "/srv/up/");
//
// The stream is read once from its start in blocks of ReadBlockSize; a
// boundary is found wherever it falls, also across blocks. A delimiter is
// CR LF "--" boundary at the start of a line, followed by "--" (the end) or
// by blanks and CR LF; the CR LF before it belongs to it, not to the part.
//
// A part whose Content-Disposition has a non-empty "filename" parameter is a
// file: only the name's last path component counts ("/" and "\" both
// separate); a name that leaves nothing, "." or "..", or that has control
// characters (NUL included) or more than 255 bytes refuses the body. An
// empty name (a file input left empty) skips the part. OnBeforeSaveFile
// then gets that name and aPath and may change both (what it sets is used
// as it is); the content goes into a new temporary file in the target's
// folder, which replaces aPath + "/" + aFileName once the part ended, and
// OnAfterSaveFile follows. A part with a "name" parameter
// only is a field: OnReadInput(name, value) once it ended. Parameters are
// matched by their exact names. Parts with neither are skipped.
//
// Bounds: parts (MaxParts) and files (MaxFiles) of one body, a part's header
// block (MaxHeaderSize) and a field's value (MaxInputSize). The body is
// checked whole before anything is saved: a bound passed, a refused file
// name or a body that ends inside a part raise TqirHTTPMultipartRefused
// with nothing saved and no event. An I/O failure or an event that throws
// raises later: the file being written is removed, files saved before
// stay. A body without any delimiter gives nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/core/websocket/qirHTTP_Classes.h"

namespace qir {

using TqirHTTPMultipartFormDataBeforeSaveFileEvent =
    std::function<void(void* Sender, std::string& aFileName, std::string& aFilePath)>;
using TqirHTTPMultipartFormDataAfterSaveFileEvent =
    std::function<void(void* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TqirHTTPMultipartFormDataInputEvent =
    std::function<void(void* Sender, const std::string& aName, const std::string& aValue)>;

// A body refused before anything was saved; Status is the HTTP answer:
// 400 (malformed, a file name that cannot be saved) or 413 (a bound).
class TqirHTTPMultipartRefused : public TqirWSException {
 public:
  TqirHTTPMultipartRefused(int aStatus, const std::string& aText) : TqirWSException(aText), Status(aStatus) {}
  int Status;
};

class TqirHTTPMultipartFormDataDecoder : public TqirHTTPComponent_Base {
 public:
  int32_t ReadBlockSize() const { return FReadBlockSize; }
  // Values below 1 are taken as 1.
  void SetReadBlockSize(int32_t aSize) { FReadBlockSize = aSize < 1 ? 1 : aSize; }
  // Bytes of one part's header lines, their blank line excluded.
  size_t MaxHeaderSize = 16384;
  // Bytes of one field's value.
  size_t MaxInputSize = 16 * 1024 * 1024;
  // Parts of one body (fields, files and skipped parts), and files.
  size_t MaxParts = 1000;
  size_t MaxFiles = 100;

  TqirHTTPMultipartFormDataBeforeSaveFileEvent OnBeforeSaveFile;
  TqirHTTPMultipartFormDataAfterSaveFileEvent OnAfterSaveFile;
  TqirHTTPMultipartFormDataInputEvent OnReadInput;

  void ExtractFiles(plat::Stream& aStream, const std::string& aBoundary, const std::string& aPath);

  // The name a browser sent reduced to its last path component; false when
  // it is refused (see above).
  static bool SafeFileName(std::string_view aName, std::string& aSafe) { return !FileNameFault(aName, aSafe); }
  // Why a non-empty name is refused ("is longer than 255 bytes", ...), or
  // null with aSafe set.
  static const char* FileNameFault(std::string_view aName, std::string& aSafe);

  // The parameters of a part's header block that decide what it is.
  struct TPartHeaders {
    bool HasName = false, HasFileName = false;
    std::string Name, FileName;
  };
  static TPartHeaders ParsePartHeaders(std::string_view aHeaderBlock);

 private:
  // One pass over the body; only with aSave are files written and events raised.
  void Scan(plat::Stream& aStream, const std::string& aBoundary, const std::string& aPath, bool aSave);
  int32_t FReadBlockSize = 100000;
};

}  // namespace qir
