/*
 * Exercises the list of media folders: how typed text becomes a path, how roots and errors are
 * presented, and how MediaRoots joins the configured folders with those saved in the media_roots
 * table. RootsTest uses real folders and a real store, and drives the coroutines to their end on
 * its own io_context. Many tests compare effective(), the list in memory, with stored_paths(), the
 * table, because add and remove must keep the two in step. HomeOverride changes the environment of
 * the whole process, so nothing else may use HOME on another thread meanwhile.
 */
#include "roots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ordinary_user.hpp"
#include "temp_dir.hpp"

namespace velta::roots_test {
namespace {

namespace fs = std::filesystem;

// Temporary folders named after this test file.
class TempDir : public test_fs::TempDir {
  public:
    TempDir() : test_fs::TempDir("velta-roots") {}
};

// Sets or unsets HOME for one test and restores it afterwards.
class HomeOverride {
  public:
    // Null unsets HOME, which is a different case from setting it to blank text. The old value is
    // copied into a string first, because the pointer from getenv may no longer be valid after
    // setenv.
    explicit HomeOverride(const char* value) {
        if (const char* old = std::getenv("HOME"))
            saved_ = old;
        if (value)
            ::setenv("HOME", value, 1);
        else
            ::unsetenv("HOME");
    }
    ~HomeOverride() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // A copy would restore HOME a second time from its own destructor, perhaps while another
    // override is in force.
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;

  private:
    std::optional<std::string> saved_;
};

// Gives nullopt on success, so a comparison with an expected kind simply fails when a path was
// accepted, instead of reading an error that is not there.
std::optional<RootErrorKind> error_of(const RootResult<fs::path>& r) {
    if (r)
        return std::nullopt;
    return r.error().kind;
}

// White space is cut before the tilde is looked at, so "  ~  " still means HOME. Repeated slashes,
// "." parts and a trailing slash go, but ".." stays: after a symbolic link, removing it as text
// could name another folder. "~tester" is refused, since the tilde is expanded just when it stands
// alone or before a slash.
TEST(NormalizeUserRoot, Table) {
    HomeOverride home("/home/tester");
    struct Case {
        std::string typed;
        std::optional<std::string> expected;  // nullopt: invalid path
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"Movies", std::nullopt},
        {"./Movies", std::nullopt},
        {"~tester/Movies", std::nullopt},
        {"~", "/home/tester"},
        {"  ~  ", "/home/tester"},
        {"~/", "/home/tester"},
        {"~/Movies", "/home/tester/Movies"},
        {"~/Movies/./Kids/", "/home/tester/Movies/Kids"},
        {"/", "/"},
        {"//", "/"},
        {"///", "/"},
        {"//media//films", "/media/films"},
        {"/media/films", "/media/films"},
        {"  /media/films \r\n", "/media/films"},
        {"/media//films/./new/", "/media/films/new"},
        {"/media/../films", "/media/../films"},
        {"/media/films/..", "/media/films/.."},
        // U+00A0 and U+3000 are white space too.
        {"\xC2\xA0/media/films\xE3\x80\x80", "/media/films"},
        {"/media/\xD0\xBA\xD0\xB8\xD0\xBD\xD0\xBE", "/media/\xD0\xBA\xD0\xB8\xD0\xBD\xD0\xBE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("typed: \"" + c.typed + "\"");
        auto r = normalize_user_root(c.typed);
        if (!c.expected) {
            EXPECT_EQ(error_of(r), RootErrorKind::invalid_path);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->native(), *c.expected);
        }
    }
}

// With HOME unset, blank or relative there is no absolute path to build, so the answer is
// invalid_path rather than a path below the current folder.
TEST(NormalizeUserRoot, TildeNeedsUsableHome) {
    // The cast gives the first element the same type as the others; with a bare nullptr the
    // element type of the list could not be deduced.
    for (const char* home : {static_cast<const char*>(nullptr), "", "   ", "relative/home"}) {
        SCOPED_TRACE(home ? std::string("HOME=\"") + home + "\"" : std::string("HOME unset"));
        HomeOverride set(home);
        EXPECT_EQ(error_of(normalize_user_root("~")), RootErrorKind::invalid_path);
        EXPECT_EQ(error_of(normalize_user_root("~/Movies")), RootErrorKind::invalid_path);
        // Absolute paths do not depend on HOME.
        EXPECT_EQ(normalize_user_root("/srv/media").value().native(), "/srv/media");
    }
}

