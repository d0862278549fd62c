// Json::Value trees of arbitrary shape and content, built from the input, written by jsoncpp's
// FastWriter and by the driver's JSON text writer: the bytes must be the same, from a fresh
// writer and from one kept across inputs, whose remembered members then come from earlier trees.
#include <string>

#include <json/writer.h>

#include "fuzz_support.h"
#include "quelvar/json_text.h"
#include "support/json_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quelvar_text::JsonTextWriter kept;
    testing_support::ByteStream in(data, size);
    do {
        const Json::Value v = testing_support::build_value(in);
        const std::string want = Json::FastWriter().write(v);
        FUZZ_CHECK(quelvar_text::JsonTextWriter().text(v) == want);
        FUZZ_CHECK(kept.text(v) == want);
        FUZZ_CHECK(kept.text(v) == want);
    } while (!in.empty());
    return 0;
}
