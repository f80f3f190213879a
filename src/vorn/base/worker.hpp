// What the background workers share: the stop event that every pause goes
// through, the worker thread that runs at most once at a time, and the
// periodic worker's thread and loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

namespace log {
class Logger;
}

// A flag that any thread may set, and a timed wait that ends as soon as it
// is set. Every pause of a worker goes through wait(), so a stop ends it at
// once and tests can run passes without waiting out the real pauses.

class StopEvent {
 public:
  // What a replaced wait does with the asked time instead of waiting it out.
  using Waiter = std::function<void(std::chrono::milliseconds)>;

  // Sets the flag (it stays set) and wakes every waiting thread.
  void set();
  bool is_set() const;
  // Waits until the flag is set or `timeout` has passed; true when set.
  bool wait(std::chrono::milliseconds timeout);

  // Test seam: from now on wait() hands the asked time to `waiter` (which may
  // call set()) and returns at once with the flag's state.
  void replace_wait(Waiter waiter);

  // How many threads are in a real wait() at this moment: what a test
  // watches to know that a worker has reached its pause.
  int waiters() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool set_ = false;
  int waiters_ = 0;
  Waiter waiter_;
};

// One background thread of a worker object. start() runs the body on a new
// thread unless the thread started before still runs; a body that throws is
// caught and logged (an escaping exception would end the process). The
// destructor waits for the thread: its owner sets its stop event first.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  // False, starting nothing, while the earlier thread runs.
  bool start(std::function<void()> body);
  bool running() const;
  // Waits for the thread, if any, to end.
  void join();

 private:
  mutable std::mutex mutex_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// The thread and loop of a worker that runs a pass now and again: a pass at
// once, then a pause on the stop event, until the event is set or a pass says
// to end. A pass that fails is logged through the worker's logger and
// followed by the pause like any other; one that a stop of the process's
// tool runs ended (RunStopped) ends the loop without a line. The destructor sets the stop event
// and waits for the thread; its owner declares it after every member that a
// pass uses, so that it is destroyed first.
class PeriodicWorker {
 public:
  // What a pass tells the loop: pause and go on, or end the thread.
  enum class Next { pause, end };
  using Pass = std::function<Next()>;

  // `stop` and `logger` outlive the worker.
  PeriodicWorker(StopEvent& stop, std::chrono::milliseconds pause, log::Logger& logger, Pass pass);
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;
  ~PeriodicWorker();

  // Starts the loop on a thread of its own; starts nothing while the thread
  // started before still runs.
  void start_thread();
  // The loop, on the calling thread. It ends at its head once the stop event
  // is set, so a stopped worker runs no further pass.
  void run();
  // Sets the stop event; does not wait for the thread.
  void stop();
  // Waits for the thread, if any, to end.
  void join();

 private:
  StopEvent& stop_;
  const std::chrono::milliseconds pause_;
  log::Logger& logger_;
  const Pass pass_;
  WorkerThread thread_;
};

}  // namespace vorn

#pragma GCC visibility pop