// One U+FFFD (EF BF BD) replaces each stretch that could still have begun a valid character. E2 82
// is a proper start cut short, so both bytes share one mark. C0 never starts a character and ED
// may not be followed by A0, so there each byte gets its own: two marks and three.
TEST(RootText, ReplacesEachInvalidSequence) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/media/films", "/media/films"},
        {"/m/\xF0\x9F\x8E\xAC", "/m/\xF0\x9F\x8E\xAC"},              // four-byte sequence kept
        {"/m/\xFFx", "/m/\xEF\xBF\xBDx"},                            // stray byte
        {"/m/\xE2\x82", "/m/\xEF\xBF\xBD"},                          // truncated at the end
        {"/m/\xE2\x82x", "/m/\xEF\xBF\xBDx"},                        // truncated mid-text
        {"/\xC0\xAF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(root_text(fs::path(in)), out);
}

// nlohmann::json throws from dump() on invalid UTF-8, so the path must be repaired before it goes
// in; here FF becomes EF BF BD. Comparing the whole text also fixes the key order.
TEST(ConfiguredRootJson, KeysInOrderAndPathLenient) {
    const ConfiguredRoot root{fs::path("/m/\xFF"), true, false};
    EXPECT_EQ(to_json(root).dump(),
              "{\"path\":\"/m/\xEF\xBF\xBD\",\"managed\":true,\"readable\":false}");
}

// A database failure goes out under the broader code internal_error. A folder already taken is a
// conflict, 409, while a static root answers 400 like a malformed path.
TEST(RootError, CodesAndStatuses) {
    const std::vector<std::tuple<RootErrorKind, std::string, int>> cases = {
        {RootErrorKind::invalid_path, "invalid_path", 400},
        {RootErrorKind::not_found, "not_found", 404},
        {RootErrorKind::not_directory, "not_directory", 400},
        {RootErrorKind::not_readable, "not_readable", 400},
        {RootErrorKind::already_exists, "already_exists", 409},
        {RootErrorKind::static_root, "static_root", 400},
        {RootErrorKind::database, "internal_error", 500},
    };
    for (const auto& [kind, code, status] : cases) {
        const RootError e(kind);
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.status(), status);
    }
}

// Members are destroyed in reverse order, so the store closes while tmp_ still exists; keep tmp_
// declared first.
class RootsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(data());
        for (const char* name : {"static", "a", "b"})
            fs::create_directories(dir(name));
        std::ofstream(dir("file.mkv")) << "x";
        store_.emplace(open_store());
    }

    fs::path dir(const std::string& name) const { return tmp_.path() / name; }
    fs::path data() const { return tmp_.path() / "data"; }
    std::string text(const std::string& name) const { return dir(name).string(); }

    // Throws because ASSERT macros need a function returning void; googletest reports the
    // exception as a failure of the test.
    Store open_store() const {
        auto s = Store::open(data());
        if (!s)
            throw std::runtime_error(s.error().message);
        return std::move(*s);
    }

    std::shared_ptr<MediaRoots> open_roots(const std::vector<fs::path>& configured) {
        auto r = MediaRoots::open(*store_, configured);
        if (!r)
            throw std::runtime_error(r.error().message);
        return std::move(*r);
    }

    // The context must run before get(): no other thread drives io_, so waiting first would never
    // end. An exception thrown in the task comes out of get().
    template <class T>
    T run(Task<T> task) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        // A context that ran out of work counts as stopped. Without restart(), run() would return
        // at once on the second call and the task would never start.
        io_.restart();
        io_.run();
        return future.get();
    }

    // Gives saved roots distinct times, as adds a millisecond apart would have.
    void stamp(const std::string& path, int64_t added_at) {
        // Changes just the table; a MediaRoots already open keeps its order in memory. value()
        // throws if the statement fails, but a path without a row changes nothing and goes
        // unnoticed.
        store_
            ->with_connection([&](Db& db) {
                return db.run("UPDATE media_roots SET added_at = ?1 WHERE path = ?2", added_at,
                              path);
            })
            .value();
    }

    // Reads the table past MediaRoots, in the order a reopened list has: time first, then path.
    std::vector<std::string> stored_paths() {
        auto rows = store_->with_connection([](Db& db) {
            return db.query_all<std::string>(
                "SELECT path FROM media_roots ORDER BY added_at ASC, path ASC");
        });
        return rows.value();
    }

    static std::vector<std::string> texts(const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths)
            out.push_back(p.string());
        return out;
    }

    TempDir tmp_;
    std::optional<Store> store_;
    asio::io_context io_;
};

