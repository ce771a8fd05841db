#pragma once

// A kxd that misbehaves on purpose, so that tests show what a client makes of what a real
// service could do: a sign-in policy and a decorator around kxd's own request handler, set up
// from a list of faults.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/service.h"
#include "service/session_handler.h"
#include "ssh/auth.h"
#include "ssh/forwarding.h"
#include "tunnel/names.h"

namespace kx::testing {

/// Ways the service can misbehave. All off by default.
struct FaultSettings {
  /// Refuse every attach request ("tcpip-forward" and the UDP attach).
  bool refuse_attach = false;

  /// How the tunnel address request is met.
  enum class AddressReply {
    kNormal,     ///< success with the public address
    kRefuse,     ///< failure
    kNever,      ///< no reply at all (the connection's reader waits until it ends)
    kEmpty,      ///< success with no data
    kBytes1024,  ///< success with 1024 bytes
    kBytes1025,  ///< success with 1025 bytes
  };
  AddressReply address_reply = AddressReply::kNormal;

  /// Leave "keepalive@openssh.com" unanswered (the connection's reader waits until it ends).
  bool ignore_keepalives = false;

  /// Close the SSH connection this long after authentication.
  std::optional<std::chrono::milliseconds> drop_after;

  /// Name this connected address / port in "forwarded-tcpip" offers instead of the address
  /// the client asked to bind and the bound port.
  std::optional<std::string> forwarded_address;
  std::optional<std::uint32_t> forwarded_port;

  /// Right after a successful attach, offer one channel of this type to the client.
  std::optional<std::string> unknown_channel_type;

  /// When not empty, end every connection at its first authentication request with an SSH
  /// disconnect carrying these words.
  std::string auth_disconnect;
};

/// Ends every connection at its first authentication request with `words`.
class DisconnectAtSignIn final : public ssh::ServerAuthPolicy {
 public:
  explicit DisconnectAtSignIn(std::string words) : words_(std::move(words)) {}
  std::string DisconnectInstead() const override { return words_; }

 private:
  std::string words_;
};

/// A decorator of kxd's own handler that passes everything on to it; tests override what they
/// change.
class HandlerAround : public service::SessionHandler {
 public:
  explicit HandlerAround(std::shared_ptr<service::SessionHandler> own) : own_(std::move(own)) {}

  void OnSignedIn(service::SessionControl& session) override { own_->OnSignedIn(session); }
  asio::awaitable<ssh::GlobalReply> OnGlobalRequest(service::SessionControl& session,
                                                    std::string_view name, ByteView data) override {
    co_return co_await own_->OnGlobalRequest(session, name, data);
  }
  asio::awaitable<Result<ssh::Channel>> OpenChannel(std::string_view type,
                                                    ByteView extra) override {
    co_return co_await own_->OpenChannel(type, extra);
  }

 protected:
  std::shared_ptr<service::SessionHandler> own_;
};

/// kxd's own handler with `faults` committed around it.
class FaultyHandler final : public HandlerAround {
 public:
  FaultyHandler(std::shared_ptr<service::SessionHandler> own, FaultSettings faults)
      : HandlerAround(std::move(own)), faults_(std::move(faults)) {}

  void OnSignedIn(service::SessionControl& session) override {
    own_->OnSignedIn(session);
    if (!faults_.drop_after) return;
    session.Spawn(
        [](service::SessionControl& s, std::chrono::milliseconds delay) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, delay);
          co_await timer.async_wait(asio::use_awaitable);
          s.End();
        }(session, *faults_.drop_after));
  }

  asio::awaitable<ssh::GlobalReply> OnGlobalRequest(service::SessionControl& session,
                                                    std::string_view name, ByteView data) override {
    const bool attach = name == ssh::kTcpipForward || name == tunnel::kUdpForwardRequest;
    if (attach && faults_.refuse_attach) co_return ssh::GlobalReply{};
    if (name == ssh::kKeepAliveRequest && faults_.ignore_keepalives) {
      co_await session.Ended();
      co_return ssh::GlobalReply{};
    }
    if (name == tunnel::kTunnelInfoRequest) {
      using Reply = FaultSettings::AddressReply;
      constexpr std::size_t kLimit = 1024;  // the longest reply clients accept
      switch (faults_.address_reply) {
        case Reply::kRefuse:
          co_return ssh::GlobalReply{};
        case Reply::kNever:
          co_await session.Ended();
          co_return ssh::GlobalReply{};
        case Reply::kEmpty:
          co_return ssh::GlobalReply{true, {}};
        case Reply::kBytes1024:
          co_return ssh::GlobalReply{true, Bytes(kLimit, 'a')};
        case Reply::kBytes1025:
          co_return ssh::GlobalReply{true, Bytes(kLimit + 1, 'a')};
        case Reply::kNormal:
          break;
      }
    }
    auto reply = co_await own_->OnGlobalRequest(session, name, data);
    if (attach && reply.accepted && faults_.unknown_channel_type) {
      session.Spawn([](std::shared_ptr<service::SessionHandler> own,
                       std::string type) -> asio::awaitable<void> {
        auto channel = co_await own->OpenChannel(type, {});
        if (channel) (void)channel->Close();
      }(own_, *faults_.unknown_channel_type));
    }
    co_return reply;
  }

  asio::awaitable<Result<ssh::Channel>> OpenChannel(std::string_view type,
                                                    ByteView extra) override {
    Bytes renamed;
    if (type == ssh::kForwardedTcpip) {
      if (auto offer = ssh::DecodeForwardedTcpip(extra)) {
        if (faults_.forwarded_address) offer->connected_address = *faults_.forwarded_address;
        if (faults_.forwarded_port) offer->connected_port = *faults_.forwarded_port;
        ssh::EncodeForwardedTcpip(renamed, *offer);
        extra = renamed;
      }
    }
    co_return co_await own_->OpenChannel(type, extra);
  }

 private:
  FaultSettings faults_;
};

/// Sets `config` up to commit `faults`.
inline void ApplyFaults(service::ServiceConfig& config, FaultSettings faults) {
  if (!faults.auth_disconnect.empty()) {
    config.sign_in_policy = std::make_shared<DisconnectAtSignIn>(faults.auth_disconnect);
  }
  config.wrap_handler = [faults](std::shared_ptr<service::SessionHandler> own) {
    return std::make_shared<FaultyHandler>(std::move(own), faults);
  };
}

}  // namespace kx::testing
