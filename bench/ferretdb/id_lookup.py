#!/usr/bin/env python3
"""Finds and updates by _id on FerretDB/SQLite at two collection sizes, for one or two builds.

Starts each given FerretDB binary on a free loopback port with its data in a temporary directory
(the flags of scripts/services.sh), fills a collection with N small documents and times K finds
and K updates of random documents by _id, one at a time. With the lookup using the _id index,
the rates stay flat from 100 to 10,000 documents; with a full scan they fall with the size.

    python3 bench/ferretdb/id_lookup.py ~/.cache/sched-center/ferretdb-v1.24.2-<digest> \
        --baseline <an unpatched build>

Prints one line per binary and size, and the ratio of the first binary's rates to the
baseline's when a baseline is given.
"""
import argparse
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time

from pymongo import MongoClient

USER, PASSWORD = "bench", "bench-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary):
    work = tempfile.mkdtemp(prefix="ferretdb-bench-")
    os.makedirs(os.path.join(work, "data"))
    port = free_port()
    env = dict(os.environ, DO_NOT_TRACK="1", FERRETDB_SETUP_PASSWORD=PASSWORD)
    proc = subprocess.Popen(
        [binary, "--handler=sqlite", f"--sqlite-url=file:{work}/data/", f"--state-dir={work}",
         f"--listen-addr=127.0.0.1:{port}", "--debug-addr=-", "--telemetry=disable",
         "--log-level=warn", "--test-enable-new-auth=true", "--setup-database=admin",
         f"--setup-username={USER}"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            break
        except OSError:
            time.sleep(0.1)
    return proc, work, port


def measure(binary, sizes, ops):
    proc, work, port = start(binary)
    try:
        client = MongoClient(f"mongodb://{USER}:{PASSWORD}@127.0.0.1:{port}/?authSource=admin")
        coll = client["bench"]["docs"]
        rates = {}
        for n in sizes:
            coll.drop()
            ids = coll.insert_many([{"n": i, "text": "x" * 64} for i in range(n)]).inserted_ids
            rng = random.Random(n)
            picks = [rng.choice(ids) for _ in range(ops)]
            start_t = time.perf_counter()
            for i in picks:
                coll.find_one({"_id": i})
            finds = ops / (time.perf_counter() - start_t)
            start_t = time.perf_counter()
            for k, i in enumerate(picks):
                coll.update_one({"_id": i}, {"$set": {"k": k}})
            updates = ops / (time.perf_counter() - start_t)
            rates[n] = (finds, updates)
            print(f"{os.path.basename(binary)}: {n} documents: "
                  f"{finds:.0f} finds/s, {updates:.0f} updates/s", flush=True)
        client.close()
        return rates
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--baseline")
    ap.add_argument("--sizes", default="100,10000")
    ap.add_argument("--ops", type=int, default=300)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    subject = measure(args.binary, sizes, args.ops)
    if args.baseline:
        base = measure(args.baseline, sizes, args.ops)
        for n in sizes:
            print(f"ratio at {n} documents: finds x{subject[n][0] / base[n][0]:.1f}, "
                  f"updates x{subject[n][1] / base[n][1]:.1f}")


if __name__ == "__main__":
    main()
