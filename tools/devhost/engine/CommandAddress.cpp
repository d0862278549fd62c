/*
 * Sorts command texts by the device they are for, first deciding from the leading two fields
 * whether a text names its device; the first bad text throws and no commands are returned.
 */
#include "devhost/engine/CommandAddress.h"

#include <algorithm>
#include <stdexcept>

namespace devhost {

namespace {

// At most ten digits, so that std::stoul below stays within a 64-bit unsigned long.
bool whole_number(const std::string& s) {
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string field(const std::string& text, std::size_t from) {
    const auto colon = text.find(':', from);
    return text.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
}

}  // namespace

std::map<unsigned, std::vector<Command>> address_commands(const std::vector<std::string>& texts,
                                                          const std::vector<unsigned>& dataIds) {
    std::map<unsigned, std::vector<Command>> out;
    for (const std::string& text : texts) {
        const std::string first = field(text, 0);
        const bool hasSecond = first.size() < text.size();
        const std::string second = hasSecond ? field(text, first.size() + 1) : std::string();
        // With several devices the id is not compared yet, so "801:5" counts as addressed and is
        // then refused for its unknown id 801. With device 7 alone the same text is code 801
        // followed by 5. dataIds must not be empty, as front() is read here.
        const bool addressed = whole_number(first) && hasSecond && whole_number(second) &&
                               (dataIds.size() > 1 || std::stoul(first) == dataIds.front());
        if (!addressed) {
            if (dataIds.size() > 1)
                throw std::invalid_argument("command " + text + ": there are several devices, say which: DATA_ID:CODE[:ARGS]");
            Command c = parse_command(text);
            out[dataIds.front()].push_back(std::move(c));
            continue;
        }
        const unsigned long id = std::stoul(first);
        if (std::find(dataIds.begin(), dataIds.end(), id) == dataIds.end())
            throw std::invalid_argument("command " + text + ": no device with data id " + first);
        Command c = parse_command(text.substr(first.size() + 1));
        // id equals one of the unsigned data ids by now, so the cast loses nothing.
        out[static_cast<unsigned>(id)].push_back(std::move(c));
    }
    return out;
}

}  // namespace devhost
