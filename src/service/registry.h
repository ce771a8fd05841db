#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/codes.h"
#include "service/metrics.h"

namespace kx::service {

class Session;

/// A code's hash (SHA-256 of the whole code text), as the codes file holds it.
using CodeHash = std::array<std::uint8_t, 32>;

/// What a successful sign-in grants: the protocol, the code (if any) and its public port.
struct Grant {
  Protocol protocol = Protocol::kTcp;
  /// The code's hash; nullopt for an anonymous tunnel.
  std::optional<CodeHash> code_hash;
  /// The code's permanent public port; 0 for an anonymous tunnel (any free port).
  std::uint16_t port = 0;
  /// The code's permanent name of an http tunnel by name; empty: none (a fresh one each attach).
  std::string name = {};
};

/// The service's book of codes and attached tunnels: decides sign-ins, holds the rule "one
/// code, at most one attached tunnel" and records which session holds each code's tunnel.
/// Single-threaded: used on the io thread only.
///
/// It keeps one descriptor in reserve (on /dev/null), so that a process that ran out of them
/// (a crowd of connections, a low `ulimit -n`) can still read the codes file: when opening the
/// file fails for want of descriptors, the reserve is closed to make room and opened again
/// after the read.
class Registry {
 public:
  /// Decisions read the codes file at `codes_path` anew each time, so codes made or paused
  /// while the service runs count at once.
  Registry(std::string codes_path, bool anonymous_allowed);

  /// Decides a sign-in with user name `user` and password `password` (the tunnel code). A grant
  /// needs: `user` names a protocol, and either the password is a valid code that the codes
  /// file holds, not paused, for that protocol, or the password is empty and anonymous tunnels
  /// are allowed; nullopt is a refusal. Fails when the codes file, though there, cannot be read
  /// (out of descriptors or memory, a directory in its place, a malformed line): the sign-in
  /// cannot be decided now, which is no refusal. The password is not kept.
  Result<std::optional<Grant>> Authenticate(std::string_view user, std::string_view password) const;

  /// A sign-in's decision and, when granted, its grant.
  struct SignIn {
    Decision decision = Decision::kWrongCode;
    std::optional<Grant> grant;
  };
  /// Authenticate, saying why a sign-in is refused (Decision). Fails where Authenticate does.
  Result<SignIn> Decide(std::string_view user, std::string_view password) const;

  /// Holds a code's tunnel slot while it lives; releasing it lets the code attach again and
  /// forgets its holder.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&&) noexcept;
    Claim& operator=(Claim&&) noexcept;
    ~Claim();
    void Release();

   private:
    friend class Registry;
    using Holders = std::map<CodeHash, std::weak_ptr<Session>>;
    Claim(std::weak_ptr<Holders> attached, CodeHash hash)
        : attached_(std::move(attached)), hash_(hash) {}
    std::weak_ptr<Holders> attached_;
    std::optional<CodeHash> hash_;
  };

  /// Where a grant stands now: its code still holds it, or is paused, or is gone from the codes
  /// file (revoked), or names another protocol or port there (read anew). An anonymous grant
  /// holds while anonymous tunnels are allowed. Fails, as Authenticate does, when the codes
  /// file cannot be read: undecided.
  enum class Standing { kHolds, kPaused, kRevoked, kChanged };
  Result<Standing> Check(const Grant& grant) const;

  /// True while the grant still holds: its code is in the codes file, not paused, for the same
  /// protocol and port (read anew); for an anonymous grant, while anonymous tunnels are allowed.
  /// A connection signed in before a code was paused or retired cannot attach with it after.
  /// Fails, as Authenticate does, when the codes file cannot be read: undecided.
  Result<bool> StillValid(const Grant& grant) const;
  /// Check, as the decision of a sign-in: kGranted while the grant holds, kPaused, kWrongCode
  /// for a line that is gone or names another protocol or port now (for an anonymous grant:
  /// kAnonymousOff).
  Result<Decision> Recheck(const Grant& grant) const;

  /// The ports that lines of the codes file hold, paused ones included (read anew): no
  /// anonymous tunnel may bind one. Fails when the file cannot be read.
  Result<std::set<std::uint16_t>> CodePorts() const;
  /// The names that lines of the codes file hold, paused or not.
  Result<std::set<std::string, std::less<>>> CodeNames() const;

  /// Claims the grant's tunnel slot for `holder`; nullopt when its code already holds an
  /// attached tunnel. Anonymous grants always get a claim (they share no slot, and no holder
  /// is recorded for them).
  std::optional<Claim> Attach(const Grant& grant, std::weak_ptr<Session> holder);

  /// The session that holds the tunnel of the code with `code_hash`; null when its slot is
  /// free (or its holder is gone).
  std::shared_ptr<Session> Holder(const CodeHash& code_hash) const;

 private:
  // The descriptor held in reserve; -1 while it could not be opened again.
  class Reserve {
   public:
    Reserve() { Take(); }
    ~Reserve();
    Reserve(const Reserve&) = delete;
    Reserve& operator=(const Reserve&) = delete;
    // Opens it when it is not held; false when that failed.
    bool Take();
    // Closes it to make room for another descriptor; false when none was held.
    bool Release();

   private:
    int fd_ = -1;
  };

  // ReadCodes, with the reserve closed to make room when the process is out of descriptors.
  Result<std::vector<CodeEntry>> readCodes() const;

  std::string codes_path_;
  mutable Reserve reserve_;
  bool anonymous_allowed_;
  // The holder of each attached code's tunnel, shared with the claims that release them.
  std::shared_ptr<Claim::Holders> attached_;
};

}  // namespace kx::service