TEST_F(RootsTest, EffectiveAndListAreStaticThenSavedInAddOrder) {
    auto roots = open_roots({dir("static")});
    ASSERT_TRUE(run(roots->add(text("b"))));
    ASSERT_TRUE(run(roots->add(text("a"))));

    EXPECT_EQ(texts(roots->effective()),
              (std::vector<std::string>{text("static"), text("b"), text("a")}));
    const auto listed = run(roots->list());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(
        to_json(listed[0]).dump(),
        nlohmann::ordered_json({{"path", text("static")}, {"managed", false}, {"readable", true}})
            .dump());
    EXPECT_EQ(listed[1].path, dir("b"));
    EXPECT_TRUE(listed[1].managed);
    EXPECT_EQ(listed[2].path, dir("a"));
    EXPECT_TRUE(listed[2].managed);
    // Two adds can fall in the same millisecond, and then the path would decide and put a before
    // b. Fixed times make the expected order certain.
    stamp(text("b"), 1);
    stamp(text("a"), 2);
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{text("b"), text("a")}));
}

// Paths are normalized before they are compared, so "static/./" is the root "static". A plain file
// is not_directory, but a path below it is not_found. The checks after the loop show that the
// refusals left no trace in memory or in the table.
TEST_F(RootsTest, AddAnswersEachError) {
    auto roots = open_roots({dir("static")});
    ASSERT_TRUE(run(roots->add(text("a"))));
    const std::vector<std::pair<std::string, RootErrorKind>> cases = {
        {"", RootErrorKind::invalid_path},
        {"a", RootErrorKind::invalid_path},
        {text("static"), RootErrorKind::already_exists},
        {text("static") + "/./", RootErrorKind::already_exists},
        {text("a"), RootErrorKind::already_exists},
        {text("file.mkv"), RootErrorKind::not_directory},
        {text("missing"), RootErrorKind::not_found},
        {text("file.mkv") + "/sub", RootErrorKind::not_found},
    };
    for (const auto& [typed, kind] : cases) {
        SCOPED_TRACE(typed);
        auto r = run(roots->add(typed));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, kind);
    }
    EXPECT_EQ(texts(roots->effective()), (std::vector<std::string>{text("static"), text("a")}));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{text("a")}));
}

// A folder already walked under another root, by any spelling, is refused:
// its files would be listed and probed once per root.
TEST_F(RootsTest, AddRefusesAFolderEqualToInsideOrHoldingARoot) {
    fs::create_directories(dir("static") / "Films");
    fs::create_directories(dir("a") / "inner");
    fs::create_directories(dir("outer") / "b-inside");
    fs::create_directory_symlink(dir("a"), dir("a-link"));
    fs::create_directory_symlink(dir("static") / "Films", dir("films-link"));
    auto roots = open_roots({dir("static")});
    ASSERT_TRUE(run(roots->add(text("a"))));
    // The rows share one list, so an accepted folder is a root for the rows after it. "b/../a" is
    // refused for what it resolves to, as b itself is not a root at that point.
    const std::vector<std::pair<std::string, bool>> cases = {
        {text("b") + "/../a", false},       // the saved root through ".."
        {text("b") + "/../static", false},  // the static root through ".."
        {text("a-link"), false},            // a link to a saved root
        {text("films-link"), false},        // a link into the static root
        {text("static") + "/Films", false},
        {text("a") + "/inner", false},
        {tmp_.path().string(), false},  // holds every root
        {text("outer") + "/b-inside", true},
        {text("b"), true},
    };
    for (const auto& [typed, accepted] : cases) {
        SCOPED_TRACE(typed);
        auto r = run(roots->add(typed));
        if (accepted) {
            EXPECT_TRUE(r) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, RootErrorKind::already_exists);
    }
    // Holding a saved root is refused too: "outer" holds "outer/b-inside".
    auto outer = run(roots->add(text("outer")));
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error().kind, RootErrorKind::already_exists);
    auto stored = stored_paths();
    // Sorted here because the stored order of adds this close together depends on timing.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored,
              (std::vector<std::string>{text("a"), text("b"), text("outer") + "/b-inside"}));
}

