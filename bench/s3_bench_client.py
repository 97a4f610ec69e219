#!/usr/bin/python3
"""The boto3 side of bench/s3_bench.sh; run by it, not by hand.

The endpoint and the key come from the environment: S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION.
Commands (figures on standard output, one line, space-separated):
  put <bucket> <key> <file>      one PutObject of an open file, UNSIGNED-PAYLOAD over plain http; prints the
                                 seconds of the call and the seconds spent before the request left (the
                                 client's Content-MD5 pass), and fails unless exactly one unsigned PUT went out
  mkbucket <bucket>              creates a bucket
  presign-get <bucket> <key>     a GET URL valid for an hour
  presign-list <bucket> <n> <start-after>...  n ListObjectsV2 URLs of 1,000 keys, the i-th starting after
                                 the i-th given key (an empty one: from the start)
  fill <bucket> <count> <budget s> <processes> <threads>  PutObjects of tiny objects named key-NNNNNN, until
                                 all are in or the budget is spent; prints how many went in and the seconds
"""
import concurrent.futures
import multiprocessing
import os
import sys
import time

import boto3
from botocore.config import Config


def client(pool=10):
    return boto3.client(
        "s3",
        endpoint_url=os.environ["S3_ENDPOINT"],
        region_name=os.environ.get("S3_REGION", "us-east-1"),
        aws_access_key_id=os.environ["S3_ACCESS_KEY"],
        aws_secret_access_key=os.environ["S3_SECRET_KEY"],
        config=Config(
            signature_version="s3v4",
            max_pool_connections=pool,
            retries={"total_max_attempts": 1},
            s3={"addressing_style": "path", "payload_signing_enabled": False},
        ),
    )


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def put(bucket, key, path):
    s3 = client()
    sent = []
    marks = {}

    def record(request, **_):
        marks.setdefault("sent", time.perf_counter())
        headers = {k.lower(): text(v) for k, v in request.headers.items()}
        sent.append((request.method, request.url, headers))

    s3.meta.events.register("before-send.s3", record)
    with open(path, "rb") as body:
        start = time.perf_counter()
        s3.put_object(Bucket=bucket, Key=key, Body=body)
        end = time.perf_counter()
    # What went out must be what the figure claims: one PUT of the whole body, its payload unsigned.
    if len(sent) != 1:
        sys.exit(f"put: {len(sent)} requests went out, expected one")
    method, url, headers = sent[0]
    if method != "PUT" or "uploadId" in url or "partNumber" in url:
        sys.exit(f"put: the request was {method} {url}, expected a single PutObject")
    if headers.get("x-amz-content-sha256") != "UNSIGNED-PAYLOAD":
        sys.exit(f"put: x-amz-content-sha256 was {headers.get('x-amz-content-sha256')!r}")
    if int(headers.get("content-length", -1)) != os.path.getsize(path):
        sys.exit(f"put: Content-Length {headers.get('content-length')} for a file of {os.path.getsize(path)}")
    print(f"{end - start:.3f} {marks['sent'] - start:.3f} {'content-md5' in headers}")


def presign_get(bucket, key):
    print(client().generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=3600))


def presign_list(bucket, n, starts):
    s3 = client()
    for i in range(int(n)):
        params = {"Bucket": bucket, "MaxKeys": 1000}
        if starts[i % len(starts)]:
            params["StartAfter"] = starts[i % len(starts)]
        print(s3.generate_presigned_url("list_objects_v2", Params=params, ExpiresIn=3600))


def fill_share(args):
    bucket, keys, deadline, threads = args
    s3 = client(pool=threads)

    def one(key):
        if time.time() > deadline:
            return 0
        s3.put_object(Bucket=bucket, Key=key, Body=key.encode())
        return 1

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return sum(pool.map(one, keys))


def fill(bucket, count, budget, processes, threads):
    count, processes, threads = int(count), int(processes), int(threads)
    start = time.time()
    deadline = start + float(budget)
    keys = [f"key-{i:06d}" for i in range(count)]
    shares = [(bucket, keys[p::processes], deadline, threads) for p in range(processes)]
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        done = sum(pool.map(fill_share, shares))
    print(f"{done} {time.time() - start:.1f}")


COMMANDS = {
    "put": lambda a: put(*a),
    "mkbucket": lambda a: client().create_bucket(Bucket=a[0]),
    "presign-get": lambda a: presign_get(*a),
    "presign-list": lambda a: presign_list(a[0], a[1], a[2:] or [""]),
    "fill": lambda a: fill(*a),
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](sys.argv[2:])
