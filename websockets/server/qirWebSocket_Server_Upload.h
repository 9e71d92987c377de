// Multipart uploads into files on TqirWSHTTPServer: the event types and the
// handler set behind OnHTTPUploadBeforeSaveFile, OnHTTPUploadAfterSaveFile
// and OnHTTPUploadReadInput. The hooks themselves are members of
// TqirWSHTTPServer, defined in qirWebSocket_Server_Upload.cpp:
//
// With HTTPUploadFiles.StreamType = pstFileStream, a "multipart/form-data"
// body of at least MinSize bytes (any size when MinSize is 0) goes into a
// new temporary file in SaveDirectory (timestamp, random part, ".qir_ps";
// created exclusively) instead of memory. With RemoveBoundaries the body is
// split by TqirHTTPMultipartFormDataDecoder into saved files and fields (the
// three events, Sender = the server) once the request passed its
// authorization and before it is served, so the answer follows complete
// files. A body the decoder refuses (more than MaxParts parts or MaxFiles
// files, a file name that cannot be saved, a malformed body) saves nothing
// and is answered 413 or 400 with the reason as text; it is also reported
// through OnError (no connection). The temporary file is removed after the
// answer; without RemoveBoundaries it is kept. It is also removed when the
// body is refused by the body limit (413) or the connection fails.
//
// HTTP/2 streams use the same steps: DoHTTP2CreatePostStream(headers)
// when a POST's HEADERS arrived (null: keep the body in memory; a returned
// stream takes the DATA bytes through write(), and a write past the
// server's body limit raises), DoHTTPUploadDecode before the request is
// served, and DoHTTP2DonePostStream(headers, stream) after it was answered.
// Headers are "name=value" lines with lower-case names.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace qir {

using TqirWSHTTPUploadBeforeSaveFileEvent =
    std::function<void(void* Sender, std::string& aFileName, std::string& aFilePath)>;
using TqirWSHTTPUploadAfterSaveFileEvent =
    std::function<void(void* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TqirWSHTTPUploadReadInputEvent =
    std::function<void(void* Sender, const std::string& aName, const std::string& aValue)>;

struct TqirWSHTTPUploadHandlers {
  std::mutex mu;
  TqirWSHTTPUploadBeforeSaveFileEvent BeforeSaveFile;
  TqirWSHTTPUploadAfterSaveFileEvent AfterSaveFile;
  TqirWSHTTPUploadReadInputEvent ReadInput;
};

}  // namespace qir
