/*
 * Turns the text of a network port into checked parts and back. parse_port takes off the scheme
 * and hands the rest to parse_endpoint, which cuts the host from the port and checks both; the
 * text() methods join the parts again. A refusal goes through bad(), which throws, so the code
 * after a check can rely on it. No name is resolved here: a well-formed host may still not exist.
 */
#include "net/PortAddress.h"

#include <cctype>

namespace qnet {

namespace {

[[noreturn]] void bad(const std::string& text, const std::string& why) {
    throw PortAddressError("\"" + text + "\": " + why);
}

}  // namespace

std::string Endpoint::text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + service;
}

std::string NetPort::text() const { return (framing == Framing::Rtu ? "tcp://" : "modbus-tcp://") + at.text(); }

Endpoint parse_endpoint(const std::string& text) {
    Endpoint e;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) bad(text, "an IPv6 address needs its closing ]");
        e.host = text.substr(1, close - 1);
        // An address of hex digits, colons and dots, with an interface after % for a link-local one.
        const std::string address = e.host.substr(0, e.host.find('%'));
        // Without a % the zone is set to "x", which passes the check below. "fe80::1%eth0" gives
        // "eth0", while "fe80::1%" gives an empty zone and is refused.
        const std::string zone = address.size() < e.host.size() ? e.host.substr(address.size() + 1) : "x";
        bool zoneOk = !zone.empty();
        for (const char c : zone) zoneOk = zoneOk && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_');
        if (address.find(':') == std::string::npos || address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
            !zoneOk)
            bad(text, "not an IPv6 address in brackets");
        rest = text.substr(close + 1);
        if (rest.empty() || rest[0] != ':') bad(text, "the port must follow the address, as [ADDRESS]:PORT");
        rest.erase(0, 1);
    } else {
        // The last colon splits, so a bare "::1:502" leaves "::1" as the host and gets the message
        // about brackets.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) bad(text, "not HOST:PORT");
        e.host = text.substr(0, colon);
        if (e.host.find(':') != std::string::npos) bad(text, "an IPv6 address goes in brackets, as [ADDRESS]:PORT");
        rest = text.substr(colon + 1);
        if (e.host.empty()) bad(text, "the host is missing");
        for (const char c : e.host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
                bad(text, "the host holds a character a host name cannot have");
    }
    // The digit check and the limit of five characters come first, so stol gets only a short
    // number it can convert.
    if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(rest) > 65535)
        bad(text, "the port must be a number from 0 to 65535");
    // Written anew without leading zeros: "00502" becomes "502" and "000" becomes "0", the form
    // parse_port compares with.
    e.service = std::to_string(std::stol(rest));
    return e;
}

std::optional<NetPort> parse_port(const std::string& text) {
    const auto scheme = text.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    NetPort p;
    const std::string name = text.substr(0, scheme);
    if (name == "tcp")
        p.framing = Framing::Rtu;
    else if (name == "modbus-tcp")
        p.framing = Framing::Mbap;
    else
        bad(text, "a port over the network is tcp://HOST:PORT or modbus-tcp://HOST:PORT");
    try {
        p.at = parse_endpoint(text.substr(scheme + 3));
    } catch (const PortAddressError& e) {
        // Named by the whole port, as it was written.
        const std::string why = e.what();
        bad(text, why.substr(why.find("\": ") + 3));
    }
    if (p.at.service == "0") bad(text, "port 0 cannot be connected to");
    return p;
}

}  // namespace qnet
