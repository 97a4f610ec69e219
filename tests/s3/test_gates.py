"""The rules the S3 door shares with the JSON API: who may call (disabled users, deleted keys), the
maintenance switch, the per-user rate limit; what a write leaves behind (operation log, traffic) and what
a write cut off halfway leaves behind (nothing)."""

import socket
import time

import pytest
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

from support import pattern


def error_of(call):
    with pytest.raises(ClientError) as e:
        call()
    return e.value.response["Error"]["Code"], e.value.response["ResponseMetadata"]["HTTPStatusCode"]


def test_a_disabled_user_and_a_deleted_key_are_refused(door):
    bob = door.register("bob")
    s3 = door.client(bob)
    s3.list_buckets()
    admin = door.api(door.admin)
    admin.call("PUT", f"/api/v1/admin/users/{bob.user_id}/status", {"status": 0})
    assert error_of(s3.list_buckets) == ("AccessDenied", 403)
    admin.call("PUT", f"/api/v1/admin/users/{bob.user_id}/status", {"status": 1})
    s3.list_buckets()

    keys = door.api(bob).call("GET", "/api/v1/auth/apikeys")
    for key in keys:
        door.api(bob).call("DELETE", f"/api/v1/auth/apikeys/{key['id']}")
    assert error_of(s3.list_buckets) == ("InvalidAccessKeyId", 403)


def test_maintenance_turns_away_all_but_administrators(door):
    admin = door.api(door.admin)
    user_s3, admin_s3 = door.client(), door.client(door.admin)
    admin.call("PUT", "/api/v1/admin/settings", {"site_enabled": "false", "site_maintenance_msg": "back at noon"})
    try:
        with pytest.raises(ClientError) as e:
            user_s3.list_buckets()
        assert e.value.response["Error"]["Code"] == "ServiceUnavailable"
        assert e.value.response["Error"]["Message"] == "back at noon"
        assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 503
        admin_s3.list_buckets()
    finally:
        admin.call("PUT", "/api/v1/admin/settings", {"site_enabled": "true"})
    user_s3.list_buckets()


def test_the_rate_limit_counts_s3_requests(door):
    admin = door.api(door.admin)
    admin.call("PUT", "/api/v1/admin/settings", {"api_rate_limit": "5"})
    try:
        # A user met for the first time gets a bucket of the limit in force.
        carol = door.register("carol")
        s3 = door.client(carol)
        codes = []
        for _ in range(12):
            try:
                s3.list_buckets()
                codes.append("ok")
            except ClientError as e:
                codes.append((e.response["Error"]["Code"], e.response["ResponseMetadata"]["HTTPStatusCode"]))
        assert codes[0] == "ok"
        assert ("SlowDown", 503) in codes
        assert set(codes) <= {"ok", ("SlowDown", 503)}
        # Administrators are never limited.
        for _ in range(12):
            door.client(door.admin).list_buckets()
    finally:
        admin.call("PUT", "/api/v1/admin/settings", {"api_rate_limit": "100000"})


def test_a_write_is_logged_and_counted_as_upload_traffic(door, bucket_name):
    s3 = door.client()
    s3.create_bucket(Bucket=bucket_name)
    before = door.api().user_stats()
    body = pattern(12345, seed=41)
    s3.put_object(Bucket=bucket_name, Key="logged/one.bin", Body=body)

    after = door.api().user_stats()
    assert after["traffic"]["upload_total"] - before["traffic"]["upload_total"] == len(body)
    entries = door.api(door.admin).call("GET", "/api/v1/admin/logs/operation",
                                        query={"username": door.user.name, "action": "upload", "page_size": 100})
    assert any(e["resource_name"] == "logged/one.bin" and e["status"] == 1 for e in entries["list"])


def signed_head(door, method, path, length):
    """The head of a request signed for `length` bytes of unsigned payload, as bytes to send by hand."""
    url = door.endpoint + path
    req = AWSRequest(method=method, url=url,
                     headers={"x-amz-content-sha256": "UNSIGNED-PAYLOAD", "Content-Length": str(length)})
    SigV4Auth(Credentials(door.user.access_key, door.user.secret_key), "s3", door.region).add_auth(req)
    host = door.endpoint.removeprefix("http://")
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"] + [f"{k}: {v}" for k, v in req.headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def send_and_cut(door, method, path, length, sent):
    host, port = door.endpoint.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port))) as conn:
        conn.sendall(signed_head(door, method, path, length) + pattern(sent, seed=5))
        time.sleep(0.3)
    # The server notices the end of the connection and gives up the request.
    time.sleep(0.7)


def test_a_write_cut_off_halfway_leaves_nothing(door, bucket_name):
    s3 = door.client()
    s3.create_bucket(Bucket=bucket_name)
    upload = s3.create_multipart_upload(Bucket=bucket_name, Key="parted.bin")["UploadId"]

    send_and_cut(door, "PUT", f"/{bucket_name}/cut.bin", 4 * 1024 * 1024, 300 * 1024)
    send_and_cut(door, "PUT", f"/{bucket_name}/parted.bin?partNumber=1&uploadId={upload}", 6 * 1024 * 1024,
                 300 * 1024)

    assert s3.list_objects_v2(Bucket=bucket_name)["KeyCount"] == 0
    assert s3.list_parts(Bucket=bucket_name, Key="parted.bin", UploadId=upload).get("Parts", []) == []
    project = door.api().project_id(bucket_name)
    assert door.api().files(project) == [] and door.api().files(project, trash=True) == []
    assert list(door.tmp.iterdir()) == []
    s3.abort_multipart_upload(Bucket=bucket_name, Key="parted.bin", UploadId=upload)
