#!/usr/bin/env python3
"""The second hostile review's attacks, once more, each a short flood against a fresh server.

    python3 bench/attacks.py [--bin build/corvessa] [--only 2,7] [--keep]

Every attack starts a server of its own (JSON API and S3 door on free ports, in a throw-away folder), runs
for a few seconds, prints what it measured and HELD or NOT HELD. The servers trust only 192.0.2.1 as a
proxy, so this script's loopback connections count as ordinary, untrusted clients; other client addresses
are had by binding to 127.0.0.2, 127.0.0.3, ... Memory is the server process's VmRSS. Exits 1 when any
attack is NOT HELD. About two to three minutes in all.
"""

import argparse
import concurrent.futures
import hashlib
import http.client
import http.server
import os
import socket
import sqlite3
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from server_run import ADMIN_PASSWORD, USER_PASSWORD, Client, MiB, Server, default_binary  # noqa: E402

UNTRUSTED_LOOPBACK = "trusted_proxies: ['192.0.2.1']"
RESULTS = []


def report(item, title, held, figures):
    RESULTS.append((item, title, held))
    print(f"[{item:>2}] {'HELD' if held else 'NOT HELD':8s} {title}\n       {figures}", flush=True)


def sock(server, port=None, source="127.0.0.1", rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port or server.port))
    return s


def closed(s, wait=0.0):
    """True when the server has closed (or reset) the connection; reads whatever it sent first."""
    s.settimeout(wait)
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return True
    except (socket.timeout, BlockingIOError):
        return False
    except OSError:
        return True


def conn_from(server, source):
    return http.client.HTTPConnection("127.0.0.1", server.port, timeout=15, source_address=(source, 0))


def login_from(server, source, account, password, headers=None):
    c = conn_from(server, source)
    body = f'{{"account":"{account}","password":"{password}"}}'
    c.request("POST", "/api/v1/auth/login", body=body, headers={"Content-Type": "application/json", **(headers or {})})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def db_rows(server, sql, *args):
    db = sqlite3.connect(f"file:{server.db}?mode=ro", uri=True)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def fresh(binary, extra=(), server_extra=UNTRUSTED_LOOPBACK, keep=False):
    s = Server(binary, extra=extra, server_extra=server_extra, keep=keep)
    dist = Path(binary).resolve().parents[1] / "backend" / "dist"
    if dist.is_dir():
        (s.top / "backend").mkdir()
        (s.top / "backend" / "dist").symlink_to(dist)
    s.start()
    admin = s.admin()
    admin.ok("PUT", "/admin/settings", json={"api_rate_limit": "1000000"})
    return s, admin


def share_file(client, size=64 * 1024, max_count=0, name="f.bin", content=None):
    p = client.ok("POST", "/projects", json={"name": f"p{os.urandom(3).hex()}"})
    data = content if content is not None else os.urandom(size)
    f = client.upload(p["id"], name, data, path="")
    assert f.get("code") == 0, f
    link = client.ok("POST", f"/files/{f['data']['id']}/temp-link", json={"expires_in": 3600, "max_count": max_count})
    return p, f["data"], link, data


# --- the attacks ---------------------------------------------------------------------------------------

