#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/codes.h"

namespace kx::service {

/// What a successful sign-in grants: the protocol, the code (if any) and its public port.
struct Grant {
  Protocol protocol = Protocol::kTcp;
  /// The code's hash; nullopt for an anonymous tunnel.
  std::optional<std::array<std::uint8_t, 32>> code_hash;
  /// The code's permanent public port; 0 for an anonymous tunnel (any free port).
  std::uint16_t port = 0;
};

/// The service's book of codes and attached tunnels: decides sign-ins and holds the rule "one
/// code, at most one attached tunnel". Single-threaded: used on the io thread only.
class Registry {
 public:
  /// Decisions read the codes file at `codes_path` anew each time, so codes made or paused
  /// while the service runs count at once.
  Registry(std::string codes_path, bool anonymous_allowed);

  /// Decides a sign-in with user name `user` and password `password` (the tunnel code). A grant
  /// needs: `user` names a protocol, and either the password is a valid code that the codes
  /// file holds, not paused, for that protocol, or the password is empty and anonymous tunnels
  /// are allowed. The password is not kept.
  std::optional<Grant> Authenticate(std::string_view user, std::string_view password) const;

  /// Holds a code's tunnel slot while it lives; releasing it lets the code attach again.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&&) noexcept;
    Claim& operator=(Claim&&) noexcept;
    ~Claim();
    void Release();

   private:
    friend class Registry;
    Claim(std::weak_ptr<std::set<std::array<std::uint8_t, 32>>> attached,
          std::array<std::uint8_t, 32> hash)
        : attached_(std::move(attached)), hash_(hash) {}
    std::weak_ptr<std::set<std::array<std::uint8_t, 32>>> attached_;
    std::optional<std::array<std::uint8_t, 32>> hash_;
  };

  /// True while the grant still holds: its code is in the codes file, not paused, for the same
  /// protocol and port (read anew); for an anonymous grant, while anonymous tunnels are allowed.
  /// A connection signed in before a code was paused or retired cannot attach with it after.
  bool StillValid(const Grant& grant) const;

  /// The ports that lines of the codes file hold, paused ones included (read anew): no
  /// anonymous tunnel may bind one. Fails when the file cannot be read.
  Result<std::set<std::uint16_t>> CodePorts() const;

  /// Claims the grant's tunnel slot; nullopt when its code already holds an attached tunnel.
  /// Anonymous grants always get a claim (they share no slot).
  std::optional<Claim> Attach(const Grant& grant);

 private:
  std::string codes_path_;
  bool anonymous_allowed_;
  std::shared_ptr<std::set<std::array<std::uint8_t, 32>>> attached_;
};

}  // namespace kx::service
