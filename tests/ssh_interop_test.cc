// Interoperability of the SSH transport and authentication with independent implementations:
// OpenSSH's sshd (run by the test in inetd mode on an accepted loopback socket), OpenSSH's ssh
// client against our server role, and paramiko as a server.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/init.h"
#include "ssh/connection_messages.h"
#include "ssh/forwarding.h"
#include "ssh/host_key.h"
#include "ssh/socket_link.h"
#include "ssh/wire.h"
#include "tests/support/async.h"
#include "tests/support/sockets.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace kx::ssh {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;
// Tests our SSH handshake, password sign-in and rekeying against sshd, the ssh client and
// paramiko. The fixture makes a directory, a user password and one host key of each kind once for
// the whole suite, and the tests read them through static members. Each test walks a table of
// cases: it starts the other program, runs our side as a coroutine that returns an outcome string,
// waits for the process and then compares the string. Where we are the client, exchangeRequests
// sends enough traffic after sign-in to pass the rekey limit.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kTestUser = "kxinterop";

// Sends `count` global requests (RFC 4254 §4) that want a reply, each padded with `pad` bytes,
// and counts the replies (success or failure). Other messages from the peer are skipped.
asio::awaitable<int> exchangeRequests(MessageLink& link, int count, std::size_t pad) {
  Bytes request;
  Writer(request).Byte(kMsgGlobalRequest).String(kKeepAliveRequest).Bool(true);
  // The padding follows the want-reply flag, where request-specific data belongs, so the message
  // still parses and merely grows.
  request.resize(request.size() + pad, 0x5a);
  // All requests go out before the first reply is read. A failed send gives -1 and a link that
  // ends early gives -2, so the outcome string tells them apart from a real count.
  for (int i = 0; i < count; ++i)
    if (!link.Send({request})) co_return -1;
  int replies = 0;
  while (replies < count) {
    auto m = co_await link.Receive();
    if (!m) co_return -2;
    // Either kind of reply counts, since a peer that does not know the request still has to answer
    // it. Only traffic in both directions matters here.
    if ((*m)[0] == 81 || (*m)[0] == 82) ++replies;
  }
  co_return replies;
}

// Looks at the effective user, which is what creating users and running sshd depend on.
bool isRoot() { return geteuid() == 0; }

class SshdInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    crypto::Init();
    // Leaving early, here or through a failed ASSERT below, keeps `ready_` false, so SetUp skips
    // the tests.
    if (!isRoot() || !fs::exists("/usr/sbin/sshd")) return;
    dir_ = new kx::testing::TempDir();
    password_ = new std::string(kx::testing::RandomLetters(16));
    // The local user the password test signs in as, with a password made for this run and
    // kept for the whole suite.
    auto lease = kx::testing::LeaseLocalUser(kTestUser, *password_);
    ASSERT_TRUE(lease) << lease.error();
    // Moved to the heap so that the lease outlasts this function; as a local it would end on
    // return, before the first test.
    user_lease_ = new kx::testing::FileLock(std::move(*lease));
    std::string failure = kx::testing::EnsureSshdRunDirectory();
    ASSERT_EQ(failure, "");
    struct KeyKind {
      const char* name;
      std::vector<std::string> args;
    };
    // The names serve as file names, and publicBlob, writeConfig and the case tables refer to keys
    // by them. The paramiko test also serves the rsa key.
    const KeyKind kinds[] = {
        {"ed25519", {"-t", "ed25519"}},
        {"ecdsa256", {"-t", "ecdsa", "-b", "256"}},
        {"ecdsa384", {"-t", "ecdsa", "-b", "384"}},
        {"ecdsa521", {"-t", "ecdsa", "-b", "521"}},
        {"rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
    };
    for (const auto& kind : kinds) {
      fs::path key = dir_->path / kind.name;
      // The empty passphrase avoids a prompt and lets the servers load the key unattended.
      std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-f", key};
      argv.insert(argv.end(), kind.args.begin(), kind.args.end());
      auto made = kx::testing::RunCommand(argv);
      ASSERT_TRUE(made.ok()) << kind.name << ": " << made.output;
    }
    // Set last, so it stands for a complete setup: user, run directory and all five keys.
    ready_ = true;
  }
  // Deleting null is harmless, so this also works when the setup stopped early. The user lease
  // goes last, after everything that relied on it.
  static void TearDownTestSuite() {
    delete dir_;
    delete password_;
    delete user_lease_;
  }

  // The root check comes first so that the skip message gives the right reason, since a run
  // without root leaves `ready_` false too.
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to create the test user and run sshd";
    if (!ready_) GTEST_SKIP() << "OpenSSH server not installed";
  }

  // The pinned wire form of host key `name`, from its .pub file.
  static Bytes publicBlob(const std::string& name) {
    std::string pub = kx::testing::ReadFile(dir_->path / (name + ".pub"));
    std::istringstream in(pub);
    std::string type, b64;
    in >> type >> b64;
    // The second word of the .pub line is the base64 blob; text that does not decode gives an
    // empty one.
    return Base64Decode(b64).value_or(Bytes{});
  }

  // Writes an sshd configuration serving host key `name`.
  static fs::path writeConfig(const std::string& name) {
    fs::path config = dir_->path / ("sshd_config_" + name);
    std::ofstream f(config);
    // Listing a single host key means the server can offer only that type. Both rsa-sha2 names are
    // present because one RSA key serves either signature, and the `+` adds group14 to sshd's
    // default key exchanges instead of replacing them.
    f << "HostKey " << (dir_->path / name).string() << "\n"
      << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication no\nUsePAM no\nPermitRootLogin no\nStrictModes no\n"
      << "PidFile none\nAuthorizedKeysFile none\nLogLevel ERROR\n"
      << "HostKeyAlgorithms ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
         "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256\n"
      << "KexAlgorithms +diffie-hellman-group14-sha256\n";
    // The stream closes as the function returns, so the file is complete before sshd reads it.
    return config;
  }

  // Plain pointers, created in SetUpTestSuite and deleted in TearDownTestSuite, so their lifetime
  // follows the suite and not static destruction.
  static inline kx::testing::TempDir* dir_ = nullptr;
  static inline std::string* password_ = nullptr;
  static inline kx::testing::FileLock* user_lease_ = nullptr;
  static inline bool ready_ = false;
};

struct SshdCase {
  std::string name;
  std::string host_key;  // file name of the server's key
  // An empty string leaves that list at its default.
  std::string kex, host_key_alg, cipher, mac;
  std::string password;  // "" = the right one
  // Makes the client pin a key other than the one the server holds.
  bool wrong_pin = false;
  std::string phrase;  // expected phrase of the failure; "" = success
};

