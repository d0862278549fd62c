// A numeric locale whose decimal point is a comma, set for the C library while the object lives.
// A system without one gets it generated with localedef into a temporary folder that LOCPATH
// names; where even that fails, reason() says why and the test skips.
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace testing_support {

class CommaLocale {
public:
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
            if (std::setlocale(LC_NUMERIC, name) != nullptr) return;
        char dir[] = "/tmp/comma-locale-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            reason_ = "no comma locale, and no folder to generate one in";
            return;
        }
        dir_ = dir;
        const std::string command = "localedef -i de_DE -f UTF-8 " + dir_ + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            reason_ = "no comma locale on this system, and localedef could not generate de_DE.UTF-8";
            return;
        }
        setenv("LOCPATH", dir_.c_str(), 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr)
            reason_ = "de_DE.UTF-8 generated with localedef, but the C library does not take it";
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        if (dir_.empty()) return;
        unsetenv("LOCPATH");
        std::system(("rm -rf " + dir_).c_str());
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // Empty when the comma locale is set.
    const std::string& reason() const { return reason_; }

private:
    std::string dir_;
    std::string reason_;
};

}  // namespace testing_support
