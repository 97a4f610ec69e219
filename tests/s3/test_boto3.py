"""boto3 against the S3 door: buckets as the caller's projects, objects as their files, and the edges of the
protocol that SDKs and tools lean on (signatures and their payload forms, conditions, ranges, listings
with paging, multipart uploads), checked against the JSON API wherever both show the same thing."""

import concurrent.futures
import contextlib
import datetime
import hashlib
import hmac
import sys
import threading
import types
import urllib.parse
import xml.etree.ElementTree as ET
from unittest import mock

import botocore.auth
import pytest
from botocore import UNSIGNED
from botocore.exceptions import ClientError
from support import MiB, error_of, etag_of, md5, multipart_etag, pattern, refused, send, signed, xml_code

try:  # with awscrt installed, botocore signs through these, whose clock shifted_clock() moves too
    import botocore.crt.auth  # noqa: F401
except ImportError:
    pass

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


# ---- helpers ----

def body_of(s3, bucket, key, **kwargs):
    return s3.get_object(Bucket=bucket, Key=key, **kwargs)["Body"].read()


def exists(s3, bucket, key):
    try:
        s3.head_object(Bucket=bucket, Key=key)
        return True
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] == 404:
            return False
        raise


def shifted_clock(delta):
    """botocore's signer reading a clock `delta` away from the real one."""

    class Shifted(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return datetime.datetime.utcnow() + delta

        @classmethod
        def now(cls, tz=None):
            return datetime.datetime.now(tz) + delta

    clock = types.SimpleNamespace(datetime=Shifted, timezone=datetime.timezone, timedelta=datetime.timedelta)
    # With awscrt installed, botocore signs through its CRT signers, which read the clock of their own module.
    stack = contextlib.ExitStack()
    for module in ("botocore.auth", "botocore.crt.auth"):
        if module in sys.modules:
            stack.enter_context(mock.patch.object(sys.modules[module], "datetime", clock))
    return stack


def hmac_sha256(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def signing_key(secret, date, region):
    k = hmac_sha256(("AWS4" + secret).encode(), date)
    k = hmac_sha256(k, region)
    k = hmac_sha256(k, "s3")
    return hmac_sha256(k, "aws4_request")


def aws_chunked_put(door, bucket, key, data, chunk=64 * 1024, tamper=None):
    """A PutObject in the aws-chunked form (STREAMING-AWS4-HMAC-SHA256-PAYLOAD), every chunk signed in the
    chain from the seed signature. `tamper(index, chunk, signature)` may alter a chunk or its signature
    on the wire. Returns (status, body)."""
    pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] + [b""]
    encoded_len = sum(len(f"{len(p):x};chunk-signature=") + 64 + 2 + len(p) + 2 for p in pieces)
    url = f"{door.endpoint}/{bucket}/{urllib.parse.quote(key)}"
    headers = signed(door, "PUT", url, payload="STREAMING-AWS4-HMAC-SHA256-PAYLOAD", headers={
        "Content-Encoding": "aws-chunked",
        "X-Amz-Decoded-Content-Length": str(len(data)),
        "Content-Length": str(encoded_len),
    })
    amz_date = headers["X-Amz-Date"]
    scope = f"{amz_date[:8]}/{door.region}/s3/aws4_request"
    key_bytes = signing_key(door.user.secret_key, amz_date[:8], door.region)
    previous = headers["Authorization"].rsplit("Signature=", 1)[1]
    wire = b""
    for i, piece in enumerate(pieces):
        to_sign = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", amz_date, scope, previous, EMPTY_SHA256,
                             hashlib.sha256(piece).hexdigest()])
        signature = hmac.new(key_bytes, to_sign.encode(), hashlib.sha256).hexdigest()
        previous = signature
        if tamper:
            piece, signature = tamper(i, piece, signature)
        wire += f"{len(piece):x};chunk-signature={signature}\r\n".encode() + piece + b"\r\n"
    status, _, body = send(url, "PUT", headers, wire)
    return status, body


def file_named(files, name):
    return [f for f in files if f["filename"] == name]


# ---- buckets ----

VALID_BUCKETS = ["abc", "a-b.c1", "x" * 63, "123", "my.bucket.name"]
INVALID_BUCKETS = ["ab", "x" * 64, "Upper", "under_score", "-start", "end-", "a..b", "192.168.1.1", "xn--punycode",
                   "sthree-name", "name-s3alias"]


@pytest.mark.parametrize("name", VALID_BUCKETS)
def test_create_bucket_with_a_valid_name_makes_a_project(door, s3, name):
    s3.create_bucket(Bucket=name)
    s3.head_bucket(Bucket=name)
    assert name in [b["Name"] for b in s3.list_buckets()["Buckets"]]
    assert door.api().project(name) is not None


@pytest.mark.parametrize("name", INVALID_BUCKETS)
def test_create_bucket_with_an_invalid_name_is_refused(door, s3, name):
    assert refused(s3.create_bucket, Bucket=name) == ("InvalidBucketName", 400)
    assert door.api().project(name) is None


def test_list_buckets_shows_own_projects_with_owner(door, s3, bucket):
    door.api().create_project("made-in-json")
    res = s3.list_buckets()
    names = [b["Name"] for b in res["Buckets"]]
    assert bucket in names and "made-in-json" in names
    assert names == sorted(names)
    assert all(isinstance(b["CreationDate"], datetime.datetime) for b in res["Buckets"])
    assert res["Owner"]["ID"]


