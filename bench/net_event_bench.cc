// The cost of one wake-up through net::Event: two coroutines on one io thread hand a turn back
// and forth, each notifying the other's event and then waiting on its own. One iteration is
// one round trip, so two waits and two notifications; the SSH link's writer and every channel
// waiting for window pay one such wait per wake-up.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>

#include "net/event.h"

namespace {

using kx::net::Event;

struct Turns {
  explicit Turns(asio::io_context& io) : ping(io.get_executor()), pong(io.get_executor()) {}
  Event ping;
  Event pong;
  std::int64_t left = 0;
  bool pinged = false;
};

asio::awaitable<void> pinger(Turns& t) {
  while (t.left > 0) {
    t.pinged = true;
    t.ping.Notify();
    while (t.pinged) co_await t.pong.Wait();
    --t.left;
  }
  t.ping.Notify();
}

asio::awaitable<void> ponger(Turns& t) {
  while (t.left > 0) {
    while (!t.pinged && t.left > 0) co_await t.ping.Wait();
    t.pinged = false;
    t.pong.Notify();
  }
}

void BM_EventRoundTrip(benchmark::State& state) {
  asio::io_context io;
  Turns turns(io);
  for (auto _ : state) {
    turns.left = state.range(0);
    asio::co_spawn(io, ponger(turns), asio::detached);
    asio::co_spawn(io, pinger(turns), asio::detached);
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EventRoundTrip)->Arg(10000);

}  // namespace
