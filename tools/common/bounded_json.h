// Parsing a JSON text from outside (a settings file, a message from the network) inside a size
// and a nesting limit, so that no input can make the reader throw or recurse without end.
// Owns the limits; calls jsoncpp only.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

namespace qtools {

struct JsonLimits {
    std::size_t maxBytes;
    unsigned maxDepth;  // arrays and objects inside one another
};

enum class JsonParse { Ok, TooLong, TooDeep, Invalid };

// The value of text, or why not with the reason on one line in error ("longer than 16384
// bytes", "nested deeper than 32 levels", the reader's own report flattened). Never throws.
JsonParse parse_bounded_json(const std::string& text, const JsonLimits& limits, Json::Value& out, std::string& error,
                        bool rejectDupKeys = false);

}  // namespace qtools
