// Checking one YAML mapping of a site file: its keys against the known ones, and its values by
// kind. Every problem is kept with the line it is on, as "site.yaml:7: key: what".
// Owns the problems found; calls yaml-cpp and common/utf8.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace site {

std::string join(const std::vector<std::string>& parts, const std::string& sep);
// The 1-based line of a node; fallback for a node without a mark.
int line_of(const YAML::Node& n, int fallback);
// A value as a message shows it: the text of a scalar, else "a mapping", "a list", "nothing".
std::string describe(const YAML::Node& n);

class Problems {
public:
    explicit Problems(std::string file) : file_(std::move(file)) {}
    void add(int line, const std::string& key, const std::string& what);
    bool empty() const { return found_.empty(); }
    // In file order; problems of one line in the order they were found.
    std::vector<std::string> list() const;

private:
    std::string file_;
    std::vector<std::pair<int, std::string>> found_;
};

// One mapping of the file. Unknown and repeated keys are reported on construction, named with
// the prefix of a nested block ("simulated.drift"); what names the mapping in messages ("a line").
class Fields {
public:
    Fields(const YAML::Node& map, std::vector<std::string> known, const std::string& what, const std::string& prefix,
           Problems& problems, int fallbackLine);

    bool has(const std::string& key) const { return values_.count(key) != 0; }
    // The value, or an undefined node when the key is absent.
    YAML::Node get(const std::string& key) const;
    // The line of a key's value: its own mark, else its key's, else the mapping's.
    int line(const std::string& key) const;
    int mapLine() const { return line_; }
    void missing(const std::string& key) const;
    void bad(const std::string& key, const std::string& what) const;

private:
    int line_;
    std::string what_;
    std::string prefix_;
    Problems& problems_;
    std::map<std::string, YAML::Node> values_;
    std::map<std::string, int> keyLines_;
};

// Values of one kind: a bad one is reported and gives nothing. Numbers are plain decimal
// scalars; a quoted one is text.
std::optional<long long> whole(const Fields& f, const std::string& key, long long min, long long max,
                               const std::string& range);
std::optional<long long> whole(const Fields& f, const std::string& key, long long min, long long max);
std::optional<bool> boolean(const Fields& f, const std::string& key);
std::optional<std::string> text(const Fields& f, const std::string& key);
std::optional<std::string> one_of(const Fields& f, const std::string& key, const std::vector<std::string>& choices);
bool is_map(const Fields& parent, const std::string& key);

}  // namespace site
