#include "base/context.h"

#include "base/mutex.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrilo {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// The thread that ends a context at its deadline. It shares only its own small
// state with the owner, so it can outlive the owner when the owner's last
// reference is dropped on this very thread (the action ending the context).
class DeadlineWatcher {
 public:
  DeadlineWatcher(TimePoint when, std::function<void()> action) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, when, action = std::move(action)] {
      {
        MutexLock lock(shared->mu);
        while (!shared->stopped) {
          if (!shared->cv.WaitUntil(shared->mu, when)) break;
        }
        if (shared->stopped) return;
      }
      action();
    });
  }
  ~DeadlineWatcher() {
    Stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // destroyed by its own action; it touches nothing of ours from here on
    } else {
      thread_.join();
    }
  }
  void Stop() {
    MutexLock lock(shared_->mu);
    shared_->stopped = true;
    shared_->cv.NotifyAll();
  }

 private:
  struct Shared {
    Mutex mu;
    CondVar cv;
    bool stopped GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  Mutex mu;
  Error err GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Held while callbacks run, so that unregistering waits for a running one.
  // Recursive because a callback may drop registrations of its own.
  std::recursive_mutex callback_mu;
  Signal done;
  std::optional<TimePoint> deadline;
  bool cancellable = true;
  CancelRegistration parent_registration GUARDED_BY(mu);
  CancelRegistration link_registration GUARDED_BY(mu);  // the second parent of a linked context
  std::unique_ptr<DeadlineWatcher> timer GUARDED_BY(mu);  // set once at creation

  void Cancel(const Error& why) {
    {
      MutexLock lock(mu);
      if (err) return;
    }
    std::map<uint64_t, std::function<void()>> to_run;
    CancelRegistration from_parent;
    CancelRegistration from_link;
    DeadlineWatcher* deadline_timer;
    {
      // callback_mu is taken before the callbacks leave the map and held
      // until they have run: an Unregister that finds its callback gone
      // from the map must also find it finished, or its owner frees what
      // the callback is about to use.
      std::lock_guard cb_lock(callback_mu);
      {
        MutexLock lock(mu);
        if (err) return;
        err = why;
        to_run.swap(callbacks);
        from_parent = std::move(parent_registration);
        from_link = std::move(link_registration);
        deadline_timer = timer.get();
      }
      done.Raise();
      for (auto& [id, fn] : to_run) fn();
    }
    from_parent.Release();
    from_link.Release();
    // Frees the timer's thread early; the timer itself lives as long as the state.
    if (deadline_timer) deadline_timer->Stop();
  }

  void Unregister(uint64_t id) {
    std::lock_guard cb_lock(callback_mu);
    MutexLock lock(mu);
    callbacks.erase(id);
  }

  // Unregisters without waiting for a callback that is running. Only for the
  // registrations with a parent, whose callback holds the child weakly and
  // is harmless after the child has ended or gone: waiting there could
  // deadlock when a linked context's two parents end at once on two threads,
  // each running its callbacks and each waiting for the other's.
  void Forget(uint64_t id) {
    MutexLock lock(mu);
    callbacks.erase(id);
  }

  ~State() {
    parent_registration.Release();
    link_registration.Release();
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Release() {
  if (state_) {
    static_cast<Context::State*>(state_.get())->Forget(id_);
    state_.reset();
    id_ = 0;
  }
}

void CancelRegistration::Reset() {
  if (state_) {
    static_cast<Context::State*>(state_.get())->Unregister(id_);
    state_.reset();
    id_ = 0;
  }
}

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(background);
}

Error Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

const Signal& Context::Done() const { return state_->done; }

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  {
    MutexLock lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

namespace {

// Ends `child` with the parent's own reason when the parent ends.
CancelRegistration FollowParent(const Context& parent, Context::State* p, const std::shared_ptr<Context::State>& child) {
  std::weak_ptr<Context::State> weak = child;
  // The parent runs this from its own Cancel, so its state is alive; holding
  // only a raw pointer keeps the parent from owning itself through the child.
  return parent.OnCancel([weak, p] {
    Error why;
    {
      MutexLock lock(p->mu);
      why = p->err;
    }
    if (auto c = weak.lock()) c->Cancel(why);
  });
}

}  // namespace

std::pair<Context, CancelFunc> Context::NewChild(const Context& parent, std::optional<TimePoint> deadline,
                                                 const Context* link) {
  auto child = std::make_shared<State>();
  child->deadline = parent.Deadline();
  auto earlier = [&](std::optional<TimePoint> d) {
    if (d && (!child->deadline || *d < *child->deadline)) child->deadline = d;
  };
  earlier(deadline);
  if (link) earlier(link->Deadline());
  std::weak_ptr<State> weak = child;
  CancelRegistration reg = FollowParent(parent, parent.state_.get(), child);
  CancelRegistration link_reg;
  if (link) link_reg = FollowParent(*link, link->state_.get(), child);
  {
    MutexLock lock(child->mu);
    if (!child->err) {
      child->parent_registration = std::move(reg);
      child->link_registration = std::move(link_reg);
      // Made under mu so that a deadline already past cancels only after
      // the watcher is in place.
      if (child->deadline) {
        child->timer = std::make_unique<DeadlineWatcher>(*child->deadline, [weak] {
          if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
        });
      }
    }
  }
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::NewChild(parent, std::nullopt, nullptr);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  return Context::NewChild(parent, deadline, nullptr);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, DeadlineFromNow(timeout));
}

std::pair<Context, CancelFunc> WithLinked(const Context& a, const Context& b) {
  return Context::NewChild(a, std::nullopt, &b);
}

}  // namespace kestrilo