TEST_F(SshdInterop, ClientAgainstSshd) {
  std::vector<SshdCase> cases;
  Algorithms all = DefaultAlgorithms();
  // One choice varies at a time while the others stay at their defaults, which covers each
  // algorithm without trying every combination.
  for (const auto& kex : all.kex)
    cases.push_back({"kex " + kex, "ed25519", kex, "", "", "", "", false, ""});
  // rsa appears twice because the same key can sign with either SHA-2 variant.
  const std::pair<std::string, std::string> host_keys[] = {
      {"ed25519", "ssh-ed25519"},
      {"ecdsa256", "ecdsa-sha2-nistp256"},
      {"ecdsa384", "ecdsa-sha2-nistp384"},
      {"ecdsa521", "ecdsa-sha2-nistp521"},
      {"rsa", "rsa-sha2-512"},
      {"rsa", "rsa-sha2-256"},
  };
  for (const auto& [file, alg] : host_keys)
    cases.push_back({"host key " + alg, file, "", alg, "", "", "", false, ""});
  for (const auto& cipher : all.cipher) {
    // An AEAD cipher authenticates its own packets and uses no separate MAC, so one case is
    // enough; the other ciphers are paired with every MAC.
    if (IsAeadCipher(cipher)) {
      cases.push_back({"cipher " + cipher, "ed25519", "", "", cipher, "", "", false, ""});
      continue;
    }
    for (const auto& mac : all.mac)
      cases.push_back({cipher + " " + mac, "ed25519", "", "", cipher, mac, "", false, ""});
  }
  cases.push_back(
      {"wrong password", "ed25519", "", "", "", "", "wrong", false, "unable to authenticate"});
  cases.push_back({"host key mismatch", "ed25519", "", "", "", "", "", true, "host key"});
  // The server has only an ECDSA key while the client pins an Ed25519 one, so the two cannot agree
  // on the pinned key. The case before it is the reverse.
  cases.push_back({"host key type not served", "ecdsa256", "", "", "", "", "", true, "host key"});

  asio::io_context io;
  for (const SshdCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::path config = writeConfig(tc.host_key);
    fs::path log = dir_->path / "sshd.log";
    // Our end goes to the client handshake and the other end becomes sshd's standard input and
    // output.
    auto [ours, theirs] = kx::testing::RunToEnd(io, kx::testing::LoopbackSocketPair());
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = kx::testing::Spawn({"/usr/sbin/sshd", "-i", "-e", "-f", config},
                                   theirs.native_handle(), theirs.native_handle(), err);
    close(err);
    ASSERT_GT(pid, 0);
    // sshd has its own copy by now; keeping ours would hide the EOF when it exits.
    theirs.close();

    ClientConfig c;
    c.user = kTestUser;
    // Only the "wrong password" case sets a password of its own; the rest use the one given to the
    // test user.
    c.password = crypto::SecretBytes(AsBytes(tc.password.empty() ? *password_ : tc.password));
    // A wrong pin must differ from the served key: serving ed25519 pins ecdsa256, and serving
    // ecdsa256 pins ed25519.
    c.host_key = publicBlob(tc.wrong_pin ? (tc.host_key == "ed25519" ? "ecdsa256" : "ed25519")
                                         : tc.host_key);
    Algorithms algs = DefaultAlgorithms();
    // Each named algorithm replaces the whole list, so the connection either uses it or fails.
    if (!tc.kex.empty()) algs.kex = {tc.kex};
    if (!tc.host_key_alg.empty()) algs.host_key = {tc.host_key_alg};
    if (!tc.cipher.empty()) algs.cipher = {tc.cipher};
    if (!tc.mac.empty()) algs.mac = {tc.mac};
    c.algorithms = algs;
    // Keys change every 16 KiB, so the request exchange below runs across several rekeys.
    c.rekey_bytes = 16 * 1024;
    auto task = [&]() -> asio::awaitable<std::string> {
      auto link = co_await ClientHandshake(std::move(ours), std::move(c));
      if (!link) co_return "failed: " + link.error().message();
      // The padding alone comes to 40 × 2000 = 80,000 bytes, more than four times the 16,384-byte
      // limit, so replies must keep arriving while keys change.
      int replies = co_await exchangeRequests(**link, 40, 2000);
      (*link)->Close();
      co_return "replies " + std::to_string(replies);
    };
    std::string outcome = kx::testing::RunToEnd(io, task());
    // Waiting before the checks lets sshd finish its log, which a mismatch prints.
    kx::testing::WaitFor(pid);
    if (tc.phrase.empty()) {
      // The exact count matters: a rekey that lost a request or a reply would leave the exchange
      // short or end it with a negative number.
      EXPECT_EQ(outcome, "replies 40") << kx::testing::ReadFile(log);
    } else {
      EXPECT_TRUE(outcome.starts_with("failed: ")) << outcome;
      EXPECT_NE(outcome.find(tc.phrase), std::string::npos) << outcome;
      // Error text must not reveal the real password. In the host key cases the client was
      // configured with it.
      EXPECT_EQ(outcome.find(*password_), std::string::npos);
    }
  }
}

