"""How long one request takes through the C API (the Python binding): for every request of a
conversation file (held-out format: context, tools, first user turn), init with its tools, then
complete; the median, mean and 90th percentile in milliseconds over --repeat passes. With
--against, the same for a second library in its own process, and the ratios. Pin it to one
core (taskset -c N) for one-thread figures; prints, asserts nothing.

    taskset -c 2 python3 bench/request_latency.py --library build/libbrisel.so \\
        --against /tmp/old/build/libbrisel.so
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def measure(library: str, model: str, requests: str, repeat: int) -> list[float]:
    """Milliseconds per request, every pass, through `library`."""
    os.environ["BRISEL_LIBRARY"] = library
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import brisel  # noqa: E402  (the binding of the library just named)

    engine = brisel.Engine(model)
    with open(requests, encoding="utf-8") as f:
        conversations = [json.loads(line) for line in f if line.strip()]
    times: list[float] = []
    for _ in range(repeat):
        for c in conversations:
            engine.init(c.get("context"), c["tools"])
            start = time.perf_counter()
            engine.complete(c["turns"][0]["text"], 256)
            times.append((time.perf_counter() - start) * 1000.0)
    return times


def summary(times: list[float]) -> dict[str, float]:
    ordered = sorted(times)
    return {"median": statistics.median(ordered), "mean": statistics.fmean(ordered),
            "p90": ordered[int(0.9 * (len(ordered) - 1))]}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", default=os.path.join(ROOT, "build", "libbrisel.so"))
    parser.add_argument("--against", help="a second library to set against the first")
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "default.tarn"))
    parser.add_argument("--requests", default=os.path.join(ROOT, "examples", "training", "held_out.jsonl"))
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--json", action="store_true", help="print this library's figures as JSON only")
    args = parser.parse_args()

    figures = summary(measure(args.library, args.model, args.requests, args.repeat))
    if args.json:
        print(json.dumps(figures))
        return 0
    print(f"{args.library}: median {figures['median']:.2f} ms, mean {figures['mean']:.2f} ms, "
          f"p90 {figures['p90']:.2f} ms per request")
    if args.against:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--library", args.against,
                               "--model", args.model, "--requests", args.requests,
                               "--repeat", str(args.repeat), "--json"],
                              capture_output=True, text=True, check=True)
        other = json.loads(done.stdout)
        print(f"{args.against}: median {other['median']:.2f} ms, mean {other['mean']:.2f} ms, "
              f"p90 {other['p90']:.2f} ms per request")
        print("ratio (first / second): " + ", ".join(
            f"{key} {figures[key] / other[key]:.3f}" for key in ("median", "mean", "p90")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
