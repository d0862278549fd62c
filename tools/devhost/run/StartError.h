// A start-up stage that cannot go on: how the run ends and why. Owns nothing else; calls nothing.
#pragma once

#include <string>

#include "devhost/ExitStatus.h"

namespace devhost {

struct StartError {
    Ending ending;
    std::string message;  // one line or several, each shown after "devhost: "
};

}  // namespace devhost
