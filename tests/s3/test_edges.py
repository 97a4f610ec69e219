"""The edges of the S3 door that conformance suites probe and SDKs meet now and then: listings asked for
nothing, continued by an empty token or URL-encoded; ListBuckets in pages; CreateBucket against the door's
own region; a range of an empty object; conditional writes; and a PUT waiting for 100 Continue that is
refused from its head alone."""

import contextlib
import dataclasses
import socket
import urllib.parse
import xml.etree.ElementTree as ET

import pytest
from conftest import running_door
from support import MiB, etag_of, multipart_etag, pattern, refused, send, signed

NS = {"s": "http://s3.amazonaws.com/doc/2006-03-01/"}


def body_of(s3, bucket, key):
    return s3.get_object(Bucket=bucket, Key=key)["Body"].read()


def keys_of(s3, bucket):
    return [o["Key"] for o in s3.list_objects_v2(Bucket=bucket).get("Contents", [])]


@contextlib.contextmanager
def headers_on(s3, operation, headers):
    """`headers` on every `operation` call of the client, signed with it: the SDK here is too old to name
    some of them."""
    def add(request, **_):
        for name, value in headers.items():
            request.headers[name] = value

    event = f"before-sign.s3.{operation}"
    s3.meta.events.register(event, add)
    try:
        yield
    finally:
        s3.meta.events.unregister(event, add)


# ---- listings ----

LISTED_KEYS = ["a b/1", "a b/2", "a+c", "plain", "é/x"]  # in byte order


@pytest.fixture(scope="module")
def listed(s3):
    s3.create_bucket(Bucket="edges-listing")
    for k in LISTED_KEYS:
        s3.put_object(Bucket="edges-listing", Key=k, Body=b"x")
    return "edges-listing"


@pytest.mark.parametrize("delimiter", ["", "/"])
@pytest.mark.parametrize("operation", ["list_objects", "list_objects_v2", "list_object_versions"])
def test_max_keys_zero_lists_nothing_and_nothing_more(s3, listed, operation, delimiter):
    page = getattr(s3, operation)(Bucket=listed, MaxKeys=0, Delimiter=delimiter)
    assert page["IsTruncated"] is False
    assert page["MaxKeys"] == 0
    for field in ("Contents", "Versions", "CommonPrefixes", "NextMarker", "NextContinuationToken", "NextKeyMarker"):
        assert field not in page, field
    if operation == "list_objects_v2":
        assert page["KeyCount"] == 0


@pytest.mark.parametrize("max_keys,truncated", [(1000, False), (2, True)])
def test_empty_continuation_token_starts_from_the_top(s3, listed, max_keys, truncated):
    page = s3.list_objects_v2(Bucket=listed, ContinuationToken="", MaxKeys=max_keys)
    assert page["ContinuationToken"] == ""
    assert [o["Key"] for o in page["Contents"]] == LISTED_KEYS[:max_keys]
    assert page["IsTruncated"] is truncated
    assert refused(s3.list_objects_v2, Bucket=listed, ContinuationToken="not-a-token") == ("InvalidArgument", 400)


def fields(page, *names):
    return {n: page.get(n) for n in names}


