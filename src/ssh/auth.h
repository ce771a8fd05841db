#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "crypto/util.h"

namespace kx::ssh {

/// The longest user name either side accepts, in bytes.
inline constexpr std::size_t kMaxUserName = 256;

/// What an authentication state machine makes of one message.
struct AuthStep {
  /// The message to send to the peer, or empty. It may hold the password: the sender wipes it.
  Bytes reply;
  /// True on the message that completed authentication.
  bool done = false;
};

/// Why authentication ends the connection: our own words, and the disconnect reason
/// (RFC 4253 §11.1) to send with them.
struct AuthEnd {
  std::string message;
  std::uint32_t reason = 0;
};

using AuthResult = std::expected<AuthStep, AuthEnd>;

/// One side of user authentication (RFC 4252) as a state machine, without I/O. The transport
/// starts it once the first key exchange has completed and feeds it every message of the service
/// and authentication layers (numbers 5, 6 and 50 to 79). Each state takes only the messages it
/// expects; anything else ends the connection with a protocol error. A machine that has ended the
/// connection takes nothing more.
class UserAuth {
 public:
  virtual ~UserAuth() = default;
  /// The message to send once the first key exchange has completed, or empty.
  virtual Bytes Start() = 0;
  /// Takes one message from the peer, its first byte the message number. May wipe parts of
  /// `message` in place (a password).
  virtual AuthResult Take(MutableByteView message) = 0;
  /// True once authentication has completed, also after a later message ended the connection.
  virtual bool done() const = 0;
  /// The user name we authenticate as (client), or the one the peer authenticated as (server;
  /// empty until then).
  virtual const std::string& user() const = 0;
};

/// The client side: asks for "ssh-userauth", sends "none", then one "password" request only when
/// the server lists "password" among the methods that can continue; banners are dropped.
/// States: service requested → none sent → password sent → done. When no method is left (no
/// "password" listed, the password refused, a new password asked for) it ends the connection
/// with kDisconnectNoMoreAuthMethods.
class ClientAuth final : public UserAuth {
 public:
  ClientAuth(std::string user, crypto::SecretBytes password);

  Bytes Start() override;
  AuthResult Take(MutableByteView message) override;
  bool done() const override { return done_; }
  const std::string& user() const override { return user_; }

 private:
  enum class State { kNotStarted, kServiceRequested, kNoneSent, kPasswordSent, kDone, kEnded };

  std::unexpected<AuthEnd> end(std::string message, std::uint32_t reason);
  Bytes request(std::string_view method) const;

  std::string user_;
  crypto::SecretBytes password_;
  State state_ = State::kNotStarted;
  bool done_ = false;
};

/// How a server answers sign-in beyond checking passwords: which methods its failure replies
/// name, and whether it ends the connection instead of deciding. The programs' servers use the
/// default (name "password", always decide); tests and kxd's deliberate faults derive their own
/// to play the servers a client must cope with.
class ServerAuthPolicy {
 public:
  virtual ~ServerAuthPolicy() = default;
  /// The methods named in failure replies (RFC 4252 §5.1). Only "password" is ever served,
  /// whatever the list says.
  virtual std::vector<std::string> ListedMethods() const { return {"password"}; }
  /// Words to end the connection with (RFC 4253 §11.1, SSH_DISCONNECT_BY_APPLICATION) at an
  /// authentication request instead of deciding it; empty to decide.
  virtual std::string DisconnectInstead() const { return {}; }
};

/// The server side: accepts a request for "ssh-userauth", then decides each authentication
/// request. Only "password" is served, decided by `check_password`; "none" and other methods are
/// answered with a failure naming the methods `policy` lists. States: awaiting the service request
/// → awaiting a request → decided; requests after the decision are ignored (RFC 4252 §5.1). After
/// 10 refused requests other than "none" it ends the connection with
/// kDisconnectNoMoreAuthMethods. Every message it takes is wiped afterwards, since a request may
/// carry a password.
/// The words of the disconnect that ends a sign-in that cannot be decided now.
inline constexpr std::string_view kUndecidedSignIn =
    "sign-in cannot be decided now, try again later";

class ServerAuth final : public UserAuth {
 public:
  /// Decides a password request: true to accept, false to refuse, nullopt when it cannot be
  /// decided now (the service cannot read what it decides by). Undecided, the connection ends
  /// with kUndecidedSignIn (SSH_DISCONNECT_BY_APPLICATION), never with a refusal, which a client
  /// takes as final. Called on the caller's thread, inside Take.
  using PasswordCheck =
      std::function<std::optional<bool>(std::string_view user, ByteView password)>;

  /// A null `policy` is the default ServerAuthPolicy.
  ServerAuth(PasswordCheck check_password, std::shared_ptr<const ServerAuthPolicy> policy = {});

  Bytes Start() override { return {}; }
  AuthResult Take(MutableByteView message) override;
  bool done() const override { return done_; }
  const std::string& user() const override { return user_; }

 private:
  enum class State { kAwaitService, kAwaitRequest, kDecided, kEnded };

  std::unexpected<AuthEnd> end(std::string message, std::uint32_t reason);
  AuthResult decide(ByteView message);
  AuthResult takeService(ByteView body);
  AuthResult takeRequest(ByteView body);

  PasswordCheck check_password_;
  std::shared_ptr<const ServerAuthPolicy> policy_;
  std::string user_;
  State state_ = State::kAwaitService;
  bool done_ = false;
  int refused_ = 0;
};

}  // namespace kx::ssh
