"""A bounded load on brisel serve over loopback: 4 clients send 50 requests each, valid and
invalid bodies mixed, at once. Every response must be well-formed and of the status its body
calls for, none may be lost, and the server must still answer at the end. Prints the latency
figures (p50, p99); asserts nothing about them. Needs BRISEL_PROGRAM and BRISEL_SOURCE_DIR."""

import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time

CLIENTS = 4
REQUESTS = 50
DEADLINE_S = 300  # the whole run stops by itself

program = os.environ["BRISEL_PROGRAM"]
examples = os.path.join(os.environ["BRISEL_SOURCE_DIR"], "examples")
with open(os.path.join(examples, "smart_home.json"), encoding="utf-8") as f:
    TOOLS = [{"type": "function", "function": d} for d in json.load(f)]


def user(text):
    return {"role": "user", "content": text}


ROUND_TRIP = [
    user("turn off the hall lights"),
    {"role": "assistant", "content": None, "tool_calls": [{"id": "call_1", "type": "function",
     "function": {"name": "set_light", "arguments": "{\"room\":\"hall\",\"power\":\"off\"}"}}]},
    {"role": "tool", "tool_call_id": "call_1", "content": "{\"status\":\"ok\"}"},
]

# (kind, method, path, body text or None, expected status)
MIX = [
    ("call", "POST", "/v1/chat/completions",
     json.dumps({"messages": [user("turn off the hall lights")], "tools": TOOLS}), 200),
    ("call", "POST", "/v1/chat/completions",
     json.dumps({"messages": [user("play some jazz")], "tools": TOOLS}), 200),
    ("round trip", "POST", "/v1/chat/completions",
     json.dumps({"messages": ROUND_TRIP, "tools": TOOLS}), 200),
    ("stream", "POST", "/v1/chat/completions",
     json.dumps({"messages": [user("lock the front door")], "tools": TOOLS, "stream": True}), 200),
    ("malformed", "POST", "/v1/chat/completions", "{\"messages\": [", 400),
    ("unknown role", "POST", "/v1/chat/completions",
     json.dumps({"messages": [{"role": "robot", "content": "hi"}]}), 400),
    ("wrong type", "POST", "/v1/chat/completions", json.dumps({"messages": [user(5)]}), 400),
    ("no pending call", "POST", "/v1/chat/completions",
     json.dumps({"messages": [ROUND_TRIP[0], ROUND_TRIP[2]], "tools": TOOLS}), 400),
    ("undeclared tool", "POST", "/v1/chat/completions",
     json.dumps({"messages": [user("hi")], "tools": TOOLS,
                 "tool_choice": {"type": "function", "function": {"name": "fly"}}}), 400),
    ("too large", "POST", "/v1/chat/completions", " " * (1024 * 1024 + 1), 413),
    ("health", "GET", "/health", None, 200),
    ("models", "GET", "/v1/models", None, 200),
]


def problem(kind, status, headers, body, expected):
    """What is wrong with one response, or None."""
    if status == 503:  # a full queue is an answer too, when it says when to come back
        return None if headers.get("Retry-After") else "503 without Retry-After"
    if status != expected:
        return f"status {status}, expected {expected}: {body[:200]!r}"
    if kind == "stream":
        events = [e for e in body.split("\n\n") if e]
        if events[-1] != "data: [DONE]":
            return "stream does not end with [DONE]"
        for e in events[:-1]:
            chunk = json.loads(e.removeprefix("data: "))
            if chunk["object"] != "chat.completion.chunk":
                return "not a chunk"
        return None
    doc = json.loads(body)
    if status >= 400:
        err = doc["error"]
        return None if {"message", "type", "code"} <= err.keys() else "error shape"
    if kind in ("call", "round trip"):
        choice = doc["choices"][0]
        message = choice["message"]
        if choice["finish_reason"] == "tool_calls":
            for call in message["tool_calls"]:
                json.loads(call["function"]["arguments"])
        elif not isinstance(message["content"], str):
            return "no content and no calls"
        if doc["usage"]["total_tokens"] <= 0:
            return "no usage"
    return None


def client(index, port, results, stop_at):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for i in range(REQUESTS):
        if time.monotonic() > stop_at:
            results.append(("deadline", None, "stopped at the deadline"))
            return
        kind, method, path, body, expected = MIX[(index * 7 + i) % len(MIX)]
        headers = {"Content-Type": "application/json"} if body is not None else {}
        start = time.monotonic()
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            text = response.read().decode("utf-8")
            elapsed = time.monotonic() - start
            wrong = problem(kind, response.status, response.headers, text, expected)
            if response.status == 413 or response.getheader("Connection") == "close":
                conn.close()
        except (OSError, http.client.HTTPException, ValueError, KeyError, IndexError) as e:
            elapsed, wrong = time.monotonic() - start, f"{type(e).__name__}: {e}"
            conn.close()
        results.append((kind, elapsed, wrong))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))] if ordered else float("nan")


def main():
    server = subprocess.Popen([program, "serve", "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        port = int(re.search(r"http://127\.0\.0\.1:(\d+)", line).group(1))
        results, threads = [], []
        stop_at = time.monotonic() + DEADLINE_S
        started = time.monotonic()
        for index in range(CLIENTS):
            threads.append(threading.Thread(target=client, args=(index, port, results, stop_at)))
            threads[-1].start()
        for t in threads:
            t.join()
        wall = time.monotonic() - started
        failures = [(kind, wrong) for kind, _, wrong in results if wrong]
        lost = CLIENTS * REQUESTS - len(results)
        for kind, wrong in failures[:20]:
            print(f"FAIL {kind}: {wrong}")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/health")
        alive = conn.getresponse().status == 200 and server.poll() is None
        print(f"{len(results)} responses in {wall:.1f} s from {CLIENTS} clients, {lost} lost, "
              f"server {'alive' if alive else 'DEAD'} at the end")
        engine = [e for kind, e, _ in results if e is not None and kind in ("call", "round trip", "stream")]
        other = [e for kind, e, _ in results if e is not None and kind not in ("call", "round trip", "stream")]
        for name, values in (("engine requests", engine), ("refusals and reads", other),
                             ("all", engine + other)):
            print(f"latency of {name} ({len(values)}): p50 {percentile(values, 50) * 1000:.1f} ms, "
                  f"p99 {percentile(values, 99) * 1000:.1f} ms")
        bad = len(failures) + lost + (0 if alive else 1)
        print(f"{len(results) - len(failures)} passed, {bad} failed")
        return 0 if bad == 0 else 1
    finally:
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