# Each row: the listing, what it asks with encoding-type=url, and every key field of the answer.
ENCODED = [
    ("list_objects", dict(Prefix="a b/", Marker="a b/1"),
     lambda p: fields(p, "Prefix", "Marker") | {"Keys": [o["Key"] for o in p["Contents"]]},
     {"Prefix": "a%20b/", "Marker": "a%20b/1", "Keys": ["a%20b/2"]}),
    ("list_objects", dict(Delimiter="/", MaxKeys=1),
     lambda p: fields(p, "Delimiter", "NextMarker") | {"CommonPrefixes": [c["Prefix"] for c in p["CommonPrefixes"]]},
     {"Delimiter": "/", "NextMarker": "a%20b/", "CommonPrefixes": ["a%20b/"]}),
    ("list_objects", dict(Delimiter="+"),
     lambda p: fields(p, "Delimiter") | {"CommonPrefixes": [c["Prefix"] for c in p["CommonPrefixes"]]},
     {"Delimiter": "%2B", "CommonPrefixes": ["a%2B"]}),
    ("list_objects_v2", dict(StartAfter="a+c", Prefix="é"),
     lambda p: fields(p, "StartAfter", "Prefix") | {"Keys": [o["Key"] for o in p["Contents"]]},
     {"StartAfter": "a%2Bc", "Prefix": "%C3%A9", "Keys": ["%C3%A9/x"]}),
    ("list_objects_v2", dict(Delimiter=" "),
     lambda p: fields(p, "Delimiter") | {"CommonPrefixes": [c["Prefix"] for c in p["CommonPrefixes"]],
                                         "Keys": [o["Key"] for o in p["Contents"]]},
     {"Delimiter": "%20", "CommonPrefixes": ["a%20"], "Keys": ["a%2Bc", "plain", "%C3%A9/x"]}),
    ("list_object_versions", dict(KeyMarker="a b/1", MaxKeys=1),
     lambda p: fields(p, "KeyMarker", "NextKeyMarker") | {"Keys": [v["Key"] for v in p["Versions"]]},
     {"KeyMarker": "a%20b/1", "NextKeyMarker": "a%20b/2", "Keys": ["a%20b/2"]}),
]


@pytest.mark.parametrize("operation,asked,answered,expected", ENCODED,
                         ids=["v1-prefix-marker", "v1-next-marker", "v1-delimiter", "v2-start-after",
                              "v2-delimiter", "versions-markers"])
def test_url_encoding_covers_every_key_field(s3, listed, operation, asked, answered, expected):
    page = getattr(s3, operation)(Bucket=listed, EncodingType="url", **asked)
    assert page["EncodingType"] == "url"
    assert answered(page) == expected


def test_url_encoding_of_multipart_upload_listings(s3, bucket):
    for key in ("é/one", "é/two"):
        s3.create_multipart_upload(Bucket=bucket, Key=key)
    page = s3.list_multipart_uploads(Bucket=bucket, EncodingType="url", Prefix="é", MaxUploads=1)
    assert (page["EncodingType"], page["Prefix"], page["NextKeyMarker"]) == ("url", "%C3%A9", "%C3%A9/one")
    assert [u["Key"] for u in page["Uploads"]] == ["%C3%A9/one"]
    page = s3.list_multipart_uploads(Bucket=bucket, EncodingType="url", KeyMarker="é/one")
    assert page["KeyMarker"] == "%C3%A9/one"
    assert [u["Key"] for u in page["Uploads"]] == ["%C3%A9/two"]
    assert refused(s3.list_multipart_uploads, Bucket=bucket, EncodingType="base64") == ("InvalidArgument", 400)


# ---- ListBuckets in pages ----

def list_buckets_raw(door, account, **query):
    """ListBuckets with its paging parameters (the SDK here knows none): (status, root element)."""
    url = f"{door.endpoint}/" + ("?" + urllib.parse.urlencode(query) if query else "")
    status, _, body = send(url, "GET", signed(door, "GET", url, account=account))
    return status, ET.fromstring(body)


PAGER_BUCKETS = ["pg-a", "pg-b", "pg-c", "pg-d", "pg-e"]


@pytest.fixture(scope="module")
def pager(door):
    account = door.register("pager")
    client = door.client(account)
    for name in PAGER_BUCKETS:
        client.create_bucket(Bucket=name)
    # A project whose name is no bucket name is not listed, and takes no place on a page.
    door.api(account).create_project("Not A Bucket")
    return account