def a01_spoofed_addresses(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        _, _, link, _ = share_file(admin)
        url = s.base + link["url"]
        rss0, log0 = s.rss_mib(), s.log_bytes()
        long_value = "9" * 30000
        t = time.monotonic()
        sess = requests.Session()
        for i in range(400):
            fake = f"203.0.113.{i % 250}"
            h = {"X-Forwarded-For": long_value if i % 2 else fake, "X-Real-IP": fake if i % 2 else long_value}
            sess.get(url, headers=h, timeout=30)
            if i % 50 == 0:
                login_from(s, "127.0.0.1", "nobody", "wrong", {"X-Forwarded-For": long_value})
        took = time.monotonic() - t
        rss1, log1 = s.rss_mib(), s.log_bytes()
        ips = db_rows(s, "SELECT ip FROM traffic_logs UNION SELECT ip FROM operation_logs "
                         "UNION SELECT last_login_ip FROM users WHERE last_login_ip IS NOT NULL")
        stored = sorted({r[0] for r in ips if r[0]})
        longest = max((len(x) for x in stored), default=0)
        spoofed = [x for x in stored if x != "127.0.0.1"]
        grew = (log1 - log0) / MiB
        held = not spoofed and longest <= 45 and grew < 4 and rss1 - rss0 < 32
        report(1, "forwarded addresses from an untrusted peer neither believed nor stored nor logged", held,
               f"400 share-link fetches and 8 logins with 30 KB / fake forwarded values in {took:.1f} s: stored "
               f"addresses {stored[:4]} (longest {longest} chars, {len(spoofed)} spoofed), log +{grew:.2f} MiB, "
               f"RSS {rss0:.0f} -> {rss1:.0f} MiB")
    finally:
        s.cleanup()


def a02_held_bodies(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        rss0 = s.rss_mib()
        # Logins announcing 5 MiB account texts: refused before any byte of the body is kept.
        big = []
        for _ in range(20):
            k = sock(s)
            k.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 5242880\r\n\r\n" + b'{"account":"' + b"a" * 65536)
            big.append(k)
        statuses = []
        for k in big:
            try:
                k.settimeout(5)
                statuses.append(k.recv(64).split(b" ")[1].decode())
            except (OSError, IndexError):
                statuses.append("closed")
            k.close()
        # One byte of a login body from each of 1,000 connections (ten addresses): the old cost was 83 KiB each.
        rss_a = s.rss_mib()
        ones = []
        for a in range(10):
            for _ in range(100):
                try:
                    k = sock(s, source=f"127.0.3.{a + 1}")
                    k.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              b"Content-Length: 1000\r\n\r\n{")
                    ones.append(k)
                except OSError:
                    pass
        time.sleep(2)
        per_one = (s.rss_mib() - rss_a) * 1024 / max(len(ones), 1)
        for k in ones:
            k.close()
        # Nearly finished login bodies held open: 110 from each of 20 addresses, 62,000 bytes of 62,001 each,
        # more than the 128 MiB all held bodies may take.
        held_socks = []
        body_len = 62001
        for a in range(20):
            for _ in range(110):
                try:
                    k = sock(s, source=f"127.0.0.{a + 2}")
                    k.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              + f"Content-Length: {body_len}\r\n\r\n".encode() + b"x" * (body_len - 1))
                    held_socks.append(k)
                except OSError:
                    pass
        time.sleep(4)
        rss_during = s.rss_mib()
        health = requests.get(s.base + "/health", timeout=10).status_code
        cut = sum(closed(k) for k in held_socks)
        for k in held_socks:
            k.close()
        t = time.monotonic()
        rss_after = s.rss_mib()
        while rss_after - rss0 >= 16 and time.monotonic() - t < 10:
            time.sleep(0.5)
            rss_after = s.rss_mib()
        sent = len(held_socks) * (body_len - 1) / MiB
        # Held: big bodies refused unread, a parked connection a fraction of the old 83 KiB, all held bodies
        # within their 128 MiB budget (plus 64 MiB of everything else), and within 16 MiB of the start again
        # at most 10 s after the flood.
        misses = [what for what, ok in (
            ("a 5 MiB login not refused with 413", all(x == "413" for x in statuses)),
            ("a parked 1-byte body costs 32 KiB or more", per_one < 32),
            ("held bodies took 192 MiB or more", rss_during - rss0 < 192),
            ("not back within 16 MiB of the start 10 s after", rss_after - rss0 < 16),
            ("/health did not answer", health == 200)) if not ok]
        held = not misses
        report(2, "held and oversized login bodies pin no memory", held,
               f"20 logins announcing 5 MiB: answers {sorted(set(statuses))}; 1-byte bodies on {len(ones)} "
               f"connections: {per_one:.1f} KiB each; {len(held_socks)} nearly finished 62 KB bodies "
               f"({sent:.0f} MiB) held from 20 addresses, {cut} cut by the server: RSS {rss0:.0f} -> "
               f"{rss_during:.0f} MiB while held -> {rss_after:.0f} MiB {time.monotonic() - t:.0f} s after; /health "
               f"{health}" + (f"; missed: {', '.join(misses)}" if misses else ""))
    finally:
        s.cleanup()


