/*
 * Decides sign-ins against the codes file and lets a code be attached once at a time.
 * Authenticate() is Decide() without the reason, while StillValid() and Recheck() translate the
 * Standing that Check() finds for an earlier grant. File reads go through readCodes(), which can
 * give up the spare descriptor for the read; anonymous sign-ins and grants are settled without the
 * file. Attach() records the holder in a map shared with the Claim it returns, and releasing that
 * Claim removes the entry.
 */
#include "service/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include "tunnel/code.h"

namespace kx::service {

Registry::Reserve::~Reserve() { Release(); }

bool Registry::Reserve::Take() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool Registry::Reserve::Release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  // Forgetting the number keeps a second Release(), or the destructor, from closing a descriptor
  // that has since been reused elsewhere.
  fd_ = -1;
  return true;
}

Result<std::vector<CodeEntry>> Registry::readCodes() const {
  // Taken again here too: the metadata endpoint's thread may have taken the room first.
  reserve_.Take();
  auto codes = ReadCodes(codes_path_, [this] { return reserve_.Release(); });
  // Tried whether the read succeeded or failed; the result is ignored because the next read tries
  // once more.
  reserve_.Take();
  return codes;
}

Registry::Registry(std::string codes_path, bool anonymous_allowed)
    : codes_path_(std::move(codes_path)),
      anonymous_allowed_(anonymous_allowed),
      attached_(std::make_shared<Claim::Holders>()) {}

Result<std::optional<Grant>> Registry::Authenticate(std::string_view user,
                                                    std::string_view password) const {
  auto decided = Decide(user, password);
  if (!decided) return std::unexpected(decided.error());
  return decided->grant;
}

Result<Registry::SignIn> Registry::Decide(std::string_view user, std::string_view password) const {
  const auto protocol = ParseProtocol(user);
  if (!protocol) return SignIn{Decision::kUnknownProtocol, std::nullopt};
  // Settled before any file access, so an anonymous sign-in is decided even while the codes file
  // cannot be read.
  if (password.empty()) {
    if (!anonymous_allowed_) return SignIn{Decision::kAnonymousOff, std::nullopt};
    return SignIn{Decision::kGranted, Grant{*protocol, std::nullopt, 0}};
  }
  const auto hash = tunnel::CodeHash(password);
  if (!hash) return SignIn{Decision::kWrongCode, std::nullopt};
  const auto codes = readCodes();
  if (!codes) return std::unexpected(codes.error());
  const auto entry = FindCode(*codes, *hash);
  if (!entry) return SignIn{Decision::kWrongCode, std::nullopt};
  // Tested before the protocol, so a paused code used with the wrong protocol is reported as
  // kPaused.
  if (entry->paused) return SignIn{Decision::kPaused, std::nullopt};
  if (entry->protocol != *protocol) return SignIn{Decision::kOtherProtocol, std::nullopt};
  return SignIn{Decision::kGranted, Grant{*protocol, entry->hash, entry->port, entry->name}};
}

Result<Registry::Standing> Registry::Check(const Grant& grant) const {
  if (!grant.code_hash) return anonymous_allowed_ ? Standing::kHolds : Standing::kRevoked;
  const auto codes = readCodes();
  if (!codes) return std::unexpected(codes.error());
  const auto entry = FindCode(*codes, *grant.code_hash);
  if (!entry) return Standing::kRevoked;
  // Here a change outranks a pause, unlike in Decide(): a line that is paused and also moved to
  // another port gives kChanged, which Recheck() turns into kWrongCode.
  if (entry->protocol != grant.protocol || entry->port != grant.port || entry->name != grant.name) {
    return Standing::kChanged;
  }
  return entry->paused ? Standing::kPaused : Standing::kHolds;
}

Result<bool> Registry::StillValid(const Grant& grant) const {
  const auto standing = Check(grant);
  if (!standing) return std::unexpected(standing.error());
  return *standing == Standing::kHolds;
}

Result<Decision> Registry::Recheck(const Grant& grant) const {
  const auto standing = Check(grant);
  if (!standing) return std::unexpected(standing.error());
  switch (*standing) {
    case Standing::kHolds:
      return Decision::kGranted;
    case Standing::kPaused:
      return Decision::kPaused;
    case Standing::kChanged:
    case Standing::kRevoked:
      break;
  }
  // An anonymous grant gets here only as kRevoked, since Check() compares no line for it.
  return grant.code_hash ? Decision::kWrongCode : Decision::kAnonymousOff;
}

Result<std::set<std::uint16_t>> Registry::CodePorts() const {
  auto codes = readCodes();
  if (!codes) return std::unexpected(codes.error());
  std::set<std::uint16_t> ports;
  for (const CodeEntry& entry : *codes) ports.insert(entry.port);
  return ports;
}

Result<std::set<std::string, std::less<>>> Registry::CodeNames() const {
  auto codes = readCodes();
  if (!codes) return std::unexpected(codes.error());
  std::set<std::string, std::less<>> names;
  for (const CodeEntry& entry : *codes) {
    if (!entry.name.empty()) names.insert(entry.name);
  }
  return names;
}

std::optional<Registry::Claim> Registry::Attach(const Grant& grant, std::weak_ptr<Session> holder) {
  if (!grant.code_hash) return Claim();
  // try_emplace leaves an existing entry untouched, so a refused attach keeps the first holder.
  // The slot follows the claim, not the session: an entry whose session has expired still refuses
  // until its claim is released.
  if (!attached_->try_emplace(*grant.code_hash, std::move(holder)).second) return std::nullopt;
  return Claim(attached_, *grant.code_hash);
}

std::shared_ptr<Session> Registry::Holder(const CodeHash& code_hash) const {
  const auto it = attached_->find(code_hash);
  return it == attached_->end() ? nullptr : it->second.lock();
}

// A moved-from optional stays engaged, so the hash is exchanged for nullopt to leave the source
// holding nothing.
Registry::Claim::Claim(Claim&& other) noexcept
    : attached_(std::move(other.attached_)), hash_(std::exchange(other.hash_, std::nullopt)) {}

Registry::Claim& Registry::Claim::operator=(Claim&& other) noexcept {
  // Without this test a self-move would release the very slot it should keep.
  if (this != &other) {
    Release();
    attached_ = std::move(other.attached_);
    hash_ = std::exchange(other.hash_, std::nullopt);
  }
  return *this;
}

Registry::Claim::~Claim() { Release(); }

void Registry::Claim::Release() {
  if (!hash_) return;
  // The map is gone when the Registry was destroyed before the claim; then there is nothing to
  // erase.
  if (auto attached = attached_.lock()) attached->erase(*hash_);
  hash_.reset();
}

}  // namespace kx::service
