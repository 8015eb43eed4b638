// The NATS client against a real nats-server on loopback.
#include "cluster/nats_client.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nats_server.hpp"

namespace vorlu {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::TempDir;

// A short reconnect window, so a client whose server dies gives up quickly; the reconnect test
// raises it to 10 s so that its restart fits inside.
nats::Options options_for(const std::string& url) {
  nats::Options o;
  auto e = nats::parse_url(url);
  EXPECT_TRUE(e.has_value()) << url;
  if (e) o.endpoint = *e;
  o.reconnect_window = 500ms;
  return o;
}

/// Collects deliveries and lets a test wait for a count.
struct Inbox {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> payloads;
  std::vector<std::string> subjects;

  // Subject and payload are appended under the same lock, so index i of both vectors describes the
  // same delivery.
  nats::Handler handler() {
    return [this](std::string_view subject, std::string_view, std::string_view payload) {
      std::lock_guard g(lock);
      subjects.emplace_back(subject);
      payloads.emplace_back(payload);
      arrived.notify_all();
    };
  }
  // Returns false when fewer than n deliveries came within the timeout; a count above n also
  // satisfies it.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock g(lock);
    return arrived.wait_for(g, timeout, [&] { return payloads.size() >= n; });
  }
};

// Worked cases: no port gives 4222, a lone user part before '@' is a token, "%40" decodes to '@',
// brackets around an IPv6 host are dropped, and a trailing '/' is accepted while a real path is
// not. Ports 0 and 70000 and an incomplete escape "%4" are refused.
TEST(NatsUrl, ParsesTheFormsAClusterUrlTakes) {
  struct Case {
    const char* url;
    bool ok, tls = false;
    const char *host = "", *user = "", *password = "", *token = "";
    int port = 0;
  } cases[] = {
      {"nats://127.0.0.1:4333", true, false, "127.0.0.1", "", "", "", 4333},
      {"nats://example.org", true, false, "example.org", "", "", "", 4222},
      {"tls://a:b@host:1", true, true, "host", "a", "b", "", 1},
      {"nats://s3cret@host:9", true, false, "host", "", "", "s3cret", 9},
      {"nats://u:p%40ss@[::1]:7/", true, false, "::1", "u", "p@ss", "", 7},
      {"http://host:1", false},
      {"nats://host:0", false},
      {"nats://host:70000", false},
      {"nats://host:12x", false},
      {"nats://:4222", false},
      {"nats://host/path", false},
      {"nats://u:%4@host", false},
  };
  for (const Case& c : cases) {
    auto e = nats::parse_url(c.url);
    ASSERT_EQ(e.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(e->tls, c.tls) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->user, c.user) << c.url;
    EXPECT_EQ(e->password, c.password) << c.url;
    EXPECT_EQ(e->token, c.token) << c.url;
  }
}

// Dots, wildcards, whitespace, control bytes and non-ASCII are refused, and so is a token of 65
// characters.
TEST(NatsUrl, SubjectTokensRefuseWhatCouldChangeASubject) {
  for (const char* good : {"a", "node-1", "A_b_9"}) EXPECT_TRUE(nats::valid_token(good)) << good;
  for (const char* bad : {"", "a.b", "*", ">", "a b", "a\r\n", "ü", "x\tx"}) EXPECT_FALSE(nats::valid_token(bad)) << bad;
  EXPECT_FALSE(nats::valid_token(std::string(65, 'a')));
}

TEST(NatsClient, PublishesAndReceivesInOrder) {
  NatsServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto a = nats::Client::connect(options_for(server.url()));
  auto b = nats::Client::connect(options_for(server.url()));
  ASSERT_TRUE(a && b);
  Inbox inbox;
  (*b)->subscribe("t.>", inbox.handler());
  // The ping round trip means the server has processed the SUB, so none of the published messages
  // can reach it before the subscription exists.
  ASSERT_TRUE((*b)->ping());  // the subscription is in place at the server
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE((*a)->publish("t.x", std::to_string(i)));
  ASSERT_TRUE(inbox.wait_for(kCount));
  // Checks order, not only count: payload i must be the number i.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(inbox.payloads[i], std::to_string(i));
  EXPECT_EQ(inbox.subjects[0], "t.x");
}

