// A scope run in another working directory, the process's own back at its end. Owns the directory
// change; calls nothing. For devhost and the tools that run the driver's file search in a device's
// directory.
#pragma once

#include <string>

namespace qtools {

class InDirectory {
public:
    // Into dir; error() says why when that fails, and the directory is then unchanged. who names
    // the tool in the message when the way back fails.
    InDirectory(const std::string& dir, const char* who);
    ~InDirectory();
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    // Empty once inside.
    const std::string& error() const { return error_; }
    // Back now, before the scope ends: why that failed, empty when back.
    std::string leave();

private:
    int saved_;
    const char* who_;
    std::string error_;
    bool left_ = false;
};

}  // namespace qtools
