/*
 * Exercises the background queue that extracts embedded subtitles one video after another, and the
 * two functions that pick and order its work. pending_passes compares the files with their probe
 * rows and with what already lies in the extraction folder; order_tasks puts requested files first
 * and the rest newest first. A running pass is stopped while streams are open and goes on after a
 * quiet delay. A shell script stands in for ffmpeg, and its log shows which passes began and in
 * what order. The queue has to be stopped before the fixture's data goes away.
 */
#include "subs/subs_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io_threads.hpp"
#include "probe_parse.hpp"
#include "subs/listing.hpp"
#include "subs/subtitles.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace velta::subs::subs_queue_test {
namespace {

namespace fs = std::filesystem;
using test_fs::names_in;
using test_fs::process_state;
using test_fs::read_lines;
using namespace std::chrono_literals;

// A probe description with a text stream at each of `text` and one picture
// subtitle stream after them.
std::string probe_with(const std::vector<uint32_t>& text) {
    ProbeInfo info;
    info.container = Container::mkv;
    auto stream = [](uint32_t index, std::string codec, bool is_text) {
        SubtitleStream s;
        s.index = index;
        s.codec = std::move(codec);
        s.text = is_text;
        return s;
    };
    for (uint32_t i : text)
        info.subtitles.push_back(stream(i, "subrip", true));
    // The picture stream is present even when text is empty, so "no-text.mkv" has subtitles, just
    // none that can be extracted as text.
    info.subtitles.push_back(stream(9, "hdmv_pgs_subtitle", false));
    return probe_info_json(info);
}

// Files of a temporary media folder with probe rows, and an ffmpeg stand-in
// that logs the name of every input. Inputs named "hang*" never end, "fail*"
// fail; any other writes a WebVTT file for every output.
class SubsQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(media_);
        fs::create_directories(data_);
        store_.emplace(Store::open(data_).value());
        ffmpeg_ = dir_.path() / "fake-ffmpeg";
        // The first loop takes the argument that follows -i as the input. The name is logged
        // before the case is decided, so a log line proves that a pass has begun, not that it has
        // finished. hang uses exec so that the pid seen by the queue is the sleeping process
        // itself. The last loop writes one file for each argument ending in .vtt, which leaves the
        // .mkv input alone.
        std::ofstream(ffmpeg_)
            << "#!/bin/sh\n"
            << "prev=; for a; do [ \"$prev\" = -i ] && in=$a; prev=$a; done\n"
            << "name=$(basename \"$in\")\n"
            << "echo \"$name\" >> '" << log_.string() << "'\n"
            << "case \"$name\" in\n"
            << "  hang*) exec sleep 30;;\n"
            << "  fail*) exit 1;;\n"
            << "esac\n"
            << "for a; do case \"$a\" in *.vtt) echo WEBVTT > \"$a\";; esac; done\n";
        fs::permissions(ffmpeg_, fs::perms::owner_all);
        subtitles_ = Subtitles::open(*store_, data_, data_, ffmpeg_).value();
    }

    // The snapshot given to the queue captures this fixture, so the queue must have ended before
    // the members go. Tests that never start one leave queue_ null, and one test has already
    // stopped it by the time this runs.
    void TearDown() override {
        if (queue_)
            io_.spawn(queue_->stop()).get();
    }

    // A file with modification time `t` and a current probe row listing text
    // streams `text`. The reference holds until the next add unless files_
    // was reserved.
    MediaFile& add(const std::string& name, int64_t t, const std::vector<uint32_t>& text = {2}) {
        std::ofstream(media_ / name) << name;
        MediaFile f;
        // Sixteen hex digits and the closing zero byte. The first file gets 0000000000000001, so
        // ids sort in the order in which files were added.
        char id[17];
        std::snprintf(id, sizeof id, "%016zx", files_.size() + 1);
        f.id = id;
        f.root = SharedPath(media_);
        f.rel = name;
        // The file holds its own name as content, so this is its real size.
        f.size = name.size();
        f.mtime = t;
        files_.push_back(f);
        // Written from the stored entry, so size and mtime agree with the row at first. A test
        // that changes the entry afterwards makes the row out of date.
        set_probe(files_.back(), probe_with(text));
        return files_.back();
    }

    void set_probe(const MediaFile& f, const std::string& info) {
        auto write = [&](Db& db) {
            return db.run(
                "INSERT OR REPLACE INTO probes (id, size, mtime, info, version) "
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                f.id, static_cast<int64_t>(f.size), f.mtime, info, kProbeVersion);
        };
        ASSERT_TRUE(store_->with_connection(write));
    }

    // The snapshot is evaluated anew each time the queue asks, and while visible_ is false it is
    // empty. That lets a test start the queue, prepare a front list or an open stream, and only
    // then let the files appear. visible_ is atomic because the queue's threads read it; files_
    // has no such protection, so files are added before the start.
    void start(SubsQueueOptions options = {}) {
        FilesSnapshot snapshot = [this] {
            if (!visible_.load())
                return std::make_shared<const std::vector<MediaFile>>();
            return std::make_shared<const std::vector<MediaFile>>(files_);
        };
        queue_ =
            SubsQueue::start(io_.executor(), subtitles_, *store_, std::move(snapshot), options);
    }

    // Gives the file's rel and not its id, which lets the expectations name files.
    std::vector<std::string> ids(const std::vector<PassTask>& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks)
            out.push_back(t.file->rel);
        return out;
    }

    std::vector<std::string> ran() const { return read_lines(log_); }
    // Counts passes that have begun. A test that needs their results has to wait for those
    // separately.
    bool wait_for_runs(size_t n) {
        return test_io::spin_until([&] { return ran().size() >= n; });
    }

    test_fs::TempDir dir_{"subs-queue"};
    fs::path media_ = dir_.path() / "media";
    fs::path data_ = dir_.path() / "data";
    fs::path log_ = dir_.path() / "ffmpeg.log";
    fs::path ffmpeg_;
    std::optional<Store> store_;
    std::shared_ptr<Subtitles> subtitles_;
    std::vector<MediaFile> files_;
    std::atomic<bool> visible_{true};
    std::shared_ptr<SubsQueue> queue_;
    test_io::Threads io_{2};
};

