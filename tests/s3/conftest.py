"""The S3 door under real clients: each test module gets a server of its own, started from the built
binary in a throw-away folder, with an administrator and an ordinary user who both hold an API key.

The fixture reaches the server only through its two listeners, as an installation's users would: the JSON
API (login, registration, API keys, projects, files, the recycle bin, settings) and the S3 port.
"""

import contextlib
import dataclasses
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

import boto3
import pytest
from botocore.config import Config

REPO = Path(__file__).resolve().parents[2]
REGION = "us-east-1"
ADMIN_PASSWORD = "Adm1n-S3-door"
USER_PASSWORD = "Al1ce-S3-door"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class APIError(AssertionError):
    """A JSON API answer whose envelope says it failed."""


def _envelope(req):
    """The data of a JSON API answer, or APIError with the whole envelope when its code is not 0."""
    try:
        with urllib.request.urlopen(req, timeout=30) as res:
            envelope = json.loads(res.read())
    except urllib.error.HTTPError as e:
        envelope = json.loads(e.read() or b"{}")
    if envelope.get("code") != 0:
        raise APIError(f"{req.get_method()} {req.full_url}: {envelope}")
    return envelope.get("data")


@dataclasses.dataclass
class Account:
    name: str
    user_id: int
    token: str
    access_key: str
    secret_key: str


class JSONAPI:
    """Calls of the JSON API as one account, unwrapping the {"code", "message", "data"} envelope."""

    def __init__(self, base, account):
        self.base = base
        self.account = account

    def call(self, method, path, body=None, query=None, raw=None, content_type="application/json"):
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(url, data=data, method=method)
        req.add_header("Authorization", "Bearer " + self.account.token)
        if data is not None:
            req.add_header("Content-Type", content_type)
        return _envelope(req)

    def project(self, name):
        """The caller's project called `name`, or None."""
        page = self.call("GET", "/api/v1/projects", query={"keyword": name, "page_size": 100})
        return next((p for p in page["list"] if p["name"] == name), None)

    def project_id(self, name):
        p = self.project(name)
        assert p is not None, f"no project {name!r} in the JSON API"
        return p["id"]

    def create_project(self, name, storage_limit=None):
        body = {"name": name}
        if storage_limit is not None:
            body["storage_limit"] = storage_limit
        return self.call("POST", "/api/v1/projects", body)

    def set_project_quota(self, project_id, limit):
        return self.call("PUT", f"/api/v1/projects/{project_id}", {"storage_limit": limit})

    def files(self, project_id, prefix=None, trash=False):
        """Every file of the project as the JSON API lists it (the recycle bin with trash=True)."""
        out, page = [], 1
        while True:
            query = {"project_id": project_id, "page": page, "page_size": 100}
            if prefix:
                query["prefix"] = prefix
            if trash:
                query["trash"] = "true"
            data = self.call("GET", "/api/v1/files", query=query)
            out += data["list"]
            if len(out) >= data["total"] or not data["list"]:
                return out
            page += 1

    def recycle_bin(self, project_id):
        return self.files(project_id, trash=True)

    def upload(self, project_id, path, name, content, content_type="application/octet-stream"):
        """An upload through the JSON API's form: `path` is the folder, `name` the file name."""
        boundary = uuid.uuid4().hex
        parts = []
        for field, value in (("project_id", str(project_id)), ("path", path)):
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"\r\n\r\n{value}\r\n'.encode())
        # The name as browsers send it: UTF-8 between the quotes.
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{name}"\r\n'
            f"Content-Type: {content_type}\r\n\r\n".encode()
            + content
            + b"\r\n"
        )
        parts.append(f"--{boundary}--\r\n".encode())
        return self.call("POST", "/api/v1/files/upload", raw=b"".join(parts),
                         content_type=f"multipart/form-data; boundary={boundary}")

    def user_stats(self):
        return self.call("GET", "/api/v1/stats/user")


@dataclasses.dataclass
class Door:
    """What a test module gets: where the S3 door listens, as which region, the two accounts, the JSON
    API of each, and ready-made boto3 clients."""

    endpoint: str  # http://127.0.0.1:<s3 port>
    region: str
    api_base: str  # http://127.0.0.1:<json port>
    admin: Account
    user: Account
    work: Path  # the server's working folder
    log: Path  # its stdout and stderr
    tmp: Path  # its temporary folder, where uploads are staged

    def register(self, name):
        """A new ordinary account with an API key of its own."""
        _public_json(self.api_base, "POST", "/api/v1/auth/register",
                     {"username": name, "email": f"{name}@example.com", "password": USER_PASSWORD})
        return _with_key(self.api_base, name, USER_PASSWORD)

    def api(self, account=None):
        return JSONAPI(self.api_base, account or self.user)

    def client(self, account=None, access_key=None, secret_key=None, **config):
        """A boto3 S3 client for the door, path-style, without retries (a refusal must show at once)."""
        account = account or self.user
        settings = dict(s3={"addressing_style": "path"}, signature_version="s3v4",
                        retries={"max_attempts": 1, "mode": "standard"}, connect_timeout=10, read_timeout=60)
        settings.update(config)
        cfg = Config(**settings)
        return boto3.session.Session().client(
            "s3",
            endpoint_url=self.endpoint,
            region_name=self.region,
            aws_access_key_id=access_key or account.access_key,
            aws_secret_access_key=secret_key or account.secret_key,
            config=cfg,
        )

    def env(self, account=None):
        """Environment for a command-line client: the account's keys and the region, and nothing of the
        caller's own AWS or rclone configuration."""
        account = account or self.user
        env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}
        env.update(AWS_ACCESS_KEY_ID=account.access_key, AWS_SECRET_ACCESS_KEY=account.secret_key,
                   AWS_DEFAULT_REGION=self.region, AWS_EC2_METADATA_DISABLED="true")
        return env


