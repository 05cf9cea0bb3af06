#!/usr/bin/python3
"""Checks docs/openapi.yaml against the api.

  openapi_itest.py --routes-only      the document's operations equal the router's route table
                                      (method and path), and its schemas are valid JSON Schema
  openapi_itest.py --api <api binary> also calls every route of a real api (on the services of
                                      scripts/services.sh, in databases of its own) and validates
                                      each answer against the document's schema for its status

Uses Debian's python3-yaml and python3-jsonschema. Exits 77 (skipped) for the second form when
the services' settings are missing.
"""
import argparse
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import jsonschema
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC_PATH = os.path.join(ROOT, "docs", "openapi.yaml")
ROUTES_CPP = os.path.join(ROOT, "internal", "api", "router", "routes.cpp")
METHODS = ("get", "post", "put", "delete", "patch")


def router_table():
    """The (method, path) pairs of the route table in routes.cpp, paths in OpenAPI form."""
    text = open(ROUTES_CPP, encoding="utf-8").read()
    table = text[text.index("kRoutes{{"):text.index("}};")]
    pairs = re.findall(r'\{"([A-Z]+)", "([^"]+)", &\w+', table)
    return {(m, re.sub(r":(\w+)", r"{\1}", p)) for m, p in pairs}


def document_table(doc):
    return {(m.upper(), p) for p, item in doc["paths"].items() for m in item if m in METHODS}


def check_document(doc):
    failures = []
    routes, documented = router_table(), document_table(doc)
    if not routes:
        failures.append("no routes found in routes.cpp")
    for m, p in sorted(routes - documented):
        failures.append(f"route not in the document: {m} {p}")
    for m, p in sorted(documented - routes):
        failures.append(f"documented but not a route: {m} {p}")
    for name, schema in doc["components"]["schemas"].items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            failures.append(f"schema {name}: {e.message}")
    for p, item in doc["paths"].items():
        for m in (k for k in item if k in METHODS):
            if not item[m].get("responses"):
                failures.append(f"{m.upper()} {p} documents no answers")
            params = [x for x in item.get("parameters", []) + item[m].get("parameters", [])]
            for name in re.findall(r"\{(\w+)\}", p):
                if not any(deref(doc, x).get("name") == name for x in params):
                    failures.append(f"{m.upper()} {p}: path parameter {name} undocumented")
    return failures


def deref(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Api:
    def __init__(self, binary):
        self.port = free_port()
        self.work = tempfile.mkdtemp(prefix="sc-openapi-")
        suffix = secrets.token_hex(4)
        env = {k: os.environ[k] for k in ("PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                           "MONGO_HOST", "MONGO_PORT", "MONGO_USERNAME",
                                           "MONGO_PASSWORD", "MONGO_AUTHSOURCE", "REDIS_ADDR")
               if k in os.environ}
        env.update(HTTP_PORT=str(self.port), SCHEDULER_MONGO_DATABASE=f"openapi_meta_{suffix}",
                   MONGO_DATABASE=f"openapi_biz_{suffix}", DEFAULT_ADMIN_PASSWORD="openapi-pw",
                   CONSOLE_ENABLED="true")
        self.log = open(os.path.join(self.work, "api.log"), "wb")
        self.proc = subprocess.Popen([os.path.abspath(binary)], cwd=self.work, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self.token = ""
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("api exited: " + open(self.log.name).read())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                time.sleep(0.05)

    def call(self, method, path, body=None, token=True):
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body)).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if token and self.token:
            req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=60) as res:
                return res.status, res.headers, res.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


def pattern_of(doc, path):
    """The document's path template that a concrete path matches."""
    for template in doc["paths"]:
        regex = "^" + re.sub(r"\\\{\w+\\\}", "[^/]+", re.escape(template)) + "$"
        if re.match(regex, path) and not (template.endswith("{id}") and path.endswith("/stats")):
            return template
    return None


