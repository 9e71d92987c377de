#include "websockets/server/qirWebSocket_Server_Forward.h"

#include <sstream>

#include "platform/http/HttpText.h"
#include "websockets/core/clients/qirHTTP_Client.h"
#include "websockets/core/transport/qirWebSocket_Indy.h"
#include "websockets/server/qirWebSocket_Server_HTTP.h"

namespace qir {

bool IsForwardExcludedHeader(std::string_view aName) {
  static constexpr std::string_view kNames[] = {"Connection",     "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                                "Content-Length", "TE",         "Trailer",          "Upgrade"};
  for (auto n : kNames)
    if (plat::iequals(aName, n)) return true;
  return false;
}

void SetOnBeforeForwardHTTP(TqirWSHTTPServer& aServer, TqirWSBeforeForwardHTTPEvent h) {
  TqirWSHTTPServerDispatch::PipelineOf(aServer).SetOnBeforeForwardHTTP(std::move(h));
}
void SetOnAfterForwardHTTP(TqirWSHTTPServer& aServer, TqirWSAfterForwardHTTPEvent h) {
  TqirWSHTTPServerDispatch::PipelineOf(aServer).SetOnAfterForwardHTTP(std::move(h));
}

void TqirWSHTTPPipeline::SetOnBeforeForwardHTTP(TqirWSBeforeForwardHTTPEvent h) {
  settings_.Update([&](Settings& s) { s.FOnBeforeForwardHTTP = std::move(h); });
}
void TqirWSHTTPPipeline::SetOnAfterForwardHTTP(TqirWSAfterForwardHTTPEvent h) {
  settings_.Update([&](Settings& s) { s.FOnAfterForwardHTTP = std::move(h); });
}

namespace {

// The answer's fields onto the response: those the engine writes from its
// own members go there, hop-by-hop ones and Date/Server (the engine's own)
// are left out, every other line is kept as it came.
void CopyAnswer(const plat::HttpResponse& r, plat::HttpResponseInfo& rs) {
  rs.response_no = r.status;
  rs.response_text = r.reason;
  rs.custom_headers.clear();
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    const std::string_view n = r.headers.name_at(i);
    const std::string v(r.headers.value_at(i));
    if (IsForwardExcludedHeader(n) || plat::iequals(n, "Date") || plat::iequals(n, "Server")) continue;
    if (plat::iequals(n, "Content-Type"))
      rs.content_type = v;
    else if (plat::iequals(n, "Content-Encoding"))
      rs.content_encoding = v;
    else if (plat::iequals(n, "Location"))
      rs.location = v;
    else if (plat::iequals(n, "Cache-Control"))
      rs.cache_control = v;
    else if (plat::iequals(n, "Pragma"))
      rs.pragma = v;
    else
      rs.custom_headers.add_line(r.headers[i]);
  }
}

// An empty answer stays empty (no default page of the engine's).
void SetBody(plat::HttpResponseInfo& rs, std::string body) {
  if (body.empty())
    rs.content_stream = std::make_unique<std::istringstream>(std::string());
  else
    rs.content_text = std::move(body);
}

// The target as the origin gets it: an absolute-form target ("http://host/p")
// by its path; any other form ("*", "host:port") stays as it is.
std::string OriginForm(const std::string& aTarget) {
  if (!plat::istarts_with(aTarget, "http://") && !plat::istarts_with(aTarget, "https://")) return aTarget;
  const std::size_t slash = aTarget.find('/', aTarget.find("://") + 3);
  return slash == std::string::npos ? std::string(1, '/') : aTarget.substr(slash);
}

}  // namespace

bool TqirWSHTTPPipeline::DoForwardHTTP(plat::ServerContext& AContext, plat::HttpRequestInfo& ARequestInfo,
                                       plat::HttpResponseInfo& AResponseInfo) {
  const auto settings = settings_.Get();
  const TqirWSBeforeForwardHTTPEvent& before = settings->FOnBeforeForwardHTTP;
  const TqirWSAfterForwardHTTPEvent& after = settings->FOnAfterForwardHTTP;
  if (!before) return false;

  // 1. The connection's settings, filled by the application.
  const TqirWSConnectionPtr conn = PipelineConnection(AContext);
  TqirWSServerForwardHTTP local;
  auto* indy = dynamic_cast<TqirWSConnection_Base_Indy*>(conn.get());
  TqirWSServerForwardHTTP& fwd = indy ? indy->Forward_HTTP() : local;
  fwd.Clear();
  // The target as sent (not decoded), so encoded characters stay encoded.
  fwd.Document = OriginForm(ARequestInfo.uri);
  fwd.QueryParams = ARequestInfo.query_params;
  before(conn, ARequestInfo, fwd);
  if (!fwd.Enabled) return false;
  // Only a path can follow the forward URL.
  if (!fwd.Document.starts_with('/')) {
    AResponseInfo.response_no = 400;
    AResponseInfo.content_type = "text/plain";
    AResponseInfo.content_text.clear();
    return true;
  }

  // 2. The client.
  TqirIdHTTP http;
  http.ProtocolVersion = plat::HttpProtocolVersion::Http1_1;
  http.HandleRedirects = true;
  // The answer goes back with its own coding.
  http.DecodeContent = false;
  http.TLSOptions.Assign(fwd.TLSOptions());
  if (!fwd.LogFilename.empty()) {
    http.Log = true;
    http.LogOptions.FileName = fwd.LogFilename;
  }

  // 3. Request fields: the incoming ones, with Host and Origin replaced when
  // set and the custom lines added; no defaults of the client's own.
  plat::HeaderList in = ARequestInfo.raw_headers;
  if (!fwd.Host.empty()) in.set("Host", fwd.Host);
  if (!fwd.Origin.empty()) in.set("Origin", fwd.Origin);
  for (const auto& line : fwd.CustomHeaders()) in.add_line(line);
  plat::HttpRequestFields fields;
  fields.accept.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string_view n = in.name_at(i);
    if (n.empty() || IsForwardExcludedHeader(n)) continue;
    if (plat::iequals(n, "Host") && fwd.Host.empty()) continue;  // the target's own
    // 4. NoCache replaces the caching fields.
    if (fwd.NoCache && (plat::iequals(n, "Cache-Control") || plat::iequals(n, "Pragma") || plat::iequals(n, "Expires")))
      continue;
    fields.custom_headers.add_line(plat::strip_crlf(in[i]));
  }
  if (fwd.NoCache) {
    fields.cache_control = "no-cache, no-store, must-revalidate";
    fields.pragma = "no-cache";
  }
  // 5. Where the request came from.
  fields.custom_headers.add("X-Forwarded-For", AContext.connection().peer().ip);
  fields.custom_headers.add("X-Forwarded-Host", plat::strip_crlf(ARequestInfo.raw_headers.value("Host")));
  http.Request() = fields;

