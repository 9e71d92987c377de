/*
 * Empty bodies for the HTTP/2 hooks of the connection class: each one ignores its arguments and
 * returns, so a caller sees no bytes written, no disconnect and no error from these calls.
 */
#include "websockets/core/qirHTTP2_Connection.h"

namespace qir {

void TqirWSConnection_Base_HTTP2::DoHTTP2GoAway(int, const std::string&) {}
void TqirWSConnection_Base_HTTP2::DoHTTP2ReadBytes() {}
void TqirWSConnection_Base_HTTP2::WriteHTTP2ResponseStream(plat::MemoryStream&, const std::string&, int,
                                                           const std::vector<std::string>&) {}
void TqirWSConnection_Base_HTTP2::WriteHTTP2Status(int, const std::string&, int, const std::vector<std::string>&) {}
void TqirWSConnection_Base_HTTP2::WriteHTTP2Redirect(const std::string&, const std::vector<std::string>&, int) {}
void TqirWSConnection_Base_HTTP2::WriteHTTP2Ping(const std::string&) {}
void TqirWSConnection_Base_HTTP2::SendPendingPushPromises() {}

}  // namespace qir