def check_answers(doc, binary):
    failures, seen = [], set()
    resolver = jsonschema.RefResolver.from_schema(doc)
    api = Api(binary)

    def call(method, path, body=None, want=None, token=True):
        status, headers, raw = api.call(method, path, body, token)
        template = pattern_of(doc, path.split("?")[0])
        where = f"{method} {path} -> {status}"
        if want is not None and status != want:
            failures.append(f"{where}: wanted {want}: {raw[:300]!r}")
        if template is None:
            failures.append(f"{where}: no documented path")
            return None
        seen.add((method, template))
        op = doc["paths"][template][method.lower()]
        answer = op["responses"].get(str(status))
        if answer is None:
            failures.append(f"{where}: status not documented")
            return None
        content = deref(doc, answer).get("content", {})
        if "application/json" not in content:
            return raw
        try:
            value = json.loads(raw)
        except ValueError:
            failures.append(f"{where}: answer is not JSON: {raw[:200]!r}")
            return None
        schema = content["application/json"]["schema"]
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver,
                                                    format_checker=jsonschema.FormatChecker())
        for err in validator.iter_errors(value):
            failures.append(f"{where}: {'/'.join(map(str, err.absolute_path))}: {err.message}")
        return value

    try:
        call("POST", "/admin/account/login", {"account": "admin", "password": "wrong"}, 401)
        call("POST", "/admin/account/login", {"account": "admin"}, 400)
        login = call("POST", "/admin/account/login", {"account": "admin", "password": "openapi-pw"}, 200)
        api.token = login["token"]
        call("GET", "/admin/scheduler/jobs", want=401, token=False)
        handlers = call("GET", "/admin/scheduler/handlers", want=200)
        described = {h["key"]: h.get("params") for h in (handlers or {}).get("list", [])}
        # The schema of the parameters is only checked when there are some to check.
        for key in ("url-rewrite", "s3-migrate"):
            if not described.get(key):
                failures.append(f"GET /admin/scheduler/handlers: {key} describes no parameters")
        job = call("POST", "/admin/scheduler/jobs",
                   {"name": "openapi", "handlerKey": "sample-handler", "enabled": True,
                    "scheduleType": "cron", "scheduleValue": "*/5 * * * *",
                    "defaultParams": '{"sourceSecretKey":"s3cret","n":1}'}, 201)
        call("POST", "/admin/scheduler/jobs", {"name": "no schedule type"}, 400)
        jid = job["id"]
        call("GET", "/admin/scheduler/jobs", want=200)
        call("GET", f"/admin/scheduler/jobs/{jid}", want=200)
        call("GET", "/admin/scheduler/jobs/not-an-id", want=400)
        call("GET", "/admin/scheduler/jobs/" + "0" * 23 + "1", want=404)
        call("PUT", f"/admin/scheduler/jobs/{jid}",
             {"name": "openapi", "handlerKey": "sample-handler", "enabled": True,
              "scheduleType": "interval", "scheduleValue": "1h",
              "defaultParams": '{"sourceSecretKey":"******","n":2}'}, 200)
        call("POST", f"/admin/scheduler/jobs/{jid}/toggle", {"enabled": False}, 200)
        run = call("POST", f"/admin/scheduler/jobs/{jid}/run", {"params": {"n": 3}}, 200)
        call("POST", f"/admin/scheduler/jobs/{jid}/run", '{"params": {', 400)
        q = urllib.parse.urlencode
        call("GET", "/admin/scheduler/schedule-preview?" + q({"scheduleType": "cron", "scheduleValue": "TZ=UTC 0 9 * * 1-5", "count": 7}), want=200)
        call("GET", "/admin/scheduler/schedule-preview?" + q({"scheduleType": "interval", "scheduleValue": "90s"}), want=200)
        call("GET", "/admin/scheduler/schedule-preview?" + q({"scheduleType": "cron", "scheduleValue": "* * *"}), want=400)
        call("GET", "/admin/scheduler/schedule-preview?scheduleType=cron", want=400)
        call("GET", "/admin/scheduler/schedule-preview?scheduleType=interval&scheduleValue=", want=400)
        call("GET", "/admin/scheduler/global-config", want=200)
        call("PUT", "/admin/scheduler/global-config", {"config": {"retries": 2}}, 200)
        call("PUT", "/admin/scheduler/global-config", {}, 400)
        call("GET", "/admin/scheduler/executions", want=200)
        call("GET", "/admin/scheduler/executions?" + q({"limit": 1, "jobId": jid}), want=200)
        call("GET", "/admin/scheduler/executions?limit=0", want=400)
        hour_ago = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3600))
        listed = call("GET", "/admin/scheduler/executions?" + q({"trigger": "manual", "from": hour_ago}), want=200)
        if listed and not any("durationMs" in e for e in listed["list"]):
            failures.append(f"the manual run of the last hour is not listed with its duration: {listed}")
        call("GET", "/admin/scheduler/executions?trigger=retry", want=400)
        call("GET", "/admin/scheduler/executions/count?" + q({"trigger": "schedule", "to": hour_ago}), want=200)
        call("GET", "/admin/scheduler/executions/count", want=200)
        call("GET", "/admin/scheduler/executions/count?" + q({"jobId": jid, "status": "success"}), want=200)
        call("GET", "/admin/scheduler/executions/count?status=done", want=400)
        since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3 * 3600))
        call("GET", "/admin/scheduler/executions/stats?" + q({"since": since}), want=200)
        call("GET", "/admin/scheduler/executions/stats?" + q({"since": since, "bucket": "15m", "jobId": jid}), want=200)
        call("GET", "/admin/scheduler/executions/stats?since=yesterday", want=400)
        if run:
            call("GET", f"/admin/scheduler/executions/{run['executionID']}", want=200)
            call("GET", f"/admin/scheduler/executions/{run['executionID']}/logfile", want=404)
            call("POST", f"/admin/scheduler/executions/{run['executionID']}/stop", want=409)
        call("POST", "/admin/scheduler/executions/" + "0" * 23 + "1" + "/stop", want=404)
        call("GET", "/admin/dashboard/overview", want=200)
        call("GET", "/admin/account/profile", want=200)
        call("PUT", "/admin/account/profile", {"account": "admin", "nickname": "Admin", "remark": "r"}, 200)
        call("POST", "/admin/account/change-password", {"oldPassword": "wrong", "newPassword": "x"}, 400)
        call("GET", "/admin/admin-users", want=200)
        user = call("POST", "/admin/admin-users", {"account": "ops", "nickname": "Ops", "password": "ops-pw-1"}, 201)
        call("PUT", f"/admin/admin-users/{user['id']}", {"account": "ops", "nickname": "Ops 2", "status": "active"}, 200)
        call("POST", f"/admin/admin-users/{user['id']}/change-password", {"newPassword": "ops-pw-2"}, 200)
        # "ops", edited without a role, is a viewer now: the default user is the last super admin.
        first = next(u for u in call("GET", "/admin/admin-users", want=200)["list"] if u["account"] == "admin")
        call("PUT", f"/admin/admin-users/{first['id']}",
             {"account": "admin", "nickname": "A", "status": "disabled", "role": "super_admin"}, 409)
        admin_token = api.token
        api.token = call("POST", "/admin/account/login", {"account": "ops", "password": "ops-pw-2"}, 200)["token"]
        call("POST", "/admin/scheduler/jobs", {"name": "by a viewer", "handlerKey": "sample-handler", "scheduleType": "manual"}, 403)
        call("POST", "/admin/account/logout", want=200)
        call("GET", "/admin/scheduler/jobs", want=401)
        api.token = admin_token
        call("GET", "/admin/system-configs", want=200)
        cfg = call("POST", "/admin/system-configs", {"key": "k", "title": "K", "valueType": "string", "value": "v"}, 201)
        call("PUT", f"/admin/system-configs/{cfg['id']}", {"key": "k", "title": "K2", "valueType": "string"}, 200)
        call("PUT", "/admin/system-configs/" + "0" * 23 + "1", {"key": "k", "title": "K2", "valueType": "string"}, 404)
        call("POST", f"/admin/system-configs/{cfg['id']}/toggle", {"enabled": True}, 200)
        call("DELETE", f"/admin/system-configs/{cfg['id']}", want=200)
        call("DELETE", f"/admin/system-configs/{cfg['id']}", want=404)
        call("DELETE", f"/admin/admin-users/{first['id']}", want=409)
        call("DELETE", f"/admin/admin-users/{user['id']}", want=200)
        call("DELETE", f"/admin/admin-users/{user['id']}", want=404)
        instances = call("GET", "/admin/instances", want=200)
        if instances and not any(i["kind"] == "api" and i["live"] for i in instances["list"]):
            failures.append(f"/admin/instances shows no live api: {instances}")
        # HEAD: the GET's status and headers, no body.
        for path in ("/admin/scheduler/jobs", f"/admin/scheduler/jobs/{jid}",
                     "/admin/scheduler/jobs/not-an-id", "/admin/instances"):
            got, want_status = api.call("HEAD", path), api.call("GET", path)[0]
            if got[0] != want_status or got[2] != b"":
                failures.append(f"HEAD {path} -> {got[0]} with {len(got[2])} bytes; GET {want_status}")
        call("GET", "/admin/alerts/channels", want=200)
        # Nothing listens on port 1 of loopback: the test send fails at once and says why.
        hook = {"name": "hook", "kind": "webhook", "url": "http://127.0.0.1:1/hook", "secret": "s"}
        ch = call("POST", "/admin/alerts/channels", hook, 201)
        call("POST", "/admin/alerts/channels", dict(hook, url="ftp://127.0.0.1/x"), 400)
        call("PUT", f"/admin/alerts/channels/{ch['id']}", dict(hook, name="hook 2", secret="******"), 200)
        call("PUT", "/admin/alerts/channels/" + "0" * 23 + "1", hook, 404)
        tested = call("POST", f"/admin/alerts/channels/{ch['id']}/test", want=200)
        if tested and tested["ok"]:
            failures.append(f"test send to a closed port succeeded: {tested}")
        call("GET", "/admin/alerts", want=200)
        call("GET", "/admin/alerts?" + q({"jobId": jid, "limit": 5}), want=200)
        call("GET", "/admin/alerts?limit=0", want=400)
        call("GET", "/admin/alerts/nothing:run_failed/attempts", want=404)
        call("DELETE", f"/admin/alerts/channels/{ch['id']}", want=200)
        call("DELETE", f"/admin/alerts/channels/{ch['id']}", want=404)
        call("GET", "/admin/audit", want=200)
        call("GET", "/admin/audit?" + q({"action": "update", "limit": 2, "before": 1000}), want=200)
        call("GET", "/admin/audit?from=yesterday", want=400)
        call("GET", "/admin/audit/verify", want=200)
        call("DELETE", "/admin/scheduler/jobs/not-an-id", want=400)
        call("DELETE", f"/admin/scheduler/jobs/{jid}", want=200)
        call("DELETE", f"/admin/scheduler/jobs/{jid}", want=404)
        if run:
            # The history keeps the runs of a deleted job.
            call("GET", f"/admin/scheduler/executions/{run['executionID']}", want=200)
        # The document itself is served beside the console.
        status, headers, raw = api.call("GET", "/console/openapi.yaml", token=False)
        if status != 200 or yaml.safe_load(raw) != doc:
            failures.append(f"/console/openapi.yaml: {status}, not the document")
    finally:
        api.stop()
    for m, p in sorted(document_table(doc) - seen):
        failures.append(f"never exercised: {m} {p}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes-only", action="store_true")
    parser.add_argument("--api")
    args = parser.parse_args()
    doc = yaml.safe_load(open(DOC_PATH, encoding="utf-8"))
    failures = check_document(doc)
    if not args.routes_only:
        if not os.environ.get("MONGO_USERNAME") or not os.environ.get("REDIS_ADDR"):
            print("skipped: no services (source the services.env of scripts/services.sh)")
            return 77
        failures += check_answers(doc, args.api)
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failure(s)" if failures else "the document agrees with the api")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
