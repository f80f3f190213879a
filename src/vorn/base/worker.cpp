/*
 * Runs repeated work on a background thread whose pauses can be cut short. PeriodicWorker hands
 * run() to its WorkerThread, and run() alternates the pass with a wait on a StopEvent held by
 * reference, so setting that event from anywhere ends the loop after the current pass.
 */
#include "vorn/base/worker.hpp"

#include <exception>
#include <mutex>

#include "vorn/base/errors.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/reporting.hpp"
#include "vorn/base/shown.hpp"

namespace vorn {

void StopEvent::set() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = true;
  }
  woken_.notify_all();
}

bool StopEvent::is_set() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return set_;
}

bool StopEvent::wait(std::chrono::milliseconds timeout) {
  Waiter waiter;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waiter_) {
      // Counted under the lock that wait_for gives up only when it blocks, so another thread that
      // reads 1 here knows a later set() will wake this one.
      ++waiters_;
      const bool set = woken_.wait_for(lock, timeout, [this] { return set_; });
      --waiters_;
      return set;
    }
    if (set_) return true;
    // Copied out so the call runs unlocked: a waiter that calls set() would otherwise lock mutex_
    // twice.
    waiter = waiter_;
  }
  waiter(timeout);
  return is_set();
}

void StopEvent::replace_wait(Waiter waiter) {
  std::lock_guard<std::mutex> guard(mutex_);
  waiter_ = std::move(waiter);
}

int StopEvent::waiters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiters_;
}

WorkerThread::~WorkerThread() { join(); }

bool WorkerThread::start(std::function<void()> body) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (running_ && running_->load()) return false;
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.join();  // ended already
  auto flag = std::make_shared<std::atomic<bool>>(true);
  running_ = flag;
  // The thread shares ownership of its flag, so storing false at the end needs no access to the
  // WorkerThread.
  thread_ = std::thread([flag, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      try {
        log::Logger::root().error("Worker thread ended by a failure: " +
                                  printable(describe(std::current_exception())));
      } catch (...) {
      }
    }
    flag->store(false);
  });
  return true;
}

bool WorkerThread::running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_ && running_->load();
}

void WorkerThread::join() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Moved out so that running() is not blocked during the join; a second join() finds nothing to
    // wait for.
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
}

PeriodicWorker::PeriodicWorker(StopEvent& stop, std::chrono::milliseconds pause, log::Logger& logger,
                               Pass pass)
    : stop_(stop), pause_(pause), logger_(logger), pass_(std::move(pass)) {}

PeriodicWorker::~PeriodicWorker() {
  stop();
  join();
}

void PeriodicWorker::start_thread() { thread_.start([this] { run(); }); }

void PeriodicWorker::run() {
  while (!stop_.is_set()) {
    // Stays at pause when the pass throws, so a failure is retried after the pause.
    Next next = Next::pause;
    try {
      next = pass_();
    } catch (const RunStopped&) {
      // The tool runs of the process are stopped for good: the pass ended
      // in one, and no later pass could run any.
      return;
    } catch (...) {
      log_pass_failure(logger_);
    }
    if (next == Next::end) return;
    stop_.wait(pause_);
  }
}

void PeriodicWorker::stop() { stop_.set(); }

void PeriodicWorker::join() { thread_.join(); }

}  // namespace vorn