TEST_F(RootsTest, AddStoresTheNormalizedPath) {
    auto roots = open_roots({});
    auto added = run(roots->add("  " + tmp_.path().string() + "//./b/  "));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->path, dir("b"));
    EXPECT_TRUE(added->managed);
    EXPECT_TRUE(added->readable);
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{text("b")}));
}

// A link is followed for the check but saved under the path that was typed. "gone" is never
// created, so "dangling" exists as a link and still answers not_found.
TEST_F(RootsTest, AddFollowsSymbolicLinksButKeepsTheLinkPath) {
    fs::create_directory_symlink(dir("a"), dir("link"));
    fs::create_directory_symlink(dir("gone"), dir("dangling"));
    auto roots = open_roots({});
    auto added = run(roots->add(text("link")));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->path, dir("link"));
    auto dangling = run(roots->add(text("dangling")));
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().kind, RootErrorKind::not_found);
}

using test_user::as_ordinary_user;

// Root is not held back by permission bits, hence as_ordinary_user. For a/inner the lookup itself
// is denied, and that must answer not_readable, not not_found, because the folder does exist.
TEST_F(RootsTest, UnreadableFolderIsRefused) {
    fs::create_directory(dir("a") / "inner");
    // Only the folder's own bits keep the ordinary user out: the folder it is in may be searched.
    fs::permissions(tmp_.path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    fs::permissions(dir("a"), fs::perms::none);
    auto roots = open_roots({});
    as_ordinary_user([&] {
        // Shows that this user can get through the temporary folder at all; otherwise the refusals
        // below might not be due to a.
        EXPECT_TRUE(is_readable_dir(dir("b")));
        // The folder itself cannot be listed; the one inside cannot even be looked at.
        for (const auto& typed : {text("a"), text("a") + "/inner"}) {
            SCOPED_TRACE(typed);
            auto r = run(roots->add(typed));
            // A failing ASSERT leaves just the lambda, so the permissions are still restored
            // below.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, RootErrorKind::not_readable);
            EXPECT_FALSE(is_readable_dir(typed));
        }
    });
    // Put back so that the contents of the folder can be removed afterwards.
    fs::permissions(dir("a"), fs::perms::owner_all);
}

TEST_F(RootsTest, ReadableDirChecks) {
    EXPECT_TRUE(is_readable_dir(dir("a")));
    EXPECT_FALSE(is_readable_dir(dir("file.mkv")));
    EXPECT_FALSE(is_readable_dir(dir("missing")));
    // A NUL byte must not let the check look at the shorter path before it.
    const fs::path with_nul(text("a") + std::string(1, '\0') + "x");
    // C calls such as stat end the path at the NUL and would look at "a", a readable folder, and
    // so answer true.
    EXPECT_FALSE(is_readable_dir(with_nul));
    EXPECT_EQ(validate_readable_dir(with_nul).error().kind, RootErrorKind::not_found);
}

// remove() has three outcomes: an error for a static or malformed path, false for a path that is
// not saved, and true when a saved root was taken out. Removing a twice gives true, then false.
// The slash after "static" shows that paths are normalized here as well.
TEST_F(RootsTest, RemoveStaticUnknownAndSaved) {
    auto roots = open_roots({dir("static")});
    ASSERT_TRUE(run(roots->add(text("a"))));
    ASSERT_TRUE(run(roots->add(text("b"))));

    auto is_static = run(roots->remove(text("static") + "/"));
    ASSERT_FALSE(is_static);
    EXPECT_EQ(is_static.error().kind, RootErrorKind::static_root);
    auto invalid = run(roots->remove("relative"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, RootErrorKind::invalid_path);
    EXPECT_EQ(run(roots->remove(text("never-added"))).value(), false);

    EXPECT_EQ(run(roots->remove(text("a"))).value(), true);
    EXPECT_EQ(run(roots->remove(text("a"))).value(), false);
    EXPECT_EQ(texts(roots->effective()), (std::vector<std::string>{text("static"), text("b")}));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{text("b")}));
    // A removed root may be added again.
    EXPECT_TRUE(run(roots->add(text("a"))));
}

