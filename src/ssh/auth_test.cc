/*
 * Plays scripted conversations against ClientAuth and ServerAuth, with a fresh machine for each
 * case of a table. Small builders encode the peer's messages, run() feeds them to Take one by one,
 * and describe() turns each reply into a few words to compare with the table. Where a case names
 * an end reason, its last step must fail with that reason and one further message must be refused
 * as well. The server's password check is a lambda that counts its calls, which lets a case show
 * that a request never reached it. The client, the lambda and describe() share the one value that
 * password() makes.
 */
#include "ssh/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "crypto/init.h"
#include "crypto/random.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

constexpr std::string_view kUser = "tcp";

// A password made at run time, so no fixture holds a credential.
const std::string& password() {
  // Made once, at the first call, so later calls return the same string. It is never freed, so no
  // destructor runs at exit while something might still use it.
  static const std::string* p = [] {
    crypto::Init();
    std::uint8_t raw[12];
    crypto::Random(raw);
    auto* out = new std::string;
    // Maps each byte to a letter from a to z: 27 % 26 is 1, which gives 'b'. Twelve letters
    // without a space can't equal the other passwords the server test sends, "not the password"
    // and "codes unreadable".
    for (auto b : raw) *out += static_cast<char>('a' + b % 26);
    return out;
  }();
  return *p;
}

Bytes serviceRequest(std::string_view service = "ssh-userauth") {
  Bytes m;
  Writer(m).Byte(kMsgServiceRequest).String(service);
  return m;
}

Bytes serviceAccept(std::string_view service = "ssh-userauth") {
  Bytes m;
  Writer(m).Byte(kMsgServiceAccept).String(service);
  return m;
}

// `secret` and `change` matter only for "password". With `change` set, the message still ends
// after the first password, which is as far as takeRequest reads.
Bytes request(std::string_view method, std::string_view secret = {}, bool change = false,
              std::string_view service = "ssh-connection") {
  Bytes m;
  Writer w(m);
  w.Byte(kMsgUserauthRequest).String(kUser).String(service).String(method);
  if (method == "password") w.Bool(change).String(secret);
  return m;
}

Bytes failure(std::vector<std::string> methods) {
  Bytes m;
  Writer(m).Byte(kMsgUserauthFailure).NameList(methods).Bool(false);
  return m;
}

// One layout serves both types because each carries two strings. The client acts on the message
// number alone and parses neither.
Bytes textMessage(std::uint8_t type) {  // a banner or a password change request
  Bytes m;
  Writer(m).Byte(type).String(std::string_view("words")).String(std::string_view(""));
  return m;
}

const Bytes kSuccess = {kMsgUserauthSuccess};
// Two bytes after the number are too few for the four-byte length that opens a name list, so
// parsing fails at once.
const Bytes kMalformedFailure = {kMsgUserauthFailure, 0, 0};

// A reply in a few words, so that tables can name what they expect; a password request says
// whether it carried the right password without showing it.
std::string describe(const Bytes& reply) {
  // A step that sends nothing back is written as "" in the tables.
  if (reply.empty()) return "";
  Reader r(ByteView(reply).subspan(1));
  std::string_view user, service, method, secret;
  std::vector<std::string_view> methods;
  bool flag = false;
  switch (reply[0]) {
    case kMsgServiceRequest:
      return r.String(service) ? "service request " + std::string(service) : "bad";
    case kMsgServiceAccept:
      return r.String(service) ? "service accept " + std::string(service) : "bad";
    case kMsgUserauthSuccess:
      return "success";
    case kMsgUserauthFailure: {
      if (!r.NameList(methods)) return "bad";
      std::string out = "failure";
      // Names follow in the order sent: a list of "publickey" and "password" reads "failure
      // publickey password".
      for (auto m : methods) out.append(" ").append(m);
      return out;
    }
    case kMsgUserauthRequest:
      if (!r.String(user) || user != kUser || !r.String(service) || service != "ssh-connection" ||
          !r.String(method))
        return "bad";
      if (method != "password") return "request " + std::string(method);
      // A set change flag or bytes after the password make the request "bad", so a client that
      // sent either would fail its case.
      if (!r.Bool(flag) || flag || !r.String(secret) || !r.Done()) return "bad";
      return secret == password() ? "request password" : "request other password";
    default:
      return "unknown";
  }
}

struct Step {
  Bytes message;      // from the peer
  std::string reply;  // what comes back, as describe() puts it
};

// Servers other than ours, as policies: one that lists other methods, one that hangs up.
class ListingPolicy final : public ServerAuthPolicy {
 public:
  explicit ListingPolicy(std::vector<std::string> methods) : methods_(std::move(methods)) {}
  std::vector<std::string> ListedMethods() const override { return methods_; }

 private:
  std::vector<std::string> methods_;
};
class DisconnectingPolicy final : public ServerAuthPolicy {
 public:
  explicit DisconnectingPolicy(std::string words) : words_(std::move(words)) {}
  std::string DisconnectInstead() const override { return words_; }

