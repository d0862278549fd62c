// What the built quelvar.so exports, what it leaves to the host library, and what it loads, in
// both forms: linked with the stand-in host library, or taking the host from the process.
// Read from the files themselves with the toolchain's nm and readelf.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#ifndef QUELVAR_NM
// Used when the build names no tool; the shell that popen starts then looks it up on the PATH.
#define QUELVAR_NM "nm"
#endif
#ifndef QUELVAR_READELF
#define QUELVAR_READELF "readelf"
#endif

namespace {

// Runs the command in a shell and returns its output by lines, without the newlines. A failure is
// reported to the running test, but the lines read so far are still returned.
std::vector<std::string> run_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string line;
    char buf[4096];
    // fgets gives at most 4095 characters at a time, and demangled names can be longer, so pieces
    // are joined until one ends in a newline.
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    // The exit status is the only sign of a missing tool or file, as stderr is dropped. Without
    // this check, empty output would satisfy the tests that look for unwanted symbols.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

struct Symbol {
    char type;
    std::string name;  // without a version suffix
};

// nm lines: "<address> <type> <name>" for defined symbols, "<blanks> <type> <name>" otherwise.
std::vector<Symbol> symbols(const std::string& path, const std::string& options) {
    std::vector<Symbol> out;
    for (const std::string& line : run_lines(std::string(QUELVAR_NM) + " " + options + " '" + path + "'")) {
        std::size_t pos = 0;
        if (line.empty()) continue;
        // A defined symbol's line starts with its address, so the search for the type starts at
        // the blank after it. In "0000000000001139 T get_providers" that blank is at 16, the type
        // at 17 and the name from 19.
        if (line[0] != ' ') pos = line.find(' ');
        pos = line.find_first_not_of(' ', pos);
        // Skips lines with no type column, and keeps the substr below within the line.
        if (pos == std::string::npos || pos + 2 > line.size()) continue;
        Symbol s{line[pos], line.substr(pos + 2)};
        const std::size_t at = s.name.find('@');
        if (at != std::string::npos) s.name.erase(at);
        out.push_back(s);
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct Form {
    const char* name;
    const char* path;
    bool fromProcess;  // no NEEDED entry for the host library
};

// Each TEST_P below runs once for each Form, on that form's file.
class PluginBinary : public ::testing::TestWithParam<Form> {
protected:
    // The member hides the free function of the same name, hence the :: in the call.
    std::vector<Symbol> symbols(const std::string& options) const { return ::symbols(GetParam().path, options); }
};

}  // namespace

// The form's name ends the test's name, so it must be unique and hold only letters, digits and
// underscores. The "built" plug-in may be of either kind, as the build's macro says; the "process"
// one always takes the host from the process.
INSTANTIATE_TEST_SUITE_P(Forms, PluginBinary,
                         ::testing::Values(Form{"built", QUELVAR_PLUGIN_PATH, QUELVAR_PLUGIN_FROM_PROCESS != 0},
                                           Form{"process", QUELVAR_PROCESS_PLUGIN_PATH, true}),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

TEST_P(PluginBinary, ExportsGetProvidersAndNothingElseOfItsOwn) {
    const auto defined = symbols("-D --defined-only");
    // Fatal, because defined[0] is read below.
    ASSERT_EQ(defined.size(), 1u) << "first: " << (defined.empty() ? "" : defined[0].name);
    // The names are not demangled here, so a match also means that the function has C linkage.
    EXPECT_EQ(defined[0].name, "get_providers");
    EXPECT_EQ(defined[0].type, 'T');
}

TEST_P(PluginBinary, HostClassesAreLeftToTheHostLibrary) {
    // The host's device classes, the controller and the host's free functions.
    const std::vector<std::string> hostScopes = {"VDeviceInterface::", "SMDVDevice::", "SMDSPDevice::",
                                                 "SPModbus::", "SMDController::", "JsonEventController::"};
    // The parenthesis keeps a longer name with the same beginning from matching.
    const std::vector<std::string> hostFunctions = {"get_ttime(", "to_hex("};
    // The inline members named by the host's interface, which every plug-in compiles.
    const std::vector<std::string> inlineMembers = {
        "VDeviceInterface::VDeviceInterface(",
        "VDeviceInterface::Get_Value(",
        "VDeviceInterface::LoadFromCache(std::",
        "VDeviceInterface::DataId(",
        "VDeviceInterface::DeviceType",
        "VDeviceInterface::UseControllerDb(",
        "SMDVDevice::GetChildVDevice(",
        "SMDVDevice::GetAllChildVDevices(",
        "SMDVDevice::controller(",
        "SMDVDevice::BAOSetting::",
        "SPModbus::on_error(",
        "SPModbus::slave(",
        "SPModbus::table(",
    };
    // Matches by prefix: an entry ending in "(" covers all overloads, while "LoadFromCache(std::"
    // covers only those whose first parameter is a std type.
    auto inline_member = [&](const std::string& name) {
        for (const auto& m : inlineMembers)
            if (starts_with(name, m)) return true;
        return false;
    };

    // Without -D this is the full symbol table, so hidden and local symbols count as well as
    // exported ones.
    for (const Symbol& s : symbols("-C --defined-only")) {
        std::string subject = s.name;
        // "vtable for SMDVDevice" becomes "SMDVDevice::", which the scopes above can match.
        for (const char* p : {"vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for "})
            if (starts_with(subject, p)) subject = subject.substr(std::string(p).size()) + "::";
        bool host = false;
        for (const auto& scope : hostScopes) host = host || starts_with(subject, scope);
        for (const auto& f : hostFunctions) host = host || starts_with(subject, f);
        // The whole name is passed, not the subject, so a host class's vtable or typeinfo is never
        // excused as an inline member.
        if (host && !inline_member(s.name)) ADD_FAILURE() << "host code inside the plug-in: " << s.name;
    }

    std::set<std::string> undefined;
    // A set, because the variants of a constructor demangle to the same text; count() is then 0 or
    // 1. The names must match to the letter, parameter types included.
    for (const Symbol& s : symbols("-D -C --undefined-only")) undefined.insert(s.name);
    for (const char* needed : {"SPModbus::process(unsigned char*, unsigned int)", "SPModbus::modbus_read_registers(int, int)",
                               "SPModbus::SPModbus()", "SMDSPDevice::RefreshStatus()", "SMDSPDevice::Reset()"}) {
        EXPECT_EQ(undefined.count(needed), 1u) << needed << " should come from the host library";
    }
}

TEST_P(PluginBinary, LoadsTheSharedLibrariesItUses) {
    std::vector<std::string> needed;
    for (const std::string& line : run_lines(std::string(QUELVAR_READELF) + " -d '" + GetParam().path + "'")) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('['), close = line.find(']');
        // Takes the library's name from between the brackets. needs() compares only its beginning,
        // so the version after ".so" does not matter.
        if (open != std::string::npos && close != std::string::npos) needed.push_back(line.substr(open + 1, close - open - 1));
    }
    auto needs = [&](const std::string& prefix) {
        for (const auto& n : needed)
            if (starts_with(n, prefix)) return true;
        return false;
    };
    // Checked both ways: the linked form must name the host library, and the other must not.
    EXPECT_EQ(needs("libsmdhost.so"), !GetParam().fromProcess);
    EXPECT_TRUE(needs("libjsoncpp.so"));
    EXPECT_TRUE(needs("libyaml-cpp.so"));

    // Nothing of jsoncpp or yaml-cpp is linked in: what the plug-in calls of them is resolved at
    // load time.
    std::set<std::string> undefined;
    for (const Symbol& s : symbols("-D -C --undefined-only")) undefined.insert(s.name);
    // The spelling with std::__cxx11 is that of libstdc++'s newer string ABI; a plug-in built with
    // the older one would not match.
    EXPECT_EQ(undefined.count("YAML::LoadFile(std::__cxx11::basic_string<char, std::char_traits<char>, "
                              "std::allocator<char> > const&)"),
              1u);
    EXPECT_EQ(undefined.count("Json::Value::Value(Json::ValueType)"), 1u);
    for (const Symbol& s : symbols("-C --defined-only")) {
        // Only these functions are looked for; other inline code from the libraries' headers is
        // not reported.
        for (const char* library : {"Json::Value::Value(", "Json::Value::~Value(", "Json::Reader::parse(",
                                    "Json::FastWriter::write(", "YAML::LoadFile(", "YAML::Load(", "YAML::Parser::"}) {
            if (starts_with(s.name, library)) ADD_FAILURE() << "library code inside the plug-in: " << s.name;
        }
    }
}