TEST_F(SubsQueueTest, PendingAreCurrentProbesWithTextStreamsAndNoOutputYet) {
    // Room for more than the five files below, so the references stale, done and failed survive
    // the later add calls.
    files_.reserve(8);
    add("a.mkv", 1, {2, 4});
    add("no-text.mkv", 2, {});
    MediaFile& stale = add("stale.mkv", 3);
    stale.mtime += 1;  // changed since its probe
    const MediaFile& done = add("done.mkv", 4);
    const MediaFile& failed = add("failed.mkv", 5);
    // The existence of the folder is enough to count as done; it is left empty here.
    fs::create_directories(subtitles_->emb_dir() / pass_name(done));
    // An empty file will do as well: the marker works through its name, not its content.
    std::ofstream(subtitles_->emb_dir() / (pass_name(failed) + ".failed"));

    auto pending = io_.spawn(pending_passes(*store_, files_, subtitles_->emb_dir())).get();
    // The other four drop out for one reason each: no text stream, a row whose mtime 3 no longer
    // matches the file's 4, an extraction folder, and a failure marker.
    ASSERT_EQ(ids(pending), std::vector<std::string>{"a.mkv"});
    EXPECT_EQ(pending[0].streams, (std::vector<uint32_t>{2, 4}));

    // A failed file is tried again once it changes (and is probed again).
    files_[4].mtime += 1000;
    // The mtime went from 5 to 1005, which changes pass_name, so the old marker no longer applies.
    // Without this new row the file would still be left out, as stale.mkv is.
    set_probe(files_[4], probe_with({2}));
    pending = io_.spawn(pending_passes(*store_, files_, subtitles_->emb_dir())).get();
    EXPECT_EQ(ids(pending), (std::vector<std::string>{"a.mkv", "failed.mkv"}));
}

