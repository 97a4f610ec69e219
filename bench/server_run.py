"""What bench/soak.py and bench/attacks.py share: a server of their own in a throw-away folder (the JSON API
and the S3 door on free ports), its memory, and logged-in accounts with API keys for boto3.

Not a test helper: the by-hand scripts import it from the same folder.
"""

import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parents[1]
ADMIN_PASSWORD = "Adm1n-bench-pw"
USER_PASSWORD = "Us3r-bench-pw"
REGION = "us-east-1"
MiB = 1024 * 1024


def default_binary():
    return os.environ.get("CORVESSA_BIN", str(ROOT / "build" / "corvessa"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A server started from `binary` in a new temporary folder. `extra` holds more lines of config.yaml
    (whole top-level sections, e.g. "webhook: { allow_local_targets: true }")."""

    def __init__(self, binary, extra=(), server_extra="", keep=False):
        self.binary = str(Path(binary).resolve())
        if not Path(self.binary).is_file():
            raise SystemExit(f"server binary not found: {self.binary} (build it, or pass --bin / set CORVESSA_BIN)")
        self.top = Path(tempfile.mkdtemp(prefix="corvessa-bench-"))
        self.work = self.top / "run"
        self.work.mkdir()
        self.tmp = self.top / "tmp"
        self.tmp.mkdir()
        self.storage = self.work / "storage"
        self.files_root = self.storage / "files"
        self.db = self.storage / "data.db"
        self.log = self.top / "server.log"
        self.keep = keep
        self.port, self.s3_port = free_port(), free_port()
        while self.s3_port == self.port:
            self.s3_port = free_port()
        srv = f"port: {self.port}, mode: release" + (f", {server_extra}" if server_extra else "")
        (self.work / "config.yaml").write_text("\n".join([
            f"server: {{ {srv} }}",
            "database: { driver: sqlite, source: ./storage/data.db }",
            f"storage: {{ root: {self.files_root}, backups: {self.storage / 'backups'} }}",
            f'admin: {{ username: admin, password: "{ADMIN_PASSWORD}", email: admin@localhost, role: super_admin }}',
            f'jwt: {{ secret: "{secrets.token_hex(32)}", expire: 24h }}',
            "log: { level: info, dir: ./storage/logs, max_days: 7 }",
            f"s3: {{ enabled: true, port: {self.s3_port}, region: {REGION} }}",
            *extra,
            "",
        ]))
        self.base = f"http://127.0.0.1:{self.port}"
        self.api = self.base + "/api/v1"
        self.endpoint = f"http://127.0.0.1:{self.s3_port}"
        self.proc = None

    def start(self):
        out = open(self.log, "ab")
        self.proc = subprocess.Popen([self.binary], cwd=self.work, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env={**os.environ, "TMPDIR": str(self.tmp)})
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}; see {self.log}")
            try:
                if requests.get(self.base + "/health", timeout=2).status_code == 200:
                    break
            except requests.RequestException:
                pass
            time.sleep(0.1)
        else:
            raise RuntimeError(f"server did not become healthy; see {self.log}")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.s3_port), timeout=0.5):
                    break
            except OSError:
                time.sleep(0.1)
        return self

    def stop(self, timeout=30):
        """SIGTERM, as an operator stops it; returns the exit status."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.top, ignore_errors=True)

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def rss_mib(self):
        return self.rss_kib() / 1024

    def log_text(self):
        parts = [self.log.read_text(errors="replace")]
        logs = self.storage / "logs"
        if logs.is_dir():
            parts += [p.read_text(errors="replace") for p in sorted(logs.iterdir()) if p.is_file()]
        return "\n".join(parts)

    def log_bytes(self):
        total = self.log.stat().st_size
        logs = self.storage / "logs"
        if logs.is_dir():
            total += sum(p.stat().st_size for p in logs.iterdir() if p.is_file())
        return total

    # --- accounts -------------------------------------------------------------------------------------

    def login(self, account, password, headers=None):
        r = requests.post(self.api + "/auth/login", json={"account": account, "password": password},
                          headers=headers or {}, timeout=30)
        return r.json()

    def admin(self):
        env = self.login("admin", ADMIN_PASSWORD)
        assert env.get("code") == 0, env
        return Client(self, env["data"]["token"], env["data"]["user"]["id"])

    def register(self, name, password=USER_PASSWORD):
        r = requests.post(self.api + "/auth/register", timeout=30,
                          json={"username": name, "email": f"{name}@example.com", "password": password})
        assert r.json().get("code") == 0, r.text
        env = self.login(name, password)
        assert env.get("code") == 0, env
        return Client(self, env["data"]["token"], env["data"]["user"]["id"])


class Client:
    """One account's calls of the JSON API (a requests session of its own) and its S3 client."""

    def __init__(self, server, token, user_id):
        self.server = server
        self.token = token
        self.user_id = user_id
        self.http = requests.Session()
        self.http.headers["Authorization"] = "Bearer " + token
        self.access_key = self.secret_key = None

    def call(self, method, path, **kw):
        kw.setdefault("timeout", 60)
        r = self.http.request(method, self.server.api + path, **kw)
        try:
            return r.json()
        except ValueError:
            return {"code": r.status_code, "message": r.text[:200]}

    def ok(self, method, path, **kw):
        env = self.call(method, path, **kw)
        assert env.get("code") == 0, f"{method} {path}: {env}"
        return env.get("data")

    def upload(self, project_id, name, content, path="soak"):
        return self.call("POST", "/files/upload", data={"project_id": str(project_id), "path": path},
                         files={"file": (name, content, "application/octet-stream")})

    def make_key(self):
        key = self.ok("POST", "/auth/apikeys", json={"name": "bench"})
        self.access_key, self.secret_key = key["access_key"], key["secret_key"]
        return self

    def s3(self, **config):
        import boto3
        from botocore.config import Config
        settings = dict(s3={"addressing_style": "path"}, signature_version="s3v4",
                        retries={"max_attempts": 1, "mode": "standard"}, connect_timeout=10, read_timeout=60)
        settings.update(config)
        return boto3.session.Session().client(
            "s3", endpoint_url=self.server.endpoint, region_name=REGION, aws_access_key_id=self.access_key,
            aws_secret_access_key=self.secret_key, config=Config(**settings))
