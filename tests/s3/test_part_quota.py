"""Parts of uploads in parts are storage like any file: they take room in the project's and the owner's
quota as they arrive, give it back when replaced, aborted or completed (the finished object then counts
once), and go from disk with their owner."""

import pytest
from botocore.exceptions import ClientError

MIB = 1024 * 1024


def error_code(call):
    with pytest.raises(ClientError) as e:
        call()
    return e.value.response["Error"]["Code"]


def used(door, account, project_id):
    """The user's and the project's storage counters as the JSON API shows them."""
    user = door.api(door.admin).call("GET", f"/api/v1/admin/users/{account.user_id}")["storage_used"]
    return user, door.api(account).call("GET", f"/api/v1/projects/{project_id}")["storage_used"]


def part_files(door):
    root = door.work / "storage" / "files"
    return sorted(p.name for p in root.rglob("*") if p.is_file() and "multipart" in str(p.relative_to(root)))


@pytest.mark.parametrize(
    "user_limit, project_limit",
    [
        (1 * MIB, 0),  # the user's quota runs out first
        (0, 1 * MIB),  # the project's quota runs out first
    ],
)
def test_parts_count_against_the_quota_as_they_arrive(door, user_limit, project_limit):
    name = f"quota{user_limit}{project_limit}"
    owner = door.register(name)
    admin = door.api(door.admin)
    if user_limit:
        admin.call("PUT", f"/api/v1/admin/users/{owner.user_id}", {"storage_limit": user_limit})
    api = door.api(owner)
    api.create_project(name, storage_limit=project_limit or None)
    project = api.project_id(name)
    s3 = door.client(owner)

    up = s3.create_multipart_upload(Bucket=name, Key="big.bin")["UploadId"]
    part = b"p" * (600 * 1024)
    s3.upload_part(Bucket=name, Key="big.bin", UploadId=up, PartNumber=1, Body=part)
    assert used(door, owner, project) == (len(part), len(part))
    # A second part of the same size no longer fits; the refused one leaves no file and no count.
    assert error_code(lambda: s3.upload_part(Bucket=name, Key="big.bin", UploadId=up, PartNumber=2,
                                             Body=part)) == "QuotaExceeded"
    assert used(door, owner, project) == (len(part), len(part))
    assert len(part_files(door)) >= 1
    # Replacing a part charges only the difference.
    smaller = b"s" * (100 * 1024)
    s3.upload_part(Bucket=name, Key="big.bin", UploadId=up, PartNumber=1, Body=smaller)
    assert used(door, owner, project) == (len(smaller), len(smaller))
    s3.abort_multipart_upload(Bucket=name, Key="big.bin", UploadId=up)
    assert used(door, owner, project) == (0, 0)


def test_a_completed_upload_counts_once_and_parts_pass_no_file_limit(door):
    owner = door.register("completes")
    door.api(door.admin).call("PUT", f"/api/v1/admin/users/{owner.user_id}", {"storage_limit": 12 * MIB})
    api = door.api(owner)
    api.create_project("completes")
    project = api.project_id("completes")
    s3 = door.client(owner)

    first, last = b"a" * (5 * MIB), b"b" * (3 * MIB)
    up = s3.create_multipart_upload(Bucket="completes", Key="k")["UploadId"]
    e1 = s3.upload_part(Bucket="completes", Key="k", UploadId=up, PartNumber=1, Body=first)["ETag"]
    e2 = s3.upload_part(Bucket="completes", Key="k", UploadId=up, PartNumber=2, Body=last)["ETag"]
    # 8 MiB of parts under a 12 MiB quota: joining them must not need 16.
    s3.complete_multipart_upload(Bucket="completes", Key="k", UploadId=up, MultipartUpload={
        "Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
    size = len(first) + len(last)
    assert used(door, owner, project) == (size, size)
    assert s3.head_object(Bucket="completes", Key="k")["ContentLength"] == size

    # The file size limit holds for the parts of one upload together, not only at completion.
    admin = door.api(door.admin)
    admin.call("PUT", "/api/v1/admin/settings", {"max_file_size": str(6 * MIB)})
    try:
        up = s3.create_multipart_upload(Bucket="completes", Key="k2")["UploadId"]
        s3.upload_part(Bucket="completes", Key="k2", UploadId=up, PartNumber=1, Body=b"c" * (3 * MIB))
        assert error_code(lambda: s3.upload_part(Bucket="completes", Key="k2", UploadId=up, PartNumber=2,
                                                 Body=b"d" * (4 * MIB))) == "EntityTooLarge"
        assert used(door, owner, project) == (size + 3 * MIB, size + 3 * MIB)
        s3.abort_multipart_upload(Bucket="completes", Key="k2", UploadId=up)
    finally:
        admin.call("PUT", "/api/v1/admin/settings", {"max_file_size": "104857600"})
    assert used(door, owner, project) == (size, size)


def test_deleting_the_user_removes_their_parts_from_disk(door):
    owner = door.register("leaver")
    door.api(owner).create_project("leaver")
    s3 = door.client(owner)
    before = part_files(door)
    up = s3.create_multipart_upload(Bucket="leaver", Key="k")["UploadId"]
    s3.upload_part(Bucket="leaver", Key="k", UploadId=up, PartNumber=1, Body=b"x" * 1000)
    assert len(part_files(door)) == len(before) + 1

    door.api(door.admin).call("DELETE", f"/api/v1/admin/users/{owner.user_id}")
    assert part_files(door) == before


# With the same content each time, the entry the bin erases shares its blob with the upload under way,
# which must neither wait on itself nor lose the blob the new object uses.
@pytest.mark.parametrize("same_content", [False, True], ids=["new content", "same content"])
def test_overwriting_one_key_keeps_the_recycle_bin_within_the_quota(door, same_content):
    name = "overwriter-same" if same_content else "overwriter"
    owner = door.register(name)
    door.api(door.admin).call("PUT", f"/api/v1/admin/users/{owner.user_id}", {"storage_limit": MIB})
    api = door.api(owner)
    api.create_project(name)
    project = api.project_id(name)
    s3 = door.client(owner)
    size = 300 * 1024
    body = lambda i: bytes([65 + (0 if same_content else i)]) * size
    for i in range(8):
        s3.put_object(Bucket=name, Key="same", Body=body(i))
    trash = api.recycle_bin(project)
    # Every overwrite moved the object before to the recycle bin; only the newest that fit stayed.
    assert sum(f["size"] for f in trash) <= MIB
    assert len(trash) == MIB // size
    assert s3.get_object(Bucket=name, Key="same")["Body"].read() == body(7)
