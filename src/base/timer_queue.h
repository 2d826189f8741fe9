// Timers served by one thread: a timer is armed for an instant, re-armed or
// stopped without waiting, and its callback runs on the queue's thread. The
// thread starts with the first armed timer and is joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace cofrix {

class TimerQueue {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Id = uint64_t;

  TimerQueue() = default;
  // Drops every pending timer; waits for a callback that runs.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // A timer that runs fn each time it falls due; not armed yet.
  Id add(std::function<void()> fn);
  // Due once at `when`, in place of an earlier arming. Armed while its
  // callback runs, it runs again.
  void arm(Id id, Instant when);
  // False when it was not armed. Never waits for a running callback.
  bool disarm(Id id);
  // Forgets the timer. Waits for its running callback, except on the
  // queue's thread (a callback may remove its own timer).
  void remove(Id id);

  // Whether the queue's one thread runs (it starts with the first arming).
  bool threadStarted() const;

 private:
  struct Entry {
    std::function<void()> fn;
    Instant due{};
    bool armed = false;
  };
  void run(std::stop_token stop);
  void unqueueLocked(Id id, Entry& entry);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // due times, or the running callback
  std::map<Id, Entry> timers_;
  std::set<std::pair<Instant, Id>> due_;
  Id nextId_ = 1;
  Id running_ = 0;
  std::jthread thread_;
};

}  // namespace cofrix