 private:
  std::string words_;
};

// The tables fill these fields by position, so their order matters; a new field belongs at the
// end, with a default.
struct Case {
  std::string name;
  // When end_reason is set, the reply of the last step is not compared, and may be left empty.
  std::vector<Step> steps;
  std::uint32_t end_reason = 0;  // the last step ends the connection with this reason; 0: none
  // What done() must report after the last step. It can be true together with an end reason, as
  // when a second success ends a connection that had already signed in.
  bool done = false;
  std::shared_ptr<const ServerAuthPolicy> policy = {};  // null: the default
  int checks = -1;  // server: how often the password check ran; -1: not counted
};

// Feeds the steps, checking every reply, that `done` is reported on exactly the message that
// completes authentication, and that a machine which ended the connection takes nothing more.
void run(UserAuth& auth, const Case& tc, const Bytes& after_end) {
  for (std::size_t i = 0; i < tc.steps.size(); ++i) {
    SCOPED_TRACE(i);
    // A copy, because Take may wipe its input while the table is const.
    Bytes in = tc.steps[i].message;
    // Taken before the call, to tell the completing message from later ones: a request ignored
    // after success leaves done() true, but its own step must not say done.
    bool was_done = auth.done();
    auto r = auth.Take(in);
    // The password never stays in the input buffer once it has been read.
    auto secret = AsBytes(password());
    // Also checked on the step that ends the connection, where the server has to wipe its input
    // just the same.
    EXPECT_EQ(std::search(in.begin(), in.end(), secret.begin(), secret.end()), in.end());
    if (i + 1 == tc.steps.size() && tc.end_reason != 0) {
      // Reading r->reply is valid here: gtest evaluates the streamed text only when the assertion
      // fails, which is when r holds a value.
      ASSERT_FALSE(r) << describe(r->reply);
      EXPECT_EQ(r.error().reason, tc.end_reason) << r.error().message;
      // Callers pass a message that would complete sign-in in the right state, a success for the
      // client and the right password for the server, so a machine that came back to life would
      // show.
      Bytes more = after_end;
      EXPECT_FALSE(auth.Take(more)) << "a message after the end was taken";
      break;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(describe(r->reply), tc.steps[i].reply);
    EXPECT_EQ(r->done, auth.done() && !was_done);
  }
  // Reached after the break too, so it also shows that ending the connection does not reset
  // done().
  EXPECT_EQ(auth.done(), tc.done);
}

TEST(ClientAuthTest, TakesOnlyWhatEachStateExpects) {
  const std::string none = "request none";
  const std::string pw = "request password";
  // The same message can end differently by state: a request for a new password gives
  // kDisconnectNoMoreAuthMethods once the password is sent, but a protocol error straight after
  // "none".
  const Case cases[] = {
      {"none accepted", {{serviceAccept(), none}, {kSuccess, ""}}, 0, true},
      {"password after none",
       {{serviceAccept(), none}, {failure({"publickey", "password"}), pw}, {kSuccess, ""}},
       0,
       true},
      {"banners dropped in every state",
       {{textMessage(kMsgUserauthBanner), ""},
        {serviceAccept(), none},
        {textMessage(kMsgUserauthBanner), ""},
        {failure({"password"}), pw},
        {textMessage(kMsgUserauthBanner), ""},
        {kSuccess, ""}},
       0,
       true},
      {"no password listed",
       {{serviceAccept(), none}, {failure({"publickey"}), ""}},
       kDisconnectNoMoreAuthMethods},
      {"password refused",
       {{serviceAccept(), none}, {failure({"password"}), pw}, {failure({"password"}), ""}},
       kDisconnectNoMoreAuthMethods},
      {"new password asked for",
       {{serviceAccept(), none},
        {failure({"password"}), pw},
        {textMessage(kMsgUserauthPasswdChangereq), ""}},
       kDisconnectNoMoreAuthMethods},
      {"new password asked for after none",
       {{serviceAccept(), none}, {textMessage(kMsgUserauthPasswdChangereq), ""}},
       kDisconnectProtocolError},
      {"success before the service is accepted", {{kSuccess, ""}}, kDisconnectProtocolError},
      {"failure before the service is accepted",
       {{failure({"password"}), ""}},
       kDisconnectProtocolError},
      {"second service accept",
       {{serviceAccept(), none}, {serviceAccept(), ""}},
       kDisconnectProtocolError},
      {"another service accepted",
       {{serviceAccept("ssh-connection"), ""}},
       kDisconnectProtocolError},
      {"banner after success",
       {{serviceAccept(), none}, {kSuccess, ""}, {textMessage(kMsgUserauthBanner), ""}},
       kDisconnectProtocolError,
       true},
      {"second success",
       {{serviceAccept(), none}, {kSuccess, ""}, {kSuccess, ""}},
       kDisconnectProtocolError,
       true},
      {"malformed failure",
       {{serviceAccept(), none}, {kMalformedFailure, ""}},
       kDisconnectProtocolError},
      {"a request sent to the client",
       {{serviceAccept(), none}, {request("none"), ""}},
       kDisconnectProtocolError},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientAuth auth(std::string(kUser), crypto::SecretBytes(AsBytes(password())));
    // Start has to come before run(): without it the client is not in the state that takes a
    // service accept.
    EXPECT_EQ(describe(auth.Start()), "service request ssh-userauth");
    run(auth, tc, kSuccess);
  }
}

TEST(ServerAuthTest, DecidesOnlyWhatEachStateExpects) {
  const std::string accept = "service accept ssh-userauth";
  const std::string refuse = "failure password";
  const Bytes right = request("password", password());
  const Bytes wrong = request("password", "not the password");
  // The check below recognises this text and returns nullopt for it.
  const Bytes undecidable = request("password", "codes unreadable");
  // Nine refused passwords and any number of "none" requests go on; the tenth refusal ends it.
  std::vector<Step> refusals = {{serviceRequest(), accept}};
  // Each round adds one uncounted "none" and one counted refusal. Even rounds send the right
  // password with the change flag, odd rounds a wrong one without it, so the check runs in rounds
  // 1, 3, 5, 7 and 9. Round 9 brings the tenth refusal, which is the last step, so the failure
  // text listed for it is not compared.
  for (int i = 0; i < 10; ++i) {
    refusals.push_back({request("none"), refuse});
    refusals.push_back({i % 2 ? wrong : request("password", password(), true), refuse});
  }
  // Listing only "publickey" changes the text of the failure reply, not what is served: the case
  // that uses it still signs in with the password.
  auto publickey_only = std::make_shared<ListingPolicy>(std::vector<std::string>{"publickey"});
  auto disconnecting = std::make_shared<DisconnectingPolicy>("going down");
  const Case cases[] = {
      {"password accepted after none",
       {{serviceRequest(), accept}, {request("none"), refuse}, {right, "success"}},
       0,
       true,
       {},
       1},
      {"requests after success ignored",
       {{serviceRequest(), accept}, {right, "success"}, {wrong, ""}, {right, ""}},
       0,
       true,
       {},
       1},
      {"a new password is never accepted",
       {{serviceRequest(), accept}, {request("password", password(), true), refuse}},
       0,
       false,
       {},
       0},
      // Only the five requests without the change flag reach the check.
      {"ten refusals", refusals, kDisconnectNoMoreAuthMethods, false, {}, 5},
      {"request before the service request", {{right, ""}}, kDisconnectProtocolError},
      {"second service request",
       {{serviceRequest(), accept}, {serviceRequest(), ""}},
       kDisconnectProtocolError},
      {"service request after success",
       {{serviceRequest(), accept}, {right, "success"}, {serviceRequest(), ""}},
       kDisconnectProtocolError,
       true},
      {"success sent to the server",
       {{serviceRequest(), accept}, {right, "success"}, {kSuccess, ""}},
       kDisconnectProtocolError,
       true},
      {"failure sent to the server",
       {{serviceRequest(), accept}, {failure({"password"}), ""}},
       kDisconnectProtocolError},
      {"another service", {{serviceRequest("ssh-connection"), ""}}, kDisconnectServiceNotAvailable},
      {"request for another service",
       {{serviceRequest(), accept}, {request("password", password(), false, "other"), ""}},
       kDisconnectServiceNotAvailable},
      {"listed methods changed by a fault",
       {{serviceRequest(), accept}, {request("none"), "failure publickey"}, {right, "success"}},
       0,
       true,
       publickey_only},
      {"a password that cannot be decided now ends the connection, never refused",
       {{serviceRequest(), accept}, {request("none"), refuse}, {undecidable, ""}},
       kDisconnectByApplication,
       false,
       {},
       1},
      {"disconnect at the first request by a fault",
       {{serviceRequest(), accept}, {right, ""}},
       kDisconnectByApplication,
       false,
       disconnecting,
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before auth, whose check holds a reference to it, and zero again for each case.
    int checks = 0;
    ServerAuth auth(
        [&checks](std::string_view user, ByteView given) -> std::optional<bool> {
          // Counted before the answer is chosen, so an undecided check counts as a call too.
          ++checks;
          if (AsText(given) == "codes unreadable") return std::nullopt;
          return user == kUser && AsText(given) == password();
        },
        tc.policy);
    EXPECT_TRUE(auth.Start().empty());
    run(auth, tc, right);
    // The name is set only on acceptance: cases that never sign in must leave it empty, and those
    // that do must keep it even if the connection ends later.
    EXPECT_EQ(auth.user(), tc.done ? kUser : "");
    // Zero is a real expectation, that the check never ran; only a negative value skips the
    // comparison.
    if (tc.checks >= 0) {
      EXPECT_EQ(checks, tc.checks);
    }
  }
}

}  // namespace
}  // namespace kx::ssh
