#!/usr/bin/env python3
"""A soak of many clients against a server of its own, then a reckoning of what it stored.

    python3 bench/soak.py [--clients 23] [--seconds 300] [--bin build/corvessa] [--keep]

Each client works as one of a few users with quotas, in projects of its own: uploads through the JSON API
(sizes up to 3 MiB, some contents shared so they deduplicate), S3 puts and overwrites, multipart uploads
(some aborted, some left unfinished), downloads and ranged downloads, share links, the recycle bin (trash,
restore, erase), and rounds of eight parallel uploads racing the deletion of their project. Every
acknowledged upload and every deliberate deletion is written down. When the time is up, the writes settle
and the reckoning runs:

  - every acknowledged upload still meant to exist is readable with its bytes; the rest were deleted on
    purpose (erased, trashed then possibly erased by the bin's bound, overwritten, or gone with a project);
  - no file or unfinished upload names a project that no longer exists;
  - each project's and each user's storage_used equals the bytes of its active files plus the parts of its
    unfinished multipart uploads (the recycle bin counts in neither), and no recycle bin holds more than its
    user's storage limit;
  - the blob files on disk are exactly the ones the records name.

The server is stopped with SIGTERM before the database and the disk are read. Exits 1 on any FAIL.
"""

import argparse
import collections
import concurrent.futures
import hashlib
import os
import random
import sqlite3
import sys
import threading
import time
import uuid
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from server_run import Client, MiB, Server, default_binary  # noqa: E402

USERS = 4
USER_LIMIT = 400 * MiB  # small enough that the recycle bins reach it within the default five minutes
PROJECT_LIMIT = 120 * MiB
PART = 5 * MiB  # the smallest part but the last
SIZES = [0, 1, 100, 4096, 65536, 300 * 1024, 1 * MiB, 3 * MiB]
SIZE_WEIGHTS = [1, 2, 4, 6, 6, 4, 3, 1]
QUOTA_TEXT = "超出配额"


def sha(data):
    return hashlib.sha256(data).hexdigest()


# Contents that many uploads share, so deduplication and the release of shared blobs are exercised.
SHARED = [os.urandom(n) for n in (10, 4096, 100 * 1024, 700 * 1024, 2 * MiB, 65536)]


# The answer to a file that is not (or no longer) there: envelope code 1 with this message.
NOT_FOUND = "资源不存在"

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ops = collections.Counter()
        self.refused = collections.Counter()
        self.errors = collections.Counter()
        self.error_samples = []
        self.mismatches = []
        self.slowest = collections.defaultdict(float)
        self.refusals = collections.Counter()
        self.timeouts = 0

    def took(self, kind, seconds):
        with self.lock:
            self.slowest[kind] = max(self.slowest[kind], seconds)

    def ok(self, kind):
        with self.lock:
            self.ops[kind] += 1

    def refuse(self, kind):
        with self.lock:
            self.refused[kind] += 1

    def error(self, kind, what):
        with self.lock:
            self.errors[kind] += 1
            if "timed out" in str(what).lower():
                self.timeouts += 1
            if len(self.error_samples) < 20:
                self.error_samples.append(f"{kind}: {str(what)[:300]}")

    def mismatch(self, what):
        with self.lock:
            self.mismatches.append(what)


class Watch:
    """Asks /api/v1/status (answered by the worker pool, unlike /health) every few seconds, and ends the
    run early when it has not answered for a minute: a wedged server would otherwise hold every client."""

    def __init__(self, server, deadline):
        self.server = server
        self.deadline = deadline
        self.started = time.monotonic()
        self.longest = 0.0
        self.silent_since = None  # seconds into the run when it stopped answering
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.is_set():
            t = time.monotonic()
            try:
                answered = requests.get(self.server.api + "/status", timeout=60).status_code == 200
            except requests.RequestException:
                answered = False
            took = time.monotonic() - t
            self.longest = max(self.longest, took)
            if not answered:
                self.silent_since = t - self.started
                self.deadline = time.monotonic()  # the clients stop after their current call
                return
            self.done.wait(max(0.0, 5 - took))