  // 6. Send with the incoming method and body.
  const std::string& m = ARequestInfo.command;
  std::string received;
  // The answer counts with the others being written while it arrives; one
  // that would pass the bound alone, or that newer answers made give way,
  // ends here.
  plat::ReplyMemory::Hold held;
  if (replyMemory_)
    held = replyMemory_->hold(0, [c = std::weak_ptr(AContext.connection_ptr())] {
      if (auto io = c.lock()) io->disconnect(false);
    });
  try {
    plat::HttpBody body;
    if (m == "PUT" || m == "POST") {
      body = plat::HttpBody::from_text(m == "POST" && !ARequestInfo.form_params.empty() ? ARequestInfo.form_params
                                                                                        : ARequestInfo.post_body);
    } else if (m != "HEAD" && m != "GET" && m != "DELETE" && m != "TRACE" && m != "OPTIONS") {
      throw std::runtime_error("Method " + m + " is not forwarded");
    }
    const std::string url = fwd.GetForwardURL();
    http.DoRequest(m, url, body, [&received, &held](std::string_view piece) {
      if (held && !held.grow(piece.size())) throw std::runtime_error("No room left for the answer");
      received.append(piece);
    });
    held.release();
    // 7. The answer goes back as it came.
    const auto& r = http.Response();
    CopyAnswer(r, AResponseInfo);
    if (m != "HEAD") SetBody(AResponseInfo, std::move(received));
    if (m == "HEAD" && r.headers.has("Content-Length")) {
      try {
        AResponseInfo.content_length = std::stoll(r.headers.value("Content-Length"));
      } catch (...) {
      }
    }
    if (after) after(conn, ARequestInfo, AResponseInfo, nullptr);
  } catch (const std::exception& e) {
    // 8. An error answer keeps its status, fields and body; a failure
    // without an answer is a 500.
    if (const auto* se = dynamic_cast<const plat::HttpStatusError*>(&e)) {
      CopyAnswer(se->response(), AResponseInfo);
      SetBody(AResponseInfo, se->body());
    } else {
      AResponseInfo.response_no =
          m == "HEAD" || m == "GET" || m == "DELETE" || m == "TRACE" || m == "OPTIONS" || m == "PUT" || m == "POST"
              ? 500
              : 501;
      AResponseInfo.response_text.clear();
      AResponseInfo.custom_headers.clear();
      AResponseInfo.content_type = "text/plain";
      AResponseInfo.content_text.clear();
    }
    if (after) after(conn, ARequestInfo, AResponseInfo, &e);
  }
  return true;
}

}  // namespace qir