// "b.*" matches both b.one and b.two, so one inbox sees both streams interleaved as delivered.
TEST(NatsClient, BatchedRecordsShareMessagesAndKeepTheirOrder) {
  NatsServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto a = nats::Client::connect(options_for(server.url()));
  auto b = nats::Client::connect(options_for(server.url()));
  ASSERT_TRUE(a && b);
  Inbox inbox;
  (*b)->subscribe("b.*", inbox.handler());
  ASSERT_TRUE((*b)->ping());
  // Records of 7 bytes to b.one, with a plain message to b.two every 1000:
  // every payload of b.one is whole records, and joined they are all records
  // in order; the plain messages come between the records sent around them.
  constexpr int kCount = 30000;
  std::string expected;
  for (int i = 0; i < kCount; ++i) {
    char rec[8];
    std::snprintf(rec, sizeof rec, "%07d", i);
    expected += rec;
    ASSERT_TRUE((*a)->publish_batched("b.one", std::string_view(rec, 7)));
    if (i % 1000 == 999) {
      ASSERT_TRUE((*a)->publish("b.two", std::to_string(i)));
    }
  }
  // The ping flushes whatever batch publish_batched still holds, so every record is sent before
  // the wait begins.
  ASSERT_TRUE((*a)->ping());
  std::string joined;
  size_t messages = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each pass rebuilds joined from the whole inbox, because deliveries keep arriving between
  // passes; it stops once all records are in or after 10 s.
  while (joined.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock g(inbox.lock);
    inbox.arrived.wait_for(g, 100ms);
    joined.clear();
    messages = 0;
    for (size_t i = 0; i < inbox.payloads.size(); ++i) {
      if (inbox.subjects[i] == "b.two") {
        // Everything up to this record was sent before it.
        int after = std::stoi(inbox.payloads[i]);
        // Example: the b.two message "999" was sent right after record 999, so by then 1000
        // records, 7000 bytes, must have arrived before it.
        ASSERT_EQ(joined.size(), static_cast<size_t>(after + 1) * 7);
        continue;
      }
      ASSERT_EQ(inbox.payloads[i].size() % 7, 0u);
      joined += inbox.payloads[i];
      ++messages;
    }
  }
  EXPECT_EQ(joined, expected);
  // Fewer than 3000 messages for 30000 records means the records averaged more than ten per
  // message.
  EXPECT_LT(messages, static_cast<size_t>(kCount) / 10) << "records were not batched";
}

TEST(NatsClient, EmptyAndBinaryPayloadsArriveAsSent) {
  NatsServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto c = nats::Client::connect(options_for(server.url()));
  ASSERT_TRUE(c);
  Inbox inbox;
  (*c)->subscribe("bin", inbox.handler());
  ASSERT_TRUE((*c)->ping());
  // The explicit length keeps the bytes after the embedded NUL; the payload also holds text shaped
  // like protocol lines, which must arrive as data.
  std::string binary("\r\nMSG x 1 3\r\n\0\xff", 16);
  ASSERT_TRUE((*c)->publish("bin", ""));
  ASSERT_TRUE((*c)->publish("bin", binary));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.payloads[0], "");
  EXPECT_EQ(inbox.payloads[1], binary);
}

