#pragma once

// Names of http tunnels served by name (https://NAME.DOMAIN on one shared port): the rules of a
// name, fresh names for anonymous tunnels, and the table that routes a name to its tunnel.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace kx::service {

/// The longest name: one DNS label.
inline constexpr std::size_t kMaxNameLength = 63;
/// The length of a fresh anonymous name: 36^10 (over 2^51) names, none guessable.
inline constexpr std::size_t kFreshNameLength = 10;

/// Whether `name` may name a tunnel: 1 to 63 lower-case letters, digits and hyphens, neither
/// first nor last a hyphen (a DNS label as browsers send it). The error says what is wrong,
/// without repeating the text.
Result<void> CheckName(std::string_view name);

/// 10 lower-case letters and digits from the crypto RNG.
std::string FreshName();

/// The NAME of `host` when it is "NAME.DOMAIN" (either case, a trailing dot and a ":PORT"
/// allowed), lower-cased; empty otherwise.
std::string NameOfHost(std::string_view host, std::string_view domain);

/// What a name leads to.
enum class RouteState {
  kUnknown,      ///< no code holds it and no tunnel uses it: 404
  kNotAttached,  ///< a code's name whose tunnel is down: 502
  kAttached,     ///< a tunnel: its peer
};

template <class Peer>
struct Route {
  RouteState state = RouteState::kUnknown;
  std::shared_ptr<Peer> peer;  ///< set when attached
};

/// Where each name leads: the attached tunnels' peers and the names codes hold. Narrow, so that
/// a store shared by several nodes can serve it as well as the in-memory table.
template <class Peer>
class NameRoutes {
 public:
  virtual ~NameRoutes() = default;
  virtual Route<Peer> Lookup(std::string_view name) const = 0;
  /// Routes `name` to `peer`; false (nothing changed) when another tunnel holds the name.
  virtual bool Attach(const std::string& name, std::shared_ptr<Peer> peer) = 0;
  /// Ends the route of `name` when it leads to `peer`.
  virtual void Detach(const std::string& name, const std::shared_ptr<Peer>& peer) = 0;
};

/// The table in memory, for one kxd. Whether a name is a code's is asked of `is_code_name`
/// (the codes file), for names that no tunnel uses.
template <class Peer>
class MemoryNameRoutes final : public NameRoutes<Peer> {
 public:
  explicit MemoryNameRoutes(std::function<bool(std::string_view)> is_code_name)
      : is_code_name_(std::move(is_code_name)) {}

  Route<Peer> Lookup(std::string_view name) const override {
    if (auto it = attached_.find(std::string(name)); it != attached_.end()) {
      return {RouteState::kAttached, it->second};
    }
    if (is_code_name_ && is_code_name_(name)) return {RouteState::kNotAttached, {}};
    return {};
  }
  bool Attach(const std::string& name, std::shared_ptr<Peer> peer) override {
    return attached_.emplace(name, std::move(peer)).second;
  }
  void Detach(const std::string& name, const std::shared_ptr<Peer>& peer) override {
    if (auto it = attached_.find(name); it != attached_.end() && it->second == peer) {
      attached_.erase(it);
    }
  }

 private:
  std::function<bool(std::string_view)> is_code_name_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> attached_;
};

}  // namespace kx::service
