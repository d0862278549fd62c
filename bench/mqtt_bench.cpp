// Publishing cost per polling round, and reconnection after a broker restart.
//
//   BM_StateMessage        building the state message of one round (twenty live values)
//   BM_EnqueueRound        state + four rule states + one report handed to a publisher whose
//                          broker is away: the caller's cost alone, the queue full and dropping
//   BM_DeliverRound        the same round delivered to a local mosquitto at QoS 1 and waited for;
//                          process CPU (caller, sender and network threads), the broker excluded
//   BM_BrokerRestart       time from a broker restart (stop, start) until the publisher is
//                          connected again, and what it queued meanwhile
#include <benchmark/benchmark.h>

#include <json/value.h>

#include "broker.h"
#include "mqtt/publisher.h"
#include "quelvar/live_values.h"

namespace {

using namespace std::chrono_literals;

// Live values as the driver writes them after a round.
Json::Value live_values(unsigned round) {
    Json::Value v(Json::objectValue);
    for (const auto& row : quelvar_live::kLiveValues) {
        switch (row.conversion) {
        case quelvar_live::Conversion::Scaled: v[row.label] = static_cast<double>((200.0f + round % 100) / 10.0f); break;
        case quelvar_live::Conversion::Plain: v[row.label] = 1.0; break;
        case quelvar_live::Conversion::Baud: v[row.label] = "9600"; break;
        case quelvar_live::Conversion::Alarm: v[row.label] = "正常"; break;
        case quelvar_live::Conversion::Time: v[row.label] = "2026-12-21 12:22:26"; break;
        }
    }
    return v;
}

mqtt::Settings settings(int port) {
    mqtt::Settings s;
    s.unitId = "u1";
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = port;
    s.prefix = "bench/unit";
    mqtt::finish(s, "bench");
    return s;
}

void publish_round(mqtt::Publisher& p, const Json::Value& live, unsigned round) {
    const auto now = std::chrono::system_clock::now();
    p.state(1, live, now);
    static const char* ids[] = {"TEMP001", "TEMP002", "HUMI003", "HUMI004"};
    for (const char* id : ids) p.alarm(1, {id, "温度", 1, round % 50 == 0, "25", ""}, now);
    p.report(1, "TEMPSIG01", 25.3f, now);
}

void BM_StateMessage(benchmark::State& state) {
    const Json::Value live = live_values(1);
    const auto now = std::chrono::system_clock::now();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto m = mqtt::state_message("bench/unit", 1, live, now);
        bytes = m.payload.size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateMessage);

void BM_EnqueueRound(benchmark::State& state) {
    mqtt_test::Broker broker;
    mqtt::Settings s = settings(broker.port());
    broker.stop();  // nobody there: messages stay queued, the oldest states dropped
    mqtt::Publisher publisher(s);
    const Json::Value live = live_values(1);
    unsigned round = 0;
    for (auto _ : state) publish_round(publisher, live, ++round);
    state.counters["dropped"] = static_cast<double>(publisher.status().dropped);
    publisher.stop(0ms);
}
BENCHMARK(BM_EnqueueRound);

void BM_DeliverRound(benchmark::State& state) {
    mqtt_test::Broker broker;
    mqtt::Publisher publisher(settings(broker.port()));
    if (!publisher.wait_for([](auto& s) { return s.connected; }, 10s)) {
        state.SkipWithError("no broker");
        return;
    }
    unsigned round = 0;
    for (auto _ : state) {
        ++round;
        publish_round(publisher, live_values(round), round);
        if (!publisher.drain(10s)) state.SkipWithError("not delivered");
    }
    state.counters["dropped"] = static_cast<double>(publisher.status().dropped);
}
BENCHMARK(BM_DeliverRound)->MeasureProcessCPUTime()->UseRealTime();

void BM_BrokerRestart(benchmark::State& state) {
    mqtt_test::Broker broker;
    mqtt::Publisher publisher(settings(broker.port()));
    if (!publisher.wait_for([](auto& s) { return s.connected; }, 10s)) {
        state.SkipWithError("no broker");
        return;
    }
    std::size_t queued = 0;
    for (auto _ : state) {
        const std::size_t connects = publisher.status().connects;
        const auto t0 = std::chrono::steady_clock::now();
        broker.stop();
        publisher.wait_for([](auto& s) { return !s.connected; }, 10s);
        for (unsigned i = 0; i < 10; ++i) publish_round(publisher, live_values(i), i);  // rounds while away
        queued = publisher.status().queued;
        broker.start();
        if (!publisher.wait_for([&](auto& s) { return s.connects > connects; }, 60s)) state.SkipWithError("no reconnection");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        publisher.drain(10s);
    }
    state.counters["queued_while_away"] = static_cast<double>(queued);
    state.counters["dropped"] = static_cast<double>(publisher.status().dropped);
}
BENCHMARK(BM_BrokerRestart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
