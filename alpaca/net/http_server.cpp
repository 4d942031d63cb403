// Boost.Beast over Boost.Asio, header-only: the same code builds for Linux and
// with mingw for Windows, with nothing to link but the system's sockets.
#include "alpaca/net/http_server.h"

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace ccdalpaca {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// A client that sends nothing for this long loses its connection.
constexpr std::chrono::seconds kIdleTimeout{60};
// Alpaca requests are small forms; nothing needs more.
constexpr std::uint64_t kMaxBody = 64 * 1024;
constexpr std::uint32_t kMaxHeader = 16 * 1024;
constexpr std::string_view kDiscoveryRequest = "alpacadiscovery1";
constexpr size_t kDiscoveryBuffer = 1024;
constexpr int kListenBacklog = 64;

// A response body in three parts, the middle one shared and not copied: a
// frame goes out of the buffer every request for it reads.
struct SplitBody {
  struct value_type {
    std::string head;
    std::shared_ptr<const void> keep;
    std::string_view shared;
    std::string tail;
  };

  static std::uint64_t size(const value_type& body) {
    return body.head.size() + body.shared.size() + body.tail.size();
  }

  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 3>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& error) { error = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& error) {
      error = {};
      return {{const_buffers_type{asio::buffer(body_.head), asio::buffer(body_.shared.data(), body_.shared.size()),
                                  asio::buffer(body_.tail)},
               false}};
    }

   private:
    const value_type& body_;
  };
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const HttpServer::Handler& handler)
      : stream_(std::move(socket)), handler_(handler) {}

  void Start() { Read(); }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kMaxHeader);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
  }

  void OnRead(beast::error_code error) {
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
        error == asio::error::connection_reset || error == asio::error::operation_aborted) {
      Close();
      return;
    }
    if (error) {
      // Not HTTP, or too big: say so once and hang up.
      HttpResponse refused{400, "text/plain", "Malformed HTTP request: " + error.message()};
      Write(std::move(refused), false);
      return;
    }
    const http::request<http::string_body>& message = parser_->get();
    HttpRequest request;
    const auto method = message.method_string();
    request.method = std::string(method.data(), method.size());
    const std::string_view target(message.target().data(), message.target().size());
    const size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.body = message.body();
    const auto accept = message[http::field::accept];
    request.accept = std::string(accept.data(), accept.size());
    HttpResponse response;
    try {
      response = handler_(request);
    } catch (const std::exception& e) {
      response = {500, "text/plain", std::string("Internal error: ") + e.what()};
    }
    Write(std::move(response), message.keep_alive());
  }

  void Write(HttpResponse response, bool keepAlive) {
    if (response.keep) {
      auto reply = std::make_shared<http::response<SplitBody>>(static_cast<http::status>(response.status), 11);
      reply->body() = {std::move(response.body), std::move(response.keep), response.shared, std::move(response.tail)};
      Send(std::move(reply), response.contentType, keepAlive);
      return;
    }
    auto reply = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), 11);
    reply->body() = std::move(response.body);
    Send(std::move(reply), response.contentType, keepAlive);
  }

  template <class Reply>
  void Send(std::shared_ptr<Reply> reply, const std::string& contentType, bool keepAlive) {
    reply->set(http::field::server, "ccdsim-alpaca");
    reply->set(http::field::content_type, contentType);
    reply->keep_alive(keepAlive);
    reply->prepare_payload();
    http::async_write(stream_, *reply, [self = shared_from_this(), reply](beast::error_code error, size_t) {
      if (error || !reply->keep_alive()) {
        self->Close();
        return;
      }
      self->Read();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const HttpServer::Handler& handler_;
};

bool IsLoopback(const asio::ip::address& address) {
  return address.is_loopback() || (address.is_v4() && (address.to_v4().to_uint() >> 24) == 127);
}

}  // namespace

// Each thread runs an io_context of its own, and each connection lives on one
// of them: threads that shared one context woke each other for every request
// (about 0.4 ms of CPU per frame more with two threads than with one).
struct HttpServer::State {
  explicit State(Handler h) : handler(std::move(h)), acceptor(io), discovery(io), signals(io) {}

  // The context of the next connection, taking the further threads in turn.
  // The first thread keeps none when there are others, so that a handler that
  // waits (a PUT Connected while the module opens) never holds up accepting
  // or discovery. Only the acceptor's completions call it, on the first thread.
  asio::io_context& NextContext() {
    if (others.empty()) return io;
    return *others[next++ % others.size()];
  }

  void Accept() {
    acceptor.async_accept(NextContext(), [this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), handler)->Start();
      }
      Accept();
    });
  }

  void Receive() {
    discovery.async_receive_from(asio::buffer(datagram), sender, [this](beast::error_code error, size_t size) {
      if (error == asio::error::operation_aborted) return;
      if (!error && (!loopbackOnly || IsLoopback(sender.address()))) {
        const std::string_view text(datagram.data(), size);
        if (text.find(kDiscoveryRequest) != std::string_view::npos) {
          // No spaces: clients read the reply as compact JSON.
          const std::string reply = "{\"AlpacaPort\":" + std::to_string(acceptor.local_endpoint().port()) + "}";
          beast::error_code ignored;
          discovery.send_to(asio::buffer(reply), sender, 0, ignored);
        }
      }
      Receive();
    });
  }

  Handler handler;
  // The further threads' contexts, made by Run before any connection is
  // accepted. Destroyed after the first one: an accept still pending there
  // holds a socket of one of them.
  std::vector<std::unique_ptr<asio::io_context>> others;
  // The first thread's: the acceptor, discovery, the signals, and the connections with one thread.
  // One thread each: the hint spares them the locks and wake-ups of a shared context.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  udp::socket discovery;
  asio::signal_set signals;
  std::array<char, kDiscoveryBuffer> datagram{};
  udp::endpoint sender;
  bool loopbackOnly = true;
  size_t next = 0;
};

