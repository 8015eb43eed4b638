// The NATS server's own request round trip, for comparison with a Vorlu
// ping-pong between machines: a responder connection echoes every request,
// a requester connection sends the next one when the answer is back.
// Usage: nats_rtt <url> <round trips>; prints the mean round trip in µs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cluster/nats_client.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  using namespace vorlu;
  auto endpoint = nats::parse_url(argv[1]);
  if (!endpoint) return 64;
  long rounds = std::atol(argv[2]);
  nats::Options o;
  o.endpoint = *endpoint;
  auto responder = nats::Client::connect(o);
  auto requester = nats::Client::connect(o);
  if (!responder || !requester) return 1;
  nats::Client& resp = **responder;
  resp.subscribe("rtt.request", [&](std::string_view, std::string_view reply, std::string_view payload) {
    (void)resp.publish(reply, payload);
  });
  std::mutex lock;
  std::condition_variable cv;
  long answered = 0;
  (*requester)->subscribe("rtt.reply", [&](std::string_view, std::string_view, std::string_view) {
    std::lock_guard g(lock);
    ++answered;
    cv.notify_all();
  });
  if (!resp.ping() || !(*requester)->ping()) return 1;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    (void)(*requester)->publish("rtt.request", "x", "rtt.reply");
    std::unique_lock g(lock);
    cv.wait(g, [&] { return answered > i; });
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", us / static_cast<double>(rounds));
  return 0;
}
