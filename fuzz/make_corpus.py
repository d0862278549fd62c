#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small, valid inputs of each target's format, so the fuzzer starts from the paths that
matter (a whole polling round, every command, a good record, settings of each mode, both signal
file forms) instead of finding them by chance. Inputs that once found a fault are added by hand
next to them and are kept.
"""
import json
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def frame(body):
    return bytes(body) + crc16(bytes(body))


def read_reply(words, slave=1, fc=3):
    body = [slave, fc, 2 * len(words)]
    for w in words:
        body += [w >> 8, w & 0xFF]
    return frame(body)


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


REGS = [253, 456, 1, 4, 0, 0, 0, 0, 50, 350, 200, 800, 0, 0, 128, 0x1234, 0x5678, 1, 2]


def read_plan():
    """(start, count) of each reply of a round, from the driver's own table in read_plan.h."""
    with open(os.path.join(HERE, "..", "quelvar", "include", "quelvar", "read_plan.h"), encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("kPlan[]"):]
    table = table[:table.index("};")]
    return [(int(start), int(count)) for start, count in re.findall(r"\{\s*\d+,\s*(\d+),\s*(\d+),", table)]


PLAN = read_plan()


def modbus_reply():
    def exchange(op, start, count, value, reply):
        return bytes([op]) + struct.pack(">HBH", start, count, value) + bytes([len(reply)]) + reply

    slave1_holding = b"\x00"
    round_ = b"".join(exchange(0x10 * (i % 16), s, c, 0, read_reply(REGS[s:s + c])) for i, (s, c) in enumerate(PLAN))
    put("modbus_reply", "read_round", slave1_holding + round_)
    put("modbus_reply", "write_single_echo", slave1_holding + exchange(1, 5, 1, 300, frame([1, 6, 0, 5, 1, 0x2C])))
    put("modbus_reply", "write_multiple_echo",
        slave1_holding + exchange(2, 8, 2, 0, frame([1, 16, 0, 8, 0, 2])))
    put("modbus_reply", "exception_reply", slave1_holding + exchange(0, 0, 1, 0, frame([1, 0x83, 2])))
    put("modbus_reply", "bad_crc", slave1_holding + exchange(0, 0, 1, 0, read_reply([253])[:-1] + b"\x00"))
    put("modbus_reply", "timeout_then_late_reply",
        slave1_holding + exchange(4, 0, 1, 0, b"") + exchange(3, 0, 0, 0, read_reply([253])))
    put("modbus_reply", "input_table_slave_7", bytes([0x80 | 6]) + exchange(0, 0, 4, 0, read_reply(REGS[0:4], slave=7, fc=4)))
    put("modbus_reply", "largest_read", slave1_holding + exchange(0, 0, 125, 0, read_reply(list(range(125)))))


