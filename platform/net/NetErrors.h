// Exceptions of the network layer.
//
//   NetError            base of everything raised here
//   ├─ SilentError      ends a connection quietly (servers do not report it)
//   │  └─ ClosedGracefully   the peer closed the connection
//   ├─ SocketError      a system call failed; code() is the errno value
//   ├─ ClosedSocket     an operation on a connection that we closed ourselves
//   ├─ ReadTimeout      no data within the read time-out
//   ├─ ConnectTimeout   no connection within the connect time-out
//   ├─ LineTooLong      a line exceeded the caller's cap
//   ├─ TlsError         OpenSSL failed; what() carries OpenSSL's reason
//   └─ ProxyError       a proxy refused or spoke something unexpected
#pragma once

#include <stdexcept>
#include <string>

namespace plat {

class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SilentError : public NetError {
 public:
  using NetError::NetError;
};

class ClosedGracefully : public SilentError {
 public:
  ClosedGracefully() : SilentError("Connection Closed Gracefully.") {}
};

class SocketError : public NetError {
 public:
  // what(): "<context>: <strerror(code)> (<code>)".
  SocketError(int code, const std::string& context);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class ClosedSocket : public NetError {
 public:
  ClosedSocket() : NetError("Disconnected.") {}
};

class ReadTimeout : public NetError {
 public:
  ReadTimeout() : NetError("Read timed out.") {}
};

class ConnectTimeout : public NetError {
 public:
  ConnectTimeout() : NetError("Connect timed out.") {}
};

class LineTooLong : public NetError {
 public:
  LineTooLong() : NetError("Maximum line length exceeded.") {}
};

class TlsError : public NetError {
 public:
  using NetError::NetError;
};

class ProxyError : public NetError {
 public:
  using NetError::NetError;
};

// Text of OpenSSL's error queue (oldest first, "; "-separated), emptied as it
// is read; "unknown error" when the queue is empty.
std::string take_openssl_errors();

}  // namespace plat
