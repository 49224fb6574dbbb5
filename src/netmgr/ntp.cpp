/*
 * Asks several NTP servers for the time in parallel and hands the best answer to a clock setter.
 * Query tasks put their results into one channel, and a further task closes it once the wait group
 * is back at zero, which ends the collecting loop. Without a usable answer the error is returned
 * and the setter is not called.
 */
#include "netmgr/ntp.h"

#include <algorithm>
#include <ctime>

#include "netmgr/sntp.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/task_group.h"
#include "runtime/waitgroup.h"

namespace netmgr {

const std::vector<std::string>& NtpServers() {
  static const std::vector<std::string> servers = {FIELDRTU_NTP_SERVER_1, FIELDRTU_NTP_SERVER_2,
                                                   FIELDRTU_NTP_SERVER_3};
  return servers;
}

rt::Result<SysTime> getAccurateTime(const std::vector<std::string>& servers,
                                    rt::Clock::duration timeout) {
  // Room for every answer: a query task never waits on the receiver.
  rt::Chan<ntpResult> results(servers.size());
  auto running = std::make_shared<rt::WaitGroup>();
  rt::TaskGroup tasks;  // joined on return
  for (const auto& server : servers) {
    // Counted before the task starts, or the closer could see zero and close the channel with
    // answers still to come.
    running->Add();
    bool started = tasks.Go([server, timeout, results, running] {
      ntpResult r;
      auto answer = sntp::Query(server, timeout);
      if (!answer) {
        r.err = answer.error();
      } else if (answer->stratum < 1 || answer->stratum > 5 || !answer->transmitTime) {
        r.err = rt::Errorf("%s: no usable time (stratum %d)", server, answer->stratum);
      } else {
        r.t = *answer->transmitTime;
        r.stratum = answer->stratum;
      }
      results.TrySend(std::move(r));
      running->Done();
    });
    // Gives the count back, as no task will; otherwise Wait, and with it the receive loop, would
    // never end.
    if (!started) running->Done();  // that server goes unasked
  }
  auto closeWhenAnswered = [results, running] {
    running->Wait();
    results.Close();
  };
  // Run inline, this blocks until the queries end, which works because the channel holds every
  // answer unread.
  if (!tasks.Go(closeWhenAnswered)) closeWhenAnswered();

  // Only the usable answers' times and strata are kept.
  struct answer {
    SysTime t;
    uint8_t stratum;
  };
  std::vector<answer> valid;
  while (auto r = results.Recv()) {
    if (!r->err) valid.push_back({r->t, r->stratum});
  }
  if (valid.empty()) return rt::Fail("所有NTP服务器请求失败或无有效时间");

  // Lowest stratum wins; among equals the earliest arrival, as min_element keeps it.
  auto best = std::min_element(valid.begin(), valid.end(),
                               [](const auto& a, const auto& b) { return a.stratum < b.stratum; });
  // With strata 3, 2, 2 in arrival order, the second answer is returned.
  return best->t;
}

rt::Status setSystemTime(SysTime t, const CommandRunner& run) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[32];
  // Local time, because `date -s` reads a text without a zone that way; 19 characters plus the
  // zero fit the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);

  rt::ExecOptions opts;
  opts.mergeOutput = true;
  rt::ExecResult res = run({"date", "-s", text}, opts);
  if (res.err) return rt::Fail(rt::Errorf("%v, output: %s", *res.err, res.out));
  return rt::Ok();
}

rt::Status SyncNTPTime(const std::vector<std::string>& servers, rt::Clock::duration timeout,
                       const ClockSetter& setClock) {
  auto t = getAccurateTime(servers, timeout);
  if (!t) return rt::Fail(t.error());
  return setClock(*t);
}

rt::Status SyncNTPTime() {
  return SyncNTPTime(NtpServers(), kNtpTimeout, [](SysTime t) { return setSystemTime(t); });
}

}  // namespace netmgr
