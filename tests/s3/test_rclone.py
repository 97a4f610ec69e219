"""rclone (Debian's /usr/bin/rclone) against the S3 door, configured as a generic S3 provider with path-style
addressing: copy, check, lsf, sync with changes and deletions, delete with a filter, and a file large enough
for rclone's multipart upload, with names holding spaces and non-ASCII characters."""

import pytest
from support import MiB, TREE, md5, pattern, read_tree, run, write_tree

RCLONE = "/usr/bin/rclone"


@pytest.fixture(scope="module")
def rclone(door, tmp_path_factory):
    home = tmp_path_factory.mktemp("rclone")
    conf = home / "rclone.conf"
    conf.write_text(
        "[door]\n"
        "type = s3\n"
        "provider = Other\n"
        f"access_key_id = {door.user.access_key}\n"
        f"secret_access_key = {door.user.secret_key}\n"
        f"endpoint = {door.endpoint}\n"
        f"region = {door.region}\n"
        "force_path_style = true\n"
    )
    env = door.env()
    env["HOME"] = str(home)

    def call(*args, check=True):
        return run([RCLONE, "--config", conf, "--retries", "1", "--low-level-retries", "1", *args], env=env,
                   check=check)

    return call


def lsf(rclone, remote):
    return sorted(rclone("lsf", "-R", "--files-only", remote).stdout.decode().splitlines())


def test_copy_check_and_lsf(door, rclone, tmp_path):
    local = write_tree(tmp_path / "src", TREE)
    rclone("mkdir", "door:rc-copy")
    rclone("copy", local, "door:rc-copy/set")
    rclone("check", local, "door:rc-copy/set")  # sizes and MD5s (the ETags) agree
    assert lsf(rclone, "door:rc-copy/set") == sorted(TREE)
    dirs = rclone("lsf", "door:rc-copy/set").stdout.decode().splitlines()
    assert sorted(dirs) == sorted(["readme.txt", "with space/", "日本語/", "plus+and%percent.bin", "deep/",
                                   "empty.txt"])
    hashes = dict(line.split("  ", 1)[::-1] for line in
                  rclone("md5sum", "door:rc-copy/set").stdout.decode().splitlines())
    assert hashes == {k: md5(v) for k, v in TREE.items()}

    rclone("copy", "door:rc-copy/set", tmp_path / "back")
    assert read_tree(tmp_path / "back") == TREE
    api = door.api()
    assert {f["filename"] for f in api.files(api.project_id("rc-copy"))} == {"set/" + k for k in TREE}


def test_sync_changes_and_deletions(door, rclone, tmp_path):
    local = write_tree(tmp_path / "src", TREE)
    rclone("mkdir", "door:rc-sync")
    rclone("sync", local, "door:rc-sync")
    (local / "日本語/ファイル.txt").write_bytes("changed ü".encode())
    (local / "with space/file name.txt").unlink()
    (local / "new dir ü").mkdir()
    (local / "new dir ü/new file.txt").write_bytes(b"new")
    rclone("sync", local, "door:rc-sync")
    rclone("check", local, "door:rc-sync")
    assert lsf(rclone, "door:rc-sync") == sorted(read_tree(local))

    api = door.api()
    trashed = {f["filename"] for f in api.recycle_bin(api.project_id("rc-sync"))}
    assert {"with space/file name.txt", "日本語/ファイル.txt"} <= trashed


def test_delete_with_a_filter(rclone, tmp_path):
    local = write_tree(tmp_path / "src", {"keep.txt": b"k", "a.tmp": b"t", "dir ü/b.tmp": b"t", "dir ü/c.txt": b"c"})
    rclone("mkdir", "door:rc-delete")
    rclone("copy", local, "door:rc-delete")
    rclone("delete", "door:rc-delete", "--include", "*.tmp")
    assert lsf(rclone, "door:rc-delete") == ["dir ü/c.txt", "keep.txt"]
    rclone("delete", "door:rc-delete/dir ü")
    assert lsf(rclone, "door:rc-delete") == ["keep.txt"]


def test_large_file_goes_up_in_parts(rclone, tmp_path):
    big = pattern(12 * MiB, seed=60)
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "large ü.bin").write_bytes(big)
    rclone("mkdir", "door:rc-large")
    rclone("copy", "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M", tmp_path / "src", "door:rc-large")
    # A multipart ETag is no MD5: rclone checks against the MD5 it stored in the object's metadata.
    rclone("check", tmp_path / "src", "door:rc-large")
    rclone("copy", "door:rc-large", tmp_path / "back")
    assert (tmp_path / "back" / "large ü.bin").read_bytes() == big