def test_bucket_location_create_again_and_missing_bucket(door, s3, bucket):
    # us-east-1 is the one region S3 reports as an empty location.
    assert s3.get_bucket_location(Bucket=bucket).get("LocationConstraint") is None
    s3.put_object(Bucket=bucket, Key="kept", Body=b"still here")
    try:
        s3.create_bucket(Bucket=bucket)
    except ClientError as e:
        assert error_of(e) == ("BucketAlreadyOwnedByYou", 409)
    assert body_of(s3, bucket, "kept") == b"still here"

    code, status = refused(s3.create_bucket, Bucket="elsewhere",
                           CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
    assert status == 400 and code in ("InvalidLocationConstraint", "IllegalLocationConstraintException")
    assert door.api().project("elsewhere") is None

    assert refused(s3.head_bucket, Bucket="no-such-bucket") == ("404", 404)
    assert refused(s3.list_objects_v2, Bucket="no-such-bucket") == ("NoSuchBucket", 404)
    assert refused(s3.put_object, Bucket="no-such-bucket", Key="k", Body=b"x") == ("NoSuchBucket", 404)


def test_delete_bucket_refuses_while_it_holds_files(door, s3, bucket):
    s3.put_object(Bucket=bucket, Key="dir/file", Body=b"x")
    assert refused(s3.delete_bucket, Bucket=bucket) == ("BucketNotEmpty", 409)
    s3.delete_object(Bucket=bucket, Key="dir/file")
    # The recycle bin does not hold a bucket open.
    s3.delete_bucket(Bucket=bucket)
    assert refused(s3.head_bucket, Bucket=bucket) == ("404", 404)
    assert door.api().project(bucket) is None
    assert refused(s3.delete_bucket, Bucket=bucket) == ("NoSuchBucket", 404)


def test_another_users_bucket_is_out_of_reach(door, s3):
    admin = door.client(door.admin)
    admin.create_bucket(Bucket="admins-own")
    admin.put_object(Bucket="admins-own", Key="secret.txt", Body=b"admin only")

    assert "admins-own" not in [b["Name"] for b in s3.list_buckets()["Buckets"]]
    for call, kwargs in [(s3.get_object, {"Key": "secret.txt"}), (s3.head_object, {"Key": "secret.txt"}),
                         (s3.list_objects_v2, {}), (s3.delete_object, {"Key": "secret.txt"}),
                         (s3.put_object, {"Key": "planted", "Body": b"x"})]:
        code, status = refused(call, Bucket="admins-own", **kwargs)
        assert (code, status) in {("NoSuchBucket", 404), ("AccessDenied", 403), ("404", 404), ("403", 403)}, call
    s3.create_bucket(Bucket="alices-copy-target")
    assert refused(s3.copy_object, Bucket="alices-copy-target", Key="c",
                   CopySource={"Bucket": "admins-own", "Key": "secret.txt"})[1] in (403, 404)
    assert s3.list_objects_v2(Bucket="alices-copy-target")["KeyCount"] == 0
    assert body_of(admin, "admins-own", "secret.txt") == b"admin only"
    assert [o["Key"] for o in admin.list_objects_v2(Bucket="admins-own")["Contents"]] == ["secret.txt"]

    # Bucket names are the caller's project names: the same name is a project of one's own, empty.
    s3.create_bucket(Bucket="admins-own")
    assert s3.list_objects_v2(Bucket="admins-own")["KeyCount"] == 0
    assert body_of(admin, "admins-own", "secret.txt") == b"admin only"


# ---- objects ----

AWKWARD_KEYS = [
    "plain.txt",
    "with space.txt",
    "dir/sub dir/file name.txt",
    "日本語/ファイル.txt",
    "emoji-😀.bin",
    "plus+sign+.txt",
    "percent%20literal%.txt",
    "trailing/",
    "a//b",
    "/leading-slash",
    "dots/./and/../kept",
    "semi;colon,comma=eq&amp?q#hash",
    "~tilde!$'()*@[]",
    "x" * 1024,
    "é" * 512,  # 1,024 bytes of two-byte characters
]


@pytest.mark.parametrize("key", AWKWARD_KEYS, ids=lambda k: k if len(k) < 40 else f"{len(k.encode())}-bytes")
def test_awkward_keys_round_trip(s3, bucket, key):
    data = key.encode() * 3 + b"\x00\xff"
    put = s3.put_object(Bucket=bucket, Key=key, Body=data)
    assert put["ETag"] == etag_of(data)
    got = s3.get_object(Bucket=bucket, Key=key)
    assert got["Body"].read() == data
    assert got["ETag"] == etag_of(data)
    head = s3.head_object(Bucket=bucket, Key=key)
    assert head["ContentLength"] == len(data)
    assert head["ETag"] == etag_of(data)
    listed = s3.list_objects_v2(Bucket=bucket, Prefix=key)["Contents"]
    assert [(o["Key"], o["Size"], o["ETag"]) for o in listed] == [(key, len(data), etag_of(data))]


def test_key_longer_than_1024_bytes_is_refused(s3, bucket):
    code, status = refused(s3.put_object, Bucket=bucket, Key="k" * 1025, Body=b"x")
    assert (code, status) == ("KeyTooLongError", 400)
    assert s3.list_objects_v2(Bucket=bucket)["KeyCount"] == 0


def test_metadata_and_content_headers_round_trip(s3, bucket):
    expires = datetime.datetime(2030, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
    s3.put_object(Bucket=bucket, Key="doc.md", Body=b"# title",
                  Metadata={"author": "alice", "multi-word": "a b c"},
                  ContentType="text/markdown; charset=utf-8",
                  ContentDisposition='attachment; filename="report.md"',
                  CacheControl="max-age=60, private",
                  ContentEncoding="gzip",
                  Expires=expires)
    for res in (s3.head_object(Bucket=bucket, Key="doc.md"), s3.get_object(Bucket=bucket, Key="doc.md")):
        assert res["Metadata"] == {"author": "alice", "multi-word": "a b c"}
        assert res["ContentType"] == "text/markdown; charset=utf-8"
        assert res["ContentDisposition"] == 'attachment; filename="report.md"'
        assert res["CacheControl"] == "max-age=60, private"
        assert res["ContentEncoding"] == "gzip"
        assert res["Expires"] == expires
        assert isinstance(res["LastModified"], datetime.datetime)


def test_put_overwrite_keeps_the_old_file_in_the_recycle_bin(door, s3, bucket):
    old, new = b"first version", b"second version!"
    s3.put_object(Bucket=bucket, Key="notes/today.txt", Body=old)
    s3.put_object(Bucket=bucket, Key="notes/today.txt", Body=new)
    assert body_of(s3, bucket, "notes/today.txt") == new
    api = door.api()
    project = api.project_id(bucket)
    active = file_named(api.files(project), "notes/today.txt")
    assert [(f["md5"], f["size"]) for f in active] == [(md5(new), len(new))]
    trashed = file_named(api.recycle_bin(project), "notes/today.txt")
    assert [(f["md5"], f["size"]) for f in trashed] == [(md5(old), len(old))]


def test_objects_show_in_the_json_listing_and_json_uploads_in_s3(door, s3, bucket):
    api = door.api()
    project = api.project_id(bucket)
    s3.put_object(Bucket=bucket, Key="reports/q1/summary.txt", Body=b"from s3")
    s3.put_object(Bucket=bucket, Key="docs/年报 2026.txt", Body=b"non-ascii")
    files = api.files(project)
    assert [(f["md5"], f["size"]) for f in file_named(files, "reports/q1/summary.txt")] == [(md5(b"from s3"), 7)]
    assert len(file_named(files, "docs/年报 2026.txt")) == 1

    api.upload(project, "inbox", "from json.txt", b"uploaded through the JSON API")
    listed = {o["Key"]: o for o in s3.list_objects_v2(Bucket=bucket)["Contents"]}
    assert listed["inbox/from json.txt"]["ETag"] == etag_of(b"uploaded through the JSON API")
    assert body_of(s3, bucket, "inbox/from json.txt") == b"uploaded through the JSON API"


RANGE_DATA = pattern(1000, seed=7)


@pytest.mark.parametrize("header,start,end", [
    ("bytes=0-9", 0, 9),
    ("bytes=990-", 990, 999),
    ("bytes=-5", 995, 999),
    ("bytes=995-5000", 995, 999),
    ("bytes=0-0", 0, 0),
])
def test_range_get(s3, bucket, header, start, end):
    s3.put_object(Bucket=bucket, Key="r", Body=RANGE_DATA)
    res = s3.get_object(Bucket=bucket, Key="r", Range=header)
    assert res["ResponseMetadata"]["HTTPStatusCode"] == 206
    assert res["ContentRange"] == f"bytes {start}-{end}/1000"
    assert res["ContentLength"] == end - start + 1
    assert res["Body"].read() == RANGE_DATA[start:end + 1]


def test_unsatisfiable_range(s3, bucket):
    s3.put_object(Bucket=bucket, Key="r", Body=RANGE_DATA)
    assert refused(s3.get_object, Bucket=bucket, Key="r", Range="bytes=1000-") == ("InvalidRange", 416)


DAY = datetime.timedelta(days=1)


@pytest.mark.parametrize("condition,outcome", [
    (lambda etag, mtime: {"IfMatch": etag}, 200),
    (lambda etag, mtime: {"IfMatch": '"0123456789abcdef0123456789abcdef"'}, 412),
    (lambda etag, mtime: {"IfNoneMatch": etag}, 304),
    (lambda etag, mtime: {"IfNoneMatch": '"0123456789abcdef0123456789abcdef"'}, 200),
    (lambda etag, mtime: {"IfModifiedSince": mtime - DAY}, 200),
    (lambda etag, mtime: {"IfModifiedSince": mtime + DAY}, 304),
    (lambda etag, mtime: {"IfUnmodifiedSince": mtime + DAY}, 200),
    (lambda etag, mtime: {"IfUnmodifiedSince": mtime - DAY}, 412),
    # If-Match that holds outweighs If-Unmodified-Since that fails; If-None-Match that fails outweighs
    # If-Modified-Since that holds.
    (lambda etag, mtime: {"IfMatch": etag, "IfUnmodifiedSince": mtime - DAY}, 200),
    (lambda etag, mtime: {"IfNoneMatch": etag, "IfModifiedSince": mtime - DAY}, 304),
], ids=["if-match", "if-match-other", "if-none-match", "if-none-match-other", "modified-since-before",
        "modified-since-after", "unmodified-since-after", "unmodified-since-before", "match-beats-unmodified",
        "none-match-beats-modified"])
@pytest.mark.parametrize("method", ["get_object", "head_object"])
def test_conditional_requests(s3, bucket, condition, outcome, method):
    s3.put_object(Bucket=bucket, Key="c", Body=b"conditional")
    head = s3.head_object(Bucket=bucket, Key="c")
    kwargs = condition(head["ETag"], head["LastModified"])
    call = getattr(s3, method)
    if outcome == 200:
        res = call(Bucket=bucket, Key="c", **kwargs)
        assert res["ResponseMetadata"]["HTTPStatusCode"] == 200
        if method == "get_object":
            assert res["Body"].read() == b"conditional"
    else:
        code, status = refused(call, Bucket=bucket, Key="c", **kwargs)
        assert status == outcome
        if outcome == 412 and method == "get_object":
            assert code == "PreconditionFailed"


def test_response_overrides(s3, bucket):
    s3.put_object(Bucket=bucket, Key="data.bin", Body=b"a,b\n1,2\n", ContentType="application/octet-stream")
    expires = datetime.datetime(2031, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    res = s3.get_object(Bucket=bucket, Key="data.bin", ResponseContentType="text/csv",
                        ResponseContentDisposition='attachment; filename="data.csv"',
                        ResponseCacheControl="no-cache", ResponseContentLanguage="fr",
                        ResponseContentEncoding="identity", ResponseExpires=expires)
    assert res["ContentType"] == "text/csv"
    assert res["ContentDisposition"] == 'attachment; filename="data.csv"'
    assert res["CacheControl"] == "no-cache"
    assert res["ContentLanguage"] == "fr"
    assert res["ContentEncoding"] == "identity"
    assert res["Expires"] == expires
    assert res["Body"].read() == b"a,b\n1,2\n"
    # Nothing of the override stays with the object.
    assert s3.head_object(Bucket=bucket, Key="data.bin")["ContentType"] == "application/octet-stream"


def test_response_overrides_with_control_characters_are_refused(door, s3, bucket):
    s3.put_object(Bucket=bucket, Key="page.txt", Body=b"plain")
    cases = [
        ("response-content-disposition", "attachment\r\nSet-Cookie: session=stolen"),
        ("response-content-type", "text/html\nSet-Cookie: session=stolen"),
        ("response-cache-control", "no-cache\rSet-Cookie: session=stolen"),
        ("response-content-language", "fr\x00"),
        ("response-content-encoding", "identity\x1b"),
        ("response-expires", "Thu, 01 Jan 2032 00:00:00 GMT\x7f"),
        ("response-content-disposition", "attachment;\tfilename=a.txt"),
    ]
    for query, value in cases:
        url = f"{door.endpoint}/{bucket}/page.txt?" + urllib.parse.urlencode({query: value}, quote_via=urllib.parse.quote)
        status, headers, body = send(url, "GET", signed(door, "GET", url))
        assert (status, xml_code(body)) == (400, "InvalidArgument"), (query, value)
        assert "set-cookie" not in headers

    # The same through the SDK, signed in the header and presigned as a link handed to a browser would be.
    evil = "attachment\r\nSet-Cookie: session=stolen"
    assert refused(s3.get_object, Bucket=bucket, Key="page.txt", ResponseContentDisposition=evil) == \
        ("InvalidArgument", 400)
    url = s3.generate_presigned_url("get_object",
                                    Params={"Bucket": bucket, "Key": "page.txt", "ResponseContentDisposition": evil})
    status, headers, _ = send(url, "GET")
    assert status == 400 and "set-cookie" not in headers

    # Printable values still go through.
    res = s3.get_object(Bucket=bucket, Key="page.txt", ResponseContentDisposition='inline; filename="p.txt"')
    assert res["ContentDisposition"] == 'inline; filename="p.txt"'
    assert res["Body"].read() == b"plain"


def test_error_body_is_s3_xml(door, s3, bucket):
    url = s3.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": "missing/key"})
    status, headers, body = send(url, "GET")
    assert status == 404
    assert headers["content-type"].startswith("application/xml")
    root = ET.fromstring(body)
    assert root.tag == "Error"
    assert root.findtext("Code") == "NoSuchKey"
    assert root.findtext("Message")
    assert root.findtext("RequestId")
    assert "missing/key" in root.findtext("Resource")


# ---- identity ----

def test_presigned_get_and_put(s3, bucket):
    put_url = s3.generate_presigned_url("put_object", Params={"Bucket": bucket, "Key": "pre signed/ü.bin"},
                                        ExpiresIn=300)
    status, _, _ = send(put_url, "PUT", body=b"through a presigned PUT")
    assert status == 200
    get_url = s3.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": "pre signed/ü.bin"})
    status, headers, body = send(get_url, "GET")
    assert (status, body) == (200, b"through a presigned PUT")
    assert headers["etag"] == etag_of(b"through a presigned PUT")

    # A URL signed an hour ago, still within its two hours: presigned URLs know no clock skew.
    with shifted_clock(-datetime.timedelta(hours=1)):
        old_url = s3.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": "pre signed/ü.bin"},
                                            ExpiresIn=7200)
    assert send(old_url, "GET")[0] == 200

    # Another key under the same signature.
    status, _, body = send(get_url.replace("pre%20signed", "pre%20signee"), "GET")
    assert status == 403 and xml_code(body) == "SignatureDoesNotMatch"


def test_presigned_url_expired_or_too_long(s3, bucket):
    s3.put_object(Bucket=bucket, Key="k", Body=b"x")
    with shifted_clock(-datetime.timedelta(hours=1)):
        expired = s3.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": "k"}, ExpiresIn=60)
    status, _, body = send(expired, "GET")
    assert status == 403 and xml_code(body) == "AccessDenied"

    too_long = s3.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": "k"},
                                         ExpiresIn=7 * 24 * 3600 + 1)
    status, _, body = send(too_long, "GET")
    assert status == 400 and xml_code(body) == "AuthorizationQueryParametersError"

    # The method is signed: a GET URL does not write.
    get_url = s3.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": "k"})
    status, _, body = send(get_url, "PUT", body=b"y")
    assert status == 403 and xml_code(body) == "SignatureDoesNotMatch"
    assert body_of(s3, bucket, "k") == b"x"


def test_wrong_credentials_and_anonymous_requests(door, bucket, s3):
    s3.put_object(Bucket=bucket, Key="k", Body=b"x")
    secret = door.user.secret_key
    wrong_secret = door.client(secret_key=secret[:-1] + ("A" if secret[-1] != "A" else "B"))
    assert refused(wrong_secret.list_buckets) == ("SignatureDoesNotMatch", 403)
    assert refused(wrong_secret.put_object, Bucket=bucket, Key="planted", Body=b"y") == \
        ("SignatureDoesNotMatch", 403)
    unknown = door.client(access_key="AKNOSUCHKEY000000000", secret_key="x" * 40)
    assert refused(unknown.list_buckets) == ("InvalidAccessKeyId", 403)
    anonymous = door.client(signature_version=UNSIGNED)
    assert refused(anonymous.list_buckets) == ("AccessDenied", 403)
    assert refused(anonymous.get_object, Bucket=bucket, Key="k") == ("AccessDenied", 403)
    assert refused(anonymous.put_object, Bucket=bucket, Key="planted", Body=b"y") == ("AccessDenied", 403)
    assert not exists(s3, bucket, "planted")


@pytest.mark.parametrize("minutes,ok", [(-20, False), (20, False), (-10, True), (10, True)])
def test_clock_skew(s3, bucket, minutes, ok):
    with shifted_clock(datetime.timedelta(minutes=minutes)):
        if ok:
            s3.put_object(Bucket=bucket, Key="skewed", Body=b"in time")
        else:
            assert refused(s3.put_object, Bucket=bucket, Key="skewed", Body=b"late") == ("RequestTimeTooSkewed", 403)
    assert exists(s3, bucket, "skewed") == ok


def test_literal_payload_hash_is_checked_while_the_body_streams(door, s3, bucket):
    data = pattern(300 * 1024, seed=1)
    url = f"{door.endpoint}/{bucket}/hashed"
    status, _, _ = send(url, "PUT", signed(door, "PUT", url, data), data)
    assert status == 200
    assert body_of(s3, bucket, "hashed") == data

    other = hashlib.sha256(data + b"!").hexdigest()
    url = f"{door.endpoint}/{bucket}/mismatch"
    status, _, body = send(url, "PUT", signed(door, "PUT", url, data, payload=other), data)
    assert status == 400 and xml_code(body) == "XAmzContentSHA256Mismatch"
    assert not exists(s3, bucket, "mismatch")
    assert file_named(door.api().files(door.api().project_id(bucket)), "mismatch") == []

    url = f"{door.endpoint}/{bucket}/unsigned"
    status, _, _ = send(url, "PUT", signed(door, "PUT", url, data, payload="UNSIGNED-PAYLOAD"), data)
    assert status == 200
    assert body_of(s3, bucket, "unsigned") == data


def flip(signature):
    return signature[:-1] + ("0" if signature[-1] != "0" else "1")


@pytest.mark.parametrize("name,tamper,ok", [
    ("intact", None, True),
    ("second-chunk-signature", lambda i, p, s: (p, flip(s) if i == 1 else s), False),
    ("final-chunk-signature", lambda i, p, s: (p, flip(s) if p == b"" else s), False),
    ("second-chunk-data", lambda i, p, s: (bytes([p[0] ^ 1]) + p[1:] if i == 1 else p, s), False),
])
def test_aws_chunked_upload_checks_every_chunk(door, s3, bucket, name, tamper, ok):
    data = pattern(150 * 1024, seed=2)
    status, body = aws_chunked_put(door, bucket, "chunked", data, tamper=tamper)
    if ok:
        assert status == 200, body
        assert body_of(s3, bucket, "chunked") == data
    else:
        assert status == 403 and xml_code(body) == "SignatureDoesNotMatch", (status, body)
        assert not exists(s3, bucket, "chunked")
        assert file_named(door.api().files(door.api().project_id(bucket)), "chunked") == []


# ---- deleting ----

def test_delete_object_moves_it_to_the_recycle_bin(door, s3, bucket):
    s3.put_object(Bucket=bucket, Key="gone/soon.txt", Body=b"bye")
    assert s3.delete_object(Bucket=bucket, Key="gone/soon.txt")["ResponseMetadata"]["HTTPStatusCode"] == 204
    assert refused(s3.get_object, Bucket=bucket, Key="gone/soon.txt") == ("NoSuchKey", 404)
    assert refused(s3.head_object, Bucket=bucket, Key="gone/soon.txt") == ("404", 404)
    trashed = file_named(door.api().recycle_bin(door.api().project_id(bucket)), "gone/soon.txt")
    assert [f["md5"] for f in trashed] == [md5(b"bye")]
    # Deleting what is not there succeeds, as in S3.
    assert s3.delete_object(Bucket=bucket, Key="never/was")["ResponseMetadata"]["HTTPStatusCode"] == 204


@pytest.mark.parametrize("quiet", [False, True])
def test_delete_objects(door, s3, bucket, quiet):
    keys = ["a&b.txt", "<angle>.txt", "dir/ü c", "keep.txt"]
    for k in keys:
        s3.put_object(Bucket=bucket, Key=k, Body=k.encode())
    doomed = keys[:3] + ["missing.txt"]
    res = s3.delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": k} for k in doomed], "Quiet": quiet})
    assert res.get("Errors", []) == []
    if quiet:
        assert res.get("Deleted", []) == []
    else:
        assert sorted(d["Key"] for d in res["Deleted"]) == sorted(doomed)
    assert [o["Key"] for o in s3.list_objects_v2(Bucket=bucket)["Contents"]] == ["keep.txt"]
    trashed = {f["filename"] for f in door.api().recycle_bin(door.api().project_id(bucket))}
    assert set(keys[:3]) <= trashed


def test_delete_objects_refuses_more_than_a_thousand_keys(s3, bucket):
    s3.put_object(Bucket=bucket, Key="k0", Body=b"x")
    objects = [{"Key": f"k{i}"} for i in range(1001)]
    assert refused(s3.delete_objects, Bucket=bucket, Delete={"Objects": objects}) == ("MalformedXML", 400)
    assert exists(s3, bucket, "k0")


# ---- copying ----

def test_copy_object_within_and_across_buckets(door, s3, bucket):
    src_key = "src dir/ü+1.txt"
    s3.put_object(Bucket=bucket, Key=src_key, Body=b"copy me", ContentType="text/plain",
                  Metadata={"origin": "source"}, CacheControl="max-age=5")
    other = bucket + "-other"
    s3.create_bucket(Bucket=other)

    for dest_bucket, dest_key in [(bucket, "copied/same.txt"), (other, "across/ü.txt")]:
        res = s3.copy_object(Bucket=dest_bucket, Key=dest_key, CopySource={"Bucket": bucket, "Key": src_key})
        assert res["CopyObjectResult"]["ETag"] == etag_of(b"copy me")
        head = s3.head_object(Bucket=dest_bucket, Key=dest_key)
        assert (head["ContentType"], head["Metadata"], head["CacheControl"]) == \
            ("text/plain", {"origin": "source"}, "max-age=5")
        assert body_of(s3, dest_bucket, dest_key) == b"copy me"

    s3.copy_object(Bucket=bucket, Key="copied/replaced.txt", CopySource={"Bucket": bucket, "Key": src_key},
                   MetadataDirective="REPLACE", ContentType="application/json", Metadata={"fresh": "yes"})
    head = s3.head_object(Bucket=bucket, Key="copied/replaced.txt")
    assert (head["ContentType"], head["Metadata"]) == ("application/json", {"fresh": "yes"})
    assert head.get("CacheControl") is None

    # Copying over the source with REPLACE changes its metadata and keeps its bytes.
    s3.copy_object(Bucket=bucket, Key=src_key, CopySource={"Bucket": bucket, "Key": src_key},
                   MetadataDirective="REPLACE", Metadata={"origin": "rewritten"}, ContentType="text/plain")
    assert s3.head_object(Bucket=bucket, Key=src_key)["Metadata"] == {"origin": "rewritten"}
    assert body_of(s3, bucket, src_key) == b"copy me"

    assert refused(s3.copy_object, Bucket=bucket, Key="x", CopySource={"Bucket": bucket, "Key": "nope"}) == \
        ("NoSuchKey", 404)
    assert json_listed(door, other) == {"across/ü.txt"}


def json_listed(door, bucket):
    return {f["filename"] for f in door.api().files(door.api().project_id(bucket))}


# ---- listings ----

TREE = ["a.txt", "b/1.txt", "b/2.txt", "b/c/3.txt", "b/c/4.txt", "b/d/5.txt", "b//6.txt", "b/", "c d/7.txt",
        "c+d/8.txt", "é/9.txt", "z", "zz/10", "b0"] + [f"many/{i:02d}" for i in range(25)]


def expected_listing(prefix, delimiter, start_after):
    """Keys and common prefixes as S3 lists them: in UTF-8 byte order, keys after start_after only."""
    keys, prefixes = [], []
    for k in sorted(TREE, key=lambda s: s.encode()):
        if not k.startswith(prefix) or k.encode() <= start_after.encode():
            continue
        rest = k[len(prefix):]
        if delimiter and delimiter in rest:
            cp = prefix + rest[:rest.index(delimiter) + len(delimiter)]
            if cp not in prefixes:
                prefixes.append(cp)
        else:
            keys.append(k)
    return keys, prefixes


@pytest.fixture(scope="module")
def tree(s3):
    s3.create_bucket(Bucket="listing-tree")
    for k in TREE:
        s3.put_object(Bucket="listing-tree", Key=k, Body=k.encode())
    return "listing-tree"


LISTINGS = [
    ("", "", "", 1000),
    ("", "", "", 7),
    ("", "/", "", 1000),
    ("", "/", "", 2),
    ("b/", "/", "", 1),
    ("b/", "/", "", 1000),
    ("b/c", "/", "", 1000),
    ("b", "", "", 3),
    ("", "d/", "", 2),
    ("many/", "", "many/10", 4),
    ("", "", "b/c/3.txt", 5),
    ("", "/", "b0", 3),
    ("nothing/", "/", "", 10),
]


def pages(fetch, max_pages):
    for _ in range(max_pages):
        page = fetch()
        yield page
        if not page["IsTruncated"]:
            return
    raise AssertionError("the listing never ended")


@pytest.mark.parametrize("prefix,delimiter,start_after,max_keys", LISTINGS)
def test_list_objects_v2_paging(s3, tree, prefix, delimiter, start_after, max_keys):
    keys, prefixes = [], []
    token = None

    def fetch():
        kwargs = dict(Bucket=tree, Prefix=prefix, Delimiter=delimiter, MaxKeys=max_keys)
        if start_after:
            kwargs["StartAfter"] = start_after
        if token:
            kwargs["ContinuationToken"] = token
        return s3.list_objects_v2(**kwargs)

    for page in pages(fetch, len(TREE) + 2):
        got_keys = [o["Key"] for o in page.get("Contents", [])]
        got_prefixes = [p["Prefix"] for p in page.get("CommonPrefixes", [])]
        assert page["KeyCount"] == len(got_keys) + len(got_prefixes) <= max_keys
        assert page["MaxKeys"] == max_keys
        if page["IsTruncated"]:
            assert page["KeyCount"] == max_keys
            token = page["NextContinuationToken"]
        keys += got_keys
        prefixes += got_prefixes
    assert (keys, prefixes) == expected_listing(prefix, delimiter, start_after)


@pytest.mark.parametrize("prefix,delimiter,start_after,max_keys", [c for c in LISTINGS if c[0] != "nothing/"])
def test_list_objects_v1_with_marker(s3, tree, prefix, delimiter, start_after, max_keys):
    keys, prefixes = [], []
    marker = start_after

    def fetch():
        return s3.list_objects(Bucket=tree, Prefix=prefix, Delimiter=delimiter, MaxKeys=max_keys, Marker=marker)

    for page in pages(fetch, len(TREE) + 2):
        got_keys = [o["Key"] for o in page.get("Contents", [])]
        got_prefixes = [p["Prefix"] for p in page.get("CommonPrefixes", [])]
        assert len(got_keys) + len(got_prefixes) <= max_keys
        if page["IsTruncated"]:
            marker = page.get("NextMarker") or got_keys[-1]
        keys += got_keys
        prefixes += got_prefixes
    assert (keys, prefixes) == expected_listing(prefix, delimiter, start_after)


def test_listing_details_owner_and_url_encoding(door, s3, tree):
    res = s3.list_objects_v2(Bucket=tree, Prefix="c", FetchOwner=True)
    assert [o["Key"] for o in res["Contents"]] == ["c d/7.txt", "c+d/8.txt"]
    for o in res["Contents"]:
        assert o["Owner"]["ID"]
        assert o["Size"] == len(o["Key"].encode()) and o["ETag"] == etag_of(o["Key"].encode())
        assert o["StorageClass"] == "STANDARD"
    # Asked by hand, encoding-type=url answers keys percent-encoded.
    url = s3.generate_presigned_url("list_objects_v2", Params={"Bucket": tree, "Prefix": "é/", "EncodingType": "url"})
    status, _, body = send(url, "GET")
    assert status == 200
    ns = {"s": "http://s3.amazonaws.com/doc/2006-03-01/"}
    root = ET.fromstring(body)
    assert root.findtext("s:EncodingType", namespaces=ns) == "url"
    assert [k.text for k in root.findall("s:Contents/s:Key", ns)] == ["%C3%A9/9.txt"]


def test_list_object_versions_unversioned(s3, tree):
    res = s3.list_object_versions(Bucket=tree, Prefix="b/c/")
    assert [(v["Key"], v["VersionId"], v["IsLatest"]) for v in res["Versions"]] == \
        [("b/c/3.txt", "null", True), ("b/c/4.txt", "null", True)]
    assert res.get("DeleteMarkers", []) == []


# ---- multipart ----

def upload_parts(s3, bucket, key, parts, **create):
    upload = s3.create_multipart_upload(Bucket=bucket, Key=key, **create)["UploadId"]
    etags = []
    for n, data in enumerate(parts, 1):
        res = s3.upload_part(Bucket=bucket, Key=key, UploadId=upload, PartNumber=n, Body=data)
        assert res["ETag"] == etag_of(data)
        etags.append(res["ETag"])
    return upload, [{"PartNumber": n, "ETag": e} for n, e in enumerate(etags, 1)]


def test_multipart_upload_complete(door, s3, bucket):
    parts = [pattern(5 * MiB, seed=10), pattern(5 * MiB, seed=11), pattern(1234, seed=12)]
    upload, done = upload_parts(s3, bucket, "big/ü file.bin", parts, ContentType="application/x-test",
                                Metadata={"kind": "multipart"})

    listed = s3.list_parts(Bucket=bucket, Key="big/ü file.bin", UploadId=upload)["Parts"]
    assert [(p["PartNumber"], p["ETag"], p["Size"]) for p in listed] == \
        [(d["PartNumber"], d["ETag"], len(p)) for d, p in zip(done, parts)]
    uploads = s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])
    assert [(u["Key"], u["UploadId"]) for u in uploads] == [("big/ü file.bin", upload)]
    # Nothing shows as an object before it is complete.
    assert not exists(s3, bucket, "big/ü file.bin")

    res = s3.complete_multipart_upload(Bucket=bucket, Key="big/ü file.bin", UploadId=upload,
                                       MultipartUpload={"Parts": done})
    assert res["ETag"] == multipart_etag(parts)
    head = s3.head_object(Bucket=bucket, Key="big/ü file.bin")
    assert head["ContentLength"] == sum(map(len, parts))
    assert head["ETag"] == multipart_etag(parts)
    assert (head["ContentType"], head["Metadata"]) == ("application/x-test", {"kind": "multipart"})
    assert body_of(s3, bucket, "big/ü file.bin") == b"".join(parts)
    assert s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []) == []
    assert "big/ü file.bin" in json_listed(door, bucket)


