/*
 * Checks the four network probes one by one (test1 resolves a name, test2 pings, test3 connects
 * over TCP, test4 sends an HTTP HEAD) and then CheckNetwork, which combines them into one status.
 * Listeners on the loopback play the reachable services and unused ports the unreachable ones.
 * FakePing takes the place of the ping command through the runner argument and keeps the arguments
 * and options it was called with. The last tests cancel a context to show that it reaches the
 * probes.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "loopback.h"
#include "netmgr/ping.h"
#include "runtime/format.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using netmgr_test::HttpRedirectServer;
using netmgr_test::TcpListener;
using netmgr_test::UnusedPort;

// A ping stand-in: records its call and answers with the given result.
struct FakePing {
  rt::ExecResult result;
  std::vector<std::string> argv{};
  rt::ExecOptions opts{};
  // The runner keeps a pointer to this object, which must outlive it. Each call overwrites the
  // previous record, and an empty argv means that ping was not called.
  netmgr::CommandRunner runner() {
    return [this](const std::vector<std::string>& a, const rt::ExecOptions& o) {
      argv = a;
      opts = o;
      return result;
    };
  }
};

// A finished process as the runner reports it: a non-zero code also sets the error, so Exited(1,
// "") carries "exit status 1".
rt::ExecResult Exited(int code, std::string out) {
  rt::ExecResult r;
  r.exitCode = code;
  r.out = std::move(out);
  if (code != 0) r.err = rt::Errorf("exit status %d", code);
  return r;
}

TEST(Probes, DnsResolvesWithTheSystemResolver) {
  // The old entry must be gone afterwards: the probe replaces the list and does not append to it.
  std::vector<std::string> addrs{"stale"};
  EXPECT_TRUE(netmgr::test1("localhost", {}, &addrs));
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
  EXPECT_EQ(std::count(addrs.begin(), addrs.end(), "127.0.0.1"), 1) << "one entry per address";
  EXPECT_EQ(std::count(addrs.begin(), addrs.end(), "stale"), 0);
}

// With the DNS probe's addresses the HTTP probe goes there and asks no
// resolver: a name that cannot resolve (.invalid) still gets its answer.
TEST(Probes, HttpGoesToTheDnsProbesAddressesWithoutALookup) {
  HttpRedirectServer server;
  EXPECT_TRUE(netmgr::test4("web.invalid", server.port(), {}, {"127.0.0.1"}));
  EXPECT_EQ(server.lastRequestLine(), "HEAD / HTTP/1.1");
  EXPECT_TRUE(netmgr::test4("web.invalid", server.port(), {}, {"127.0.0.2", "127.0.0.1"}))
      << "the list as the DNS probe gives it";
  // Same address, closed port: having an address from the DNS probe is not enough, the server must
  // answer.
  EXPECT_FALSE(netmgr::test4("web.invalid", UnusedPort(SOCK_STREAM), {}, {"127.0.0.1"}));
}

TEST(Probes, TcpConnectsToAListenerOnly) {
  TcpListener listener;
  EXPECT_TRUE(netmgr::test3("127.0.0.1", listener.port()));
  EXPECT_FALSE(netmgr::test3("127.0.0.1", UnusedPort(SOCK_STREAM)));
  EXPECT_FALSE(netmgr::test3("not-an-address", listener.port()));
}

TEST(Probes, HttpHeadCountsARedirectAsAnAnswer) {
  HttpRedirectServer server;
  EXPECT_TRUE(netmgr::test4("127.0.0.1", server.port()));
  EXPECT_EQ(server.lastRequestLine(), "HEAD / HTTP/1.1");
  EXPECT_FALSE(netmgr::test4("127.0.0.1", UnusedPort(SOCK_STREAM)));
}

TEST(Probes, PingOfLoopback) { EXPECT_TRUE(netmgr::test2("127.0.0.1")); }

// Either sign alone is not enough: "lost packets" has a ttl but exits with 1, and "no ttl" exits
// with 0. The ttl is matched in either case.
TEST(Probes, PingNeedsExitZeroAndTtlInTheOutput) {
  struct Case {
    const char* name;
    rt::ExecResult result;
    bool want;
  };
  const Case cases[] = {
      {"reply", Exited(0, "64 bytes from 10.0.0.1: icmp_seq=1 ttl=57 time=30 ms\n"), true},
      {"upper case", Exited(0, "64 bytes from 10.0.0.1: icmp_seq=1 TTL=57\n"), true},
      {"no ttl", Exited(0, "PING 10.0.0.1 56(84) bytes of data.\n"), false},
      {"lost packets", Exited(1, "64 bytes from 10.0.0.1: ttl=57\n3 packets, 1 received\n"), false},
      {"killed",
       [] {
         // Exited leaves the error empty for code 0, so it is set by hand here. The probe must
         // look at the error as well, since the code and the output both look like success.
         auto r = Exited(0, "64 bytes from 10.0.0.1: ttl=57\n");
         r.err = rt::Error("signal: killed");
         return r;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePing ping{.result = c.result};
    EXPECT_EQ(netmgr::test2("10.0.0.1", ping.runner()), c.want);
    EXPECT_EQ(ping.argv, (std::vector<std::string>{"ping", "-c", "3", "10.0.0.1"}));
    EXPECT_TRUE(ping.opts.mergeOutput);
    EXPECT_EQ(ping.opts.timeout, std::optional<rt::Clock::duration>(5s));
  }
}

TEST(CheckNetwork, PingCountsAsOkWhenTcpOrHttpWorks) {
  TcpListener dns;
  HttpRedirectServer web;
  // One closed port serves as the dead end for both TCP and HTTP.
  const uint16_t closed = UnusedPort(SOCK_STREAM);
  struct Case {
    const char* name;
    uint16_t tcpPort;
    uint16_t httpPort;
    bool pingWorks;
    netmgr::NetStatus want;
  };
  // The expected flags stand in the order DNS, ping, TCP, HTTP. With ping failing and only TCP up,
  // the result is {true, true, true, false}: ping is raised to OK. The reverse does not hold, as
  // "only ping" leaves TCP and HTTP false.
  const Case cases[] = {
      {"all up", dns.port(), web.port(), true, {true, true, true, true}},
      {"ping blocked, TCP up", dns.port(), closed, false, {true, true, true, false}},
      {"ping blocked, HTTP up", closed, web.port(), false, {true, true, false, true}},
      {"only ping", closed, closed, true, {true, true, false, false}},
      {"nothing", closed, closed, false, {true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePing ping{.result = c.pingWorks ? Exited(0, "ttl=64") : Exited(1, "")};
    netmgr::Endpoints ep{.webHost = "localhost",
                         .httpPort = c.httpPort,
                         .dnsResolver = "127.0.0.1",
                         .dnsPort = c.tcpPort};
    auto st = netmgr::CheckNetwork(ep, ping.runner());
    EXPECT_EQ(st.dnsOK, c.want.dnsOK);
    EXPECT_EQ(st.pingOK, c.want.pingOK);
    EXPECT_EQ(st.tcpOK, c.want.tcpOK);
    EXPECT_EQ(st.httpOK, c.want.httpOK);
    // Ping is given the numeric address, not the name localhost.
    EXPECT_EQ(ping.argv.back(), "127.0.0.1");
  }
}

// The stop ends the probe under way (here HTTP against a server that never
// answers, 5 s otherwise) and the cycle runs no further probe.
TEST(CheckNetwork, StopEndsTheProbeUnderWayAndSkipsTheRest) {
  // Accepts the connection but sends no reply, which keeps the HTTP probe waiting until the
  // cancel.
  TcpListener silent;
  FakePing ping{.result = Exited(0, "ttl=64")};
  netmgr::Endpoints ep{.webHost = "localhost",
                       .httpPort = silent.port(),
                       .dnsResolver = "127.0.0.1",
                       .dnsPort = UnusedPort(SOCK_STREAM)};
  auto ctx = rt::Context::WithCancel(rt::Context());
  // Cancels only once the connection is seen, so the stop meets a running probe. EXPECT does not
  // return on failure, so Cancel is still reached and the join below cannot wait forever.
  std::thread stopper([&] {
    EXPECT_TRUE(testsupport::Eventually([&] { return silent.connected(); }));  // HTTP under way
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = netmgr::CheckNetwork(ep, ping.runner(), ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  // Below the 5 s the probe would otherwise take, so only the cancel can explain the early return.
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(st.httpOK);
  EXPECT_TRUE(ping.argv.empty()) << "ping ran after the stop";
  // Once stopped, no probe starts.
  EXPECT_FALSE(netmgr::test1("localhost", ctx));
  // The port is listening, so the cancelled context is what makes this fail.
  EXPECT_FALSE(netmgr::test3("127.0.0.1", silent.port(), 5s, ctx));
}

// The ping runs under the cycle's context and gets a second on SIGTERM.
TEST(Probes, PingRunsUnderTheStopWithAGrace) {
  FakePing ping{.result = Exited(0, "ttl=64")};
  auto ctx = rt::Context::WithCancel(rt::Context());
  EXPECT_TRUE(netmgr::test2("127.0.0.1", ping.runner(), ctx));
  EXPECT_EQ(ping.opts.cancelGrace, std::optional<rt::Clock::duration>(1s));
  ctx.Cancel();
  // The recorded options hold a context tied to this one: cancelling after the call still shows in
  // them.
  EXPECT_TRUE(ping.opts.ctx.Done());
}

}  // namespace
