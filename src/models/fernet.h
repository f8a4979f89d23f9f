#pragma once
// Fernet tokens (version 0x80, 8-byte time, 16-byte IV, AES-128-CBC, HMAC-SHA256) for
// the encrypted model files. Decrypted model bytes live only in wiped memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixorant {

// An allocator that overwrites every block before giving it back, so that
// plain model bytes never linger in freed memory (also across vector growth).
template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

void secure_wipe(void* p, std::size_t n) noexcept;

template <class T>
void CleansingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  secure_wipe(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}

// Bytes that are wiped when released.
using SecureBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

// URL-safe Base64 (RFC 4648 section 5) with "=" padding; decoding also accepts
// missing padding and ignores surrounding white space.
std::string base64url_encode(const unsigned char* data, std::size_t n);
bool base64url_decode(std::string_view text, SecureBytes& out);

class Fernet {
 public:
  // A Fernet key is 32 bytes (16 signing, 16 encryption) in URL-safe Base64.
  // nullopt with `error` set when the text is not such a key.
  static std::optional<Fernet> from_key(std::string_view key_text, std::string* error = nullptr);
  // A fresh random key text (44 characters).
  static std::string generate_key();

  // Checks the token's signature in constant time, then decrypts. The token's
  // age is not limited. On failure `plain` is left empty and `error` says why
  // ("Invalid token" wording for anything that does not verify or decrypt).
  bool decrypt(std::string_view token, SecureBytes& plain, std::string* error = nullptr) const;

  // A token of `data` stamped with the current time and a random IV.
  std::string encrypt(const unsigned char* data, std::size_t n) const;
  // The same with a given time and IV (tests compare against published tokens).
  std::string encrypt_at(const unsigned char* data, std::size_t n, std::uint64_t unix_time,
                         const unsigned char iv[16]) const;

  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;
  ~Fernet();

 private:
  Fernet() = default;
  unsigned char signing_[16] = {};
  unsigned char encryption_[16] = {};
};

// Reads the whole file at `path` and decrypts it as one token with `key_text`.
// Error texts: "Model file not found" (kind FileMissing), or the cause.
enum class DecryptFailure { None, FileMissing, FileUnreadable, BadKey, BadToken };
struct DecryptStatus {
  DecryptFailure kind = DecryptFailure::None;
  std::string message;
  bool ok() const { return kind == DecryptFailure::None; }
};
DecryptStatus decrypt_file(const std::string& path, std::string_view key_text, SecureBytes& plain);

}  // namespace pixorant
