// Turning the bytes of a traced write into one safe, readable line: base64 and quoting.
#pragma once

#include <string>
#include <string_view>

namespace dorv::ui {

// Standard base64 with padding. On a fault, the bytes of the whole four-character groups
// before it are kept and the rest is dropped: a damaged event still shows what it can.
std::string decodeBase64(std::string_view in);

// The bytes in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v; other C0
// bytes, DEL and bytes that are not valid UTF-8 as \xHH; printable characters (letters,
// marks, numbers, punctuation, symbols, ASCII space) unchanged; any other character \uHHHH
// or \UHHHHHHHH.
std::string quote(std::string_view bytes);

}  // namespace dorv::ui
