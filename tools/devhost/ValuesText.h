// 801's text read as jsoncpp reads it, for the round line. The text changes every round (its
// update time at least) but most of its members do not: the text is cut into its top-level
// members and only a member whose bytes changed since the last text is parsed again. A text the
// cutting does not follow (comments, trailing bytes, anything but one object) is parsed whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace devhost {

class ValuesText {
public:
    ValuesText();

    // False when the text is not a JSON object; the members read are then none.
    bool read(const std::string& text);
    // The member's value as the last text gave it (of a key given twice, the last); null if none.
    const Json::Value& operator[](std::string_view key) const;

private:
    struct Member {
        std::string raw;  // the member's bytes, key to value
        std::string key;
        Json::Value value;
    };

    // The text's top-level members as byte ranges; false when the text is not one plain object.
    static bool cut(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>>& members);
    bool parse_member(const char* begin, const char* end, Member& into);

    std::unique_ptr<Json::CharReader> reader_;
    std::vector<Member> members_;
    std::vector<std::pair<std::size_t, std::size_t>> ranges_;
    bool whole_ = false;  // read whole into wholeValue_
    Json::Value wholeValue_;
    std::string scratch_;
};

}  // namespace devhost