@pytest.mark.parametrize("case", ["too-small", "out-of-order", "wrong-etag", "missing-part"])
def test_multipart_complete_refused(s3, bucket, case):
    if case == "too-small":
        parts = [pattern(1024, seed=20), pattern(1024, seed=21)]
    else:
        parts = [pattern(5 * MiB, seed=22), pattern(100, seed=23)]
    upload, done = upload_parts(s3, bucket, "refused", parts)
    expected = {
        "too-small": ("EntityTooSmall", 400),
        "out-of-order": ("InvalidPartOrder", 400),
        "wrong-etag": ("InvalidPart", 400),
        "missing-part": ("InvalidPart", 400),
    }[case]
    if case == "out-of-order":
        done = list(reversed(done))
    elif case == "wrong-etag":
        done[1]["ETag"] = etag_of(b"something else")
    elif case == "missing-part":
        done.append({"PartNumber": 3, "ETag": etag_of(b"never sent")})
    assert refused(s3.complete_multipart_upload, Bucket=bucket, Key="refused", UploadId=upload,
                   MultipartUpload={"Parts": done}) == expected
    assert not exists(s3, bucket, "refused")
    # The upload is still open: its parts can be listed.
    assert len(s3.list_parts(Bucket=bucket, Key="refused", UploadId=upload)["Parts"]) == 2


