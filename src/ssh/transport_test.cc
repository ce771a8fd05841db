#include "ssh/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/init.h"
#include "crypto/random.h"
#include "ssh/messages.h"
#include "ssh/packet.h"
#include "ssh/transport_test_access.h"
#include "ssh/wire.h"

namespace kx::ssh {

namespace {

constexpr std::string_view kUser = "tcp";

// Host keys of every type, made once: RSA generation is slow.
struct Keys {
  PrivateHostKey ed25519 = PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate());
  PrivateHostKey p256 =
      PrivateHostKey::FromEcdsa(crypto::EcdsaPrivateKey::Generate(crypto::Curve::kP256));
  PrivateHostKey p384 =
      PrivateHostKey::FromEcdsa(crypto::EcdsaPrivateKey::Generate(crypto::Curve::kP384));
  PrivateHostKey p521 =
      PrivateHostKey::FromEcdsa(crypto::EcdsaPrivateKey::Generate(crypto::Curve::kP521));
  PrivateHostKey rsa = PrivateHostKey::FromRsa(crypto::RsaPrivateKey::Generate(2048));

  const PrivateHostKey& For(std::string_view algorithm) const {
    if (algorithm == "ecdsa-sha2-nistp256") return p256;
    if (algorithm == "ecdsa-sha2-nistp384") return p384;
    if (algorithm == "ecdsa-sha2-nistp521") return p521;
    if (algorithm.starts_with("rsa-")) return rsa;
    return ed25519;
  }
};

const Keys& keys() {
  static const Keys* k = [] {
    crypto::Init();
    return new Keys();
  }();
  return *k;
}

// A password made at run time, so no fixture holds a credential.
std::string randomPassword() {
  std::uint8_t raw[12];
  crypto::Random(raw);
  std::string out;
  for (auto b : raw) out += static_cast<char>('a' + b % 26);
  return out;
}

struct Pair {
  std::unique_ptr<Transport> client, server;
  std::mt19937 rng{12345};
  std::size_t max_chunk = 1 << 20;  // bytes moved per step; 1 moves one byte at a time

  // `client_strict` false makes a client that does not announce strict key exchange.
  static Pair Make(TransportConfig c, TransportConfig s, bool client_strict = true) {
    Pair p;
    auto client = client_strict ? Transport::Create(std::move(c))
                                : TransportTestAccess::CreateWithoutStrictKex(std::move(c));
    auto server = Transport::Create(std::move(s));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    EXPECT_TRUE(server.has_value()) << server.error().message();
    if (client) p.client = std::move(*client);
    if (server) p.server = std::move(*server);
    return p;
  }

  // Moves output from `from` into `to` in chunks of at most max_chunk bytes, polling `to` after
  // each chunk; connection-layer messages that come out are appended to `got`.
  bool Move(Transport& from, Transport& to, std::vector<Bytes>& got) {
    if (!from.HasOutput()) return false;
    RawBytes out;
    from.TakeOutput(out);
    std::size_t off = 0;
    while (off < out.size()) {
      std::size_t n =
          std::min(out.size() - off, std::uniform_int_distribution<std::size_t>(1, max_chunk)(rng));
      to.Feed(ByteView(out.data() + off, n));
      off += n;
      while (true) {
        auto m = to.Poll();
        if (!m || !*m) break;
        got.emplace_back((*m)->begin(), (*m)->end());
      }
    }
    return true;
  }

