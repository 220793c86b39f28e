// How test failures show the playability records: GoogleTest finds these by
// argument-dependent lookup, so they live in the records' own namespace.
#pragma once

#include <ostream>

#include "playability.hpp"

namespace velta {

inline void PrintTo(const WhyNot& w, std::ostream* os) {
    *os << w.reason << "/" << w.detail.value_or("-");
}
inline void PrintTo(const AudioChoice& c, std::ostream* os) {
    *os << c.index << (c.copy ? " copy" : " transcode");
}
inline void PrintTo(const FileNames& n, std::ostream* os) {
    *os << n.name << " in " << n.folder.value_or("(none)");
}

}  // namespace velta
