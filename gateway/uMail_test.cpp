// Account mails against a real SMTP server (aiosmtpd with implicit TLS and
// LOGIN), compared after decoding the headers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "testing/SmtpSink.h"
#include "testing/TempDir.h"
#include "foundation/uXJsonObj.h"
#include "testing/GatewayTestPeer.h"
#include "platform/runtime/Crypto.h"

namespace {

struct Decoded {
  std::map<std::string, std::string> headers;  // values with encoded words decoded
  std::string body;
};

std::string decode_words(const std::string& v) {
  if (v.find("=?") == std::string::npos) return v;
  std::string out;
  std::regex word(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
  std::smatch m;
  std::string rest = v;
  while (std::regex_search(rest, m, word)) {
    std::string gap = m.prefix().str();
    // Blanks and folds between two encoded words are not part of the text.
    if (gap.find_first_not_of(" \r\n") != std::string::npos) out += gap;
    std::string part;
    plat::base64_decode(m[1].str(), part);
    out += part;
    rest = m.suffix().str();
  }
  return out + rest;
}

Decoded decode(const std::string& raw) {
  Decoded d;
  size_t end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  std::string head = raw.substr(0, end + 2);
  d.body = raw.substr(end + 4);
  // Unfold, then split.
  head = std::regex_replace(head, std::regex("\r\n "), " ");
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    size_t colon = line.find(": ");
    d.headers[line.substr(0, colon)] = decode_words(line.substr(colon + 2));
    pos = eol + 2;
  }
  return d;
}

const char* const kNewPasswordBody =
    "Hallo Jürgen Öz,\r\n\r\n"
    "es wurde folgendes Kennwort für Ihre Praxis Süd gesetzt:\r\n\r\n"
    ".geheim\r\n\r\n"
    "Es ist ab sofort gültig.\r\n\r\n"
    "Herzliche Grüße,\r\n"
    "Ihr Praxis Süd-Administrator\r\n\r\n"
    "Bitte beachten Sie, dass Antworten auf diese E-Mail nicht zugestellt werden!\r\n";

const char* const kResetBody =
    "Hallo Jürgen Öz,\r\n\r\n"
    "es wurde die Rücksetzung Ihres Kennworts für Ihre Praxis Süd angefordert.\r\n\r\n"
    "Aus Sicherheitsgründen schreiben wir Ihnen diese E-Mail. Wenn die Anfrage nicht von Ihnen kommt, können Sie "
    "diese EMail einfach löschen, dann hat sich irgend ein Witzbold einen Scherz mit der Praxis Süd erlaubt.\r\n\r\n"
    "Wenn die Anfrage aber von Ihnen kommt, können Sie durch Anklicken des untenstehenden Links Ihr Kennwort "
    "zurückseten und erhalten per E-Mail ein neues. DURCH ANKLICKEN DES LINKS WIRD DAS KENNWORT OHNE WEITERE "
    "RÜCKFRAGE ZURÜCKGESETZT!\r\n\r\n"
    "https://praxis.example/c8Hg4p9RT_123\r\n\r\n"
    "Wenn Sie den Link nicht direkt anklicken können, kopieren Sie ihn bitte einfach in die Adressleiste Ihres "
    "Internetbrowsers und drücken Sie RETURN. Der Link ist maximal eine Stunde gültig.\r\n\r\n"
    "Herzliche Grüße,\r\n"
    "Ihr Praxis Süd-Administrator\r\n\r\n"
    "Bitte beachten Sie, dass Antworten auf diese E-Mail nicht zugestellt werden!\r\n";

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer().set_app_name("Praxis Süd");
    peer().set_smtp("127.0.0.1", sink.port, "mailer", "geheim");
  }
  TModGatewayTestPeer& peer() { return gw.peer; }
  void expect_mail(const std::string& subject, const char* body) {
    auto m = sink.mail();
    ASSERT_TRUE(m) << subject;
    EXPECT_EQ(m->mechanism, "LOGIN");
    EXPECT_EQ(m->from, "noreply@localhost");
    EXPECT_EQ(m->to, "juergen@example.org");
    Decoded d = decode(m->data);
    EXPECT_EQ(d.headers["Subject"], subject);
    EXPECT_EQ(d.headers["From"], "Praxis Süd-Gateway <noreply@localhost>");
    EXPECT_EQ(d.headers["To"], "Jürgen Öz <juergen@example.org>");
    EXPECT_EQ(d.headers["Content-Type"], "text/plain; charset=UTF-8");
    EXPECT_EQ(d.headers["Content-Transfer-Encoding"], "8bit");
    EXPECT_EQ(d.body, body);
  }

  TempDir dir;
  SmtpSink sink{"mailer", "geheim"};
  GatewayFixture gw{dir};
};

