#!/usr/bin/python3
"""Differential test of the SQLite pushdown patch: the same data and queries on FerretDB as
released (REFERENCE) and as we build it (PATCHED) must give the same answers.

  pushdown_test.py REFERENCE_BINARY PATCHED_BINARY [BASE_PORT]

Each server runs on loopback (BASE_PORT and BASE_PORT+1, or free ports) with a data directory of
its own. The data mixes what pushdown must refuse (missing and null values, other kinds, arrays,
dates before 2001 and after 2286, equal times, strings that JSON escapes) with collections it
serves. The queries run on fresh data, after a served field turns mixed, after both servers
restart, after a collection is dropped and written again, with the patched server on files the
released one wrote, and after a failed write. Explain tells whether the patched server pushed a query down; the test
checks that it does where it should and not where it must not. Update commands of several statements (whose writes the
patched server shares in one transaction) must answer and write as the release does. Exits non-zero on any difference.
"""

import datetime
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import bson
import pymongo
from bson import ObjectId, SON

UTC = datetime.timezone.utc
BASE = datetime.datetime(2026, 3, 1, tzinfo=UTC)


def ms(n):
    return BASE + datetime.timedelta(milliseconds=n)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, port, data):
        self.binary, self.port, self.data = binary, port, data
        self.proc = None
        self.client = None

    def start(self):
        os.makedirs(os.path.join(self.data, "db"), exist_ok=True)
        log = open(os.path.join(self.data, "log"), "ab")
        self.proc = subprocess.Popen(
            [self.binary, "--handler=sqlite", "--sqlite-url=file:" + os.path.join(self.data, "db") + "/",
             "--state-dir=" + self.data, "--listen-addr=127.0.0.1:%d" % self.port, "--debug-addr=-",
             "--telemetry=disable", "--log-level=error"],
            stdout=log, stderr=log, env=dict(os.environ, DO_NOT_TRACK="1"))
        self.client = pymongo.MongoClient("127.0.0.1", self.port, directConnection=True,
                                          serverSelectionTimeoutMS=30000)
        # Waits for the server's answer rather than for a fixed time.
        self.client.admin.command("ping")
        return self

    def stop(self):
        if self.client:
            self.client.close()
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.proc = None

    @property
    def db(self):
        return self.client.pushdown


# --- data ---------------------------------------------------------------------------------------

JOBS = [ObjectId() for _ in range(4)]
STRINGS = ["ok", "failed", "running", "ab", "ab!", '<&>"\u00e9\\', "a\tb"]


def served_docs(rnd, n):
    """Documents whose fields each hold one kind pushdown serves (or are missing)."""
    docs = []
    for i in range(n):
        d = {"_id": ObjectId(), "createdAt": ms(rnd.randrange(0, 300) * 1000), "jobConfigId": rnd.choice(JOBS),
             "status": rnd.choice(STRINGS), "n": i}
        if rnd.random() < 0.8:
            d["startedAt"] = d["createdAt"] + datetime.timedelta(milliseconds=rnd.randrange(1, 500))
        if rnd.random() < 0.7:
            d["runnerId"] = "r%d" % rnd.randrange(3)
        if rnd.random() < 0.3:
            d["tags"] = rnd.sample(["x", "y", "z"], rnd.randrange(1, 3))
        elif rnd.random() < 0.3:
            d["tags"] = "x"
        docs.append(d)
    return docs


def mixed_docs(rnd, n):
    """Served documents plus every kind of value pushdown must not misread."""
    docs = served_docs(rnd, n)
    odd = [
        {"createdAt": None}, {"createdAt": datetime.datetime(1990, 5, 1, tzinfo=UTC)},
        {"createdAt": datetime.datetime(1960, 1, 1, tzinfo=UTC)},
        {"createdAt": datetime.datetime(2300, 1, 1, tzinfo=UTC)}, {"createdAt": "2026-03-01"},
        {"createdAt": int(ms(5000).timestamp() * 1000)}, {"createdAt": [ms(7000), ms(9000)]},
        {"createdAt": {"t": ms(7000)}}, {"status": ["failed", "x"]}, {"status": None},
        {"status": JOBS[0]}, {"status": str(JOBS[0])}, {"jobConfigId": str(JOBS[1])},
        {"jobConfigId": [JOBS[2]]}, {"startedAt": None}, {"startedAt": "yesterday"},
        {"_id": "string-id"}, {"_id": 42}, {"_id": str(ObjectId())},
    ]
    for i, extra in enumerate(odd):
        d = dict(docs[i])
        d.pop("createdAt")
        d.update(extra)
        if "_id" not in extra:
            d["_id"] = ObjectId()
        docs.append(d)
    # Documents without the time at all.
    for d in rnd.sample(docs[:n], 5):
        del d["createdAt"]
    return docs