def limited_user(s, admin, name, limit):
    u = s.register(name)
    admin.ok("PUT", f"/admin/users/{u.user_id}", json={"storage_limit": limit})
    return u.make_key()


def a03_parts_quota(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        u = limited_user(s, admin, "mallory", 1 * MiB)
        c = u.s3()
        c.create_bucket(Bucket="parts-bucket")
        up = c.create_multipart_upload(Bucket="parts-bucket", Key="big")["UploadId"]
        ok = refused = 0
        for n in range(1, 51):
            try:
                c.upload_part(Bucket="parts-bucket", Key="big", UploadId=up, PartNumber=n, Body=os.urandom(256 * 1024))
                ok += 1
            except Exception as e:
                if getattr(e, "response", {}).get("Error", {}).get("Code") == "QuotaExceeded":
                    refused += 1
        stored = db_rows(s, "SELECT COALESCE(SUM(p.size), 0) FROM multipart_parts p JOIN multipart_uploads u "
                            "ON u.id = p.upload_ref WHERE u.user_id = ?", u.user_id)[0][0]
        part_dir = s.files_root / "multipart"
        on_disk = sum(p.stat().st_size for p in part_dir.rglob("*") if p.is_file()) if part_dir.exists() else 0
        admin.ok("DELETE", f"/admin/users/{u.user_id}")
        time.sleep(0.5)
        left = sum(p.stat().st_size for p in part_dir.rglob("*") if p.is_file()) if part_dir.exists() else 0
        held = stored <= MiB and on_disk <= MiB and left == 0
        report(3, "S3 parts count against the quota and go with their user", held,
               f"user with a 1 MiB quota sent 50 parts of 256 KiB: {ok} stored, {refused} QuotaExceeded; parts "
               f"{stored / MiB:.2f} MiB in records, {on_disk / MiB:.2f} MiB on disk; after deleting the user "
               f"{left} bytes of parts left")
    finally:
        s.cleanup()


def a04_recycle_bin(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        u = limited_user(s, admin, "trudy", 1 * MiB)
        p = u.ok("POST", "/projects", json={"name": "bin-bucket"})
        through = 0
        for i in range(40):
            f = u.upload(p["id"], f"t{i}.bin", os.urandom(512 * 1024))
            if f.get("code") == 0:
                u.ok("DELETE", f"/files/{f['data']['id']}")
                through += 512 * 1024
        c = u.s3()
        stuck = None
        for i in range(40):
            try:
                c.put_object(Bucket="bin-bucket", Key="same", Body=os.urandom(512 * 1024))
                through += 512 * 1024
            except Exception as e:
                if not hasattr(e, "response"):
                    stuck = i + 1
                    break
        bin_bytes = db_rows(s, "SELECT COALESCE(SUM(size), 0) FROM files WHERE user_id = ? AND status = 0",
                            u.user_id)[0][0]
        all_bytes = db_rows(s, "SELECT COALESCE(SUM(size), 0) FROM files WHERE user_id = ?", u.user_id)[0][0]
        blobs = sum(p.stat().st_size for p in (s.files_root / "blobs").rglob("*") if p.is_file())
        held = bin_bytes <= MiB and all_bytes <= 2 * MiB and stuck is None
        report(4, "the recycle bin holds at most the user's storage limit", held,
               (f"S3 overwrite {stuck} got no answer (the server stopped answering writes); " if stuck else "") +
               f"user with a 1 MiB quota: {through / MiB:.0f} MiB uploaded then trashed or overwritten; bin "
               f"{bin_bytes / MiB:.2f} MiB, all their records {all_bytes / MiB:.2f} MiB, blobs on disk "
               f"{blobs / MiB:.2f} MiB")
    finally:
        s.cleanup()


def a05_share_range(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        _, f, link, data = share_file(admin, size=256 * 1024, max_count=1)
        url = s.base + link["url"]
        first = requests.get(url, timeout=30)
        served = 0
        copies = 0
        for i in range(20):
            r = requests.get(url, headers={"Range": "bytes=1-", "X-Real-IP": f"198.51.100.{i}"}, timeout=30)
            if r.status_code in (200, 206):
                copies += 1
                served += len(r.content)
        count = db_rows(s, "SELECT used_count FROM temp_links WHERE token = ?", link["token"])[0][0]
        held = first.status_code == 200 and served <= len(data)
        report(5, "a one-use share link gives at most one more copy through ranges", held,
               f"first fetch {first.status_code}; then 20 fetches of 'bytes=1-' with chosen X-Real-IP: {copies} "
               f"served, {served / len(data):.2f} copies of the file; used_count {count}")
    finally:
        s.cleanup()


def a06_connection_flood(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        socks, refused_or_closed = [], 0
        t0 = time.monotonic()
        # 4,000 idle connections: 200 from each of 20 addresses, no byte sent.
        for a in range(20):
            for _ in range(200):
                try:
                    socks.append(sock(s, source=f"127.0.1.{a + 1}"))
                except OSError:
                    refused_or_closed += 1
        time.sleep(1)
        cut_at_once = sum(closed(k) for k in socks)
        lat = []
        for _ in range(5):
            t = time.monotonic()
            try:
                code = requests.get(s.base + "/health", timeout=10).status_code
            except requests.RequestException:
                code = 0
            lat.append((code, time.monotonic() - t))
        ok = all(c == 200 for c, _ in lat)
        # The first byte's deadline: wait for the server to close the idle connections still open.
        open_ones = [k for k in socks if not closed(k)]
        deadline = time.monotonic() + 14
        while open_ones and time.monotonic() < deadline:
            time.sleep(0.5)
            open_ones = [k for k in open_ones if not closed(k)]
        idle_for = time.monotonic() - t0
        for k in socks:
            k.close()
        held = ok and not open_ones
        report(6, "a flood of idle connections leaves /health answering", held,
               f"{len(socks)} idle connections from 20 addresses ({refused_or_closed} refused at connect, "
               f"{cut_at_once} closed within 1 s); /health {[c for c, _ in lat]} in at most "
               f"{max(t for _, t in lat) * 1000:.0f} ms; {len(open_ones)} idle ones still open after "
               f"{idle_for:.0f} s")
    finally:
        s.cleanup()


def a07_slow_readers(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        _, f, link, data = share_file(admin, size=4 * MiB)
        rss0 = s.rss_mib()
        socks = []
        for a in range(6):
            for _ in range(100):
                try:
                    k = sock(s, source=f"127.0.2.{a + 1}", rcvbuf=4096)
                    k.sendall(f"GET {link['url']} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    socks.append(k)
                except OSError:
                    pass
        time.sleep(4)
        rss1 = s.rss_mib()
        health = requests.get(s.base + "/health", timeout=10).status_code
        for k in socks:
            k.close()
        time.sleep(1)
        rss2 = s.rss_mib()
        per = (rss1 - rss0) * 1024 / max(len(socks), 1)
        held = per < 32 and health == 200
        report(7, "downloaders that never read pin no buffer each", held,
               f"{len(socks)} share-link downloads of a 4 MiB file never read: RSS {rss0:.0f} -> {rss1:.0f} MiB "
               f"({per:.0f} KiB each; the old fault was 256 KiB) -> {rss2:.0f} MiB after; /health {health}")
    finally:
        s.cleanup()


def a08_lockout(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        fails = [login_from(s, "127.0.0.1", "admin", "wrong-password")[0] for _ in range(6)]
        elsewhere, _ = login_from(s, "127.0.0.2", "admin", ADMIN_PASSWORD)
        here, _ = login_from(s, "127.0.0.1", "admin", ADMIN_PASSWORD)
        # Rotating X-Forwarded-For from one untrusted peer: the per-address limit still applies.
        rotated = [login_from(s, "127.0.0.3", "nobody", "wrong", {"X-Forwarded-For": f"198.51.100.{i}"})[0]
                   for i in range(30)]
        first_429 = rotated.index(429) + 1 if 429 in rotated else None
        _, f, _, _ = share_file(admin)
        token = admin.ok("POST", f"/files/{f['id']}/temp-link",
                         json={"expires_in": 3600, "password": "right-one"})["token"]
        guesses = []
        for i in range(20):
            c = conn_from(s, "127.0.0.4")
            c.request("GET", f"/api/v1/files/temp/{token}?password=guess{i}",
                      headers={"X-Forwarded-For": f"198.51.100.{i}", "X-Real-IP": f"198.51.100.{i}"})
            r = c.getresponse()
            r.read()
            guesses.append(r.status)
            c.close()
        link_429 = guesses.index(429) + 1 if 429 in guesses else None
        held = (elsewhere == 200 and first_429 is not None and first_429 <= 21 and link_429 is not None
                and link_429 <= 11)
        report(8, "lock-out and failure limits key on the real address", held,
               f"6 wrong admin passwords from 127.0.0.1 ({fails}): admin then logs in from 127.0.0.2 with "
               f"{elsewhere}, from 127.0.0.1 with {here}; 30 wrong logins rotating X-Forwarded-For: first 429 at "
               f"attempt {first_429}; 20 link-password guesses rotating it: first 429 at guess {link_429}")
    finally:
        s.cleanup()


class Receiver(http.server.BaseHTTPRequestHandler):
    got = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        Receiver.got.append(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *a):
        pass


def a09_webhooks(binary, keep):
    s, admin = fresh(binary, extra=["webhook: { allow_local_targets: true }"], keep=keep)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1024)  # accepts (the kernel does) and never answers
    good = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    threading.Thread(target=good.serve_forever, daemon=True).start()
    Receiver.got = []
    try:
        a = s.register("eve")
        b = s.register("bob")
        pa = a.ok("POST", "/projects", json={"name": "flood"})
        pb = b.ok("POST", "/projects", json={"name": "mine"})
        made = refused = 0
        for i in range(285):
            env = a.call("POST", "/webhooks", json={"url": f"http://127.0.0.1:{silent.getsockname()[1]}/h{i}",
                                                   "events": "file.upload", "secret": "s"})
            made, refused = (made + 1, refused) if env.get("code") == 0 else (made, refused + 1)
        b.ok("POST", "/webhooks", json={"url": f"http://127.0.0.1:{good.server_address[1]}/b",
                                        "events": "file.upload", "secret": "s"})
        for i in range(10):
            a.upload(pa["id"], f"e{i}.bin", os.urandom(100), path="")
        fb = b.upload(pb["id"], "bob.bin", os.urandom(100), path="")
        t = time.monotonic()
        while not Receiver.got and time.monotonic() - t < 15:
            time.sleep(0.1)
        waited = time.monotonic() - t
        delivered = bool(Receiver.got)
        held = delivered and made <= 50
        report(9, "one user's silent webhooks do not drop another user's delivery", held,
               f"285 subscriptions tried by one user: {made} made, {refused} refused; 10 uploads each to {made} "
               f"silent receivers, then another user's upload ({fb.get('code')}): its delivery "
               f"{'arrived after ' + format(waited, '.1f') + ' s' if delivered else 'never arrived in 15 s'}")
    finally:
        good.shutdown()
        silent.close()
        s.cleanup()


def a10_s3_crlf(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        admin.make_key()
        c = admin.s3()
        c.create_bucket(Bucket="crlf-bucket")
        c.put_object(Bucket="crlf-bucket", Key="k", Body=b"data")
        answers = []
        for param in ("ResponseContentDisposition", "ResponseContentType", "ResponseCacheControl"):
            url = c.generate_presigned_url("get_object", ExpiresIn=600, Params={
                "Bucket": "crlf-bucket", "Key": "k", param: "inline\r\nSet-Cookie: stolen=1"})
            r = requests.get(url, timeout=30)
            answers.append((param, r.status_code, "InvalidArgument" in r.text, "set-cookie" in
                            {h.lower() for h in r.headers}))
        held = all(code == 400 and inv and not cookie for _, code, inv, cookie in answers)
        report(10, "S3 response-* values with CR/LF refused, no header injected", held,
               "; ".join(f"{p}: {code}{' InvalidArgument' if inv else ''}{' Set-Cookie!' if ck else ''}"
                         for p, code, inv, ck in answers))
    finally:
        s.cleanup()


def a11_tokens(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        u = s.register("carol")
        old = u.call("GET", "/user/profile").get("code")
        u.ok("PUT", "/user/password", json={"old_password": USER_PASSWORD, "new_password": "N3w-password"})
        after_change = u.call("GET", "/user/profile").get("code")
        time.sleep(1.1)
        env = s.login("carol", "N3w-password")
        v = Client(s, env["data"]["token"], u.user_id)
        admin.ok("POST", f"/admin/users/{u.user_id}/reset-password", json={"password": "R3set-password"})
        after_reset = v.call("GET", "/user/profile").get("code")
        time.sleep(1.1)
        fresh_ok = s.login("carol", "R3set-password").get("code")
        held = old == 0 and after_change == 401 and after_reset == 401 and fresh_ok == 0
        report(11, "bearer tokens issued before a password change or reset are refused", held,
               f"token before: {old}; after the user's change: {after_change}; a later token after an "
               f"administrator's reset: {after_reset}; a new login: {fresh_ok}")
    finally:
        s.cleanup()


def a12_csp(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        _, f, link, _ = share_file(admin, name="evil.js", content=b"alert(document.cookie)")
        index = requests.get(s.base + "/", timeout=30)
        csp = index.headers.get("Content-Security-Policy", "")
        script_src = next((d.strip() for d in csp.split(";") if d.strip().startswith("script-src")), "")
        shared = requests.get(s.base + link["url"], timeout=30)
        dl = admin.http.get(f"{s.api}/files/{f['id']}/download", timeout=30)
        ok_user = all(r.headers.get("Content-Security-Policy", "").strip() == "sandbox"
                      and r.headers.get("Cross-Origin-Resource-Policy") == "same-origin" for r in (shared, dl))
        console = index.status_code == 200 and "text/html" in index.headers.get("Content-Type", "")
        held = ok_user and (not console or (script_src and "'self'" not in script_src))
        report(12, "the console trusts no user script; user content is sandboxed", held,
               f"console {index.status_code}{'' if console else ' (no built console here)'}: '{script_src[:90]}'; "
               f"share link of a .js: CSP '{shared.headers.get('Content-Security-Policy')}', CORP "
               f"'{shared.headers.get('Cross-Origin-Resource-Policy')}'; download: CSP "
               f"'{dl.headers.get('Content-Security-Policy')}', CORP '{dl.headers.get('Cross-Origin-Resource-Policy')}'")
    finally:
        s.cleanup()


def a13_project_race(binary, keep):
    s, admin = fresh(binary, keep=keep)
    try:
        u = s.register("dave")
        acked = refused = rounds = 0
        survivors = 0
        for r in range(25):
            p = u.ok("POST", "/projects", json={"name": f"race{r}"})
            u.upload(p["id"], "seed.bin", os.urandom(1000), path="")
            ids = []
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                futs = [pool.submit(u.upload, p["id"], f"r{i}.bin", os.urandom(64 * 1024), "") for i in range(8)]
                time.sleep(0.005 * (r % 5))
                deleted = u.call("DELETE", f"/projects/{p['id']}")
                for fu in futs:
                    env = fu.result()
                    if env.get("code") == 0:
                        acked += 1
                        ids.append(env["data"]["id"])
                    else:
                        refused += 1
            rounds += deleted.get("code") == 0
            for fid in ids:
                if u.http.get(f"{s.api}/files/{fid}/download", timeout=30).status_code == 200:
                    survivors += 1
        orphans = db_rows(s, "SELECT COUNT(*) FROM files WHERE project_id NOT IN (SELECT id FROM projects)")[0][0]
        used = db_rows(s, "SELECT storage_used FROM users WHERE id = ?", u.user_id)[0][0]
        active = db_rows(s, "SELECT COALESCE(SUM(size), 0) FROM files WHERE user_id = ? AND status = 1",
                         u.user_id)[0][0]
        held13 = orphans == 0 and survivors == 0 and used == active
        report(13, "uploads racing their project's deletion leave nothing behind", held13,
               f"{rounds} of 25 deletions each racing 8 uploads: {acked} uploads acknowledged, {refused} refused; "
               f"{survivors} still downloadable, {orphans} rows naming a missing project, user's storage_used "
               f"{used} vs active files {active}")

        # A reader during a big project's deletion sees all of its files or none.
        p = u.ok("POST", "/projects", json={"name": "big"})
        n = 300
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda i: u.upload(p["id"], f"b{i}.bin", os.urandom(512), ""), range(n)))
        seen = set()
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                env = u.call("GET", "/files", params={"project_id": p["id"], "page_size": 1})
                seen.add(env["data"]["total"] if env.get("code") == 0 else "gone")
                try:
                    used = u.call("GET", "/user/profile")["data"]["storage_used"]
                    seen.add(("used", used))
                except (KeyError, TypeError):
                    pass

        th = threading.Thread(target=reader)
        th.start()
        time.sleep(0.3)
        u.ok("DELETE", f"/projects/{p['id']}")
        time.sleep(0.3)
        stop.set()
        th.join()
        totals = {x for x in seen if not isinstance(x, tuple)}
        partial = [x for x in totals if x not in (n, 0, "gone")]
        useds = sorted({x[1] for x in seen if isinstance(x, tuple)})
        held14 = not partial and len(useds) <= 2
        report(14, "a project's deletion is one write", held14,
               f"a reader listing a project of {n} files during its deletion saw totals {sorted(map(str, totals))}"
               f" ({len(partial)} partial) and the owner's storage_used take {len(useds)} values {useds}")
    finally:
        s.cleanup()


ATTACKS = [a01_spoofed_addresses, a02_held_bodies, a03_parts_quota, a04_recycle_bin, a05_share_range,
           a06_connection_flood, a07_slow_readers, a08_lockout, a09_webhooks, a10_s3_crlf, a11_tokens, a12_csp,
           a13_project_race]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=default_binary(), help="the server binary (default $CORVESSA_BIN or build/corvessa)")
    ap.add_argument("--only", default="", help="comma-separated attack numbers, e.g. 2,7")
    ap.add_argument("--keep", action="store_true", help="keep each server's folder")
    args = ap.parse_args()
    only = {int(x) for x in args.only.split(",") if x}
    t = time.monotonic()
    for attack in ATTACKS:
        n = int(attack.__name__[1:3])
        if only and n not in only:
            continue
        try:
            attack(args.bin, args.keep)
        except Exception as e:  # an attack that could not run is not a held one
            report(n, f"{attack.__name__} could not run: {type(e).__name__}: {e}", False, "")
    held = sum(h for _, _, h in RESULTS)
    print(f"\n{held} of {len(RESULTS)} held in {time.monotonic() - t:.0f} s; not held: "
          f"{[i for i, _, h in RESULTS if not h] or 'none'}")
    return 0 if held == len(RESULTS) else 1


if __name__ == "__main__":
    sys.exit(main())