TEST(OrderTasks, FrontListFirstThenNewestFirst) {
    std::vector<MediaFile> files(5);
    const std::vector<int64_t> mtimes{10, 50, 30, 40, 20};
    for (size_t i = 0; i < files.size(); ++i) {
        files[i].id = std::string(15, '0') + std::to_string(i);
        files[i].rel = "f" + std::to_string(i);
        files[i].mtime = mtimes[i];
    }
    std::vector<PassTask> tasks;
    // The tasks point into files, which must therefore not grow from here on.
    for (const auto& f : files)
        tasks.push_back(PassTask{&f, {2}});
    struct Row {
        std::vector<std::string> front;
        std::vector<std::string> expected;
    };
    // By mtime the order is f1 (50), f3 (40), f2 (30), f4 (20), f0 (10). Files in the front list
    // come first in the list's own order, not by age, and an id that matches no task, such as the
    // one ending in ff, is passed over.
    const std::vector<Row> rows{
        {{}, {"f1", "f3", "f2", "f4", "f0"}},
        {{"0000000000000004", "0000000000000000"}, {"f4", "f0", "f1", "f3", "f2"}},
        {{"00000000000000ff", "0000000000000002"}, {"f2", "f1", "f3", "f4", "f0"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> got;
        for (const auto& t : order_tasks(tasks, row.front))
            got.push_back(t.file->rel);
        EXPECT_EQ(got, row.expected);
    }
}

TEST_F(SubsQueueTest, TheFrontListKeepsTheFiftyMostRecent) {
    // No file becomes visible in this test, so the list is examined without any pass running.
    visible_ = false;
    start();
    for (int i = 0; i < 51; ++i)
        queue_->front({"id" + std::to_string(i)});
    auto list = queue_->front_list();
    // After 51 single requests id0, the oldest, has fallen off, which leaves id50 down to id1.
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front(), "id50");
    EXPECT_EQ(list.back(), "id1");
    // A request with several ids keeps their order at the front. id7 and id3 are moved, not
    // doubled, so "new" is the one real addition, and id1 drops off to keep the list at fifty.
    queue_->front({"id7", "new", "id3"});
    list = queue_->front_list();
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 4),
              (std::vector<std::string>{"id7", "new", "id3", "id50"}));
    EXPECT_EQ(std::count(list.begin(), list.end(), "id7"), 1);
}

TEST_F(SubsQueueTest, AFileNamedInFrontIsExtractedNext) {
    files_.reserve(4);
    for (int i = 1; i <= 4; ++i)
        add("f" + std::to_string(i) + ".mkv", i * 1000);
    // With the files visible from the start, the queue might begin with f4, the newest, before the
    // request below is made.
    visible_ = false;
    start();
    visible_ = true;
    // No kick() follows: the request itself has to be enough to get the queue going.
    queue_->front({files_[0].id});
    ASSERT_TRUE(wait_for_runs(4));
    EXPECT_EQ(ran(), (std::vector<std::string>{"f1.mkv", "f4.mkv", "f3.mkv", "f2.mkv"}));
    // Every pass is in place under its name; nothing hidden is left over.
    std::vector<std::string> expected;
    for (const auto& f : files_)
        expected.push_back(pass_name(f));
    std::sort(expected.begin(), expected.end());
    // The fourth log line appears before that pass has written its output, so the final folders
    // need a wait of their own.
    ASSERT_TRUE(test_io::spin_until([&] { return names_in(subtitles_->emb_dir()) == expected; }));
    EXPECT_EQ(io_.spawn(subtitles_->extracted(files_[0])).get(), (std::set<uint32_t>{2}));
}