# --- queries ------------------------------------------------------------------------------------

def filters(docs):
    with_time = [d for d in docs if isinstance(d.get("createdAt"), datetime.datetime)]
    anchor = sorted(with_time, key=lambda d: (d["createdAt"], str(d["_id"])))[len(with_time) // 2]
    t, oid = anchor["createdAt"], anchor["_id"]
    before = {"$or": [{"createdAt": {"$lt": t}}, {"createdAt": t, "_id": {"$lt": oid}}]}
    return [
        {},
        {"status": "failed"},
        {"status": '<&>"\u00e9\\'},
        {"status": "a\tb"},
        {"jobConfigId": JOBS[0]},
        {"jobConfigId": JOBS[1]},
        {"jobConfigId": str(JOBS[1])},
        {"status": str(JOBS[0])},
        {"createdAt": t},
        {"createdAt": {"$gt": ms(150000)}},
        {"createdAt": {"$gte": ms(100000), "$lt": ms(200000)}},
        {"createdAt": {"$lte": ms(100000)}},
        {"createdAt": {"$lt": datetime.datetime(1995, 1, 1, tzinfo=UTC)}},
        {"createdAt": {"$gt": datetime.datetime(2200, 1, 1, tzinfo=UTC)}},
        {"createdAt": {"$eq": ms(7000)}},
        {"status": "failed", "createdAt": {"$gt": ms(100000)}},
        {"jobConfigId": JOBS[0], **before},
        before,
        {"status": "running", **before},
        {"_id": {"$lt": oid}},
        {"_id": oid},
        {"_id": "string-id"},
        {"runnerId": "r1", "status": "running"},
        {"startedAt": {"$type": "date"}},
        {"tags": "x"},
        {"$or": [{"status": "failed"}, {"jobConfigId": JOBS[2]}]},
        {"$and": [{"status": "ok"}, {"createdAt": {"$gt": ms(50000)}}]},
        {"status": {"$in": ["ok", "failed"]}},
        {"createdAt": {"$lt": ms(200000)}, "status": {"$in": ["ok", "failed"]}},
        {"_id": {"$in": [oid, docs[0]["_id"], docs[-1]["_id"], "string-id", 42]}},
        {"_id": {"$in": [oid, docs[0]["_id"]]}},
        {"jobConfigId": {"$in": [JOBS[0], str(JOBS[1])]}},
        {"tags": {"$in": ["x"]}},
        {"status": {"$in": []}},
        {"status": {"$in": ["ok", None]}},
        {"status": {"$ne": "ok"}},
        {"status": {"$gt": "ab"}},
        {"n": {"$lt": 10}},
        {"status": None},
        {"createdAt": {"$exists": False}},
        {"status": {"$regex": "^a"}},
        {"createdAt.t": ms(7000)},
        {"$comment": "c", "status": "failed"},
    ]


# Sorts, each with the (skip, limit) pairs it is read with.
NEWEST = [("createdAt", -1), ("_id", -1)]
SORTS = [
    (None, [(0, 0)]),
    (NEWEST, [(0, 0), (0, 5), (3, 51)]),
    ([("createdAt", 1), ("_id", 1)], [(0, 1)]),
    ([("jobConfigId", 1), ("createdAt", -1), ("_id", -1)], [(0, 5)]),
    ([("_id", -1)], [(2, 5)]),
    ([("status", 1), ("_id", 1)], [(0, 5)]),
    ([("createdAt", -1)], [(0, 0), (0, 5)]),
]


def run_find(db, coll, f, sort, skip, limit):
    try:
        cur = db[coll].find(f)
        if sort:
            cur = cur.sort(sort)
        return [bson.encode(d) for d in cur.skip(skip).limit(limit)]
    except pymongo.errors.PyMongoError as e:
        return ("error", getattr(e, "code", None))


def count_command(db, coll, f, **limits):
    return db.command(SON([("count", coll), ("query", f)] + sorted(limits.items())))["n"]


def run_counts(db, coll, f):
    out = []
    for fn in (lambda: db[coll].count_documents(f),
               lambda: count_command(db, coll, f),
               # A limit below, at and above the number of documents; with a skip it is not pushed.
               lambda: count_command(db, coll, f, limit=1),
               lambda: count_command(db, coll, f, limit=7),
               lambda: count_command(db, coll, f, limit=60),
               lambda: count_command(db, coll, f, limit=100000),
               lambda: count_command(db, coll, f, skip=3, limit=7),
               lambda: list(db[coll].aggregate([{"$match": f}, {"$group": {"_id": None, "c": {"$sum": 1}}}])),
               lambda: db[coll].count_documents(f, skip=2, limit=7)):
        try:
            out.append(fn())
        except pymongo.errors.PyMongoError as e:
            out.append(("error", getattr(e, "code", None)))
    return out


def keys_of(encoded, sort):
    return [tuple(repr(bson.decode(d).get(k)) for k, _ in sort) for d in encoded]


class Diff:
    def __init__(self):
        self.failures = []
        self.compared = 0

    def check(self, what, ref, got):
        self.compared += 1
        if ref != got:
            self.failures.append(what)
            if len(self.failures) <= 20:
                print("DIFFERENT: %s\n  reference: %.300r\n  patched:   %.300r" % (what, ref, got))


def compare(diff, ref, pat, coll, docs, phase):
    for f in filters(docs):
        for sort, pages in SORTS:
            for skip, limit in pages:
                what = "%s %s find(%r).sort(%r).skip(%d).limit(%d)" % (phase, coll, f, sort, skip, limit)
                a = run_find(ref.db, coll, f, sort, skip, limit)
                b = run_find(pat.db, coll, f, sort, skip, limit)
                if isinstance(a, list) and isinstance(b, list):
                    if not sort:
                        a, b = sorted(a), sorted(b)
                    elif not any(k == "_id" for k, _ in sort):
                        # Ties come back in no fixed order: compare the sort keys, and the sets
                        # when the whole result is there.
                        if limit == 0:
                            diff.check(what + " (set)", sorted(a), sorted(b))
                        a, b = keys_of(a, sort), keys_of(b, sort)
                diff.check(what, a, b)
        diff.check("%s %s counts(%r)" % (phase, coll, f), run_counts(ref.db, coll, f), run_counts(pat.db, coll, f))


def pushed(server, coll, f, sort, limit):
    cmd = SON([("find", coll), ("filter", f), ("sort", SON(sort)), ("limit", limit)])
    r = server.db.command("explain", cmd)
    return bool(r.get("sortPushdown")) and bool(r.get("limitPushdown"))


def expect_pushdown(diff, pat, coll, want, phase):
    for f in ({}, {"jobConfigId": JOBS[0]}, {"status": "failed", "createdAt": {"$gt": ms(1000)}}):
        diff.check("%s %s sort and limit pushed for %r" % (phase, coll, f), want, pushed(pat, coll, f, NEWEST, 5))
    # The retention's batch: the oldest finished runs first, through the time's index read backwards.
    diff.check("%s %s retention's read pushed" % (phase, coll), want,
               pushed(pat, coll, {"createdAt": {"$lt": ms(100000)}, "status": {"$in": ["success", "failed"]}},
                      [("createdAt", 1), ("_id", 1)], 500))
    # Never without _id in the sort, nor for a filter that is not exact.
    diff.check("%s %s no pushdown without _id" % (phase, coll), False, pushed(pat, coll, {}, [("createdAt", -1)], 5))
    diff.check("%s %s no pushdown for $ne" % (phase, coll), False,
               pushed(pat, coll, {"status": {"$ne": "ok"}}, NEWEST, 5))


def indexes(db, coll):
    db[coll].create_index([("createdAt", -1), ("_id", -1)])
    db[coll].create_index([("jobConfigId", 1), ("createdAt", -1), ("_id", -1)])
    db[coll].create_index([("status", 1), ("createdAt", -1), ("_id", -1)])
    db[coll].create_index([("jobConfigId", 1), ("status", 1), ("createdAt", -1), ("_id", -1)])


# Update commands whose statements' writes the patched server shares in one transaction, and
# the statements that must see what the ones before wrote: (name, statements, unique field).
# A statement is (filter, update[, upsert[, multi]]). Each runs on three documents a, b, c (or
# on ObjectId keys), and the answer and the documents after it must be the release's.
UPDATE_CASES = [
    ("same _id twice", [({"_id": "a"}, {"$set": {"x": 1}}), ({"_id": "a"}, {"$inc": {"x": 1}})], None),
    ("an error mid-way",
     [({"_id": "a"}, {"$set": {"x": 7}}), ({"_id": "b"}, {"$inc": {"s": 1}}), ({"_id": "c"}, {"$set": {"x": 9}})],
     None),
    ("a unique clash",
     [({"_id": "a"}, {"$set": {"k": 1}}), ({"_id": "b"}, {"$set": {"k": 1}}), ({"_id": "c"}, {"$set": {"k": 3}})],
     "k"),
    ("another filter sees the write before", [({"_id": "a"}, {"$set": {"y": 5}}), ({"y": 5}, {"$set": {"z": 1}}, False, True)],
     None),
    ("an upsert after", [({"_id": "a"}, {"$set": {"x": 3}}), ({"_id": "new"}, {"$set": {"x": 4}}, True)], None),
    ("ObjectId keys, each updated more than once",
     [({"_id": ObjectId("%024x" % (i % 5 + 1))}, {"$inc": {"n": 1}}) for i in range(12)], None),
    ("a missing _id", [({"_id": "nope"}, {"$set": {"x": 1}}), ({"_id": "b"}, {"$set": {"x": 2}})], None),
    ("a replacement, then an update", [({"_id": "a"}, {"w": 1}), ({"_id": "a"}, {"$set": {"v": 2}})], None),
    ("150 statements", [({"_id": ObjectId("%024x" % (i % 5 + 1))}, {"$inc": {"n": 1}}) for i in range(150)], None),
]


def run_update_case(db, name, stmts, unique):
    coll = db["upd_" + "".join(ch if ch.isalnum() else "_" for ch in name)]
    coll.drop()
    if isinstance(stmts[0][0].get("_id"), ObjectId):
        coll.insert_many([{"_id": ObjectId("%024x" % i), "n": 0} for i in range(1, 6)])
    else:
        coll.insert_many([{"_id": k, "x": 0, "s": "text"} for k in ("a", "b", "c")])
    if unique:
        coll.create_index(unique, unique=True, sparse=True)
    updates = []
    for st in stmts:
        u = SON([("q", st[0]), ("u", st[1])])
        if len(st) > 2 and st[2]:
            u["upsert"] = True
        if len(st) > 3 and st[3]:
            u["multi"] = True
        updates.append(u)
    try:
        r = db.command(SON([("update", coll.name), ("updates", updates), ("ordered", True)]))
        answer = {k: r[k] for k in ("n", "nModified") if k in r}
        answer["upserted"] = len(r.get("upserted", []))
        answer["writeErrors"] = [(e.get("index"), e.get("code")) for e in r.get("writeErrors", [])]
    except pymongo.errors.OperationFailure as e:
        answer = {"error": e.code}
    return answer, sorted(coll.find(), key=lambda d: str(d["_id"]))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ref_bin, pat_bin = sys.argv[1], sys.argv[2]
    base = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    ports = (base, base + 1) if base else (free_port(), free_port())
    work = tempfile.mkdtemp(prefix="pushdown-test.")
    ref = Server(ref_bin, ports[0], os.path.join(work, "reference"))
    pat = Server(pat_bin, ports[1], os.path.join(work, "patched"))
    diff = Diff()
    try:
        ref.start()
        pat.start()
        rnd = random.Random(7)
        served, mixed = served_docs(rnd, 250), mixed_docs(rnd, 250)
        for s in (ref, pat):
            s.db.runs.drop()
            s.db.mixed.drop()
            indexes(s.db, "runs")
            indexes(s.db, "mixed")
            s.db.runs.insert_many(served)
            s.db.mixed.insert_many(mixed)

        compare(diff, ref, pat, "runs", served, "fresh")
        compare(diff, ref, pat, "mixed", mixed, "fresh")
        expect_pushdown(diff, pat, "runs", True, "fresh")
        expect_pushdown(diff, pat, "mixed", False, "fresh")

        # A served field turns mixed: by an insert, and by an update of a stored document.
        old = {"_id": ObjectId(), "createdAt": datetime.datetime(1999, 1, 1, tzinfo=UTC), "jobConfigId": JOBS[0],
               "status": "failed"}
        for s in (ref, pat):
            s.db.runs.insert_one(dict(old))
            s.db.runs.update_one({"_id": served[0]["_id"]}, {"$set": {"status": ["failed"]}})
            s.db.runs.update_one({"_id": served[1]["_id"]}, {"$set": {"jobConfigId": str(JOBS[0])}})
        runs = list(ref.db.runs.find())
        compare(diff, ref, pat, "runs", runs, "turned mixed")
        expect_pushdown(diff, pat, "runs", False, "turned mixed")

        # The kinds outlive a restart.
        for s in (ref, pat):
            s.stop()
            s.start()
        compare(diff, ref, pat, "runs", runs, "restarted")
        expect_pushdown(diff, pat, "runs", False, "restarted")

        # A collection dropped and written again starts with what it holds.
        for s in (ref, pat):
            s.db.runs.drop()
            indexes(s.db, "runs")
            s.db.runs.insert_many(served)
        compare(diff, ref, pat, "runs", served, "recreated")
        expect_pushdown(diff, pat, "runs", True, "recreated")

        # The patched server on files the released one wrote.
        ref.stop()
        pat.stop()
        shutil.rmtree(pat.data)
        shutil.copytree(ref.data, pat.data)
        ref.start()
        pat.start()
        compare(diff, ref, pat, "mixed", mixed, "upgraded")
        compare(diff, ref, pat, "runs", served, "upgraded")
        expect_pushdown(diff, pat, "runs", True, "upgraded")
        expect_pushdown(diff, pat, "mixed", False, "upgraded")

        # A write of a new kind that fails leaves nothing behind; the same kind written next
        # is known after a restart.
        early = {"_id": ObjectId(), "createdAt": datetime.datetime(1990, 1, 1, tzinfo=UTC), "status": "ok"}
        for s in (ref, pat):
            try:
                s.db.runs.insert_one(dict(early, _id=served[2]["_id"]))
            except pymongo.errors.DuplicateKeyError:
                pass
            s.db.runs.insert_one(dict(early))
            s.stop()
            s.start()
        runs = list(ref.db.runs.find())
        compare(diff, ref, pat, "runs", runs, "after a failed write")
        expect_pushdown(diff, pat, "runs", False, "after a failed write")

        # Update commands of several statements answer and write what the release does (the
        # release never answers one of 100 statements or more: that case runs on ours alone).
        for name, stmts, unique in UPDATE_CASES:
            got = run_update_case(pat.db, name, stmts, unique)
            if len(stmts) < 100:
                diff.check("update command: " + name, run_update_case(ref.db, name, stmts, unique), got)
            else:
                diff.check("update command: " + name, ({"n": len(stmts), "nModified": len(stmts), "upserted": 0,
                                                        "writeErrors": []},
                                                       [{"_id": ObjectId("%024x" % i), "n": len(stmts) // 5}
                                                        for i in range(1, 6)]), got)
    finally:
        ref.stop()
        pat.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("pushdown differential test: %d comparisons, %d different" % (diff.compared, len(diff.failures)))
    sys.exit(1 if diff.failures else 0)


if __name__ == "__main__":
    main()