class Worker:
    def __init__(self, n, client, s3, watch, tally):
        self.n = n
        self.c = client
        self.s3 = s3
        self.watch = watch
        self.t = tally
        self.rng = random.Random(n * 7919 + int(time.time()))
        self.bucket = f"c{n:02d}-main"
        self.project = None
        # file id -> {"sha", "size", "state"}; state: active, trashed, erased, lost-to-bin, with-project
        self.files = {}
        self.keys = {}  # S3 key -> {"sha", "size"} of its current version, None once deleted
        self.unknown_keys = set()  # keys whose last write got no answer: their content is not known
        self.overwritten = 0
        self.s3_deleted = 0
        self.unfinished_parts = 0
        self.races = collections.Counter()
        self.race_files = []  # (file id, project id) acknowledged into a project deleted on purpose

    # --- helpers --------------------------------------------------------------------------------------

    def content(self, empty=True):
        if self.rng.random() < 0.2:
            return self.rng.choice(SHARED)
        n = self.rng.choices(SIZES, SIZE_WEIGHTS)[0]
        return os.urandom(n if n or empty else 1)

    def answered(self, kind, env):
        """True on success; a quota refusal is counted apart, anything else is an error."""
        if env.get("code") == 0:
            self.t.ok(kind)
            return True
        if QUOTA_TEXT in str(env.get("message", "")):
            self.t.refuse(kind)
        else:
            self.t.error(kind, env)
        return False

    def active(self):
        return [i for i, f in self.files.items() if f["state"] == "active"]

    def trashed(self):
        return [i for i, f in self.files.items() if f["state"] == "trashed"]

    def active_bytes(self):
        return sum(f["size"] for f in self.files.values() if f["state"] == "active") + sum(
            k["size"] for k in self.keys.values() if k)

    # --- operations -----------------------------------------------------------------------------------

    def upload(self):
        data = self.content()
        env = self.c.upload(self.project, f"{uuid.uuid4().hex}.bin", data)
        if self.answered("upload", env):
            self.files[env["data"]["id"]] = {"sha": sha(data), "size": len(data), "state": "active"}

    def download(self):
        ids = self.active()
        if not ids:
            return self.upload()
        fid = self.rng.choice(ids)
        f = self.files[fid]
        ranged = f["size"] > 2 and self.rng.random() < 0.4
        headers = {}
        if ranged:
            a = self.rng.randrange(f["size"] - 1)
            b = self.rng.randrange(a, f["size"])
            headers["Range"] = f"bytes={a}-{b}"
        r = self.c.http.get(f"{self.c.server.api}/files/{fid}/download", headers=headers, timeout=120)
        kind = "download-range" if ranged else "download"
        if r.status_code not in (200, 206):
            return self.t.error(kind, f"{fid}: {r.status_code} {r.text[:200]}")
        if ranged:
            # The slice is checked against the whole: read it once more in full and compare both.
            full = self.c.http.get(f"{self.c.server.api}/files/{fid}/download", timeout=120).content
            good = sha(full) == f["sha"] and r.content == full[a:b + 1]
        else:
            good = sha(r.content) == f["sha"]
        if not good:
            self.t.mismatch(f"file {fid} ({kind}) came back with other bytes")
        self.t.ok(kind)

    def share(self):
        ids = self.active()
        if not ids:
            return self.upload()
        fid = self.rng.choice(ids)
        env = self.c.call("POST", f"/files/{fid}/temp-link", json={"expires_in": 600, "max_count": 2})
        if not self.answered("share-link", env):
            return
        r = requests.get(self.c.server.base + env["data"]["url"], timeout=120)
        if r.status_code != 200:
            return self.t.error("share-fetch", f"{r.status_code} {r.text[:200]}")
        if sha(r.content) != self.files[fid]["sha"]:
            self.t.mismatch(f"file {fid} through a share link came back with other bytes")
        self.t.ok("share-fetch")

    def unanswered(self, fid, call):
        """Runs a call on file fid; when it gets no answer, the file's fate is unknown from here on."""
        try:
            return call()
        except requests.RequestException:
            self.files[fid]["state"] = "unknown"
            raise

    def trash(self):
        ids = self.active()
        if not ids:
            return
        fid = self.rng.choice(ids)
        if self.answered("trash", self.unanswered(fid, lambda: self.c.call("DELETE", f"/files/{fid}"))):
            self.files[fid]["state"] = "trashed"

    def restore(self):
        ids = self.trashed()
        if not ids:
            return self.trash()
        fid = self.rng.choice(ids)
        env = self.unanswered(fid, lambda: self.c.call("POST", f"/files/{fid}/restore"))
        if env.get("code") == 0:
            self.t.ok("restore")
            self.files[fid]["state"] = "active"
        elif env.get("message") == NOT_FOUND:
            # The bin's bound erased it (the user's bin holds at most their storage limit).
            self.t.ok("restore-erased-by-bin")
            self.files[fid]["state"] = "lost-to-bin"
        else:
            self.answered("restore", env)

    def erase(self):
        ids = self.active() + self.trashed()
        if not ids:
            return
        fid = self.rng.choice(ids)
        env = self.unanswered(fid, lambda: self.c.call("DELETE", f"/files/{fid}", params={"permanent": "true"}))
        if env.get("message") == NOT_FOUND and self.files[fid]["state"] == "trashed":
            self.t.ok("erase-erased-by-bin")
            self.files[fid]["state"] = "lost-to-bin"
        elif self.answered("erase", env):
            self.files[fid]["state"] = "erased"

    def s3_put(self):
        key = f"s3/k{self.rng.randrange(8)}"
        # No empty objects here: with boto3, the next PutObject with a body on the same kept-alive connection
        # returns only after 75 s (the server logs its answer at once), which would idle the client.
        data = self.content(empty=False)
        try:
            self.s3.put_object(Bucket=self.bucket, Key=key, Body=data)
        except Exception as e:  # botocore's ClientError and transport errors alike
            if not hasattr(e, "response"):
                self.unknown_keys.add(key)
                self.keys.pop(key, None)
            return self.s3_refused("s3-put", e)
        if self.keys.get(key):
            self.overwritten += 1
        self.keys[key] = {"sha": sha(data), "size": len(data)}
        self.t.ok("s3-put")

    def s3_refused(self, kind, e):
        code = (getattr(e, "response", None) or {}).get("Error", {}).get("Code", "")
        if code == "QuotaExceeded":
            self.t.refuse(kind)
        else:
            self.t.error(kind, f"{type(e).__name__}: {e}")

    def s3_get(self):
        live = [k for k, v in self.keys.items() if v]
        if not live:
            return self.s3_put()
        key = self.rng.choice(live)
        want = self.keys[key]
        try:
            if want["size"] > 2 and self.rng.random() < 0.5:
                a = self.rng.randrange(want["size"] - 1)
                got = self.s3.get_object(Bucket=self.bucket, Key=key, Range=f"bytes={a}-")["Body"].read()
                full = self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()
                good = sha(full) == want["sha"] and got == full[a:]
            else:
                good = sha(self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()) == want["sha"]
        except Exception as e:
            return self.t.error("s3-get", f"{type(e).__name__}: {e}")
        if not good:
            self.t.mismatch(f"s3 {self.bucket}/{key} came back with other bytes")
        self.t.ok("s3-get")

    def s3_delete(self):
        live = [k for k, v in self.keys.items() if v]
        if not live:
            return
        key = self.rng.choice(live)
        try:
            self.s3.delete_object(Bucket=self.bucket, Key=key)
        except Exception as e:
            if not hasattr(e, "response"):
                self.unknown_keys.add(key)
                self.keys.pop(key, None)
            return self.t.error("s3-delete", f"{type(e).__name__}: {e}")
        self.keys[key] = None
        self.s3_deleted += 1
        self.t.ok("s3-delete")

    def s3_multipart(self):
        key = f"s3/mp{self.rng.randrange(3)}"
        first, last = os.urandom(PART), os.urandom(self.rng.choice([1, 4096, 300 * 1024]))
        fate = self.rng.random()
        try:
            up = self.s3.create_multipart_upload(Bucket=self.bucket, Key=key)["UploadId"]
        except Exception as e:
            return self.s3_refused("s3-multipart", e)
        try:
            e1 = self.s3.upload_part(Bucket=self.bucket, Key=key, UploadId=up, PartNumber=1, Body=first)["ETag"]
        except Exception as e:
            self.s3_refused("s3-part", e)
            try:
                self.s3.abort_multipart_upload(Bucket=self.bucket, Key=key, UploadId=up)
            except Exception as e2:
                self.t.error("s3-abort", e2)
            return
        self.t.ok("s3-part")
        if fate < 0.25:
            try:
                self.s3.abort_multipart_upload(Bucket=self.bucket, Key=key, UploadId=up)
                self.t.ok("s3-multipart-aborted")
            except Exception as e:
                self.t.error("s3-abort", f"{type(e).__name__}: {e}")
            return
        if fate < 0.35:
            # Left waiting: its part keeps its room in both quotas until the end.
            self.unfinished_parts += 1
            self.t.ok("s3-multipart-left-unfinished")
            return
        try:
            e2 = self.s3.upload_part(Bucket=self.bucket, Key=key, UploadId=up, PartNumber=2, Body=last)["ETag"]
            self.t.ok("s3-part")
            self.s3.complete_multipart_upload(
                Bucket=self.bucket, Key=key, UploadId=up,
                MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
        except Exception as e:
            self.s3_refused("s3-multipart-complete", e)
            try:
                self.s3.abort_multipart_upload(Bucket=self.bucket, Key=key, UploadId=up)
            except Exception:
                pass
            return
        if self.keys.get(key):
            self.overwritten += 1
        data = first + last
        self.keys[key] = {"sha": sha(data), "size": len(data)}
        self.t.ok("s3-multipart-complete")

    def race(self):
        """Eight parallel uploads and the deletion of their project."""
        n = self.races["rounds"]
        self.races["rounds"] += 1
        env = self.c.call("POST", "/projects", json={"name": f"c{self.n:02d}-race-{n}", "storage_limit": 64 * MiB})
        if not self.answered("race-project", env):
            return
        pid = env["data"]["id"]
        first = self.c.upload(pid, "first.bin", os.urandom(4096))
        acked = []
        if self.answered("race-upload", first):
            acked.append(first["data"]["id"])

        def one(i):
            data = os.urandom(self.rng.choice([1000, 65536, 300 * 1024]))
            return self.c.upload(pid, f"r{i}.bin", data, path="race")

        delay = self.rng.uniform(0, 0.05)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            futs = [pool.submit(one, i) for i in range(8)]
            time.sleep(delay)
            deleted = self.c.call("DELETE", f"/projects/{pid}")
            for f in futs:
                try:
                    env = f.result()
                except Exception as e:
                    self.t.error("race-upload", e)
                    continue
                if env.get("code") == 0:
                    self.t.ok("race-upload")
                    acked.append(env["data"]["id"])
                else:
                    # The upload came after the deletion: the "project missing" answer.
                    self.t.ok("race-upload-refused")
                    with self.t.lock:
                        self.t.refusals[str(env.get("message"))[:80]] += 1
        if not self.answered("race-delete-project", deleted):
            return
        for fid in acked:
            self.race_files.append((fid, pid))
            # Gone with its project: neither listed nor downloadable.
            r = self.c.http.get(f"{self.c.server.api}/files/{fid}/download", timeout=60)
            if r.status_code == 200:
                self.t.mismatch(f"file {fid} of deleted project {pid} still downloads")
        self.races["acked-then-deleted"] += len(acked)

    def run(self):
        env = self.c.call("POST", "/projects", json={"name": self.bucket, "storage_limit": PROJECT_LIMIT})
        if env.get("code") != 0:
            self.t.error("project", env)
            return
        self.project = env["data"]["id"]
        ops = [(self.upload, 22), (self.download, 14), (self.share, 5), (self.trash, 6), (self.restore, 3),
               (self.erase, 4), (self.s3_put, 12), (self.s3_get, 7), (self.s3_delete, 2),
               (self.s3_multipart, 2), (self.race, 2)]
        funcs, weights = zip(*ops)
        while time.monotonic() < self.watch.deadline:
            op = self.rng.choices(funcs, weights)[0]
            # A client near its project's limit frees room rather than piling up refusals.
            if self.active_bytes() > PROJECT_LIMIT * 0.6 and op in (self.upload, self.s3_put, self.s3_multipart):
                op = self.rng.choice([self.erase, self.trash, self.s3_delete])
            began = time.monotonic()
            try:
                op()
            except Exception as e:
                self.t.error(op.__name__, f"{type(e).__name__}: {e}")
            self.t.took(op.__name__, time.monotonic() - began)


# --- the reckoning ------------------------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.rows = []

    def add(self, name, passed, figures):
        self.rows.append((name, passed, figures))

    def failed(self):
        return any(not p for _, p, _ in self.rows)


def read_back(workers, checks, tally):
    """Every acknowledged upload still meant to exist, read through the server."""
    want_files = want_keys = lost = 0
    samples = []
    for w in workers:
        for fid, f in w.files.items():
            if f["state"] != "active":
                continue
            want_files += 1
            r = w.c.http.get(f"{w.c.server.api}/files/{fid}/download", timeout=120)
            if r.status_code != 200 or sha(r.content) != f["sha"]:
                lost += 1
                samples.append(f"file {fid}: {r.status_code}")
        for key, k in w.keys.items():
            if not k:
                continue
            want_keys += 1
            try:
                got = w.s3.get_object(Bucket=w.bucket, Key=key)["Body"].read()
                good = sha(got) == k["sha"]
            except Exception as e:
                good = False
                samples.append(f"s3 {w.bucket}/{key}: {e}")
            if not good:
                lost += 1
    unknown = sum(f["state"] == "unknown" for w in workers for f in w.files.values()) + sum(
        len(w.unknown_keys) for w in workers)
    checks.add("acknowledged uploads readable with their bytes", lost == 0,
               f"{want_files} files by id and {want_keys} S3 keys read back, {lost} missing or different; {unknown} "
               f"left out because a call on them got no answer"
               + (f" (e.g. {samples[:3]})" if samples else ""))
    checks.add("bytes identical on every read during the run", not tally.mismatches,
               f"{len(tally.mismatches)} different" + (f" (e.g. {tally.mismatches[:3]})" if tally.mismatches else ""))


def reckon_db(server, workers, checks):
    db = sqlite3.connect(f"file:{server.db}?mode=ro", uri=True)
    q = lambda sql, *a: db.execute(sql, a).fetchall()  # noqa: E731

    orphans = q("SELECT COUNT(*) FROM files WHERE project_id NOT IN (SELECT id FROM projects)")[0][0]
    mp_orphans = q("SELECT COUNT(*) FROM multipart_uploads WHERE project_id NOT IN (SELECT id FROM projects)")[0][0]
    part_orphans = q("SELECT COUNT(*) FROM multipart_parts WHERE upload_ref NOT IN (SELECT id FROM multipart_uploads)")[0][0]
    checks.add("no record names a missing project", orphans == 0 and mp_orphans == 0 and part_orphans == 0,
               f"{orphans} file rows, {mp_orphans} unfinished uploads, {part_orphans} parts without their upload")

    # Deliberate deletions: the record must be gone (erased, with its project) or in the bin (trashed).
    rows = {fid: status for fid, status in q("SELECT id, status FROM files")}
    erased_present = trashed_present = trashed_gone = with_project_present = 0
    for w in workers:
        for fid, f in w.files.items():
            if f["state"] == "erased" and fid in rows:
                erased_present += 1
            elif f["state"] == "trashed":
                if fid in rows:
                    trashed_present += 1
                else:
                    trashed_gone += 1
        for fid, _ in w.race_files:
            if fid in rows:
                with_project_present += 1
    checks.add("deliberate deletions took effect", erased_present == 0 and with_project_present == 0,
               f"erased yet present: {erased_present}; acknowledged into a deleted project yet present: "
               f"{with_project_present}; trashed: {trashed_present} still in the bin, {trashed_gone} erased by "
               f"its bound")

    parts_by_project = dict(q("SELECT u.project_id, SUM(p.size) FROM multipart_parts p "
                              "JOIN multipart_uploads u ON u.id = p.upload_ref GROUP BY u.project_id"))
    parts_by_user = dict(q("SELECT u.user_id, SUM(p.size) FROM multipart_parts p "
                           "JOIN multipart_uploads u ON u.id = p.upload_ref GROUP BY u.user_id"))
    bad = []
    projects = q("SELECT p.id, p.storage_used, COALESCE((SELECT SUM(size) FROM files f WHERE f.project_id = p.id "
                 "AND f.status = 1), 0) FROM projects p")
    for pid, used, active in projects:
        want = active + parts_by_project.get(pid, 0)
        if used != want:
            bad.append(f"project {pid}: storage_used {used}, files+parts {want}")
    checks.add("each project's storage_used = its active files + waiting parts", not bad,
               f"{len(projects)} projects, {len(bad)} differ" + (f" (e.g. {bad[:3]})" if bad else ""))
    bad = []
    users = q("SELECT u.id, u.storage_used, u.storage_limit, "
              "COALESCE((SELECT SUM(size) FROM files f WHERE f.user_id = u.id AND f.status = 1), 0), "
              "COALESCE((SELECT SUM(size) FROM files f WHERE f.user_id = u.id AND f.status = 0), 0) FROM users u")
    over_bin = []
    total_parts = sum(parts_by_user.values())
    for uid, used, limit, active, trash in users:
        want = active + parts_by_user.get(uid, 0)
        if used != want:
            bad.append(f"user {uid}: storage_used {used}, files+parts {want}")
        if trash > limit:
            over_bin.append(f"user {uid}: bin {trash} > limit {limit}")
    figures = ", ".join(f"user {uid}: {used / MiB:.1f} MiB used, bin {trash / MiB:.1f} MiB"
                        for uid, used, limit, active, trash in users)
    checks.add("each user's storage_used = its active files + waiting parts", not bad,
               f"{len(users)} users, {len(bad)} differ, {total_parts / MiB:.1f} MiB of parts waiting"
               + (f" (e.g. {bad[:3]})" if bad else "") + f"; {figures}")
    checks.add("each user's recycle bin within their storage limit", not over_bin,
               f"{len(over_bin)} over" + (f" ({over_bin[:3]})" if over_bin else ""))
    owners = q("SELECT COUNT(*) FROM files f JOIN projects p ON p.id = f.project_id WHERE f.user_id != p.user_id")[0][0]
    checks.add("file rows belong to their project's owner", owners == 0, f"{owners} do not")

    referenced = {r[0] for r in q("SELECT stored_path FROM files")} | {
        r[0] for r in q("SELECT stored_path FROM multipart_parts")}
    on_disk = {p.relative_to(server.files_root).as_posix() for p in server.files_root.rglob("*") if p.is_file()}
    missing, extra = referenced - on_disk, on_disk - referenced
    checks.add("blobs on disk = blobs referenced", not missing and not extra,
               f"{len(referenced)} referenced, {len(on_disk)} on disk, {len(missing)} missing, {len(extra)} "
               f"unreferenced" + (f" (e.g. {sorted(missing)[:2]} {sorted(extra)[:2]})" if missing or extra else ""))
    totals = q("SELECT COUNT(*), SUM(status = 1), SUM(status = 0) FROM files")[0]
    db.close()
    return totals


def health(server):
    try:
        return requests.get(server.base + "/health", timeout=5).status_code
    except requests.RequestException as e:
        return type(e).__name__


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clients", type=int, default=23)
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--bin", default=default_binary(), help="the server binary (default $CORVESSA_BIN or build/corvessa)")
    ap.add_argument("--user-limit", type=int, default=USER_LIMIT // MiB,
                    help="each user's storage limit in MiB, which also bounds their recycle bin (default %(default)s)")
    ap.add_argument("--keep", action="store_true", help="keep the server's folder for a look afterwards")
    args = ap.parse_args()

    server = Server(args.bin, keep=args.keep).start()
    print(f"server {args.bin} in {server.top}; {args.clients} clients for {args.seconds:.0f} s")
    tally = Tally()
    checks = Checks()
    try:
        admin = server.admin()
        # Ordinary users are held to api_rate_limit requests a minute; the soak makes many more.
        admin.ok("PUT", "/admin/settings", json={"api_rate_limit": "10000000", "max_file_size": str(64 * MiB)})
        users = []
        for u in range(USERS):
            c = server.register(f"soak{u}")
            admin.ok("PUT", f"/admin/users/{c.user_id}", json={"storage_limit": args.user_limit * MiB})
            users.append(c.make_key())
        started = time.monotonic()
        deadline = started + args.seconds
        watch = Watch(server, deadline)
        workers = []
        for n in range(args.clients):
            owner = users[n % USERS]
            env = server.login(f"soak{n % USERS}", "Us3r-bench-pw")
            c = Client(server, env["data"]["token"], owner.user_id)
            c.access_key, c.secret_key = owner.access_key, owner.secret_key
            workers.append(Worker(n, c, c.s3(), watch, tally))
        threads = [threading.Thread(target=w.run, daemon=True) for w in workers]
        watch.thread.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        watch.done.set()
        watch.thread.join()
        ran = time.monotonic() - started
        rss = server.rss_mib()
        print(f"ran {ran:.0f} s; server RSS at the end {rss:.0f} MiB")
        checks.add("the server kept answering", watch.silent_since is None,
                   f"/api/v1/status took at most {watch.longest:.1f} s" if watch.silent_since is None else
                   f"/api/v1/status went unanswered for 60 s from {watch.silent_since:.0f} s into the run "
                   f"(/health: {health(server)}); the run was ended there and nothing was read back")
        if watch.silent_since is None:
            read_back(workers, checks, tally)
        status = server.stop()
        checks.add("server stopped in order on SIGTERM", status == 0, f"exit status {status}")
        totals = reckon_db(server, workers, checks)
    finally:
        server.stop()

    print("\noperations (ok / refused for quota / errors):")
    for kind in sorted(set(tally.ops) | set(tally.refused) | set(tally.errors)):
        print(f"  {kind:32s} {tally.ops[kind]:7d} {tally.refused[kind]:6d} {tally.errors[kind]:6d}")
    print(f"  total ok {sum(tally.ops.values())}, refused {sum(tally.refused.values())}, "
          f"errors {sum(tally.errors.values())}")
    rounds = sum(w.races["rounds"] for w in workers)
    acked = sum(w.races["acked-then-deleted"] for w in workers)
    print(f"project deletions racing 8 uploads: {rounds} rounds, {acked} uploads acknowledged and then gone with "
          f"their project; {tally.ops['race-upload-refused']} refused as into a missing project")
    print(f"S3: {sum(w.overwritten for w in workers)} overwrites, {sum(w.s3_deleted for w in workers)} deletions, "
          f"{sum(w.unfinished_parts for w in workers)} multipart uploads left unfinished")
    print(f"database at the end: {totals[0]} file rows, {totals[1]} active, {totals[2]} in recycle bins")
    print("answers of refused race uploads:", dict(tally.refusals))
    print("slowest operation of each kind (s):",
          ", ".join(f"{k} {v:.1f}" for k, v in sorted(tally.slowest.items())))
    for s in tally.error_samples[:10]:
        print("  error:", s)
    checks.add("no unexpected answers or transport errors", not tally.errors,
               f"{sum(tally.errors.values())} errors, {tally.timeouts} of them calls left unanswered past their "
               f"timeout (60-120 s)")
    print("\nchecks:")
    for name, passed, figures in checks.rows:
        print(f"  {'PASS' if passed else 'FAIL'}  {name}: {figures}")
    if args.keep:
        print(f"server folder kept: {server.top}")
    else:
        server.cleanup()
    return 1 if checks.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
