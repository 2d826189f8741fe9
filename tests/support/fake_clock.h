// A clock that only moves when a test moves it, so expiry logic and
// periodic tasks are tested deterministically and without sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"

namespace cofrix::testing {

class FakeClock final : public Clock {
 public:
  FakeClock() : state_(std::make_shared<State>()) {}

  Instant now() const override {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }

  // An armed timer is due at now() + d. Due timers run inside advance(), on
  // the thread that calls it; one armed with d <= 0 runs at the next
  // advance(), never inside arm() (its caller may hold a lock the callback
  // needs).
  std::unique_ptr<Timer> newTimer(std::function<void()> fn) override {
    std::lock_guard lock(state_->mu);
    uint64_t id = state_->nextId++;
    state_->callbacks.emplace(id, std::make_shared<std::function<void()>>(std::move(fn)));
    return std::make_unique<FakeTimer>(state_, id);
  }

  bool sleepFor(std::stop_token stop, Duration d) override {
    std::unique_lock lock(state_->mu);
    if (d <= Duration::zero()) return !stop.stop_requested();
    auto me = state_->sleepers.insert(state_->sleepers.end(), Sleeper{state_->now + d});
    state_->changed.notify_all();
    bool woken = state_->wake.wait(lock, stop, [&] { return me->woken; });
    state_->sleepers.erase(me);
    state_->changed.notify_all();
    return woken;
  }

  // Moves time forward by d, running every timer that falls due in order of
  // its due time (now() reads that time inside the callback), and wakes
  // every sleeper whose time has come.
  void advance(Duration d) {
    std::unique_lock lock(state_->mu);
    const Instant target = state_->now + d;
    for (size_t runs = 0;; ++runs) {
      if (runs == kMaxRunsPerAdvance) {
        // Code that keeps re-arming a timer for the same instant would
        // otherwise hang the test instead of failing it.
        std::fprintf(stderr, "FakeClock: timers keep falling due without time passing\n");
        std::abort();
      }
      auto next = std::min_element(state_->timers.begin(), state_->timers.end(),
                                   [](auto& a, auto& b) { return a.second.due < b.second.due; });
      if (next == state_->timers.end() || next->second.due > target) break;
      state_->now = std::max(state_->now, next->second.due);
      // Shared, so that the callback may destroy its own timer.
      std::shared_ptr<std::function<void()>> fn = next->second.fn;
      state_->timers.erase(next);
      lock.unlock();
      (*fn)();
      fn.reset();
      lock.lock();
    }
    state_->now = target;
    // Marked here rather than by the sleeper, so that a sleeper woken by this
    // call no longer counts as blocked once advance() returns.
    for (auto& s : state_->sleepers) {
      if (s.deadline <= target) s.woken = true;
    }
    state_->wake.notify_all();
    state_->changed.notify_all();
  }

  // Waits (in real time, up to `deadline`) until at least n threads are
  // blocked in sleepFor. False when that did not happen in time.
  bool waitForSleepers(size_t n,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, deadline, [&] { return blockedLocked() >= n; });
  }

  size_t sleepers() const {
    std::lock_guard lock(state_->mu);
    return blockedLocked();
  }

  // Timers armed and neither run nor stopped.
  size_t pendingTimers() const {
    std::lock_guard lock(state_->mu);
    return state_->timers.size();
  }

 private:
  static constexpr size_t kMaxRunsPerAdvance = 100000;

  struct Pending {
    Instant due;
    std::shared_ptr<std::function<void()>> fn;
  };
  struct Sleeper {
    Instant deadline;
    bool woken = false;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable_any wake;
    mutable std::condition_variable changed;
    Instant now{};
    uint64_t nextId = 1;
    std::map<uint64_t, std::shared_ptr<std::function<void()>>> callbacks;
    std::map<uint64_t, Pending> timers;  // the armed ones
    std::list<Sleeper> sleepers;
  };

  class FakeTimer final : public Timer {
   public:
    FakeTimer(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    ~FakeTimer() override {
      std::shared_ptr<std::function<void()>> fn;  // released unlocked
      std::lock_guard lock(state_->mu);
      state_->timers.erase(id_);
      fn = std::move(state_->callbacks[id_]);
      state_->callbacks.erase(id_);
    }
    void arm(Duration d) override {
      std::lock_guard lock(state_->mu);
      const Instant due = state_->now + std::max(d, Duration::zero());
      state_->timers.insert_or_assign(id_, Pending{due, state_->callbacks.at(id_)});
    }
    bool stop() override {
      std::lock_guard lock(state_->mu);
      return state_->timers.erase(id_) > 0;
    }

   private:
    std::shared_ptr<State> state_;
    uint64_t id_;
  };

  size_t blockedLocked() const {
    return std::count_if(state_->sleepers.begin(), state_->sleepers.end(),
                         [](const Sleeper& s) { return !s.woken; });
  }

  std::shared_ptr<State> state_;
};

}  // namespace cofrix::testing