  // Runs both sides until neither has anything to say.
  void Pump(std::vector<Bytes>* to_client = nullptr, std::vector<Bytes>* to_server = nullptr) {
    std::vector<Bytes> a, b;
    for (int i = 0; i < 100000; ++i) {
      bool moved = Move(*client, *server, to_server ? *to_server : b);
      moved |= Move(*server, *client, to_client ? *to_client : a);
      if (!moved) return;
    }
    ADD_FAILURE() << "endless exchange";
  }
};

TransportConfig clientConfig(const PrivateHostKey& pinned, std::string_view password) {
  TransportConfig c;
  c.role = Role::kClient;
  c.user = std::string(kUser);
  c.password = crypto::SecretBytes(AsBytes(password));
  c.pinned_host_key = pinned.public_blob();
  return c;
}

TransportConfig serverConfig(const PrivateHostKey& key, const std::string& password) {
  TransportConfig s;
  s.role = Role::kServer;
  s.host_keys = {key};
  s.check_password = [password](std::string_view user, ByteView given) {
    return user == kUser && AsText(given) == password;
  };
  return s;
}

Bytes message(std::uint8_t type, std::size_t size, std::uint32_t seed) {
  Bytes m(size);
  m[0] = type;
  for (std::size_t i = 1; i < size; ++i) m[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return m;
}

// Every key exchange × host key algorithm × cipher (× MAC for the CTR ciphers).
struct Combo {
  std::string kex, host_key, cipher, mac;
};

std::vector<Combo> allCombos() {
  std::vector<Combo> out;
  Algorithms all = DefaultAlgorithms();
  for (const auto& kex : all.kex)
    for (const auto& hk : all.host_key)
      for (const auto& cipher : all.cipher) {
        if (IsAeadCipher(cipher)) {
          out.push_back({kex, hk, cipher, ""});
          continue;
        }
        for (const auto& mac : all.mac) out.push_back({kex, hk, cipher, mac});
      }
  return out;
}

TEST(TransportTest, HandshakeEveryAlgorithmCombination) {
  std::string password = randomPassword();
  for (const Combo& combo : allCombos()) {
    SCOPED_TRACE(combo.kex + " " + combo.host_key + " " + combo.cipher + " " + combo.mac);
    const PrivateHostKey& key = keys().For(combo.host_key);
    TransportConfig c = clientConfig(key, password);
    c.algorithms.kex = {combo.kex};
    c.algorithms.host_key = {combo.host_key};
    c.algorithms.cipher = {combo.cipher};
    if (!combo.mac.empty()) c.algorithms.mac = {combo.mac};
    // The server keeps its whole lists: the client's single choices must win negotiation.
    Pair p = Pair::Make(std::move(c), serverConfig(key, password));
    ASSERT_TRUE(p.client && p.server);
    std::vector<Bytes> at_client, at_server;
    p.Pump(&at_client, &at_server);
    ASSERT_TRUE(p.client->authenticated())
        << (p.client->error() ? p.client->error()->message() : "no error");
    ASSERT_TRUE(p.server->authenticated());
    EXPECT_EQ(p.server->user(), kUser);
    const Negotiated& n = p.client->negotiated();
    EXPECT_EQ(n.kex, combo.kex);
    EXPECT_EQ(n.host_key, combo.host_key);
    EXPECT_EQ(n.cipher_c2s, combo.cipher);
    EXPECT_EQ(n.cipher_s2c, combo.cipher);
    EXPECT_EQ(n.mac_c2s, combo.mac);
    EXPECT_EQ(p.server->negotiated().cipher_s2c, combo.cipher);
    // One message each way proves both directions' keys agree.
    Bytes up = message(94, 1000, 1), down = message(94, 3000, 2);
    ASSERT_TRUE(p.client->Send({up}));
    ASSERT_TRUE(p.server->Send({down}));
    p.Pump(&at_client, &at_server);
    ASSERT_EQ(at_server.size(), 1u);
    ASSERT_EQ(at_client.size(), 1u);
    EXPECT_EQ(at_server[0], up);
    EXPECT_EQ(at_client[0], down);
  }
}

// Data flows both ways in messages of many sizes while keys are changed every few kilobytes
// (or never, with a one-byte-at-a-time delivery); every byte must arrive, in order.
TEST(TransportTest, DataSurvivesRekeysAndTinyReads) {
  struct Case {
    std::string name;
    std::uint64_t rekey_bytes;
    std::size_t max_chunk;
    std::string cipher;
    int messages;
    std::uint64_t min_kex;
  };
  const Case cases[] = {
      {"rekey gcm", 4096, 7000, "aes128-gcm@openssh.com", 300, 20},
      {"rekey chacha", 4096, 5000, "chacha20-poly1305@openssh.com", 300, 20},
      {"rekey ctr", 4096, 3000, "aes256-ctr", 300, 20},
      {"bytewise", kDefaultRekeyBytes, 1, "aes128-ctr", 20, 1},
  };
  std::string password = randomPassword();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TransportConfig c = clientConfig(keys().ed25519, password);
    c.rekey_bytes = tc.rekey_bytes;
    c.algorithms.cipher = {tc.cipher};
    TransportConfig s = serverConfig(keys().ed25519, password);
    s.rekey_bytes = tc.rekey_bytes;
    Pair p = Pair::Make(std::move(c), std::move(s));
    p.max_chunk = tc.max_chunk;
    std::vector<Bytes> at_client, at_server, sent_up, sent_down;
    p.Pump(&at_client, &at_server);
    ASSERT_TRUE(p.client->authenticated());
    std::mt19937 rng(7);
    for (int i = 0; i < tc.messages; ++i) {
      // Sizes from one byte to the largest payload, mostly small.
      std::size_t size =
          i % 50 == 49 ? kMaxPayload : std::uniform_int_distribution<std::size_t>(1, 2500)(rng);
      Bytes up = message(94, size, i), down = message(95, size / 2 + 1, i + 1000);
      ASSERT_TRUE(p.client->Send({ByteView(up).first(1), ByteView(up).subspan(1)}));
      ASSERT_TRUE(p.server->Send({down}));
      sent_up.push_back(std::move(up));
      sent_down.push_back(std::move(down));
      // Deliver only sometimes, so messages queue up across key exchanges.
      if (i % 3 == 0) p.Pump(&at_client, &at_server);
    }
    p.Pump(&at_client, &at_server);
    ASSERT_FALSE(p.client->error()) << p.client->error()->message();
    ASSERT_FALSE(p.server->error()) << p.server->error()->message();
    EXPECT_EQ(at_server, sent_up);
    EXPECT_EQ(at_client, sent_down);
    EXPECT_GE(p.client->completed_kex(), tc.min_kex);
    EXPECT_EQ(p.client->completed_kex(), p.server->completed_kex());
  }
}

enum class Outcome { kAuth, kHostKey, kOther };

// The three outcomes a client tells apart, by the error's kind alone.
Outcome classify(const Error& error) {
  if (error.kind() == ErrorKind::kAuthenticationRefused) return Outcome::kAuth;
  if (error.kind() == ErrorKind::kHostKeyRefused) return Outcome::kHostKey;
  return Outcome::kOther;
}

TEST(TransportTest, RefusalsKeepTheirClassification) {
  struct Case {
    std::string name;
    std::function<void(TransportConfig& c, TransportConfig& s)> change;
    Outcome outcome;
  };
  std::string password = randomPassword();
  const Case cases[] = {
      {"wrong host key",
       [](TransportConfig& c, TransportConfig&) { c.pinned_host_key = keys().p256.public_blob(); },
       Outcome::kHostKey},
      {"other key of the same type",
       [](TransportConfig& c, TransportConfig&) {
         c.pinned_host_key =
             PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate()).public_blob();
       },
       Outcome::kHostKey},
      {"no common host key algorithm",
       [](TransportConfig&, TransportConfig& s) { s.host_keys = {keys().rsa}; }, Outcome::kHostKey},
      {"wrong password",
       [](TransportConfig& c, TransportConfig&) {
         c.password = crypto::SecretBytes(AsBytes("not the password"));
       },
       Outcome::kAuth},
      {"empty password",
       [](TransportConfig& c, TransportConfig&) { c.password = crypto::SecretBytes(); },
       Outcome::kAuth},
      {"server without password",
       [](TransportConfig&, TransportConfig& s) {
         // A server that offers no method we have.
         struct PublickeyOnly final : ServerAuthPolicy {
           std::vector<std::string> ListedMethods() const override { return {"publickey"}; }
         };
         s.auth_policy = std::make_shared<PublickeyOnly>();
       },
       Outcome::kAuth},
      {"no common cipher",
       [](TransportConfig& c, TransportConfig& s) {
         c.algorithms.cipher = {"aes128-ctr"};
         s.algorithms.cipher = {"aes256-ctr"};
       },
       Outcome::kOther},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TransportConfig c = clientConfig(keys().ed25519, password);
    TransportConfig s = serverConfig(keys().ed25519, password);
    tc.change(c, s);
    Pair p = Pair::Make(std::move(c), std::move(s));
    ASSERT_TRUE(p.client && p.server);
    p.Pump();
    EXPECT_FALSE(p.client->authenticated());
    EXPECT_FALSE(p.server->authenticated());
    ASSERT_NE(p.client->error(), nullptr);
    EXPECT_EQ(classify(*p.client->error()), tc.outcome) << p.client->error()->message();
    EXPECT_EQ(p.client->error()->message().find(password), std::string::npos);
  }
}