// A stream stops the pass at once; the pass goes on only once no stream has
// been open for the resume delay, and a stream opened within the delay
// starts the wait over.
TEST_F(SubsQueueTest, StreamsPauseThePassUntilTheyHaveBeenClosedForTheDelay) {
    add("hang.mkv", 1);
    SubsQueueOptions options;
    options.resume_delay = 300ms;
    start(options);
    ASSERT_TRUE(test_io::spin_until([&] { return queue_->running_pid() != 0; }));
    const int pid = queue_->running_pid();
    // Waits until the child sleeps quietly, so that the change to "T" below can only come from the
    // opened streams.
    ASSERT_TRUE(test_io::spin_until([&] { return process_state(pid) == "S"; }));

    // Opened twice and closed twice, because streams are counted: with a mere flag the first close
    // would already start the delay.
    queue_->stream_opened();
    queue_->stream_opened();
    EXPECT_TRUE(test_io::spin_until([&] { return process_state(pid) == "T"; }));
    queue_->stream_closed();
    queue_->stream_closed();
    queue_->stream_opened();  // within the delay: the resumption is off
    // Twice the delay. A resumption left over from the two closes above would have fired by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(process_state(pid), "T");

    // Taken before the close, so the measured time can't come out shorter than the delay the queue
    // has really kept.
    const auto closed = std::chrono::steady_clock::now();
    queue_->stream_closed();
    ASSERT_TRUE(test_io::spin_until([&] { return process_state(pid) != "T"; }));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 300ms);
    EXPECT_EQ(queue_->open_streams(), 0u);

    // The stop kills the pass; it leaves neither a marker nor its folder.
    io_.spawn(queue_->stop()).get();
    EXPECT_TRUE(names_in(subtitles_->emb_dir()).empty());
    EXPECT_EQ(process_state(pid), "");
}

TEST_F(SubsQueueTest, AStreamGuardCountsOneStreamUntilItsLastCopyGoes) {
    visible_ = false;
    start();
    auto guard = queue_->stream_guard();
    // The copy shares the one registration, so the count stays at 1 and drops to 0 only when both
    // handles have been reset.
    auto copy = guard;
    EXPECT_EQ(queue_->open_streams(), 1u);
    guard.reset();
    EXPECT_EQ(queue_->open_streams(), 1u);
    copy.reset();
    EXPECT_EQ(queue_->open_streams(), 0u);
}

TEST_F(SubsQueueTest, NoPassStartsWhileAStreamIsOpen) {
    add("f.mkv", 1);
    SubsQueueOptions options;
    options.resume_delay = 100ms;
    visible_ = false;
    start(options);
    // The stream is opened while the files are still hidden; the other way round a pass could slip
    // in before the queue knows of the stream.
    queue_->stream_opened();
    visible_ = true;
    queue_->kick();
    // Three times the resume delay, so a queue that mistook the open stream for a closed one would
    // have logged a run by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(ran().empty());
    queue_->stream_closed();
    ASSERT_TRUE(wait_for_runs(1));
    EXPECT_EQ(ran(), std::vector<std::string>{"f.mkv"});
}

TEST_F(SubsQueueTest, AFailedPassIsMarkedAndTheQueueGoesOn) {
    files_.reserve(2);
    // The newer of the two, so it runs first and the good file has to come after a failure.
    add("fail.mkv", 2000);
    add("ok.mkv", 1000);
    start();
    ASSERT_TRUE(wait_for_runs(2));
    const auto emb = subtitles_->emb_dir();
    // Two log lines show that both passes began; the folder of ok.mkv shows that the second one
    // has finished.
    ASSERT_TRUE(test_io::spin_until([&] { return fs::exists(emb / pass_name(files_[1])); }));
    EXPECT_EQ(names_in(emb),
              (std::vector<std::string>{pass_name(files_[0]) + ".failed", pass_name(files_[1])}));
}

}  // namespace
}  // namespace velta::subs::subs_queue_test
