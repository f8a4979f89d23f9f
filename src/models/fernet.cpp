#include "models/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

namespace pixorant {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t kMac = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

bool hmac_sha256(const unsigned char key[16], const unsigned char* data, std::size_t n, unsigned char out[32]) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key, 16, data, n, out, &len) != nullptr && len == 32;
}

}  // namespace

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p && n) OPENSSL_cleanse(p, n);
}

std::string base64url_encode(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const unsigned v = unsigned(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool base64url_decode(std::string_view text, SecureBytes& out) {
  out.clear();
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::size_t pad = 0;
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.remove_suffix(1);
    ++pad;
  }
  if (text.size() % 4 == 1) return false;
  if (pad && (text.size() + pad) % 4 != 0) return false;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 4)) return false;
  if (text.empty()) return true;
  // OpenSSL decodes the standard alphabet only: the text is checked and turned into
  // it first (a key is secret, so the copy is wiped too), then decoded in one call.
  const std::size_t tail = text.size() % 4;
  const std::size_t padded = text.size() + (tail ? 4 - tail : 0);
  SecureBytes standard(padded, '=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (b64_value(c) < 0) return false;
    standard[i] = static_cast<unsigned char>(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // Left-over bits must be zero, or the text was not made by an encoder.
  const int last = b64_value(text.back());
  if ((tail == 2 && (last & 0x0F) != 0) || (tail == 3 && (last & 0x03) != 0)) return false;
  out.resize(padded / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), standard.data(), static_cast<int>(padded));
  // The decoder counts the bytes the padding stands for as well.
  const std::size_t dropped = tail ? 4 - tail : 0;
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
    out.clear();
    return false;
  }
  out.resize(out.size() - dropped);
  return true;
}

std::optional<Fernet> Fernet::from_key(std::string_view key_text, std::string* error) {
  SecureBytes raw;
  if (!base64url_decode(key_text, raw) || raw.size() != 32) {
    if (error) *error = "Fernet key must be 32 url-safe base64-encoded bytes.";
    return std::nullopt;
  }
  Fernet f;
  std::memcpy(f.signing_, raw.data(), 16);
  std::memcpy(f.encryption_, raw.data() + 16, 16);
  return f;
}

std::string Fernet::generate_key() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes");
  std::string s = base64url_encode(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return s;
}

Fernet::~Fernet() {
  OPENSSL_cleanse(signing_, sizeof signing_);
  OPENSSL_cleanse(encryption_, sizeof encryption_);
}

bool Fernet::decrypt(std::string_view token, SecureBytes& plain, std::string* error) const {
  plain.clear();
  auto fail = [&](const char* why) {
    plain.clear();
    if (error) *error = std::string("Invalid token: ") + why;
    return false;
  };
  SecureBytes data;
  if (!base64url_decode(token, data)) return fail("not URL-safe Base64");
  if (data.size() < kHeader + 16 + kMac || (data.size() - kHeader - kMac) % 16 != 0)
    return fail("wrong length");
  if (data[0] != kVersion) return fail("unknown version");

  const std::size_t signed_len = data.size() - kMac;
  unsigned char mac[32];
  if (!hmac_sha256(signing_, data.data(), signed_len, mac)) return fail("cannot compute the signature");
  const bool same = CRYPTO_memcmp(mac, data.data() + signed_len, kMac) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  if (!same) return fail("signature does not match");

  const unsigned char* iv = data.data() + 9;
  const unsigned char* ct = data.data() + kHeader;
  const std::size_t ct_len = signed_len - kHeader;
  CipherCtx ctx;
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, encryption_, iv) != 1)
    return fail("cannot start the cipher");
  plain.resize(ct_len + 16);
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(ctx.p, plain.data(), &n1, ct, static_cast<int>(ct_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, plain.data() + n1, &n2) != 1)
    return fail("bad padding");
  plain.resize(static_cast<std::size_t>(n1 + n2));
  return true;
}

std::string Fernet::encrypt(const unsigned char* data, std::size_t n) const {
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("no random bytes");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return encrypt_at(data, n, static_cast<std::uint64_t>(now), iv);
}

std::string Fernet::encrypt_at(const unsigned char* data, std::size_t n, std::uint64_t unix_time,
                               const unsigned char iv[16]) const {
  SecureBytes buf(kHeader + n + 16 + kMac);
  buf[0] = kVersion;
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<unsigned char>(unix_time >> (56 - 8 * i));
  std::memcpy(buf.data() + 9, iv, 16);
  CipherCtx ctx;
  int n1 = 0, n2 = 0;
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, encryption_, iv) != 1 ||
      EVP_EncryptUpdate(ctx.p, buf.data() + kHeader, &n1, data, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, buf.data() + kHeader + n1, &n2) != 1)
    throw std::runtime_error("cannot encrypt");
  const std::size_t signed_len = kHeader + static_cast<std::size_t>(n1 + n2);
  if (!hmac_sha256(signing_, buf.data(), signed_len, buf.data() + signed_len))
    throw std::runtime_error("cannot sign");
  return base64url_encode(buf.data(), signed_len + kMac);
}

DecryptStatus decrypt_file(const std::string& path, std::string_view key_text, SecureBytes& plain) {
  plain.clear();
  std::string why;
  const auto fernet = Fernet::from_key(key_text, &why);
  if (!fernet) return {DecryptFailure::BadKey, why};
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {DecryptFailure::FileMissing, "Model file not found"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {DecryptFailure::FileUnreadable, "cannot open " + path};
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {DecryptFailure::FileUnreadable, "cannot read " + path};
  if (!fernet->decrypt(token, plain, &why)) return {DecryptFailure::BadToken, why};
  return {};
}

}  // namespace pixorant
