/*
 * Measures a YAML document by walking it with its own stack of nodes and depths, counting a node
 * again each time an alias leads to it. The first limit passed, on nodes, scalar bytes or depth,
 * ends the walk with the line and the reason.
 */
#include "site/YamlBounds.h"

#include <utility>
#include <vector>

#include "site/Fields.h"

namespace site {

std::optional<YamlExcess> exceeds(const YAML::Node& root, const YamlBudget& budget) {
    std::size_t nodes = 0, bytes = 0;
    // Iterative, so that a deep or cyclic document cannot exhaust the stack.
    std::vector<std::pair<YAML::Node, unsigned>> todo{{root, 1}};
    while (!todo.empty()) {
        const YAML::Node n = todo.back().first;
        const unsigned depth = todo.back().second;
        todo.pop_back();
        const int line = line_of(n, 1);
        if (++nodes > budget.maxNodes)
            return YamlExcess{line, "expands past " + std::to_string(budget.maxNodes) +
                                        " values once its aliases are followed"};
        if (n.IsScalar()) {
            bytes += n.Scalar().size();
            if (bytes > budget.maxBytes)
                return YamlExcess{line, "expands past " + std::to_string(budget.maxBytes) +
                                            " bytes of text once its aliases are followed"};
            continue;
        }
        if (!n.IsMap() && !n.IsSequence()) continue;
        // The root has depth 1, so 200 nested containers pass and the 201st is refused; a scalar
        // inside the 200th still passes.
        if (depth > budget.maxDepth)
            return YamlExcess{line, "nested deeper than " + std::to_string(budget.maxDepth) + " levels"};
        for (const auto& item : n) {
            if (n.IsMap()) {
                // Keys are measured as well as values, since a key may itself be a container or an
                // alias.
                todo.emplace_back(item.first, depth + 1);
                todo.emplace_back(item.second, depth + 1);
            } else {
                todo.emplace_back(item, depth + 1);
            }
        }
    }
    return std::nullopt;
}

}  // namespace site
