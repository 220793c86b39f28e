#include "rounds.hpp"

#include "event.hpp"
#include "log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <string>
#include <utility>

namespace velta {

Notify::Notify() = default;

Notify::~Notify() = default;

void Notify::notify_one() {
    waiters_.wake_one([this] { permit_ = true; });
}

void Notify::notify_all() {
    waiters_.wake_all([this] { permit_ = true; });
}

void Notify::forget() {
    waiters_.locked([this] { permit_ = false; });
}

Task<void> Notify::wait() {
    std::function<bool()> take_permit = [this] { return std::exchange(permit_, false); };
    co_await waiters_.wait(std::move(take_permit));
}

// The end of a round task, awaited by the stop that takes it from the slot.
struct RoundHandle::End {
    Event ended;
};

struct RoundHandle::Shared {
    RoundsState state;
    // Holds the round task's end until the first stop takes it. Never held
    // across a suspension.
    std::mutex slot_mutex;
    std::shared_ptr<End> slot = std::make_shared<End>();
};

RoundHandle::RoundHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

void RoundHandle::kick() const {
    shared_->state.kick.store(true);
    shared_->state.wake.notify_one();
}

Task<void> RoundHandle::stop() const {
    return stop_round(shared_);
}

bool RoundHandle::interrupted() const {
    return shared_->state.stop.load() || shared_->state.kick.load();
}

bool RoundHandle::stopping() const {
    return shared_->state.stop.load();
}

RoundsState& RoundHandle::state() const {
    return shared_->state;
}

Task<void> RoundHandle::stop_round(std::shared_ptr<Shared> shared) {
    shared->state.stop.store(true);
    shared->state.wake.notify_all();
    std::shared_ptr<End> end;
    {
        const std::lock_guard lock(shared->slot_mutex);
        end = std::move(shared->slot);
    }
    if (!end)
        co_return;
    co_await end->ended.wait();
}

Task<void> RoundHandle::run(std::shared_ptr<Shared> shared, std::shared_ptr<End> end,
                            RoundPass pass, RoundIdle idle) {
    const RoundHandle self(shared);
    RoundsState& st = shared->state;
    for (;;) {
        // Every wake-up given so far stands for a flag read just below, so a
        // permit left over from kicks during the last pass is stale.
        st.wake.forget();
        if (st.stop.load())
            break;
        if (st.kick.exchange(false)) {
            try {
                co_await pass(self);
            } catch (const std::exception& e) {
                log_error(std::string("round pass failed: ") + e.what());
            } catch (...) {
                log_error("round pass failed");
            }
            continue;
        }
        try {
            idle();
        } catch (const std::exception& e) {
            log_error(std::string("round idle failed: ") + e.what());
        } catch (...) {
            log_error("round idle failed");
        }
        co_await st.wake.wait();
    }
    end->ended.set();
}

RoundHandle start_rounds(asio::any_io_executor ex, RoundPass pass, RoundIdle idle) {
    auto shared = std::make_shared<RoundHandle::Shared>();
    // Handed over here, not read from the slot by the task: a stop may empty
    // the slot before the task first runs.
    auto end = shared->slot;
    // On a strand of its own: passes race their work against stop signals
    // (`a || b`), and the loser's cancellation must not cross threads.
    asio::co_spawn(asio::make_strand(ex),
                   RoundHandle::run(shared, std::move(end), std::move(pass), std::move(idle)),
                   asio::detached);
    return RoundHandle(std::move(shared));
}

}  // namespace velta
