"""What the client modules share: contents, the ETags S3 gives them, local trees, and running a command-line
client with its output kept for the failure message."""

import hashlib
import subprocess
from pathlib import Path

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
