// An Alpaca request as the members read it: its parameters, with GET keys
// matched in any case and PUT form keys matched exactly, and the strict value
// parsers. A request the server cannot understand throws BadRequest (HTTP 400);
// a number well formed but unusable throws InvalidValue (Alpaca error 0x401).
#ifndef CCDSIM_ALPACA_PROTOCOL_REQUEST_H
#define CCDSIM_ALPACA_PROTOCOL_REQUEST_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ccdalpaca {

class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// NaN, an infinity, or a number past its type: what a .NET client's own
// parser would have let through, so the member's refusal, not the transport's.
class InvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "a%20b+c" -> "a b c"; a broken escape throws BadRequest.
std::string UrlDecode(std::string_view text);
// key=value pairs joined by '&', each decoded.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);

// The value parsers: the whole text or BadRequest, never a locale's reading.
// A number that does not fit its type, and any but a finite double, is an
// InvalidValue naming the parameter and the text as sent.
bool ParseBool(std::string_view name, std::string_view text);
int32_t ParseInt(std::string_view name, std::string_view text);
double ParseDouble(std::string_view name, std::string_view text);
// ClientID and ClientTransactionID: 0 to 4294967295 in plain digits.
uint32_t ParseId(std::string_view name, std::string_view text);

class Parameters {
 public:
  // GET: the query, keys in any case. PUT: the form body, keys exactly as written.
  Parameters(std::vector<std::pair<std::string, std::string>> pairs, bool exactKeys);

  std::optional<std::string> Find(std::string_view key) const;
  // The value of a parameter the member needs; missing throws BadRequest.
  std::string Required(std::string_view key) const;

  uint32_t clientId() const noexcept { return clientId_; }
  uint32_t clientTransactionId() const noexcept { return clientTransactionId_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  bool exactKeys_;
  uint32_t clientId_ = 0;
  uint32_t clientTransactionId_ = 0;
};

}  // namespace ccdalpaca

#endif
