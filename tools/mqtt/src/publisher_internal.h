// What the parts of the publisher share and the public header keeps out of sight.
#pragma once

#include <cstddef>
#include <string>

namespace mqtt {

// Messages handed to the library and not yet acknowledged, at most.
constexpr std::size_t kWindow = 20;

// The library's reason for a failed call; errno's when the library says so.
std::string library_error(int rc);

// A topic from the broker as a console line may show it.
std::string topic_text(const char* topic);

}  // namespace mqtt