TEST(NatsClient, PayloadBeyondTheServerLimitIsRefused) {
  TempDir dir;
  NatsServer server({"-c", dir.write("small.conf", "max_payload: 1024\n")});
  ASSERT_TRUE(server.ok()) << server.log();
  auto c = nats::Client::connect(options_for(server.url()));
  ASSERT_TRUE(c);
  // The limit is the one the server announced from its configuration, not a client default.
  EXPECT_EQ((*c)->max_payload(), 1024u);
  // Exactly the limit is accepted; one byte more is refused with an error naming the limit.
  EXPECT_TRUE((*c)->publish("x", std::string(1024, 'a')));
  auto refused = (*c)->publish("x", std::string(1025, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("exceeds the server's limit of 1024"), std::string::npos) << refused.error();
}

// A token is refused by a user/password server, and an empty credential is refused by both kinds.
TEST(NatsClient, CredentialsAreCheckedByTheServer) {
  NatsServer users({"--user", "ada", "--pass", "lovelace"});
  NatsServer tokens({"--auth", "t0ken"});
  ASSERT_TRUE(users.ok() && tokens.ok());
  struct Case {
    const NatsServer& server;
    std::string credentials;
    bool accepted;
  } cases[] = {
      {users, "ada:lovelace", true}, {users, "ada:babbage", false}, {users, "", false},
      {users, "t0ken", false},       {tokens, "t0ken", true},        {tokens, "other", false},
      {tokens, "", false},
  };
  for (const Case& c : cases) {
    auto client = nats::Client::connect(options_for(c.server.url(c.credentials)));
    EXPECT_EQ(client.has_value(), c.accepted) << c.credentials;
    if (client) {
      EXPECT_TRUE((*client)->ping());
    } else {
      EXPECT_NE(client.error().find("Authorization Violation"), std::string::npos) << client.error();
    }
  }
}

// The token case shows surrounding spaces are trimmed and lines after the first are ignored.
TEST(NatsClient, CredentialsFileGivesTokenOrUserAndPassword) {
  NatsServer users({"--user", "ada", "--pass", "lovelace"});
  NatsServer tokens({"--auth", "t0ken"});
  ASSERT_TRUE(users.ok() && tokens.ok());
  TempDir dir;
  struct Case {
    const NatsServer& server;
    std::string content;
    bool accepted;
  } cases[] = {
      {users, "ada:lovelace\n", true},
      {tokens, "  t0ken  \nignored\n", true},
      {tokens, "nope\n", false},
  };
  for (const Case& c : cases) {
    auto o = options_for(c.server.url());
    ASSERT_TRUE(nats::apply_credentials_file(o.endpoint, dir.write("creds", c.content)));
    EXPECT_EQ(nats::Client::connect(o).has_value(), c.accepted) << c.content;
  }
  nats::Endpoint e;
  // A file holding a JWT is refused, as are a missing file and one with only an empty line.
  auto jwt = nats::apply_credentials_file(e, dir.write("jwt", "-----BEGIN NATS USER JWT-----\neyJ\n"));
  ASSERT_FALSE(jwt);
  EXPECT_NE(jwt.error().find("holds a JWT"), std::string::npos);
  EXPECT_FALSE(nats::apply_credentials_file(e, dir.path() + "/missing"));
  EXPECT_FALSE(nats::apply_credentials_file(e, dir.write("empty", "\n")));
}

TEST(NatsClient, NoServerIsAClearError) {
  NatsServer server;
  ASSERT_TRUE(server.ok());
  std::string url = server.url();
  // The port is taken from a server that was started and then killed, so nothing listens on it.
  server.kill();
  auto c = nats::Client::connect(options_for(url));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("cannot join nats://127.0.0.1:"), std::string::npos) << c.error();
  EXPECT_NE(c.error().find("Connection refused"), std::string::npos) << c.error();
}

TEST(NatsClient, AnswersTheServersPings) {
  TempDir dir;
  // The server pings every 100 ms and drops a client that leaves two unanswered:
  // a client that did not answer would be cut off within about 300 ms.
  std::string conf = dir.write("ping.conf", "ping_interval: \"100ms\"\nping_max: 2\n");
  NatsServer server({"-c", conf});
  ASSERT_TRUE(server.ok()) << server.log();
  auto c = nats::Client::connect(options_for(server.url()));
  ASSERT_TRUE(c);
  Inbox inbox;
  (*c)->subscribe("p", inbox.handler());
  // 1200 ms is four times the roughly 300 ms in which an unanswering client would be dropped.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE((*c)->publish("p", "still here"));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.payloads[0], "still here");
  // No reconnect proves the first connection survived rather than being silently replaced.
  EXPECT_EQ((*c)->reconnects(), 0u);
}

