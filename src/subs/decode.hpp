// The text of a subtitle file as UTF-8, whatever it was written in: UTF-16
// with a byte-order mark, UTF-8 with or without one, Windows-1251 or
// ISO-8859-1 (told apart by their byte statistics).
#pragma once

#include <string>
#include <string_view>

namespace velta::subs {

std::string decode_to_utf8(std::string_view bytes);

}  // namespace velta::subs
