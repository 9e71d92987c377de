/*
 * Tests the mail text on its own and then whole sends against a local SMTP sink. The text tests
 * compare exact bytes or decode the encoded words again with the helpers below. The sending tests
 * use loopback only and cover a good login, a wrong password, a closed port, a missing host and a
 * silent server.
 */
#include "platform/mail/SmtpMail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "testing/SmtpSink.h"
#include "platform/runtime/Crypto.h"

namespace {

// The body mixes CR LF, LF and CR and has lines that begin with dots, which SMTP treats specially.
// The subject is not ASCII and so has to be encoded.
plat::MailMessage sample() {
  return {{"Shop-Gateway", "noreply@example.org"},
          {"Anna Muster", "anna@example.org"},
          "Kennwort für Shop",
          "Hallo Anna,\r\n\nZeile\n.punkt\r\n..zwei\rEnde"};
}

// Decodes "=?UTF-8?B?...?=" words separated by CR LF SP.
std::string decode_words(const std::string& v) {
  // Collects the words and ignores what lies between them, so the folding disappears from the
  // result.
  std::string out;
  std::regex word(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
  for (std::sregex_iterator it(v.begin(), v.end(), word), end; it != end; ++it) {
    std::string part;
    EXPECT_TRUE(plat::base64_decode((*it)[1].str(), part));
    out += part;
  }
  return out;
}

// Checks the sequence structure only: a lead byte followed by the right number of continuation
// bytes.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three. A
    // continuation byte in lead position matches none and gives 0, which fails.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(SmtpMail, MessageText) {
  std::string text = plat::build_mail_text(sample(), "Sat, 12 Dec 2026 09:10:44 +0000");
  EXPECT_EQ(text,
            "From: \"Shop-Gateway\" <noreply@example.org>\r\n"
            "To: \"Anna Muster\" <anna@example.org>\r\n"
            "Subject: =?UTF-8?B?S2VubndvcnQgZsO8ciBTaG9w?=\r\n"
            "Date: Sat, 12 Dec 2026 09:10:44 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Hallo Anna,\r\n\r\nZeile\r\n.punkt\r\n..zwei\r\nEnde\r\n");
  EXPECT_EQ(decode_words("=?UTF-8?B?S2VubndvcnQgZsO8ciBTaG9w?="), "Kennwort für Shop");
}

TEST(SmtpMail, NamesQuotedOrEncoded) {
  plat::MailMessage m = sample();
  m.from.name = "A \"B\" \\C";
  m.to.name = "Jürgen Öztürk";
  m.to.address = "j@example.org";
  std::string text = plat::build_mail_text(m, "d");
  // Unescaped, the expected header reads "A \"B\" \\C": each quote and the backslash of the name
  // gains one backslash.
  EXPECT_NE(text.find("From: \"A \\\"B\\\" \\\\C\" <noreply@example.org>\r\n"), std::string::npos);
  std::smatch to;
  ASSERT_TRUE(std::regex_search(text, to, std::regex("To: (=\\?[^<]*) <j@example.org>\r\n")));
  EXPECT_EQ(decode_words(to[1].str()), "Jürgen Öztürk");
  // Without a display name the header holds just the bracketed address, with no empty quotes
  // before it.
  m.to.name.clear();
  EXPECT_NE(plat::build_mail_text(m, "d").find("To: <j@example.org>\r\n"), std::string::npos);
}

TEST(SmtpMail, LongTextsSplitIntoWordsOnCharacterBoundaries) {
  std::string subject;
  // One round adds 15 bytes, as ü takes two and the euro sign three. Forty rounds make 600 bytes,
  // so chunks of 45 give 13 full words and one of 15 bytes.
  for (int i = 0; i < 40; ++i) subject += "Rücksetzen €";
  std::string enc = plat::mail_encode_words(subject);
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    size_t end = enc.find("\r\n ", start);
    if (end == std::string::npos) end = enc.size();
    std::string word = enc.substr(start, end - start);
    EXPECT_LE(word.size(), 75u);
    std::string part = decode_words(word);
    // Each word decodes to whole characters on its own.
    EXPECT_TRUE(valid_utf8(part)) << word;
    ++words;
    // Skips the three folding characters CR, LF and blank. After the last word end is the text
    // size, so start passes it and the loop ends.
    start = end + 3;
  }
  EXPECT_GT(words, 5);
  EXPECT_EQ(decode_words(enc), subject);
  EXPECT_EQ(plat::mail_encode_words("plain ASCII"), "plain ASCII");
  // The line break must come back only after decoding; in the encoded form it cannot start a
  // header of its own.
  EXPECT_EQ(decode_words(plat::mail_encode_words("a\r\nBcc: x@y")), "a\r\nBcc: x@y");
}

