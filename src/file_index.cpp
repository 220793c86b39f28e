#include "file_index.hpp"

#include "scan.hpp"
#include "stored_reading.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>

namespace velta {
namespace {

// Rows of the files table parsed as one piece of work. The reading thread
// copies each row's texts to the end of one buffer instead of into strings
// of its own: a row then costs it no allocation, and the parse frees none
// of its memory (the buffers go back to the reader for the next chunks).
constexpr size_t kReloadChunk = 2048;
constexpr std::string_view kRows = "SELECT id, root, rel, size, mtime, reading FROM files";
struct RowChunk {
    struct Text {
        size_t at = 0, size = 0;
    };
    struct Row {
        Text id, rel, reading;
        const SharedPath* root = nullptr;  // one path object per root, shared by its files
        uint64_t size = 0;
        int64_t mtime = 0;
    };
    size_t first = 0;  // the list position of the first row
    std::vector<Row> rows;
    std::string text;

    std::string_view at(Text t) const { return std::string_view(text).substr(t.at, t.size); }
    Text add(const unsigned char* data, int size) {
        Text t{text.size(), size > 0 && data != nullptr ? static_cast<size_t>(size) : 0};
        text.append(reinterpret_cast<const char*>(data), t.size);
        return t;
    }
};

// Parses each row's reading into files[first + i] and marks those that parse.
void parse_chunk(const RowChunk& chunk, std::vector<MediaFile>& files, std::vector<char>& parsed) {
    for (size_t i = 0; i < chunk.rows.size(); ++i) {
        const RowChunk::Row& r = chunk.rows[i];
        auto stored = parse_stored_reading(chunk.at(r.reading));
        if (!stored)
            continue;
        MediaFile& f = files[chunk.first + i];
        f.id = chunk.at(r.id);
        f.root = *r.root;
        f.rel = chunk.at(r.rel);
        f.size = r.size;
        f.mtime = r.mtime;
        f.reading = std::move(stored->file);
        f.nfo = std::move(stored->nfo);
        f.nfo_id = stored->nfo_id;
        f.nfo_kind = stored->nfo_kind;
        f.nfo_read = stored->nfo_read;
        f.subs = std::move(stored->subs);
        parsed[chunk.first + i] = 1;
    }
}

// Chunks waiting to be parsed, in reading order. Pool jobs each parse one;
// the reader parses them itself when the pool falls behind or refuses jobs,
// and at the end takes what is still queued, so it never waits for a free
// pool thread. A job that comes after the end finds nothing and touches
// neither the chunks nor the list.
class ChunkQueue {
  public:
    ChunkQueue(std::vector<MediaFile>& files, std::vector<char>& parsed)
        : files_(files), parsed_(parsed) {}

    // `chunk` stays in place until drain() or finish() has returned.
    void push(RowChunk& chunk) {
        std::lock_guard lock(mutex_);
        queue_.push_back(&chunk);
        ++unfinished_;
    }
    // Chunks queued or being parsed.
    size_t unfinished() const {
        std::lock_guard lock(mutex_);
        return unfinished_;
    }
    // Parses the oldest queued chunk; false when none is queued.
    bool parse_one() {
        RowChunk* chunk = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                return false;
            chunk = queue_.front();
            queue_.pop_front();
        }
        std::exception_ptr failed;
        try {
            parse_chunk(*chunk, files_, parsed_);
        } catch (...) {
            failed = std::current_exception();
        }
        chunk->rows.clear();
        chunk->text.clear();
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(*chunk));
        if (failed && !error_)
            error_ = failed;
        if (--unfinished_ == 0)
            idle_.notify_all();
        return true;
    }
    // A chunk to fill, with the buffers of a parsed one when there is one.
    RowChunk take_spare() {
        std::lock_guard lock(mutex_);
        if (spare_.empty())
            return {};
        RowChunk chunk = std::move(spare_.back());
        spare_.pop_back();
        return chunk;
    }
    // Parses what is still queued and waits for the chunks being parsed.
    void drain() {
        while (parse_one()) {
        }
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return unfinished_ == 0; });
    }
    // drain(), then rethrows the first exception a parse threw.
    void finish() {
        drain();
        std::lock_guard lock(mutex_);
        if (error_)
            std::rethrow_exception(error_);
    }

  private:
    std::vector<MediaFile>& files_;
    std::vector<char>& parsed_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<RowChunk*> queue_;
    std::vector<RowChunk> spare_;  // parsed and emptied, capacity kept
    size_t unfinished_ = 0;
    std::exception_ptr error_;
};

}  // namespace

FileIndex::FileIndex(Store store, std::shared_ptr<WorkPool> work)
    : store_(std::move(store)), work_(std::move(work)), index_(std::make_shared<Index>()) {}

Result<std::shared_ptr<FileIndex>> FileIndex::open(Store store, std::shared_ptr<WorkPool> work) {
    auto index = std::make_shared<FileIndex>(std::move(store), std::move(work));
    if (auto r = index->reload(); !r)
        return fail(r.error());
    return index;
}

