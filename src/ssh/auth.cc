/*
 * Runs both ends of password sign-in, each a state machine whose Take turns one received message
 * into a reply, a completion or the end of the connection. The first byte selects the handling, a
 * Reader parses what follows and a Writer builds the reply. The client must be started before its
 * first Take, because Start moves it to the one state in which a service accept is taken; the
 * server already begins in its waiting state. Both end() functions set kEnded before they return
 * the error, so a failure is final, while done_ is kept apart from the state and survives it.
 */
#include "ssh/auth.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/util.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

constexpr std::string_view kUserauthService = "ssh-userauth";      // RFC 4252 §1
constexpr std::string_view kConnectionService = "ssh-connection";  // RFC 4254 §1
constexpr std::size_t kMaxPassword = 1024;                         // bytes
// A server ends the connection after this many refused authentication requests.
constexpr int kMaxRefusals = 10;

constexpr std::string_view kUnexpected = "unexpected authentication message";

}  // namespace

ClientAuth::ClientAuth(std::string user, crypto::SecretBytes password)
    : user_(std::move(user)), password_(std::move(password)) {}

std::unexpected<AuthEnd> ClientAuth::end(std::string message, std::uint32_t reason) {
  state_ = State::kEnded;
  return std::unexpected(AuthEnd{std::move(message), reason});
}

Bytes ClientAuth::Start() {
  state_ = State::kServiceRequested;
  Bytes msg;
  Writer(msg).Byte(kMsgServiceRequest).String(kUserauthService);
  return msg;
}

// Both requests share the user, service and method strings; only "password" adds the false flag
// (no change of password) and the secret. Besides the three variable parts, a password request
// needs 1 byte for the number, 16 for four string lengths, 14 for the service and 1 for the flag:
// 32 in all, within the 64 reserved.
Bytes ClientAuth::request(std::string_view method) const {
  // RFC 4252 §5, §8.
  Bytes msg;
  // Room for the whole message up front, so that no reallocation leaves a copy of the password.
  msg.reserve(64 + user_.size() + method.size() + password_.size());
  Writer w(msg);
  w.Byte(kMsgUserauthRequest).String(std::string_view(user_)).String(kConnectionService);
  w.String(method);
  if (method == "password") w.Bool(false).String(password_.view());
  return msg;
}

AuthResult ClientAuth::Take(MutableByteView message) {
  // Tested before the message number, so that even a banner, dropped in the earlier states, ends
  // the connection after success.
  if (state_ == State::kDone || state_ == State::kEnded)
    return end(std::string(kUnexpected), kDisconnectProtocolError);
  // The message must hold at least its number: an empty one has no first byte to skip or to switch
  // on.
  Reader r(ByteView(message).subspan(1));
  switch (message[0]) {
    case kMsgServiceAccept: {
      std::string_view service;
      if (state_ != State::kServiceRequested || !r.String(service) || service != kUserauthService)
        return end("unexpected service accept message", kDisconnectProtocolError);
      state_ = State::kNoneSent;
      return AuthStep{.reply = request("none")};
    }
    case kMsgUserauthBanner:
      return AuthStep{};  // banners are dropped
    case kMsgUserauthSuccess:
      // Success may also answer "none", from a server that asks for no password. Before the
      // service is accepted it breaks out to the protocol error below.
      if (state_ != State::kNoneSent && state_ != State::kPasswordSent) break;
      state_ = State::kDone;
      done_ = true;
      password_ = crypto::SecretBytes();  // not needed any more
      return AuthStep{.reply = {}, .done = true};
    case kMsgUserauthFailure: {
      std::vector<std::string_view> methods;
      bool partial = false;
      if (!r.NameList(methods) || !r.Bool(partial) || !r.Done())
        return end("malformed authentication failure message", kDisconnectProtocolError);
      // The first failure answers "none" and is wanted for its list of methods. The state then
      // moves on, so the next failure means that the password was refused and no second attempt
      // follows.
      if (state_ == State::kNoneSent) {
        if (std::find(methods.begin(), methods.end(), "password") == methods.end())
          return end("unable to authenticate: the server offers no password authentication",
                     kDisconnectNoMoreAuthMethods);
        state_ = State::kPasswordSent;
        return AuthStep{.reply = request("password")};
      }
      if (state_ == State::kPasswordSent)
        return end("unable to authenticate: the password was refused",
                   kDisconnectNoMoreAuthMethods);
      break;
    }
    case kMsgUserauthPasswdChangereq:
      if (state_ == State::kPasswordSent)
        return end("unable to authenticate: the server asks for a new password",
                   kDisconnectNoMoreAuthMethods);
      break;
    default:
      break;
  }
  return end(std::string(kUnexpected), kDisconnectProtocolError);
}

