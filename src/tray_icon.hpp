// The menu-bar icon as data: a house with a play mark, in points of an
// 18 x 18 image with the origin at the bottom left, drawn black on clear and
// tinted by the system (a template image).
#pragma once

#include <array>

namespace velta::tray_icon {

struct Point {
    double x, y;
};

inline constexpr double kSize = 18.0;
// Roof and walls are open paths stroked with round caps and joins.
inline constexpr double kLineWidth = 1.6;
inline constexpr std::array<Point, 3> kRoof{{{2.5, 9.2}, {9.0, 14.8}, {15.5, 9.2}}};
inline constexpr std::array<Point, 4> kWalls{{{4.5, 10.2}, {4.5, 3.2}, {13.5, 3.2}, {13.5, 10.2}}};
// A closed triangle, filled.
inline constexpr std::array<Point, 3> kPlayMark{{{7.6, 5.4}, {7.6, 9.8}, {11.3, 7.6}}};

}  // namespace velta::tray_icon
