// Plain-text mails over SMTP with implicit TLS (libcurl "smtps://").
//
//   plat::MailMessage m{{"Shop-Gateway", "noreply@example.org"}, {"Anna", "anna@example.org"},
//                       "Kennwort für Shop", "Hallo Anna,\r\n..."};
//   plat::send_mail(smtp, m);   // one connection per call; throws MailError
//
// The message is built here: UTF-8, "text/plain", 8bit, CR LF line ends;
// subjects and display names that are not plain ASCII go out as RFC 2047
// encoded words. Addresses and display names holding CR, LF, "<" or ">"
// (or other control characters) are refused, so no header can be injected.
// Thread-safe: every call has its own client.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plat {

class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MailAddress {
  std::string name;     // display name, may be empty
  std::string address;  // user@host
};

struct MailMessage {
  MailAddress from;
  MailAddress to;
  std::string subject;
  std::string body;  // UTF-8; CR LF, CR and LF all end a line
};

struct SmtpOptions {
  std::string host;
  // 0 gives 465; 25 and 587 are taken as 465, since TLS starts with the
  // first byte.
  uint16_t port = 0;
  std::string user;
  std::string password;
  long connect_timeout_ms = 20000;
  long transfer_timeout_ms = 60000;  // the whole exchange
};

// One header value as encoded words ("=?UTF-8?B?...?=", each at most 75
// characters, folded with CR LF SP) when it holds anything but printable
// ASCII, else unchanged.
std::string mail_encode_words(std::string_view text);

// The complete message text (headers, blank line, body ending in CR LF) with
// the given Date header value. Throws MailError for refused addresses or names.
std::string build_mail_text(const MailMessage& message, std::string_view date);

// RFC 5322 date of the current local time ("Sat, 12 Dec 2026 09:10:44 +0100").
std::string mail_date_now();

// Connects, logs in with AUTH LOGIN, sends one message to one recipient.
// Throws MailError with the client's reason on any failure.
void send_mail(const SmtpOptions& smtp, const MailMessage& message);

}  // namespace plat