TEST(NatsClient, ReconnectsToARestartedServerAndKeepsSubscriptions) {
  NatsServer server;
  ASSERT_TRUE(server.ok());
  auto o = options_for(server.url());
  o.reconnect_window = 10s;
  std::atomic<int> reconnected{0};
  o.on_reconnected = [&] { reconnected.fetch_add(1); };
  auto c = nats::Client::connect(o);
  ASSERT_TRUE(c);
  Inbox inbox;
  (*c)->subscribe("r", inbox.handler());
  ASSERT_TRUE((*c)->ping());
  // The restart drops the connection; the client must resubscribe on its own for "after" to be
  // delivered to the old handler.
  ASSERT_TRUE(server.restart()) << server.log();
  // Pings fail until the client is back; then the old subscription delivers.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each ping gives up after 500 ms; the loop repeats until one succeeds or 10 s pass.
  while (!(*c)->ping(500ms) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE((*c)->ping());
  EXPECT_EQ(reconnected.load(), 1);
  EXPECT_EQ((*c)->reconnects(), 1u);
  ASSERT_TRUE((*c)->publish("r", "after"));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.payloads.back(), "after");
}

TEST(NatsClient, ALostServerIsReportedOnceAndRefusesWork) {
  NatsServer server;
  ASSERT_TRUE(server.ok());
  auto o = options_for(server.url());
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> lost;
  o.on_lost = [&](const std::string& why) {
    std::lock_guard g(lock);
    lost.push_back(why);
    cv.notify_all();
  };
  auto c = nats::Client::connect(o);
  ASSERT_TRUE(c);
  server.kill();
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return !lost.empty(); }));
  }
  // Exactly one report, after which both publish and ping fail instead of waiting.
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("lost the connection to nats://127.0.0.1:"), std::string::npos) << lost[0];
  EXPECT_FALSE((*c)->publish("x", "y"));
  EXPECT_FALSE((*c)->ping(100ms));
}

TEST(NatsClient, TlsWithAVerifiedCertificate) {
  TempDir dir;
  std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                     "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The server's own handshake deadline (half a second to two by default) is
  // raised: a sanitizer build on a busy machine can take longer than that.
  std::string conf = dir.path() + "/tls.conf";
  {
    std::ofstream f(conf);
    f << "tls {\n  cert_file: \"" << cert << "\"\n  key_file: \"" << key << "\"\n  timeout: 20\n}\n";
  }
  NatsServer server({"-c", conf});
  ASSERT_TRUE(server.ok()) << server.log();
  std::string url = "tls://127.0.0.1:" + std::to_string(server.port());

  auto o = options_for(url);
  o.ca_file = cert;
  o.connect_timeout = 20s;  // as long as the server's: the handshake is under test, not the speed
  auto c = nats::Client::connect(o);
  ASSERT_TRUE(c) << c.error();
  Inbox inbox;
  (*c)->subscribe("s", inbox.handler());
  ASSERT_TRUE((*c)->ping());
  // Payload sizes run from 0 to 999 bytes, so the last one holds 999 'z'.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE((*c)->publish("s", std::string(i, 'z')));
  ASSERT_TRUE(inbox.wait_for(1000));
  EXPECT_EQ(inbox.payloads[999], std::string(999, 'z'));

  // Without the authority the certificate is not trusted; a plain URL is refused.
  auto untrusted = nats::Client::connect(options_for(url));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
  // server.url() gives a plain URL, which this TLS-only server refuses.
  auto plain = nats::Client::connect(options_for(server.url()));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("requires TLS"), std::string::npos) << plain.error();
}

}  // namespace
}  // namespace vorlu
