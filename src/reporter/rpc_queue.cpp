#include "reporter/rpc_queue.h"

#include "baseapp/log.h"

namespace reporter {

RequestQueue::RequestQueue(Limits limits, std::function<void(const std::string&)> run,
                           std::function<std::string(const std::string&)> refuse,
                           std::function<void(const std::string&)> send)
    : limits_(limits), run_(std::move(run)), refuse_(std::move(refuse)), send_(std::move(send)) {
  // The queues go to serve by reference, which the analysis cannot follow;
  // serve touches them only under mu_.
  for (size_t i = 0; i < limits_.workers; ++i)
    threads_.Go([this]() NO_THREAD_SAFETY_ANALYSIS { serve(requests_, run_); });
  // Refusals have a thread of their own: they must not wait behind the long
  // calls that fill the workers.
  threads_.Go([this]() NO_THREAD_SAFETY_ANALYSIS { serve(refusals_, send_); });
}

RequestQueue::~RequestQueue() { Stop(); }

void RequestQueue::Submit(const std::string& payload) {
  {
    rt::MutexLock lk(mu_);
    if (stopped_) return;
    if (requests_.size() < limits_.waiting) {
      requests_.push_back(payload);
      wake_.notify_all();
      return;
    }
  }
  // Outside the lock: a refusal decodes the request for its id.
  std::string answer = refuse_(payload);
  rt::MutexLock lk(mu_);
  if (stopped_) return;
  if (refusals_.size() >= limits_.refusals) {
    baseapp::log::Error("[Reporter] too many requests at once: one dropped without an answer!!");
    return;
  }
  refusals_.push_back(std::move(answer));
  wake_.notify_all();
}

void RequestQueue::serve(std::deque<std::string>& queue,
                         const std::function<void(const std::string&)>& fn) {
  rt::MutexLock lk(mu_);
  while (true) {
    wake_.wait(lk.native(), [&]() REQUIRES(mu_) { return stopped_ || !queue.empty(); });
    if (stopped_) return;
    std::string item = std::move(queue.front());
    queue.pop_front();
    lk.unlock();
    fn(item);
    lk.lock();
  }
}

void RequestQueue::Stop() {
  {
    rt::MutexLock lk(mu_);
    stopped_ = true;
    requests_.clear();
    refusals_.clear();
  }
  wake_.notify_all();
  threads_.Wait();
}

}  // namespace reporter
