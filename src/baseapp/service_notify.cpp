#include "baseapp/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/thread_annotations.h"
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
  rt::Mutex mu;
  std::condition_variable cv;
  bool stop GUARDED_BY(mu) = false;
  std::thread thread;
};

ServiceWatchdog::ServiceWatchdog(std::chrono::milliseconds period, std::function<bool()> alive,
                                 std::function<bool(std::string_view)> notify)
    : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this, period, alive = std::move(alive), notify = std::move(notify)] {
    rt::MutexLock lk(impl_->mu);
    while (!impl_->stop) {
      lk.unlock();
      if (alive()) notify("WATCHDOG=1");
      lk.lock();
      impl_->cv.wait_for(lk.native(), period, [this]() REQUIRES(impl_->mu) { return impl_->stop; });
    }
  });
}

ServiceWatchdog::~ServiceWatchdog() {
  {
    rt::MutexLock lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

}  // namespace baseapp
