/*
 * Builds a plain-text mail and hands it to libcurl for one upload over implicit TLS. Addresses and
 * names are checked while the header lines are put together, so a bad field throws before a
 * connection exists. The finished text is then read by libcurl through a callback that advances a
 * position in it. Each send owns its curl handle and recipient list; only the global libcurl
 * initialisation is shared.
 */
#include "platform/mail/SmtpMail.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/runtime/Crypto.h"

namespace plat {
namespace {

bool plain_printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // char may be signed, and then UTF-8 bytes would compare as negative numbers; the cast makes
    // them 0x80 and above.
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

// Control characters and angle brackets are refused in both kinds of field, since they could end
// the line or the address. Addresses also refuse blanks, separators, quotes and non-ASCII bytes,
// and must not be empty; an empty name is allowed.
void check_field(std::string_view text, std::string_view what, bool is_address) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '<' || c == '>')
      throw MailError("Invalid character in mail " + std::string(what));
    if (is_address && (c == ' ' || c == '"' || c == ',' || c == ';' || c == '\\' || u >= 0x80))
      throw MailError("Invalid character in mail " + std::string(what));
  }
  if (is_address && text.empty()) throw MailError("Empty mail " + std::string(what));
}

// "Name" <address>, the name as a quoted string or as encoded words.
std::string mailbox(const MailAddress& a, std::string_view what) {
  check_field(a.address, std::string(what) + " address", true);
  check_field(a.name, std::string(what) + " name", false);
  if (a.name.empty()) return "<" + a.address + ">";
  std::string phrase;
  if (plain_printable(a.name)) {
    phrase = "\"";
    for (char c : a.name) {
      // Within a quoted string these two characters need a backslash, or the quote would end
      // early.
      if (c == '"' || c == '\\') phrase += '\\';
      phrase += c;
    }
    phrase += "\"";
  } else {
    phrase = mail_encode_words(a.name);
  }
  return phrase + " <" + a.address + ">";
}

// Turns each CR LF, lone CR and lone LF into one CR LF. "a", CR, LF, LF, "b" therefore keeps its
// empty line, and an empty body becomes a single CR LF.
std::string normalize_lines(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 16 + 2);
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      // Steps over the LF of a pair, which would otherwise count as a second line end.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// Global initialisation must not run from two threads at once in every libcurl, so it is done
// once, before the first handle is made.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

// Called by libcurl until it returns 0, which marks the end of the message. Copies at most the
// room offered and never more than is left.
size_t read_upload(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t room = size * nitems;
  size_t n = std::min(room, up->data.size() - up->pos);
  std::memcpy(buffer, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string mail_encode_words(std::string_view text) {
  if (plain_printable(text)) return std::string(text);
  // 45 input bytes give 60 base64 characters: "=?UTF-8?B?" + 60 + "?=" = 72.
  constexpr size_t kChunk = 45;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // If a three-byte character sits at offsets 44 to 46, the cut at 45 would fall inside it; the
    // loop steps back to 44 and the next word starts there.
    size_t end = std::min(text.size(), pos + kChunk);
    // Never split a UTF-8 sequence across two words.
    while (end < text.size() && end > pos && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Reached when the bytes hold nothing but continuation bytes, as in invalid UTF-8. Cutting at
    // the full chunk makes sure that pos advances.
    if (end == pos) end = std::min(text.size(), pos + kChunk);
    // The blank after CR LF marks a folded header line, so the next word still belongs to the same
    // header.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64_encode(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

std::string build_mail_text(const MailMessage& m, std::string_view date) {
  std::string out;
  out += "From: " + mailbox(m.from, "sender") + "\r\n";
  out += "To: " + mailbox(m.to, "recipient") + "\r\n";
  // A subject with CR or LF is not printable ASCII and so goes out as base64, with no raw line
  // break of its own.
  out += "Subject: " + mail_encode_words(m.subject) + "\r\n";
  out += "Date: " + std::string(date) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  out += normalize_lines(m.body);
  return out;
}

std::string mail_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Fixed tables instead of strftime's names, which follow the locale; the strftime call below
  // formats numbers only.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char rest[64];
  std::strftime(rest, sizeof rest, "%Y %H:%M:%S %z", &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %d %s %s", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], rest);
  return buf;
}

void send_mail(const SmtpOptions& smtp, const MailMessage& message) {
  if (smtp.host.empty()) throw MailError("No mail server host given");
  // Built first, so that a refused field throws before libcurl is touched. The upload keeps only a
  // view of this string, which must live until the transfer is over.
  std::string text = build_mail_text(message, mail_date_now());
  curl_init_once();
  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) throw MailError("Mail client could not be created");
  uint16_t port = smtp.port;
  if (port == 0 || port == 25 || port == 587) port = 465;
  std::string host = smtp.host;
  // A bare IPv6 address needs brackets, or its colons would be read as the port separator: "::1"
  // becomes "[::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = "smtps://" + host + ":" + std::to_string(port);
  std::string from = "<" + message.from.address + ">";
  // libcurl does not copy this list, so it must stay alive until the transfer has ended.
  std::unique_ptr<curl_slist, SlistCloser> rcpt(curl_slist_append(nullptr, ("<" + message.to.address + ">").c_str()));
  Upload upload{text};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtps");
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Same trust as the mail client this stands in for: the server's
  // certificate is not checked, the protocol is TLS 1.2.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, smtp.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, smtp.transfer_timeout_ms);
  if (!smtp.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, smtp.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, smtp.password.c_str());
    // Limits the login to the LOGIN mechanism, whatever else the server offers.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The error buffer holds the more specific text but may be empty; then the general text for
    // the code is used.
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw MailError(reason);
  }
}

}  // namespace plat