def test_multipart_abort(door, s3, bucket):
    upload, _ = upload_parts(s3, bucket, "aborted", [pattern(5 * MiB, seed=30)])
    s3.abort_multipart_upload(Bucket=bucket, Key="aborted", UploadId=upload)
    assert refused(s3.list_parts, Bucket=bucket, Key="aborted", UploadId=upload) == ("NoSuchUpload", 404)
    assert refused(s3.upload_part, Bucket=bucket, Key="aborted", UploadId=upload, PartNumber=2,
                   Body=b"late") == ("NoSuchUpload", 404)
    assert s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []) == []
    assert not exists(s3, bucket, "aborted")
    assert json_listed(door, bucket) == set()


def test_upload_part_copy(s3, bucket):
    source = pattern(6 * MiB, seed=40)
    s3.put_object(Bucket=bucket, Key="source", Body=source)
    s3.put_object(Bucket=bucket, Key="tail", Body=b"tail bytes")
    upload = s3.create_multipart_upload(Bucket=bucket, Key="assembled")["UploadId"]
    first = s3.upload_part_copy(Bucket=bucket, Key="assembled", UploadId=upload, PartNumber=1,
                                CopySource={"Bucket": bucket, "Key": "source"},
                                CopySourceRange=f"bytes=0-{5 * MiB - 1}")
    second = s3.upload_part_copy(Bucket=bucket, Key="assembled", UploadId=upload, PartNumber=2,
                                 CopySource={"Bucket": bucket, "Key": "tail"})
    assert first["CopyPartResult"]["ETag"] == etag_of(source[:5 * MiB])
    assert second["CopyPartResult"]["ETag"] == etag_of(b"tail bytes")
    s3.complete_multipart_upload(Bucket=bucket, Key="assembled", UploadId=upload, MultipartUpload={"Parts": [
        {"PartNumber": 1, "ETag": first["CopyPartResult"]["ETag"]},
        {"PartNumber": 2, "ETag": second["CopyPartResult"]["ETag"]}]})
    assert body_of(s3, bucket, "assembled") == source[:5 * MiB] + b"tail bytes"