@pytest.mark.parametrize("max_buckets", [1, 2, 5, 6, None])
def test_list_buckets_in_pages(door, pager, max_buckets):
    names, token, pages = [], None, 0
    while True:
        query = {"max-buckets": max_buckets} if max_buckets else {}
        if token:
            query["continuation-token"] = token
        status, root = list_buckets_raw(door, pager, **query)
        assert status == 200
        page = [b.findtext("s:Name", namespaces=NS) for b in root.findall("s:Buckets/s:Bucket", NS)]
        assert all(b.findtext("s:BucketRegion", namespaces=NS) == door.region
                   for b in root.findall("s:Buckets/s:Bucket", NS))
        names += page
        pages += 1
        token = root.findtext("s:ContinuationToken", namespaces=NS)
        if token is None:
            break
        assert len(page) == max_buckets
        assert pages <= len(PAGER_BUCKETS)
    assert names == PAGER_BUCKETS
    assert pages == -(-len(PAGER_BUCKETS) // (max_buckets or 10000))


@pytest.mark.parametrize("query,expected", [
    ({"continuation-token": ""}, PAGER_BUCKETS),
    ({"prefix": "pg-c"}, ["pg-c"]),
    ({"prefix": "pg-", "max-buckets": 4}, PAGER_BUCKETS[:4]),
    ({"max-buckets": 0}, 400),
    ({"max-buckets": 10001}, 400),
    ({"max-buckets": "two"}, 400),
    ({"continuation-token": "zz"}, 400),
])
def test_list_buckets_parameters(door, pager, query, expected):
    status, root = list_buckets_raw(door, pager, **query)
    if expected == 400:
        assert (status, root.findtext("Code")) == (400, "InvalidArgument")
        return
    assert status == 200
    assert [b.findtext("s:Name", namespaces=NS) for b in root.findall("s:Buckets/s:Bucket", NS)] == expected
    if "prefix" in query:
        assert root.findtext("s:Prefix", namespaces=NS) == query["prefix"]


# ---- CreateBucket and the door's region ----

@pytest.fixture(scope="module")
def eu_door():
    with running_door(region="eu-central-1") as d:
        yield d


CREATIONS = [
    # (door, location constraint, bucket already made with an object in it, expected refusal)
    ("us-east-1", "us-east-1", False, None),
    ("us-east-1", "eu-west-1", False, ("IllegalLocationConstraintException", 400)),
    ("us-east-1", "not a region", False, ("InvalidLocationConstraint", 400)),
    ("us-east-1", None, True, None),
    ("us-east-1", "us-east-1", True, None),
    ("eu-central-1", "eu-central-1", False, None),
    ("eu-central-1", None, False, None),
    ("eu-central-1", "us-east-1", False, ("IllegalLocationConstraintException", 400)),
    ("eu-central-1", None, True, ("BucketAlreadyOwnedByYou", 409)),
    ("eu-central-1", "eu-central-1", True, ("BucketAlreadyOwnedByYou", 409)),
]


@pytest.mark.parametrize("region,constraint,existing,expected", CREATIONS)
def test_create_bucket_in_the_doors_region(request, bucket_name, region, constraint, existing, expected):
    door = request.getfixturevalue("door" if region == "us-east-1" else "eu_door")
    s3 = door.client()
    if existing:
        s3.create_bucket(Bucket=bucket_name)
        s3.put_object(Bucket=bucket_name, Key="kept", Body=b"still here")
    kwargs = {"CreateBucketConfiguration": {"LocationConstraint": constraint}} if constraint else {}
    if expected:
        assert refused(s3.create_bucket, Bucket=bucket_name, **kwargs) == expected
    else:
        s3.create_bucket(Bucket=bucket_name, **kwargs)
    if existing:
        assert body_of(s3, bucket_name, "kept") == b"still here"
        assert keys_of(s3, bucket_name) == ["kept"]
    else:
        assert (door.api().project(bucket_name) is not None) == (expected is None)
    if expected is None:
        location = s3.get_bucket_location(Bucket=bucket_name).get("LocationConstraint")
        assert location == (None if region == "us-east-1" else region)


# ---- a range of an empty object ----

@pytest.mark.parametrize("range_header", ["bytes=0-", "bytes=0-0", "bytes=-1", "bytes=40-50"])
def test_any_range_of_an_empty_object_is_unsatisfiable(s3, bucket, range_header):
    s3.put_object(Bucket=bucket, Key="empty", Body=b"")
    assert refused(s3.get_object, Bucket=bucket, Key="empty", Range=range_header) == ("InvalidRange", 416)
    assert refused(s3.head_object, Bucket=bucket, Key="empty", Range=range_header) == ("416", 416)
    assert body_of(s3, bucket, "empty") == b""


# ---- conditional writes ----

# Each row: the key written ("k" holds b"old" beforehand, "new" holds nothing), the headers given the
# current ETag of "k", and the refusal expected (None: the write goes ahead).
CONDITIONAL_WRITES = [
    ("k", lambda etag: {"If-None-Match": "*"}, ("PreconditionFailed", 412)),
    ("new", lambda etag: {"If-None-Match": "*"}, None),
    ("k", lambda etag: {"If-Match": etag}, None),
    ("k", lambda etag: {"If-Match": etag.strip('"')}, None),
    ("k", lambda etag: {"If-Match": "*"}, None),
    ("k", lambda etag: {"If-Match": etag_of(b"something else")}, ("PreconditionFailed", 412)),
    ("new", lambda etag: {"If-Match": etag}, ("NoSuchKey", 404)),
    ("new", lambda etag: {"If-Match": "*"}, ("NoSuchKey", 404)),
    ("k", lambda etag: {"If-None-Match": etag}, ("NotImplemented", 501)),
]


@pytest.mark.parametrize("multipart", [False, True], ids=["single", "multipart"])
@pytest.mark.parametrize("key,headers,expected", CONDITIONAL_WRITES,
                         ids=["none-match-existing", "none-match-new", "match-current", "match-unquoted",
                              "match-any", "match-other", "match-missing", "match-any-missing",
                              "none-match-etag"])
def test_conditional_put(door, s3, bucket, key, headers, expected, multipart):
    if multipart:
        parts = [pattern(5 * MiB, seed=1), b"old"]
        upload = s3.create_multipart_upload(Bucket=bucket, Key="k")["UploadId"]
        done = [{"PartNumber": n, "ETag": s3.upload_part(Bucket=bucket, Key="k", UploadId=upload, PartNumber=n,
                                                        Body=p)["ETag"]} for n, p in enumerate(parts, 1)]
        s3.complete_multipart_upload(Bucket=bucket, Key="k", UploadId=upload, MultipartUpload={"Parts": done})
        old = b"".join(parts)
        assert s3.head_object(Bucket=bucket, Key="k")["ETag"] == multipart_etag(parts)
    else:
        old = b"old"
        s3.put_object(Bucket=bucket, Key="k", Body=old)
    etag = s3.head_object(Bucket=bucket, Key="k")["ETag"]
    project = door.api().project_id(bucket)
    with headers_on(s3, "PutObject", headers(etag)):
        if expected:
            assert refused(s3.put_object, Bucket=bucket, Key=key, Body=b"new") == expected
        else:
            assert s3.put_object(Bucket=bucket, Key=key, Body=b"new")["ETag"] == etag_of(b"new")
    # A refused write changes nothing: the old content stays, nothing new appears, nothing is binned.
    if key == "k":
        assert body_of(s3, bucket, "k") == (b"new" if expected is None else old)
    elif expected is None:
        assert body_of(s3, bucket, key) == b"new"
    assert keys_of(s3, bucket) == sorted({"k"} | ({key} if expected is None else set()))
    binned = door.api().recycle_bin(project)
    assert len(binned) == (1 if expected is None and key == "k" else 0)


# ---- Expect: 100-continue ----

class WaitingPut:
    """A PUT whose head asks Expect: 100-continue and announces `length` bytes, sent without its body; the
    answer to the head is read before anything else is sent."""

    def __init__(self, door, url, length, headers=None, account=None, unsigned=False):
        parts = urllib.parse.urlsplit(url)
        head = {"Expect": "100-continue", "Content-Length": str(length), **(headers or {})}
        if not unsigned:
            head = signed(door, "PUT", url, payload="UNSIGNED-PAYLOAD", headers=head, account=account)
        head["Host"] = parts.netloc
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=30)
        lines = [f"PUT {parts.path} HTTP/1.1"] + [f"{k}: {v}" for k, v in head.items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""

    def answer(self):
        """(status, body) of the next answer; an interim 100 has no body."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        if status == 100:
            return status, b""
        length = next(int(line.split(":", 1)[1]) for line in lines if line.lower().startswith("content-length:"))
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, body

    def send_body(self, body):
        self.sock.sendall(body)
        return self.answer()

    def _fill(self):
        chunk = self.sock.recv(65536)
        assert chunk, "the server closed the connection without an answer"
        self.buffer += chunk

    def close(self):
        self.sock.close()


def error_code(body):
    return ET.fromstring(body).findtext("Code")


# Each row: how the head differs from a good one, and the refusal it gets without a byte of body read.
REFUSED_HEADS = [
    (dict(secret="wrong"), (403, "SignatureDoesNotMatch")),
    (dict(unsigned=True), (403, "AccessDenied")),
    (dict(bucket="no-such-bucket"), (404, "NoSuchBucket")),
    (dict(key="tool.exe"), (403, "AccessDenied")),
    (dict(headers={"If-None-Match": "*"}), (412, "PreconditionFailed")),
    (dict(headers={"If-Match": etag_of(b"something else")}), (412, "PreconditionFailed")),
    (dict(headers={"If-Match": etag_of(b"kept")}), (100, None)),
    (dict(length=200 * MiB), (400, "EntityTooLarge")),
    ({}, (100, None)),
]


@pytest.fixture
def exe_refused(door):
    admin = door.api(door.admin)
    admin.call("PUT", "/api/v1/admin/settings", {"allowed_file_types": "txt,bin"})
    try:
        yield
    finally:
        admin.call("PUT", "/api/v1/admin/settings", {"allowed_file_types": "*"})


@pytest.mark.parametrize("differs,expected", REFUSED_HEADS,
                         ids=["bad-signature", "anonymous", "no-such-bucket", "type-denied", "key-exists",
                              "etag-differs", "etag-matches", "too-large", "good"])
def test_a_head_already_refused_gets_no_100_continue(door, s3, bucket, exe_refused, differs, expected):
    s3.put_object(Bucket=bucket, Key="kept", Body=b"kept")
    account = door.user
    if "secret" in differs:
        account = dataclasses.replace(door.user, secret_key=door.user.secret_key[:-1] + "#")
    key = differs.get("key", "kept")
    url = f"{door.endpoint}/{differs.get('bucket', bucket)}/{key}"
    body = b"replaced"
    put = WaitingPut(door, url, differs.get("length", len(body)), differs.get("headers"), account,
                     differs.get("unsigned", False))
    try:
        status, answer = put.answer()
        assert (status, error_code(answer) if answer else None) == expected
        if status == 100:
            assert put.send_body(body)[0] == 200
    finally:
        put.close()
    assert body_of(s3, bucket, "kept") == (body if expected[0] == 100 else b"kept")
    assert keys_of(s3, bucket) == ["kept"]


# The condition holds when the head arrives and no longer when the body has: the write itself checks it.
RACED = [
    ("new", {"If-None-Match": "*"}),
    ("kept", {"If-Match": etag_of(b"kept")}),
]


@pytest.mark.parametrize("key,headers", RACED, ids=["created-meanwhile", "replaced-meanwhile"])
def test_a_condition_broken_while_the_body_travels_refuses_the_write(door, s3, bucket, key, headers):
    s3.put_object(Bucket=bucket, Key="kept", Body=b"kept")
    put = WaitingPut(door, f"{door.endpoint}/{bucket}/{key}", len(b"late"), headers)
    try:
        assert put.answer() == (100, b"")
        s3.put_object(Bucket=bucket, Key=key, Body=b"first")
        status, answer = put.send_body(b"late")
        assert (status, error_code(answer)) == (412, "PreconditionFailed")
    finally:
        put.close()
    assert body_of(s3, bucket, key) == b"first"