// OpenSSH's ssh client signs in to our server role with a password.
TEST_F(SshdInterop, SshClientAgainstOurServer) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    // Decides which secret ssh is handed; our server always expects the right one.
    bool right_password;
  };
  // The options narrow ssh's offer, and our server keeps its defaults, so the client's side picks
  // the algorithms.
  const Case cases[] = {
      {"defaults", {}, true},
      {"ctr and etm", {"-c", "aes256-ctr", "-m", "hmac-sha2-512-etm@openssh.com"}, true},
      {"chacha", {"-c", "chacha20-poly1305@openssh.com"}, true},
      {"ecdh p384 and hmac",
       {"-o", "KexAlgorithms=ecdh-sha2-nistp384", "-c", "aes128-ctr", "-m", "hmac-sha2-256"},
       true},
      {"group14", {"-o", "KexAlgorithms=diffie-hellman-group14-sha256"}, true},
      {"wrong password", {}, false},
  };
  PrivateHostKey key = PrivateHostKey::FromEd25519(crypto::Ed25519PrivateKey::Generate());
  fs::path askpass = dir_->path / "askpass";
  {
    std::ofstream f(askpass);
    // ssh reads the password from this script's output, and the script takes it from the
    // environment, so each case can pass another secret with the same file.
    f << "#!/bin/sh\nprintf '%s\\n' \"$KX_INTEROP_SECRET\"\n";
  }
  // ssh executes the script directly, so the execute bit is required.
  fs::permissions(askpass, fs::perms::owner_all);
  std::string password = kx::testing::RandomLetters(16);
  asio::io_context io;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Listening before ssh starts, so its connection can wait in the backlog until the coroutine
    // accepts it.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    int port = acceptor.local_endpoint().port();
    fs::path known = dir_->path / "known_hosts";
    {
      std::ofstream f(known);
      // Rewritten for each case because the port is new, and strict checking refuses a key that is
      // not listed for exactly this host and port.
      f << "[127.0.0.1]:" << port << " ssh-ed25519 " << Base64Encode(key.public_blob()) << "\n";
    }
    fs::path log = dir_->path / "ssh.log";
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    // -v is needed for the "Authenticated to" line that the checks look for. A single password
    // prompt makes a wrong password end the attempt instead of asking again.
    std::vector<std::string> argv = {"/usr/bin/ssh",
                                     "-v",
                                     "-F",
                                     "/dev/null",
                                     "-N",
                                     "-p",
                                     std::to_string(port),
                                     "-o",
                                     "UserKnownHostsFile=" + known.string(),
                                     "-o",
                                     "StrictHostKeyChecking=yes",
                                     "-o",
                                     "PreferredAuthentications=password",
                                     "-o",
                                     "NumberOfPasswordPrompts=1"};
    // The options have to come before the destination, as words after it could be taken for a
    // remote command.
    argv.insert(argv.end(), tc.options.begin(), tc.options.end());
    argv.push_back("someone@127.0.0.1");
    pid_t pid = kx::testing::Spawn(
        argv, null, null, err,
        {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0",
         "KX_INTEROP_SECRET=" + (tc.right_password ? password : "not-it")});
    close(err);
    close(null);
    ASSERT_GT(pid, 0);
    auto task = [&]() -> asio::awaitable<std::string> {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return "accept failed";
      ServerConfig s;
      s.host_keys = {key};
      s.check_password = [&](std::string_view user, ByteView given) {
        return user == "someone" && AsText(given) == password;
      };
      auto session = co_await ServerHandshake(std::move(socket), std::move(s));
      if (!session) co_return "failed: " + session.error().message();
      // ssh -N would stay connected with nothing to do; closing the link makes it exit, so that
      // WaitFor returns.
      session->link->Close();
      co_return "user " + session->user;
    };
    std::string outcome = kx::testing::RunToEnd(io, task());
    kx::testing::WaitFor(pid);
    // Read only after ssh has exited, when the log is complete.
    std::string ssh_log = kx::testing::ReadFile(log);
    if (tc.right_password) {
      EXPECT_EQ(outcome, "user someone") << ssh_log;
      EXPECT_NE(ssh_log.find("Authenticated to"), std::string::npos) << ssh_log;
    } else {
      EXPECT_TRUE(outcome.starts_with("failed: ")) << outcome;
      // Both ends must agree on the refusal: our handshake fails and ssh does not report a
      // sign-in.
      EXPECT_EQ(ssh_log.find("Authenticated to"), std::string::npos) << ssh_log;
    }
  }
}

