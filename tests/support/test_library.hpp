// The library's parts over a store and media folders, wired as the server
// start wires them, on the tests' work pool.
#pragma once

#include "file_access.hpp"
#include "file_index.hpp"
#include "probe_service.hpp"
#include "rescanner.hpp"
#include "roots.hpp"
#include "store.hpp"

#include <filesystem>
#include <memory>
#include <vector>

#include "test_work_pool.hpp"

namespace velta {

struct TestLibrary {
    std::shared_ptr<MediaRoots> roots;
    std::shared_ptr<FileIndex> index;
    std::shared_ptr<FileAccess> files;
    std::shared_ptr<ProbeService> probes;
    std::shared_ptr<Rescanner> rescanner;
};

// Fails as the server start does, with the roots' or the index's error text.
inline Result<TestLibrary> open_test_library(const Store& store,
                                             const std::vector<std::filesystem::path>& media,
                                             std::shared_ptr<WorkPool> work = test_work_pool()) {
    auto roots = MediaRoots::open(store, media);
    if (!roots)
        return fail(roots.error());
    auto index = FileIndex::open(store, work);
    if (!index)
        return fail(index.error());
    TestLibrary lib;
    lib.roots = *roots;
    lib.index = *index;
    lib.files = std::make_shared<FileAccess>(**index);
    lib.probes = std::make_shared<ProbeService>(store);
    lib.rescanner = std::make_shared<Rescanner>(store, std::move(work), *roots, *index);
    return lib;
}

}  // namespace velta