def device_io_control():
    def length(n):
        # The target's length byte: odd b gives b >> 1, even b gives (b >> 1) * 8.
        if n < 128:
            return bytes([2 * n + 1])
        return bytes([2 * (n // 8)])

    def request(pick, payload, out_len):
        return bytes([pick << 2]) + length(len(payload)) + payload + length(out_len)

    codes = {206: 0, 210: 1, 310: 2, 320: 3, 801: 4, 803: 5, 802: 6}
    round_ = bytes([6]) + b"".join(struct.pack(">H", r) for r in REGS)
    w206 = struct.pack("=HH", 5, 300)
    w210 = struct.pack("=HHH", 8, 60, 300)
    put("device_io_control", "round_then_801", round_ + request(codes[801], b"", 1000))
    put("device_io_control", "801_too_small", round_ + request(codes[801], b"", 16))
    put("device_io_control", "803_and_query", round_ + request(codes[803], b"", 8) + request(codes[803], b"", 3) +
        request(codes[802], b"", 4) + request(codes[802], b"", 2))
    put("device_io_control", "206_confirmed", request(codes[206], w206, 0) + bytes([5, 1]) + struct.pack(">HH", 5, 300) +
        request(codes[802], b"", 4))
    put("device_io_control", "210_confirmed", request(codes[210], w210, 0) + bytes([5, 2]) + struct.pack(">HH", 8, 2) +
        request(codes[802], b"", 4))
    put("device_io_control", "310_320_json", request(codes[310], b'{"signal_id":"X"}', 0) +
        request(codes[320], b"not json", 0) + bytes([7, 2]) + request(codes[320], b"not json", 0) +
        request(codes[310], b"", 0))
    put("device_io_control", "206_during_round", bytes([4]) + bytes([5, 0]) + struct.pack(">H", 253) +
        request(codes[206], w206, 0) + bytes([5, 0]) + struct.pack(">H", 9) + request(codes[802], b"", 4))
    put("device_io_control", "mode5_rounds", bytes([7, 2]) + round_ + round_ + request(codes[801], b"", 1000))


def a_record():
    """A whole 49-byte record of data id 12 with REGS, stamped 2024-03-05 07:04:09."""
    record = struct.pack("<I19HHBBBBB", 12, *REGS, 2024, 3, 5, 7, 4, 9)
    assert len(record) == 49
    return record


def load_from_cache():
    record = a_record()
    put("load_from_cache", "record", record)
    put("load_from_cache", "short", record[:48])
    put("load_from_cache", "long", record + b"\x00")
    put("load_from_cache", "empty", b"")
    hot = struct.pack("<I19HHBBBBB", 12, 400, 950, 1, 5, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    put("load_from_cache", "run_of_records", record + hot + record + hot)


def init_setting():
    def put_json(name, flags, value):
        put("init_setting", name, bytes([flags]) + json.dumps(value, ensure_ascii=False).encode())

    rules = {
        "t": {"ID": "K", "SignalName": "温度", "UpValue": "30", "UpReconverValue": "28", "UpAlarmLevel": "2",
              "LowValue": 10, "LowReconverValue": 12, "LowAlarmLevel": 1},
        "h": {"ID": "H", "SignalName": "湿度", "Up2Value": "80", "Up2ReconverValue": "75", "Up2AlarmLevel": "3",
              "Low2Value": "5", "Low2ReconverValue": "8", "Low2AlarmLevel": "1"},
    }
    put_json("mode5_rules", 0x04, {"appSetting": {"b_mode": "5"}, "thresholdSetting": rules})
    put_json("mode3_ids", 0x02, {"appSetting": {"b_mode": 3}, "thresholdSetting": {
        "A": {"SignalName": "X"}, "B": {"NMAlarmID": "1", "ID": "2", "SignalNumber": "3"}, "C": 5}})
    put_json("mode1_ao", 0x01, {"appSetting": {"b_mode": 1}, "aoSetting": {"TEMPSIG01": {
        "absEnable": True, "absDelta": 0.5, "pctEnable": True, "pctDelta": 10, "periodEnable": True,
        "periodMinutes": 5}}, "modbus": {"slave": 1, "table": "holding"}})
    put_json("every_mode", 0xFF, {"thresholdSetting": rules})
    put_json("bad_types", 0x0F, {"appSetting": {"b_mode": [5]}, "thresholdSetting": {"t": {"ID": {}, "SignalName": "温度"}}})
    put_json("modbus_out_of_range", 0x00, {"modbus": {"slave": 300}})
    put("init_setting", "not_an_object", b"\x0f[1, 2, 3]")


def signal_file():
    put("signal_file", "ini_example",
        "[AI]\n温度=TEMPSIG01,温度\n湿度=HUMISIG01,湿度\n[ALARM]\n温度过高告警=TEMPALM01,温度过高告警\n")
    put("signal_file", "yaml_example",
        "AI:\n  温度: TEMPSIG01,温度\n  湿度: HUMISIG01,湿度\nALARM:\n  温度过高告警: TEMPALM01,温度过高告警\n")
    put("signal_file", "ini_blanks_and_comments",
        "; signals\nkey=before\n[AI]\n 温度 = TEMPSIG01 , 温度 \n露点温度=A,B,C\n[OTHER]\nx=y\n[ALARM]\nz=ALM\n")
    put("signal_file", "ini_empty_alarm", "[AI]\n温度=TEMPSIG01,温度\n[ALARM]\n")
    put("signal_file", "yaml_nulls_and_numbers", "AI:\n  温度:\n  12: 345678901,x\nALARM:\n  a: [1, 2]\n")
    put("signal_file", "yaml_flow", "{AI: {温度: 'TEMPSIG01,温度'}, ALARM: {}}\n")
    put("signal_file", "empty", b"")


def json_text():
    # The target's tree format (tests/support/json_values.h): a kind byte, then what the kind
    # needs. Kinds: 6 an edge real, 7 a word through float, 8 a string, 9 an array, 10 an object.
    def obj(*members):
        return bytes([10, len(members)]) + b"".join(members)

    def member(label, value):
        return bytes([label]) + value  # a key byte below 128 picks a live-value label

    def word(w, scaled):
        return bytes([7, w >> 8, w & 0xFF, 1 if scaled else 0])

    def pieces(*picks):
        return bytes([8, 1, len(picks)]) + bytes(picks)

    rest = obj(*(member(i, word(65535 if i % 2 else 253, True)) for i in range(14, 20)))
    put("json_text", "live_values",
        obj(*(member(i, word(i * 97, i < 2)) for i in range(6)), member(6, rest)))
    put("json_text", "odd_strings", obj(member(200, pieces(*range(0, 40, 3)) + pieces(14, 16, 20, 23, 29, 34)),
                                        member(3, pieces(*range(1, 40, 2)))))
    put("json_text", "edge_reals", bytes([9, 5]) + b"".join(bytes([i, 6, 3 * i]) for i in range(5)) +
        bytes([9, 5]) + b"".join(bytes([7 - i, 6, 3 * i + 1]) for i in range(5)))
    put("json_text", "integers", bytes([9, 5]) + b"".join(bytes([i, 4, i]) for i in range(5)) +
        bytes([2]) + b"\x80" + bytes(7) + bytes([3]) + b"\xff" * 8)
    put("json_text", "null", bytes([0]))


def example(*path):
    with open(os.path.join(HERE, "..", "examples", *path), "rb") as f:
        return f.read()


def site_file():
    # The harness's folder holds site.json (an object), deep.json, list.json and empty.json.
    put("site_file", "example", example("site", "site.yaml"))
    put("site_file", "every_key", """lines:
  - name: bus1
    port: /dev/null
    baud: 19200
    parity: odd
    stop_bits: 2
    rs485: true
    timeout_ms: 250
    interval_ms: 0
    min_gap_ms: 5
    late_guard_ms: 400
    devices:
      - {data_id: 11, slave: 1, settings: site.json, workdir: ., table: input}
      - {data_id: 12, slave: 2, settings: {appSetting: {b_mode: 5}, x: [1, ~, "t", 2.5]}}
  - name: sim
    simulated: {frame_log: frames.log}
    devices:
      - data_id: 13
        slave: 247
        simulated: {registers: {0: 253, 18: 65535}, drift: true, drop_every: 3, corrupt_every: 0,
                    exception_every: 5, delay_ms: 10}
mqtt: {host: localhost, port: 1883}
""")
    put("site_file", "bad_settings", """lines:
  - name: a
    simulated: {}
    devices:
      - {data_id: 1, slave: 1, settings: deep.json}
      - {data_id: 2, slave: 1, settings: list.json}
      - {data_id: 3, slave: 3, settings: empty.json}
      - {data_id: 4, slave: 4, settings: missing.json, workdir: nowhere}
  - {name: a, port: x, simulated: {}, baud: 9601, parity: mark, devices: []}
""")
    put("site_file", "not_yaml", "lines: [\n  - {name: 'a\n")


def settings_file():
    for mode in (1, 3, 5):
        put("settings_file", "mode%d" % mode, example("settings", "mode%d.json" % mode))
    put("settings_file", "deep", "[" * 1001 + "]" * 1001)
    put("settings_file", "deep_object", '{"a":' * 1001 + "1" + "}" * 1001)
    put("settings_file", "not_an_object", "[1, 2]")
    put("settings_file", "two_values", '{"a": 1} {"b": 2}')
    put("settings_file", "empty", b"")


def set_message():
    put("set_message", "one", '{"register": 9, "value": 360, "correlation_id": "w-1"}')
    put("set_message", "many", '{"register": 8, "values": [60, 340], "correlation_id": {"a": [1]}}')
    put("set_message", "past_the_end", '{"register": 65535, "values": [1, 2]}')
    put("set_message", "twice", '{"register": 9, "register": 10, "value": 1}')
    put("set_message", "deep", "[" * 1001 + "\n")
    put("set_message", "deep_in_a_string", '{"register": 9, "value": 1, "correlation_id": "' + "[" * 100 + '\\""}')
    put("set_message", "topic", "q/u1/4294967295/set")
    put("set_message", "empty", b"")


def history_file():
    # Small real histories in devhost's schema, in 512-byte pages so the seeds stay small.
    import sqlite3
    import tempfile

    schema = ("CREATE TABLE history(row INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL,"
              " kind INTEGER NOT NULL, stored_at TEXT NOT NULL, stored_unix INTEGER NOT NULL,"
              " record BLOB NOT NULL);"
              "CREATE INDEX history_by_data_id ON history(data_id, row);")
    record = a_record()

    def db(name, rows):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "h.db")
            con = sqlite3.connect(path)
            con.execute("PRAGMA page_size=512")
            con.executescript(schema)
            con.executemany("INSERT INTO history(data_id, kind, stored_at, stored_unix, record)"
                            " VALUES(?, 5156, '2024-03-05 07:04:09', 1709622249, ?)", rows)
            con.commit()
            con.close()
            with open(path, "rb") as f:
                put("history_file", name, f.read())

    db("rounds", [(12, record), (13, record[:48]), (12, record + b"\0"), (12, b"")])
    db("empty_table", [])
    put("history_file", "empty", b"")


if __name__ == "__main__":
    modbus_reply()
    device_io_control()
    load_from_cache()
    init_setting()
    signal_file()
    json_text()
    site_file()
    settings_file()
    set_message()
    history_file()
