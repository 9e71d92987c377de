// Multipart uploads into files on TqirWSHTTPServer: the event types and the
// handler set behind OnHTTPUploadBeforeSaveFile, OnHTTPUploadAfterSaveFile
// and OnHTTPUploadReadInput. The hooks themselves are members of
// TqirWSHTTPServer, defined in qirWebSocket_Server_Upload.cpp:
//
// With HTTPUploadFiles.StreamType = pstFileStream, a "multipart/form-data"
// body of at least MinSize bytes (any size when MinSize is 0) goes into a
// new temporary file in SaveDirectory (timestamp, random part, ".qir_ps";
// created exclusively) instead of memory. Once the request was answered,
// with RemoveBoundaries the body is split by TqirHTTPMultipartFormDataDecoder
// into saved files and fields (the three events, Sender = the server) and the
// temporary file is removed; without RemoveBoundaries the raw body file is
// kept. The temporary file is also removed when the body is refused (413),
// the connection fails or decoding fails; a decoding failure is reported
// through OnError (no connection).
//
// HTTP/2 streams use the same two steps: DoHTTP2CreatePostStream(headers)
// when a POST's HEADERS arrived (null: keep the body in memory; a returned
// stream takes the DATA bytes through write(), and a write past the
// server's body limit raises), and DoHTTP2DonePostStream(headers, stream)
// after the stream's request was answered. Headers are "name=value" lines
// with lower-case names.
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