// "static" is saved and removed again, so the reload shows that removals reach the table as well
// as adds.
TEST_F(RootsTest, SavedRootsSurviveReopening) {
    {
        auto roots = open_roots({});
        ASSERT_TRUE(run(roots->add(text("b"))));
        ASSERT_TRUE(run(roots->add(text("a"))));
        ASSERT_TRUE(run(roots->add(text("static"))));
        ASSERT_TRUE(run(roots->remove(text("static"))).value());
        stamp(text("b"), 1);
        stamp(text("a"), 2);
    }
    // Closed explicitly, because emplace(open_store()) on its own would open the new store while
    // the old one was still alive.
    store_.reset();
    store_.emplace(open_store());
    auto reopened = open_roots({});
    EXPECT_EQ(texts(reopened->effective()), (std::vector<std::string>{text("b"), text("a")}));
}

// The rows go straight into the table, past the checks in add, so made-up paths will do. "/y" and
// "/z" share time 5 and are ordered by path; "/x" at 9 comes last.
TEST_F(RootsTest, LoadOrdersByAddedAtThenPath) {
    store_->with_connection([](Db& db) {
        for (auto [path, at] : {std::pair{"/z", 5}, std::pair{"/x", 9}, std::pair{"/y", 5}})
            db.run("INSERT INTO media_roots (path, added_at) VALUES (?1, ?2)", path, at).value();
    });
    EXPECT_EQ(texts(open_roots({})->effective()), (std::vector<std::string>{"/y", "/z", "/x"}));
}

// The folder is configured twice and saved once. The configured entry wins, so the single one left
// is not managed and remove() would refuse it.
TEST_F(RootsTest, EachPathOnceAcrossStaticAndSaved) {
    store_->with_connection([&](Db& db) {
        db.run("INSERT INTO media_roots (path, added_at) VALUES (?1, 1)", text("static")).value();
    });
    // Configured twice, once with a trailing "/" and a "." component.
    auto roots = open_roots({dir("static"), tmp_.path() / "." / "static/"});
    EXPECT_EQ(texts(roots->effective()), (std::vector<std::string>{text("static")}));
    const auto listed = run(roots->list());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].managed);
}

// Readability is looked up when the list is made, not remembered from the add, and a folder that
// has gone keeps its place in the list.
TEST_F(RootsTest, ListShowsDisappearedSavedRootAsUnreadable) {
    auto roots = open_roots({});
    ASSERT_TRUE(run(roots->add(text("a"))));
    fs::remove(dir("a"));
    const auto listed = run(roots->list());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, dir("a"));
    EXPECT_TRUE(listed[0].managed);
    EXPECT_FALSE(listed[0].readable);
}

// With the table dropped, both statements fail. The list in memory may change only once the table
// has: b must not appear and a must not vanish.
TEST_F(RootsTest, DatabaseFailureLeavesTheListUnchanged) {
    auto roots = open_roots({});
    ASSERT_TRUE(run(roots->add(text("a"))));
    store_->with_connection([](Db& db) { db.exec("DROP TABLE media_roots").value(); });

    auto added = run(roots->add(text("b")));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, RootErrorKind::database);
    EXPECT_NE(added.error().message.find("media_roots"), std::string::npos)
        << added.error().message;
    auto removed = run(roots->remove(text("a")));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, RootErrorKind::database);
    EXPECT_EQ(texts(roots->effective()), (std::vector<std::string>{text("a")}));
}

// Both tasks are queued before the context runs, so their steps may interleave, and the duplicate
// check has to hold until the write is done. "a/" normalizes to "a", so one add succeeds and the
// other is refused. io_ has not run yet, so no restart() is needed.
TEST_F(RootsTest, ConcurrentAddsOfOnePathListItOnce) {
    auto roots = open_roots({});
    auto first = asio::co_spawn(io_, roots->add(text("a")), asio::use_future);
    auto second = asio::co_spawn(io_, roots->add(text("a") + "/"), asio::use_future);
    io_.run();
    const int succeeded = (first.get() ? 1 : 0) + (second.get() ? 1 : 0);
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(texts(roots->effective()), (std::vector<std::string>{text("a")}));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{text("a")}));
}

}  // namespace
}  // namespace velta::roots_test
