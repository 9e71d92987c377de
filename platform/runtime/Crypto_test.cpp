#include "platform/runtime/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

namespace {

// Every byte value at every place of a group, every tail length: the same
// text as OpenSSL's encoder (and its URL form with - _ and no padding).
TEST(CryptoBase64, EncodeMatchesOpenSSL) {
  std::string in;
  for (int i = 0; i < 3 * 256 + 2; ++i) in += static_cast<char>((i * 7 + i / 256) & 0xFF);
  // Every length up to 130 crosses the ends of the 12- and 48-byte vector
  // steps and of the narrower steps that follow the wider ones.
  std::vector<size_t> lengths = {767, 769, in.size()};
  for (size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (size_t n : lengths) {
    const std::string part = in.substr(0, n);
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                    reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(n));
    expected.resize(static_cast<size_t>(len));
    EXPECT_EQ(plat::base64_encode(part), expected) << n;
    std::string url = expected;
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(plat::base64url_encode(part), url) << n;
    // Appending keeps what is there and writes the same text after it.
    std::string appended = "ab";
    plat::base64url_append(part, appended);
    EXPECT_EQ(appended, "ab" + url) << n;
  }
}

TEST(CryptoBase64, EncodeWithAndWithoutLineBreaks) {
  EXPECT_EQ(plat::base64_encode(""), "");
  EXPECT_EQ(plat::base64_encode("f"), "Zg==");
  EXPECT_EQ(plat::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(plat::base64_encode("foobar"), "Zm9vYmFy");
  const std::string in(57 * 2, 'x');  // exactly two 76-character lines
  const std::string out = plat::base64_encode(in, true);
  ASSERT_EQ(out.size(), 76u * 2 + 2);
  EXPECT_EQ(out.substr(76, 2), "\r\n");
  EXPECT_EQ(out.find("\r\n", 78), std::string::npos);  // none after the last line
  EXPECT_EQ(plat::base64_encode(std::string(58, 'x'), true).substr(76), "\r\neA==");
}

TEST(CryptoBase64, UrlAlphabetWithoutPadding) {
  EXPECT_EQ(plat::base64url_encode(""), "");
  EXPECT_EQ(plat::base64url_encode("f"), "Zg");
  EXPECT_EQ(plat::base64url_encode("fo"), "Zm8");
  EXPECT_EQ(plat::base64url_encode("foo"), "Zm9v");
  EXPECT_EQ(plat::base64url_encode("\xFB\xFF\xBF"), "-_-_");
}

TEST(CryptoBase64, DecodeAcceptsBothAlphabetsWhitespaceAndMissingPadding) {
  struct Case {
    const char* in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"Zm9vYmFy", true, "foobar"}, {"Zm9vYg==", true, "foob"},
      {"Zm9vYg", true, "foob"},     {"Zm9v\r\nYmFy", true, "foobar"},
      {" Zm 9v\t", true, "foo"},    {"-_8=", true, "\xFB\xFF"},
      {"+/8=", true, "\xFB\xFF"},   {"Zg==Zg==", false, ""},
      {"Zm9v*", false, ""},         {"", true, ""},
      {"Zg=", true, "f"},           {"Z", true, ""},
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    EXPECT_EQ(plat::base64_decode(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(CryptoBase64, RandomRoundTrip) {
  std::mt19937 rng(1);
  for (size_t n = 0; n < 300; ++n) {
    std::string in(n, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    for (bool breaks : {false, true}) {
      std::string out;
      ASSERT_TRUE(plat::base64_decode(plat::base64_encode(in, breaks), out));
      ASSERT_EQ(out, in) << n;
    }
    std::string out;
    ASSERT_TRUE(plat::base64_decode(plat::base64url_encode(in), out));
    ASSERT_EQ(out, in) << n;
  }
}

}  // namespace
