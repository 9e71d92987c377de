/*
 * Tests tokens from three sides: the HMAC primitive against known vectors, the layout and
 * validation of the class's own tokens, and tokens built by a separate Python script. The script
 * repeats the signing rules without using the C++ code, so a mistake shared by GenerateToken and
 * ValidateToken would still show. It needs /usr/bin/python3 and a writable /tmp.
 */
#include "foundation/uTokenHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "platform/runtime/Crypto.h"

namespace {

// Turns pairs of hex digits into bytes; an odd digit at the end is dropped, and empty input gives
// an empty string.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Token made by python3's hmac/base64 with the same rules; random part
// forced to contain "_" when want_underscore. Returned as raw bytes.
std::string python_token(const std::string& key, int ttl, bool want_underscore) {
  // The script draws random bytes until the presence of "_" matches the request, and wraps Base64
  // at 76 characters before the substitutions. It prints the token as hex, so the CR LF inside the
  // signature travels as ordinary digits.
  std::string script = R"PY(
import base64, calendar, hmac, hashlib, os, sys, time
key, ttl, want = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1'
def b64url(b):
    s = base64.b64encode(b).decode()
    s = '\r\n'.join(s[i:i+76] for i in range(0, len(s), 76))
    return s.replace('+', '-').replace('/', '_').replace('=', '')
while True:
    rnd = b64url(os.urandom(16))
    if ('_' in rnd) == want: break
payload = '%d_%s' % (calendar.timegm(time.localtime()) + ttl, rnd)
sig = b64url(hmac.new(key.encode(), payload.encode(), hashlib.sha256).hexdigest().encode())
sys.stdout.write((payload + '_' + sig).encode().hex())
)PY";
  char path[] = "/tmp/qirtoken.XXXXXX.py";
  // The 3 is the length of the ".py" suffix that mkstemps must leave in place behind the X
  // characters.
  int fd = mkstemps(path, 3);
  if (fd < 0 || write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) return {};
  close(fd);
  // The key stands between single quotes in a shell command, so test keys must not contain one.
  std::string cmd = std::string("/usr/bin/python3 ") + path + " '" + key + "' " + std::to_string(ttl) + " " +
                    (want_underscore ? "1" : "0");
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return unhex(out);
}

}  // namespace

TEST(TokenTest, HmacSha256Rfc4231) {
  struct V {
    std::string key, data, mac;
  } vs[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (auto& v : vs) EXPECT_EQ(plat::to_hex_lower(plat::hmac(plat::Digest::sha256, v.key, v.data)), v.mac);
}

TEST(TokenTest, FormatOfGeneratedToken) {
  std::string t = TTokenHelper::GenerateToken("key", 3600);
  auto first = t.find('_');
  auto sig = t.substr(t.rfind('_') + 1);
  EXPECT_EQ(sig.size(), 88u);  // 86 characters plus the CR LF after the 76th
  EXPECT_EQ(sig.substr(76, 2), "\r\n");
  // 16 random bytes make 24 Base64 characters, of which two are "=" padding that gets removed. The
  // two subtracted ones are the separators; counting by length works even when the random part
  // holds "_".
  EXPECT_EQ(t.size() - first - 1 - 1 - sig.size(), 22u);  // random part
  EXPECT_EQ(std::stoll(t.substr(0, first)), TTokenHelper::NowSeconds() + 3600);
}

TEST(TokenTest, Validation) {
  // A token whose random part has no "_", so that appended parts are plainly extra.
  std::string t;
  do t = TTokenHelper::GenerateToken("secret", 3600);
  while (std::count(t.begin(), t.end(), '_') != 2);
  std::string expired = TTokenHelper::GenerateToken("secret", -3600);
  std::string now = TTokenHelper::GenerateToken("secret", 0);
  std::string upper = t;
  // Only the signature is raised to upper case. It must still match, since both sides are lowered
  // before the comparison.
  for (size_t i = t.rfind('_') + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string badsig = t;
  // The last character encodes just the two low bits of the final hex digit, so it is A, Q, g or
  // w. The replacement thus differs from it even when case is ignored.
  badsig.back() = badsig.back() == 'A' ? 'B' : 'A';
  std::string payload = "123_abc";
  // Signed correctly, so the rejection can only come from the expiry check.
  std::string nonnumeric = "12x_abc_" + TTokenHelper::Signature("12x_abc", "secret");
  struct Case {
    std::string token, key;
    TValidateResult want;
  } cases[] = {
      {t, "secret", TValidateResult::vtValid},
      {t, "other", TValidateResult::vtInvalid},
      {expired, "secret", TValidateResult::vtExpired},
      {now, "secret", TValidateResult::vtValid},
      {upper, "secret", TValidateResult::vtValid},
      {badsig, "secret", TValidateResult::vtInvalid},
      {"abc", "secret", TValidateResult::vtInvalid},
      {"", "secret", TValidateResult::vtInvalid},
      {"1_2_3", "secret", TValidateResult::vtInvalid},
      {nonnumeric, "secret", TValidateResult::vtInvalid},
      {t + "_extra", "secret", TValidateResult::vtValid},  // parts beyond the third are ignored
  };
  for (auto& c : cases) EXPECT_EQ(TTokenHelper::ValidateToken(c.token, c.key), c.want) << c.token;
}

TEST(TokenTest, IndependentIssuerTokensValidate) {
  // Without "_" in the random part the first split matches; with it the third piece is not the
  // signature, and validation has to succeed through the first and last separators.
  for (bool underscore : {false, true}) {
    std::string tok = python_token("k3y-\xC3\xBC", 600, underscore);
    ASSERT_FALSE(tok.empty());
    EXPECT_EQ(TTokenHelper::ValidateToken(tok, "k3y-\xC3\xBC"), TValidateResult::vtValid) << underscore;
    EXPECT_EQ(TTokenHelper::ValidateToken(tok, "k3y"), TValidateResult::vtInvalid);
  }
  // An expired token with "_" in its random part shows that the second way of reading also checks
  // the expiry.
  std::string old = python_token("key", -10, true);
  EXPECT_EQ(TTokenHelper::ValidateToken(old, "key"), TValidateResult::vtExpired);
}