RETRIES = {
    # case: (what the repeat sends, what it gets)
    "same parts": ("same", "ok"),
    "same parts, tags unquoted": ("unquoted", "ok"),
    "fewer parts": ("fewer", ("InvalidPart", 400)),
    "another tag": ("other-tag", ("InvalidPart", 400)),
    "another key": ("other-key", ("NoSuchUpload", 404)),
}


@pytest.mark.parametrize("case", RETRIES)
def test_multipart_complete_again(door, s3, bucket, case):
    """A client that lost the answer completes again: the same parts get the same answer, nothing is stored
    twice; other parts, or another key, are refused and change nothing."""
    parts = [pattern(5 * MiB, seed=50), pattern(777, seed=51)]
    upload, done = upload_parts(s3, bucket, "retried.bin", parts)
    first = s3.complete_multipart_upload(Bucket=bucket, Key="retried.bin", UploadId=upload,
                                         MultipartUpload={"Parts": done})
    assert first["ETag"] == multipart_etag(parts)

    sent, outcome = RETRIES[case]
    key = "other.bin" if sent == "other-key" else "retried.bin"
    again = [dict(p) for p in done]
    if sent == "unquoted":
        again = [{"PartNumber": p["PartNumber"], "ETag": p["ETag"].strip('"')} for p in again]
    elif sent == "fewer":
        again = again[:1]
    elif sent == "other-tag":
        again[1]["ETag"] = etag_of(b"something else")
    call = dict(Bucket=bucket, Key=key, UploadId=upload, MultipartUpload={"Parts": again})
    if outcome == "ok":
        second = s3.complete_multipart_upload(**call)
        assert {k: second[k] for k in ("ETag", "Location", "Bucket", "Key")} == \
            {k: first[k] for k in ("ETag", "Location", "Bucket", "Key")}
    else:
        assert refused(s3.complete_multipart_upload, **call) == outcome

    # One object, as the first completion left it; nothing went to the recycle bin, nothing under another key.
    head = s3.head_object(Bucket=bucket, Key="retried.bin")
    assert (head["ETag"], head["ContentLength"]) == (multipart_etag(parts), sum(map(len, parts)))
    api = door.api()
    project = api.project_id(bucket)
    assert [f["filename"] for f in api.files(project)] == ["retried.bin"]
    assert api.recycle_bin(project) == []


