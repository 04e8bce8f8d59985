// Double-quoted strings with backslash escapes, the %q form of the system's texts.
#pragma once

#include <string>
#include <string_view>

namespace dorv::client {

// Quotes s: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes, DEL and bytes that are not
// UTF-8, printable characters unchanged, other characters as \uNNNN or \UNNNNNNNN.
std::string GoQuote(std::string_view s);

}  // namespace dorv::client