def _public_json(base, method, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json"})
    return _envelope(req)


def _login(base, name, password):
    data = _public_json(base, "POST", "/api/v1/auth/login", {"account": name, "password": password})
    return data["token"], data["user"]["id"]


def _with_key(base, name, password):
    token, user_id = _login(base, name, password)
    account = Account(name, user_id, token, "", "")
    key = JSONAPI(base, account).call("POST", "/api/v1/auth/apikeys", {"name": "s3 clients"})
    account.access_key, account.secret_key = key["access_key"], key["secret_key"]
    return account


def _wait_listening(proc, port, deadline, log):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}:\n{log.read_text(errors='replace')}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def _wait_healthy(proc, base, log):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}:\n{log.read_text(errors='replace')}")
        try:
            with urllib.request.urlopen(base + "/health", timeout=2) as res:
                if res.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"server did not become healthy:\n{log.read_text(errors='replace')}")


@contextlib.contextmanager
def running_door(storage=None, tmp=None, region=REGION):
    """A server of its own in a throw-away folder, its S3 door in `region`. Its blobs and backups go under
    `storage` and its uploads are staged in `tmp` when these are given (a test's own disks), in the
    throw-away folder otherwise."""
    binary = Path(os.environ.get("CORVESSA_BIN", REPO / "build" / "corvessa"))
    assert binary.is_file(), f"server binary not found at {binary} (build it, or set CORVESSA_BIN)"

    top = Path(tempfile.mkdtemp(prefix="corvessa-s3-"))
    work = top / "run"
    work.mkdir()
    storage = Path(storage) if storage else work / "storage"
    api_port, s3_port = free_port(), free_port()
    while s3_port == api_port:
        s3_port = free_port()
    (work / "config.yaml").write_text(
        "\n".join([
            f"server: {{ port: {api_port}, mode: release }}",
            "database: { driver: sqlite, source: ./storage/data.db }",
            f"storage: {{ root: {storage / 'files'}, backups: {storage / 'backups'} }}",
            f'admin: {{ username: admin, password: "{ADMIN_PASSWORD}", email: admin@localhost, role: super_admin }}',
            f'jwt: {{ secret: "{secrets.token_hex(32)}", expire: 24h }}',
            "log: { level: warn, dir: ./storage/logs, max_days: 7 }",
            f"s3: {{ enabled: true, port: {s3_port}, region: {region} }}",
            "",
        ])
    )
    log = top / "server.log"
    tmp = Path(tmp) if tmp else top / "tmp"
    tmp.mkdir(exist_ok=True)
    with open(log, "wb") as out:
        proc = subprocess.Popen([str(binary)], cwd=work, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env={**os.environ, "TMPDIR": str(tmp)})
    try:
        base = f"http://127.0.0.1:{api_port}"
        _wait_healthy(proc, base, log)
        # The door is brought up in the same start-up; a few seconds' grace, then the S3 calls themselves
        # report a door that does not answer.
        _wait_listening(proc, s3_port, time.monotonic() + 5, log)

        admin = _with_key(base, "admin", ADMIN_PASSWORD)
        # Ordinary users are held to api_rate_limit requests a minute, on the S3 door as well; a module
        # makes more than the default hundred.
        JSONAPI(base, admin).call("PUT", "/api/v1/admin/settings", {"api_rate_limit": "100000"})
        _public_json(base, "POST", "/api/v1/auth/register",
                     {"username": "alice", "email": "alice@example.com", "password": USER_PASSWORD})
        user = _with_key(base, "alice", USER_PASSWORD)

        yield Door(endpoint=f"http://127.0.0.1:{s3_port}", region=region, api_base=base, admin=admin,
                   user=user, work=work, log=log, tmp=tmp)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(top, ignore_errors=True)


@pytest.fixture(scope="module")
def door():
    with running_door() as d:
        yield d


_bucket_counter = iter(range(1, 1_000_000))


@pytest.fixture
def bucket_name(request):
    """A bucket name of its own for each test: valid for S3, unique within the module's server."""
    return f"t{next(_bucket_counter):03d}-{request.node.originalname.replace('_', '-')[:40].strip('-')}".lower()


@pytest.fixture(scope="module")
def s3(door):
    """A boto3 client of the module's server, signed with the default user's key."""
    return door.client()


@pytest.fixture
def bucket(s3, bucket_name):
    """A new, empty bucket of the test's own."""
    s3.create_bucket(Bucket=bucket_name)
    return bucket_name
