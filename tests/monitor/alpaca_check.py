#!/usr/bin/python3
"""velmora monitor's ASCOM Alpaca server, every member the test asks of it
checked against the standard's own OpenAPI definitions (alpaca/): each reply's
status and, for HTTP 200, its JSON against the path's schema; the transaction
ids; the ASCOM errors; and, inside the private network, discovery on UDP.

    alpaca_check.py VELMORA VELMORA_METER_SIM SCHEMA_FOLDER
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

import jsonschema
import yaml

VELMORA, SIM, SCHEMAS = sys.argv[1:4]
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def in_private_network():
    names = sorted(n for _, n in socket.if_nameindex())
    return os.environ.get("VELMORA_PRIVATE_NETWORK") == "1" and names == ["lo", "velmora0", "velmora1"]


def resolved(node, document):
    """The schema with every local $ref put in its place."""
    if isinstance(node, dict):
        if "$ref" in node and node["$ref"].startswith("#/"):
            target = document
            for part in node["$ref"][2:].split("/"):
                target = target[part]
            return resolved(target, document)
        return {k: resolved(v, document) for k, v in node.items()}
    if isinstance(node, list):
        return [resolved(v, document) for v in node]
    return node


DEVICE = yaml.safe_load(open(os.path.join(SCHEMAS, "AlpacaDeviceAPI_v1.yaml")))
MANAGEMENT = yaml.safe_load(open(os.path.join(SCHEMAS, "AlpacaManagementAPI_v1.yaml")))


def operation(path, method):
    """The definition's operation for a concrete path: its own, else the common one."""
    if path.startswith("/management/"):
        return MANAGEMENT, MANAGEMENT["paths"][path][method]
    _, _, device_type, _, member = path.strip("/").split("/")[:5]
    for template in ("/%s/{device_number}/%s" % (device_type, member), "/{device_type}/{device_number}/%s" % member):
        if template in DEVICE["paths"]:
            return DEVICE, DEVICE["paths"][template][method]
    raise KeyError(path)


SERVER_IDS = []


def call(method, path, fields=None, expect=200, error=0, query_case=str.lower):
    """One request; its reply checked against the definition. The JSON, or the text of a 400."""
    fields = dict(fields or {})
    transaction = len(SERVER_IDS) + 1
    fields.setdefault(query_case("ClientTransactionID"), str(transaction))
    fields.setdefault("ClientID", "4242")
    encoded = urllib.parse.urlencode(fields)
    url = "http://127.0.0.1:%d%s" % (PORT, path if path.startswith("/management") else "/api/v1" + path)
    request = urllib.request.Request(url + ("?" + encoded if method == "GET" else ""), method=method,
                                     data=encoded.encode() if method == "PUT" else None)
    if method == "PUT":
        request.add_header("Content-Type", "application/x-www-form-urlencoded")
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            status, body, kind = reply.status, reply.read(), reply.headers.get("Content-Type", "")
    except urllib.error.HTTPError as e:
        status, body, kind = e.code, e.read(), e.headers.get("Content-Type", "")
    what = "%s %s" % (method, path)
    check(status == expect, "%s: HTTP %d, expected %d (%s)" % (what, status, expect, body[:200]))
    if status != 200:
        check(kind.startswith("text/plain") and body.strip() != b"", what + ": a 400 says why in plain text")
        return body.decode()
    document, op = operation(path if path.startswith("/management") else "/api/v1" + path, method.lower())
    schema = resolved(op["responses"]["200"], document)["content"]["application/json"]["schema"]
    value = json.loads(body)
    try:
        jsonschema.Draft202012Validator(schema).validate(value)
    except jsonschema.ValidationError as e:
        check(False, "%s: not as the definition says: %s" % (what, e.message))
    check(value.get("ClientTransactionID") == transaction, what + ": ClientTransactionID echoed")
    server = value.get("ServerTransactionID", 0)
    check(not SERVER_IDS or server > SERVER_IDS[-1], what + ": ServerTransactionID rising")
    SERVER_IDS.append(server)
    check(value.get("ErrorNumber") == error,
          "%s: ErrorNumber %s, expected %s (%s)" % (what, value.get("ErrorNumber"), error, value.get("ErrorMessage")))
    check((value.get("ErrorMessage") == "") == (error == 0), what + ": ErrorMessage with the error, only then")
    return value