@pytest.mark.parametrize("case", ["aborted", "never begun"])
def test_multipart_complete_without_an_upload(s3, bucket, case):
    if case == "aborted":
        upload, done = upload_parts(s3, bucket, "gone.bin", [pattern(100, seed=52)])
        s3.abort_multipart_upload(Bucket=bucket, Key="gone.bin", UploadId=upload)
    else:
        upload, done = "0" * 32, [{"PartNumber": 1, "ETag": etag_of(b"x")}]
    assert refused(s3.complete_multipart_upload, Bucket=bucket, Key="gone.bin", UploadId=upload,
                   MultipartUpload={"Parts": done}) == ("NoSuchUpload", 404)
    assert not exists(s3, bucket, "gone.bin")


@pytest.fixture
def three_parts(s3, bucket):
    parts = [pattern(5 * MiB, seed=60), pattern(5 * MiB + 3, seed=61), pattern(4321, seed=62)]
    upload, done = upload_parts(s3, bucket, "parted.bin", parts)
    s3.complete_multipart_upload(Bucket=bucket, Key="parted.bin", UploadId=upload, MultipartUpload={"Parts": done})
    s3.put_object(Bucket=bucket, Key="whole.txt", Body=b"stored in one piece")
    return parts


@pytest.mark.parametrize("number", [1, 2, 3])
def test_get_one_part_of_a_multipart_object(s3, bucket, three_parts, number):
    start = sum(map(len, three_parts[:number - 1]))
    part = three_parts[number - 1]
    total = sum(map(len, three_parts))
    res = s3.get_object(Bucket=bucket, Key="parted.bin", PartNumber=number)
    assert res["ResponseMetadata"]["HTTPStatusCode"] == 206
    assert res["Body"].read() == part
    assert res["ContentRange"] == f"bytes {start}-{start + len(part) - 1}/{total}"
    assert res["PartsCount"] == 3
    assert res["ETag"] == multipart_etag(three_parts)
    head = s3.head_object(Bucket=bucket, Key="parted.bin", PartNumber=number)
    assert (head["ContentLength"], head["PartsCount"]) == (len(part), 3)


