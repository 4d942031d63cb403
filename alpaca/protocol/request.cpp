// Parameter parsing for Alpaca requests.
#include "alpaca/protocol/request.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace ccdalpaca {
namespace {

// Turns the text of a query or form into checked values. ParseForm splits the text and has
// UrlDecode decode each piece; the resulting pairs go to Parameters, which looks keys up by a
// linear scan and parses the two client IDs while it is being constructed. The value parsers take
// text already decoded, plus the parameter's name, which serves only for the error message.
// Failures leave as exceptions, so a returned value has passed its checks.
constexpr std::string_view kClientId = "ClientID";
constexpr std::string_view kClientTransactionId = "ClientTransactionID";

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Returns 0 to 15, or -1 for anything but a hex digit, which UrlDecode takes as a broken escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Named(std::string_view name, std::string_view text, std::string_view what) {
  return "Parameter " + std::string(name) + "='" + std::string(text) + "' " + std::string(what);
}

// Being [[noreturn]], it can end a parser's failing branch without a return value after it, as in
// ParseBool.
[[noreturn]] void Refuse(std::string_view name, std::string_view text, std::string_view what) {
  throw BadRequest(Named(name, text, "is not " + std::string(what)));
}

}  // namespace

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end gives -1 and throws, while "%4A"
      // gives 4 * 16 + 10 = 74, 'J'.
      const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (high < 0 || low < 0) throw BadRequest("Malformed %-escape in the request");
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits, so decoded output is never decoded again: "%2520" becomes "%20", not
      // a space.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its key or value. Order and
// duplicates are kept.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Stray separators, as in "a=1&&b=2", add no pair.
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(UrlDecode(item), "");
    } else {
      // Only the first '=' divides: "a=b=c" gives the key "a" and the value "b=c".
      pairs.emplace_back(UrlDecode(item.substr(0, eq)), UrlDecode(item.substr(eq + 1)));
    }
  }
  return pairs;
}

bool ParseBool(std::string_view name, std::string_view text) {
  if (SameIgnoringCase(text, "true")) return true;
  if (SameIgnoringCase(text, "false")) return false;
  Refuse(name, text, "true or false");
}

int32_t ParseInt(std::string_view name, std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts no leading '+', so it is dropped here; messages still quote the text
  // as sent.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars still moves `end` past all the digits, so "99999999999" gets through to
  // the InvalidValue below, while "99999999999x" is refused here as malformed.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    Refuse(name, text, "a 32-bit integer");
  }
  if (error == std::errc::result_out_of_range) throw InvalidValue(Named(name, text, "is past the 32-bit integers"));
  return value;
}

double ParseDouble(std::string_view name, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  // from_chars reads the C locale's form, with exponents (.NET clients send
  // 1E-05), and NaN and the infinities as .NET writes them, in any case.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || end != digits.data() + digits.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    Refuse(name, text, "a number");
  }
  // 1e999 and 1e-999 alike: no double holds them.
  if (error == std::errc::result_out_of_range) throw InvalidValue(Named(name, text, "is past a double's range"));
  // "nan" and "inf" parse without an error code, so they need a check of their own.
  if (!std::isfinite(value)) throw InvalidValue(Named(name, text, "is not a finite number"));
  return value;
}

uint32_t ParseId(std::string_view name, std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Unlike ParseInt, a leading '+' and a number too large, such as 4294967296, are both a
  // BadRequest here.
  if (text.empty() || text.front() == '-' || error != std::errc() || end != text.data() + text.size()) {
    Refuse(name, text, "an unsigned 32-bit integer");
  }
  return value;
}

// The pairs and the key mode must be set before Find runs in the body. A malformed ID throws, so
// no object comes into being; an absent one stays 0.
Parameters::Parameters(std::vector<std::pair<std::string, std::string>> pairs, bool exactKeys)
    : pairs_(std::move(pairs)), exactKeys_(exactKeys) {
  // A mis-cased ID in a form is no ID at all: it is ignored, not refused.
  if (const auto id = Find(kClientId)) clientId_ = ParseId(kClientId, *id);
  if (const auto id = Find(kClientTransactionId)) clientTransactionId_ = ParseId(kClientTransactionId, *id);
}

std::optional<std::string> Parameters::Find(std::string_view key) const {
  for (const auto& [name, value] : pairs_) {
    // The first match wins when a key is repeated.
    if (exactKeys_ ? name == key : SameIgnoringCase(name, key)) return value;
  }
  return std::nullopt;
}

std::string Parameters::Required(std::string_view key) const {
  // A key present with an empty value counts as found; refusing "" is left to the value parsers.
  if (auto value = Find(key)) return *value;
  throw BadRequest("Missing parameter " + std::string(key) + (exactKeys_ ? " (form keys are case-sensitive)" : ""));
}

}  // namespace ccdalpaca