Result<void> FileIndex::reload() {
    // Rows are read under the connection lock a chunk at a time; the pool
    // parses each chunk's readings straight into its place in the list while
    // the next chunk is read. At most a few chunks wait at once, so the row
    // texts of the whole table never coexist.
    Index index;
    std::vector<char> parsed;
    std::deque<RowChunk> chunks;        // grows at the back only: references stay
    std::deque<SharedPath> root_paths;  // the same: the rows point to them
    auto queue = std::make_shared<ChunkQueue>(index.files, parsed);
    // However the reading ends, no parse is left running into the chunks.
    struct Drained {
        ChunkQueue& queue;
        ~Drained() { queue.drain(); }
    } drained{*queue};
    const size_t most_waiting = 2 * (work_->threads() + 1);

    size_t loaded = 0;
    auto load = [&](Db& db) -> Result<void> {
        auto count = db.query_one<int64_t>("SELECT count(*) FROM files");
        if (!count)
            return fail(count.error());
        const auto total = static_cast<size_t>(std::max<int64_t>(0, count->value_or(0)));
        index.files.resize(total);
        parsed.assign(total, 0);
        auto stmt = db.prepare(kRows);
        if (!stmt)
            return fail(stmt.error());
        sqlite3_stmt* const rows = stmt->handle();
        std::unordered_map<std::string, const SharedPath*> roots;
        std::string last_root;
        const SharedPath* last_path = nullptr;
        RowChunk* current = &chunks.emplace_back();
        current->rows.reserve(kReloadChunk);
        // The count bounds the list; nothing writes under the lock.
        while (loaded < total) {
            auto more = stmt->step();
            if (!more)
                return fail(more.error());
            if (!*more)
                break;
            // Each text is taken before its length, as SQLite documents it.
            auto text = [rows](int col) {
                const unsigned char* data = sqlite3_column_text(rows, col);
                return std::pair(data, sqlite3_column_bytes(rows, col));
            };
            RowChunk::Row& row = current->rows.emplace_back();
            auto [root_data, root_size] = text(1);
            const std::string_view root(reinterpret_cast<const char*>(root_data),
                                        root_data && root_size > 0 ? root_size : 0);
            if (last_path == nullptr || root != last_root) {
                auto it = roots.find(std::string(root));
                if (it == roots.end())
                    it = roots.emplace(root, &root_paths.emplace_back(std::string(root))).first;
                last_root.assign(root);
                last_path = it->second;
            }
            row.root = last_path;
            auto [id_data, id_size] = text(0);
            row.id = current->add(id_data, id_size);
            auto [rel_data, rel_size] = text(2);
            row.rel = current->add(rel_data, rel_size);
            row.size = static_cast<uint64_t>(sqlite3_column_int64(rows, 3));
            row.mtime = sqlite3_column_int64(rows, 4);
            auto [reading_data, reading_size] = text(5);
            row.reading = current->add(reading_data, reading_size);
            ++loaded;
            if (current->rows.size() == kReloadChunk) {
                queue->push(*current);
                if (!work_->post([queue] { queue->parse_one(); }))
                    queue->parse_one();
                // The pool is behind: parse here rather than hold more rows.
                while (queue->unfinished() > most_waiting && queue->parse_one()) {
                }
                current = &chunks.emplace_back(queue->take_spare());
                current->first = loaded;
                current->rows.reserve(kReloadChunk);
            }
        }
        return {};
    };
    if (auto r = store_.with_connection(load); !r)
        return fail(r.error());
    queue->push(chunks.back());
    queue->finish();
    chunks.clear();

    size_t kept = 0;
    for (size_t i = 0; i < loaded; ++i) {
        if (!parsed[i])
            continue;
        if (kept != i)
            index.files[kept] = std::move(index.files[i]);
        ++kept;
    }
    index.files.resize(kept);
    // Keys view the ids inside the finished list, which never changes again.
    index.by_id.reserve(index.files.size());
    for (size_t i = 0; i < index.files.size(); ++i)
        index.by_id.emplace(index.files[i].id, i);
    auto fresh = std::make_shared<const Index>(std::move(index));
    {
        std::unique_lock lock(index_mutex_);
        fresh.swap(index_);
    }
    fresh.reset();  // the old index, freed outside the lock
    // The row texts were large and short-lived: hand their memory back.
    ::malloc_trim(0);
    call_listeners();
    return {};
}

void FileIndex::notify_unchanged() {
    call_listeners();
}

void FileIndex::call_listeners() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (const auto& l : listeners)
        l();
}

void FileIndex::on_reload(std::function<void()> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

std::shared_ptr<const FileIndex::Files> FileIndex::files() const {
    std::shared_lock lock(index_mutex_);
    return std::shared_ptr<const Files>(index_, &index_->files);
}

std::optional<MediaFile> FileIndex::by_id(std::string_view id) const {
    std::shared_lock lock(index_mutex_);
    auto it = index_->by_id.find(id);
    if (it == index_->by_id.end())
        return std::nullopt;
    return index_->files[it->second];
}

}  // namespace velta