// With a default object in place of null, takeRequest can use policy_ without testing it.
ServerAuth::ServerAuth(PasswordCheck check_password, std::shared_ptr<const ServerAuthPolicy> policy)
    : check_password_(std::move(check_password)),
      policy_(policy ? std::move(policy) : std::make_shared<const ServerAuthPolicy>()) {}

std::unexpected<AuthEnd> ServerAuth::end(std::string message, std::uint32_t reason) {
  state_ = State::kEnded;
  return std::unexpected(AuthEnd{std::move(message), reason});
}

AuthResult ServerAuth::Take(MutableByteView message) {
  // What outlives decide() has to be a copy, as user_ is, since the wipe clears the bytes that
  // views into the message refer to.
  AuthResult result = decide(message);
  // A request may carry a password: whatever became of it, none of it stays in the caller's
  // buffer.
  crypto::Wipe(message);
  return result;
}

AuthResult ServerAuth::decide(ByteView message) {
  // Dispatched before the states are looked at: takeService refuses a second service request
  // itself, so one that comes after success ends the connection instead of being ignored.
  if (message[0] == kMsgServiceRequest) return takeService(message.subspan(1));
  if (message[0] != kMsgUserauthRequest || state_ == State::kAwaitService ||
      state_ == State::kEnded)
    return end(std::string(kUnexpected), kDisconnectProtocolError);
  // RFC 4252 §5.1: requests after success are ignored.
  if (state_ == State::kDecided) return AuthStep{};
  return takeRequest(message.subspan(1));
}

AuthResult ServerAuth::takeService(ByteView body) {
  Reader r(body);
  std::string_view service;
  if (state_ != State::kAwaitService || !r.String(service) || !r.Done())
    return end("unexpected service request", kDisconnectProtocolError);
  if (service != kUserauthService)
    return end("requested service is not available", kDisconnectServiceNotAvailable);
  state_ = State::kAwaitRequest;
  AuthStep step;
  Writer(step.reply).Byte(kMsgServiceAccept).String(kUserauthService);
  return step;
}

AuthResult ServerAuth::takeRequest(ByteView body) {
  Reader r(body);
  std::string_view user, service, method;
  if (!r.String(user) || !r.String(service) || !r.String(method) || user.size() > kMaxUserName)
    return end("malformed authentication request", kDisconnectProtocolError);
  if (service != kConnectionService)
    return end("requested service is not available", kDisconnectServiceNotAvailable);
  // Asked at each request and before the method is looked at, so a policy with words to say ends
  // the connection even on "none", and the password check does not run.
  if (std::string words = policy_->DisconnectInstead(); !words.empty())
    return end(std::move(words), kDisconnectByApplication);
  // Stays false for "none", for unserved methods and for password changes, which all go on to the
  // failure reply.
  bool accepted = false;
  if (method == "password") {
    bool change = false;
    ByteView password;
    if (!r.Bool(change) || !r.String(password) || password.size() > kMaxPassword)
      return end("malformed authentication request", kDisconnectProtocolError);
    if (!change) {
      const std::optional<bool> decided = check_password_(user, password);
      if (!decided) return end(std::string(kUndecidedSignIn), kDisconnectByApplication);
      accepted = *decided;
    }
  }
  AuthStep step;
  if (accepted) {
    user_ = std::string(user);
    state_ = State::kDecided;
    done_ = true;
    Writer(step.reply).Byte(kMsgUserauthSuccess);
    step.done = true;
    return step;
  }
  // "none" stops the condition before the increment and so is not counted. Counted refusals one to
  // nine get a failure reply; the tenth brings refused_ to 10 and ends the connection.
  if (method != "none" && ++refused_ >= kMaxRefusals)
    return end("too many authentication failures", kDisconnectNoMoreAuthMethods);
  Writer(step.reply).Byte(kMsgUserauthFailure).NameList(policy_->ListedMethods()).Bool(false);
  return step;
}

}  // namespace kx::ssh