TEST_F(MailTest, NewPasswordMail) {
  peer().SendAccountMail(R"({"pw":".geheim","email":"juergen@example.org","name":"Jürgen Öz"})");
  expect_mail("Kennwort für Praxis Süd", kNewPasswordBody);
}

TEST_F(MailTest, ResetMail) {
  peer().SendAccountMail(
      R"({"resettoken":"RT_123","URL":"https://praxis.example","email":"juergen@example.org","name":"Jürgen Öz"})");
  expect_mail("Rücksetzen des Kennworts für Praxis Süd", kResetBody);
}

TEST_F(MailTest, BothMailsInOrder) {
  peer().SendAccountMail(R"({"resettoken":"RT_123","URL":"https://praxis.example","pw":".geheim",)"
                         R"("email":"juergen@example.org","name":"Jürgen Öz"})");
  expect_mail("Kennwort für Praxis Süd", kNewPasswordBody);
  expect_mail("Rücksetzen des Kennworts für Praxis Süd", kResetBody);
}

TEST_F(MailTest, IncompleteDescriptionsSendNothing) {
  for (const char* text : {R"({"pw":"x","email":"juergen@example.org"})", R"({"resettoken":"x","name":"n"})",
                           R"({"type":"x"})", "", "   "})
    EXPECT_NO_THROW(peer().SendAccountMail(text)) << text;
  // The next mail at the server is the first one that was complete.
  peer().SendAccountMail(R"({"pw":".geheim","email":"juergen@example.org","name":"Jürgen Öz"})");
  expect_mail("Kennwort für Praxis Süd", kNewPasswordBody);
  EXPECT_THROW(peer().SendAccountMail("[1]"), std::exception);
  EXPECT_THROW(peer().SendAccountMail("{oops"), std::exception);
}

TEST_F(MailTest, HostileRecipientRefused) {
  EXPECT_THROW(peer().SendAccountMail(R"({"pw":"x","email":"a@b\r\nBcc: c@d","name":"n"})"), std::exception);
  EXPECT_THROW(peer().SendAccountMail(R"({"pw":"x","email":"a@b","name":"Evil <c@d>"})"), std::exception);
}

int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST_F(MailTest, MailMessagesFromTheConnector) {
  auto c = gw.connect();
  gw.message(c, R"({"type":"auth","token":"secret","apptitle":"Praxis Süd"})");
  auto mail_msg = [&](const std::string& payload) {
    TXJsonObject o;
    o.SetString("type", "mail");
    o.SetString("payload", payload);
    gw.message(c, o.ToJSON());
    gw.wait_mail_tasks();
  };
  const std::string good = R"({"pw":".geheim","email":"juergen@example.org","name":"Jürgen Öz"})";
  mail_msg(good);
  expect_mail("Kennwort für Praxis Süd", kNewPasswordBody);
  mail_msg("");
  EXPECT_EQ(gw.log_lines(), std::vector<std::string>{});

  mail_msg("{not json");
  peer().set_smtp("127.0.0.1", sink.port, "mailer", "falsch");
  mail_msg(good);
  peer().set_smtp("127.0.0.1", closed_port(), "mailer", "geheim");
  mail_msg(good);
  peer().set_smtp("", 0, "mailer", "geheim");
  mail_msg(good);
  auto lines = gw.log_lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[ERROR] Fehler beim Mailversand: ", 0), 0u) << l;
}

}  // namespace