// A plain (pre-key-exchange) packet holding `payload`.
Bytes plainPacket(Bytes payload) {
  auto none = MakeNoneCipher();
  PacketSealer sealer;
  RawBytes out;
  sealer.Seal(*none, 0, out, {payload});
  return Bytes(out.begin(), out.end());
}

Bytes disconnectPayload(std::string_view words, std::uint32_t reason = kDisconnectProtocolError) {
  Bytes p;
  Writer(p).Byte(kMsgDisconnect).Uint32(reason).String(words).String(std::string_view(""));
  return p;
}

// What a client makes of a server that speaks first with crafted bytes.
TEST(TransportTest, ClientReportsServerWordsAndRefusesGarbage) {
  struct Case {
    std::string name;
    Bytes server_bytes;
    std::string expect_in_error;
    ErrorKind kind;
    std::string peer_words;   // kept apart from our text when the server disconnected
    std::uint32_t peer_code;  // the server's reason code, likewise
  };
  auto withVersion = [](std::string_view lines, Bytes packet) {
    Bytes b(lines.begin(), lines.end());
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
  };
  const Case cases[] = {
      {"disconnect with plain words",
       withVersion("SSH-2.0-peer\r\n",
                   plainPacket(disconnectPayload("tunnel is paused", kDisconnectByApplication))),
       "tunnel is paused", ErrorKind::kPeerDisconnected, "tunnel is paused",
       kDisconnectByApplication},
      {"disconnect naming the host key",
       withVersion("SSH-2.0-peer\r\n",
                   plainPacket(disconnectPayload("bad host key, go away",
                                                 kDisconnectHostKeyNotVerifiable))),
       "bad host key, go away", ErrorKind::kPeerDisconnected, "bad host key, go away",
       kDisconnectHostKeyNotVerifiable},
      {"disconnect with control characters",
       withVersion("SSH-2.0-peer\r\n", plainPacket(disconnectPayload("a\nb"))), "a?b",
       ErrorKind::kPeerDisconnected, "a?b", kDisconnectProtocolError},
      {"banner lines first",
       withVersion("hello\r\nworld\nSSH-2.0-peer\r\n",
                   plainPacket(disconnectPayload("bye", kDisconnectNoMoreAuthMethods))),
       "bye", ErrorKind::kPeerDisconnected, "bye", kDisconnectNoMoreAuthMethods},
      {"protocol 1", withVersion("SSH-1.5-old\r\n", {}), "", ErrorKind::kProtocol, "", 0},
      {"huge packet length",
       withVersion("SSH-2.0-peer\r\n", Bytes{0x7f, 0xff, 0xff, 0xf0, 4, 0, 0, 0}), "",
       ErrorKind::kProtocol, "", 0},
      {"padding longer than packet",
       withVersion("SSH-2.0-peer\r\n", Bytes{0, 0, 0, 12, 200, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "", ErrorKind::kProtocol, "", 0},
      {"garbage kexinit", withVersion("SSH-2.0-peer\r\n", plainPacket(Bytes{kMsgKexInit, 1, 2})),
       "", ErrorKind::kProtocol, "", 0},
      {"overlong line", Bytes(400, 'a'), "", ErrorKind::kProtocol, "", 0},
  };
  std::string password = randomPassword();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = Transport::Create(clientConfig(keys().ed25519, password));
    ASSERT_TRUE(client);
    (*client)->Feed(tc.server_bytes);
    auto r = (*client)->Poll();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(tc.expect_in_error), std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().kind(), tc.kind) << r.error().message();
    EXPECT_EQ(r.error().peer_words(), tc.peer_words);
    EXPECT_EQ(r.error().peer_code(), tc.peer_code);
  }
}