// Each case spoils one field of a valid message, and both building and sending must refuse it.
TEST(SmtpMail, InjectionRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*apply)(plat::MailMessage&);
  };
  const Case cases[] = {
      {"CR LF in recipient address", [](plat::MailMessage& m) { m.to.address = "a@b\r\nBcc: c@d"; }},
      {"LF in recipient address", [](plat::MailMessage& m) { m.to.address = "a@b\nx"; }},
      {"> in recipient address", [](plat::MailMessage& m) { m.to.address = "a@b>, <c@d"; }},
      {"< in recipient address", [](plat::MailMessage& m) { m.to.address = "<a@b"; }},
      {"blank in address", [](plat::MailMessage& m) { m.to.address = "a b@c"; }},
      {"empty address", [](plat::MailMessage& m) { m.to.address = ""; }},
      {"CR in recipient name", [](plat::MailMessage& m) { m.to.name = "A\rB"; }},
      {"LF in sender name", [](plat::MailMessage& m) { m.from.name = "A\nBcc: x@y"; }},
      {"< in recipient name", [](plat::MailMessage& m) { m.to.name = "Evil <x@y>"; }},
      {"> in sender name", [](plat::MailMessage& m) { m.from.name = "x>"; }},
      {"CR LF in sender address", [](plat::MailMessage& m) { m.from.address = "a@b\r\n"; }},
  };
  for (const Case& c : cases) {
    plat::MailMessage m = sample();
    c.apply(m);
    EXPECT_THROW(plat::build_mail_text(m, "d"), plat::MailError) << c.what;
    plat::SmtpOptions o;
    o.host = "127.0.0.1";
    o.port = 1;
    // Refused before any connection is tried.
    try {
      plat::send_mail(o, m);
      ADD_FAILURE() << c.what;
    } catch (const plat::MailError& e) {
      // The refusals raised by the field checks all contain the word "mail", which tells them from
      // a transport error.
      EXPECT_NE(std::string(e.what()).find("mail"), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(SmtpMail, SendsOverImplicitTlsWithLogin) {
  SmtpSink sink("mailer", "geheim");
  plat::SmtpOptions o{"127.0.0.1", static_cast<uint16_t>(sink.port), "mailer", "geheim"};
  plat::send_mail(o, sample());
  auto mail = sink.mail();
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->mechanism, "LOGIN");
  EXPECT_EQ(mail->login, "mailer");
  EXPECT_EQ(mail->from, "noreply@example.org");
  EXPECT_EQ(mail->to, "anna@example.org");
  // Byte for byte what was built, with the Date header of the send; the
  // lines starting with "." come back unchanged.
  std::smatch date;
  // The send stamps its own time, which the test cannot know. It takes the Date value from the
  // received mail and builds the expected text with it.
  ASSERT_TRUE(std::regex_search(mail->data, date, std::regex("\r\nDate: ([^\r]*)\r\n")));
  EXPECT_EQ(mail->data, plat::build_mail_text(sample(), date[1].str()));
}

TEST(SmtpMail, FailuresRaise) {
  SmtpSink sink("mailer", "geheim");
  // Same user but another password, so the failure comes from the login and not from the
  // connection.
  plat::SmtpOptions o{"127.0.0.1", static_cast<uint16_t>(sink.port), "mailer", "falsch"};
  EXPECT_THROW(plat::send_mail(o, sample()), plat::MailError);
  auto l = sink.line(std::chrono::seconds(10));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, "REFUSED LOGIN mailer");

  // A port where nothing listens.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose a free port, and getsockname reads which one it was. Closing the
  // socket leaves a port number that has no listener.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t closed_port = ntohs(a.sin_port);
  close(s);
  o.port = closed_port;
  EXPECT_THROW(plat::send_mail(o, sample()), plat::MailError);

  // An empty host is refused before anything is built or connected.
  o.host.clear();
  EXPECT_THROW(plat::send_mail(o, sample()), plat::MailError);
}

TEST(SmtpMail, SilentServerTimesOut) {
  // Accepts TCP but never speaks TLS: the transfer time-out ends the wait.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes TCP connections for a listening socket even though accept is never
  // called, so the client connects and then waits for a TLS answer.
  ASSERT_EQ(listen(s, 4), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  plat::SmtpOptions o{"127.0.0.1", ntohs(a.sin_port), "u", "p"};
  // Far below the default of 60000 ms, so the test ends quickly; the limit covers the whole
  // exchange, the TLS handshake included.
  o.transfer_timeout_ms = 300;
  EXPECT_THROW(plat::send_mail(o, sample()), plat::MailError);
  close(s);
}

}  // namespace
