"""What the client modules share: contents, the ETags S3 gives them, local trees, requests sent and signed by
hand, and running a command-line client with its output kept for the failure message."""

import hashlib
import http.client
import subprocess
import urllib.parse
import xml.etree.ElementTree as ET
from pathlib import Path

import botocore.auth
import pytest
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

MiB = 1024 * 1024


def pattern(n, seed=0):
    """n bytes that differ with the seed, so contents never deduplicate by accident."""
    block = hashlib.sha256(f"{seed}".encode()).digest() * 64
    return (block * (n // len(block) + 1))[:n]


def md5(data):
    return hashlib.md5(data).hexdigest()


def etag_of(data):
    return f'"{md5(data)}"'


def multipart_etag(parts):
    """The ETag of an object completed from `parts`: the MD5 of their MD5s, then their number."""
    return '"%s-%d"' % (hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest(), len(parts))


def chunks(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


# Names that tools must carry through unchanged: spaces, non-ASCII, "+", "%", nesting, an empty file.
TREE = {
    "readme.txt": b"top level",
    "with space/file name.txt": b"spaces in both",
    "日本語/ファイル.txt": "non-ascii contents ü".encode(),
    "plus+and%percent.bin": pattern(3000, seed=1),
    "deep/er/still/deeper.bin": pattern(70000, seed=2),
    "empty.txt": b"",
}


def write_tree(root, files):
    root = Path(root)
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


def read_tree(root):
    """Every file below root, by its path relative to root with "/" separators."""
    root = Path(root)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def run(cmd, env=None, check=True, input=None, cwd=None):
    res = subprocess.run([str(c) for c in cmd], env=env, input=input, cwd=cwd, capture_output=True, timeout=300)
    if check:
        out, err = (stream.decode(errors="replace")[-3000:] for stream in (res.stdout, res.stderr))
        command = " ".join(map(str, cmd))
        assert res.returncode == 0, f"{command} exited with {res.returncode}\nstdout:\n{out}\nstderr:\n{err}"
    return res


def error_of(err):
    """(code, HTTP status) of a refused call. Answers without a body (HEAD, 304) have the status as code."""
    return err.response["Error"]["Code"], err.response["ResponseMetadata"]["HTTPStatusCode"]


def refused(fn, *args, **kwargs):
    with pytest.raises(ClientError) as e:
        fn(*args, **kwargs)
    return error_of(e.value)


def send(url, method, headers=None, body=b""):
    """One request exactly as given; (status, headers with lower-case names, body)."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    try:
        target = parts.path + ("?" + parts.query if parts.query else "")
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        headers = dict(headers or {})
        headers.setdefault("Host", parts.netloc)
        if body or method in ("PUT", "POST"):
            headers.setdefault("Content-Length", str(len(body)))
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.endheaders(body or None)
        res = conn.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    finally:
        conn.close()


def xml_code(body):
    """The Code of an S3 error body."""
    root = ET.fromstring(body)
    return root.findtext("Code")


class LiteralPayloadAuth(botocore.auth.S3SigV4Auth):
    """SigV4 over the path as given, with x-amz-content-sha256 set to `payload` whatever the body is."""

    def __init__(self, account, region, payload):
        super().__init__(Credentials(account.access_key, account.secret_key), "s3", region)
        self._payload = payload

    def payload(self, request):
        return self._payload


def signed(door, method, url, body=b"", payload=None, headers=None, account=None):
    """Headers of a request signed by hand: the payload hash is the body's unless given."""
    req = AWSRequest(method=method, url=url, data=body, headers=dict(headers or {}))
    auth = LiteralPayloadAuth(account or door.user, door.region, payload or hashlib.sha256(body).hexdigest())
    auth.add_auth(req)
    return dict(req.headers.items())