def test_part_one_of_an_object_stored_whole_is_all_of_it(s3, bucket, three_parts):
    res = s3.get_object(Bucket=bucket, Key="whole.txt", PartNumber=1)
    assert res["Body"].read() == b"stored in one piece"
    assert "PartsCount" not in res


@pytest.mark.parametrize("key, number, headers, outcome", [
    ("parted.bin", 4, {}, ("InvalidPartNumber", 416)),
    ("whole.txt", 2, {}, ("InvalidPartNumber", 416)),
    ("parted.bin", 0, {}, ("InvalidArgument", 400)),
    ("parted.bin", 10001, {}, ("InvalidArgument", 400)),
    ("parted.bin", 1, {"Range": "bytes=0-9"}, ("InvalidRequest", 400)),
])
def test_get_part_refused(s3, bucket, three_parts, key, number, headers, outcome):
    assert refused(s3.get_object, Bucket=bucket, Key=key, PartNumber=number, **headers) == outcome
    # HEAD gets the same status without a body.
    assert refused(s3.head_object, Bucket=bucket, Key=key, PartNumber=number, **headers) == \
        (str(outcome[1]), outcome[1])
    assert body_of(s3, bucket, "parted.bin") == b"".join(three_parts)


# ---- limits ----

def test_quota_holds_under_parallel_puts(door, s3, bucket):
    api = door.api()
    project = api.project_id(bucket)
    size, fits, tries = 100 * 1024, 10, 30
    api.set_project_quota(project, size * fits)

    clients = [door.client() for _ in range(8)]
    local = threading.local()
    counter = iter(range(len(clients)))
    lock = threading.Lock()

    def put(i):
        if not hasattr(local, "client"):
            with lock:
                local.client = clients[next(counter)]
        try:
            local.client.put_object(Bucket=bucket, Key=f"q/{i:02d}", Body=pattern(size, seed=100 + i))
            return None
        except ClientError as e:
            return error_of(e)

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(put, range(tries)))
    refusals = [o for o in outcomes if o is not None]
    assert len(outcomes) - len(refusals) == fits
    # Refused as S3 answers them: a code, and the client's fault rather than the server's.
    assert all(code and code.isalpha() and 400 <= status < 500 for code, status in refusals), refusals

    listed = s3.list_objects_v2(Bucket=bucket, Prefix="q/").get("Contents", [])
    assert len(listed) == fits and sum(o["Size"] for o in listed) <= size * fits
    stored = api.call("GET", f"/api/v1/projects/{project}")
    assert stored["storage_used"] == sum(o["Size"] for o in listed)


@pytest.mark.parametrize("call", [
    lambda s3, b: s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Enabled"}),
    lambda s3, b: s3.put_bucket_policy(Bucket=b, Policy='{"Version": "2012-10-17", "Statement": []}'),
], ids=["versioning", "policy"])
def test_unsupported_operations(s3, bucket, call):
    assert refused(call, s3, bucket) == ("NotImplemented", 501)
