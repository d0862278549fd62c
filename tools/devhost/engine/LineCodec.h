// How a link's frames are carried when the bytes on its descriptor are not the RTU frames
// themselves (Modbus TCP): each request as it goes out, and what comes in as the RTU bytes the
// master reads. Owns nothing; calls nothing.
#pragma once

#include <string>
#include <vector>

namespace devhost {

class LineCodec {
public:
    virtual ~LineCodec() = default;
    // The bytes that carry the request frame on the line; none when it cannot be carried (the
    // request then goes unanswered).
    virtual const std::vector<unsigned char>& wire(const std::vector<unsigned char>& frame) = 0;
    // n bytes read from the line: the RTU bytes they bring (maybe none) appended to rtu; why the
    // line can be read no more, or empty.
    virtual std::string take(const unsigned char* data, unsigned n, std::vector<unsigned char>& rtu) = 0;
};

}  // namespace devhost