// With strict key exchange, any message slipped in before the first NEWKEYS ends the
// connection; without it, the same message is let through (the hole strictness closes).
TEST(TransportTest, StrictKeyExchangeRefusesInjectedMessages) {
  struct Case {
    std::string name;
    bool strict;
    bool before_kexinit;
    std::uint8_t type;
    bool refused;
  };
  const Case cases[] = {
      {"ignore after kexinit, strict", true, false, kMsgIgnore, true},
      {"debug after kexinit, strict", true, false, kMsgDebug, true},
      {"ignore before kexinit, strict", true, true, kMsgIgnore, true},
      {"ignore after kexinit, not strict", false, false, kMsgIgnore, false},
      {"ignore before kexinit, not strict", false, true, kMsgIgnore, false},
  };
  std::string password = randomPassword();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p = Pair::Make(clientConfig(keys().ed25519, password),
                        serverConfig(keys().ed25519, password), tc.strict);
    ASSERT_TRUE(p.client && p.server);
    // The client's first output is its identification line followed by its KEXINIT packet.
    RawBytes out;
    p.client->TakeOutput(out);
    auto eol = std::find(out.begin(), out.end(), '\n') + 1;
    Bytes injected = plainPacket(tc.type == kMsgIgnore ? Bytes{kMsgIgnore, 0, 0, 0, 0}
                                                       : Bytes{kMsgDebug, 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes stream(out.begin(), eol);
    if (tc.before_kexinit) stream.insert(stream.end(), injected.begin(), injected.end());
    stream.insert(stream.end(), eol, out.end());
    if (!tc.before_kexinit) stream.insert(stream.end(), injected.begin(), injected.end());
    p.server->Feed(stream);
    while (true) {
      auto r = p.server->Poll();
      if (!r || !*r) break;
    }
    p.Pump();
    EXPECT_EQ(p.server->error() != nullptr, tc.refused);
    EXPECT_EQ(p.client->authenticated(), !tc.refused);
  }
}

// The packets of a plain (pre-key-exchange) byte stream, each whole.
std::vector<Bytes> splitPlainPackets(ByteView stream) {
  std::vector<Bytes> out;
  while (stream.size() >= 4) {
    std::size_t total = 4 + GetUint32(stream.data());
    out.emplace_back(stream.begin(), stream.begin() + total);
    stream = stream.subspan(total);
  }
  return out;
}

// A key exchange value message of `type` carrying a valid X25519 public value.
Bytes kexValue(std::uint8_t type) {
  auto method = MakeKexMethod("curve25519-sha256");
  Bytes p;
  Writer w(p);
  w.Byte(type);
  if (type == kMsgKexEcdhReply)
    w.String(keys().ed25519.public_blob()).String((*method)->PublicValue()).String(Bytes(64, 1));
  else
    w.String((*method)->PublicValue());
  return p;
}

// Key exchange messages that arrive in a state that does not expect them end the connection
// with a protocol error, in either role, during the first exchange, a later one, or none.
TEST(TransportTest, KeyExchangeMessagesOnlyInTheirState) {
  enum class Stage {
    kServerTookKexInit,     // the server has the client's KEXINIT, awaits its value
    kServerTookValue,       // the server replied and sent NEWKEYS, awaits the client's NEWKEYS
    kServerTookRekeyValue,  // the same during a later key exchange
    kClientTookReply,       // the client derived its keys, awaits the server's NEWKEYS
    kAuthenticated,         // no key exchange running
  };
  struct Case {
    std::string name;
    Stage stage;
    Role victim;
    Bytes payload;
  };
  const Case cases[] = {
      {"second value to the server", Stage::kServerTookValue, Role::kServer,
       kexValue(kMsgKexEcdhInit)},
      {"second value to the server during rekey", Stage::kServerTookRekeyValue, Role::kServer,
       kexValue(kMsgKexEcdhInit)},
      {"second reply to the client", Stage::kClientTookReply, Role::kClient,
       kexValue(kMsgKexEcdhReply)},
      {"reply sent to the server", Stage::kServerTookKexInit, Role::kServer,
       kexValue(kMsgKexEcdhReply)},
      {"new keys before the value", Stage::kServerTookKexInit, Role::kServer, Bytes{kMsgNewKeys}},
      {"second kexinit", Stage::kServerTookValue, Role::kServer, Bytes{kMsgKexInit}},
      {"value outside a key exchange", Stage::kAuthenticated, Role::kServer,
       kexValue(kMsgKexEcdhInit)},
      {"reply outside a key exchange", Stage::kAuthenticated, Role::kClient,
       kexValue(kMsgKexEcdhReply)},
      {"new keys outside a key exchange", Stage::kAuthenticated, Role::kClient, Bytes{kMsgNewKeys}},
  };
  std::string password = randomPassword();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p =
        Pair::Make(clientConfig(keys().ed25519, password), serverConfig(keys().ed25519, password));
    ASSERT_TRUE(p.client && p.server);
    Transport& victim = tc.victim == Role::kServer ? *p.server : *p.client;
    Transport& sender = tc.victim == Role::kServer ? *p.client : *p.server;
    std::vector<Bytes> ignored;
    switch (tc.stage) {
      case Stage::kServerTookKexInit:
        p.Move(*p.client, *p.server, ignored);
        break;
      case Stage::kServerTookValue:
        p.Move(*p.server, *p.client, ignored);  // the client answers with its value
        p.Move(*p.client, *p.server, ignored);
        break;
      case Stage::kServerTookRekeyValue:
        p.Pump();
        ASSERT_TRUE(p.client->authenticated());
        p.client->Rekey();
        p.Move(*p.client, *p.server, ignored);
        p.Move(*p.server, *p.client, ignored);
        p.Move(*p.client, *p.server, ignored);
        break;
      case Stage::kClientTookReply: {
        p.Move(*p.server, *p.client, ignored);
        p.Move(*p.client, *p.server, ignored);
        // The server's reply and NEWKEYS are still plain: deliver the reply alone and put the
        // injected packet before NEWKEYS.
        RawBytes out;
        p.server->TakeOutput(out);
        auto packets = splitPlainPackets(out);
        ASSERT_EQ(packets.size(), 2u);
        p.client->Feed(packets[0]);
        ASSERT_TRUE(p.client->Poll());
        p.client->Feed(plainPacket(tc.payload));
        p.client->Feed(packets[1]);
        break;
      }
      case Stage::kAuthenticated:
        p.Pump();
        ASSERT_TRUE(p.client->authenticated());
        break;
    }
    ASSERT_FALSE(victim.error());
    if (tc.stage != Stage::kClientTookReply) {
      TransportTestAccess::SendRaw(sender, tc.payload);
      p.Move(sender, victim, ignored);
    } else {
      EXPECT_FALSE(p.client->Poll());
    }
    ASSERT_NE(victim.error(), nullptr);
    EXPECT_EQ(victim.error()->kind(), ErrorKind::kProtocol) << victim.error()->message();
    // The victim says why before it goes: its disconnect reaches the other side.
    p.Pump();
    ASSERT_NE(sender.error(), nullptr);
    EXPECT_EQ(sender.error()->kind(), ErrorKind::kPeerDisconnected);
    EXPECT_EQ(sender.error()->peer_words(), victim.error()->message());
  }
}

