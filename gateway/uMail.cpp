// Account mails: the new-password mail and the password-reset mail.
#include "foundation/uXJsonObj.h"
#include "gateway/uModGateway.h"
#include "platform/mail/SmtpMail.h"

namespace {
const char* const kPara = "\r\n\n";
const char* const kLine = "\r\n";
}  // namespace

void TModGateway::SendAccountMail(const std::string& AText) {
  std::unique_ptr<TXJsonBaseObject> doc =
      TXJsonBaseObject::ParseUtf8Bytes(AText.data(), static_cast<std::ptrdiff_t>(AText.size()));
  if (!doc) return;
  auto* desc = dynamic_cast<TXJsonObject*>(doc.get());
  if (!desc) throw EJsonException("Mail description is not a JSON object");
  std::string app;
  {
    std::lock_guard lk(FCS);
    app = FAppName;
  }
  if (desc->Contains("pw") && desc->Contains("email") && desc->Contains("name")) {
    const std::string name = desc->GetString("name");
    std::string body;
    body += "Hallo " + name + ",";
    body += kPara;
    body += "es wurde folgendes Kennwort für Ihre " + app + " gesetzt:";
    body += kPara;
    body += desc->GetString("pw");
    body += kPara;
    body += "Es ist ab sofort gültig.";
    body += kPara;
    body += "Herzliche Grüße,";
    body += kLine;
    body += "Ihr " + app + "-Administrator";
    body += kPara;
    body += "Bitte beachten Sie, dass Antworten auf diese E-Mail nicht zugestellt werden!";
    SendMail(name, desc->GetString("email"), "Kennwort für " + app, body);
  }
  if (desc->Contains("resettoken") && desc->Contains("email") && desc->Contains("name")) {
    const std::string name = desc->GetString("name");
    std::string body;
    body += "Hallo " + name + ",";
    body += kPara;
    body += "es wurde die Rücksetzung Ihres Kennworts für Ihre " + app + " angefordert.";
    body += kPara;
    body +=
        "Aus Sicherheitsgründen schreiben wir Ihnen diese E-Mail. Wenn die Anfrage nicht von Ihnen kommt, "
        "können Sie diese EMail einfach löschen, dann hat sich irgend ein Witzbold einen Scherz mit der " +
        app + " erlaubt.";
    body += kPara;
    body +=
        "Wenn die Anfrage aber von Ihnen kommt, können Sie durch Anklicken des untenstehenden Links Ihr "
        "Kennwort zurückseten und erhalten per E-Mail ein neues. "
        "DURCH ANKLICKEN DES LINKS WIRD DAS KENNWORT OHNE WEITERE RÜCKFRAGE ZURÜCKGESETZT!";
    body += kPara;
    body += desc->GetString("URL") + "/" + "c8Hg4p9" + desc->GetString("resettoken");
    body += kPara;
    body +=
        "Wenn Sie den Link nicht direkt anklicken können, kopieren Sie ihn bitte einfach "
        "in die Adressleiste Ihres Internetbrowsers und drücken Sie RETURN. Der Link ist maximal eine "
        "Stunde gültig.";
    body += kPara;
    body += "Herzliche Grüße,";
    body += kLine;
    body += "Ihr " + app + "-Administrator";
    body += kPara;
    body += "Bitte beachten Sie, dass Antworten auf diese E-Mail nicht zugestellt werden!";
    SendMail(name, desc->GetString("email"), "Rücksetzen des Kennworts für " + app, body);
  }
}

void TModGateway::SendMail(const std::string& AName, const std::string& AAddress, const std::string& ASubject,
                           const std::string& ABody) {
  std::string app;
  {
    std::lock_guard lk(FCS);
    app = FAppName;
  }
  plat::SmtpOptions smtp;
  smtp.host = FSMTPHost;
  smtp.port = static_cast<uint16_t>(FSMTPPort);
  smtp.user = FSMTPUser;
  smtp.password = FSMTPPW;
  plat::MailMessage m;
  m.from = {app + "-Gateway", kMailSender};
  m.to = {AName, AAddress};
  m.subject = ASubject;
  m.body = ABody;
  plat::send_mail(smtp, m);
}
