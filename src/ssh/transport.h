#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/util.h"
#include "ssh/algorithms.h"
#include "ssh/auth.h"
#include "ssh/host_key.h"
#include "ssh/kex.h"
#include "ssh/packet.h"
#include "ssh/role.h"

namespace kx::ssh {

/// Keys are exchanged again after this many bytes in either direction (RFC 4253 §9).
inline constexpr std::uint64_t kDefaultRekeyBytes = std::uint64_t{1} << 30;

/// The settings of one Transport.
struct TransportConfig {
  Role role = Role::kClient;
  /// Algorithm preferences; a client narrows the host key list to what its pinned key can sign.
  Algorithms algorithms = DefaultAlgorithms();
  /// Bytes in either direction after which we start a new key exchange.
  std::uint64_t rekey_bytes = kDefaultRekeyBytes;

  // Client role.
  /// The user name to authenticate as.
  std::string user;
  /// The password, sent only when the server refuses "none" and lists "password".
  crypto::SecretBytes password;
  /// The only host key accepted: its wire form, compared byte for byte.
  Bytes pinned_host_key;

  // Server role.
  /// The host keys we can sign with (at least one).
  std::vector<PrivateHostKey> host_keys;
  /// Decides a password request. Called on the caller's thread, inside Poll.
  ServerAuth::PasswordCheck check_password;
  /// How sign-in is answered beyond the password check; null is the default policy.
  std::shared_ptr<const ServerAuthPolicy> auth_policy;
};

/// The SSH transport (RFC 4253) and user authentication (RFC 4252) of one connection, in either
/// role, without I/O: bytes from the peer go in through ReadBuffer/Received (or Feed), bytes for
/// the peer come out through TakeOutput, and connection-layer messages come out of Poll. It
/// never touches a socket, a clock or a thread, so two objects can run a whole handshake through
/// memory. Key re-exchange is transparent: messages sent while keys change wait, in order, until
/// the new keys are in place.
///
/// Every failure ends the transport for good: later calls return the same error. Its kind says
/// what happened: kAuthenticationRefused exactly when no authentication method is left,
/// kHostKeyRefused exactly when the host key is refused or no host key algorithm is shared,
/// kPeerDisconnected when the peer ended the connection (its reason code in peer_code(), its
/// words in peer_words()), kProtocol
/// when the peer broke the protocol. The texts are our own words except for the peer's, quoted.
class Transport {
 public:
  /// Checks `config` and makes a transport whose identification line and first KEXINIT are
  /// already queued as output.
  static Result<std::unique_ptr<Transport>> Create(TransportConfig config);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Free space to read peer bytes into (at least 16 KiB, more while reads fill what they are
  /// given: up to 256 KiB); valid until the next call of
  /// ReadBuffer, Received, Feed or Poll. Invalidates the view that Poll returned last.
  MutableByteView ReadBuffer();
  /// Marks `n` bytes of ReadBuffer() as filled with peer bytes.
  void Received(std::size_t n);
  /// Copies `data` in as peer bytes (ReadBuffer and Received in one).
  void Feed(ByteView data);

  /// Processes the input received so far. Returns the next connection-layer message (message
  /// number 80 and up), valid until the next call of Poll, ReadBuffer or Feed; or nullopt when
  /// more input is needed, or right after authentication has completed (so a handshake loop can
  /// stop there without taking the first message).
  Result<std::optional<ByteView>> Poll();

  /// Queues one connection-layer message, the concatenation of `parts`, whose first byte is its
  /// message number. Copies the bytes. Fails before authentication and after a failure.
  Result<void> Send(std::initializer_list<ByteView> parts);

  /// True when output waits to be written.
  bool HasOutput() const { return !out_.empty(); }
  /// Moves every queued output byte into `into` (which must be empty; its capacity is kept for
  /// reuse by swapping buffers).
  void TakeOutput(RawBytes& into);
  /// Bytes queued for the peer, including messages held back during a key exchange.
  std::size_t queued_bytes() const { return out_.size() + held_.size(); }

  /// Starts a key exchange now unless one is running (RFC 4253 §9).
  void Rekey();

  bool authenticated() const { return auth_->done(); }
  /// The user name that authenticated (server role) or that we authenticate as (client role).
  const std::string& user() const { return auth_->user(); }
  /// The number of completed key exchanges.
  std::uint64_t completed_kex() const { return kex_count_; }
  /// The algorithms of the last completed key exchange.
  const Negotiated& negotiated() const { return negotiated_; }
  /// The failure that ended the transport, or nullptr.
  const Error* error() const { return failed_ ? &error_ : nullptr; }

 protected:
  /// A transport of checked settings (see checked()); start() queues its first output.
  explicit Transport(TransportConfig config);
  /// Whether the first key exchange announces strict key exchange. Always, except in the
  /// transport's own tests, which derive a transport that does not to show what it guards
  /// against (transport_test_access.h).
  virtual bool announcesStrictKex() const { return true; }

 private:
  /// Lets tests and fuzzers put arbitrary messages on the wire and look at the buffers.
  friend class TransportTestAccess;

  /// `config` checked and narrowed as Create() does it.
  static Result<TransportConfig> checked(TransportConfig config);
  /// Queues the identification line and the first KEXINIT.
  void start();

  std::unexpected<Error> fail(std::string message, std::uint32_t reason);
  Result<bool> readVersion();
  Result<std::optional<MutableByteView>> nextPacket();
  Result<bool> dispatch(MutableByteView payload, std::uint32_t seq);
  void sendPacket(std::initializer_list<ByteView> parts);
  void startKex();
  Result<void> onKexInit(ByteView payload, std::uint32_t seq);
  Result<void> onKexEcdhInit(ByteView payload);
  Result<void> onKexEcdhReply(ByteView payload);
  Result<void> onNewKeys();
  Result<void> deriveKeys(ByteView k, ByteView h);
  Bytes exchangeHash(ByteView host_key, ByteView client_value, ByteView server_value,
                     ByteView k_mpint) const;
  void finishKex();
  Result<bool> onAuthMessage(MutableByteView payload);
  bool inKex() const { return kex_init_sent_ || peer_kex_ != PeerKex::kIdle; }
  void maybeRekey();

  TransportConfig config_;

  // Identification (RFC 4253 §4.2).
  std::string our_version_;
  std::string peer_version_;
  bool version_received_ = false;
  std::size_t banner_bytes_ = 0;

  // Input: peer bytes in in_[in_start_, in_end_).
  Bytes in_;
  std::size_t in_start_ = 0;
  std::size_t in_end_ = 0;
  /// Free space ReadBuffer makes beyond what has arrived, in bytes; follows how reads fill it.
  std::size_t read_chunk_ = 64 * 1024;
  /// The size of the last space ReadBuffer handed out, in bytes.
  std::size_t offered_ = 0;
  bool have_length_ = false;
  std::uint32_t packet_length_ = 0;
  std::unique_ptr<PacketCipher> in_cipher_;
  std::uint32_t in_seq_ = 0;

  // Output.
  RawBytes out_;
  std::unique_ptr<PacketCipher> out_cipher_;
  std::uint32_t out_seq_ = 0;
  PacketSealer sealer_;
  /// Connection-layer messages held back during a key exchange: uint32 length, payload, ...
  Bytes held_;

  // Key exchange (RFC 4253 §7).
  bool first_kex_ = true;
  bool strict_ = false;
  bool kex_init_sent_ = false;
  /// How far the peer's side of the running key exchange has come: each of its messages is
  /// taken only in the state that expects it.
  enum class PeerKex {
    kIdle,          // no KEXINIT from the peer yet
    kAwaitValue,    // its KEXINIT taken; our method waits for its public value
    kAwaitNewKeys,  // keys derived and our NEWKEYS sent; its NEWKEYS is next
  };
  PeerKex peer_kex_ = PeerKex::kIdle;
  bool newkeys_sent_ = false;
  bool skip_guessed_packet_ = false;
  Bytes our_kexinit_;
  Bytes peer_kexinit_;
  Negotiated negotiated_;
  Negotiated pending_;
  std::unique_ptr<KexMethod> kex_method_;
  std::unique_ptr<PacketCipher> next_in_cipher_;
  Bytes session_id_;
  std::uint64_t kex_count_ = 0;
  std::uint64_t sent_since_kex_ = 0;
  std::uint64_t received_since_kex_ = 0;

  // User authentication (RFC 4252): the state machine of our role, fed by dispatch.
  std::unique_ptr<UserAuth> auth_;
  bool just_authenticated_ = false;

  bool failed_ = false;
  Error error_;
};

}  // namespace kx::ssh
