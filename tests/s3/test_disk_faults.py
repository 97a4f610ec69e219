"""The disk fills up while the parts of a multipart upload are put together. The completion answers an error
that names the cause and leaves nothing behind: no temporary file, no blob, no object, no counter raised.
The parts stay, so the same completion succeeds once there is room again.

The disk is a small tmpfs mounted for the module, which only root may do; elsewhere the module is skipped.
Uploads are staged either on that disk or on another one, so the disk runs out either while the parts are
copied together or while the result is moved into the blob store."""

import errno
import shutil
import subprocess
import tempfile
import os
from pathlib import Path

import pytest
from botocore.exceptions import ClientError

from conftest import running_door
from support import MiB, pattern

DISK = 16 * MiB


@pytest.fixture(scope="module", params=["staged on the full disk", "staged on another disk"])
def disk_door(request):
    if os.geteuid() != 0:
        pytest.skip("mounting the small disk these tests fill needs root")
    top = Path(tempfile.mkdtemp(prefix="corvessa-s3-disk-"))
    disk = top / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},mode=0755", "tmpfs", str(disk)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        shutil.rmtree(top, ignore_errors=True)
        pytest.skip(f"no tmpfs could be mounted here: {mounted.stderr.strip()}")
    try:
        tmp = disk / "tmp" if request.param == "staged on the full disk" else top / "tmp"
        with running_door(storage=disk, tmp=tmp) as door:
            yield door, disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)
        shutil.rmtree(top, ignore_errors=True)


def fill(disk):
    """Takes every free byte of the disk with one file."""
    block = b"f" * (64 * 1024)
    with open(disk / "filler", "ab", buffering=0) as f:
        while block:
            try:
                f.write(block)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                block = block[: len(block) // 2]


def blobs(disk):
    """Stored contents, leaving out the parts that wait for their completion."""
    files = disk / "files"
    return [p for p in files.rglob("*") if p.is_file() and "multipart" not in p.relative_to(files).parts]


def test_a_completion_on_a_full_disk_leaves_nothing_and_succeeds_once_there_is_room(disk_door, bucket_name):
    door, disk = disk_door
    s3 = door.client()
    api = door.api()
    s3.create_bucket(Bucket=bucket_name)
    project = api.project_id(bucket_name)

    parts = [pattern(5 * MiB, seed=71), pattern(MiB, seed=72)]
    key = "assembled/on a full disk.bin"
    upload = s3.create_multipart_upload(Bucket=bucket_name, Key=key)["UploadId"]
    done = [{"PartNumber": n, "ETag": s3.upload_part(Bucket=bucket_name, Key=key, UploadId=upload, PartNumber=n,
                                                     Body=body)["ETag"]}
            for n, body in enumerate(parts, start=1)]
    complete = dict(Bucket=bucket_name, Key=key, UploadId=upload, MultipartUpload={"Parts": done})

    before = api.user_stats()
    fill(disk)
    with pytest.raises(ClientError) as refused:
        s3.complete_multipart_upload(**complete)
    error = refused.value.response["Error"]
    assert (error["Code"], refused.value.response["ResponseMetadata"]["HTTPStatusCode"]) == ("InternalError", 500), error
    assert "No space left on device" in error["Message"], error

    assert [p.name for p in door.tmp.iterdir()] == []
    assert blobs(disk) == []
    assert s3.list_objects_v2(Bucket=bucket_name)["KeyCount"] == 0
    assert api.files(project) == [] and api.files(project, trash=True) == []
    # No file was stored: what the project holds is the waiting parts' room, kept for the next attempt.
    assert api.call("GET", f"/api/v1/projects/{project}")["storage_used"] == sum(len(p) for p in parts)
    assert api.user_stats()["traffic"]["upload_total"] == before["traffic"]["upload_total"]
    listed = s3.list_parts(Bucket=bucket_name, Key=key, UploadId=upload)["Parts"]
    assert [p["PartNumber"] for p in listed] == [1, 2]

    (disk / "filler").unlink()
    s3.complete_multipart_upload(**complete)
    whole = b"".join(parts)
    assert s3.get_object(Bucket=bucket_name, Key=key)["Body"].read() == whole
    assert api.call("GET", f"/api/v1/projects/{project}")["storage_used"] == len(whole)
    assert [p.name for p in door.tmp.iterdir()] == []
    assert len(blobs(disk)) == 1
