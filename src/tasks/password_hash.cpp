/*
 * Turns a password into the text that gets stored and checks a password against such a text. The
 * form is told by shape: 64 hex digits are the old digest, anything else must parse in full as a
 * scrypt string. checkPassword repeats the derivation with the salt and cost read from the text
 * itself, so hashes stored with another accepted cost still verify when the default changes.
 * parseScrypt bounds those values first, because they decide how much work one check does.
 */
#include "tasks/password_hash.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "common/base64.h"

namespace pf {
namespace {

constexpr std::string_view kScryptPrefix = "$scrypt$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Reading takes salts of 8 to 64 bytes, though new hashes get 16; narrowing this range would make
// stored hashes outside it unreadable.
constexpr std::size_t kMinSaltBytes = 8;
constexpr std::size_t kMaxSaltBytes = 64;

struct ScryptRecord {
  ScryptParams params;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

// No scrypt string passes this test, since '$' is no hex digit, so a text never fits both forms.
bool isLegacyDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Takes "<name>=<decimal>" off the front of `text`: digits only, no leading zero, no sign.
std::optional<unsigned> takeParam(std::string_view& text, std::string_view name) {
  // The size test guards the index after it: a text that is just the name has no character there.
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') return std::nullopt;
  text.remove_prefix(name.size() + 1);
  // When only digits remain this is npos and substr takes the whole rest, which is how the last
  // parameter is read.
  const std::size_t digits = text.find_first_not_of("0123456789");
  const std::string_view number = text.substr(0, digits);
  // At most three digits keep the value below 1000, so from_chars cannot overflow and its result
  // needs no check.
  if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0')) return std::nullopt;
  unsigned value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  text.remove_prefix(number.size());
  return value;
}

std::optional<ScryptParams> parseParams(std::string_view text) {
  auto ln = takeParam(text, "ln");
  if (!ln || !text.starts_with(',')) return std::nullopt;
  text.remove_prefix(1);
  auto r = takeParam(text, "r");
  if (!r || !text.starts_with(',')) return std::nullopt;
  text.remove_prefix(1);
  auto p = takeParam(text, "p");
  if (!p || !text.empty()) return std::nullopt;
  ScryptParams params{*ln, *r, *p};
  // The ranges alone would let ln=20 with r=16 through, a table of 2 GiB, so the three values are
  // also judged together.
  if (params.log2N < 10 || params.log2N > 20 || params.r < 1 || params.r > 16 || params.p < 1 ||
      params.p > 16 || !scryptCostBounded(params))
    return std::nullopt;
  return params;
}

// "$scrypt$ln=…,r=…,p=…$<salt>$<hash>" and nothing else; every field checked before use.
std::optional<ScryptRecord> parseScrypt(std::string_view text) {
  if (!text.starts_with(kScryptPrefix)) return std::nullopt;
  text.remove_prefix(kScryptPrefix.size());
  std::array<std::string_view, 3> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t end = text.find('$');
    // Only the last field may lack a '$' after it, so the two sides differ when a field is missing
    // or a fourth follows.
    if ((end == std::string_view::npos) != (i + 1 == fields.size())) return std::nullopt;
    fields[i] = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  auto params = parseParams(fields[0]);
  // The lengths are checked before decoding, so a huge field costs no allocation.
  if (!params || fields[1].size() > (kMaxSaltBytes * 4 + 2) / 3) return std::nullopt;
  auto salt = decodeBase64Unpadded(fields[1]);
  if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes) return std::nullopt;
  if (fields[2].size() != (kHashBytes * 4 + 2) / 3) return std::nullopt;
  auto hash = decodeBase64Unpadded(fields[2]);
  if (!hash || hash->size() != kHashBytes) return std::nullopt;
  return ScryptRecord{*params, std::move(*salt), std::move(*hash)};
}

std::string_view bytesText(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

StoredPasswordForm storedPasswordForm(std::string_view stored) {
  if (stored.empty()) return StoredPasswordForm::None;
  if (isLegacyDigest(stored)) return StoredPasswordForm::LegacyDigest;
  if (parseScrypt(stored)) return StoredPasswordForm::Scrypt;
  return StoredPasswordForm::Malformed;
}

std::string scryptPasswordHash(std::string_view password, const ScryptParams& params) {
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kHashBytes> hash{};
  // A caller must test for the empty result before storing it, because storedPasswordForm reads an
  // empty text as None.
  if (!randomBytes(salt) || !scrypt(password, salt, params, hash)) return {};
  return std::string(kScryptPrefix) + "ln=" + std::to_string(params.log2N) + ",r=" +
         std::to_string(params.r) + ",p=" + std::to_string(params.p) + "$" + base64Unpadded(salt) +
         "$" + base64Unpadded(hash);
}

std::string legacyPasswordDigest(std::string_view password) { return sha256Hex(password); }

PasswordCheck checkPassword(std::string_view stored, std::string_view password) {
  if (stored.empty()) return PasswordCheck::Mismatch;
  if (isLegacyDigest(stored)) {
    const std::string digest = legacyPasswordDigest(password);
    return !digest.empty() && constantTimeEqual(stored, digest) ? PasswordCheck::Match
                                                                 : PasswordCheck::Mismatch;
  }
  auto record = parseScrypt(stored);
  // Kept apart from Mismatch because no password at all can match such a text.
  if (!record) return PasswordCheck::Unreadable;
  std::array<unsigned char, kHashBytes> derived{};
  // A derivation that fails counts as a wrong password, so an error never lets anyone in.
  if (!scrypt(password, record->salt, record->params, derived)) return PasswordCheck::Mismatch;
  return constantTimeEqual(bytesText(derived), bytesText(record->hash)) ? PasswordCheck::Match
                                                                         : PasswordCheck::Mismatch;
}

}  // namespace pf