// A partial packet costs what has arrived plus one read chunk, whatever length it announces;
// once a large packet has been taken, its memory is released.
TEST(TransportTest, PartialPacketCostsWhatHasArrived) {
  constexpr std::size_t kSlack = 64 * 1024;  // one read chunk, in bytes
  constexpr std::size_t kSegment = 1460;     // bytes per feed, as TCP delivers them
  const std::string version = "SSH-2.0-peer\r\n";
  // The largest packet, as announced by its length field: all but one byte of it arrives.
  const std::uint32_t announced = kMaxPacketLength - 4;
  std::string password = randomPassword();
  for (std::size_t sent :
       {std::size_t{0}, std::size_t{1000}, std::size_t{100000}, std::size_t{announced - 1}}) {
    SCOPED_TRACE(sent);
    auto server = Transport::Create(serverConfig(keys().ed25519, password));
    ASSERT_TRUE(server);
    Bytes stream(version.begin(), version.end());
    std::uint8_t length[4];
    PutUint32(length, announced);
    stream.insert(stream.end(), length, length + 4);
    stream.resize(stream.size() + sent, 0);
    for (std::size_t off = 0; off < stream.size(); off += kSegment) {
      (*server)->Feed(ByteView(stream).subspan(off, std::min(kSegment, stream.size() - off)));
      auto r = (*server)->Poll();
      ASSERT_TRUE(r && !*r) << (r ? "a message" : r.error().message());
    }
    EXPECT_LE(TransportTestAccess::InputCapacity(**server), stream.size() + kSlack);
  }

  // A whole packet of the largest size is taken, and the buffer shrinks afterwards.
  Pair p =
      Pair::Make(clientConfig(keys().ed25519, password), serverConfig(keys().ed25519, password));
  ASSERT_TRUE(p.client && p.server);
  p.Pump();
  ASSERT_TRUE(p.client->authenticated());
  Bytes big = message(kMsgFirstConnection, kMaxPayload, 3);
  ASSERT_TRUE(p.client->Send({big}));
  std::vector<Bytes> got;
  p.Pump(nullptr, &got);
  ASSERT_EQ(got.size(), 1u);
  p.server->ReadBuffer();
  EXPECT_LE(TransportTestAccess::InputCapacity(*p.server), 2 * kSlack);
}

