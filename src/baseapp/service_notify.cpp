#include "baseapp/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/context.h"
#include "runtime/task_group.h"
#include "runtime/unique_fd.h"

namespace baseapp {

// The protocol's own channel: the service manager passes the socket and the
// watchdog interval in the environment (NOTIFY_SOCKET, WATCHDOG_USEC); they
// are not settings of the station.
bool ServiceNotify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  rt::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return false;
  auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  return ::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), addrLen) ==
         static_cast<ssize_t>(state.size());
}

std::chrono::milliseconds ServiceWatchdogPeriod() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::chrono::milliseconds(0);
  char* end = nullptr;
  unsigned long long v = std::strtoull(usec, &end, 10);
  if (end == usec || *end != '\0' || v == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(v / 2000));
}

struct ServiceWatchdog::Impl {
  rt::Context stop = rt::Context::WithCancel(rt::Context());
  rt::TaskGroup thread;
};

ServiceWatchdog::ServiceWatchdog(std::chrono::milliseconds period, std::function<bool()> alive,
                                 std::function<bool(std::string_view)> notify)
    : impl_(std::make_unique<Impl>()) {
  // Without the thread no ping goes out and the manager restarts the station,
  // which is the watchdog's own remedy.
  (void)impl_->thread.Go([stop = impl_->stop, period, alive = std::move(alive),
                          notify = std::move(notify)] {
    do {
      if (alive()) notify("WATCHDOG=1");
    } while (stop.SleepFor(period));
  });
}

ServiceWatchdog::~ServiceWatchdog() {
  impl_->stop.Cancel();
  impl_->thread.Wait();
}

}  // namespace baseapp
