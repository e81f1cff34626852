#!/usr/bin/env python3
"""Signs the benchmark's EC2 request N times with botocore's SigV4 signer; prints the
signature and the seconds per signature. Usage: botocore_sign.py N"""
import sys
import time

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

BODY = ("Action=DescribeRouteTables&Version=2016-11-15&Filter.1.Name=vpc-id&"
        "Filter.1.Value.1=vpc-0123456789abcdef0")


def main():
    n = int(sys.argv[1])
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token-example")
    signer = SigV4Auth(creds, "ec2", "us-east-1")
    sig = None
    start = time.perf_counter()
    for _ in range(n):
        req = AWSRequest(method="POST", url="https://ec2.us-east-1.amazonaws.com/", data=BODY,
                         headers={"Content-Type": "application/x-www-form-urlencoded; charset=utf-8",
                                  "Host": "ec2.us-east-1.amazonaws.com",
                                  "X-Amz-Date": "20240501T120000Z",
                                  "X-Amz-Security-Token": "session-token-example"})
        req.context["timestamp"] = "20240501T120000Z"
        cr = signer.canonical_request(req)
        sts = signer.string_to_sign(req, cr)
        sig = signer.signature(sts, req)
    elapsed = time.perf_counter() - start
    print(sig, elapsed / n)


if __name__ == "__main__":
    main()
