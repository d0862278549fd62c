// What a YAML document amounts to once its aliases are followed. An alias repeats the node it
// names without copying it, so a few hundred bytes can stand for billions of values (and an
// alias inside its own anchor for endless ones): the site is measured, within a budget, before
// anything walks it. Owns the budget; calls yaml-cpp and Fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

namespace site {

struct YamlBudget {
    std::size_t maxNodes = 250000;           // values after expansion
    std::size_t maxBytes = 16u * 1024u * 1024u;  // scalar text after expansion
    unsigned maxDepth = 200;                 // mappings and lists inside one another
};

struct YamlExcess {
    int line;          // 1-based, of the node where the budget ran out
    std::string what;  // "expands past 250000 values once its aliases are followed", ...
};

// Nothing when the document keeps within the budget. Stops as soon as it does not, so the
// cost is bounded by the budget whatever the document.
std::optional<YamlExcess> exceeds(const YAML::Node& root, const YamlBudget& budget = {});

}  // namespace site
