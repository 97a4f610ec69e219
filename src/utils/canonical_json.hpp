#pragma once
// The one JSON form whose bytes are signed: webhook bodies are encoded here, so sender and receiver agree
// on every byte.
#include <string>

#include <boost/json/value.hpp>

namespace corvessa::inline utils {

// JSON without insignificant blanks, object keys in ascending byte order at every level, and "<", ">",
// "&", U+2028 and U+2029 written as \u escapes so the text is safe to embed anywhere. Bytes that form no
// UTF-8 character become U+FFFD. The exact bytes are what receivers check the signature against.
std::string SortedCompactJSON(const boost::json::value& v);

}  // namespace corvessa::inline utils
