"""What brisel serve adds to one turn: the end-to-end latency of a tool-call request over
loopback HTTP (a kept-alive connection), against the same turn through the C API (the Python
binding: reset, then complete, as the server does for a conversation it does not hold), run
in turn with the requests.
Medians of --repeat runs of each, and of a bare GET /health for the HTTP exchange alone;
prints, asserts nothing.

    python3 bench/serve_overhead.py --program build/brisel --library build/libbrisel.so
"""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "brisel"))
    parser.add_argument("--library", default=os.path.join(ROOT, "build", "libbrisel.so"))
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "default.tarn"))
    parser.add_argument("--request", default="turn on the kitchen lights")
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    with open(os.path.join(ROOT, "examples", "smart_home.json"), encoding="utf-8") as f:
        declarations = json.load(f)

    os.environ["BRISEL_LIBRARY"] = args.library
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import brisel  # noqa: E402  (the binding of the library just named)

    engine = brisel.Engine(args.model)
    engine.init(tools=declarations)
    server = subprocess.Popen([args.program, "serve", "--model", args.model, "--port", "0"],
                              stdout=subprocess.PIPE, text=True)
    direct, served, bare = [], [], []
    try:
        port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
        body = json.dumps({"messages": [{"role": "user", "content": args.request}],
                           "tools": [{"type": "function", "function": d} for d in declarations],
                           "max_tokens": 256})
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

        def exchange(method, path, data=None):
            nonlocal conn
            headers = {"Content-Type": "application/json"} if data else {}
            conn.request(method, path, body=data, headers=headers)
            text = conn.getresponse().read()
            if conn.sock is None:  # the server closed a kept-alive connection
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            return text

        # Interleaved, so that both see the same load on a shared machine. The GET is the HTTP
        # exchange alone: a request that never reaches the engine.
        for _ in range(args.repeat):
            start = time.perf_counter()
            engine.reset()
            document = engine.complete(args.request, max_tokens=256)
            direct.append(time.perf_counter() - start)
            start = time.perf_counter()
            answer = json.loads(exchange("POST", "/v1/chat/completions", body))
            served.append(time.perf_counter() - start)
            start = time.perf_counter()
            exchange("GET", "/health")
            bare.append(time.perf_counter() - start)
    finally:
        server.terminate()
        server.wait(timeout=10)

    calls = [c["function"]["name"] for c in answer["choices"][0]["message"].get("tool_calls") or []]
    same = calls == [c["name"] for c in document["function_calls"]]
    a, b = statistics.median(direct) * 1000, statistics.median(served) * 1000
    print(f"one tool-call turn ({args.request!r}, {args.repeat} runs, medians): "
          f"C API {a:.2f} ms, brisel serve {b:.2f} ms, overhead {b - a:.2f} ms "
          f"({'same calls' if same else 'CALLS DIFFER'}); GET /health "
          f"{statistics.median(bare) * 1000:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