// Reads that keep filling what they are given are offered more, up to a quarter of a
// megabyte, whether each read ends on a packet's end and so leaves nothing behind (a peer that
// writes whole packets, a reader that keeps up) or leaves the start of a packet: a busy
// connection then reads in few, large pieces. A read that finds little now and then, as a
// bulk transfer has, keeps the buffer; reads that stay small bring the size down again, and
// the memory goes back.
TEST(TransportTest, ReadsGrowWhileTheyFillTheirSpace) {
  for (std::size_t left : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(left);
    auto server = Transport::Create(serverConfig(keys().ed25519, randomPassword()));
    ASSERT_TRUE(server);
    Transport& t = **server;
    std::vector<std::size_t> offered;
    for (int i = 0; i < 4; ++i) {
      MutableByteView space = t.ReadBuffer();
      offered.push_back(space.size());
      t.Received(space.size());
      TransportTestAccess::TakeAllBut(t, left);
    }
    EXPECT_EQ(offered, (std::vector<std::size_t>{64 << 10, 128 << 10, 256 << 10, 256 << 10}));
    TransportTestAccess::TakeAllBut(t, 0);

    const std::size_t busy = TransportTestAccess::InputCapacity(t);
    t.ReadBuffer();
    t.Received(100);
    TransportTestAccess::TakeAllBut(t, 0);
    EXPECT_EQ(t.ReadBuffer().size(), busy);
    EXPECT_EQ(TransportTestAccess::InputCapacity(t), busy);

    for (int i = 0; i < 3; ++i) {
      t.ReadBuffer();
      t.Received(100);
      TransportTestAccess::TakeAllBut(t, 0);
    }
    EXPECT_EQ(t.ReadBuffer().size(), std::size_t{64} << 10);
    EXPECT_LE(TransportTestAccess::InputCapacity(t), std::size_t{128} << 10);
  }
}

}  // namespace
}  // namespace kx::ssh
