"""s3cmd (Debian's /usr/bin/s3cmd) against the S3 door, path-style over plain HTTP with SigV4: make a bucket,
put small and multipart files, list, get, inspect, delete, and remove the bucket once it is empty."""

import pytest
from support import MiB, md5, pattern, run

S3CMD = "/usr/bin/s3cmd"


@pytest.fixture(scope="module")
def s3cmd(door, tmp_path_factory):
    home = tmp_path_factory.mktemp("s3cmd")
    host = door.endpoint.removeprefix("http://")
    cfg = home / ".s3cfg"
    cfg.write_text(
        "[default]\n"
        f"access_key = {door.user.access_key}\n"
        f"secret_key = {door.user.secret_key}\n"
        f"host_base = {host}\n"
        f"host_bucket = {host}\n"
        f"bucket_location = {door.region}\n"
        "use_https = False\n"
        "signature_v2 = False\n"
        "check_ssl_certificate = False\n"
        "multipart_chunk_size_mb = 5\n"
    )
    env = door.env()
    env["HOME"] = str(home)

    def call(*args, check=True):
        return run([S3CMD, "-c", cfg, "--no-progress", *args], env=env, check=check)

    return call


def test_bucket_and_object_lifecycle(door, s3cmd, tmp_path):
    small = b"s3cmd small file\n"
    big = pattern(11 * MiB, seed=70)
    (tmp_path / "small ü.txt").write_bytes(small)
    (tmp_path / "big.bin").write_bytes(big)

    s3cmd("mb", "s3://s3cmd-bucket")
    assert door.api().project("s3cmd-bucket") is not None
    s3cmd("put", tmp_path / "small ü.txt", "s3://s3cmd-bucket/docs/small ü.txt")
    s3cmd("put", tmp_path / "big.bin", "s3://s3cmd-bucket/big.bin")  # 5 MiB parts: three of them

    buckets = s3cmd("ls").stdout.decode()
    assert "s3://s3cmd-bucket" in buckets
    top = s3cmd("ls", "s3://s3cmd-bucket/").stdout.decode()
    assert "DIR" in top and "s3://s3cmd-bucket/docs/" in top
    assert "s3://s3cmd-bucket/big.bin" in top
    everything = s3cmd("ls", "--recursive", "s3://s3cmd-bucket").stdout.decode()
    assert "s3://s3cmd-bucket/docs/small ü.txt" in everything and str(len(big)) in everything

    info = s3cmd("info", "s3://s3cmd-bucket/docs/small ü.txt").stdout.decode()
    assert md5(small) in info
    big_info = s3cmd("info", "s3://s3cmd-bucket/big.bin").stdout.decode()
    # s3cmd shows the MD5 it stored in its own metadata header, which must come back intact (the ETag of
    # a multipart object is no MD5 of the content).
    assert md5(big) in big_info

    s3cmd("get", "s3://s3cmd-bucket/docs/small ü.txt", tmp_path / "small.back")
    s3cmd("get", "s3://s3cmd-bucket/big.bin", tmp_path / "big.back")
    assert (tmp_path / "small.back").read_bytes() == small
    assert (tmp_path / "big.back").read_bytes() == big

    refused = s3cmd("rb", "s3://s3cmd-bucket", check=False)
    assert refused.returncode != 0 and b"BucketNotEmpty" in refused.stderr + refused.stdout
    s3cmd("del", "s3://s3cmd-bucket/docs/small ü.txt", "s3://s3cmd-bucket/big.bin")
    assert s3cmd("ls", "--recursive", "s3://s3cmd-bucket").stdout.strip() == b""
    api = door.api()
    trashed = {f["filename"] for f in api.recycle_bin(api.project_id("s3cmd-bucket"))}
    assert trashed == {"docs/small ü.txt", "big.bin"}
    s3cmd("rb", "s3://s3cmd-bucket")
    assert door.api().project("s3cmd-bucket") is None
