#!/usr/bin/env python3
"""Writes models_data.cpp: the subset of the AWS service models that platform/aws serves.

Run by hand with a Python that has botocore installed whenever the operation list changes:

    python3 platform/aws/models/generate.py

It reads service-2.json(.gz) and waiters-2.json from botocore's data folder, keeps the listed
operations, every shape they reach and the listed waiters, strips documentation and the other
members the runtime never reads, and writes compact JSON as C++ raw strings. The build itself
needs no Python.
"""
import gzip
import json
import os
import sys

import botocore

SERVICES = {
    "ec2": ("2016-11-15", [
        "DescribeNatGateways", "DescribeSubnets", "DescribeRouteTables",
        "DescribeNetworkInterfaces", "DescribeInstances", "DescribeInstanceStatus",
        "DescribeImages", "DescribeKeyPairs", "CreateKeyPair", "DeleteKeyPair",
        "DescribeSecurityGroups", "CreateSecurityGroup", "AuthorizeSecurityGroupIngress",
        "DeleteSecurityGroup", "CreateNetworkInterface", "AttachNetworkInterface",
        "DetachNetworkInterface", "DeleteNetworkInterface", "AllocateAddress",
        "AssociateAddress", "DescribeAddresses", "ReleaseAddress", "RunInstances",
        "StartInstances", "StopInstances", "TerminateInstances", "CreateTags",
        # Set-up of test beds (tests and fixtures build VPCs, routes and gateways with these).
        "DescribeVpcs", "CreateVpc", "CreateSubnet", "CreateRouteTable", "CreateRoute",
        "AssociateRouteTable", "CreateNatGateway", "CreateInternetGateway",
        "AttachInternetGateway", "ImportKeyPair", "DisassociateAddress", "DescribeTags",
    ], ["InstanceRunning", "InstanceStopped", "InstanceStatusOk", "InstanceTerminated"]),
    "iam": ("2010-05-08", [
        "CreatePolicy", "ListPolicies", "DeletePolicy", "CreateRole", "DeleteRole",
        "AttachRolePolicy", "DetachRolePolicy", "CreateInstanceProfile",
        "DeleteInstanceProfile", "AddRoleToInstanceProfile", "RemoveRoleFromInstanceProfile",
        "ListInstanceProfilesForRole", "GetRole", "GetInstanceProfile", "ListAttachedRolePolicies",
        "ListRoles", "ListInstanceProfiles",
    ], []),
    "sts": ("2011-06-15", ["AssumeRole", "GetCallerIdentity"], []),
    "ssm": ("2014-11-06", ["GetParameter", "GetParametersByPath", "PutParameter"], []),
    # HeadBucket finds a bucket's region; CreateBucket and ListObjectsV2 serve tests.
    "s3": ("2006-03-01", ["PutObject", "GetObject", "HeadBucket", "CreateBucket", "ListObjectsV2",
                          "DeleteObject"], []),
}

# What the runtime reads; everything else (documentation, enums, patterns, examples) is dropped.
METADATA_KEYS = ["apiVersion", "protocol", "targetPrefix", "jsonVersion", "endpointPrefix",
                 "signingName", "serviceId", "globalEndpoint", "xmlNamespace", "signatureVersion"]
OPERATION_KEYS = ["name", "http", "input", "output"]
SHAPE_KEYS = ["type", "required", "members", "member", "key", "value", "flattened",
              "locationName", "queryName", "min", "max", "timestampFormat", "payload",
              "resultWrapper", "streaming", "xmlNamespace", "sensitive"]
MEMBER_KEYS = ["shape", "location", "locationName", "queryName", "flattened", "xmlNamespace",
               "idempotencyToken", "streaming", "xmlAttribute", "timestampFormat", "hostLabel"]


def load(path):
    if os.path.exists(path):
        with open(path, "rb") as f:
            return json.load(f)
    with gzip.open(path + ".gz", "rb") as f:
        return json.load(f)


def pick(d, keys):
    return {k: d[k] for k in keys if k in d}


def subset(service, version, operations, waiters):
    base = os.path.join(os.path.dirname(botocore.__file__), "data", service, version)
    model = load(os.path.join(base, "service-2.json"))
    shapes_in = model["shapes"]
    keep = {}

    def visit(name):
        if name in keep:
            return
        src = shapes_in[name]
        shape = pick(src, SHAPE_KEYS)
        keep[name] = shape
        if "members" in src:
            shape["members"] = {m: pick(member, MEMBER_KEYS) for m, member in src["members"].items()}
            for member in src["members"].values():
                visit(member["shape"])
        for ref in ("member", "key", "value"):
            if ref in src:
                shape[ref] = pick(src[ref], MEMBER_KEYS)
                visit(src[ref]["shape"])

    ops = {}
    for op in operations:
        src = model["operations"][op]
        ops[op] = pick(src, OPERATION_KEYS)
        for io in ("input", "output"):
            if io in src:
                ops[op][io] = pick(src[io], ["shape", "resultWrapper", "locationName",
                                             "xmlNamespace"])
                visit(src[io]["shape"])

    out = {
        "metadata": pick(model["metadata"], METADATA_KEYS),
        "operations": ops,
        "shapes": dict(sorted(keep.items())),
    }
    if waiters:
        w = load(os.path.join(base, "waiters-2.json"))
        out["waiters"] = {name: w["waiters"][name] for name in waiters}
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, "models_data.cpp")
    lines = [
        "// Generated by platform/aws/models/generate.py from the AWS service models; do not edit.",
        "// Subset of operations and shapes that platform/aws serves, documentation stripped.",
        '#include "platform/aws/models/models_data.hpp"',
        "",
        "namespace platform::aws::models {",
        "namespace {",
    ]
    names = []
    for service, (version, operations, waiters) in SERVICES.items():
        text = json.dumps(subset(service, version, operations, waiters), separators=(",", ":"),
                          sort_keys=False)
        assert ")model\"" not in text
        # Raw strings in pieces: some compilers limit the length of one literal.
        pieces = [text[i:i + 60000] for i in range(0, len(text), 60000)]
        lines.append("const char* const k_%s[] = {" % service)
        for p in pieces:
            lines.append('R"model(%s)model",' % p)
        lines.append("nullptr};")
        names.append(service)
    lines.append("}  // namespace")
    lines.append("")
    lines.append("std::string service_model_text(std::string_view service) {")
    lines.append("  const char* const* parts = nullptr;")
    for service in names:
        lines.append('  if (service == "%s") parts = k_%s;' % (service, service))
    lines.append("  std::string out;")
    lines.append("  for (; parts && *parts; ++parts) out += *parts;")
    lines.append("  return out;")
    lines.append("}")
    lines.append("")
    lines.append("}  // namespace platform::aws::models")
    with open(target, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote", target, os.path.getsize(target), "bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
