#include "ssh/transport.h"

#include <algorithm>
#include <cstring>

#include "crypto/random.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

namespace kx::ssh {
namespace {

constexpr std::string_view kSoftwareVersion = "SSH-2.0-kx_1.0";
// RFC 4253 §4.2: an identification line is at most 255 bytes with its CR LF.
constexpr std::size_t kMaxVersionLine = 255;
// Lines a server may send before its identification line; bounded so a peer cannot make us
// buffer forever.
constexpr std::size_t kMaxBannerBytes = 64 * 1024;
// Read space handed out beyond what has arrived, in bytes: kReadChunk at first and again once
// reads come in small pieces, up to kMaxReadChunk while reads through ReadBuffer fill all the
// space they are given (a busy connection then reads a quarter of a megabyte per call).
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxReadChunk = 256 * 1024;
// RFC 4253 §6: the whole packet is at least 16 bytes; its length field covers at least the
// padding length byte, one message byte and four bytes of padding.
constexpr std::uint32_t kMinPacketLength = 1 + 1 + 4;
// Messages held back during a key exchange beyond which the peer is dropped, in bytes.
constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxDisconnectReason = 1024;

// The peer's own words, with control characters replaced so they cannot garble a log line.
std::string printable(std::string_view text) {
  std::string out(text.substr(0, kMaxDisconnectReason));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// The kind of our own failure, from the reason we give the peer for it.
ErrorKind kindOf(std::uint32_t reason) {
  switch (reason) {
    case kDisconnectHostKeyNotVerifiable:
      return ErrorKind::kHostKeyRefused;
    case kDisconnectNoMoreAuthMethods:
      return ErrorKind::kAuthenticationRefused;
    case kDisconnectKeyExchangeFailed:
    case kDisconnectByApplication:
      return ErrorKind::kOther;
    default:
      return ErrorKind::kProtocol;  // no reason: a broken identification line or disconnect
  }
}

}  // namespace

Result<std::unique_ptr<Transport>> Transport::Create(TransportConfig config) {
  auto settings = checked(std::move(config));
  if (!settings) return std::unexpected(settings.error());
  std::unique_ptr<Transport> transport(new Transport(std::move(*settings)));
  transport->start();
  return transport;
}

Result<TransportConfig> Transport::checked(TransportConfig config) {
  if (auto ok = CheckAlgorithms(config.algorithms); !ok) return std::unexpected(ok.error());
  if (config.rekey_bytes == 0) return Fail("rekey limit must be positive");
  if (config.role == Role::kClient) {
    auto pinned = ParsePublicKey(config.pinned_host_key);
    if (!pinned) return std::unexpected(pinned.error());
    // Only the pinned key is acceptable, so only its signature algorithms are worth offering:
    // a server with several keys then presents the right one.
    auto usable = HostKeyAlgorithmsFor(pinned->type);
    std::vector<std::string> offered;
    for (const auto& a : config.algorithms.host_key)
      if (std::find(usable.begin(), usable.end(), a) != usable.end()) offered.push_back(a);
    if (offered.empty()) return Fail(ErrorKind::kHostKeyRefused, "no common host key algorithm");
    config.algorithms.host_key = std::move(offered);
    if (config.user.size() > kMaxUserName) return Fail("user name too long");
  } else {
    if (config.host_keys.empty()) return Fail("server needs a signing key");
    if (!config.check_password) return Fail("server needs a password check");
    std::vector<std::string> offered;
    for (const auto& a : config.algorithms.host_key)
      for (const auto& k : config.host_keys) {
        auto algs = HostKeyAlgorithmsFor(k.type());
        if (std::find(algs.begin(), algs.end(), a) != algs.end()) {
          offered.push_back(a);
          break;
        }
      }
    if (offered.empty()) return Fail("no signing key for the configured algorithms");
    config.algorithms.host_key = std::move(offered);
  }
  return config;
}

Transport::Transport(TransportConfig config)
    : config_(std::move(config)),
      our_version_(kSoftwareVersion),
      in_cipher_(MakeNoneCipher()),
      out_cipher_(MakeNoneCipher()) {
  if (config_.role == Role::kClient)
    auth_ = std::make_unique<ClientAuth>(std::move(config_.user), std::move(config_.password));
  else
    auth_ = std::make_unique<ServerAuth>(std::move(config_.check_password), config_.auth_policy);
}

void Transport::start() {
  out_.insert(out_.end(), our_version_.begin(), our_version_.end());
  out_.push_back('\r');
  out_.push_back('\n');
  // Our KEXINIT goes out at once, without waiting for the peer's identification line.
  startKex();
}

Transport::~Transport() {
  crypto::Wipe(in_);
  crypto::Wipe(held_);
}

std::unexpected<Error> Transport::fail(std::string message, std::uint32_t reason) {
  if (!failed_) {
    failed_ = true;
    error_ = Error(kindOf(reason), message);
    if (reason != 0) {
      // RFC 4253 §11.1; the description is our own text, never the peer's bytes.
      Bytes msg;
      Writer(msg)
          .Byte(kMsgDisconnect)
          .Uint32(reason)
          .String(std::string_view(message))
          .String(std::string_view(""));
      sendPacket({msg});
    }
  }
  return std::unexpected(error_);
}

MutableByteView Transport::ReadBuffer() {
  // Less free space than this is made larger first (16 KiB for the first chunk size).
  const std::size_t min_space = read_chunk_ / 4;
  if (in_start_ == in_end_) {
    in_start_ = in_end_ = 0;
    // A large packet or a busy spell is over: give its memory back rather than keep it for the
    // connection's life. Twice the smallest chunk size is kept while nothing is buffered. A
    // spell is over once reads have come back to the smallest size: during a bulk transfer a
    // read that finds little now and then halves the size once, and the next doubles it again,
    // which must not free and map a quarter of a megabyte each time.
    if (read_chunk_ == kReadChunk && in_.capacity() > 2 * kReadChunk) {
      crypto::Wipe(in_);
      Bytes().swap(in_);
    }
  } else if (in_start_ > 0 && in_.size() - in_end_ < min_space) {
    std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
    in_end_ -= in_start_;
    in_start_ = 0;
  }
  // A buffer smaller than the chunk size grows too: the chunk size doubles while reads fill
  // what they are given, and only a buffer that follows it lets the next read take more.
  if (in_.size() - in_end_ < min_space || in_.size() < read_chunk_) {
    // Grow by one chunk beyond what has arrived, never by the length a packet announces and
    // never geometrically: a peer that sends most of a large packet and stops costs what it
    // sent plus one chunk.
    std::size_t size = in_end_ + read_chunk_;
    if (size > in_.capacity()) {
      Bytes grown;
      grown.reserve(size);
      grown.assign(in_.begin(), in_.begin() + in_end_);
      crypto::Wipe(in_);
      in_.swap(grown);
    }
    in_.resize(size);
  }
  offered_ = in_.size() - in_end_;
  return MutableByteView(in_.data() + in_end_, offered_);
}

void Transport::Received(std::size_t n) {
  n = std::min(n, in_.size() - in_end_);
  // A read that took all it was given left more behind: read more at a time. One that took
  // little means the peer is not that busy. Little is less than an eighth here, where a relay's
  // copy buffer (relay/stream_relay.h) halves below a quarter: during a bulk transfer the reads
  // of an SSH connection often end on a packet's end well short of the size, and halving at
  // each would shrink the reads of a connection that is busy.
  if (n == offered_ && n != 0) {
    read_chunk_ = std::min(2 * read_chunk_, kMaxReadChunk);
  } else if (n < read_chunk_ / 8) {
    read_chunk_ = std::max(read_chunk_ / 2, kReadChunk);
  }
  in_end_ += n;
}

void Transport::Feed(ByteView data) {
  // Copies in without sizing the reads: the pieces are the caller's, not a socket's.
  while (!data.empty()) {
    auto space = ReadBuffer();
    std::size_t n = std::min(space.size(), data.size());
    std::memcpy(space.data(), data.data(), n);
    in_end_ += n;
    data = data.subspan(n);
  }
}

void Transport::TakeOutput(RawBytes& into) {
  into.clear();
  std::swap(into, out_);
}

void Transport::sendPacket(std::initializer_list<ByteView> parts) {
  std::size_t before = out_.size();
  sealer_.Seal(*out_cipher_, out_seq_++, out_, parts);
  sent_since_kex_ += out_.size() - before;
}

Result<void> Transport::Send(std::initializer_list<ByteView> parts) {
  if (failed_) return std::unexpected(error_);
  if (!authenticated()) return Fail("SSH connection not established");
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  if (size == 0 || size > kMaxPayload) return Fail("SSH message size out of range");
  if (kex_init_sent_ && !newkeys_sent_) {
    // RFC 4253 §7.1: between our KEXINIT and our NEWKEYS only key exchange messages may go out.
    // Bulk senders wait for room before they add here; what passes the bound is a peer that
    // keeps making us answer and does not answer our KEXINIT.
    if (held_.size() + 4 + size > kMaxHeldBytes)
      return fail("key exchange not completed by peer", kDisconnectProtocolError);
    std::uint8_t len[4];
    PutUint32(len, static_cast<std::uint32_t>(size));
    held_.insert(held_.end(), len, len + 4);
    for (auto p : parts) held_.insert(held_.end(), p.begin(), p.end());
    return {};
  }
  sendPacket(parts);
  maybeRekey();
  return {};
}

void Transport::Rekey() {
  if (!failed_ && !first_kex_) startKex();
}

void Transport::maybeRekey() {
  if (!first_kex_ && !inKex() &&
      (sent_since_kex_ >= config_.rekey_bytes || received_since_kex_ >= config_.rekey_bytes))
    startKex();
}

void Transport::startKex() {
  if (kex_init_sent_) return;
  KexInit k;
  crypto::Random(k.cookie);
  k.kex = config_.algorithms.kex;
  if (first_kex_ && announcesStrictKex())
    k.kex.emplace_back(config_.role == Role::kClient ? kStrictKexClient : kStrictKexServer);
  k.host_key = config_.algorithms.host_key;
  k.cipher_c2s = k.cipher_s2c = config_.algorithms.cipher;
  k.mac_c2s = k.mac_s2c = config_.algorithms.mac;
  k.comp_c2s = k.comp_s2c = {"none"};
  our_kexinit_ = EncodeKexInit(k);
  sendPacket({our_kexinit_});
  kex_init_sent_ = true;
  newkeys_sent_ = false;
}

Result<bool> Transport::readVersion() {
  while (true) {
    const std::uint8_t* begin = in_.data() + in_start_;
    std::size_t avail = in_end_ - in_start_;
    const void* nl = avail ? std::memchr(begin, '\n', avail) : nullptr;
    if (nl == nullptr) {
      if (avail > kMaxVersionLine) return fail("identification line too long", 0);
      return false;
    }
    std::size_t line_len = static_cast<const std::uint8_t*>(nl) - begin;
    std::string_view line(reinterpret_cast<const char*>(begin), line_len);
    in_start_ += line_len + 1;
    if (line_len + 1 > kMaxVersionLine) return fail("identification line too long", 0);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("SSH-")) {
      if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-"))
        return fail("unsupported SSH protocol version", 0);
      peer_version_ = std::string(line);
      version_received_ = true;
      return true;
    }
    // RFC 4253 §4.2: a server may send other lines first; a client may not.
    banner_bytes_ += line_len + 1;
    if (config_.role == Role::kServer) return fail("invalid identification line", 0);
    if (banner_bytes_ > kMaxBannerBytes) return fail("too many lines before identification", 0);
  }
}

Result<std::optional<MutableByteView>> Transport::nextPacket() {
  std::size_t avail = in_end_ - in_start_;
  std::uint8_t* p = in_.data() + in_start_;
  if (!have_length_) {
    std::size_t head = in_cipher_->head_size();
    if (avail < head) return std::nullopt;
    packet_length_ = in_cipher_->PeekLength(in_seq_, MutableByteView(p, head));
    have_length_ = true;
    std::size_t aligned = packet_length_ + (in_cipher_->length_excluded() ? 0 : 4);
    if (packet_length_ < kMinPacketLength || packet_length_ > kMaxPacketLength ||
        aligned % in_cipher_->block_size() != 0)
      return fail("invalid packet length", kDisconnectProtocolError);
  }
  std::size_t total = 4 + std::size_t{packet_length_} + in_cipher_->tag_size();
  if (avail < total) return std::nullopt;
  MutableByteView packet(p, 4 + packet_length_);
  if (!in_cipher_->Open(in_seq_, packet, ByteView(p + 4 + packet_length_, in_cipher_->tag_size())))
    return fail("message authentication failed", kDisconnectMacError);
  have_length_ = false;
  in_start_ += total;
  received_since_kex_ += total;
  std::uint8_t pad = p[4];
  if (pad < 4 || std::size_t{pad} + 1 >= packet_length_)
    return fail("invalid packet padding", kDisconnectProtocolError);
  return MutableByteView(p + 5, packet_length_ - 1 - pad);
}

Result<std::optional<ByteView>> Transport::Poll() {
  if (failed_) return std::unexpected(error_);
  if (!version_received_) {
    auto v = readVersion();
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::nullopt;
  }
  while (true) {
    std::uint32_t seq = in_seq_;
    auto packet = nextPacket();
    if (!packet) return std::unexpected(packet.error());
    if (!*packet) return std::nullopt;
    ++in_seq_;
    if (first_kex_ && in_seq_ == 0)
      // Strict key exchange forbids wrapping before the first NEWKEYS; nobody sends 2^32
      // packets there honestly in either mode.
      return fail("sequence number wrapped during key exchange", kDisconnectProtocolError);
    MutableByteView payload = **packet;
    auto deliver = dispatch(payload, seq);
    if (!deliver) return std::unexpected(deliver.error());
    if (*deliver) {
      maybeRekey();
      return ByteView(payload);
    }
    if (just_authenticated_) {
      just_authenticated_ = false;
      return std::nullopt;
    }
    maybeRekey();
  }
}

Result<bool> Transport::dispatch(MutableByteView payload, std::uint32_t seq) {
  std::uint8_t type = payload[0];
  if (type == kMsgDisconnect) {
    Reader r(payload.subspan(1));
    std::uint32_t reason = 0;
    std::string_view description;
    if (!r.Uint32(reason) || !r.String(description)) return fail("malformed disconnect message", 0);
    failed_ = true;
    std::string words = printable(description);
    error_ = Error::PeerDisconnected("SSH connection closed by peer: " + words, reason, words);
    return std::unexpected(error_);
  }
  bool peer_in_kex = peer_kex_ != PeerKex::kIdle;
  if (first_kex_ && strict_) {
    // Strict key exchange: only the key exchange itself may pass before the first NEWKEYS.
    if (type != kMsgKexInit && type != kMsgNewKeys && type != kMsgKexEcdhInit &&
        type != kMsgKexEcdhReply)
      return fail("unexpected message during key exchange", kDisconnectProtocolError);
  }
  switch (type) {
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
      return false;
    case kMsgKexInit:
      if (auto r = onKexInit(payload, seq); !r) return std::unexpected(r.error());
      return false;
    case kMsgKexEcdhInit:
    case kMsgKexEcdhReply: {
      // Each side's value is taken once per exchange, and only from the side that sends it:
      // the method that reads it is gone once the keys are derived.
      Role sender = type == kMsgKexEcdhInit ? Role::kClient : Role::kServer;
      if (peer_kex_ != PeerKex::kAwaitValue || sender == config_.role)
        return fail("unexpected key exchange message", kDisconnectProtocolError);
      if (skip_guessed_packet_) {
        // RFC 4253 §7: the peer guessed the algorithms wrong; its first packet is void.
        skip_guessed_packet_ = false;
        return false;
      }
      auto r = config_.role == Role::kServer ? onKexEcdhInit(payload) : onKexEcdhReply(payload);
      if (!r) return std::unexpected(r.error());
      return false;
    }
    case kMsgNewKeys:
      if (peer_kex_ != PeerKex::kAwaitNewKeys)
        return fail("unexpected new keys message", kDisconnectProtocolError);
      if (auto r = onNewKeys(); !r) return std::unexpected(r.error());
      return false;
    default:
      break;
  }
  if (peer_in_kex || first_kex_)
    return fail("unexpected message during key exchange", kDisconnectProtocolError);
  if (type == kMsgExtInfo) return false;  // RFC 8308: nothing in it concerns us
  if (type == kMsgServiceRequest || type == kMsgServiceAccept ||
      (type >= kMsgUserauthRequest && type < kMsgFirstConnection)) {
    return onAuthMessage(payload);
  }
  if (type >= kMsgFirstConnection) {
    if (!authenticated())
      return fail("unexpected message before authentication", kDisconnectProtocolError);
    return true;
  }
  // RFC 4253 §11.4: answer unknown messages with the sequence number of the packet.
  Bytes msg;
  Writer(msg).Byte(kMsgUnimplemented).Uint32(seq);
  sendPacket({msg});
  return false;
}

Result<void> Transport::onKexInit(ByteView payload, std::uint32_t seq) {
  if (peer_kex_ != PeerKex::kIdle)
    return fail("unexpected key exchange init", kDisconnectProtocolError);
  auto k = DecodeKexInit(payload);
  if (!k) return fail(k.error().message(), kDisconnectProtocolError);
  peer_kexinit_.assign(payload.begin(), payload.end());
  peer_kex_ = PeerKex::kAwaitValue;
  startKex();
  auto ours = DecodeKexInit(our_kexinit_);
  const KexInit& client = config_.role == Role::kClient ? *ours : *k;
  const KexInit& server = config_.role == Role::kClient ? *k : *ours;
  auto n = Negotiate(client, server);
  if (!n) {
    std::uint32_t reason = n.error().kind() == ErrorKind::kHostKeyRefused
                               ? kDisconnectHostKeyNotVerifiable
                               : kDisconnectKeyExchangeFailed;
    return fail(n.error().message(), reason);
  }
  pending_ = *n;
  if (first_kex_) {
    strict_ = announcesStrictKex() && n->strict;
    // Strict key exchange: the KEXINIT must be the very first packet.
    if (strict_ && seq != 0)
      return fail("unexpected message before key exchange", kDisconnectProtocolError);
  }
  skip_guessed_packet_ = k->first_kex_packet_follows && n->ignore_guess;
  auto method = MakeKexMethod(n->kex);
  if (!method) return fail(method.error().message(), kDisconnectKeyExchangeFailed);
  kex_method_ = std::move(*method);
  if (config_.role == Role::kClient) {
    Bytes msg;
    Writer w(msg);
    w.Byte(kMsgKexEcdhInit);
    if (kex_method_->mpint_values())
      w.Mpint(kex_method_->PublicValue());
    else
      w.String(kex_method_->PublicValue());
    sendPacket({msg});
  }
  return {};
}

Bytes Transport::exchangeHash(ByteView host_key, ByteView client_value, ByteView server_value,
                              ByteView k_mpint) const {
  // RFC 4253 §8, RFC 5656 §4, RFC 8731 §3: H = HASH(V_C || V_S || I_C || I_S || K_S || e/Q_C ||
  // f/Q_S || K).
  bool client = config_.role == Role::kClient;
  const std::string& v_c = client ? our_version_ : peer_version_;
  const std::string& v_s = client ? peer_version_ : our_version_;
  const Bytes& i_c = client ? our_kexinit_ : peer_kexinit_;
  const Bytes& i_s = client ? peer_kexinit_ : our_kexinit_;
  Bytes buf;
  buf.reserve(64 + v_c.size() + v_s.size() + i_c.size() + i_s.size() + host_key.size() +
              client_value.size() + server_value.size() + k_mpint.size());
  Writer w(buf);
  w.String(std::string_view(v_c)).String(std::string_view(v_s)).String(i_c).String(i_s);
  w.String(host_key);
  if (kex_method_->mpint_values())
    w.Mpint(client_value).Mpint(server_value);
  else
    w.String(client_value).String(server_value);
  w.Raw(k_mpint);
  Bytes h = crypto::Digest(kex_method_->hash(), buf);
  crypto::Wipe(buf);
  return h;
}

namespace {

// K encoded as an mpint, in a buffer that is wiped with it.
crypto::SecretBytes mpintSecret(const crypto::SecretBytes& k) {
  Bytes buf;
  buf.reserve(k.size() + 5);
  Writer(buf).Mpint(k.view());
  crypto::SecretBytes out(buf);
  crypto::Wipe(buf);
  return out;
}

// The peer's public value from a KEX message field.
bool readValue(Reader& r, bool mpint, ByteView& out) {
  return mpint ? r.PositiveMpint(out) : r.String(out);
}

}  // namespace

Result<void> Transport::onKexEcdhInit(ByteView payload) {
  Reader r(payload.subspan(1));
  ByteView client_value;
  if (!readValue(r, kex_method_->mpint_values(), client_value) || !r.Done())
    return fail("malformed key exchange message", kDisconnectProtocolError);
  auto k = kex_method_->Shared(client_value);
  if (!k) return fail(k.error().message(), kDisconnectKeyExchangeFailed);
  const PrivateHostKey* key = nullptr;
  for (const auto& hk : config_.host_keys) {
    auto algs = HostKeyAlgorithmsFor(hk.type());
    if (std::find(algs.begin(), algs.end(), pending_.host_key) != algs.end()) {
      key = &hk;
      break;
    }
  }
  if (key == nullptr) return fail("no signing key", kDisconnectKeyExchangeFailed);
  crypto::SecretBytes k_mpint = mpintSecret(*k);
  const Bytes& server_value = kex_method_->PublicValue();
  Bytes h = exchangeHash(key->public_blob(), client_value, server_value, k_mpint.view());
  Bytes sig = key->Sign(pending_.host_key, h);
  Bytes msg;
  Writer w(msg);
  w.Byte(kMsgKexEcdhReply).String(key->public_blob());
  if (kex_method_->mpint_values())
    w.Mpint(server_value);
  else
    w.String(server_value);
  w.String(sig);
  sendPacket({msg});
  return deriveKeys(k_mpint.view(), h);
}

Result<void> Transport::onKexEcdhReply(ByteView payload) {
  Reader r(payload.subspan(1));
  ByteView host_key, server_value, signature;
  if (!r.String(host_key) || !readValue(r, kex_method_->mpint_values(), server_value) ||
      !r.String(signature) || !r.Done())
    return fail("malformed key exchange message", kDisconnectProtocolError);
  // The pinned key is the only acceptable one, compared by its wire form.
  if (!std::equal(host_key.begin(), host_key.end(), config_.pinned_host_key.begin(),
                  config_.pinned_host_key.end()))
    return fail("server's host key does not match the pinned key", kDisconnectHostKeyNotVerifiable);
  auto key = ParsePublicKey(host_key);
  if (!key) return fail("malformed server key", kDisconnectKeyExchangeFailed);
  auto k = kex_method_->Shared(server_value);
  if (!k) return fail(k.error().message(), kDisconnectKeyExchangeFailed);
  crypto::SecretBytes k_mpint = mpintSecret(*k);
  Bytes h = exchangeHash(host_key, kex_method_->PublicValue(), server_value, k_mpint.view());
  if (!VerifySignature(*key, pending_.host_key, h, signature))
    return fail("key exchange signature is invalid", kDisconnectKeyExchangeFailed);
  return deriveKeys(k_mpint.view(), h);
}

Result<void> Transport::deriveKeys(ByteView k, ByteView h) {
  if (session_id_.empty()) session_id_.assign(h.begin(), h.end());
  auto hash = kex_method_->hash();
  auto direction = [&](const std::string& cipher, const std::string& mac, char iv_letter) {
    KeySizes sizes = KeySizesFor(cipher, mac);
    auto iv = DeriveKey(hash, k, h, iv_letter, session_id_, sizes.iv);
    auto key = DeriveKey(hash, k, h, static_cast<char>(iv_letter + 2), session_id_, sizes.key);
    auto mac_key =
        DeriveKey(hash, k, h, static_cast<char>(iv_letter + 4), session_id_, sizes.mac_key);
    return MakeCipher(cipher, mac, iv.view(), key.view(), mac_key.view());
  };
  // RFC 4253 §7.2: A, C, E for client to server; B, D, F for server to client.
  auto c2s = direction(pending_.cipher_c2s, pending_.mac_c2s, 'A');
  auto s2c = direction(pending_.cipher_s2c, pending_.mac_s2c, 'B');
  if (!c2s || !s2c) return fail("unsupported cipher", kDisconnectKeyExchangeFailed);
  bool client = config_.role == Role::kClient;
  next_in_cipher_ = std::move(client ? *s2c : *c2s);
  peer_kex_ = PeerKex::kAwaitNewKeys;
  kex_method_.reset();
  // RFC 4253 §7.3: our NEWKEYS is the last packet under the old keys.
  static constexpr std::uint8_t kNewKeys[] = {kMsgNewKeys};
  sendPacket({kNewKeys});
  out_cipher_ = std::move(client ? *c2s : *s2c);
  if (strict_) out_seq_ = 0;
  newkeys_sent_ = true;
  // Messages held back during the exchange go out now, in order, under the new keys.
  std::size_t off = 0;
  while (off < held_.size()) {
    std::uint32_t len = GetUint32(held_.data() + off);
    sendPacket({ByteView(held_.data() + off + 4, len)});
    off += 4 + len;
  }
  crypto::Wipe(held_);
  held_.clear();
  return {};
}

Result<void> Transport::onNewKeys() {
  in_cipher_ = std::move(next_in_cipher_);
  if (strict_) in_seq_ = 0;
  finishKex();
  return {};
}

void Transport::finishKex() {
  bool was_first = first_kex_;
  first_kex_ = false;
  kex_init_sent_ = false;
  peer_kex_ = PeerKex::kIdle;
  negotiated_ = pending_;
  ++kex_count_;
  sent_since_kex_ = 0;
  received_since_kex_ = 0;
  if (was_first) {
    Bytes start = auth_->Start();
    if (!start.empty()) sendPacket({start});
  }
}

Result<bool> Transport::onAuthMessage(MutableByteView payload) {
  auto step = auth_->Take(payload);
  if (!step) return fail(std::move(step.error().message), step.error().reason);
  if (!step->reply.empty()) {
    sendPacket({step->reply});
    crypto::Wipe(step->reply);  // a password request holds the password
  }
  if (step->done) just_authenticated_ = true;
  return false;
}

}  // namespace kx::ssh
