/*
 * Starts ffmpeg for a session at a given segment and ties the child to a slicer coroutine that
 * reads its standard output. A worker carries the generation it was launched under, by which the
 * slicer later tells whether it has been replaced. Progress, exit state and failure text sit
 * behind the worker's mutex, as the slicer writes them while others read. A restart bumps the
 * generation, launches the new worker and then installs it, which kills the old one.
 */
#include "platform_media/remux_session.hpp"

#include "platform_media/fmp4_slicer.hpp"

#include <velta_base/ascii.hpp>
#include <velta_base/utf8.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <utility>

namespace platform_media {

namespace asio = boost::asio;

namespace {

// Standard error kept by the child: more than the tail we show, so that the
// cut below lands on a character boundary of complete text.
constexpr std::size_t kChildStderrCap = 4 * kStderrTailBytes;

// The last `limit` bytes of `text`, starting at a character boundary.
std::string utf8_tail(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t from = text.size() - limit;
    // Skips UTF-8 continuation bytes: if the cut falls on the second byte of a two-byte character,
    // it moves on by one and the result is a byte shorter than `limit`.
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
        ++from;
    return text.substr(from);
}

// Owns a share of the worker, so the child lives as long as the slicer reads from it. The worker
// must have a child, as reads do not check for one.
class ChildStdout final : public AsyncByteReader {
  public:
    explicit ChildStdout(std::shared_ptr<Fmp4Worker> worker) : worker_(std::move(worker)) {}

    Task<std::optional<std::string>> read_some(std::size_t max_bytes) override {
        co_return co_await worker_->child()->read_some(max_bytes);
    }

  private:
    std::shared_ptr<Fmp4Worker> worker_;
};

}  // namespace

Fmp4Worker::Fmp4Worker(std::uint64_t generation, std::uint64_t start_index,
                       std::optional<Child> child)
    : generation_(generation), start_index_(start_index), child_(std::move(child)) {}

// The child's own handle kills it when it goes.
Fmp4Worker::~Fmp4Worker() = default;

int Fmp4Worker::pid() const {
    return child_ ? child_->pid() : -1;
}

Fmp4Worker::Snapshot Fmp4Worker::snapshot() const {
    const std::lock_guard lock(mutex_);
    return Snapshot{last_committed_, exited_};
}

std::int64_t Fmp4Worker::position() const {
    const auto last = snapshot().last_committed;
    // Before the first commit the position is one below the start: 39 for a start at 40, and -1
    // for a start at 0.
    const std::int64_t before_start = static_cast<std::int64_t>(start_index_) - 1;
    return last ? std::max(static_cast<std::int64_t>(*last), before_start) : before_start;
}

std::string Fmp4Worker::stderr_summary() const {
    std::string text = child_ ? child_->stderr_text() : std::string();
    {
        const std::lock_guard lock(mutex_);
        if (!failure_.empty()) {
            if (!text.empty())
                text += '\n';
            // Added after the child's own text, so that cutting to the tail keeps the end of the
            // failure message.
            text += failure_;
        }
    }
    auto tail = utf8_tail(velta::lenient_utf8(text), kStderrTailBytes);
    return std::string(velta::trim_ascii(tail));
}

void Fmp4Worker::kill() {
    if (child_)
        child_->kill();
}

void Fmp4Worker::record_committed(std::uint64_t index) {
    const std::lock_guard lock(mutex_);
    last_committed_ = index;
}

void Fmp4Worker::record_failure(std::string message) {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

void Fmp4Worker::set_exited() {
    const std::lock_guard lock(mutex_);
    exited_ = true;
}

std::shared_ptr<Fmp4Worker> launch_remux_worker(const std::shared_ptr<RemuxSession>& session,
                                                std::uint64_t start_index) {
    WorkerRequest request = session->request();
    request.start_index = start_index;
    auto args = build_ffmpeg_remux_args(request, *session->plan());
    const std::uint64_t generation = session->generation();

    StartOptions options;
    options.stderr_cap = kChildStderrCap;
    options.keep_stderr_tail = true;
    auto child =
        Child::start(session->executor(), session->ffmpeg_path(), std::move(args), options);
    if (!child) {
        // A failed start still yields a worker, already exited and carrying its message, so
        // callers get no null and read the error in the usual way.
        auto failed = std::make_shared<Fmp4Worker>(generation, start_index);
        failed->record_failure("start ffmpeg: " + child.error().message);
        failed->set_exited();
        session->signal_progress();
        return failed;
    }
    auto worker = std::make_shared<Fmp4Worker>(generation, start_index, std::move(*child));
    auto source = std::make_shared<ChildStdout>(worker);
    // The coroutine owns the worker and the source but only a weak link to the session, whose
    // destructor can therefore run and kill the child.
    asio::co_spawn(session->executor(),
                   run_slicer(std::weak_ptr<RemuxSession>(session), worker, std::move(source)),
                   asio::detached);
    return worker;
}

std::shared_ptr<Fmp4Worker> start_remux_worker(const std::shared_ptr<RemuxSession>& session,
                                               std::uint64_t start_index) {
    auto worker = launch_remux_worker(session, start_index);
    // The slicer may already be running at this point; it compares generations and does not need
    // to be the installed worker.
    session->set_worker(worker);
    return worker;
}

std::shared_ptr<Fmp4Worker> restart_remux_worker(const std::shared_ptr<RemuxSession>& session,
                                                 std::uint64_t start_index) {
    // Must come before the launch: the old slicer stops committing, and the new worker takes the
    // new number. Bumped afterwards, the new worker would count as superseded itself.
    session->bump_generation();
    return start_remux_worker(session, start_index);
}

}  // namespace platform_media
