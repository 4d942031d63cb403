// The network side: an HTTP/1.1 server with keep-alive on a few threads, the
// UDP discovery responder, and the stop signals, all on one Boost.Asio
// context. It knows nothing of Alpaca: each request goes to one handler.
#ifndef CCDSIM_ALPACA_NET_HTTP_SERVER_H
#define CCDSIM_ALPACA_NET_HTTP_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ccdalpaca {

struct HttpRequest {
  std::string method;  // "GET", "PUT", ...
  std::string path;    // before any '?', not decoded
  std::string query;   // after the '?', not decoded
  std::string body;
  std::string accept;  // the Accept header
};

struct HttpResponse {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  // A large payload sent after `body` without being copied, then `tail`;
  // `keep` holds what `shared` points into until it has been sent.
  std::shared_ptr<const void> keep{};
  std::string_view shared{};
  std::string tail{};
};

class HttpServer {
 public:
  // Called on the server's threads, several at once.
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens without sharing the port: a second server on the same
  // port fails here. Port 0 takes a free one; port() says which.
  bool Listen(const std::string& address, uint16_t port, std::string& error);
  uint16_t port() const noexcept;
  // Answers "alpacadiscovery1" on every IPv4 interface with {"AlpacaPort":port()};
  // when `loopbackOnly`, only senders on this machine get an answer.
  bool StartDiscovery(uint16_t discoveryPort, bool loopbackOnly, std::string& error);

  // Serves on `threads` threads until SIGINT or SIGTERM (Ctrl-C, Ctrl-Break
  // on Windows) or Stop(); returns then. The first thread accepts and answers
  // discovery; each connection stays on one of the others, taken in turn (on
  // the first with one thread): a handler that waits holds up the others there.
  void Run(int threads);
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ccdalpaca

#endif
