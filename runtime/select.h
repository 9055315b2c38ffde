// Select: wait for the first of several events: a value (or the close) on
// one of several channels, a stop signal, a deadline, or none (default case).
//
//   Select sel;
//   sel.Recv(events, [&](std::optional<Event> ev) { ... });
//   sel.OnDone(stop, [&] { running = false; });
//   sel.Deadline(std::chrono::seconds(1), [&] { ... });
//   int idx = sel.Wait();   // index of the case that ran, in order of adding
//
// When several cases are ready, each Wait() starts looking at the next case
// after the one it started at before (a new Select starts at a random case),
// so one flooded channel never starves the others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/duration.h"

namespace qm::runtime {

class Select {
 public:
  // Deadlines are read on the clock given here (default: GetClock() now).
  Select();
  explicit Select(Clock& clock);
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select();

  // Ready when `ch` has a value (fn gets it) or is closed and drained (fn
  // gets an empty optional). A null channel is never ready.
  template <class T, class F>
  Select& Recv(const std::shared_ptr<Chan<T>>& ch, F&& fn) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch, std::forward<F>(fn)));
    return *this;
  }
  // Ready once `done` is closed.
  Select& OnDone(const Done& done, std::function<void()> fn = {});
  // Ready once the clock reaches `when` (steady time).
  Select& Deadline(SteadyTime when, std::function<void()> fn = {});
  // Ready `d` after the start of each Wait().
  Select& Deadline(Duration d, std::function<void()> fn = {});
  // Makes Wait() return at once when nothing else is ready.
  Select& Default(std::function<void()> fn = {});

  // Blocks until a case is ready, runs its function (outside every lock) and
  // returns the case's index. With no case at all it returns -1. A Select
  // may be waited on again: the cases stay, and the start moves on.
  int Wait();

 private:
  struct Case {
    virtual ~Case() = default;
    // Takes the event if the case is ready.
    virtual bool Poll(Select& sel) = 0;
    virtual void Watch(Select& sel, const std::shared_ptr<detail::Waiter>& w) = 0;
    virtual void Unwatch(const std::shared_ptr<detail::Waiter>& w) = 0;
    virtual void Run() = 0;
  };
  template <class T>
  struct RecvCase final : Case {
    template <class F>
    RecvCase(std::shared_ptr<Chan<T>> c, F&& f) : ch(std::move(c)), fn(std::forward<F>(f)) {}
    bool Poll(Select&) override { return ch && ch->PollRecv(value); }
    void Watch(Select&, const std::shared_ptr<detail::Waiter>& w) override {
      if (ch) ch->AddWatcher(w);
    }
    void Unwatch(const std::shared_ptr<detail::Waiter>& w) override {
      if (ch) ch->RemoveWatcher(w);
    }
    void Run() override {
      std::optional<T> v = std::move(value);
      value.reset();
      if (fn) fn(std::move(v));
    }
    std::shared_ptr<Chan<T>> ch;
    std::function<void(std::optional<T>)> fn;
    std::optional<T> value;
  };
  struct DoneCase;
  struct DeadlineCase;
  struct DefaultCase;

  int PollAll(size_t start);

  Clock* clock_;
  std::vector<std::unique_ptr<Case>> cases_;
  int default_ = -1;
  bool relative_deadline_ = false;
  uint32_t next_start_;
  // Set at the start of each Wait(), for relative deadlines.
  SteadyTime wait_start_{};
};

}  // namespace qm::runtime