HttpServer::HttpServer(Handler handler) : state_(std::make_unique<State>(std::move(handler))) {}

HttpServer::~HttpServer() = default;

bool HttpServer::Listen(const std::string& address, uint16_t port, std::string& error) {
  beast::error_code code;
  const asio::ip::address ip = asio::ip::make_address(address, code);
  if (code) {
    error = "'" + address + "' is not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), code);
#ifdef _WIN32
  // Windows lets a second socket take a port unless the first one forbids it.
  if (!code) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), code);
#else
  // Rebinding over closed connections in TIME_WAIT only; never SO_REUSEPORT,
  // with which a second server would share the port.
  if (!code) acceptor.set_option(tcp::acceptor::reuse_address(true), code);
#endif
  if (!code) acceptor.bind(endpoint, code);
  if (!code) acceptor.listen(kListenBacklog, code);
  if (code) {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + code.message();
    beast::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  state_->Accept();
  return true;
}

uint16_t HttpServer::port() const noexcept {
  beast::error_code ignored;
  return state_->acceptor.local_endpoint(ignored).port();
}

bool HttpServer::StartDiscovery(uint16_t discoveryPort, bool loopbackOnly, std::string& error) {
  udp::socket& socket = state_->discovery;
  beast::error_code code;
  socket.open(udp::v4(), code);
  // Every Alpaca server on a machine listens on the same discovery port.
  if (!code) socket.set_option(udp::socket::reuse_address(true), code);
#if defined(SO_REUSEPORT) && !defined(_WIN32)
  if (!code) socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), code);
#endif
  // The wildcard address: directed and loopback broadcasts arrive only there.
  if (!code) socket.bind(udp::endpoint(asio::ip::address_v4::any(), discoveryPort), code);
  if (code) {
    error = "cannot listen for discovery on UDP port " + std::to_string(discoveryPort) + ": " + code.message();
    beast::error_code ignored;
    socket.close(ignored);
    return false;
  }
  state_->loopbackOnly = loopbackOnly;
  state_->Receive();
  return true;
}

void HttpServer::Run(int threads) {
  State& s = *state_;
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
#ifdef SIGBREAK
  s.signals.add(SIGBREAK);
#endif
  s.signals.async_wait([this](beast::error_code error, int) {
    if (!error) Stop();
  });
  // Made before the first thread runs, so the acceptor sees them all.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (int i = 1; i < threads; ++i) {
    s.others.push_back(std::make_unique<asio::io_context>(1));
    idle.push_back(asio::make_work_guard(*s.others.back()));
  }
  std::vector<std::thread> pool;
  for (const auto& context : s.others) pool.emplace_back([&context] { context->run(); });
  s.io.run();
  Stop();
  for (std::thread& thread : pool) thread.join();
}

void HttpServer::Stop() {
  state_->io.stop();
  for (const auto& context : state_->others) context->stop();
}

}  // namespace ccdalpaca
