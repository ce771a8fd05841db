#pragma once

// Test support: a tiny HTTP/1.1 server on 127.0.0.1: every request gets the same scripted answer,
// its head at once and its body after an optional delay, so that tests can show what the
// client does with statuses, redirects, odd bodies and slow servers.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kx::testing {

/// The answer to every request.
struct HttpScript {
  int status = 200;
  std::string body;
  /// Extra header lines, each ended by "\r\n".
  std::string headers;
  /// Wait this long after the head before the body. Unset: head and body go out together.
  std::optional<std::chrono::milliseconds> body_delay;
  /// Accept the connection and never answer.
  bool silent = false;
  /// Called with each request line as it arrives.
  std::function<void(const std::string&)> on_request;
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer(const asio::any_io_executor& executor, HttpScript script)
      : state_(std::make_shared<State>(executor, std::move(script))) {
    asio::co_spawn(executor, serve(state_), asio::detached);
  }
  ~ScriptedHttpServer() {
    std::error_code ignored;
    state_->acceptor.close(ignored);
    for (auto& socket : state_->sockets) {
      if (auto open = socket.lock()) open->close(ignored);
    }
  }

  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
  }
  /// The request lines received so far, e.g. "GET /api/connection HTTP/1.1".
  const std::vector<std::string>& requests() const { return state_->requests; }

 private:
  struct State {
    State(const asio::any_io_executor& executor, HttpScript s)
        : acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0}), script(std::move(s)) {}
    asio::ip::tcp::acceptor acceptor;
    HttpScript script;
    std::vector<std::string> requests;
    std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets;
  };

  static std::string reason(int status) {
    return status == 200 ? "OK" : status / 100 == 3 ? "Redirect" : "Status";
  }

  static asio::awaitable<void> answer(std::shared_ptr<State> state,
                                      std::shared_ptr<asio::ip::tcp::socket> socket) {
    std::error_code ec;
    asio::streambuf request;
    co_await asio::async_read_until(*socket, request, "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    state->requests.push_back(text.substr(0, text.find("\r\n")));
    const HttpScript& script = state->script;
    if (script.on_request) script.on_request(state->requests.back());
    if (script.silent) {
      // Hold the connection open until the server goes.
      char byte;
      co_await socket->async_read_some(asio::buffer(&byte, 1),
                                       asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(script.status) + " " + reason(script.status) +
                       "\r\nContent-Length: " + std::to_string(script.body.size()) + "\r\n" +
                       script.headers + "Connection: close\r\n\r\n";
    if (script.body_delay) {
      co_await asio::async_write(*socket, asio::buffer(head),
                                 asio::redirect_error(asio::use_awaitable, ec));
      asio::steady_timer wait(socket->get_executor(), *script.body_delay);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      head.clear();
    }
    std::string rest = head + script.body;
    co_await asio::async_write(*socket, asio::buffer(rest),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    char byte;
    co_await socket->async_read_some(asio::buffer(&byte, 1),
                                     asio::redirect_error(asio::use_awaitable, ec));
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state) {
    for (;;) {
      std::error_code ec;
      auto socket = std::make_shared<asio::ip::tcp::socket>(
          co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      state->sockets.push_back(socket);
      asio::co_spawn(state->acceptor.get_executor(), answer(state, socket), asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace kx::testing
