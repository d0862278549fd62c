// A publisher in its own process: connects to the broker on 127.0.0.1:<port> under <prefix>,
// publishes one state, writes "ready" on standard output once the broker has it, then waits to
// be killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "mqtt/publisher.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mqtt_publish_child PORT PREFIX\n");
        return 2;
    }
    mqtt::Settings s;
    s.unitId = "u1";
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = std::atoi(argv[1]);
    s.prefix = argv[2];
    mqtt::finish(s, "child");
    mqtt::Publisher publisher(s);
    Json::Value live;
    live["温度"] = 21.5;
    publisher.state(1, live, std::chrono::system_clock::now());
    if (!publisher.drain(std::chrono::seconds(10))) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