work = tempfile.mkdtemp()
sim_port = free_port()
PORT = free_port()
sim = subprocess.Popen([SIM, "--model", "6", "--serial", "3456", "--address", "127.0.0.1", "--port", str(sim_port),
                        "--no-discovery", "--start", "01:00"], stdout=subprocess.DEVNULL)
time.sleep(0.5)
private = in_private_network()
discovery_port = free_port(socket.SOCK_DGRAM) if private else 0
env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"))
monitor = subprocess.Popen([VELMORA, "monitor", "--host", "127.0.0.1:%d" % sim_port, "--host", "127.0.0.1:1",
                            "--every", "0.2", "--timeout", "200", "--out", os.path.join(work, "fleet.csv"),
                            "--lat", "48", "--lon", "11", "--safety-sun", "90", "--alpaca", "127.0.0.1:%d" % PORT,
                            "--alpaca-discovery", str(discovery_port)], stderr=subprocess.PIPE, env=env)
try:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    time.sleep(1.5)  # a few readings: the sky judged clear

    # The Management API: the devices, each meter twice, ids from the serial.
    check(call("GET", "/management/apiversions")["Value"] == [1], "API version 1")
    call("GET", "/management/v1/description")
    devices = call("GET", "/management/v1/configureddevices")["Value"]
    check(sorted((d["DeviceType"], d["DeviceNumber"]) for d in devices) ==
          [("ObservingConditions", 0), ("ObservingConditions", 1), ("SafetyMonitor", 0), ("SafetyMonitor", 1)],
          "one ObservingConditions and one SafetyMonitor a meter: %s" % devices)
    print("configureddevices: " + json.dumps(devices), flush=True)
    # The same id at every start: made from the meter's serial number.
    expected = str(uuid.uuid5(uuid.UUID("6f3b1c52-8a4e-4c1e-9a55-3d2b0e7f4a10"), "serial:3456/observingconditions"))
    check(devices[0]["UniqueID"] == expected, "UniqueID from the serial: %s" % devices[0])

    # Not connected: the sensors say so; the safety monitor is not safe.
    call("GET", "/observingconditions/0/skyquality", error=0x407)
    check(call("GET", "/safetymonitor/0/issafe")["Value"] is False, "not safe while not connected")
    for device in ("observingconditions", "safetymonitor"):
        call("PUT", "/%s/0/connected" % device, {"Connected": "True"})
        check(call("GET", "/%s/0/connected" % device)["Value"] is True, device + " connected")
        call("GET", "/%s/0/connecting" % device)
        for member in ("description", "driverinfo", "driverversion", "interfaceversion", "name", "supportedactions",
                       "devicestate"):
            call("GET", "/%s/0/%s" % (device, member))
        for member in ("action", "commandblind", "commandbool", "commandstring"):
            call("PUT", "/%s/0/%s" % (device, member), {"Action": "x", "Command": "x", "Raw": "false",
                                                        "Parameters": ""}, error=0x400)
        call("PUT", "/%s/0/disconnect" % device)
        check(call("GET", "/%s/0/connected" % device)["Value"] is False, device + " disconnected")
        call("PUT", "/%s/0/connect" % device)
    check(call("GET", "/observingconditions/0/name")["Value"] == "127.0.0.1:%d" % sim_port, "the meter's name")

    quality = call("GET", "/observingconditions/0/skyquality")
    print("skyquality: " + json.dumps(quality), flush=True)
    check(15 < quality["Value"] < 23, "the sky quality is the meter's reading: %s" % quality)
    call("GET", "/observingconditions/0/temperature")
    check(call("GET", "/observingconditions/0/averageperiod")["Value"] == 0, "no averaging")
    call("PUT", "/observingconditions/0/averageperiod", {"AveragePeriod": "0"})
    call("PUT", "/observingconditions/0/averageperiod", {"AveragePeriod": "1.5"}, error=0x401)
    call("PUT", "/observingconditions/0/averageperiod", {"AveragePeriod": "soon"}, expect=400)
    call("PUT", "/observingconditions/0/refresh")
    for sensor in ("SkyQuality", "Temperature"):
        described = call("GET", "/observingconditions/0/sensordescription", {"SensorName": sensor})["Value"]
        check(sensor != "Temperature" or "not the air" in described, "the temperature is the enclosure's")
        check(call("GET", "/observingconditions/0/timesincelastupdate", {"SensorName": sensor})["Value"] < 5,
              "a recent reading")
    call("GET", "/observingconditions/0/timesincelastupdate", {"SensorName": ""})
    call("GET", "/observingconditions/0/sensordescription", {"SensorName": "Humidity"}, error=0x400)
    call("GET", "/observingconditions/0/sensordescription", {"SensorName": "Weather"}, error=0x401)
    call("GET", "/observingconditions/0/sensordescription", expect=400)
    for sensor in ("cloudcover", "dewpoint", "humidity", "pressure", "rainrate", "skybrightness", "skytemperature",
                   "starfwhm", "winddirection", "windgust", "windspeed"):
        call("GET", "/observingconditions/0/" + sensor, error=0x400)
    check(call("GET", "/safetymonitor/0/issafe")["Value"] is True, "a clear night with the sun down is safe")
    # The meter that never answers: connected, not safe, no value.
    call("PUT", "/safetymonitor/1/connected", {"Connected": "true"})
    check(call("GET", "/safetymonitor/1/issafe")["Value"] is False, "a silent meter is not safe")
    call("PUT", "/observingconditions/1/connected", {"Connected": "true"})
    call("GET", "/observingconditions/1/skyquality", error=0x402)

    # Parameter names whatever their case; paths in lower case only.
    call("GET", "/observingconditions/0/timesincelastupdate", {"sensorname": "skyquality"}, query_case=str.upper)
    call("PUT", "/observingconditions/0/connected", {"CONNECTED": "true"})
    call("PUT", "/observingconditions/0/connected", {"Connected": "yes"}, expect=400)
    call("GET", "/observingconditions/2/name", expect=400)
    call("GET", "/observingconditions/x/name", expect=400)
    call("GET", "/telescope/0/name", expect=400)
    call("GET", "/observingconditions/0/NAME", expect=400)
    call("GET", "/observingconditions/0/nosuchmember", expect=400)
    # The metrics server's bounds: a body larger than a form is refused unread.
    big = urllib.request.Request("http://127.0.0.1:%d/api/v1/observingconditions/0/connected" % PORT, method="PUT",
                                 data=b"Connected=true&x=" + b"y" * 8000)
    try:
        urllib.request.urlopen(big, timeout=5)
        check(False, "a large body taken")
    except urllib.error.HTTPError as e:
        check(e.code == 413, "a large body: HTTP %d" % e.code)
    except OSError:
        pass  # the connection closed while the body was still being sent: refused as well

    if private:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.settimeout(3)
            s.sendto(b"alpacadiscovery1", ("255.255.255.255", discovery_port))
            answer, _ = s.recvfrom(256)
            check(json.loads(answer) == {"AlpacaPort": PORT}, "discovery answers the port: %s" % answer)
            print("discovery: " + answer.decode(), flush=True)
    else:
        print("discovery not tried: only inside the private network", flush=True)
finally:
    monitor.terminate()
    _, err = monitor.communicate(timeout=20)
    sim.terminate()
    sim.wait()
    check(b"ASCOM Alpaca at http://127.0.0.1:%d/api/v1/" % PORT in err, "the start line says where: %s" % err[:300])

print("%d replies checked, %d failures" % (len(SERVER_IDS), len(FAILURES)))
sys.exit(1 if FAILURES else 0)