// paramiko as an independent server, on the CTR + HMAC path among others.
TEST_F(SshdInterop, ClientAgainstParamiko) {
  const char* python = "/usr/bin/python3";
  // Tries the import in a separate process, so a missing interpreter or module skips the test
  // instead of failing it.
  if (!kx::testing::RunCommand({python, "-c", "import paramiko"}).ok())
    GTEST_SKIP() << "python3-paramiko missing";
  const char* source_dir = std::getenv("KX_SOURCE_DIR");
  // Unlike a missing paramiko this is a failure, as the script cannot be found without the
  // variable.
  ASSERT_NE(source_dir, nullptr);
  fs::path script = fs::path(source_dir) / "tests" / "ssh_interop_paramiko.py";
  struct Case {
    std::string cipher, mac;
    bool right_password;
  };
  const Case cases[] = {
      {"aes128-ctr", "hmac-sha2-256", true},
      {"aes256-ctr", "hmac-sha2-512", true},
      {"aes192-ctr", "hmac-sha2-256", true},
      {"aes128-ctr", "hmac-sha2-256", false},
  };
  std::string password = kx::testing::RandomLetters(16);
  asio::io_context io;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cipher + " " + tc.mac + (tc.right_password ? "" : " wrong password"));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fs::path log = dir_->path / "paramiko.log";
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = kx::testing::Spawn(
        {python, script.string(), (dir_->path / "rsa").string(), tc.cipher, tc.mac}, -1, out[1],
        err, {"KX_INTEROP_SECRET=" + password});
    // The child keeps its own write end. With ours still open, reading the pipe would not reach
    // EOF after the child exits, and the second fgets below could block.
    close(out[1]);
    close(err);
    ASSERT_GT(pid, 0);
    // The stream takes over the descriptor, so fclose closes the read end as well.
    FILE* lines = fdopen(out[0], "r");
    int port = 0;
    // Blocks until the script has printed its port, so no connection is tried before the number is
    // known.
    ASSERT_EQ(fscanf(lines, "port %d", &port), 1) << kx::testing::ReadFile(log);
    ClientConfig c;
    c.user = "tcp";
    c.password = crypto::SecretBytes(AsBytes(tc.right_password ? password : "not-it"));
    c.host_key = publicBlob("rsa");
    Algorithms algs = DefaultAlgorithms();
    algs.cipher = {tc.cipher};
    algs.mac = {tc.mac};
    c.algorithms = algs;
    c.rekey_bytes = 32 * 1024;
    auto task = [&]() -> asio::awaitable<std::string> {
      tcp::socket socket(io);
      auto [ec] = co_await socket.async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
          kUseTuple);
      if (ec) co_return "connect failed";
      auto link = co_await ClientHandshake(std::move(socket), std::move(c));
      if (!link) co_return "failed: " + link.error().message();
      // 30 × 3000 = 90,000 bytes of padding, more than twice the 32,768-byte rekey limit.
      int replies = co_await exchangeRequests(**link, 30, 3000);
      (*link)->Close();
      co_return "replies " + std::to_string(replies);
    };
    std::string outcome = kx::testing::RunToEnd(io, task());
    char line[256] = {0};
    // The rest of the line that held the port, then what the server said about the client.
    (void)!fgets(line, sizeof(line), lines);
    // At EOF fgets returns null and leaves the earlier text in the buffer, so the result is tested
    // and an empty string stands for silence.
    std::string said = fgets(line, sizeof(line), lines) ? line : "";
    fclose(lines);
    kx::testing::WaitFor(pid);
    if (tc.right_password) {
      EXPECT_EQ(outcome, "replies 30") << kx::testing::ReadFile(log);
      // fgets keeps the newline, so it is part of the expected text.
      EXPECT_EQ(said, "authenticated tcp\n");
    } else {
      EXPECT_TRUE(outcome.starts_with("failed: ")) << outcome;
      EXPECT_NE(outcome.find("unable to authenticate"), std::string::npos) << outcome;
      // The server must not have announced a sign-in either, so the refusal is confirmed from both
      // sides.
      EXPECT_EQ(said, "");
    }
  }
}

}  // namespace
}  // namespace kx::ssh
