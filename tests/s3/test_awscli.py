"""The AWS CLI (Debian's /usr/bin/aws) against the S3 door: copies large enough to go multipart, syncs up and
down that must converge and then find nothing left to do, listings, and s3api calls."""

import json

import pytest
from support import MiB, TREE, chunks, etag_of, md5, multipart_etag, pattern, read_tree, run, write_tree

AWS = "/usr/bin/aws"
BIG = pattern(20 * MiB, seed=50)


@pytest.fixture(scope="module")
def aws(door, tmp_path_factory):
    """Runs the CLI as the ordinary user, with a configuration of its own: path-style addressing and
    8 MiB multipart parts, so a 20 MiB file goes up in three."""
    home = tmp_path_factory.mktemp("aws")
    (home / "config").write_text(
        "[default]\n"
        f"region = {door.region}\n"
        "s3 =\n"
        "    addressing_style = path\n"
        "    multipart_threshold = 8MB\n"
        "    multipart_chunksize = 8MB\n"
    )
    (home / "credentials").write_text(
        f"[default]\naws_access_key_id = {door.user.access_key}\naws_secret_access_key = {door.user.secret_key}\n"
    )
    env = door.env()
    for k in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        env.pop(k)
    env.update(AWS_CONFIG_FILE=str(home / "config"), AWS_SHARED_CREDENTIALS_FILE=str(home / "credentials"),
               AWS_PAGER="", HOME=str(home))

    def call(*args, check=True, input=None, cwd=None):
        return run([AWS, "--endpoint-url", door.endpoint, *args], env=env, check=check, input=input, cwd=cwd)

    return call


def s3api(aws, *args):
    return json.loads(aws("s3api", *args, "--output", "json").stdout or b"{}")


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_cp_goes_multipart_and_round_trips(door, aws, tmp_path, source):
    bucket = f"cli-big-{source}"
    aws("s3", "mb", f"s3://{bucket}")
    target = f"s3://{bucket}/dir/big file ü.bin"
    if source == "file":
        (tmp_path / "big.bin").write_bytes(BIG)
        aws("s3", "cp", tmp_path / "big.bin", target)
    else:
        aws("s3", "cp", "-", target, "--expected-size", str(len(BIG)), input=BIG)

    head = s3api(aws, "head-object", "--bucket", bucket, "--key", "dir/big file ü.bin")
    assert head["ContentLength"] == len(BIG)
    assert head["ETag"] == multipart_etag(chunks(BIG, 8 * MiB))

    aws("s3", "cp", target, tmp_path / "down.bin")
    assert (tmp_path / "down.bin").read_bytes() == BIG
    project = door.api().project_id(bucket)
    assert [(f["filename"], f["size"], f["md5"]) for f in door.api().files(project)] == \
        [("dir/big file ü.bin", len(BIG), md5(BIG))]


def test_sync_up_down_and_converge(door, aws, tmp_path):
    local = write_tree(tmp_path / "up", TREE)
    aws("s3", "mb", "s3://cli-sync")
    aws("s3", "sync", local, "s3://cli-sync/backup")
    aws("s3", "sync", "s3://cli-sync/backup", tmp_path / "down")
    assert read_tree(tmp_path / "down") == TREE

    # Nothing changed: sizes and times in the listing tell the CLI so.
    again = aws("s3", "sync", local, "s3://cli-sync/backup")
    assert again.stdout.strip() == b""

    (local / "readme.txt").write_bytes(b"changed and longer")
    (local / "deep/er/still/deeper.bin").unlink()
    aws("s3", "sync", "--delete", local, "s3://cli-sync/backup")
    listed = aws("s3", "ls", "--recursive", "s3://cli-sync/backup/").stdout.decode()
    names = sorted(line.split(None, 3)[3] for line in listed.splitlines() if line.strip())
    expected = dict(TREE, **{"readme.txt": b"changed and longer"})
    del expected["deep/er/still/deeper.bin"]
    assert names == sorted("backup/" + k for k in expected)

    aws("s3", "sync", "--delete", "s3://cli-sync/backup", tmp_path / "down")
    assert read_tree(tmp_path / "down") == expected
    api = door.api()
    trashed = {f["filename"] for f in api.recycle_bin(api.project_id("cli-sync"))}
    assert {"backup/deep/er/still/deeper.bin", "backup/readme.txt"} <= trashed


def test_ls_buckets_and_folders(aws):
    aws("s3", "mb", "s3://cli-ls")
    for key, data in {"top.txt": b"1", "folder/inner.txt": b"22", "folder/sub/x": b"333"}.items():
        aws("s3", "cp", "-", f"s3://cli-ls/{key}", input=data)
    buckets = [line.split()[-1] for line in aws("s3", "ls").stdout.decode().splitlines()]
    assert "cli-ls" in buckets
    lines = [line.split() for line in aws("s3", "ls", "s3://cli-ls/").stdout.decode().splitlines()]
    assert ["PRE", "folder/"] in lines
    assert [line[-2:] for line in lines if line[0] != "PRE"] == [["1", "top.txt"]]
    inner = [line.split()[-2:] for line in aws("s3", "ls", "s3://cli-ls/folder/").stdout.decode().splitlines()]
    assert sorted(inner) == [["2", "inner.txt"], ["PRE", "sub/"]]


def test_s3api_calls(door, aws, tmp_path):
    s3api(aws, "create-bucket", "--bucket", "cli-api")
    (tmp_path / "in.json").write_bytes(b'{"a": 1}')
    put = s3api(aws, "put-object", "--bucket", "cli-api", "--key", "conf/app settings.json",
                "--body", str(tmp_path / "in.json"), "--content-type", "application/json",
                "--metadata", "owner=ops,stage=test")
    assert put["ETag"] == etag_of(b'{"a": 1}')

    head = s3api(aws, "head-object", "--bucket", "cli-api", "--key", "conf/app settings.json")
    assert (head["ContentLength"], head["ContentType"], head["Metadata"]) == \
        (8, "application/json", {"owner": "ops", "stage": "test"})

    listing = s3api(aws, "list-objects-v2", "--bucket", "cli-api", "--delimiter", "/")
    assert [p["Prefix"] for p in listing["CommonPrefixes"]] == ["conf/"]
    assert "Contents" not in listing
    listing = s3api(aws, "list-objects-v2", "--bucket", "cli-api", "--prefix", "conf/")
    assert [(o["Key"], o["Size"]) for o in listing["Contents"]] == [("conf/app settings.json", 8)]

    s3api(aws, "get-object", "--bucket", "cli-api", "--key", "conf/app settings.json", str(tmp_path / "out.json"))
    assert (tmp_path / "out.json").read_bytes() == b'{"a": 1}'

    missing = aws("s3api", "head-object", "--bucket", "cli-api", "--key", "nope", check=False)
    assert missing.returncode != 0 and b"404" in missing.stderr
    s3api(aws, "delete-object", "--bucket", "cli-api", "--key", "conf/app settings.json")
    assert s3api(aws, "list-objects-v2", "--bucket", "cli-api").get("KeyCount", 0) == 0
    s3api(aws, "delete-bucket", "--bucket", "cli-api")
    assert door.api().project("cli-api") is None
