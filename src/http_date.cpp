/*
 * Parses a date by trying three fixed layouts in turn, built from small readers that take their
 * piece off the front of a string_view and report whether it was there. The readers check shape,
 * and to_time_point checks ranges once a whole layout has matched. Letter case and spacing must
 * match exactly, and text left over at the end makes a layout fail.
 */
#include "http_date.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace velta {

namespace {

// Reads exactly `count` digits, with no sign or padding. The text is shortened on success only,
// but `out` may hold a partial number after a failure.
bool read_digits(std::string_view& text, std::size_t count, int& out) {
    if (text.size() < count)
        return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    text.remove_prefix(count);
    return true;
}

bool read_literal(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal))
        return false;
    text.remove_prefix(literal.size());
    return true;
}

bool read_month(std::string_view& text, int& month) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (read_literal(text, kMonths[i])) {
            month = static_cast<int>(i) + 1;
            return true;
        }
    }
    return false;
}

// "Sun", "Sunday": the name is not checked against the date.
bool read_day_name(std::string_view& text, bool long_form) {
    static constexpr std::array<std::string_view, 7> kShort = {"Mon", "Tue", "Wed", "Thu",
                                                               "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 7> kLong = {
        "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    // The short form also matches the start of "Sunday"; the separator read next by the caller
    // then fails on "day".
    for (auto name : long_form ? std::span<const std::string_view>(kLong)
                               : std::span<const std::string_view>(kShort)) {
        if (read_literal(text, name))
            return true;
    }
    return false;
}

// Takes "08:49:37" apart but accepts 99 in each place, since the limits are applied in
// to_time_point.
bool read_time(std::string_view& text, int& hour, int& minute, int& second) {
    return read_digits(text, 2, hour) && read_literal(text, ":") && read_digits(text, 2, minute) &&
           read_literal(text, ":") && read_digits(text, 2, second);
}

std::optional<std::chrono::system_clock::time_point> to_time_point(int year, int month, int day,
                                                                   int hour, int minute,
                                                                   int second) {
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses dates such as 30 Feb or month day 0. Second 60 is let through for leap seconds,
    // and the sum carries it over: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    {
        // Every layout starts from a fresh copy, because a failed attempt may already have
        // consumed part of its view. Numbers left behind by it do no harm, as a layout that
        // matches sets all six again.
        std::string_view t = text;
        if (read_day_name(t, false) && read_literal(t, ", ") && read_digits(t, 2, day) &&
            read_literal(t, " ") && read_month(t, month) && read_literal(t, " ") &&
            read_digits(t, 4, year) && read_literal(t, " ") && read_time(t, hour, minute, second) &&
            t == " GMT")
            return to_time_point(year, month, day, hour, minute, second);
    }
    {
        std::string_view t = text;
        if (read_day_name(t, true) && read_literal(t, ", ") && read_digits(t, 2, day) &&
            read_literal(t, "-") && read_month(t, month) && read_literal(t, "-") &&
            read_digits(t, 2, year) && read_literal(t, " ") && read_time(t, hour, minute, second) &&
            t == " GMT") {
            // Two-digit years: 70-99 are 19xx, the rest 20xx.
            year += year >= 70 ? 1900 : 2000;
            return to_time_point(year, month, day, hour, minute, second);
        }
    }
    {
        std::string_view t = text;
        if (read_day_name(t, false) && read_literal(t, " ") && read_month(t, month) &&
            read_literal(t, " ")) {
            // The space after the month is already gone, so another one means a padded day: "Nov
            // 6" reads one digit, "Nov 16" reads two. Returning on failure is enough here, as no
            // further layout follows.
            if (read_literal(t, " ")) {
                if (!read_digits(t, 1, day))
                    return std::nullopt;
            } else if (!read_digits(t, 2, day)) {
                return std::nullopt;
            }
            // The year comes last in this form, so the end of the text is checked by t.empty()
            // instead of a closing " GMT".
            if (read_literal(t, " ") && read_time(t, hour, minute, second) &&
                read_literal(t, " ") && read_digits(t, 4, year) && t.empty())
                return to_time_point(year, month, day, hour, minute, second);
        }
    }
    return std::nullopt;
}

}  // namespace velta
